#include "platform/calyxon/KvBinaryFormat.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/calyxon/KvBase64.h"
#include "platform/calyxon/KvJson.h"
#include "platform/calyxon/KvSampleStore.h"
#include "platform/sys/ScopedFd.h"

namespace {

// ---- primitive encoding ----

class Encoder {
 public:
  void u8(std::uint8_t value) { out_.push_back(value); }
  void boolean(bool value) { u8(value ? 1 : 0); }
  void varint(std::uint64_t value) {
    while (value >= 0x80) {
      out_.push_back(static_cast<std::uint8_t>(value | 0x80));
      value >>= 7;
    }
    out_.push_back(static_cast<std::uint8_t>(value));
  }
  void svarint(std::int64_t value) {
    varint((static_cast<std::uint64_t>(value) << 1) ^ static_cast<std::uint64_t>(value >> 63));
  }
  void f64(double value) {
    std::uint64_t bits = std::bit_cast<std::uint64_t>(value);
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  }
  void bytes(const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    out_.insert(out_.end(), p, p + size);
  }
  void string(const std::string& text) {
    varint(text.size());
    bytes(text.data(), text.size());
  }
  void optionalString(const std::optional<std::string>& text) {
    boolean(text.has_value());
    if (text) string(*text);
  }
  std::vector<std::uint8_t>& out() { return out_; }

 private:
  std::vector<std::uint8_t> out_;
};

// Every read checks what remains; the first failure sticks and every later
// read answers zero, so a decoder checks ok() at its decision points.
class Decoder {
 public:
  explicit Decoder(std::span<const std::uint8_t> data) : data_(data) {}

  bool ok() const { return ok_; }
  bool atEnd() const { return ok_ && offset_ == data_.size(); }
  std::size_t remaining() const { return ok_ ? data_.size() - offset_ : 0; }
  void fail() { ok_ = false; }

  std::uint8_t u8() {
    if (!ok_ || offset_ >= data_.size()) return failed<std::uint8_t>();
    return data_[offset_++];
  }
  bool boolean() {
    std::uint8_t value = u8();
    if (value > 1) fail();
    return value == 1;
  }
  std::uint64_t varint() {
    std::uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      std::uint8_t byte = u8();
      if (!ok_) return 0;
      if (shift == 63 && byte > 1) return failed<std::uint64_t>();
      value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return value;
    }
    return failed<std::uint64_t>();
  }
  std::int64_t svarint() {
    std::uint64_t raw = varint();
    return static_cast<std::int64_t>((raw >> 1) ^ (~(raw & 1) + 1));
  }
  double f64() {
    if (remaining() < 8) return failed<double>();
    std::uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits |= static_cast<std::uint64_t>(data_[offset_ + i]) << (8 * i);
    offset_ += 8;
    return std::bit_cast<double>(bits);
  }
  // A count of things that each take at least one byte: never more than remains.
  std::uint64_t count() {
    std::uint64_t value = varint();
    if (value > remaining()) return failed<std::uint64_t>();
    return value;
  }
  std::uint64_t bounded(std::uint64_t limit) {
    std::uint64_t value = varint();
    if (value > limit) return failed<std::uint64_t>();
    return value;
  }
  std::string string() {
    std::uint64_t size = count();
    if (!ok_) return {};
    std::string text(reinterpret_cast<const char*>(data_.data() + offset_), size);
    offset_ += size;
    return text;
  }
  std::optional<std::string> optionalString() {
    if (!boolean()) return std::nullopt;
    std::string text = string();
    if (!ok_) return std::nullopt;
    return text;
  }
  bool bytes(void* out, std::size_t size) {
    if (remaining() < size) {
      fail();
      return false;
    }
    std::memcpy(out, data_.data() + offset_, size);
    offset_ += size;
    return true;
  }

 private:
  template <typename T>
  T failed() {
    ok_ = false;
    return T{};
  }
  std::span<const std::uint8_t> data_;
  std::size_t offset_ = 0;
  bool ok_ = true;
};

void PutU32(std::uint8_t* p, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
void PutU64(std::uint8_t* p, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
std::uint32_t GetU32(const std::uint8_t* p) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(p[i]) << (8 * i);
  return value;
}
std::uint64_t GetU64(const std::uint8_t* p) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return value;
}

std::uint32_t Crc32(const std::uint8_t* data, std::size_t size) {
  uLong crc = crc32(0L, Z_NULL, 0);
  while (size > 0) {
    uInt chunk = static_cast<uInt>(std::min<std::size_t>(size, 1u << 30));
    crc = crc32(crc, data, chunk);
    data += chunk;
    size -= chunk;
  }
  return static_cast<std::uint32_t>(crc);
}

// Inflates exactly expected bytes; none for a stream that is damaged, ends
// early or holds more.
std::optional<std::vector<std::uint8_t>> Inflate(std::span<const std::uint8_t> compressed,
                                                 std::uint64_t expected) {
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return std::nullopt;
  std::vector<std::uint8_t> out;
  // Grow with what actually inflates, so a false size claim costs nothing.
  out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(expected, compressed.size() * 4 + 4096)));
  std::size_t produced = 0;
  std::size_t consumed = 0;
  int result = Z_OK;
  while (result == Z_OK) {
    if (produced == out.size()) {
      if (out.size() >= expected) {
        // Full: only the end of the stream may follow.
        std::uint8_t probe = 0;
        stream.next_out = &probe;
        stream.avail_out = 1;
      } else {
        out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(expected, out.size() * 2)));
      }
    }
    if (produced < out.size()) {
      stream.next_out = out.data() + produced;
      stream.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size() - produced, 1u << 30));
    }
    stream.next_in = const_cast<Bytef*>(compressed.data() + consumed);
    stream.avail_in = static_cast<uInt>(std::min<std::size_t>(compressed.size() - consumed, 1u << 30));
    uInt availOut = stream.avail_out;
    uInt availIn = stream.avail_in;
    result = inflate(&stream, Z_NO_FLUSH);
    std::size_t wrote = availOut - stream.avail_out;
    consumed += availIn - stream.avail_in;
    if (produced >= out.size() && wrote > 0) {
      result = Z_DATA_ERROR;  // more than the header claimed
      break;
    }
    produced += wrote;
    if (result == Z_OK && wrote == 0 && availIn == stream.avail_in) {
      result = Z_BUF_ERROR;  // no progress: the input ended early
    }
  }
  inflateEnd(&stream);
  if (result != Z_STREAM_END || produced != expected || consumed != compressed.size()) return std::nullopt;
  out.resize(produced);
  return out;
}

// ---- model encoding ----

constexpr std::uint64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();
// Text before the block plus the block: larger files are not read.
constexpr std::uint64_t kKvMaxFileSize = 2 * kKvBinaryFormatMaxPayload;

void PutTimestamp(Encoder& e, const std::shared_ptr<KvTimestamp>& t) {
  e.boolean(t != nullptr);
  if (!t) return;
  e.varint(t->machAbsTime());
  e.f64(t->machAbsTimeSeconds());
  e.varint(t->machContTime());
  e.f64(t->machContTimeSeconds());
  e.f64(t->wallTime());
  e.varint(t->machTimebase().numer);
  e.varint(t->machTimebase().denom);
}

void PutImage(Encoder& e, const KvLoadInfo& image) {
  e.bytes(image.uuid.bytes().data(), KvUuid::kSize);
  e.string(image.path);
  e.string(image.name);
  e.varint(image.loadAddress);
  e.varint(image.size);
  e.varint(image.loadBias);
  e.varint(image.textAddress);
  e.varint(image.textSize);
  e.boolean(image.isKernel);
}

std::optional<KvLoadInfo> GetImage(Decoder& d) {
  KvUuid::Bytes bytes;
  if (!d.bytes(bytes.data(), bytes.size())) return std::nullopt;
  KvLoadInfo image;
  image.uuid = KvUuid(bytes);
  image.path = d.string();
  image.name = d.string();
  image.loadAddress = d.varint();
  image.size = d.varint();
  image.loadBias = d.varint();
  image.textAddress = d.varint();
  image.textSize = d.varint();
  image.isKernel = d.boolean();
  if (!d.ok()) return std::nullopt;
  return image;
}

}  // namespace

std::vector<std::uint8_t> KvBinaryFormat::EncodePayload(const KvSampleStore& store) {
  std::lock_guard guard(*store.lock_);
  Encoder e;
  const KvSampleStoreProperties& p = store.properties_;
  e.varint(p.dataGatheringOptions);
  e.svarint(p.targetProcessId);
  e.varint(p.targetThreadId);
  e.varint(p.targetHIDEventMachAbs);
  e.varint(p.targetHIDEventEndMachAbs);
  e.optionalString(p.reason);
  e.optionalString(p.event);
  e.optionalString(p.eventNote);
  e.boolean(p.eventTimeRange != nullptr);
  if (p.eventTimeRange) {
    PutTimestamp(e, p.eventTimeRange->startTime());
    PutTimestamp(e, p.eventTimeRange->endTime());
  }
  e.optionalString(p.signature);
  e.f64(p.extraDuration);
  e.optionalString(p.durationNote);
  e.optionalString(p.stepsNote);
  e.boolean(p.sanitizePaths);
  e.optionalString(p.customOutput);
  e.optionalString(p.actionTaken);
  for (double value : {p.cpuUsed, p.cpuLimit, p.cpuDuration, p.cpuLimitDuration}) e.f64(value);
  e.varint(p.numWakeups);
  e.varint(p.numWakeupsLimit);
  e.f64(p.wakeupsDuration);
  e.f64(p.wakeupsLimitDuration);
  e.varint(p.bytesWritten);
  e.varint(p.bytesWrittenLimit);
  e.f64(p.writeDuration);
  e.f64(p.writeLimitDuration);
  e.f64(p.attemptedSamplingInterval);
  e.f64(p.reportTimeThreshold);
  e.boolean(p.shouldGatherModrelStat);
  e.boolean(p.omitSensitiveStrings);
  e.boolean(p.sampleOnlyMainThreads);
  e.boolean(p.kestromsOnlyIncludeSpecificProcesses);
  e.optionalString(p.hardwareModel);
  e.optionalString(p.machineArchitecture);
  e.optionalString(p.osVersion);
  e.varint(p.machTimebase.numer);
  e.varint(p.machTimebase.denom);
  e.varint(p.hwPageSize);
  e.varint(p.vmPageSize);

  e.varint(store.sampleTimestamps_.size());
  for (const auto& t : store.sampleTimestamps_) PutTimestamp(e, t);
  PutTimestamp(e, store.liveStart_);
  PutTimestamp(e, store.liveEnd_);

  e.varint(store.vexonRequests_.size());
  for (const std::string& request : store.vexonRequests_) e.string(request);

  e.varint(store.hidEvents_.size());
  for (const KvHIDEvent& event : store.hidEvents_) {
    PutTimestamp(e, event.hidEventTimestamp);
    e.varint(event.steps.size());
    for (const KvHIDEventStep& step : event.steps) {
      e.svarint(step.pid);
      PutTimestamp(e, step.timestamp);
    }
  }

  e.varint(store.auxiliaryData_.size());
  for (const auto& data : store.auxiliaryData_) {
    PutTimestamp(e, data->timestamp());
    e.varint(data->usageByPid().size());
    for (const auto& [pid, usage] : data->usageByPid()) {
      e.svarint(pid);
      e.varint(usage.cpuTimeNs);
      e.varint(usage.footprintBytes);
    }
    e.boolean(data->memoryPressure().has_value());
    if (const auto& m = data->memoryPressure()) {
      for (double value : {m->someAvg10, m->someAvg60, m->fullAvg10, m->fullAvg60}) e.f64(value);
      e.varint(m->someTotalUs);
      e.varint(m->fullTotalUs);
    }
  }

  e.varint(store.kernelImages_.size());
  for (const auto& image : store.kernelImages_) PutImage(e, *image);

  // Distinct stacks and strings, numbered in the order first used so the
  // output does not depend on hash order.
  std::unordered_map<const KvStack*, std::uint64_t> stackIndex;
  std::vector<const KvStack*> stacks;
  std::unordered_map<const std::string*, std::uint64_t> stringIndex;
  std::vector<const std::string*> strings;
  for (const auto& task : store.allTasks_) {
    for (const auto& [tid, thread] : task->threads_) {
      for (const KvThreadState& state : thread->states_) {
        for (const KvStack* stack : {state.userStack.get(), state.kernelStack.get()}) {
          if (stack != nullptr && stackIndex.emplace(stack, stacks.size()).second) stacks.push_back(stack);
        }
        if (state.waitChannel && stringIndex.emplace(state.waitChannel.get(), strings.size()).second) {
          strings.push_back(state.waitChannel.get());
        }
      }
    }
  }
  e.varint(stacks.size());
  for (const KvStack* stack : stacks) {
    e.varint(stack->frames.size());
    for (std::uint64_t frame : stack->frames) e.varint(frame);
    bool named = !stack->symbols.empty();
    e.boolean(named);
    if (named) {
      for (std::size_t i = 0; i < stack->frames.size(); ++i) {
        e.string(stack->symbols[i]);
        e.varint(stack->symbolOffsets[i]);
      }
    }
  }
  e.varint(strings.size());
  for (const std::string* text : strings) e.string(*text);

  e.varint(store.allTasks_.size());
  for (const auto& task : store.allTasks_) {
    auto latest = store.tasksByPid_.find(task->pid_);
    e.boolean(latest != store.tasksByPid_.end() && latest->second == task);
    e.svarint(task->pid_);
    e.svarint(task->parentPid_);
    e.varint(task->uid_);
    e.string(task->commandName_);
    e.string(task->mainBinaryPath_);
    e.f64(task->startTime_);
    e.varint(task->startBootTimeNs_);
    e.varint(task->coalitionId_);
    e.varint(task->cpuTimeNs_);
    e.varint(task->footprintBytes_);
    e.varint(task->numSamples_);
    e.varint(task->images_.size());
    for (const auto& image : task->images_) PutImage(e, *image);
    e.varint(task->states_.size());
    for (const KvTaskState& state : task->states_) {
      e.varint(state.startSampleIndex_);
      e.varint(state.endSampleIndex_);
      e.varint(state.suspendCount_);
      e.boolean(state.isPidSuspended_);
    }
    e.varint(task->threads_.size());
    for (const auto& [tid, thread] : task->threads_) {
      e.varint(thread->tid_);
      e.boolean(thread->isMainThread_);
      e.string(thread->name_);
      e.varint(thread->states_.size());
      std::uint32_t previous = 0;
      for (const KvThreadState& state : thread->states_) {
        e.varint(state.sampleIndex - previous);
        previous = state.sampleIndex;
        e.u8(static_cast<std::uint8_t>(state.runState));
        e.u8(static_cast<std::uint8_t>(state.userStackStop));
        e.u8(state.schedPolicy);
        e.u8(state.priority);
        e.u8(state.basePriority);
        e.boolean(state.resolvedFromEarlierSample);
        e.svarint(state.cpu);
        e.varint(state.userTimeNs);
        e.varint(state.systemTimeNs);
        e.varint(state.waitChannel ? stringIndex[state.waitChannel.get()] + 1 : 0);
        e.varint(state.userStack ? stackIndex[state.userStack.get()] + 1 : 0);
        e.varint(state.kernelStack ? stackIndex[state.kernelStack.get()] + 1 : 0);
      }
    }
  }
  e.varint(store.numUnresolvedUnchangedThreads_);
  return std::move(e.out());
}

std::shared_ptr<KvSampleStore> KvBinaryFormat::DecodePayload(std::span<const std::uint8_t> payload) {
  Decoder d(payload);
  std::shared_ptr<KvSampleStore> store = KvSampleStore::createForFileParsing();
  std::lock_guard guard(*store->lock_);

  auto finite = [&d](double value) {
    if (!std::isfinite(value)) d.fail();
    return value;
  };
  auto getTimestamp = [&d, &finite]() -> std::shared_ptr<KvTimestamp> {
    if (!d.boolean()) return nullptr;
    std::shared_ptr<KvTimestamp> t(new KvTimestamp());
    t->machAbsTime_ = d.varint();
    t->machAbsTimeSec_ = finite(d.f64());
    t->machContTime_ = d.varint();
    t->machContTimeSec_ = finite(d.f64());
    t->wallTime_ = finite(d.f64());
    t->timebase_.numer = static_cast<std::uint32_t>(d.bounded(kMaxU32));
    t->timebase_.denom = static_cast<std::uint32_t>(d.bounded(kMaxU32));
    if (!t->timebase_.isValid()) d.fail();
    return d.ok() ? t : nullptr;
  };

  KvSampleStoreProperties& p = store->properties_;
  // A loaded store never inspects live processes unless its user asks again.
  p.dataGatheringOptions = d.varint() & ~kKvLiveInspectionOptions;
  p.targetProcessId = static_cast<pid_t>(d.svarint());
  p.targetThreadId = d.varint();
  p.targetHIDEventMachAbs = d.varint();
  p.targetHIDEventEndMachAbs = d.varint();
  p.reason = d.optionalString();
  p.event = d.optionalString();
  p.eventNote = d.optionalString();
  if (d.boolean()) {
    std::shared_ptr<KvTimestamp> start = getTimestamp();
    std::shared_ptr<KvTimestamp> end = getTimestamp();
    p.eventTimeRange = KvTimeRange::timeRangeStart(std::move(start), std::move(end));
  }
  p.signature = d.optionalString();
  p.extraDuration = finite(d.f64());
  p.durationNote = d.optionalString();
  p.stepsNote = d.optionalString();
  p.sanitizePaths = d.boolean();
  p.customOutput = d.optionalString();
  p.actionTaken = d.optionalString();
  p.cpuUsed = finite(d.f64());
  p.cpuLimit = finite(d.f64());
  p.cpuDuration = finite(d.f64());
  p.cpuLimitDuration = finite(d.f64());
  p.numWakeups = d.varint();
  p.numWakeupsLimit = d.varint();
  p.wakeupsDuration = finite(d.f64());
  p.wakeupsLimitDuration = finite(d.f64());
  p.bytesWritten = d.varint();
  p.bytesWrittenLimit = d.varint();
  p.writeDuration = finite(d.f64());
  p.writeLimitDuration = finite(d.f64());
  p.attemptedSamplingInterval = finite(d.f64());
  p.reportTimeThreshold = finite(d.f64());
  p.shouldGatherModrelStat = d.boolean();
  p.omitSensitiveStrings = d.boolean();
  p.sampleOnlyMainThreads = d.boolean();
  p.kestromsOnlyIncludeSpecificProcesses = d.boolean();
  p.hardwareModel = d.optionalString();
  p.machineArchitecture = d.optionalString();
  p.osVersion = d.optionalString();
  p.machTimebase.numer = static_cast<std::uint32_t>(d.bounded(kMaxU32));
  p.machTimebase.denom = static_cast<std::uint32_t>(d.bounded(kMaxU32));
  if (!p.machTimebase.isValid()) d.fail();
  p.hwPageSize = static_cast<std::uint32_t>(d.bounded(kMaxU32));
  p.vmPageSize = static_cast<std::uint32_t>(d.bounded(kMaxU32));
  if (!d.ok()) return nullptr;

  std::uint64_t numSamples = d.count();
  if (numSamples >= kMaxU32) d.fail();
  if (!d.ok()) return nullptr;
  store->sampleTimestamps_.reserve(numSamples);
  for (std::uint64_t i = 0; i < numSamples && d.ok(); ++i) {
    std::shared_ptr<KvTimestamp> t = getTimestamp();
    if (!t) {
      d.fail();
      break;
    }
    if (!store->sampleTimestamps_.empty() && store->sampleTimestamps_.back()->gt(*t))
      store->samplesInOrder_ = false;
    store->sampleTimestamps_.push_back(std::move(t));
  }
  store->liveStart_ = getTimestamp();
  store->liveEnd_ = getTimestamp();
  if (!d.ok()) return nullptr;

  for (std::uint64_t n = d.count(), i = 0; i < n && d.ok(); ++i) store->vexonRequests_.push_back(d.string());

  for (std::uint64_t n = d.count(), i = 0; i < n && d.ok(); ++i) {
    KvHIDEvent event;
    event.hidEventTimestamp = getTimestamp();
    for (std::uint64_t m = d.count(), j = 0; j < m && d.ok(); ++j) {
      KvHIDEventStep step;
      step.pid = static_cast<pid_t>(d.svarint());
      step.timestamp = getTimestamp();
      event.steps.push_back(std::move(step));
    }
    store->hidEvents_.push_back(std::move(event));
  }

  for (std::uint64_t n = d.count(), i = 0; i < n && d.ok(); ++i) {
    std::shared_ptr<KvTimestamp> when = getTimestamp();
    std::map<pid_t, KvProcessUsage> usage;
    for (std::uint64_t m = d.count(), j = 0; j < m && d.ok(); ++j) {
      auto pid = static_cast<pid_t>(d.svarint());
      KvProcessUsage entry;
      entry.cpuTimeNs = d.varint();
      entry.footprintBytes = d.varint();
      usage[pid] = entry;
    }
    std::optional<KvMemoryPressure> pressure;
    if (d.boolean()) {
      KvMemoryPressure m;
      m.someAvg10 = finite(d.f64());
      m.someAvg60 = finite(d.f64());
      m.fullAvg10 = finite(d.f64());
      m.fullAvg60 = finite(d.f64());
      m.someTotalUs = d.varint();
      m.fullTotalUs = d.varint();
      pressure = m;
    }
    if (!d.ok() || !when) return nullptr;
    store->auxiliaryData_.push_back(KvAuxiliaryData::create(std::move(when), std::move(usage), pressure));
  }

  for (std::uint64_t n = d.count(), i = 0; i < n && d.ok(); ++i) {
    std::optional<KvLoadInfo> image = GetImage(d);
    if (!image) return nullptr;
    store->kernelImages_.push_back(std::make_shared<KvLoadInfo>(std::move(*image)));
  }

  std::vector<std::shared_ptr<const KvStack>> stacks;
  for (std::uint64_t n = d.count(), i = 0; i < n && d.ok(); ++i) {
    KvStack stack;
    std::uint64_t frames = d.count();
    if (frames == 0) d.fail();  // empty stacks are never stored
    for (std::uint64_t j = 0; j < frames && d.ok(); ++j) stack.frames.push_back(d.varint());
    if (d.boolean()) {
      for (std::uint64_t j = 0; j < frames && d.ok(); ++j) {
        stack.symbols.push_back(d.string());
        stack.symbolOffsets.push_back(d.varint());
      }
    }
    if (!d.ok()) return nullptr;
    stacks.push_back(store->internStack(std::move(stack)));
  }
  std::vector<std::shared_ptr<const std::string>> strings;
  for (std::uint64_t n = d.count(), i = 0; i < n && d.ok(); ++i) {
    std::string text = d.string();
    if (text.empty()) d.fail();
    if (!d.ok()) return nullptr;
    strings.push_back(store->internString(text));
  }

  for (std::uint64_t n = d.count(), i = 0; i < n && d.ok(); ++i) {
    bool latest = d.boolean();
    auto task = std::make_shared<KvTask>(static_cast<pid_t>(d.svarint()), store->lock_);
    task->parentPid_ = static_cast<pid_t>(d.svarint());
    task->uid_ = static_cast<uid_t>(d.bounded(kMaxU32));
    task->commandName_ = d.string();
    task->mainBinaryPath_ = d.string();
    task->startTime_ = finite(d.f64());
    task->startBootTimeNs_ = d.varint();
    task->coalitionId_ = d.varint();
    task->cpuTimeNs_ = d.varint();
    task->footprintBytes_ = d.varint();
    task->numSamples_ = d.bounded(numSamples);
    for (std::uint64_t m = d.count(), j = 0; j < m && d.ok(); ++j) {
      std::optional<KvLoadInfo> image = GetImage(d);
      if (!image) return nullptr;
      task->images_.push_back(std::make_shared<KvLoadInfo>(std::move(*image)));
    }
    std::stable_sort(task->images_.begin(), task->images_.end(),
                     [](const auto& a, const auto& b) { return a->loadAddress < b->loadAddress; });
    std::uint64_t nextFree = 0;  // task states are ordered and do not overlap
    for (std::uint64_t m = d.count(), j = 0; j < m && d.ok(); ++j) {
      KvTaskState state;
      std::uint64_t start = d.varint();
      std::uint64_t end = d.varint();
      state.suspendCount_ = static_cast<std::uint32_t>(d.bounded(kMaxU32));
      state.isPidSuspended_ = d.boolean();
      if (!d.ok() || start < nextFree || end < start || end >= numSamples) return nullptr;
      nextFree = end + 1;
      state.startSampleIndex_ = static_cast<std::uint32_t>(start);
      state.endSampleIndex_ = static_cast<std::uint32_t>(end);
      state.startTimestamp_ = store->sampleTimestamps_[start];
      state.endTimestamp_ = store->sampleTimestamps_[end];
      task->states_.push_back(std::move(state));
    }
    for (std::uint64_t m = d.count(), j = 0; j < m && d.ok(); ++j) {
      std::uint64_t tid = d.varint();
      bool isMain = d.boolean();
      auto thread = std::make_shared<KvThread>(tid, isMain, store->lock_);
      thread->name_ = d.string();
      std::uint64_t states = d.count();
      thread->states_.reserve(states);
      std::uint64_t index = 0;
      for (std::uint64_t k = 0; k < states && d.ok(); ++k) {
        std::uint64_t delta = d.varint();
        if (k > 0 && delta == 0) d.fail();  // one record per sample, in order
        index += delta;
        if (index >= numSamples) d.fail();
        KvThreadState state;
        state.sampleIndex = static_cast<std::uint32_t>(index);
        std::uint8_t runState = d.u8();
        std::uint8_t stop = d.u8();
        if (runState > static_cast<std::uint8_t>(KvThreadRunState::kIdle) ||
            stop > static_cast<std::uint8_t>(KvUnwindStop::kNotStopped)) {
          d.fail();
        }
        state.runState = static_cast<KvThreadRunState>(runState);
        state.userStackStop = static_cast<KvUnwindStop>(stop);
        state.schedPolicy = d.u8();
        state.priority = d.u8();
        state.basePriority = d.u8();
        state.resolvedFromEarlierSample = d.boolean();
        std::int64_t cpu = d.svarint();
        if (cpu < -1 || cpu > std::numeric_limits<std::int32_t>::max()) d.fail();
        state.cpu = static_cast<std::int32_t>(cpu);
        state.userTimeNs = d.varint();
        state.systemTimeNs = d.varint();
        std::uint64_t wait = d.bounded(strings.size());
        std::uint64_t user = d.bounded(stacks.size());
        std::uint64_t kernel = d.bounded(stacks.size());
        if (!d.ok()) return nullptr;
        if (wait != 0) state.waitChannel = strings[wait - 1];
        if (user != 0) state.userStack = stacks[user - 1];
        if (kernel != 0) state.kernelStack = stacks[kernel - 1];
        thread->states_.push_back(std::move(state));
      }
      if (!d.ok() || !task->threads_.emplace(tid, std::move(thread)).second) return nullptr;
    }
    if (!d.ok()) return nullptr;
    store->allTasks_.push_back(task);
    if (latest) store->tasksByPid_[task->pid_] = task;
  }
  store->numUnresolvedUnchangedThreads_ = d.varint();
  if (!d.atEnd()) return nullptr;
  return store;
}

std::vector<std::uint8_t> KvBinaryFormat::Encode(const KvSampleStore& store) {
  std::vector<std::uint8_t> payload = EncodePayload(store);
  if (payload.size() > kKvBinaryFormatMaxPayload) return {};  // no reader would take it
  uLongf compressedSize = compressBound(static_cast<uLong>(payload.size()));
  std::vector<std::uint8_t> block(kKvBinaryFormatHeaderSize + compressedSize);
  if (compress2(block.data() + kKvBinaryFormatHeaderSize, &compressedSize, payload.data(),
                static_cast<uLong>(payload.size()), Z_BEST_SPEED + 5) != Z_OK) {
    return {};
  }
  block.resize(kKvBinaryFormatHeaderSize + compressedSize);
  std::uint8_t* header = block.data();
  std::memcpy(header, kKvBinaryFormatMarker, sizeof kKvBinaryFormatMarker);
  PutU32(header + 8, kKvBinaryFormatVersion);
  PutU32(header + 12, static_cast<std::uint32_t>(kKvBinaryFormatHeaderSize));
  PutU64(header + 16, compressedSize);
  PutU64(header + 24, payload.size());
  PutU32(header + 32, Crc32(block.data() + kKvBinaryFormatHeaderSize, compressedSize));
  PutU32(header + 36, Crc32(header, 36));
  return block;
}

bool KvBinaryFormat::WriteToStream(const KvSampleStore& store, std::FILE* stream) {
  if (stream == nullptr) return false;
  std::vector<std::uint8_t> block = Encode(store);
  if (block.empty()) return false;
  if (std::fwrite(block.data(), 1, block.size(), stream) != block.size()) return false;
  return std::fflush(stream) == 0;
}

std::shared_ptr<KvSampleStore> KvBinaryFormat::DecodeBlock(std::span<const std::uint8_t> bytes,
                                                           std::size_t* length) {
  if (bytes.size() < kKvBinaryFormatHeaderSize ||
      std::memcmp(bytes.data(), kKvBinaryFormatMarker, sizeof kKvBinaryFormatMarker) != 0) {
    return nullptr;
  }
  const std::uint8_t* header = bytes.data();
  if (GetU32(header + 8) != kKvBinaryFormatVersion || GetU32(header + 12) != kKvBinaryFormatHeaderSize ||
      GetU32(header + 36) != Crc32(header, 36)) {
    return nullptr;
  }
  std::uint64_t compressedSize = GetU64(header + 16);
  std::uint64_t payloadSize = GetU64(header + 24);
  if (compressedSize > bytes.size() - kKvBinaryFormatHeaderSize || payloadSize > kKvBinaryFormatMaxPayload) {
    return nullptr;
  }
  std::span<const std::uint8_t> compressed = bytes.subspan(kKvBinaryFormatHeaderSize, compressedSize);
  if (GetU32(header + 32) != Crc32(compressed.data(), compressed.size())) return nullptr;
  std::optional<std::vector<std::uint8_t>> payload = Inflate(compressed, payloadSize);
  if (!payload) return nullptr;
  std::shared_ptr<KvSampleStore> store = DecodePayload(*payload);
  if (store && length != nullptr) *length = kKvBinaryFormatHeaderSize + compressedSize;
  return store;
}

std::shared_ptr<KvSampleStore> KvBinaryFormat::Scan(std::span<const std::uint8_t> bytes) {
  std::shared_ptr<KvSampleStore> found;
  std::size_t offset = 0;
  while (offset + sizeof kKvBinaryFormatMarker <= bytes.size()) {
    const void* hit = memmem(bytes.data() + offset, bytes.size() - offset, kKvBinaryFormatMarker,
                             sizeof kKvBinaryFormatMarker);
    if (hit == nullptr) break;
    std::size_t at = static_cast<const std::uint8_t*>(hit) - bytes.data();
    std::size_t length = 0;
    // The last intact block wins: the real one is appended after any text,
    // and a copy planted in that text comes before it.
    if (std::shared_ptr<KvSampleStore> store = DecodeBlock(bytes.subspan(at), &length)) {
      found = std::move(store);
      offset = at + length;
    } else {
      offset = at + 1;
    }
  }
  return found;
}

bool KvSampleStore::saveBinaryFormatToStream(std::FILE* stream) const {
  return KvBinaryFormat::WriteToStream(*this, stream);
}

namespace {

KvBinaryFormatRead JsonFault(const std::string& fault, int error = EBADMSG) {
  return {nullptr, Status::Error("decode JSON report", fault, error)};
}

bool LooksLikeJson(std::span<const std::uint8_t> bytes) {
  for (std::uint8_t byte : bytes) {
    if (byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r') continue;
    return byte == '{';
  }
  return false;
}

}  // namespace

KvBinaryFormatRead KvBinaryFormat::DecodeJsonReport(std::string_view text) {
  const std::string member = kKvBinaryFormatJsonMember;
  const std::string_view keep[] = {member};
  std::string error;
  std::optional<KvJsonValue> document = KvJsonParseMembers(text, keep, &error);
  if (!document) return JsonFault("truncated or malformed JSON (" + error + ")");
  const KvJsonValue* value = document->member(member);
  if (value == nullptr) return JsonFault("no " + member + " member", ENODATA);
  if (value->type() != KvJsonValue::Type::kString) return JsonFault(member + " member is not a string");
  // The longest text any block that DecodeBlock accepts can need.
  const std::size_t longest = KvBase64EncodedSize(
      kKvBinaryFormatHeaderSize + compressBound(static_cast<uLong>(kKvBinaryFormatMaxPayload)));
  if (value->text().size() > longest) return JsonFault(member + " member is longer than any binary format");
  std::vector<std::uint8_t> block;
  if (Status decoded = KvBase64Decode(value->text(), block); !decoded.ok()) {
    return JsonFault(member + " member is not base64 (" + decoded.subject() + ")");
  }
  std::size_t length = 0;
  std::shared_ptr<KvSampleStore> store = DecodeBlock(block, &length);
  // Bytes after the block would be data nobody reads: the member was not
  // written by us, or not whole.
  if (!store || length != block.size()) return JsonFault(member + " member holds no intact binary format");
  return {std::move(store), Status::Ok()};
}

KvBinaryFormatRead KvBinaryFormat::ReadFile(const char* path) {
  if (path == nullptr) return {};
  // Non-blocking, so a FIFO named as input cannot stall the open.
  ScopedFd fd(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return {};
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  // Read, not mapped: a file its owner truncates meanwhile must not fault us.
  if (static_cast<std::uint64_t>(st.st_size) > kKvMaxFileSize) return {};
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t n = read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  bytes.resize(filled);
  if (std::shared_ptr<KvSampleStore> store = Scan(bytes)) return {std::move(store), Status::Ok()};
  // A JSON document cannot hold the marker (its 0xFF is no UTF-8), so a JSON
  // report is looked at only once no block was found.
  if (!LooksLikeJson(bytes)) return {};
  return DecodeJsonReport(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::shared_ptr<KvSampleStore> KvSampleStore::sampleStoreForHalvorkFile(const char* path) {
  return KvBinaryFormat::ReadFile(path).store;
}
