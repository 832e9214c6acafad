/*
 * Turns memory maps and kernel module lists into image records that say where each image lies and
 * what identifies it. For a process, imagesOf groups neighbouring mappings of one file, factsFor
 * supplies that file's ELF facts from a cache, the file or process memory, and ImageRecordOf
 * combines the two. An image is identified by its build-id when it has one, else by a hash of its
 * path and file facts. Kernel and module records are built separately and reused until the module
 * list changes.
 */
#include "platform/kestrom/Images.h"

#include <fcntl.h>
#include <gelf.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/kestrom/ElfFiles.h"
#include "platform/sys/ScopedFd.h"

namespace kestrom {
namespace {

// 128-bit FNV-1a: a fixed, documented function, so an identity does not
// depend on the standard library's hash.
class Fnv128 {
 public:
  // Folds the bytes into the running state, so splitting the input over several calls gives the
  // same digest as one call. Lengths must therefore be hashed explicitly where a boundary matters.
  void add(const void* data, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
      state_ ^= p[i];
      state_ *= kPrime;
    }
  }
  // Spelling the bytes out from the lowest up makes the hash independent of the host's byte order.
  void addU64(std::uint64_t value) {
    unsigned char le[8];
    for (int i = 0; i < 8; ++i) le[i] = static_cast<unsigned char>(value >> (8 * i));
    add(le, sizeof le);
  }
  // Writes the state with its most significant byte first: out[0] is state_ >> 120 and out[15] is
  // the lowest byte.
  FileIdentityBytes digest() const {
    FileIdentityBytes out;
    for (std::size_t i = 0; i < out.size(); ++i)
      out[i] = static_cast<std::uint8_t>(state_ >> (8 * (out.size() - 1 - i)));
    return out;
  }

 private:
  static constexpr unsigned __int128 kPrime =
      (static_cast<unsigned __int128>(1) << 88) | (static_cast<unsigned __int128>(1) << 8) | 0x3b;
  unsigned __int128 state_ =
      (static_cast<unsigned __int128>(0x6c62272e07bb0142ull) << 64) | 0x62b821756295c58dull;
};

// A mapped file's path without the " (deleted)" the kernel adds once it is
// unlinked, so the image keeps its identity across that.
std::string_view WithoutDeletedMark(std::string_view path) {
  constexpr std::string_view kDeleted = " (deleted)";
  // The strict size comparison keeps a path that consists of nothing but the mark from becoming
  // empty.
  if (path.size() > kDeleted.size() && path.ends_with(kDeleted)) path.remove_suffix(kDeleted.size());
  return path;
}

// An image with a build-id is named by it: its UUID is the first 16 bytes.
void SetBuildId(telvar::ImageRecord& image, const BuildId& id) {
  // The id is cut to the room in the record, and buildIdSize tells how much was kept. A 20-byte id
  // gives its first 16 bytes as the UUID; an id shorter than 16 leaves the rest of the UUID as it
  // was.
  image.flags |= telvar::kImageHasBuildId;
  const std::size_t kept = std::min(id.size(), sizeof image.buildId);
  std::memcpy(image.buildId, id.data(), kept);
  image.buildIdSize = static_cast<std::uint32_t>(kept);
  std::memcpy(image.uuid, id.data(), std::min(kept, sizeof image.uuid));
}

void SetFileIdentity(telvar::ImageRecord& image, std::string_view path, const FileFacts& facts) {
  const FileIdentityBytes identity = FileIdentity(path, facts);
  static_assert(sizeof image.uuid == std::tuple_size_v<FileIdentityBytes>);
  std::memcpy(image.uuid, identity.data(), identity.size());
}

std::optional<BuildId> BuildIdOfNotesFile(const char* path) {
  std::optional<std::string> notes = ReadSmallFile(path);
  if (!notes) return std::nullopt;
  return BuildIdInNotes(notes->data(), notes->size());
}

// Fills in what can be read and leaves the other facts at their defaults: isElf can be true with
// an empty buildId or a firstLoadVaddr of 0. The file facts are the caller's to set.
void ReadElfFacts(Elf* elf, ElfFacts* facts) {
  GElf_Ehdr header;
  if (elf_kind(elf) != ELF_K_ELF || !gelf_getehdr(elf, &header)) return;
  facts->isElf = true;
  if (std::optional<BuildId> id = BuildIdOfElf(elf)) facts->buildId = std::move(*id);
  std::size_t count = 0;
  if (elf_getphdrnum(elf, &count) != 0) return;
  for (std::size_t i = 0; i < count; ++i) {
    GElf_Phdr phdr;
    if (gelf_getphdr(elf, static_cast<int>(i), &phdr) && phdr.p_type == PT_LOAD) {
      // This is the address the file's offset 0 would have: a segment with p_vaddr 0x401000 and
      // p_offset 0x1000 gives 0x400000. It pairs with baseAddress in ImageRecordOf, which is also
      // taken back to offset 0.
      facts->firstLoadVaddr = phdr.p_vaddr - phdr.p_offset;
      return;
    }
  }
}

}  // namespace

FileFacts FileFactsOf(const struct stat& st) {
  return FileFacts{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::uint64_t>(st.st_size), st.st_mtim};
}

FileIdentityBytes FileIdentity(std::string_view path, const FileFacts& facts) {
  Fnv128 h;
  // The length in front keeps the end of the path from being confused with the facts that follow
  // it.
  h.addU64(path.size());
  h.add(path.data(), path.size());
  h.addU64(facts.device);
  h.addU64(facts.inode);
  h.addU64(facts.size);
  h.addU64(static_cast<std::uint64_t>(facts.mtime.tv_sec));
  h.addU64(static_cast<std::uint64_t>(facts.mtime.tv_nsec));
  return h.digest();
}

// Saved identities are matched against this result, so the order, widths and raw byte layout of
// the inputs must stay as they are.
FileIdentityBytes LegacyFileIdentity(std::string_view path, const FileFacts& facts) {
  // Two FNV-1a streams with different offsets over the raw values.
  std::uint64_t a = 0xcbf29ce484222325ull, b = 0x84222325cbf29ce4ull;
  auto mix = [&](const void* data, std::size_t length) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    for (std::size_t i = 0; i < length; ++i) {
      a = (a ^ bytes[i]) * 0x100000001b3ull;
      b = (b ^ bytes[i]) * 0x100000001b3ull;
      b ^= b >> 29;
    }
  };
  // A fixed 64-bit copy, so the number of bytes mixed does not depend on the width of time_t.
  const std::int64_t seconds = facts.mtime.tv_sec;
  mix(path.data(), path.size());
  mix(&facts.device, sizeof facts.device);
  mix(&facts.inode, sizeof facts.inode);
  mix(&facts.size, sizeof facts.size);
  mix(&seconds, sizeof seconds);
  FileIdentityBytes out;
  std::memcpy(out.data(), &a, 8);
  std::memcpy(out.data() + 8, &b, 8);
  return out;
}

// The reference returned may point into facts_, memoryImages_ or the static scratch, and a later
// call can overwrite or move the last two. Use it before calling again, as imagesOf does.
const ElfFacts& ImageCache::factsFor(pid_t pid, const MapEntry& mapping) {
  std::uint64_t device = makedev(mapping.devMajor, mapping.devMinor);
  auto key = std::make_pair(device, mapping.inode);
  bool cacheable = mapping.inode != 0;
  if (cacheable) {
    auto it = facts_.find(key);
    if (it != facts_.end()) return it->second;
  }
  static ElfFacts scratch;
  ElfFacts facts;
  if (mapping.inode != 0) {
    // The mapped file itself, not whatever the path names now.
    char path[96];
    // The kernel names these entries by the exact hexadecimal range of one mapping, so start and
    // end must come unchanged from the maps line.
    std::snprintf(path, sizeof path, "/proc/%d/map_files/%llx-%llx", pid,
                  static_cast<unsigned long long>(mapping.start),
                  static_cast<unsigned long long>(mapping.end));
    ScopedFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (fd) {
      facts = ElfFactsOfFile(fd.get());
    } else {
      // Not worth caching a failure: the next capture may be allowed.
      scratch = facts;
      return scratch;
    }
    return facts_[key] = std::move(facts);
  }
  // An image with no file ([vdso]): read it from the process's memory.
  std::uint64_t length = mapping.end - mapping.start;
  // Anything above 1 MiB is not read, which bounds the buffer; an empty or oversized range falls
  // through to facts that are not ELF.
  if (length > 0 && length <= (1u << 20)) {
    std::vector<std::uint8_t>& bytes = memoryBytes_;
    bytes.resize(length);
    iovec local{bytes.data(), bytes.size()};
    iovec remote{reinterpret_cast<void*>(mapping.start), bytes.size()};
    // A short read counts as a failure, since the rest of the buffer could hold bytes of an
    // earlier image.
    if (::process_vm_readv(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(length)) {
      // Every process maps the same vdso; an image equal byte for byte to
      // one seen before says the same about itself.
      for (const MemoryImage& known : memoryImages_) {
        if (known.path == mapping.path && known.bytes == bytes) return known.facts;
      }
      ElfPtr elf = ElfOfMemory(bytes.data(), bytes.size());
      if (elf) ReadElfFacts(elf.get(), &facts);
      facts.file = FileFacts{0, 0, length, {}};
      // Drops the image stored longest ago, whether or not it was matched since. The new entry
      // copies bytes because memoryBytes_ stays the buffer for the next read.
      if (memoryImages_.size() >= kMaxMemoryImages) memoryImages_.erase(memoryImages_.begin());
      memoryImages_.push_back(MemoryImage{mapping.path, bytes, std::move(facts)});
      return memoryImages_.back().facts;
    }
  }
  facts.file = FileFacts{0, 0, length, {}};
  scratch = std::move(facts);
  return scratch;
}

// The stat facts are kept even when the file is not ELF, and a failed fstat leaves file empty
// without stopping the ELF reading.
ElfFacts ElfFactsOfFile(int fd) {
  ElfFacts facts;
  struct stat st {};
  if (::fstat(fd, &st) == 0) facts.file = FileFactsOf(st);
  ElfPtr elf = ElfOfFile(fd);
  if (elf) ReadElfFacts(elf.get(), &facts);
  return facts;
}

telvar::ImageRecord ImageRecordOf(std::span<const MapEntry> mappings, const ElfFacts& facts,
                                  const std::string& executablePath) {
  // The span must not be empty, and its mappings must be in address order, as front and back give
  // the image's two ends.
  const MapEntry& first = mappings.front();
  telvar::ImageRecord image;
  // Takes the address back to file offset 0, so a first mapping at 0x7000 with offset 0x2000 gives
  // a base of 0x5000.
  image.baseAddress = first.start - first.offset;
  image.endAddress = mappings.back().end;
  // The bias is what to add to an address in the ELF file to get the one in memory. With a base of
  // 0x5000 and a firstLoadVaddr of 0 it is 0x5000; a file loaded where it was linked gives 0.
  image.loadBias = image.baseAddress - facts.firstLoadVaddr;
  for (const MapEntry& mapping : mappings) {
    if (mapping.executable) {
      image.textAddress = mapping.start;
      image.textSize = mapping.end - mapping.start;
      break;
    }
  }
  image.device = makedev(first.devMajor, first.devMinor);
  image.inode = first.inode;
  if (!facts.buildId.empty()) SetBuildId(image, facts.buildId);
  // The identity and the comparison with executablePath use the bare path, while image.path keeps
  // the mark as the maps showed it.
  const std::string_view bare = WithoutDeletedMark(first.path);
  if (facts.buildId.empty() && facts.file) SetFileIdentity(image, bare, *facts.file);
  image.path = first.path;
  if (!executablePath.empty() && bare == executablePath) image.flags |= telvar::kImageIsMainExecutable;
  return image;
}

std::vector<telvar::ImageRecord> ImageCache::imagesOf(pid_t pid, const std::vector<MapEntry>& maps,
                                                      const std::string& executablePath) {
  std::vector<telvar::ImageRecord> images;
  std::size_t i = 0;
  while (i < maps.size()) {
    const MapEntry& first = maps[i];
    bool fileBacked = first.inode != 0 && !first.path.empty() && first.path[0] == '/';
    bool vdso = first.path == "[vdso]";
    if (!fileBacked && !vdso) {
      ++i;
      continue;
    }
    // The consecutive mappings of one file form one image.
    std::size_t j = i + 1;
    // fileBacked is false for the vdso, so it stays a single mapping.
    while (j < maps.size() && maps[j].inode == first.inode && maps[j].devMajor == first.devMajor &&
           maps[j].devMinor == first.devMinor && maps[j].path == first.path && fileBacked)
      ++j;
    const ElfFacts& facts = factsFor(pid, first);
    if (facts.isElf)
      images.push_back(
          ImageRecordOf(std::span<const MapEntry>(maps).subspan(i, j - i), facts, executablePath));
    i = j;
  }
  return images;
}

// The reference is to images_, which a later call may clear and rebuild, so its contents hold only
// until then.
const std::vector<telvar::ImageRecord>& KernelImages::current(const KernelSymbols& symbols) {
  std::optional<std::string> modules;
  if (!noModules_) {
    if (auto text = modules_.read()) modules = std::string(*text);
    // Only ENOENT settles that there is no module list; after another failure to open, the next
    // call tries again.
    noModules_ = !modules_.isOpen() && errno == ENOENT;
  }
  // read_ is needed for the first call without a module list: both texts are then empty optionals
  // and equal, yet the kernel's record has not been built.
  if (read_ && modules == modulesText_) return images_;
  read_ = true;
  modulesText_ = modules;
  images_.clear();

  telvar::ImageRecord kernel;
  kernel.flags = telvar::kImageIsKernel;
  kernel.path = "kernel";
  kernel.baseAddress = symbols.addressOf("_text");
  kernel.textAddress = kernel.baseAddress;
  std::uint64_t end = symbols.addressOf("_etext");
  // When _etext does not lie above _text, the size and end keep their defaults instead of taking a
  // wrapped difference.
  if (end > kernel.baseAddress) {
    kernel.textSize = end - kernel.baseAddress;
    kernel.endAddress = end;
  }
  if (std::optional<BuildId> id = BuildIdOfNotesFile("/sys/kernel/notes")) {
    SetBuildId(kernel, *id);
  } else {
    SetFileIdentity(kernel, kernel.path, FileFacts{});
  }
  images_.push_back(kernel);

  if (!modules) return images_;
  std::size_t start = 0;
  while (start < modules->size()) {
    std::size_t newline = modules->find('\n', start);
    std::string line =
        modules->substr(start, newline == std::string::npos ? std::string::npos : newline - start);
    // A last line without a newline moves start to the end of the text, which ends the loop.
    start = newline == std::string::npos ? modules->size() : newline + 1;
    char name[64] = {};
    unsigned long long size = 0;
    // The width 63 leaves room for the terminating NUL in name. A line without both a name and a
    // size is skipped.
    if (std::sscanf(line.c_str(), "%63s %llu", name, &size) != 2) continue;
    telvar::ImageRecord module;
    module.flags = telvar::kImageIsModule;
    module.path = name;
    std::string base = std::string("/sys/module/") + name;
    // When the section address cannot be read, the module is still listed, with its name and
    // identity but default addresses.
    if (auto text = ReadSmallFile((base + "/sections/.text").c_str())) {
      module.textAddress = std::strtoull(text->c_str(), nullptr, 16);
      module.baseAddress = module.textAddress;
      module.endAddress = module.baseAddress + size;
      module.textSize = size;
    }
    if (std::optional<BuildId> id = BuildIdOfNotesFile((base + "/notes/.note.gnu.build-id").c_str())) {
      SetBuildId(module, *id);
    } else {
      // Without a build-id the module's name and listed size are what tell it apart; the other
      // facts are zero.
      SetFileIdentity(module, module.path, FileFacts{0, 0, size, {}});
    }
    images_.push_back(std::move(module));
  }
  return images_;
}

}  // namespace kestrom
