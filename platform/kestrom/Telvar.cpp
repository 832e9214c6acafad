#include "platform/kestrom/Telvar.h"

#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace telvar {
namespace {

// ---- little-endian primitives ----

void PutU8(std::vector<std::uint8_t>& out, std::uint8_t value) {
  out.push_back(value);
}
void PutU16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  for (int i = 0; i < 2; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
void PutU32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
void PutU64(std::vector<std::uint8_t>& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
void PutI32(std::vector<std::uint8_t>& out, std::int32_t value) {
  PutU32(out, static_cast<std::uint32_t>(value));
}
void PutString(std::vector<std::uint8_t>& out, const std::string& text) {
  PutU32(out, static_cast<std::uint32_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

std::uint32_t LoadU32(const std::uint8_t* p) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}
std::uint64_t LoadU64(const std::uint8_t* p) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}

// Reads a payload front to back; once anything runs short every later read
// fails too, so a decoder checks ok() once at the end.
class Cursor {
 public:
  Cursor(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool ok() const { return ok_; }
  std::size_t remaining() const { return ok_ ? size_ - offset_ : 0; }

  std::uint8_t u8() {
    if (!take(1)) return 0;
    return data_[offset_ - 1];
  }
  std::uint16_t u16() {
    if (!take(2)) return 0;
    return static_cast<std::uint16_t>(data_[offset_ - 2] | (data_[offset_ - 1] << 8));
  }
  std::uint32_t u32() {
    if (!take(4)) return 0;
    return LoadU32(data_ + offset_ - 4);
  }
  std::uint64_t u64() {
    if (!take(8)) return 0;
    return LoadU64(data_ + offset_ - 8);
  }
  std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
  void bytes(std::uint8_t* out, std::size_t count) {
    if (!take(count)) return;
    std::memcpy(out, data_ + offset_ - count, count);
  }
  std::string string() {
    std::uint32_t length = u32();
    if (!take(length)) return {};
    return std::string(reinterpret_cast<const char*>(data_ + offset_ - length), length);
  }

 private:
  bool take(std::size_t count) {
    if (!ok_ || count > size_ - offset_) {
      ok_ = false;
      return false;
    }
    offset_ += count;
    return true;
  }
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t offset_ = 0;
  bool ok_ = true;
};

// Appends an item whose payload is built in place: the header goes first
// with a zero size, which finish() patches.
class ItemBuilder {
 public:
  ItemBuilder(std::vector<std::uint8_t>& out, std::uint32_t type, std::uint64_t flags)
      : out_(out), start_(out.size()) {
    PutU32(out_, type);
    PutU32(out_, 0);
    PutU64(out_, flags);
  }
  ~ItemBuilder() {
    std::uint32_t size = static_cast<std::uint32_t>(out_.size() - start_ - kItemHeaderSize);
    for (int i = 0; i < 4; ++i) out_[start_ + 4 + i] = static_cast<std::uint8_t>(size >> (8 * i));
  }
  std::vector<std::uint8_t>& out() { return out_; }

 private:
  std::vector<std::uint8_t>& out_;
  std::size_t start_;
};

Cursor CursorOf(const Item& item) {
  return Cursor(item.payload, item.size);
}

}  // namespace

int PriorityFromScheduling(int policy, int nice, int rtPriority) {
  // Wide enough for any int a damaged record may carry (31 - INT_MIN,
  // INT_MAX * 63), so every value lands in the clamp below.
  std::int64_t priority = 0;
  switch (policy & ~SCHED_RESET_ON_FORK) {
    case SCHED_IDLE:
      priority = 4;
      break;
    case SCHED_FIFO:
    case SCHED_RR:
      priority = 64 + std::int64_t{rtPriority} * 63 / 99;
      break;
#ifdef SCHED_DEADLINE
    case SCHED_DEADLINE:
      priority = 127;
      break;
#endif
    default:  // SCHED_OTHER, SCHED_BATCH
      priority = 31 - std::int64_t{nice};
      break;
  }
  return static_cast<int>(std::clamp<std::int64_t>(priority, 0, 127));
}

// ---- Writer ----

void Writer::addItem(std::uint32_t type, std::uint64_t flags, const void* payload, std::size_t size) {
  PutU32(out_, type);
  PutU32(out_, static_cast<std::uint32_t>(size));
  PutU64(out_, flags);
  const auto* bytes = static_cast<const std::uint8_t*>(payload);
  if (size > 0) out_.insert(out_.end(), bytes, bytes + size);
}

void Writer::beginKestrom(const CaptureHeader& header) {
  ItemBuilder item(out_, kKestromBegin, 0);
  PutU32(out_, header.formatVersion);
  PutU32(out_, 0);
  PutU64(out_, header.captureFlags);
  PutU64(out_, header.machAbsoluteNs);
  PutU64(out_, header.machContinuousNs);
  PutU64(out_, header.wallUnixNs);
  PutU64(out_, header.deltaTimestampNs);
  PutI32(out_, header.requestedPid);
  PutU32(out_, 0);
}

void Writer::endKestrom() {
  addItem(kKestromEnd, 0, nullptr, 0);
}

void Writer::addProcess(const ProcessRecord& p) {
  ItemBuilder item(out_, kProcess, 0);
  PutI32(out_, p.pid);
  PutI32(out_, p.parentPid);
  PutU32(out_, p.uid);
  PutU32(out_, p.flags);
  PutU64(out_, p.startTimeNs);
  PutU64(out_, p.coalitionId);
  PutU32(out_, p.threadCount);
  PutU32(out_, p.execCount);
  PutString(out_, p.name);
  PutString(out_, p.executablePath);
}

void Writer::addProcessIo(const IoStats& io) {
  ItemBuilder item(out_, kProcessIo, 0);
  PutU64(out_, io.readChars);
  PutU64(out_, io.writtenChars);
  PutU64(out_, io.readSyscalls);
  PutU64(out_, io.writeSyscalls);
  PutU64(out_, io.readBytes);
  PutU64(out_, io.writtenBytes);
  PutU64(out_, io.cancelledWriteBytes);
}

static void PutImage(std::vector<std::uint8_t>& out, const ImageRecord& image) {
  PutU64(out, image.baseAddress);
  PutU64(out, image.endAddress);
  PutU64(out, image.loadBias);
  PutU64(out, image.textAddress);
  PutU64(out, image.textSize);
  PutU64(out, image.device);
  PutU64(out, image.inode);
  out.insert(out.end(), image.uuid, image.uuid + 16);
  PutU32(out, image.flags);
  std::uint32_t buildIdSize = image.buildIdSize > 20 ? 20 : image.buildIdSize;
  PutU32(out, buildIdSize);
  out.insert(out.end(), image.buildId, image.buildId + 20);
  PutString(out, image.path);
}

void Writer::addImage(const ImageRecord& image) {
  ItemBuilder item(out_, kImage, 0);
  PutImage(out_, image);
}

void Writer::addKernelImage(const ImageRecord& image) {
  ItemBuilder item(out_, kKernelImage, 0);
  PutImage(out_, image);
}

void Writer::addThread(const ThreadRecord& t) {
  ItemBuilder item(out_, kThread, 0);
  PutU64(out_, t.tid);
  PutU32(out_, t.flags);
  PutU8(out_, static_cast<std::uint8_t>(t.state));
  PutU8(out_, 0);
  PutU16(out_, 0);
  PutI32(out_, t.policy);
  PutI32(out_, t.nice);
  PutU32(out_, t.rtPriority);
  PutU32(out_, t.priority);
  PutU64(out_, t.userTimeNs);
  PutU64(out_, t.systemTimeNs);
  PutU64(out_, t.runTimeNs);
  PutU64(out_, t.voluntarySwitches);
  PutU64(out_, t.involuntarySwitches);
  PutI32(out_, t.lastCpu);
  PutU32(out_, 0);
  PutString(out_, t.name);
  PutString(out_, t.waitChannel);
}

void Writer::addUserStack(const std::vector<std::uint64_t>& pcs, UnwindStop stop) {
  ItemBuilder item(out_, kUserStack, static_cast<std::uint64_t>(stop));
  for (std::uint64_t pc : pcs) PutU64(out_, pc);
}

void Writer::addKernelStack(const std::vector<KernelFrame>& frames) {
  ItemBuilder item(out_, kKernelStack, 0);
  for (const KernelFrame& frame : frames) {
    PutU64(out_, frame.address);
    PutU64(out_, frame.offset);
    PutString(out_, frame.symbol);
  }
}

void Writer::addThreadUnchanged(std::uint64_t tid) {
  ItemBuilder item(out_, kThreadUnchanged, 0);
  PutU64(out_, tid);
}

// ---- Reader ----

bool Reader::next(Item& item) {
  if (!error_.empty() || offset_ >= size_) return false;
  std::size_t remaining = size_ - offset_;
  if (remaining < kItemHeaderSize) {
    error_ = "truncated item header at offset " + std::to_string(offset_);
    return false;
  }
  const std::uint8_t* header = data_ + offset_;
  std::uint32_t payloadSize = LoadU32(header + 4);
  if (payloadSize > remaining - kItemHeaderSize) {
    error_ = "item at offset " + std::to_string(offset_) + " runs past the end (payload " +
             std::to_string(payloadSize) + " bytes)";
    return false;
  }
  item.type = LoadU32(header);
  item.size = payloadSize;
  item.flags = LoadU64(header + 8);
  item.payload = header + kItemHeaderSize;
  item.offset = offset_;
  offset_ += kItemHeaderSize + payloadSize;
  return true;
}

bool PeekFirstItem(const void* data, std::size_t size, std::uint32_t* type) {
  if (size < kItemHeaderSize) return false;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  std::uint64_t payloadSize = LoadU32(bytes + 4);
  if (payloadSize > size - kItemHeaderSize) return false;
  if (type) *type = LoadU32(bytes);
  return true;
}

// ---- Structured decoding ----

std::optional<CaptureHeader> DecodeCaptureHeader(const Item& item) {
  if (item.type != kKestromBegin) return std::nullopt;
  Cursor c = CursorOf(item);
  CaptureHeader h;
  h.formatVersion = c.u32();
  c.u32();
  h.captureFlags = c.u64();
  h.machAbsoluteNs = c.u64();
  h.machContinuousNs = c.u64();
  h.wallUnixNs = c.u64();
  h.deltaTimestampNs = c.u64();
  h.requestedPid = c.i32();
  c.u32();
  if (!c.ok()) return std::nullopt;
  return h;
}

std::optional<ProcessRecord> DecodeProcess(const Item& item) {
  if (item.type != kProcess) return std::nullopt;
  Cursor c = CursorOf(item);
  ProcessRecord p;
  p.pid = c.i32();
  p.parentPid = c.i32();
  p.uid = c.u32();
  p.flags = c.u32();
  p.startTimeNs = c.u64();
  p.coalitionId = c.u64();
  p.threadCount = c.u32();
  p.execCount = c.u32();
  p.name = c.string();
  p.executablePath = c.string();
  if (!c.ok()) return std::nullopt;
  return p;
}

std::optional<IoStats> DecodeProcessIo(const Item& item) {
  if (item.type != kProcessIo) return std::nullopt;
  Cursor c = CursorOf(item);
  IoStats io;
  io.readChars = c.u64();
  io.writtenChars = c.u64();
  io.readSyscalls = c.u64();
  io.writeSyscalls = c.u64();
  io.readBytes = c.u64();
  io.writtenBytes = c.u64();
  io.cancelledWriteBytes = c.u64();
  if (!c.ok()) return std::nullopt;
  return io;
}

std::optional<ImageRecord> DecodeImage(const Item& item) {
  if (item.type != kImage && item.type != kKernelImage) return std::nullopt;
  Cursor c = CursorOf(item);
  ImageRecord image;
  image.baseAddress = c.u64();
  image.endAddress = c.u64();
  image.loadBias = c.u64();
  image.textAddress = c.u64();
  image.textSize = c.u64();
  image.device = c.u64();
  image.inode = c.u64();
  c.bytes(image.uuid, 16);
  image.flags = c.u32();
  image.buildIdSize = c.u32();
  c.bytes(image.buildId, 20);
  image.path = c.string();
  if (!c.ok() || image.buildIdSize > 20) return std::nullopt;
  return image;
}

std::optional<ThreadRecord> DecodeThread(const Item& item) {
  if (item.type != kThread) return std::nullopt;
  Cursor c = CursorOf(item);
  ThreadRecord t;
  t.tid = c.u64();
  t.flags = c.u32();
  t.state = static_cast<char>(c.u8());
  c.u8();
  c.u16();
  t.policy = c.i32();
  t.nice = c.i32();
  t.rtPriority = c.u32();
  t.priority = c.u32();
  t.userTimeNs = c.u64();
  t.systemTimeNs = c.u64();
  t.runTimeNs = c.u64();
  t.voluntarySwitches = c.u64();
  t.involuntarySwitches = c.u64();
  t.lastCpu = c.i32();
  c.u32();
  t.name = c.string();
  t.waitChannel = c.string();
  if (!c.ok()) return std::nullopt;
  return t;
}

std::optional<std::vector<std::uint64_t>> DecodeUserStack(const Item& item) {
  if (item.type != kUserStack || item.size % 8 != 0) return std::nullopt;
  std::vector<std::uint64_t> pcs(item.size / 8);
  for (std::size_t i = 0; i < pcs.size(); ++i) pcs[i] = LoadU64(item.payload + 8 * i);
  return pcs;
}

std::optional<std::vector<KernelFrame>> DecodeKernelStack(const Item& item) {
  if (item.type != kKernelStack) return std::nullopt;
  Cursor c = CursorOf(item);
  std::vector<KernelFrame> frames;
  while (c.ok() && c.remaining() > 0) {
    KernelFrame frame;
    frame.address = c.u64();
    frame.offset = c.u64();
    frame.symbol = c.string();
    if (!c.ok()) return std::nullopt;
    frames.push_back(std::move(frame));
  }
  return frames;
}

std::optional<std::uint64_t> DecodeThreadUnchanged(const Item& item) {
  if (item.type != kThreadUnchanged) return std::nullopt;
  Cursor c = CursorOf(item);
  std::uint64_t tid = c.u64();
  if (!c.ok()) return std::nullopt;
  return tid;
}

namespace {

bool Fail(std::string* error, std::string text) {
  if (error) *error = std::move(text);
  return false;
}

std::string At(const Item& item) {
  return " at offset " + std::to_string(item.offset);
}

}  // namespace

std::optional<Kestrom> DecodeKestrom(const void* data, std::size_t size, std::size_t* consumed,
                                     std::string* error) {
  Reader reader(data, size);
  Item item;
  if (!reader.next(item)) {
    Fail(error, reader.error().empty() ? "empty buffer" : reader.error());
    return std::nullopt;
  }
  Kestrom kestrom;
  if (auto header = DecodeCaptureHeader(item)) {
    kestrom.header = *header;
  } else {
    Fail(error, item.type == kKestromBegin ? "malformed capture header" : "not a kestrom container");
    return std::nullopt;
  }
  Process* process = nullptr;
  Thread* thread = nullptr;
  while (reader.next(item)) {
    switch (item.type) {
      case kKestromEnd:
        if (consumed) *consumed = reader.offset();
        return kestrom;
      case kKestromBegin:
        Fail(error, "container begins inside another" + At(item));
        return std::nullopt;
      case kKernelImage: {
        auto image = DecodeImage(item);
        if (!image) {
          Fail(error, "malformed kernel image" + At(item));
          return std::nullopt;
        }
        kestrom.kernelImages.push_back(std::move(*image));
        break;
      }
      case kProcess: {
        auto record = DecodeProcess(item);
        if (!record) {
          Fail(error, "malformed process" + At(item));
          return std::nullopt;
        }
        kestrom.processes.emplace_back();
        process = &kestrom.processes.back();
        process->record = std::move(*record);
        thread = nullptr;
        break;
      }
      case kProcessIo:
      case kImage:
      case kThread:
      case kThreadUnchanged: {
        if (!process) {
          Fail(error, "process item outside a process" + At(item));
          return std::nullopt;
        }
        bool ok = true;
        if (item.type == kProcessIo) {
          auto io = DecodeProcessIo(item);
          ok = io.has_value();
          if (ok) process->io = *io;
        } else if (item.type == kImage) {
          auto image = DecodeImage(item);
          ok = image.has_value();
          if (ok) process->images.push_back(std::move(*image));
        } else if (item.type == kThread) {
          auto record = DecodeThread(item);
          ok = record.has_value();
          if (ok) {
            process->threads.emplace_back();
            thread = &process->threads.back();
            thread->record = std::move(*record);
          }
        } else {
          auto tid = DecodeThreadUnchanged(item);
          ok = tid.has_value();
          if (ok) {
            process->threads.emplace_back();
            process->threads.back().unchanged = true;
            process->threads.back().record.tid = *tid;
            thread = nullptr;  // an unchanged thread carries no stacks
          }
        }
        if (!ok) {
          Fail(error, "malformed item of type " + std::to_string(item.type) + At(item));
          return std::nullopt;
        }
        break;
      }
      case kUserStack:
      case kKernelStack: {
        if (!thread) {
          Fail(error, "stack outside a thread" + At(item));
          return std::nullopt;
        }
        if (item.type == kUserStack) {
          auto pcs = DecodeUserStack(item);
          if (!pcs) {
            Fail(error, "malformed user stack" + At(item));
            return std::nullopt;
          }
          thread->hasUserStack = true;
          thread->userStack = std::move(*pcs);
          thread->userStackStop = static_cast<UnwindStop>(item.flags);
        } else {
          auto frames = DecodeKernelStack(item);
          if (!frames) {
            Fail(error, "malformed kernel stack" + At(item));
            return std::nullopt;
          }
          thread->kernelStack = std::move(*frames);
        }
        break;
      }
      default:
        break;  // a type of a later writer
    }
  }
  Fail(error, reader.error().empty() ? "container has no end item" : reader.error());
  return std::nullopt;
}

std::optional<std::vector<Kestrom>> DecodeKestroms(const void* data, std::size_t size, std::string* error) {
  std::vector<Kestrom> kestroms;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  std::size_t offset = 0;
  while (offset < size) {
    std::size_t consumed = 0;
    std::string reason;
    auto kestrom = DecodeKestrom(bytes + offset, size - offset, &consumed, &reason);
    if (!kestrom) {
      Fail(error, "container at offset " + std::to_string(offset) + ": " + reason);
      return std::nullopt;
    }
    kestroms.push_back(std::move(*kestrom));
    offset += consumed;
  }
  return kestroms;
}

bool SplitKestroms(const void* data, std::size_t size,
                   std::vector<std::pair<std::size_t, std::size_t>>* extents, std::string* error) {
  Reader reader(data, size);
  Item item;
  bool inside = false;
  std::size_t start = 0;
  while (reader.next(item)) {
    if (item.type == kKestromBegin) {
      if (inside) return Fail(error, "container begins inside another" + At(item));
      inside = true;
      start = item.offset;
    } else if (item.type == kKestromEnd) {
      if (!inside) return Fail(error, "end item outside a container" + At(item));
      inside = false;
      if (extents) extents->emplace_back(start, reader.offset() - start);
    } else if (!inside) {
      return Fail(error, "item outside a container" + At(item));
    }
  }
  if (!reader.error().empty()) return Fail(error, reader.error());
  if (inside) return Fail(error, "container has no end item");
  return true;
}

}  // namespace telvar
