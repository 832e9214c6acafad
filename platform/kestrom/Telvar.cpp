/*
 * Turns capture records into a flat run of typed, length-prefixed items and back again. One field
 * list per record type drives both directions: the Writer's add calls run it through a FieldWriter
 * and the Decode functions run it through a FieldReader, so the two sides keep the same order and
 * widths. Reader checks only the framing of items, the Decode functions check one payload, and
 * DecodeKestrom rebuilds the tree of processes, threads and stacks from the order of the items.
 * Calls on a Writer must therefore come in container order, since it does not check nesting, while
 * decoding rejects a process item or stack without an owner.
 */
#include "platform/kestrom/Telvar.h"

#include <sched.h>

#include <cerrno>

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>
#include <type_traits>

namespace telvar {
namespace {

// ---- little-endian primitives ----

void PutU32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  // Shifting picks the bytes by value, so the result does not depend on the host's byte order:
  // 0x59A25807 goes out as 07 58 A2 59.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
void PutU64(std::vector<std::uint8_t>& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::uint32_t LoadU32(const std::uint8_t* p) {
  std::uint32_t value = 0;
  // Starts at the most significant byte, which lies last. Reading single bytes also means p needs
  // no alignment, as items follow each other without padding.
  for (int i = 3; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}
std::uint64_t LoadU64(const std::uint8_t* p) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}

// A record's fields are listed once (the Fields overloads below) and run
// through one of these two: FieldWriter appends each field, FieldReader reads
// it back. A field is an integer of fixed width (its type says which), a
// char (one byte), a byte array, or a string (u32 byte count, then the bytes).
class FieldWriter {
 public:
  explicit FieldWriter(std::vector<std::uint8_t>& out) : out_(out) {}

  template <typename T>
  requires std::is_integral_v<T>
  void operator()(const T& value) {
    using Unsigned = std::make_unsigned_t<T>;
    // Signed values pass through their unsigned type, so the bit pattern survives: an int32 of -1
    // is written as four FF bytes and comes back as -1.
    auto bits = static_cast<Unsigned>(value);
    for (std::size_t i = 0; i < sizeof(T); ++i) out_.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  }
  // The length is part of the type and is not written, so changing an array's size in a record
  // changes the byte format.
  template <std::size_t N>
  void operator()(const std::uint8_t (&bytes)[N]) {
    out_.insert(out_.end(), bytes, bytes + N);
  }
  void operator()(const std::string& text) {
    (*this)(static_cast<std::uint32_t>(text.size()));
    out_.insert(out_.end(), text.begin(), text.end());
  }
  // Bytes of no meaning yet, written as zeros.
  void reserved(std::size_t count) { out_.insert(out_.end(), count, 0); }
  // A count that may not exceed limit: a larger one is written as limit.
  void atMost(const std::uint32_t& value, std::uint32_t limit) { (*this)(std::min(value, limit)); }

 private:
  std::vector<std::uint8_t>& out_;
};

// Reads a payload front to back; once anything runs short every later read
// fails too, so a decoder checks ok() once at the end.
class FieldReader {
 public:
  FieldReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool ok() const { return ok_; }
  // Reports 0 after a failure, whatever is left, so a loop over the rest of the payload cannot go
  // on.
  std::size_t remaining() const { return ok_ ? size_ - offset_ : 0; }

  template <typename T>
  requires std::is_integral_v<T>
  void operator()(T& value) {
    using Unsigned = std::make_unsigned_t<T>;
    // Stays zero when the read fails, so the caller's field gets 0 and not a partial value.
    Unsigned bits = 0;
    if (take(sizeof(T))) {
      // take() has already moved offset_ past the field, so its bytes start sizeof(T) before
      // offset_. They are gathered from the highest index down, mirroring the writer's order.
      for (std::size_t i = sizeof(T); i-- > 0;)
        bits = static_cast<Unsigned>((bits << 8) | data_[offset_ - sizeof(T) + i]);
    }
    value = static_cast<T>(bits);
  }
  template <std::size_t N>
  void operator()(std::uint8_t (&bytes)[N]) {
    // On a short payload the array keeps what it held before; the record is refused later through
    // ok().
    if (take(N)) std::memcpy(bytes, data_ + offset_ - N, N);
  }
  void operator()(std::string& text) {
    std::uint32_t length = 0;
    (*this)(length);
    // The length is checked against the remaining bytes before the string is allocated, so a
    // claimed length of 4 billion in a 50-byte payload costs nothing. When the length itself could
    // not be read, ok_ is already false and this take() fails too.
    if (take(length)) text.assign(reinterpret_cast<const char*>(data_ + offset_ - length), length);
  }
  // Skips the bytes without looking at their values, so a nonzero reserved field does not make a
  // record malformed.
  void reserved(std::size_t count) { take(count); }
  // A count above limit makes the record malformed.
  void atMost(std::uint32_t& value, std::uint32_t limit) {
    (*this)(value);
    // Unlike the writer, which lowers the count to the limit, the reader refuses the record;
    // clearing ok_ also makes the reads after this one fail.
    if (value > limit) ok_ = false;
  }

 private:
  bool take(std::size_t count) {
    // Comparing with the difference cannot wrap, whereas offset_ + count could for a huge count.
    // The subtraction relies on offset_ never exceeding size_, which holds because offset_ moves
    // only after this check.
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

// The record types, const for writing and mutable for reading.
template <typename R, typename Record>
concept RecordOf = std::same_as<std::remove_const_t<R>, Record>;

// The order of the calls is the byte format, for reading and writing alike: moving, adding or
// dropping one changes what both sides expect. Here the payload is 56 bytes: two u32, five u64,
// then two 4-byte fields.
template <typename Io, RecordOf<CaptureHeader> R>
void Fields(Io& io, R& h) {
  io(h.formatVersion);
  io.reserved(4);
  io(h.captureFlags);
  io(h.machAbsoluteNs);
  io(h.machContinuousNs);
  io(h.wallUnixNs);
  io(h.deltaTimestampNs);
  io(h.requestedPid);
  io.reserved(4);
}

// The fixed part takes 40 bytes and each string at least its 4-byte count, so a payload below 48
// bytes cannot decode.
template <typename Io, RecordOf<ProcessRecord> R>
void Fields(Io& io, R& p) {
  io(p.pid);
  io(p.parentPid);
  io(p.uid);
  io(p.flags);
  io(p.startTimeNs);
  io(p.coalitionId);
  io(p.threadCount);
  io(p.execCount);
  io(p.name);
  io(p.executablePath);
}

template <typename Io, RecordOf<IoStats> R>
void Fields(Io& io, R& stats) {
  io(stats.readChars);
  io(stats.writtenChars);
  io(stats.readSyscalls);
  io(stats.writeSyscalls);
  io(stats.readBytes);
  io(stats.writtenBytes);
  io(stats.cancelledWriteBytes);
}

template <typename Io, RecordOf<ImageRecord> R>
void Fields(Io& io, R& image) {
  io(image.baseAddress);
  io(image.endAddress);
  io(image.loadBias);
  io(image.textAddress);
  io(image.textSize);
  io(image.device);
  io(image.inode);
  io(image.uuid);
  io(image.flags);
  // The limit is the array's size, 20. It keeps buildIdSize usable as a length into buildId after
  // decoding: a stored 21 fails the record. The array itself is written whole, whatever the count
  // says.
  io.atMost(image.buildIdSize, sizeof image.buildId);
  io(image.buildId);
  io(image.path);
}

template <typename Io, RecordOf<ThreadRecord> R>
void Fields(Io& io, R& t) {
  io(t.tid);
  io(t.flags);
  io(t.state);
  // Together with the one-byte state these three bytes fill a 4-byte slot, so policy starts at
  // offset 16 of the payload.
  io.reserved(1 + 2);
  io(t.policy);
  io(t.nice);
  io(t.rtPriority);
  io(t.priority);
  io(t.userTimeNs);
  io(t.systemTimeNs);
  io(t.runTimeNs);
  io(t.voluntarySwitches);
  io(t.involuntarySwitches);
  io(t.lastCpu);
  io.reserved(4);
  io(t.name);
  io(t.waitChannel);
}

// A frame takes 20 bytes plus its symbol, so frames differ in size and a run of them can only be
// walked from the front.
template <typename Io, RecordOf<KernelFrame> R>
void Fields(Io& io, R& frame) {
  io(frame.address);
  io(frame.offset);
  io(frame.symbol);
}

// A user stack's program counter, or an unchanged thread's tid.
template <typename Io, RecordOf<std::uint64_t> R>
void Fields(Io& io, R& value) {
  io(value);
}

// Appends an item whose payload is built in place: the header goes first
// with a zero size, which the destructor patches.
class ItemBuilder {
 public:
  // Keeps the item's start as an offset, not a pointer, because appending the payload may
  // reallocate the buffer.
  ItemBuilder(std::vector<std::uint8_t>& out, std::uint32_t type, std::uint64_t flags)
      : out_(out), start_(out.size()) {
    PutU32(out_, type);
    PutU32(out_, 0);
    PutU64(out_, flags);
  }
  // Whatever was appended since the constructor counts as payload, so nothing else may write to
  // the buffer while the builder lives. For an item begun at 100 with 56 payload bytes the buffer
  // ends at 172: 172 - 100 - 16 = 56, stored in bytes 104 to 107.
  ~ItemBuilder() {
    std::uint32_t size = static_cast<std::uint32_t>(out_.size() - start_ - kItemHeaderSize);
    for (int i = 0; i < 4; ++i) out_[start_ + 4 + i] = static_cast<std::uint8_t>(size >> (8 * i));
  }

 private:
  std::vector<std::uint8_t>& out_;
  std::size_t start_;
};

// An item holding one record, or a run of them.
template <typename Record>
void AddRecords(std::vector<std::uint8_t>& out, std::uint32_t type, std::uint64_t flags,
                std::span<const Record> records) {
  // Must outlive the loop, since its destructor measures the payload on leaving this function. An
  // empty span gives an item of size 0.
  ItemBuilder item(out, type, flags);
  FieldWriter writer(out);
  for (const Record& record : records) Fields(writer, record);
}

template <typename Record>
void AddRecord(std::vector<std::uint8_t>& out, std::uint32_t type, const Record& record) {
  AddRecords(out, type, 0, std::span<const Record>(&record, 1));
}

// The record of an item of one of the given types; none for another type or
// a malformed payload. Bytes after the record are not looked at.
template <typename Record>
std::optional<Record> DecodeRecord(const Item& item, std::initializer_list<std::uint32_t> types) {
  if (std::find(types.begin(), types.end(), item.type) == types.end()) return std::nullopt;
  FieldReader reader(item.payload, item.size);
  Record record;
  Fields(reader, record);
  // One check is enough, because a failed read makes all later ones fail. The partly filled record
  // is dropped.
  if (!reader.ok()) return std::nullopt;
  return record;
}

// A payload that is a run of records up to its end; none when the last one
// is cut short.
template <typename Record>
std::optional<std::vector<Record>> DecodeRecords(const Item& item, std::uint32_t type) {
  if (item.type != type) return std::nullopt;
  FieldReader reader(item.payload, item.size);
  std::vector<Record> records;
  // Ends when the payload is used up exactly. An empty payload gives an empty vector, not a
  // failure, and each record type used here takes at least 8 bytes, so the loop always moves on.
  while (reader.ok() && reader.remaining() > 0) {
    Fields(reader, records.emplace_back());
    // A cut last record discards the complete ones before it as well, so callers get the whole run
    // or nothing.
    if (!reader.ok()) return std::nullopt;
  }
  return records;
}

}  // namespace

int PriorityFromScheduling(int policy, int nice, int rtPriority) {
  // Wide enough for any int a damaged record may carry (31 - INT_MIN,
  // INT_MAX * 63), so every value lands in the clamp below.
  std::int64_t priority = 0;
  // The kernel can report the reset-on-fork flag or'ed into the policy; left in, it would send a
  // real-time thread to the default case.
  switch (policy & ~SCHED_RESET_ON_FORK) {
    case SCHED_IDLE:
      priority = 4;
      break;
    case SCHED_FIFO:
    case SCHED_RR:
      // Multiplies before dividing, since rtPriority / 99 would be 0 for 1 to 98. Priority 50
      // gives 3150 / 99 = 31, so 95; 1 gives 64 and 99 gives 127.
      priority = 64 + std::int64_t{rtPriority} * 63 / 99;
      break;
#ifdef SCHED_DEADLINE
    case SCHED_DEADLINE:
      priority = 127;
      break;
#endif
    default:  // SCHED_OTHER, SCHED_BATCH
      // Policies not named above land here too, so an unknown class is rated by its nice value:
      // nice 5 gives 26.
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
  // The test lets endKestrom() pass a null payload with size 0.
  if (size > 0) out_.insert(out_.end(), bytes, bytes + size);
}

void Writer::beginKestrom(const CaptureHeader& header) {
  AddRecord(out_, kKestromBegin, header);
}

void Writer::endKestrom() {
  addItem(kKestromEnd, 0, nullptr, 0);
}

void Writer::addProcess(const ProcessRecord& process) {
  AddRecord(out_, kProcess, process);
}

// Carries no pid: the decoder gives it to the process added last, so it must follow that
// addProcess() call.
void Writer::addProcessIo(const IoStats& io) {
  AddRecord(out_, kProcessIo, io);
}

void Writer::addImage(const ImageRecord& image) {
  AddRecord(out_, kImage, image);
}

void Writer::addKernelImage(const ImageRecord& image) {
  AddRecord(out_, kKernelImage, image);
}

void Writer::addThread(const ThreadRecord& thread) {
  AddRecord(out_, kThread, thread);
}

void Writer::addUserStack(const std::vector<std::uint64_t>& pcs, UnwindStop stop) {
  // The stop reason travels in the item's flags, leaving the payload a plain run of u64. An empty
  // pcs still writes an item, which is how a reason without frames reaches the reader.
  AddRecords(out_, kUserStack, static_cast<std::uint64_t>(stop), std::span(pcs));
}

void Writer::addKernelStack(const std::vector<KernelFrame>& frames) {
  AddRecords(out_, kKernelStack, 0, std::span(frames));
}

// No stack may be added after this until the next addThread(), or DecodeKestrom() rejects the
// container.
void Writer::addThreadUnchanged(std::uint64_t tid) {
  AddRecord(out_, kThreadUnchanged, tid);
}

// ---- Reader ----

bool Reader::next(Item& item) {
  // An error is final: the offset stays on the bad item and further calls keep answering false.
  // Callers tell it from a normal end by error().
  if (!error_.empty() || offset_ >= size_) return false;
  std::size_t remaining = size_ - offset_;
  if (remaining < kItemHeaderSize) {
    error_ = "truncated item header at offset " + std::to_string(offset_);
    return false;
  }
  const std::uint8_t* header = data_ + offset_;
  std::uint32_t payloadSize = LoadU32(header + 4);
  // The header is known to fit by now, so the subtraction cannot wrap, and the payload size is
  // compared before it is added to anything.
  if (payloadSize > remaining - kItemHeaderSize) {
    error_ = "item at offset " + std::to_string(offset_) + " runs past the end (payload " +
             std::to_string(payloadSize) + " bytes)";
    return false;
  }
  // The item is filled only after both checks, so a false answer leaves the caller's item as it
  // was.
  item.type = LoadU32(header);
  item.size = payloadSize;
  item.flags = LoadU64(header + 8);
  item.payload = header + kItemHeaderSize;
  item.offset = offset_;
  // Even an empty payload advances by the 16 header bytes, so a walk over the buffer always ends.
  offset_ += kItemHeaderSize + payloadSize;
  return true;
}

bool PeekFirstItem(const void* data, std::size_t size, std::uint32_t* type) {
  if (size < kItemHeaderSize) return false;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  std::uint64_t payloadSize = LoadU32(bytes + 4);
  // Bytes after the first item are allowed. On a false answer type is not written.
  if (payloadSize > size - kItemHeaderSize) return false;
  if (type) *type = LoadU32(bytes);
  return true;
}

// ---- Structured decoding ----

std::optional<CaptureHeader> DecodeCaptureHeader(const Item& item) {
  return DecodeRecord<CaptureHeader>(item, {kKestromBegin});
}

std::optional<ProcessRecord> DecodeProcess(const Item& item) {
  return DecodeRecord<ProcessRecord>(item, {kProcess});
}

std::optional<IoStats> DecodeProcessIo(const Item& item) {
  return DecodeRecord<IoStats>(item, {kProcessIo});
}

std::optional<ImageRecord> DecodeImage(const Item& item) {
  return DecodeRecord<ImageRecord>(item, {kImage, kKernelImage});
}

std::optional<ThreadRecord> DecodeThread(const Item& item) {
  return DecodeRecord<ThreadRecord>(item, {kThread});
}

std::optional<std::vector<std::uint64_t>> DecodeUserStack(const Item& item) {
  // Refuses a size that is not a whole number of program counters up front: 20 bytes would
  // otherwise decode two and fail on the third.
  if (item.size % 8 != 0) return std::nullopt;
  return DecodeRecords<std::uint64_t>(item, kUserStack);
}

std::optional<std::vector<KernelFrame>> DecodeKernelStack(const Item& item) {
  return DecodeRecords<KernelFrame>(item, kKernelStack);
}

std::optional<std::uint64_t> DecodeThreadUnchanged(const Item& item) {
  return DecodeRecord<std::uint64_t>(item, {kThreadUnchanged});
}

namespace {

Status Malformed(const char* operation, std::string reason) {
  return Status::Error(operation, std::move(reason), EINVAL);
}

Status MalformedContainer(std::string reason) {
  return Malformed("decode telvar container", std::move(reason));
}

std::string At(const Item& item) {
  // Counts from the start of the reader's buffer. Under DecodeKestroms() that is the start of the
  // current container, whose own offset is put in front of the message there.
  return " at offset " + std::to_string(item.offset);
}

}  // namespace

StatusOr<Kestrom> DecodeKestrom(const void* data, std::size_t size, std::size_t* consumed) {
  Reader reader(data, size);
  Item item;
  if (!reader.next(item)) {
    return MalformedContainer(reader.error().empty() ? "empty buffer" : reader.error());
  }
  Kestrom kestrom;
  if (auto header = DecodeCaptureHeader(item)) {
    kestrom.header = *header;
  } else {
    return MalformedContainer(item.type == kKestromBegin ? "malformed capture header"
                                                         : "not a kestrom container");
  }
  // Both point into vectors that grow, so each must be set again or cleared whenever its vector
  // gets a new element. They also stand for the current scope: null means that no item may attach
  // there.
  Process* process = nullptr;
  Thread* thread = nullptr;
  while (reader.next(item)) {
    switch (item.type) {
      case kKestromEnd:
        // Returns at the first end item and ignores what follows; consumed is written on this path
        // alone, and includes the end item.
        if (consumed) *consumed = reader.offset();
        return kestrom;
      case kKestromBegin:
        return MalformedContainer("container begins inside another" + At(item));
      // Accepted anywhere in the container, also between processes, and leaves the current process
      // and thread as they are.
      case kKernelImage: {
        auto image = DecodeImage(item);
        if (!image) {
          return MalformedContainer("malformed kernel image" + At(item));
        }
        kestrom.kernelImages.push_back(std::move(*image));
        break;
      }
      case kProcess: {
        auto record = DecodeProcess(item);
        if (!record) {
          return MalformedContainer("malformed process" + At(item));
        }
        kestrom.processes.emplace_back();
        process = &kestrom.processes.back();
        process->record = std::move(*record);
        // Without this a stack placed before the new process's first thread would be attached to a
        // thread of the previous process.
        thread = nullptr;
        break;
      }
      case kProcessIo:
      case kImage:
      case kThread:
      case kThreadUnchanged: {
        if (!process) {
          return MalformedContainer("process item outside a process" + At(item));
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
            // This may move the threads in memory, so the old thread pointer must not be used
            // afterwards; clearing it below covers that as well.
            process->threads.emplace_back();
            process->threads.back().unchanged = true;
            process->threads.back().record.tid = *tid;
            thread = nullptr;  // an unchanged thread carries no stacks
          }
        }
        if (!ok) {
          return MalformedContainer("malformed item of type " + std::to_string(item.type) + At(item));
        }
        break;
      }
      case kUserStack:
      case kKernelStack: {
        if (!thread) {
          return MalformedContainer("stack outside a thread" + At(item));
        }
        if (item.type == kUserStack) {
          auto pcs = DecodeUserStack(item);
          if (!pcs) {
            return MalformedContainer("malformed user stack" + At(item));
          }
          // Set even when the stack has no frames, so that "attempted without result" stays
          // distinct from "no stack item".
          thread->hasUserStack = true;
          thread->userStack = std::move(*pcs);
          // The enum has a fixed 64-bit type, so a reason with no name here is kept as its number.
          thread->userStackStop = static_cast<UnwindStop>(item.flags);
        } else {
          auto frames = DecodeKernelStack(item);
          if (!frames) {
            return MalformedContainer("malformed kernel stack" + At(item));
          }
          thread->kernelStack = std::move(*frames);
        }
        break;
      }
      default:
        break;  // a type of a later writer
    }
  }
  // Reached when the items ran out before an end item: either the reader stopped on a bad one, or
  // the buffer ended cleanly between two items.
  return MalformedContainer(reader.error().empty() ? "container has no end item" : reader.error());
}

StatusOr<std::vector<Kestrom>> DecodeKestroms(const void* data, std::size_t size) {
  std::vector<Kestrom> kestroms;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  std::size_t offset = 0;
  // A decoded container has at least a 72-byte begin item and a 16-byte end item, so offset grows
  // by 88 or more each round. An empty buffer gives an empty list.
  while (offset < size) {
    std::size_t consumed = 0;
    StatusOr<Kestrom> kestrom = DecodeKestrom(bytes + offset, size - offset, &consumed);
    if (!kestrom) {
      // One bad container fails the whole call, and those decoded before it are not returned.
      return Malformed("parse telvar kestroms",
                       "container at offset " + std::to_string(offset) + ": " + kestrom.status().subject());
    }
    kestroms.push_back(std::move(*kestrom));
    offset += consumed;
  }
  return kestroms;
}

StatusOr<std::vector<std::pair<std::size_t, std::size_t>>> SplitKestroms(const void* data, std::size_t size) {
  auto fault = [](std::string reason) { return Malformed("split telvar kestroms", std::move(reason)); };
  std::vector<std::pair<std::size_t, std::size_t>> extents;
  Reader reader(data, size);
  Item item;
  bool inside = false;
  std::size_t start = 0;
  // Payloads are not decoded, so an extent returned here can still fail in DecodeKestrom(), for
  // example over a malformed thread.
  while (reader.next(item)) {
    if (item.type == kKestromBegin) {
      if (inside) return fault("container begins inside another" + At(item));
      inside = true;
      start = item.offset;
    } else if (item.type == kKestromEnd) {
      if (!inside) return fault("end item outside a container" + At(item));
      inside = false;
      // The reader already stands behind the end item, so the length covers both framing items. A
      // header-only container at 0 gives (0, 88) and the next one starts at 88.
      extents.emplace_back(start, reader.offset() - start);
    } else if (!inside) {
      return fault("item outside a container" + At(item));
    }
  }
  // Comes before the test for an open container, because a cut item usually leaves one open and
  // the reader's reason says where it broke.
  if (!reader.error().empty()) return fault(reader.error());
  if (inside) return fault("container has no end item");
  return extents;
}

}  // namespace telvar
