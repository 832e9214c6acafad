/*
 * Feeds perf.data bytes to the decoder and compares the tasks, images, samples and warnings it
 * returns with what the bytes hold. TraceBuilder collects records in call order in one buffer and
 * wraps them in the file form or the pipe form; the tests hand the result to KvPerfDataParse,
 * directly or through Parse and Refusal. A record's layout depends on its event, so the events are
 * given to the builder's constructor before any record is written. The time set with at() stays in
 * force for later non-sample records. Two tests decode a committed trace instead, and the last
 * ones damage chosen bytes and expect a refusal or a warning.
 */
#include "platform/calyxon/KvPerfData.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <zstd.h>

#include "tests/support/TestSupport.h"

namespace {

// Bits of an event's sample_type, each of which adds a field to its samples. The bit order is not
// the field order: kIdentifier is bit 16 yet comes first in a sample, and kRead is bit 4 but
// follows kPeriod, bit 8.
constexpr std::uint64_t kIp = 1ull << 0;
constexpr std::uint64_t kTid = 1ull << 1;
constexpr std::uint64_t kTime = 1ull << 2;
constexpr std::uint64_t kAddr = 1ull << 3;
constexpr std::uint64_t kRead = 1ull << 4;
constexpr std::uint64_t kCallchain = 1ull << 5;
constexpr std::uint64_t kId = 1ull << 6;
constexpr std::uint64_t kCpu = 1ull << 7;
constexpr std::uint64_t kPeriod = 1ull << 8;
constexpr std::uint64_t kStreamId = 1ull << 9;
constexpr std::uint64_t kRaw = 1ull << 10;
constexpr std::uint64_t kRegsUser = 1ull << 12;
constexpr std::uint64_t kIdentifier = 1ull << 16;

// Markers that stand between the addresses of a callchain and say which mode the following ones
// belong to. As unsigned numbers they lie at the very top of the address range, -128 being
// 0xffffffffffffff80, so they can be told from real frames by value.
constexpr std::uint64_t kContextKernel = static_cast<std::uint64_t>(-128);
constexpr std::uint64_t kContextUser = static_cast<std::uint64_t>(-512);
constexpr std::uint64_t kContextGuest = static_cast<std::uint64_t>(-2048);

// Values of a record header's misc field. The low bits hold the CPU mode, while bit 13 depends on
// the record type: on a COMM record it marks an exec, and MappingRecordVariants sets the same bit
// on an MMAP record to mark a data mapping.
constexpr std::uint16_t kMiscKernel = 1;
constexpr std::uint16_t kMiscUser = 2;
constexpr std::uint16_t kMiscCommExec = 1u << 13;

using Bytes = std::vector<std::uint8_t>;

// Appends the low byte first whatever the host's byte order, so 0x0102 becomes 02 01 and six zero
// bytes.
void Put64(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void Put32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void Put16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
// Appends the text, at least one zero byte, and more until the whole buffer is a multiple of 8.
// After 8 bytes of pid and tid, "prog" takes 4 more bytes and 4 zeros, which makes 16; a text that
// already ends on a multiple of 8 gets 8 zeros. The padding counts from the start of `out`, so
// pass a record body of its own.
void PutString(Bytes& out, const std::string& text) {
  out.insert(out.end(), text.begin(), text.end());
  do out.push_back(0);
  while (out.size() % 8 != 0);
}
// Overwrites 8 bytes in place, unlike Put64, and does not check bounds: `out` must already hold at
// least `at + 8` bytes.
void Set64(Bytes& out, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// What one event attribute says about the layout of its records. The default has no id field,
// which is enough for a trace with one event; a trace with several needs kId or kIdentifier in
// each sampleType and distinct ids.
struct Event {
  std::uint64_t sampleType = kIp | kTid | kTime | kCallchain;
  bool sampleIdAll = true;
  std::uint64_t readFormat = 0;
  std::uint64_t regsUser = 0;
  std::vector<std::uint64_t> ids;
};

// Writes perf.data files the way the recording tool lays them out: header,
// attributes with their ids, the data section, then the feature sections.
class TraceBuilder {
 public:
  explicit TraceBuilder(std::vector<Event> events = {Event{}}) : events_(std::move(events)) {}

  // A record with the given body; non-sample records of the kernel get the
  // sample_id trailer of event `event`.
  void record(std::uint32_t type, std::uint16_t misc, const Bytes& body, bool trailer = true,
              std::size_t event = 0) {
    // Samples (type 9) already carry these fields in their own body, and types from 64 up are
    // written by the recording tool and not by the kernel, so neither gets a trailer.
    Bytes full = body;
    if (trailer && type < 64 && type != 9) {
      Bytes t = Trailer(event);
      full.insert(full.end(), t.begin(), t.end());
    }
    Put32(data_, type);
    Put16(data_, misc);
    // The size counts the 8 header bytes and the trailer. A COMM record named "prog" of the
    // default event has 8 + 16 + 16 = 40 bytes. The field has 16 bits, so body and trailer
    // together must stay within 65527 bytes.
    Put16(data_, static_cast<std::uint16_t>(8 + full.size()));
    data_.insert(data_.end(), full.begin(), full.end());
  }
  // Names the thread `tid` of `pid`. With kMiscCommExec in `misc` the record also stands for an
  // exec, after which the decoder drops the mappings the process had.
  void comm(std::uint32_t pid, std::uint32_t tid, const std::string& name, std::uint16_t misc = 0) {
    Bytes b;
    Put32(b, pid);
    Put32(b, tid);
    PutString(b, name);
    record(3, misc, b);
  }
  // The default `prot` of 5 is read plus execute, which makes the mapping an image to the decoder;
  // 3, read plus write, makes it plain data. `pgoff` is where in the file the mapping starts, and
  // the decoder subtracts it from `addr` to find the load address.
  void mmap2(std::uint32_t pid, std::uint64_t addr, std::uint64_t len, std::uint64_t pgoff,
             const std::string& path, std::uint32_t prot = 5, std::uint16_t misc = kMiscUser) {
    Bytes b;
    Put32(b, pid);
    Put32(b, pid);
    Put64(b, addr);
    Put64(b, len);
    Put64(b, pgoff);
    Put32(b, 8);  // major
    Put32(b, 1);  // minor
    // The file's inode and then its generation. Together with the major and minor numbers they
    // fill 24 bytes, the space that a build-id takes in the other variant of this record.
    Put64(b, 1234);
    Put64(b, 0);
    Put32(b, prot);
    Put32(b, 2);
    PutString(b, path);
    record(10, misc, b);
  }
  // Writes a FORK record, or an EXIT record when `type` is 4, as both have the same body. Equal
  // `pid` and `ppid` mean a new thread in that process; different ones mean a new process.
  void fork(std::uint32_t pid, std::uint32_t ppid, std::uint32_t tid, std::uint32_t ptid,
            std::uint32_t type = 7) {
    Bytes b;
    Put32(b, pid);
    Put32(b, ppid);
    Put32(b, tid);
    Put32(b, ptid);
    // The body's own time stays 0. The moment set with at() reaches the record through the
    // trailer.
    Put64(b, 0);
    record(type, 0, b);
  }
  // `event` picks the layout in which the sample is written, while `id` is the number put into it.
  // The two are not tied together, so a test can write an id that no event owns.
  struct Sample {
    std::uint32_t pid = 100, tid = 100;
    std::uint64_t time = 0;
    std::uint64_t ip = 0;
    std::vector<std::uint64_t> chain;
    std::uint64_t id = 0;
    std::uint32_t cpu = 0;
    std::uint16_t misc = kMiscUser;
    std::size_t event = 0;
  };
  void sample(const Sample& s) {
    const Event& e = events_[s.event];
    Bytes b;
    std::uint64_t t = e.sampleType;
    // The fields must follow in exactly this order, because a reader finds each one only by adding
    // up the sizes of those before it. The identifier leads so that it can be read before the
    // event, and with it the layout, is known.
    if (t & kIdentifier) Put64(b, s.id);
    if (t & kIp) Put64(b, s.ip);
    if (t & kTid) {
      Put32(b, s.pid);
      Put32(b, s.tid);
    }
    if (t & kTime) Put64(b, s.time);
    // This and the other fixed values below, such as 77 and 1000, differ from the addresses the
    // tests use, so a field read at the wrong place shows up as a wrong frame.
    if (t & kAddr) Put64(b, 0xADD);
    if (t & kId) Put64(b, s.id);
    if (t & kStreamId) Put64(b, 77);
    if (t & kCpu) {
      Put32(b, s.cpu);
      // The CPU number takes 4 bytes and 4 reserved ones follow, which keeps the next field on a
      // multiple of 8.
      Put32(b, 0);
    }
    if (t & kPeriod) Put64(b, 1000);
    if (t & kRead) {
      // One counter value, with an id and a lost count when readFormat asks for them. A group puts
      // the number of values first: 8 | 4 gives 2, 5, 6, 5, 6, which is 40 bytes, and 4 | 16
      // without a group gives 5, 6, 0, which is 24. Other readFormat bits add nothing here, so an
      // event must not set them.
      auto value = [&b, &e] {
        Put64(b, 5);
        if (e.readFormat & 4) Put64(b, 6);   // id
        if (e.readFormat & 16) Put64(b, 0);  // lost
      };
      if (e.readFormat & 8) {  // a group of two
        Put64(b, 2);
        value();
        value();
      } else {
        value();
      }
    }
    if (t & kCallchain) {
      Put64(b, s.chain.size());
      for (std::uint64_t f : s.chain) Put64(b, f);
    }
    // A 4-byte length and 4 bytes of data add up to 8, so the registers that may follow stay
    // aligned without padding.
    if (t & kRaw) {
      Put32(b, 4);
      Put32(b, 0xFEEDFACE);
    }
    // The first word, 2, says that the registers are 64-bit; one word follows for each bit set in
    // the mask, so a regsUser of 0x7 gives three.
    if (t & kRegsUser) {
      Put64(b, 2);
      for (int i = 0; i < __builtin_popcountll(e.regsUser); ++i) Put64(b, 9);
    }
    record(9, s.misc, b);
  }
  // Adds an entry to the build-id table, which build() writes as a feature section and not among
  // the data records. The entry has its own 8-byte header, then the pid -1, 20 id bytes, 4 zeros
  // and the path. The id counts up from `fill`, so a test can recognise it by its first byte.
  void buildId(const std::string& path, std::uint8_t fill) {
    Bytes r;
    Bytes body;
    Put32(body, static_cast<std::uint32_t>(-1));
    for (int i = 0; i < 20; ++i) body.push_back(static_cast<std::uint8_t>(fill + i));
    for (int i = 0; i < 4; ++i) body.push_back(0);
    PutString(body, path);
    Put32(buildIds_, 0);
    Put16(buildIds_, 0);
    Put16(buildIds_, static_cast<std::uint16_t>(8 + body.size()));
    buildIds_.insert(buildIds_.end(), body.begin(), body.end());
  }
  // Gives write access to the records gathered so far. CompressedAndPipeFormsHoldTheSameTrace
  // compresses one builder's records and assigns the result to another, whose build() then writes
  // it as the data section.
  Bytes& rawData() { return data_; }
  // The clock-data feature: the wall clock and the trace's clock read together.
  void clockData(std::uint64_t wallUnixNs, std::uint64_t traceClockNs) {
    // Starting afresh makes a second call replace the first pair of clocks and not append to it.
    // An empty buffer is how build() knows to leave the feature out.
    clockData_.clear();
    Put32(clockData_, 1);  // version
    Put32(clockData_, 1);  // CLOCK_MONOTONIC
    Put64(clockData_, wallUnixNs);
    Put64(clockData_, traceClockNs);
  }
  // The time stamp of the records written from now on.
  void at(std::uint64_t time) { time_ = time; }

  // The same trace as a pipe writes it: a 16-byte header, then each event
  // attribute as a record with its ids, then the records; `records` stands
  // in for the data records when given (their compressed form, say).
  Bytes buildPipe(const Bytes* records = nullptr) const {
    // The attribute record's size field covers header, attribute and ids: with two ids it is 8 +
    // 128 + 16 = 152. The number of ids is stored nowhere and follows from that size and the
    // attribute's own.
    constexpr std::size_t kAttrSize = 128;
    Bytes out(8);
    std::memcpy(out.data(), "PERFILE2", 8);
    Put64(out, 16);
    for (std::size_t i = 0; i < events_.size(); ++i) {
      Bytes attr = Attribute(i, kAttrSize);
      Put32(out, 64);
      Put16(out, 0);
      Put16(out, static_cast<std::uint16_t>(8 + attr.size() + 8 * events_[i].ids.size()));
      out.insert(out.end(), attr.begin(), attr.end());
      for (std::uint64_t id : events_[i].ids) Put64(out, id);
    }
    // Only attributes and records go into this form. Build-ids and clock data set on the builder
    // are left out, so a comparison with build() must not include them.
    const Bytes& data = records ? *records : data_;
    out.insert(out.end(), data.begin(), data.end());
    return out;
  }

  // Starts with a zeroed 104-byte header and fills in its offsets as each section is placed:
  // attributes at 24 and 32, data at 40 and 48, and the feature bits from 72. With one event and
  // no ids, the attributes start at 104 and the data at 104 + 144 = 248. The builder is left
  // unchanged, so more records can be added and the trace built again.
  Bytes build() const {
    constexpr std::size_t kAttrSize = 128;
    Bytes out(104, 0);
    std::memcpy(out.data(), "PERFILE2", 8);
    Set64(out, 8, 104);
    // An attribute entry is the attribute followed by the offset and size of its id list, 144
    // bytes in all.
    Set64(out, 16, kAttrSize + 16);
    // ids first, then the attributes, then the data.
    std::vector<std::size_t> idOffsets;
    for (const Event& e : events_) {
      // Recorded for an event without ids too, so the list keeps one offset per event; the size
      // written later is then 0.
      idOffsets.push_back(out.size());
      for (std::uint64_t id : e.ids) Put64(out, id);
    }
    std::size_t attrs = out.size();
    for (std::size_t i = 0; i < events_.size(); ++i) {
      const Event& e = events_[i];
      Bytes a = Attribute(i, kAttrSize);
      out.insert(out.end(), a.begin(), a.end());
      Put64(out, idOffsets[i]);
      Put64(out, e.ids.size() * 8);
    }
    Set64(out, 24, attrs);
    Set64(out, 32, out.size() - attrs);
    Set64(out, 40, out.size());
    Set64(out, 48, data_.size());
    out.insert(out.end(), data_.begin(), data_.end());
    // The feature sections: a table of (offset, size), one per feature in
    // bit order, then their data.
    std::vector<std::pair<unsigned, Bytes>> features;
    // Features must be added by rising bit number, since a reader pairs the table entries with the
    // set bits in that order.
    if (!buildIds_.empty()) features.emplace_back(2, buildIds_);
    if (!clockData_.empty()) features.emplace_back(29, clockData_);
    // The data starts behind the whole table, 16 bytes per feature, so the offsets are known
    // before any of the data is written.
    std::size_t at = out.size() + 16 * features.size();
    for (const auto& [bit, bytes] : features) {
      // Bit 2 sets 0x04 in byte 72, and bit 29 sets 0x20 in byte 75.
      out[72 + bit / 8] |= static_cast<std::uint8_t>(1u << (bit % 8));
      Put64(out, at);
      Put64(out, bytes.size());
      at += bytes.size();
    }
    // A second pass is needed because every table entry comes before the first feature's data. It
    // keeps the order of the first pass, on which the offsets rest.
    for (const auto& [bit, bytes] : features) out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
  }

 private:
  // Encodes event `i` at the kernel's fixed attribute offsets. `size` must be at least 88 to hold
  // the register mask at 80; a size of 128 makes the first word 0x0000008000000001.
  Bytes Attribute(std::size_t i, std::size_t size) const {
    const Event& e = events_[i];
    Bytes a(size, 0);
    Set64(a, 0, 1 | (static_cast<std::uint64_t>(size) << 32));  // type 1 (software), size
    // The event's index serves as its config, so the attributes of two events differ even when
    // their layouts agree.
    Set64(a, 8, i);
    Set64(a, 24, e.sampleType);
    Set64(a, 32, e.readFormat);
    Set64(a, 40, e.sampleIdAll ? (1ull << 18) : 0);
    Set64(a, 80, e.regsUser);
    return a;
  }
  // The sample_id fields that follow the body of a non-sample record. Here the identifier comes
  // last, where in a sample it comes first, so it can be found from the record's end without
  // knowing the other fields.
  Bytes Trailer(std::size_t event) const {
    Bytes t;
    const Event& e = events_[event];
    if (!e.sampleIdAll) return t;
    // Pid and tid are both 100 (0x64) whatever process the record is about; the process that
    // counts is the one in the body.
    if (e.sampleType & kTid) Put64(t, 0x0000006400000064ull);
    if (e.sampleType & kTime) Put64(t, time_);
    if (e.sampleType & kId) Put64(t, e.ids.empty() ? 0 : e.ids[0]);
    if (e.sampleType & kStreamId) Put64(t, 0);
    if (e.sampleType & kCpu) Put64(t, 0);
    if (e.sampleType & kIdentifier) Put64(t, e.ids.empty() ? 0 : e.ids[0]);
    return t;
  }
  std::vector<Event> events_;
  // Reaches only the trailers; a sample carries the time given in its Sample. A test that never
  // calls at() stamps all its trailers with 1.
  std::uint64_t time_ = 1;
  Bytes data_;
  Bytes clockData_;
  Bytes buildIds_;
};

StatusOr<KvPerfDataTrace> Parse(const Bytes& bytes) {
  return KvPerfDataParse(bytes);
}

// Why the decoder refuses the bytes; empty when it takes them.
std::string Refusal(const Bytes& bytes) {
  StatusOr<KvPerfDataTrace> trace = KvPerfDataParse(bytes);
  // An accepted file gives an empty string, in which no expected phrase is found, so a test that
  // looks for a refusal fails as it should.
  return trace ? std::string() : trace.status().subject();
}

// The pid's last task; the test fails when the trace has none.
const KvPerfDataTask& LastTask(const KvPerfDataTrace& trace, std::int32_t pid) {
  // The result points into `trace`, which must outlive the returned reference.
  const KvPerfDataTask* task = KvPerfDataLastTask(trace, pid);
  // The fatal assertion macros work only in functions that return void, so a missing task is
  // raised as an exception, which the test framework reports as a failure.
  if (!task) throw std::out_of_range("no task of pid " + std::to_string(pid));
  return *task;
}

Bytes ReadBytes(const std::string& path) {
  std::string text = testsupport::ReadFile(path);
  return Bytes(text.begin(), text.end());
}

// ---- the committed trace of the fixture program ----

TEST(KvPerfData, DecodesCommittedTraceOfFixture) {
  Bytes file = ReadBytes(std::string(HALVORK_SOURCE_FIXTURES) + "/perfdata/perfdata_chain.perf.data");
  ASSERT_FALSE(file.empty());
  auto trace = KvPerfDataParse(file);
  ASSERT_TRUE(trace) << trace.status().describe();
  // The text after << is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(trace->warnings.empty()) << trace->warnings.front();
  ASSERT_EQ(trace->events.size(), 1u);
  EXPECT_EQ(trace->samples.size(), 149u);  // as the recording tool reported

  const KvPerfDataTask* fixture = nullptr;
  for (const KvPerfDataTask& task : trace->tasks) {
    // The search runs to the end, so of several tasks with this name the last one is taken.
    if (task.commandName == "perfdata_chain") fixture = &task;
  }
  ASSERT_NE(fixture, nullptr);
  EXPECT_TRUE(fixture->executablePath.ends_with("/perfdata_chain")) << fixture->executablePath;
  ASSERT_EQ(fixture->threads.size(), 2u);
  EXPECT_EQ(fixture->threads.at(static_cast<std::uint32_t>(fixture->pid)).name, "perfdata_chain");
  // Takes the second entry in the map's order, which is the worker only as long as the main
  // thread, whose key is the pid, comes first.
  const KvPerfDataThread& worker = std::next(fixture->threads.begin())->second;
  EXPECT_EQ(worker.name, "pd_worker");

  // The program's image carries its build-id, and the exec dropped the
  // mappings of the recording tool's own child before it.
  const KvPerfDataImage* program = nullptr;
  for (const KvPerfDataImage& image : fixture->images) {
    EXPECT_FALSE(image.path.ends_with("/perf")) << image.path;
    if (image.path == fixture->executablePath) program = &image;
  }
  ASSERT_NE(program, nullptr);
  ASSERT_TRUE(program->uuid);
  EXPECT_EQ(trace->buildIds.at(program->path), *program->uuid);

  // Samples in time order; most stop in the program with the whole chain
  // below them (leaf, middle, outer and main or the thread's start).
  std::uint64_t last = 0;
  std::size_t deepInProgram = 0;
  for (const KvPerfDataSample& sample : trace->samples) {
    EXPECT_GE(sample.time, last);
    last = sample.time;
    // Samples of other processes and those with short chains are skipped here but still count in
    // the total that deepInProgram is measured against.
    if (sample.pid != fixture->pid || sample.userFrames.size() < 4) continue;
    bool inProgram = true;
    for (std::size_t i = 0; i < 4; ++i) {
      std::uint64_t f = sample.userFrames[i];
      // The first comparison also guards the subtraction: below the load address the unsigned
      // difference would wrap to a huge number.
      inProgram = inProgram && f >= program->loadAddress && f - program->loadAddress < program->size;
    }
    deepInProgram += inProgram ? 1 : 0;
  }
  // With 149 samples the integer half is 74, so at least 75 must have their four innermost frames
  // in the program.
  EXPECT_GT(deepInProgram, trace->samples.size() / 2);
  ASSERT_FALSE(trace->kernelImages.empty());
  EXPECT_EQ(trace->kernelImages.front().path, "kernel");
}

// Whatever a file is cut to, the decoder answers (a value or an error) and
// never reads past the end.
TEST(KvPerfData, EveryTruncationOfARealTraceIsAnswered) {
  Bytes file = ReadBytes(std::string(HALVORK_SOURCE_FIXTURES) + "/perfdata/perfdata_chain.perf.data");
  ASSERT_FALSE(file.empty());
  std::size_t dataEnd = 0;  // the data section's offset plus its size
  // Reads the little-endian number at 40 from its highest byte down, which does not depend on the
  // host's byte order.
  for (int i = 7; i >= 0; --i) dataEnd = (dataEnd << 8) | file[40 + i];
  std::size_t dataSize = 0;
  for (int i = 7; i >= 0; --i) dataSize = (dataSize << 8) | file[48 + i];
  dataEnd += dataSize;
  // Without sections behind the data, the branch for cut feature sections below would not be
  // reached and would check nothing.
  ASSERT_LT(dataEnd, file.size());
  // Every length is tried through the first 4096 bytes, then every 61st to keep the run short. As
  // 61 is odd, eight steps in a row cut at eight different positions within an 8-byte word.
  for (std::size_t size = 0; size < file.size(); size += (size < 4096 ? 1 : 61)) {
    // Each cut gets a buffer of its own length, so a memory checker can notice a read past the
    // end, which would go unseen inside the full file.
    Bytes cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(size));
    auto trace = KvPerfDataParse(cut);
    if (size < dataEnd) {
      EXPECT_FALSE(trace) << size;
      EXPECT_FALSE(trace.status().subject().empty()) << size;
    } else {
      // Only the feature sections are cut: the samples stand, the build-ids
      // may be gone with a warning.
      ASSERT_TRUE(trace) << size << ": " << trace.status().describe();
      EXPECT_EQ(trace->samples.size(), 149u);
    }
  }
}

// ---- samples: every field before the callchain moves it ----

TEST(KvPerfData, SampleFieldsFollowTheAttributesSampleType) {
  // Writes the same sample under several layouts and expects the same frames from each. A field in
  // front of the chain that is left out or given the wrong size would shift everything after it.
  struct Case {
    const char* name;
    std::uint64_t sampleType;
    std::uint64_t readFormat;
    std::uint64_t regsUser;
  };
  const Case cases[] = {
      {"minimal", kIp | kTid | kTime | kCallchain, 0, 0},
      {"record -g", kIp | kTid | kTime | kCallchain | kPeriod, 0, 0},
      {"with addr, id, stream, cpu",
       kIp | kTid | kTime | kAddr | kId | kStreamId | kCpu | kPeriod | kCallchain, 0, 0},
      {"with identifier", kIdentifier | kIp | kTid | kTime | kCpu | kCallchain, 0, 0},
      {"with read", kIp | kTid | kTime | kRead | kCallchain, 4 | 16, 0},
      {"with group read", kIp | kTid | kTime | kRead | kCallchain, 8 | 4, 0},
      {"with raw and registers after", kIp | kTid | kTime | kCallchain | kRaw | kRegsUser, 0, 0x7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Event event;
    event.sampleType = c.sampleType;
    event.readFormat = c.readFormat;
    event.regsUser = c.regsUser;
    TraceBuilder builder({event});
    builder.sample({.pid = 100,
                    .tid = 101,
                    .time = 5000,
                    .ip = 0xffffffff81000010,
                    .chain = {kContextKernel, 0xffffffff81000010, 0xffffffff81000020, kContextUser, 0x401010,
                              0x401020, 0x401030},
                    .cpu = 3,
                    .misc = kMiscKernel});
    auto trace = Parse(builder.build());
    ASSERT_TRUE(trace);
    ASSERT_EQ(trace->samples.size(), 1u);
    const KvPerfDataSample& s = trace->samples[0];
    EXPECT_EQ(s.pid, 100);
    EXPECT_EQ(s.tid, 101u);
    EXPECT_EQ(s.time, 5000u);
    // An event that does not record the CPU yields -1, which keeps it apart from CPU 0.
    EXPECT_EQ(s.cpu, (c.sampleType & kCpu) ? 3 : -1);
    // The markers are gone from both lists. The ip equals the first kernel frame and must not be
    // added a second time.
    EXPECT_EQ(s.kernelFrames, (std::vector<std::uint64_t>{0xffffffff81000010, 0xffffffff81000020}));
    EXPECT_EQ(s.userFrames, (std::vector<std::uint64_t>{0x401010, 0x401020, 0x401030}));
  }
}

// A marker holds for all addresses up to the next one; before the first marker the mode comes from
// the record's misc field. In the guest case 0x10 goes to the user frames, 0x99 and 0x98 are
// dropped, and the second user marker lets 0x20 in again.
TEST(KvPerfData, CallchainContextsAndPlainIps) {
  struct Case {
    const char* name;
    std::uint64_t sampleType;
    std::uint16_t misc;
    std::vector<std::uint64_t> chain;
    std::vector<std::uint64_t> user;
    std::vector<std::uint64_t> kernel;
  };
  const std::uint64_t ipOnly = kIp | kTid | kTime;
  const Case cases[] = {
      {"user frames without a marker take the sample's mode",
       kIp | kTid | kTime | kCallchain,
       kMiscUser,
       {0x10, 0x20},
       {0x10, 0x20},
       {}},
      {"guest frames are dropped",
       kIp | kTid | kTime | kCallchain,
       kMiscUser,
       {kContextUser, 0x10, kContextGuest, 0x99, 0x98, kContextUser, 0x20},
       {0x10, 0x20},
       {}},
      {"unknown markers switch to nothing",
       kIp | kTid | kTime | kCallchain,
       kMiscUser,
       {0x10, static_cast<std::uint64_t>(-4000), 0x55},
       {0x10},
       {}},
      {"no callchain: the ip in user mode", ipOnly, kMiscUser, {}, {0x1234}, {}},
      {"no callchain: the ip in kernel mode", ipOnly, kMiscKernel, {}, {}, {0x1234}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Event event;
    event.sampleType = c.sampleType;
    TraceBuilder builder({event});
    // The ip differs from every address in the chains, so it can appear in the expected frames
    // only where the event has no callchain.
    builder.sample({.ip = 0x1234, .chain = c.chain, .misc = c.misc});
    auto trace = Parse(builder.build());
    ASSERT_TRUE(trace);
    ASSERT_EQ(trace->samples.size(), 1u);
    EXPECT_EQ(trace->samples[0].userFrames, c.user);
    EXPECT_EQ(trace->samples[0].kernelFrames, c.kernel);
  }
}

// Several events: each record is read with the layout of the event its id
// names, wherever the attributes put the id.
TEST(KvPerfData, SamplesOfSeveralEventsAreRoutedById) {
  struct Case {
    const char* name;
    std::uint64_t common;
  };
  const Case cases[] = {
      {"id after the tid and time", kIp | kTid | kTime | kId | kCallchain},
      {"identifier first", kIdentifier | kIp | kTid | kTime | kCallchain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Event first, second;
    first.sampleType = c.common;
    first.ids = {11, 12};
    // The second event's samples are longer, so reading one with the first event's layout would
    // leave bytes over, and the reverse would run short.
    second.sampleType = c.common | kPeriod | kRaw;  // fields the first event lacks
    second.ids = {21};
    TraceBuilder builder({first, second});
    builder.comm(100, 100, "prog");  // trailer of the first event
    // The samples are written with times 2, 1 and 3, so the decoder has to sort them. Id 12 is the
    // second id of the first event, which shows that the whole id list is searched.
    builder.sample({.time = 2, .chain = {0x10, 0x11}, .id = 21, .event = 1});
    builder.sample({.time = 1, .chain = {0x20}, .id = 12, .event = 0});
    builder.sample({.time = 3, .chain = {0x30}, .id = 99, .event = 0});  // no such event
    auto trace = Parse(builder.build());
    ASSERT_TRUE(trace);
    ASSERT_EQ(trace->events.size(), 2u);
    EXPECT_EQ(trace->events[1].ids, (std::vector<std::uint64_t>{21}));
    // The sample with id 99 is dropped and counted in a warning; it does not make the file fail.
    ASSERT_EQ(trace->samples.size(), 2u);
    EXPECT_EQ(trace->samples[0].eventIndex, 0u);  // time order
    EXPECT_EQ(trace->samples[0].userFrames, (std::vector<std::uint64_t>{0x20}));
    EXPECT_EQ(trace->samples[1].eventIndex, 1u);
    EXPECT_EQ(trace->samples[1].userFrames, (std::vector<std::uint64_t>{0x10, 0x11}));
    EXPECT_EQ(LastTask(*trace, 100).commandName, "prog");
    ASSERT_EQ(trace->warnings.size(), 1u);
    EXPECT_EQ(trace->warnings[0], "Skipped 1 samples of no known event");
  }
}

// With several events the id must be readable before the layout is known. If no event records one,
// nothing tells which layout applies, and the trace is refused.
TEST(KvPerfData, EventsThatHideTheirIdAreRefused) {
  Event first, second;
  first.sampleType = kIp | kTid | kTime | kCallchain;  // no id at all
  second.sampleType = first.sampleType;
  std::string error = Refusal(TraceBuilder({first, second}).build());
  EXPECT_NE(error.find("do not agree"), std::string::npos) << error;
  // Both events now record an id but at different places: 24 bytes into a sample of the first,
  // after ip, tid and time, and at its very start in the second. No single offset works for both.
  first.sampleType |= kId;
  second.sampleType |= kIdentifier;
  EXPECT_FALSE(Parse(TraceBuilder({first, second}).build()));
}

// ---- tasks, threads and images ----

TEST(KvPerfData, TasksThreadsAndImagesFollowTheRecords) {
  // No call to at() is made, so every record is stamped 1. The expectations hold only if records
  // with equal times keep their order in the file.
  TraceBuilder builder;
  // A process the tool found running: its name and mappings.
  builder.comm(100, 100, "shell");
  builder.mmap2(100, 0x400000, 0x1000, 0, "/usr/bin/shell");
  builder.mmap2(100, 0x401000, 0x2000, 0x1000, "/usr/bin/shell");  // same file, further on
  builder.mmap2(100, 0x600000, 0x1000, 0x0, "/usr/bin/shell", 3);  // data: not an image
  builder.mmap2(100, 0x7f0000001000, 0x5000, 0x1000, "/lib/libc.so.6");
  builder.mmap2(100, 0x7fff00000000, 0x1000, 0, "[vdso]");
  builder.mmap2(100, 0x7ffe00000000, 0x1000, 0, "//anon");
  // A thread of it, named later; a child process that execs another program.
  builder.fork(100, 100, 101, 100);
  builder.comm(100, 101, "worker");
  builder.fork(200, 100, 200, 100);
  // The fork gave process 200 the shell's name and images; the exec flag makes it start over with
  // the mappings that follow.
  builder.comm(200, 200, "tool", kMiscCommExec);
  builder.mmap2(200, 0x500000, 0x3000, 0x1000, "/usr/bin/tool");
  builder.mmap2(200, 0x7f0000001000, 0x5000, 0x1000, "/lib/libc.so.6");
  builder.fork(201, 100, 201, 100);     // a second child, no exec: a copy of the parent
  builder.fork(201, 100, 201, 100, 4);  // and its exit
  // The kernel and a module.
  builder.mmap2(static_cast<std::uint32_t>(-1), 0xffffffff81000000, 0x1000000, 0xffffffff81000000,
                "[kernel.kallsyms]_text", 5, kMiscKernel);
  builder.mmap2(static_cast<std::uint32_t>(-1), 0xffffffffc0000000, 0x4000, 0,
                "/lib/modules/6.1/kernel/snd-hda-core.ko", 5, kMiscKernel);
  builder.buildId("/usr/bin/shell", 0x10);
  builder.buildId("[kernel.kallsyms]", 0x40);
  builder.buildId("/lib/modules/6.1/kernel/snd-hda-core.ko", 0x50);
  auto trace = Parse(builder.build());
  ASSERT_TRUE(trace);
  EXPECT_TRUE(trace->warnings.empty());

  const KvPerfDataTask& shell = LastTask(*trace, 100);
  EXPECT_EQ(shell.commandName, "shell");
  EXPECT_EQ(shell.executablePath, "/usr/bin/shell");
  EXPECT_EQ(shell.threads.at(100).name, "shell");
  EXPECT_EQ(shell.threads.at(101).name, "worker");
  // Six mappings give three images: the two executable ones of the shell join into one, while the
  // writable one and "//anon" give none.
  ASSERT_EQ(shell.images.size(), 3u);
  EXPECT_EQ(shell.images[0].path, "/usr/bin/shell");
  // The joined image spans both parts: 0x400000 to 0x401000 and on to 0x403000, hence a size of
  // 0x3000.
  EXPECT_EQ(shell.images[0].loadAddress, 0x400000u);
  EXPECT_EQ(shell.images[0].size, 0x3000u);
  EXPECT_EQ(shell.images[0].textAddress, 0x400000u);
  ASSERT_TRUE(shell.images[0].uuid);
  EXPECT_EQ(shell.images[0].uuid->bytes()[0], 0x10);
  EXPECT_EQ(shell.images[1].path, "/lib/libc.so.6");
  // The mapping at 0x7f0000001000 starts 0x1000 into the file, so the image begins that much lower
  // and grows from 0x5000 to 0x6000.
  EXPECT_EQ(shell.images[1].loadAddress, 0x7f0000000000u);  // the file's start, before its text
  EXPECT_EQ(shell.images[1].size, 0x6000u);
  EXPECT_FALSE(shell.images[1].uuid);
  EXPECT_EQ(shell.images[2].path, "linux-vdso.so.1");

  const KvPerfDataTask& tool = LastTask(*trace, 200);
  EXPECT_EQ(tool.parentPid, 100);
  EXPECT_EQ(tool.commandName, "tool");
  EXPECT_EQ(tool.executablePath, "/usr/bin/tool");
  ASSERT_EQ(tool.images.size(), 2u);  // the parent's images are gone with the exec
  EXPECT_EQ(tool.images[0].path, "/usr/bin/tool");

  const KvPerfDataTask& copy = LastTask(*trace, 201);
  EXPECT_EQ(copy.commandName, "shell");
  // The new process's main thread, keyed by its own pid, takes over the parent's name although no
  // COMM record names it.
  EXPECT_EQ(copy.threads.at(201).name, "shell");
  EXPECT_EQ(copy.images.size(), 3u);
  EXPECT_TRUE(copy.exited);

  // Mappings with pid -1 belong to no process and are kept apart from the tasks.
  ASSERT_EQ(trace->kernelImages.size(), 2u);
  EXPECT_EQ(trace->kernelImages[0].path, "kernel");
  EXPECT_EQ(trace->kernelImages[0].loadAddress, 0xffffffff81000000u);
  EXPECT_EQ(trace->kernelImages[0].size, 0x1000000u);
  // The build-id is stored under "[kernel.kallsyms]" while the mapping is called
  // "[kernel.kallsyms]_text"; the decoder has to match the two.
  ASSERT_TRUE(trace->kernelImages[0].uuid);
  EXPECT_EQ(trace->kernelImages[0].uuid->bytes()[0], 0x40);
  // The module's name is the file name without directory and ".ko", with dashes turned into
  // underscores, as the kernel itself names modules.
  EXPECT_EQ(trace->kernelImages[1].path, "snd_hda_core");
  ASSERT_TRUE(trace->kernelImages[1].uuid);
  EXPECT_EQ(trace->kernelImages[1].uuid->bytes()[0], 0x50);
}

// Records of several CPUs' buffers interleave: each applies at its time
// stamp, and each program a pid runs (or each process a reused pid names) is
// a task of its own that the samples of its time belong to.
TEST(KvPerfData, RecordsApplyInTimeOrderAndEachProgramIsATask) {
  TraceBuilder builder;
  // Samples bring their own time and do not touch the builder's, so these calls may stand between
  // at() and the records it stamps.
  auto sample = [&builder](std::uint64_t time, std::uint64_t ip, std::uint32_t pid = 100) {
    TraceBuilder::Sample s;
    s.pid = s.tid = pid;
    s.time = time;
    s.ip = ip;
    builder.sample(s);
  };
  builder.at(10);
  builder.comm(100, 100, "sh");
  builder.mmap2(100, 0x400000, 0x1000, 0, "/bin/sh");
  sample(20, 0x400100);
  // The exec's records come first in the file, from another CPU's buffer,
  // ahead of a sample taken before it.
  builder.at(40);
  builder.comm(100, 100, "spin", kMiscCommExec);
  builder.at(41);
  builder.mmap2(100, 0x500000, 0x1000, 0, "/usr/bin/spin");
  sample(30, 0x400200);
  sample(50, 0x500100);
  // A pid that exits and comes back names another process.
  builder.at(60);
  // Process 300 is forked while 100 runs "spin", so it inherits that name and image, which is why
  // its tasks below expect them without records of their own.
  builder.fork(300, 100, 300, 100);
  sample(61, 0x500200, 300);
  builder.at(62);
  builder.fork(300, 100, 300, 100, 4);
  builder.at(70);
  // The pid exited at 62, so this fork opens a second task for it, generation 1.
  builder.fork(300, 100, 300, 100);
  sample(71, 0x500300, 300);
  auto trace = Parse(builder.build());
  ASSERT_TRUE(trace) << trace.status().describe();

  struct Expected {
    std::int32_t pid;
    std::uint32_t generation;
    const char* name;
    const char* program;
  };
  // Generations count from 0 within each pid, either because of an exec, as for 100, or because
  // the pid came back, as for 300.
  const Expected tasks[] = {
      {100, 0, "sh", "/bin/sh"},
      {100, 1, "spin", "/usr/bin/spin"},
      {300, 0, "spin", "/usr/bin/spin"},
      {300, 1, "spin", "/usr/bin/spin"},
  };
  ASSERT_EQ(trace->tasks.size(), std::size(tasks));
  for (std::size_t i = 0; i < std::size(tasks); ++i) {
    SCOPED_TRACE(i);
    const KvPerfDataTask& task = trace->tasks[i];
    EXPECT_EQ(task.pid, tasks[i].pid);
    EXPECT_EQ(task.generation, tasks[i].generation);
    EXPECT_EQ(task.commandName, tasks[i].name);
    EXPECT_EQ(task.executablePath, tasks[i].program);
    ASSERT_EQ(task.images.size(), 1u);  // the exec dropped the shell's mapping
    EXPECT_EQ(task.images[0].path, tasks[i].program);
  }
  // By time, each in the task of its moment.
  const std::pair<std::uint64_t, std::size_t> samples[] = {{20, 0}, {30, 0}, {50, 1}, {61, 2}, {71, 3}};
  ASSERT_EQ(trace->samples.size(), std::size(samples));
  for (std::size_t i = 0; i < std::size(samples); ++i) {
    EXPECT_EQ(trace->samples[i].time, samples[i].first) << i;
    // The sample's `task` is an index into trace->tasks. The sample at 30 stands behind the exec's
    // records in the file but was taken before 40, so it belongs to task 0.
    EXPECT_EQ(trace->samples[i].task, samples[i].second) << i;
  }
}

// The records as compressed records: one Zstandard stream cut into pieces
// of at most `piece` bytes, each in a record of its own.
Bytes Compressed(const Bytes& records, std::size_t piece) {
  // The buffer is made large enough for the worst case and then cut to the length that
  // ZSTD_compress returns.
  Bytes stream(ZSTD_compressBound(records.size()));
  stream.resize(ZSTD_compress(stream.data(), stream.size(), records.data(), records.size(), 3));
  Bytes out;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    // The last piece may be shorter than the others. `piece` must not be 0, or the loop would not
    // advance, and must leave the record size within 16 bits.
    std::size_t size = std::min(piece, stream.size() - at);
    Put32(out, 81);
    Put16(out, 0);
    Put16(out, static_cast<std::uint16_t>(8 + size));
    out.insert(out.end(), stream.begin() + static_cast<std::ptrdiff_t>(at),
               stream.begin() + static_cast<std::ptrdiff_t>(at + size));
  }
  return out;
}

// A trace written compressed, or to a pipe, or both, holds what the plain
// file holds; a damaged compressed stream is refused.
TEST(KvPerfData, CompressedAndPipeFormsHoldTheSameTrace) {
  TraceBuilder builder;
  builder.comm(100, 100, "prog");
  builder.mmap2(100, 0x400000, 0x1000, 0, "/usr/bin/prog");
  builder.buildId("/usr/bin/prog", 0x10);
  for (std::uint64_t i = 0; i < 50; ++i) {
    TraceBuilder::Sample s;
    s.time = 10 + i;
    s.chain = {0x400100 + i, 0x400010};
    builder.sample(s);
  }
  // Pieces of 64 bytes end without regard to where a record inside the stream ends, so the decoder
  // must carry the stream, and a partly received record, from one piece to the next.
  Bytes compressed = Compressed(builder.rawData(), 64);
  // Turns a trace into text so that two can be compared at once. Build-ids are left out because
  // the other forms built here carry none. at(0) throws if a sample has lost its frames.
  auto describe = [](const KvPerfDataTrace& trace) {
    std::string text;
    for (const KvPerfDataTask& task : trace.tasks) {
      text += task.commandName + " " + task.executablePath + ";";
    }
    for (const KvPerfDataSample& sample : trace.samples) {
      text += std::to_string(sample.time) + ":" + std::to_string(sample.userFrames.at(0)) + ";";
    }
    return text;
  };
  auto plain = Parse(builder.build());
  ASSERT_TRUE(plain) << plain.status().describe();
  ASSERT_EQ(plain->samples.size(), 50u);

  // Has the same default event as `builder`, so the attributes match; its data section is nothing
  // but the compressed records.
  TraceBuilder compressedFile;
  compressedFile.rawData() = compressed;
  Bytes damaged = compressed;
  damaged[8] ^= 0xff;  // the stream's magic
  struct Case {
    const char* name;
    Bytes file;
    const char* refusal;  // nullptr: read
  };
  const Case cases[] = {
      {"compressed", compressedFile.build(), nullptr},
      {"pipe", builder.buildPipe(), nullptr},
      {"pipe, compressed", builder.buildPipe(&compressed), nullptr},
      {"damaged stream", builder.buildPipe(&damaged), "do not decompress"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto trace = Parse(c.file);
    if (c.refusal) {
      ASSERT_FALSE(trace);
      EXPECT_NE(trace.status().subject().find(c.refusal), std::string::npos) << trace.status().subject();
      continue;
    }
    ASSERT_TRUE(trace) << trace.status().describe();
    EXPECT_EQ(describe(*trace), describe(*plain));
    EXPECT_TRUE(trace->warnings.empty()) << trace->warnings.front();
  }
}

// The older MMAP record and the MMAP2 record that carries the build-id in
// place of the file's device and inode.
TEST(KvPerfData, MappingRecordVariants) {
  // The older record ends with the path right after the offset and has no protection field, so
  // only the misc bit can tell data from code.
  auto mmap = [] {
    Bytes b;
    Put32(b, 100);
    Put32(b, 100);
    Put64(b, 0x401000);
    Put64(b, 0x1000);
    Put64(b, 0x1000);
    PutString(b, "/usr/bin/old");
    return b;
  };
  Bytes withBuildId;
  Put32(withBuildId, 100);
  Put32(withBuildId, 100);
  Put64(withBuildId, 0x401000);
  Put64(withBuildId, 0x1000);
  Put64(withBuildId, 0x1000);
  // One size byte, three reserved ones and 20 id bytes take exactly the 24 bytes of device, inode
  // and generation, so the fields after them do not move.
  withBuildId.push_back(16);  // build-id size
  withBuildId.insert(withBuildId.end(), 3, 0);
  // Only 16 bytes belong to the id. The remaining four are 0xEE, so they would stand out if the
  // decoder took more than the stated size.
  for (int i = 0; i < 20; ++i) withBuildId.push_back(static_cast<std::uint8_t>(i < 16 ? 0xA0 + i : 0xEE));
  Put32(withBuildId, 5);  // PROT_READ | PROT_EXEC
  Put32(withBuildId, 2);
  PutString(withBuildId, "/usr/bin/new");

  struct Case {
    const char* name;
    std::uint32_t type;
    std::uint16_t misc;
    Bytes body;
    const char* path;  // nullptr: no image
    bool uuid;
  };
  const Case cases[] = {
      {"MMAP of code", 1, kMiscUser, mmap(), "/usr/bin/old", false},
      {"MMAP of data", 1, kMiscUser | (1u << 13), mmap(), nullptr, false},
      {"MMAP2 with its build-id", 10, kMiscUser | (1u << 14), withBuildId, "/usr/bin/new", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TraceBuilder builder;
    builder.record(c.type, c.misc, c.body);
    auto trace = Parse(builder.build());
    ASSERT_TRUE(trace);
    if (!c.path) {
      // Either outcome is accepted: no task at all, or one without images. The emptiness test
      // comes first because LastTask throws when there is no task.
      EXPECT_TRUE(trace->tasks.empty() || LastTask(*trace, 100).images.empty());
      continue;
    }
    const KvPerfDataTask& task = LastTask(*trace, 100);
    ASSERT_EQ(task.images.size(), 1u);
    EXPECT_EQ(task.images[0].path, c.path);
    // The mapping at 0x401000 starts 0x1000 into the file, so the image starts at 0x400000, and
    // its size is 0x1000 + 0x1000.
    EXPECT_EQ(task.images[0].loadAddress, 0x400000u);
    EXPECT_EQ(task.images[0].size, 0x2000u);
    EXPECT_EQ(task.executablePath, c.path);
    ASSERT_EQ(task.images[0].uuid.has_value(), c.uuid);
    if (c.uuid) {
      EXPECT_EQ(task.images[0].uuid->UUIDString(), "A0A1A2A3-A4A5-A6A7-A8A9-AAABACADAEAF");
    }
  }
}

// Bookkeeping records pass in silence; a record type nobody knows is said
// once, with how often it came.
// What dates the trace and counts CPU time: the clock-data feature, and
// each sample's period.
TEST(KvPerfData, ClockDataAndPeriodsAreRead) {
  // This event has no callchain, so the ip alone describes the sample, and the period follows
  // directly after the time.
  Event event;
  event.sampleType = kIp | kTid | kTime | kPeriod;
  TraceBuilder builder({event});
  builder.clockData(1'700'000'000'000'000'000ull, 5'000);
  TraceBuilder::Sample sample;
  sample.time = 6'000;
  sample.ip = 0x10;
  builder.sample(sample);
  auto trace = Parse(builder.build());
  ASSERT_TRUE(trace) << trace.status().describe();
  ASSERT_TRUE(trace->clock);
  EXPECT_EQ(trace->clock->wallUnixNs, 1'700'000'000'000'000'000ull);
  EXPECT_EQ(trace->clock->traceClockNs, 5'000u);
  ASSERT_EQ(trace->samples.size(), 1u);
  EXPECT_EQ(trace->samples[0].period, 1000u);  // as the builder writes it
  // A trace without the clock-data feature is still read; its clock is just empty.
  EXPECT_FALSE(Parse(TraceBuilder().build())->clock);
}

// The kernel's two loss records add up to one warning with the share lost.
TEST(KvPerfData, LostSamplesAreCountedAndSaidOnce) {
  // The first record names an event and then its count, the second holds a count only. Reading the
  // id of 5 as a count would spoil the sum of 3 + 4 = 7.
  TraceBuilder builder;
  Bytes lost;
  Put64(lost, 5);  // the event's id
  Put64(lost, 3);
  builder.record(2, 0, lost);
  Bytes lostSamples;
  Put64(lostSamples, 4);
  builder.record(13, 0, lostSamples);
  for (int i = 0; i < 3; ++i) builder.sample({.chain = {0x10}});
  auto trace = Parse(builder.build());
  ASSERT_TRUE(trace);
  EXPECT_EQ(trace->lostSamples, 7u);
  // The share is taken of lost and kept samples together: 7 / (7 + 3) is 70.0%.
  EXPECT_EQ(trace->warnings,
            (std::vector<std::string>{"The trace lost 7 samples (70.0% of the samples taken)"}));
}

TEST(KvPerfData, UnknownRecordTypesGiveOneWarningEach) {
  TraceBuilder builder;
  // These types are known and must give no warning. Type 2 is a loss record, but its zero body
  // counts 0 lost samples, so the loss warning stays away too.
  for (std::uint32_t type : {2u, 5u, 14u, 17u, 68u, 69u, 73u, 74u, 79u, 80u, 82u})
    builder.record(type, 0, Bytes(16, 0));
  // The trailer is switched off because type 60 is below 64 and would otherwise get one. The three
  // records must end up in a single warning.
  for (int i = 0; i < 3; ++i) builder.record(60, 0, Bytes(8, 0), false);
  // A record that is only its 8-byte header is valid and is skipped like the others.
  builder.record(200, 0, {}, false);
  builder.sample({.chain = {0x10}});
  auto trace = Parse(builder.build());
  ASSERT_TRUE(trace);
  EXPECT_EQ(trace->samples.size(), 1u);
  EXPECT_EQ(trace->warnings, (std::vector<std::string>{"Skipped 3 records of unknown type 60",
                                                       "Skipped 1 records of unknown type 200"}));
}

// ---- hostile input ----

TEST(KvPerfData, MalformedFilesAreRefused) {
  auto base = [] {
    TraceBuilder builder;
    builder.comm(100, 100, "prog");
    builder.sample({.chain = {0x10}});
    return builder;
  };
  Bytes good = base().build();
  // The undamaged file must be accepted, or the refusals below would prove nothing about the
  // damage.
  ASSERT_TRUE(Parse(good));
  // The low two bytes are enough, as the data of this small file starts at 248.
  const std::size_t dataOffset = static_cast<std::size_t>(good[40] | (good[41] << 8));

  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
    const char* error;
  };
  // Each entry breaks one thing and names a phrase from the expected refusal. Events have no ids
  // here, so the first attribute starts at 104, right after the header. Some values aim at sums
  // that wrap: the attribute offset ~0 - 4 plus the section's 144 bytes would come out as 139,
  // which looks like a place inside the file.
  const Case cases[] = {
      {"other magic", [](Bytes& b) { b[0] = 'X'; }, "no PERFILE2 magic"},
      {"other byte order", [](Bytes& b) { std::memcpy(b.data(), "2ELIFREP", 8); }, "other byte order"},
      // Read as a stream written to a pipe, whose records start after 16 bytes.
      {"pipe stream", [](Bytes& b) { Set64(b, 8, 16); }, "the record at offset 16 has size 0"},
      {"header size", [](Bytes& b) { Set64(b, 8, 200); }, "unknown size"},
      {"attribute size too small", [](Bytes& b) { Set64(b, 16, 8); }, "attribute size"},
      {"attribute size huge", [](Bytes& b) { Set64(b, 16, 1ull << 40); }, "attribute size"},
      {"attributes outside", [](Bytes& b) { Set64(b, 24, ~0ull - 4); }, "attributes lie outside"},
      {"attributes not whole", [](Bytes& b) { Set64(b, 32, 100); }, "do not fill"},
      {"no attributes", [](Bytes& b) { Set64(b, 32, 0); }, "do not fill"},
      {"data outside", [](Bytes& b) { Set64(b, 48, ~0ull); }, "data section lies outside"},
      {"attribute's own size",
       [](Bytes& b) {
         // Sets the attribute's own size, at byte 4 of the attribute, to 0x7FFF, far more than its
         // entry has room for.
         b[104 + 4] = 0xFF;
         b[104 + 5] = 0x7F;
       },
       "has size"},
      {"unknown sample_type bit", [](Bytes& b) { b[104 + 24 + 4] = 0x80; }, "unknown sample_type"},
      {"record size 0",
       [dataOffset](Bytes& b) {
         // The record's size is in bytes 6 and 7 of its header. A size of 0 would keep a reader at
         // the same record for ever.
         b[dataOffset + 6] = 0;
         b[dataOffset + 7] = 0;
       },
       "has size 0"},
      {"record past the data", [dataOffset](Bytes& b) { b[dataOffset + 7] = 0xFF; }, "has size"},
      {"string without its end",
       [dataOffset](Bytes& b) {
         // The name starts 16 bytes in, after header, pid and tid, and with its padding fills 8
         // bytes. Once they are all 'a', the next zero byte is in the trailer, so the search for
         // the end must stop at the body's end.
         for (std::size_t i = dataOffset + 16; i < dataOffset + 24; ++i) b[i] = 'a';
       },
       "COMM record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a fresh copy, so the damage does not add up.
    Bytes bytes = good;
    c.damage(bytes);
    std::string error = Refusal(bytes);
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

// Builds sample bodies by hand whose inner counts promise more than the record holds. The group
// count of 2^63 - 1, times 8 bytes per value, does not even fit 64 bits, so a check that
// multiplies first could be fooled.
TEST(KvPerfData, LengthsInsideSamplesAreChecked) {
  struct Case {
    const char* name;
    std::uint64_t sampleType;
    Bytes body;
  };
  Bytes hugeChain, hugeRaw, hugeGroup;
  Put64(hugeChain, 1);             // ip
  Put64(hugeChain, 0x1ull << 60);  // nr
  Put64(hugeChain, 0x10);
  Put64(hugeRaw, 1);
  Put64(hugeRaw, 0);  // empty chain
  Put32(hugeRaw, 0xFFFFFFF0u);
  Put64(hugeGroup, 1);
  Put64(hugeGroup, ~0ull / 2);  // nr of the group
  const Case cases[] = {
      {"callchain count", kIp | kCallchain, hugeChain},
      {"raw size", kIp | kCallchain | kRaw, hugeRaw},
      {"read group count", kIp | kRead, hugeGroup},
      {"cut short", kIp | kTid | kTime | kCallchain, Bytes(12, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Event event;
    event.sampleType = c.sampleType;
    // Set for every case but used only where kRead is present, where it makes the first word a
    // count of values.
    event.readFormat = 8;
    TraceBuilder builder({event});
    // Type 9 gets no trailer, so the record ends exactly where the body does. The 12-byte body has
    // room for the ip but only half of the pid and tid.
    builder.record(9, kMiscUser, c.body);
    std::string error = Refusal(builder.build());
    EXPECT_NE(error.find("SAMPLE record"), std::string::npos) << error;
  }
}

TEST(KvPerfData, DamagedBuildIdTableIsAWarning) {
  TraceBuilder builder;
  builder.mmap2(100, 0x400000, 0x1000, 0, "/usr/bin/shell");
  builder.buildId("/usr/bin/shell", 0x10);
  Bytes bytes = builder.build();
  Bytes outside = bytes;
  // Reads the data section's offset and size from the header; their sum is where the first table
  // entry starts.
  std::size_t table = 0;  // the feature table follows the data section
  for (int i = 7; i >= 0; --i) table = (table << 8) | bytes[40 + i];
  std::size_t dataSize = 0;
  for (int i = 7; i >= 0; --i) dataSize = (dataSize << 8) | bytes[48 + i];
  // Build-ids are the only feature here, so the first entry is theirs. Its offset now points far
  // outside the file.
  Set64(outside, table + dataSize, ~0ull);
  auto trace = Parse(outside);
  ASSERT_TRUE(trace);
  ASSERT_EQ(trace->warnings.size(), 1u);
  EXPECT_NE(trace->warnings[0].find("build-id table"), std::string::npos);
  // The task and its image survive; only the id is missing.
  EXPECT_FALSE(LastTask(*trace, 100).images[0].uuid);
}

}  // namespace
