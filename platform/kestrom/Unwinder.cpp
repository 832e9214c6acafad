#include "platform/kestrom/Unwinder.h"

#include <elfutils/libdwfl.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "platform/kestrom/ElfFiles.h"
#include "platform/kestrom/MapsQuery.h"
#include "platform/sys/Check.h"

namespace kestrom {

namespace {

constexpr std::uint64_t kPageSize = 4096;
constexpr std::size_t kCachedPages = 8;
// An unwind that read more pages than this is not remembered.
constexpr std::size_t kMemoPages = 16;
// A stopped thread's stack is copied from its stack pointer's page up to
// the highest page its last walk read and one more (its outermost frames
// keep their place while its depth changes); before any walk, this many.
// Never more than the most.
constexpr std::uint64_t kFirstCopyPages = 16;
constexpr std::uint64_t kCopySlackPages = 1;
constexpr std::uint64_t kMostCopiedPages = 64;
// The thread a copied-stack session names to libdwfl: any id will do, the
// session's process is not there.
constexpr pid_t kCopiedStackThread = 1;

std::uint64_t StackPointerOf(const ThreadRegisters& registers) {
#if defined(__x86_64__)
  return registers.rsp;
#elif defined(__aarch64__)
  return registers.sp;
#endif
}

}  // namespace

struct UnwindSession::Impl {
  pid_t pid = 0;
  DwflPtr dwfl;
  // The thread being unwound and its registers.
  pid_t tid = 0;
  const ThreadRegisters* registers = nullptr;
  // A small page cache: a stack unwind reads many words of a few pages, and
  // one process_vm_readv per page is far cheaper than one per word. Valid
  // for one thread's unwind only (the target runs between captures).
  struct Page {
    std::uint64_t address = ~0ull;
    bool valid = false;
    std::array<std::uint8_t, kPageSize> bytes;
  };
  std::array<Page, kCachedPages> pages;
  std::size_t nextPage = 0;

  // What the last unwind of each thread read and found. Unwinding depends
  // only on the registers, the memory read and the session's modules, so a
  // thread whose registers and every page that unwind read are unchanged
  // (a thread blocked where it was) has the same frames, found by comparing
  // the pages instead of walking the CFI again.
  struct MemoPage {
    std::uint64_t address = 0;
    bool valid = false;
    std::vector<std::uint8_t> bytes;
  };
  struct Memo {
    ThreadRegisters registers{};
    std::vector<MemoPage> pages;
    std::vector<std::uint64_t> pcs;
    telvar::UnwindStop stop = telvar::UnwindStop::kComplete;
  };
  std::unordered_map<pid_t, Memo> memos;
  // A trace's session: the copy of the stack the current unwind reads, from
  // the stack pointer on, instead of the process's memory.
  bool copiedStacks = false;
  std::uint64_t copyAddress = 0;
  std::span<const std::uint8_t> copy;
  // The pages the current unwind read, in order; cut short when it cannot be remembered.
  std::vector<MemoPage> readPages;
  bool memoizable = true;
  std::array<std::uint8_t, kPageSize * kMemoPages> check;

  // Where each thread's stack lies: the mapping that held its stack pointer,
  // and the highest page of it a walk read (0 before any).
  struct StackPlace {
    MappingRange mapping;
    std::uint64_t highestPage = 0;
  };
  std::unordered_map<pid_t, StackPlace> places;
  // A stopped thread's registers and stack, copied for a walk after it is
  // let go: whole pages from the one its stack pointer is in.
  struct StackCopy {
    bool pending = false;
    bool prefetched = false;  // taken before the registers were read
    ThreadRegisters registers{};
    std::uint64_t address = 0;
    std::vector<std::uint8_t> bytes;
  };
  std::unordered_map<pid_t, StackCopy> copies;
  const StackCopy* reading = nullptr;  // the copy the current walk reads
  StackPlace* walked = nullptr;        // the place of the stack it walks
  std::uint64_t highestRead = 0;

  void forgetPages() {
    for (Page& page : pages) page.address = ~0ull;
    readPages.clear();
    memoizable = true;
    highestRead = 0;
  }

  // Reads count pages from address into copy; false when not even one could be read.
  bool copyPages(StackCopy& copy, std::uint64_t address, std::uint64_t count) {
    copy.bytes.resize(count * kPageSize);
    iovec local{copy.bytes.data(), copy.bytes.size()};
    iovec remote{reinterpret_cast<void*>(address), copy.bytes.size()};
    ssize_t read = ::process_vm_readv(pid, &local, 1, &remote, 1, 0);
    copy.address = address;
    copy.bytes.resize(read > 0 ? static_cast<std::size_t>(read) / kPageSize * kPageSize : 0);
    return !copy.bytes.empty();
  }

  void prefetch(pid_t tid) {
    auto place = places.find(tid);
    auto copy = copies.find(tid);
    if (place == places.end() || copy == copies.end() || place->second.highestPage == 0 ||
        copy->second.bytes.empty())
      return;
    const MappingRange& mapping = place->second.mapping;
    // From a page deeper than the last copy began, to where it had to reach.
    std::uint64_t from = std::max(copy->second.address, mapping.start + kPageSize) - kPageSize;
    std::uint64_t to = std::min(place->second.highestPage + (1 + kCopySlackPages) * kPageSize, mapping.end);
    if (to <= from) return;
    copy->second.prefetched =
        copyPages(copy->second, from, std::min((to - from) / kPageSize, kMostCopiedPages));
  }

  bool copyStack(pid_t tid, const ThreadRegisters& registers, int mapsFd) {
    std::uint64_t sp = StackPointerOf(registers);
    auto known = places.find(tid);
    if (known == places.end() || sp < known->second.mapping.start || sp >= known->second.mapping.end) {
      std::optional<MappingRange> mapping = QueryMappingAt(mapsFd, sp);
      if (!mapping) {
        places.erase(tid);
        return false;
      }
      known = places.insert_or_assign(tid, StackPlace{*mapping, 0}).first;
    }
    const StackPlace& place = known->second;
    std::uint64_t from = sp & ~(kPageSize - 1);
    std::uint64_t count = place.highestPage >= from
                              ? (place.highestPage - from) / kPageSize + 1 + kCopySlackPages
                              : kFirstCopyPages;
    count = std::min({count, kMostCopiedPages, (place.mapping.end - from) / kPageSize});
    StackCopy& copy = copies[tid];
    bool prefetched = std::exchange(copy.prefetched, false);
    bool holds =
        prefetched && copy.address <= from && copy.address + copy.bytes.size() >= from + count * kPageSize;
    if (!holds && !copyPages(copy, from, count)) return false;
    copy.registers = registers;
    copy.pending = true;
    return true;
  }

  // Bytes [address, address + size) from the copy being walked, if it holds them all.
  bool readCopied(std::uint64_t address, std::size_t size, void* into) const {
    if (!reading || address < reading->address || address - reading->address > reading->bytes.size() ||
        reading->bytes.size() - (address - reading->address) < size)
      return false;
    std::memcpy(into, reading->bytes.data() + (address - reading->address), size);
    return true;
  }

  bool readLive(std::uint64_t address, std::size_t size, void* into) const {
    iovec local{into, size};
    iovec remote{reinterpret_cast<void*>(address), size};
    return ::process_vm_readv(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
  }

  bool sameAsMemo(const Memo& memo, const ThreadRegisters& now) {
    return std::memcmp(&memo.registers, &now, sizeof now) == 0 && pagesUnchanged(memo);
  }

  // One read for all of a memo's pages: it stops at the first page it
  // cannot read, which is then unreadable now, and the rest is read anew.
  bool pagesUnchanged(const Memo& memo) {
    std::size_t next = 0;
    while (next < memo.pages.size()) {
      std::array<iovec, kMemoPages> local, remote;
      std::size_t count = std::min(memo.pages.size() - next, kMemoPages);
      for (std::size_t i = 0; i < count; ++i) {
        local[i] = {check.data() + i * kPageSize, kPageSize};
        remote[i] = {reinterpret_cast<void*>(memo.pages[next + i].address), kPageSize};
      }
      ssize_t read = ::process_vm_readv(pid, local.data(), count, remote.data(), count, 0);
      std::size_t whole = read > 0 ? static_cast<std::size_t>(read) / kPageSize : 0;
      for (std::size_t i = 0; i < whole; ++i) {
        const MemoPage& page = memo.pages[next + i];
        if (!page.valid || std::memcmp(check.data() + i * kPageSize, page.bytes.data(), kPageSize) != 0)
          return false;
      }
      next += whole;
      if (whole == count) continue;
      if (memo.pages[next].valid) return false;
      ++next;
    }
    return true;
  }

  bool readWord(std::uint64_t address, Dwarf_Word* result) {
    if (copiedStacks) {
      if (address < copyAddress || copy.size() < sizeof(Dwarf_Word) ||
          address - copyAddress > copy.size() - sizeof(Dwarf_Word))
        return false;
      std::memcpy(result, copy.data() + (address - copyAddress), sizeof(Dwarf_Word));
      return true;
    }
    std::uint64_t base = address & ~(kPageSize - 1);
    if (address - base > kPageSize - sizeof(Dwarf_Word)) {
      // Straddles two pages: read it directly (and the unwind is not remembered).
      memoizable = false;
      Dwarf_Word word = 0;
      if (!readCopied(address, sizeof word, &word) && !readLive(address, sizeof word, &word)) return false;
      *result = word;
      return true;
    }
    Page* page = nullptr;
    for (Page& candidate : pages) {
      if (candidate.address == base) page = &candidate;
    }
    if (!page) {
      page = &pages[nextPage];
      nextPage = (nextPage + 1) % kCachedPages;
      page->address = base;
      page->valid =
          readCopied(base, kPageSize, page->bytes.data()) || readLive(base, kPageSize, page->bytes.data());
      if (walked && base >= walked->mapping.start && base < walked->mapping.end)
        highestRead = std::max(highestRead, base);
      if (memoizable && readPages.size() < kMemoPages) {
        MemoPage seen;
        seen.address = base;
        seen.valid = page->valid;
        if (page->valid) seen.bytes.assign(page->bytes.begin(), page->bytes.end());
        readPages.push_back(std::move(seen));
      } else {
        memoizable = false;
      }
    }
    if (!page->valid) return false;
    std::memcpy(result, page->bytes.data() + (address - base), sizeof(Dwarf_Word));
    return true;
  }
};

namespace {

// CFI comes from the images' own .eh_frame/.debug_frame; looking for
// separate debug files (or asking a network service) here would cost more
// than the unwind itself.
int NoDebuginfoCallback(Dwfl_Module*, void**, const char*, Dwarf_Addr, const char*, const char*, GElf_Word,
                        char**) {
  return -1;
}

const Dwfl_Callbacks kProcCallbacks = {
    dwfl_linux_proc_find_elf,
    NoDebuginfoCallback,
    nullptr,
    nullptr,
};

pid_t NextThread(Dwfl*, void*, void**) {
  // Threads are only ever asked for by id.
  return 0;
}

bool GetThread(Dwfl*, pid_t tid, void* arg, void** threadArg) {
  auto* impl = static_cast<UnwindSession::Impl*>(arg);
  if (tid != impl->tid) return false;
  *threadArg = impl;
  return true;
}

bool MemoryRead(Dwfl*, Dwarf_Addr address, Dwarf_Word* result, void* arg) {
  return static_cast<UnwindSession::Impl*>(arg)->readWord(address, result);
}

bool SetInitialRegisters(Dwfl_Thread* thread, void* threadArg) {
  auto* impl = static_cast<UnwindSession::Impl*>(threadArg);
  const ThreadRegisters& r = *impl->registers;
#if defined(__x86_64__)
  // DWARF numbering: rax rdx rcx rbx rsi rdi rbp rsp r8..r15 rip.
  Dwarf_Word regs[17] = {r.rax, r.rdx, r.rcx, r.rbx, r.rsi, r.rdi, r.rbp, r.rsp, r.r8,
                         r.r9,  r.r10, r.r11, r.r12, r.r13, r.r14, r.r15, r.rip};
  if (!dwfl_thread_state_registers(thread, 0, 17, regs)) return false;
  dwfl_thread_state_register_pc(thread, r.rip);
  return true;
#elif defined(__aarch64__)
  Dwarf_Word regs[32];
  for (int i = 0; i < 31; ++i) regs[i] = r.regs[i];
  regs[31] = r.sp;
  if (!dwfl_thread_state_registers(thread, 0, 32, regs)) return false;
  dwfl_thread_state_register_pc(thread, r.pc);
  return true;
#else
#error "user-stack unwinding is only built for x86_64 and aarch64"
#endif
}

const Dwfl_Thread_Callbacks kThreadCallbacks = {
    NextThread, GetThread, MemoryRead, SetInitialRegisters, nullptr, nullptr,
};

struct FrameWalk {
  std::vector<std::uint64_t>* pcs;
  bool truncated = false;
};

int OnFrame(Dwfl_Frame* frame, void* arg) {
  auto* walk = static_cast<FrameWalk*>(arg);
  Dwarf_Addr pc = 0;
  bool activation = false;
  if (!dwfl_frame_pc(frame, &pc, &activation)) return DWARF_CB_ABORT;
  if (walk->pcs->size() >= kMaxUserFrames) {
    walk->truncated = true;
    return DWARF_CB_ABORT;
  }
  walk->pcs->push_back(pc);
  return DWARF_CB_OK;
}

}  // namespace

std::optional<ThreadRegisters> RegistersFromPerfSample(std::uint64_t mask,
                                                       std::span<const std::uint64_t> values) {
  // The value of each perf register number present, by number.
  std::array<std::optional<std::uint64_t>, 64> byNumber;
  std::size_t next = 0;
  for (unsigned bit = 0; bit < 64 && next < values.size(); ++bit) {
    if (mask & (1ull << bit)) byNumber[bit] = values[next++];
  }
  auto value = [&byNumber](unsigned number) { return byNumber[number].value_or(0); };
  ThreadRegisters r{};
#if defined(__x86_64__)
  // perf's numbers: ax bx cx dx si di bp sp ip flags cs ss ds es fs gs r8..r15.
  constexpr unsigned kSp = 7, kIp = 8;
  if (!byNumber[kSp] || !byNumber[kIp]) return std::nullopt;
  using Field = unsigned long long ThreadRegisters::*;
  static constexpr std::pair<unsigned, Field> kFields[] = {
      {0, &ThreadRegisters::rax},  {1, &ThreadRegisters::rbx},   {2, &ThreadRegisters::rcx},
      {3, &ThreadRegisters::rdx},  {4, &ThreadRegisters::rsi},   {5, &ThreadRegisters::rdi},
      {6, &ThreadRegisters::rbp},  {kSp, &ThreadRegisters::rsp}, {kIp, &ThreadRegisters::rip},
      {16, &ThreadRegisters::r8},  {17, &ThreadRegisters::r9},   {18, &ThreadRegisters::r10},
      {19, &ThreadRegisters::r11}, {20, &ThreadRegisters::r12},  {21, &ThreadRegisters::r13},
      {22, &ThreadRegisters::r14}, {23, &ThreadRegisters::r15},
  };
  for (const auto& [number, field] : kFields) r.*field = value(number);
#elif defined(__aarch64__)
  // perf's numbers: x0..x30, sp, pc.
  constexpr unsigned kSp = 31, kPc = 32;
  if (!byNumber[kSp] || !byNumber[kPc]) return std::nullopt;
  for (unsigned i = 0; i < 31; ++i) r.regs[i] = value(i);
  r.sp = value(kSp);
  r.pc = value(kPc);
#endif
  return r;
}

UnwindSession::UnwindSession(std::unique_ptr<Impl> impl, std::uint64_t startTicks, std::uint64_t mapsHash)
    : impl_(std::move(impl)), startTicks_(startTicks), mapsHash_(mapsHash) {}

UnwindSession::~UnwindSession() = default;

std::unique_ptr<UnwindSession> UnwindSession::createForCopiedStacks(
    const std::vector<UnwindModule>& modules) {
  auto impl = std::make_unique<Impl>();
  impl->copiedStacks = true;
  impl->pid = kCopiedStackThread;
  impl->dwfl.reset(dwfl_begin(&kProcCallbacks));
  if (!impl->dwfl) return nullptr;
  Dwfl* dwfl = impl->dwfl.get();
  dwfl_report_begin(dwfl);
  std::size_t reported = 0;
  for (const UnwindModule& module : modules) {
    std::string name = module.path.substr(module.path.rfind('/') + 1);
    // A file that is gone or is no ELF file (a pseudo-file) just has no CFI.
    if (dwfl_report_elf(dwfl, name.c_str(), module.path.c_str(), -1, module.loadAddress, false)) ++reported;
  }
  if (dwfl_report_end(dwfl, nullptr, nullptr) != 0 || reported == 0) return nullptr;
  if (!dwfl_attach_state(dwfl, nullptr, kCopiedStackThread, &kThreadCallbacks, impl.get())) return nullptr;
  return std::unique_ptr<UnwindSession>(new UnwindSession(std::move(impl), 0, 0));
}

std::unique_ptr<UnwindSession> UnwindSession::create(pid_t pid, std::uint64_t startTicks,
                                                     std::uint64_t mapsHash) {
  auto impl = std::make_unique<Impl>();
  impl->pid = pid;
  impl->dwfl.reset(dwfl_begin(&kProcCallbacks));
  if (!impl->dwfl) return nullptr;
  Dwfl* dwfl = impl->dwfl.get();
  dwfl_report_begin(dwfl);
  if (dwfl_linux_proc_report(dwfl, pid) != 0 || dwfl_report_end(dwfl, nullptr, nullptr) != 0) return nullptr;
  if (!dwfl_attach_state(dwfl, nullptr, pid, &kThreadCallbacks, impl.get())) return nullptr;
  return std::unique_ptr<UnwindSession>(new UnwindSession(std::move(impl), startTicks, mapsHash));
}

telvar::UnwindStop UnwindSession::walk(pid_t tid, const ThreadRegisters& registers,
                                       std::vector<std::uint64_t>* pcs) {
  impl_->tid = tid;
  impl_->registers = &registers;
  FrameWalk frames{pcs};
  int result = dwfl_getthread_frames(impl_->dwfl.get(), tid, OnFrame, &frames);
  impl_->registers = nullptr;
  // (libdwfl reports the end of the outermost frame's CFI as an error too; a
  // walk that got past the first frame and ended there is complete enough to
  // tell apart only by the frames, which are kept either way.)
  if (frames.truncated) return telvar::UnwindStop::kTruncated;
  return result == 0 ? telvar::UnwindStop::kComplete : telvar::UnwindStop::kUnwindError;
}

std::optional<telvar::UnwindStop> UnwindSession::framesOfMemo(pid_t tid, const ThreadRegisters& registers,
                                                              std::vector<std::uint64_t>* pcs) {
  auto memo = impl_->memos.find(tid);
  if (memo == impl_->memos.end() || !impl_->sameAsMemo(memo->second, registers)) return std::nullopt;
  pcs->insert(pcs->end(), memo->second.pcs.begin(), memo->second.pcs.end());
  return memo->second.stop;
}

telvar::UnwindStop UnwindSession::unwind(pid_t tid, const ThreadRegisters& registers,
                                         std::vector<std::uint64_t>* pcs) {
  if (std::optional<telvar::UnwindStop> stop = framesOfMemo(tid, registers, pcs)) return *stop;
  return walkRemembering(tid, registers, pcs);
}

void UnwindSession::prefetchStack(pid_t tid) {
  impl_->prefetch(tid);
}

std::optional<telvar::UnwindStop> UnwindSession::unwindOrCopy(pid_t tid, const ThreadRegisters& registers,
                                                              int mapsFd, std::vector<std::uint64_t>* pcs) {
  if (std::optional<telvar::UnwindStop> stop = framesOfMemo(tid, registers, pcs)) {
    if (auto copy = impl_->copies.find(tid); copy != impl_->copies.end()) copy->second.prefetched = false;
    return *stop;
  }
  if (impl_->copyStack(tid, registers, mapsFd)) return std::nullopt;
  return walkRemembering(tid, registers, pcs);
}

telvar::UnwindStop UnwindSession::unwindCopy(pid_t tid, std::vector<std::uint64_t>* pcs) {
  auto copy = impl_->copies.find(tid);
  HV_CHECK(copy != impl_->copies.end() && copy->second.pending, "no stack copied for tid %d", tid);
  copy->second.pending = false;
  impl_->reading = &copy->second;
  telvar::UnwindStop stop = walkRemembering(tid, copy->second.registers, pcs);
  impl_->reading = nullptr;
  return stop;
}

telvar::UnwindStop UnwindSession::walkRemembering(pid_t tid, const ThreadRegisters& registers,
                                                  std::vector<std::uint64_t>* pcs) {
  impl_->forgetPages();
  auto place = impl_->places.find(tid);
  impl_->walked = place != impl_->places.end() ? &place->second : nullptr;
  std::size_t first = pcs->size();
  telvar::UnwindStop stop = walk(tid, registers, pcs);
  if (impl_->walked && impl_->highestRead != 0) impl_->walked->highestPage = impl_->highestRead;
  impl_->walked = nullptr;
  if (impl_->memoizable) {
    Impl::Memo& kept = impl_->memos[tid];
    kept.registers = registers;
    kept.pages = std::move(impl_->readPages);
    kept.pcs.assign(pcs->begin() + static_cast<std::ptrdiff_t>(first), pcs->end());
    kept.stop = stop;
  } else {
    impl_->memos.erase(tid);
  }
  impl_->readPages.clear();
  return stop;
}

telvar::UnwindStop UnwindSession::unwindCopiedStack(const ThreadRegisters& registers,
                                                    std::span<const std::uint8_t> stack,
                                                    std::vector<std::uint64_t>* pcs) {
  HV_CHECK(impl_->copiedStacks, "a live process's session unwinds no copied stacks");
  impl_->copy = stack;
  impl_->copyAddress = StackPointerOf(registers);
  telvar::UnwindStop stop = walk(kCopiedStackThread, registers, pcs);
  impl_->copy = {};
  return stop;
}

std::optional<telvar::UnwindStop> UnwindSession::framesAtRest(pid_t tid,
                                                              const std::optional<SyscallSite>& site,
                                                              std::vector<std::uint64_t>* pcs) {
  auto memo = impl_->memos.find(tid);
  if (memo == impl_->memos.end() || (site && !RegistersAtSyscallSite(memo->second.registers, *site)) ||
      !impl_->pagesUnchanged(memo->second))
    return std::nullopt;
  pcs->insert(pcs->end(), memo->second.pcs.begin(), memo->second.pcs.end());
  return memo->second.stop;
}

namespace {

template <typename Value>
void KeepOnly(std::unordered_map<pid_t, Value>& byTid, const std::vector<pid_t>& tids) {
  if (byTid.size() <= tids.size()) return;
  std::unordered_map<pid_t, Value> kept;
  for (pid_t tid : tids) {
    auto it = byTid.find(tid);
    if (it != byTid.end()) kept.emplace(tid, std::move(it->second));
  }
  byTid = std::move(kept);
}

}  // namespace

void UnwindSession::keepThreads(const std::vector<pid_t>& tids) {
  KeepOnly(impl_->memos, tids);
  KeepOnly(impl_->places, tids);
  KeepOnly(impl_->copies, tids);
}

}  // namespace kestrom
