/*
 * Turns the bytes of a perf.data trace, written to a file or to a pipe, into a model of events,
 * tasks, threads, images and samples. KvPerfDataParse checks the size and runs a Decoder once. The
 * decoder reads the event attributes first, because the layout of later records depends on them.
 * It then notes the offset and time of the remaining records, sorts them by time and replays them,
 * so that a sample meets the tasks and mappings of its moment. Compressed records are joined and
 * decompressed between those two passes. At the end finish() resolves build-ids and turns the
 * counts of skipped items into warnings.
 */
#include "platform/calyxon/KvPerfData.h"

#include <endian.h>
#include <sys/mman.h>
#include <zstd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#include "platform/sys/ScopedResource.h"

namespace {

// ---- the layout as the kernel and the recording tool define it ----

constexpr char kMagic[8] = {'P', 'E', 'R', 'F', 'I', 'L', 'E', '2'};
// A writer of the other byte order stores the magic reversed, so matching this form allows a more
// exact refusal than a plain mismatch.
constexpr char kSwappedMagic[8] = {'2', 'E', 'L', 'I', 'F', 'R', 'E', 'P'};
// The magic and the size field alone make up a pipe's header, so this value both tells the two
// forms apart and gives the offset of the first record.
constexpr std::uint64_t kPipeHeaderSize = 16;

// The smallest attribute layout, also assumed when an attribute gives its own size as 0.
constexpr std::size_t kAttrSizeVer0 = 64;
constexpr std::size_t kMaxAttrSize = 4096;
// Going over the event or id limit fails the parse, while going over the sample or thread limit
// skips the excess with a warning.
constexpr std::size_t kMaxEvents = 4096;
constexpr std::size_t kMaxIds = 1u << 20;
// 16,777,216 samples. The ones kept are the first in replay order, which is by time and not by
// place in the file.
constexpr std::size_t kMaxSamples = 16u << 20;
// Tasks and threads share this budget of 1,048,576, since startTask() and thread() raise the same
// counter.
constexpr std::size_t kMaxThreads = 1u << 20;

// sample_type bits.
constexpr std::uint64_t kSampleIp = 1ull << 0;
constexpr std::uint64_t kSampleTid = 1ull << 1;
constexpr std::uint64_t kSampleTime = 1ull << 2;
constexpr std::uint64_t kSampleAddr = 1ull << 3;
constexpr std::uint64_t kSampleRead = 1ull << 4;
constexpr std::uint64_t kSampleCallchain = 1ull << 5;
constexpr std::uint64_t kSampleId = 1ull << 6;
constexpr std::uint64_t kSampleCpu = 1ull << 7;
constexpr std::uint64_t kSamplePeriod = 1ull << 8;
constexpr std::uint64_t kSampleStreamId = 1ull << 9;
constexpr std::uint64_t kSampleRaw = 1ull << 10;
constexpr std::uint64_t kSampleBranchStack = 1ull << 11;
constexpr std::uint64_t kSampleRegsUser = 1ull << 12;
constexpr std::uint64_t kSampleStackUser = 1ull << 13;
constexpr std::uint64_t kSampleWeight = 1ull << 14;
constexpr std::uint64_t kSampleDataSrc = 1ull << 15;
// Puts the id first in a sample and last in a trailer, where it can be found without knowing which
// other fields are present.
constexpr std::uint64_t kSampleIdentifier = 1ull << 16;
constexpr std::uint64_t kSampleTransaction = 1ull << 17;
constexpr std::uint64_t kSampleRegsIntr = 1ull << 18;
constexpr std::uint64_t kSamplePhysAddr = 1ull << 19;
constexpr std::uint64_t kSampleAux = 1ull << 20;
constexpr std::uint64_t kSampleCgroup = 1ull << 21;
constexpr std::uint64_t kSampleDataPageSize = 1ull << 22;
constexpr std::uint64_t kSampleCodePageSize = 1ull << 23;
constexpr std::uint64_t kSampleWeightStruct = 1ull << 24;
// Bits 0 to 24. An unknown bit could add a field of unknown length, so addAttr() refuses it;
// supporting a new field takes its bit here and its read in readSample().
constexpr std::uint64_t kKnownSampleTypes = (1ull << 25) - 1;

// read_format bits.
constexpr std::uint64_t kReadTotalTimeEnabled = 1ull << 0;
constexpr std::uint64_t kReadTotalTimeRunning = 1ull << 1;
constexpr std::uint64_t kReadId = 1ull << 2;
constexpr std::uint64_t kReadGroup = 1ull << 3;
constexpr std::uint64_t kReadLost = 1ull << 4;
// Bits 0 to 4. SkipRead() can work out the length of a read block only from bits it knows.
constexpr std::uint64_t kKnownReadFormats = (1ull << 5) - 1;

// When set, one extra word stands between the branch count and the branch entries.
constexpr std::uint64_t kBranchHwIndex = 1ull << 17;  // branch_sample_type

// Attribute flag bits (the bit field after read_format).
constexpr std::uint64_t kAttrSampleIdAll = 1ull << 18;

// Record types.
enum : std::uint32_t {
  kRecordMmap = 1,
  kRecordLost = 2,
  kRecordComm = 3,
  kRecordExit = 4,
  kRecordFork = 7,
  kRecordSample = 9,
  kRecordMmap2 = 10,
  kRecordLostSamples = 13,
  kRecordHeaderAttr = 64,
  kRecordHeaderBuildId = 67,
  kRecordAuxtrace = 71,
  kRecordCompressed = 81,
  kRecordCompressed2 = 83,
};
// Kernel records up to 21 and the recording tool's own from 64 to 82 that
// carry nothing a report shows (losses, throttling, switches, BPF and
// namespace events, the tool's indexes, maps, rounds and clock data).
bool IsBookkeepingRecord(std::uint32_t type) {
  // True does not mean that the record is ignored: the ranges also take in decoded types such as
  // MMAP and COMM. Type 0, types 22 to 63 and those above 83 give false and are counted as
  // unknown.
  return (type >= 1 && type <= 21) || (type >= 64 && type <= 83);
}

// Record header misc bits.
constexpr std::uint16_t kMiscCpuModeMask = 7;
constexpr std::uint16_t kMiscKernel = 1;
constexpr std::uint16_t kMiscUser = 2;
// Bit 13 marks a data mapping on MMAP and an exec on COMM, so it can be read only once the record
// type is known.
constexpr std::uint16_t kMiscMmapData = 1u << 13;
constexpr std::uint16_t kMiscCommExec = 1u << 13;
// On MMAP2, says that the 24 bytes after the page offset hold a build-id and not device and inode
// numbers.
constexpr std::uint16_t kMiscMmapBuildId = 1u << 14;
constexpr std::uint16_t kMiscBuildIdSize = 1u << 15;

// Callchain context markers: the largest 4095 values of a 64-bit word.
constexpr std::uint64_t kContextMax = static_cast<std::uint64_t>(-4095);
// As with the limit above, the cast wraps a negative number: -128 becomes 0xffffffffffffff80,
// which no real code address in a chain uses.
constexpr std::uint64_t kContextKernel = static_cast<std::uint64_t>(-128);
constexpr std::uint64_t kContextUser = static_cast<std::uint64_t>(-512);

constexpr unsigned kFeatureBuildId = 2;
constexpr unsigned kFeatureClockData = 29;
constexpr std::uint32_t kRecordHeaderFeature = 80;
constexpr unsigned kFeatureBits = 256;

// The copy through memcpy allows any alignment, and le64toh keeps the result right on a big-endian
// host. Callers must have checked that the 8 bytes exist.
std::uint64_t LoadU64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return le64toh(v);
}
std::uint32_t LoadU32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return le32toh(v);
}
std::uint16_t LoadU16(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return le16toh(v);
}

// Reads little-endian fields from a bounded span; once a read runs past the
// end every later read fails too.
class Cursor {
 public:
  // Keeps a view only, so the bytes must outlive the cursor.
  explicit Cursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  bool ok() const { return ok_; }
  // Gives 0 after a failure, so a later check of a non-zero count against what is left fails as
  // well.
  std::size_t remaining() const { return ok_ ? bytes_.size() - pos_ : 0; }
  std::size_t position() const { return pos_; }
  // take() has already moved the position, hence the minus 8 below. On failure the output is left
  // untouched.
  bool u64(std::uint64_t& out) {
    if (!take(8)) return false;
    out = LoadU64(bytes_.data() + pos_ - 8);
    return true;
  }
  bool u32(std::uint32_t& out) {
    if (!take(4)) return false;
    out = LoadU32(bytes_.data() + pos_ - 4);
    return true;
  }
  bool skip(std::uint64_t n) { return take(n); }
  // n 64-bit words, checked against what is left before anything is read.
  bool skipWords(std::uint64_t n) {
    // Dividing what is left keeps a huge count from wrapping: n = 2^61 times 8 would be 0 and
    // would pass as an empty skip.
    if (n > remaining() / 8) return ok_ = false;
    return take(n * 8);
  }
  // A NUL-terminated string that must end inside the span; the rest of the
  // span (the padding) is consumed.
  bool cString(std::string& out) {
    if (!ok_) return false;
    const std::uint8_t* start = bytes_.data() + pos_;
    // The search stops at the end of the span, so a string without its NUL fails and does not run
    // into the next record. An empty string is accepted.
    const void* nul = std::memchr(start, 0, bytes_.size() - pos_);
    if (!nul) return ok_ = false;
    out.assign(reinterpret_cast<const char*>(start), static_cast<const std::uint8_t*>(nul) - start);
    pos_ = bytes_.size();
    return true;
  }

 private:
  bool take(std::uint64_t n) {
    // The position never exceeds the size, so this subtraction cannot wrap, whereas adding n to
    // the position could.
    if (!ok_ || n > bytes_.size() - pos_) return ok_ = false;
    pos_ += static_cast<std::size_t>(n);
    return true;
  }
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

struct Section {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

bool SectionInFile(const Section& section, std::uint64_t fileSize) {
  // The subtraction avoids a wrapping offset + size. In a file of 100 bytes, offset 90 with size
  // 10 fits, size 11 does not, and an empty section at offset 100 does.
  return section.offset <= fileSize && section.size <= fileSize - section.offset;
}

// What decoding needs of one attribute beyond the public model.
struct Attr {
  std::uint64_t sampleType = 0;
  std::uint64_t readFormat = 0;
  std::uint64_t branchSampleType = 0;
  // One bit per recorded register; the number of set bits gives the length of the register block.
  std::uint64_t regsUser = 0;
  std::uint64_t regsIntr = 0;
  bool sampleIdAll = false;
  std::size_t trailerSize = 0;  // the sample_id block of non-sample records
};

// Each field fills a whole 64-bit word, even where it packs two 32-bit values such as pid and tid.
// With TID, TIME, ID and CPU set, the trailer is 4 words or 32 bytes.
std::size_t TrailerSize(std::uint64_t sampleType, bool sampleIdAll) {
  if (!sampleIdAll) return 0;
  std::size_t words = 0;
  for (std::uint64_t bit :
       {kSampleTid, kSampleTime, kSampleId, kSampleStreamId, kSampleCpu, kSampleIdentifier}) {
    if (sampleType & bit) ++words;
  }
  return words * 8;
}

// Where the event id lies: in 64-bit words from the start of a sample's body,
// and from the end of a non-sample record's trailer (1 = the last word).
// Negative when the attribute records none.
int IdPositionInSample(std::uint64_t sampleType) {
  if (sampleType & kSampleIdentifier) return 0;
  if (!(sampleType & kSampleId)) return -1;
  // Counts the fields written ahead of the id. With IP, TID, TIME and ID set the result is 3, so
  // the id starts at byte 24.
  return std::popcount(sampleType & (kSampleIp | kSampleTid | kSampleTime | kSampleAddr));
}
int IdPositionFromTrailerEnd(std::uint64_t sampleType) {
  if (sampleType & kSampleIdentifier) return 1;
  if (!(sampleType & kSampleId)) return -1;
  // Only the stream id and the CPU follow the id here. With ID and CPU set the result is 2, the
  // second word from the end.
  return 1 + std::popcount(sampleType & (kSampleCpu | kSampleStreamId));
}

std::string Hex(std::uint64_t value) {
  char text[24];
  // The # flag adds the prefix, so bit 25 prints as 0x2000000. The longest result is 18 characters
  // and fits the buffer.
  std::snprintf(text, sizeof text, "%#llx", static_cast<unsigned long long>(value));
  return text;
}

// The kernel's module name from a module path ("/lib/modules/.../snd-hda.ko.xz"
// -> "snd-hda"), the name kallsyms lists it by after '-' becomes '_'.
std::string ModuleName(const std::string& path) {
  // A path without a slash is taken whole, and one without ".ko" is not shortened, so a bare name
  // such as snd-hda only has its hyphen changed.
  std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  if (auto ko = name.find(".ko"); ko != std::string::npos) name.resize(ko);
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

// Holds the state of one parse and serves a single run(), which moves trace_ out. It keeps a view
// of the file and a reference to the unwinder, so both must outlive it. The attributes have to be
// read before any record that depends on them, because they decide where its time and event id
// lie.
class Decoder {
 public:
  Decoder(std::span<const std::uint8_t> file, const KvPerfDataStackUnwinder& unwinder)
      : file_(file), unwinder_(unwinder) {}

  // What went wrong when run() gave nothing.
  const std::string& error() const { return error_; }

  std::optional<KvPerfDataTrace> run() {
    // Passing this check means that the fixed header fields read below exist and that the
    // attribute size is not zero, which readAttrs() divides by.
    if (Status header = KvPerfDataCheckHeader(file_); !header.ok()) return fail(header.subject());
    const std::uint8_t* h = file_.data();
    if (LoadU64(h + 8) == kPipeHeaderSize) {
      // Written to a pipe: no sections, the attributes and what the file
      // header would say come as records ahead of the ones they describe.
      pipe_ = true;
      if (!readData(Section{kPipeHeaderSize, file_.size() - kPipeHeaderSize})) return std::nullopt;
      finish();
      return std::move(trace_);
    }
    attrSize_ = LoadU64(h + 16);
    Section attrs{LoadU64(h + 24), LoadU64(h + 32)};
    Section data{LoadU64(h + 40), LoadU64(h + 48)};
    std::memcpy(features_, h + 72, sizeof features_);
    // The readers below add to these offsets without testing for overflow, so both sections must
    // be known to lie inside the file first.
    if (!SectionInFile(attrs, file_.size())) return fail("the event attributes lie outside the file");
    if (!SectionInFile(data, file_.size())) return fail("the data section lies outside the file");
    if (!readAttrs(attrs)) return std::nullopt;
    // Build-ids are optional: a bad table adds a warning and the parse goes on, so there is no
    // result to test.
    readBuildIds(data);
    // The table of features starts where the data section ends, which is why the data section is
    // needed to find the clock.
    if (std::optional<Section> clock = featureSection(data, kFeatureClockData)) {
      readClockData(file_.subspan(clock->offset, clock->size));
    }
    if (!readData(data)) return std::nullopt;
    finish();
    return std::move(trace_);
  }

 private:
  // Stores the reason and returns nullopt, so run() can report and leave in one statement;
  // failed() does the same for the readers that return bool.
  std::nullopt_t fail(const std::string& what) {
    error_ = what;
    return std::nullopt;
  }
  bool failed(const std::string& what) {
    fail(what);
    return false;
  }

  bool readAttrs(const Section& attrs) {
    // An empty section is refused too, so a regular file has at least one event from here on. For
    // example, 288 bytes with entries of 144 give two events.
    if (attrs.size == 0 || attrs.size % attrSize_ != 0)
      return failed("the event attributes do not fill their section");
    std::uint64_t count = attrs.size / attrSize_;
    if (count > kMaxEvents) return failed("the trace names " + std::to_string(count) + " events, too many");
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint8_t* a = file_.data() + attrs.offset + i * attrSize_;
      // The last 16 bytes of an entry give the offset and size of its ids. A 144-byte entry thus
      // holds a 128-byte attribute.
      Section ids{LoadU64(a + attrSize_ - 16), LoadU64(a + attrSize_ - 8)};
      if (!SectionInFile(ids, file_.size()) || ids.size % 8 != 0) {
        return failed("the ids of event attribute " + std::to_string(i) + " lie outside the file");
      }
      if (!addAttr(std::span(a, attrSize_ - 16), file_.subspan(ids.offset, ids.size))) return false;
    }
    return settleIdPositions();
  }

  // One event attribute, the attribute proper and its ids (64-bit words).
  bool addAttr(std::span<const std::uint8_t> a, std::span<const std::uint8_t> ids) {
    // The index is the event's place in both trace_.events and attrs_, so the two must be appended
    // together, as happens below once the checks have passed.
    std::size_t i = attrs_.size();
    if (i >= kMaxEvents) return failed("the trace names more than " + std::to_string(kMaxEvents) + " events");
    // The attribute proper, zero-extended to the newest layout read here.
    std::uint8_t attr[136] = {};
    // Byte 4 holds the size the attribute states for itself, which may be less than the space it
    // was given but not more.
    std::uint32_t ownSize = a.size() >= 8 ? LoadU32(a.data() + 4) : 0;
    if (ownSize == 0) ownSize = kAttrSizeVer0;
    if (ownSize < kAttrSizeVer0 || ownSize > a.size()) {
      return failed("event attribute " + std::to_string(i) + " has size " + std::to_string(ownSize));
    }
    // A 64-byte attribute leaves the branch and register masks at bytes 72, 80 and 96 zero. One
    // longer than 136 bytes loses its tail, from which nothing is read here.
    std::memcpy(attr, a.data(), std::min<std::size_t>(ownSize, sizeof attr));
    KvPerfDataEvent event;
    event.type = LoadU32(attr);
    event.config = LoadU64(attr + 8);
    event.sampleType = LoadU64(attr + 24);
    Attr decoding;
    decoding.sampleType = event.sampleType;
    decoding.readFormat = LoadU64(attr + 32);
    decoding.sampleIdAll = (LoadU64(attr + 40) & kAttrSampleIdAll) != 0;
    decoding.branchSampleType = LoadU64(attr + 72);
    decoding.regsUser = LoadU64(attr + 80);
    decoding.regsIntr = LoadU64(attr + 96);
    decoding.trailerSize = TrailerSize(event.sampleType, decoding.sampleIdAll);
    event.sampleIdAll = decoding.sampleIdAll;
    if (event.sampleType & ~kKnownSampleTypes) {
      return failed("event attribute " + std::to_string(i) + " has unknown sample_type bits " +
                    Hex(event.sampleType & ~kKnownSampleTypes));
    }
    if (decoding.readFormat & ~kKnownReadFormats) {
      return failed("event attribute " + std::to_string(i) + " has unknown read_format bits " +
                    Hex(decoding.readFormat & ~kKnownReadFormats));
    }
    // The running total covers all events and never passes the limit, so the subtraction cannot
    // wrap.
    if (ids.size() / 8 > kMaxIds - totalIds_) return failed("the trace holds too many event ids");
    totalIds_ += ids.size() / 8;
    for (std::size_t k = 0; k + 8 <= ids.size(); k += 8) {
      std::uint64_t id = LoadU64(ids.data() + k);
      event.ids.push_back(id);
      // emplace keeps the first owner of an id: if events 0 and 1 both list id 7, records with
      // that id go to event 0.
      eventOfId_.emplace(id, static_cast<std::uint32_t>(i));
    }
    trace_.events.push_back(std::move(event));
    attrs_.push_back(decoding);
    return true;
  }

  // Records name their event by id; the id must lie in the same place for
  // every event, or no record could be told apart.
  bool settleIdPositions() {
    // A lone event needs no id, so the positions stay at -1. A pipe calls this after each
    // attribute, which sets them when the second event arrives.
    if (attrs_.size() > 1) {
      sampleIdPos_ = IdPositionInSample(attrs_[0].sampleType);
      trailerIdPos_ = IdPositionFromTrailerEnd(attrs_[0].sampleType);
      for (const Attr& attr : attrs_) {
        // The test for a negative position catches events that agree with each other only because
        // none of them records an id.
        if (IdPositionInSample(attr.sampleType) != sampleIdPos_ || sampleIdPos_ < 0 ||
            attr.sampleIdAll != attrs_[0].sampleIdAll ||
            (attr.sampleIdAll && IdPositionFromTrailerEnd(attr.sampleType) != trailerIdPos_)) {
          return failed("the event attributes do not agree on where records name their event");
        }
      }
    }
    return true;
  }

  // The low bit comes first within a byte: feature 29 is bit 5 of byte 3.
  bool featureSet(unsigned bit) const { return (features_[bit / 8] >> (bit % 8)) & 1; }

  // Where a header feature's data lies (the table of feature sections
  // follows the data section, one entry per feature set, in bit order).
  std::optional<Section> featureSection(const Section& data, unsigned feature) const {
    if (!featureSet(feature)) return std::nullopt;
    unsigned index = 0;
    // The number of set bits below the feature is its entry in the table. If only bits 2 and 29
    // are set, clock data has index 1 and its entry starts 16 bytes past the data.
    for (unsigned bit = 0; bit < feature; ++bit) index += featureSet(bit) ? 1 : 0;
    Section entry{data.offset + data.size + index * 16ull, 16};
    if (!SectionInFile(entry, file_.size())) return std::nullopt;
    Section section{LoadU64(file_.data() + entry.offset), LoadU64(file_.data() + entry.offset + 8)};
    if (!SectionInFile(section, file_.size())) return std::nullopt;
    return section;
  }

  // The clock-data feature: version, clock id, the wall clock and the
  // trace's clock read together.
  void readClockData(std::span<const std::uint8_t> bytes) {
    // A short block or version 0 leaves the clock unset without a warning. The two clock values
    // start at byte 8, after the version and the clock id.
    if (bytes.size() < 24 || LoadU32(bytes.data()) < 1) return;
    trace_.clock = KvPerfDataTrace::ClockPair{LoadU64(bytes.data() + 8), LoadU64(bytes.data() + 16)};
  }

  void readBuildIds(const Section& data) {
    if (!featureSet(kFeatureBuildId)) return;
    unsigned index = 0;
    // The same count as in featureSection(), done here so that a table outside the file can be
    // warned of, while an absent one stays silent.
    for (unsigned bit = 0; bit < kFeatureBuildId; ++bit) index += featureSet(bit) ? 1 : 0;
    std::uint64_t tableOffset = data.offset + data.size;
    Section entry{tableOffset + index * 16ull, 16};
    if (!SectionInFile(entry, file_.size())) {
      trace_.warnings.push_back("The build-id table lies outside the file; images have no build-ids");
      return;
    }
    Section table{LoadU64(file_.data() + entry.offset), LoadU64(file_.data() + entry.offset + 8)};
    if (!SectionInFile(table, file_.size())) {
      trace_.warnings.push_back("The build-id table lies outside the file; images have no build-ids");
      return;
    }
    std::uint64_t pos = table.offset;
    std::uint64_t end = table.offset + table.size;
    std::uint64_t malformed = 0;
    // The position never passes the end, so the subtraction cannot wrap. Fewer than 8 trailing
    // bytes are ignored.
    while (end - pos >= 8) {
      const std::uint8_t* r = file_.data() + pos;
      std::uint16_t misc = LoadU16(r + 4);
      std::uint16_t size = LoadU16(r + 6);
      // Without a usable size the next entry cannot be found, so the walk ends here and keeps the
      // entries already read. A size of 0 would otherwise loop forever.
      if (size < 8 || size > end - pos) {
        ++malformed;
        break;
      }
      pos += size;
      // A bad body costs just this entry, since its size has already led to the next one.
      if (!readBuildIdEntry(misc, std::span(r + 8, size - 8u))) ++malformed;
    }
    if (malformed) {
      trace_.warnings.push_back("Skipped " + std::to_string(malformed) + " malformed build-id table entries");
    }
  }

  // Records of several CPUs' buffers interleave in the file: an exec's COMM
  // can lie ahead of mappings and samples taken before it. Each record is
  // applied at its time stamp (with sample_id_all every record carries one),
  // samples and bookkeeping alike; a record without one keeps the place of
  // the record before it in the file. What describes the trace itself (a
  // pipe's attributes and build-ids, the compressed records) is taken as it
  // comes, since the records after it need it.
  // One build-id entry's body: pid, 20 bytes of build-id (and its length),
  // padding, path. False when malformed.
  bool readBuildIdEntry(std::uint16_t misc, std::span<const std::uint8_t> body) {
    // The 28 bytes are the pid (4), the build-id (20) and its length with padding (4); at least
    // one byte of path must follow.
    if (body.size() <= 28) return false;
    const std::uint8_t* r = body.data() - 8;  // offsets below count from the record's header
    std::size_t idSize = 20;
    // The length byte counts only when the flag is set, and is capped at the 20 bytes that are
    // stored.
    if (misc & kMiscBuildIdSize) idSize = std::min<std::size_t>(r[32], 20);
    std::string path;
    Cursor name(body.subspan(28));
    auto uuid = KvUuid::FromBuildId(r + 12, idSize);
    if (!name.cString(path) || path.empty() || !uuid) return false;
    // A later entry for the same path replaces an earlier one.
    trace_.buildIds.insert_or_assign(path, *uuid);
    return true;
  }

  // Works in two passes: placeRecords() finds a time for each record without applying it, and
  // dispatch() then applies them in sorted order. Records that describe the trace itself are the
  // exception and take effect in the first pass.
  bool readData(const Section& data) {
    std::vector<Placed> placed;
    std::uint64_t lastTime = 0;
    if (!placeRecords(file_, data.offset, data.offset + data.size, false, placed, lastTime)) return false;
    // From here on attrs_ holds at least one event, which trailerAttr() relies on when it falls
    // back to the first.
    if (pipe_ && attrs_.empty()) return failed("the trace written to a pipe describes no events");
    // The decompressed stream is complete only now. Scanning it piece by piece could meet a record
    // whose end lies in the next piece.
    if (!decompressed_.empty()) {
      const std::span<const std::uint8_t> records(decompressed_);
      if (!placeRecords(records, 0, records.size(), true, placed, lastTime)) return false;
    }
    // The sort must be stable, so that records with equal or inherited times keep their order.
    // Three records with times 50, none and 30 are placed as 50, 50 and 30, and replayed as third,
    // first, second.
    std::stable_sort(placed.begin(), placed.end(),
                     [](const Placed& a, const Placed& b) { return a.time < b.time; });
    for (const Placed& record : placed) {
      const std::uint8_t* r = (record.decompressed ? decompressed_.data() : file_.data()) + record.offset;
      std::uint32_t type = LoadU32(r);
      // placeRecords() has refused sizes below 8, so the subtraction cannot wrap.
      std::span<const std::uint8_t> body(r + 8, LoadU16(r + 6) - 8u);
      if (!dispatch(type, LoadU16(r + 4), body)) {
        return failed("the " + RecordName(type) + " record at offset " +
                      Where(record.offset, record.decompressed) + " is malformed");
      }
    }
    return true;
  }

  // One record waiting for replay. Its time may be inherited from the record before it, and its
  // offset also serves the error messages.
  struct Placed {
    std::uint64_t time;
    std::uint64_t offset;
    bool decompressed;  // in the decompressed records, not the file
  };

  static std::string Where(std::uint64_t offset, bool decompressed) {
    return std::to_string(offset) + (decompressed ? " of the decompressed records" : "");
  }

  bool placeRecords(std::span<const std::uint8_t> source, std::uint64_t pos, std::uint64_t end,
                    bool decompressed, std::vector<Placed>& placed, std::uint64_t& lastTime) {
    while (pos < end) {
      if (end - pos < 8) return failed("a record at offset " + Where(pos, decompressed) + " is cut short");
      const std::uint8_t* r = source.data() + pos;
      std::uint32_t type = LoadU32(r);
      std::uint16_t size = LoadU16(r + 6);
      // Refusing sizes below 8 also makes sure that the loop moves forward. Unlike in the build-id
      // table, a bad size here fails the whole parse.
      if (size < 8 || size > end - pos) {
        return failed("the record at offset " + Where(pos, decompressed) + " has size " +
                      std::to_string(size));
      }
      std::span<const std::uint8_t> body(r + 8, size - 8u);
      std::uint64_t next = pos + size;
      if (type == kRecordAuxtrace) {
        // The trace data follows the record, outside its declared size.
        if (body.size() < 8)
          return failed("the record at offset " + Where(pos, decompressed) + " is cut short");
        std::uint64_t extra = LoadU64(body.data());
        if (extra > end - next)
          return failed("the record at offset " + Where(pos, decompressed) + " runs past the data");
        // A 48-byte record that announces 4096 bytes of trace data moves the next position 4144
        // bytes on, so that data is not taken for records.
        next += extra;
      }
      if (IsTraceDescription(type)) {
        // addAttr() and decompress() may already have stored a more exact reason, so the general
        // message is set only when there is none.
        if (!describe(type, LoadU16(r + 4), body, decompressed)) {
          if (error_.empty())
            error_ =
                "the " + RecordName(type) + " record at offset " + Where(pos, decompressed) + " is malformed";
          return false;
        }
      } else {
        // The time starts at 0, so records ahead of the first stamp sort to the front. It is
        // shared between the calls and carries over from the file to the decompressed records.
        if (std::optional<std::uint64_t> time = recordTime(type, body)) lastTime = *time;
        placed.push_back({lastTime, pos, decompressed});
      }
      pos = next;
    }
    return true;
  }

  bool IsTraceDescription(std::uint32_t type) const {
    // Attribute, build-id and feature records count only in a pipe. In a regular file the sections
    // supply that data, and dispatch() passes over such records.
    return type == kRecordCompressed || type == kRecordCompressed2 ||
           (pipe_ &&
            (type == kRecordHeaderAttr || type == kRecordHeaderBuildId || type == kRecordHeaderFeature));
  }

  bool describe(std::uint32_t type, std::uint16_t misc, std::span<const std::uint8_t> body,
                bool decompressed) {
    switch (type) {
      case kRecordHeaderAttr: {
        if (body.size() < kAttrSizeVer0) return false;
        std::uint32_t ownSize = LoadU32(body.data() + 4);
        if (ownSize == 0) ownSize = kAttrSizeVer0;
        // What follows the attribute must be whole 64-bit ids. A 144-byte body with a 128-byte
        // attribute leaves 16 bytes, which are two ids.
        if (ownSize > body.size() || (body.size() - ownSize) % 8 != 0) return false;
        return addAttr(body.first(ownSize), body.subspan(ownSize)) && settleIdPositions();
      }
      case kRecordHeaderBuildId:
        // A bad entry costs an image its build-id and not the trace, so it is counted and finish()
        // makes the warning.
        if (!readBuildIdEntry(misc, body)) ++malformedBuildIds_;
        return true;
      case kRecordHeaderFeature:
        // The feature's number, then what its section would hold.
        if (body.size() >= 8 && LoadU64(body.data()) == kFeatureClockData) readClockData(body.subspan(8));
        return true;
      case kRecordCompressed2:
        // Its data's own size, the rest of the record being padding.
        if (body.size() < 8 || LoadU64(body.data()) > body.size() - 8) return false;
        // Only the stated size is passed on, as padding fed to the decompressor would be read as
        // part of the stream.
        return decompress(body.subspan(8, static_cast<std::size_t>(LoadU64(body.data()))), decompressed);
      default:
        return decompress(body, decompressed);
    }
  }

  // The compressed records of a trace are pieces of one Zstandard stream,
  // which decompresses to more records.
  bool decompress(std::span<const std::uint8_t> piece, bool nested) {
    // A nested piece would also lie inside decompressed_, and the resize below could move that
    // buffer while the piece still points into it.
    if (nested) return failed("compressed records hold compressed records");
    // One context serves all the pieces, because each continues the stream where the last one
    // stopped; a fresh context would not know what came before.
    if (!zstd_) zstd_.reset(ZSTD_createDCtx());
    if (!zstd_) return failed("no memory to decompress the compressed records");
    ZSTD_inBuffer in{piece.data(), piece.size(), 0};
    for (;;) {
      std::size_t before = decompressed_.size();
      std::size_t room = ZSTD_DStreamOutSize();
      // Tested against the space about to be reserved, so it stops before the memory is taken and
      // possibly a little before that much data has been produced.
      if (before + room > kKvPerfDataMaxFileSize)
        return failed("the compressed records decompress to more than " +
                      std::to_string(kKvPerfDataMaxFileSize >> 20) + " MiB");
      decompressed_.resize(before + room);
      ZSTD_outBuffer out{decompressed_.data() + before, room, 0};
      std::size_t result = ZSTD_decompressStream(zstd_.get(), &out, &in);
      // Cuts the buffer back to what was written, so the next piece is appended directly after it
      // and no filler is scanned as records.
      decompressed_.resize(before + out.pos);
      if (ZSTD_isError(result))
        return failed(std::string("the compressed records do not decompress: ") + ZSTD_getErrorName(result));
      // Used-up input alone is not enough to stop, since a full output buffer can mean that the
      // decompressor still holds data. Room left over shows that it has nothing more to give.
      if (in.pos == in.size && out.pos < room) return true;
    }
  }

  // The time stamp a record carries, if any: a sample's own, or the one in
  // the sample_id trailer of a kernel record.
  std::optional<std::uint64_t> recordTime(std::uint32_t type, std::span<const std::uint8_t> body) {
    if (type == kRecordSample) {
      std::uint32_t eventIndex = 0;
      const Attr* attr = attrForSample(body, eventIndex);
      if (!attr || !(attr->sampleType & kSampleTime)) return std::nullopt;
      // Only the identifier, ip and tid words can precede the time. With IP, TID and TIME set, it
      // lies at byte 16.
      std::size_t at = 8 * static_cast<std::size_t>(std::popcount(
                               attr->sampleType & (kSampleIdentifier | kSampleIp | kSampleTid)));
      if (at + 8 > body.size()) return std::nullopt;
      return LoadU64(body.data() + at);
    }
    // The recording tool's own records, 64 and up, have no trailer; reading a time from their last
    // bytes would give a meaningless value.
    if (type == 0 || type >= 64 || !IsBookkeepingRecord(type)) return std::nullopt;
    const Attr* attr = trailerAttr(body);
    if (!attr || !attr->sampleIdAll || !(attr->sampleType & kSampleTime)) return std::nullopt;
    if (attr->trailerSize > body.size()) return std::nullopt;
    // In the trailer only the tid word can precede the time. A 64-byte body with a 32-byte trailer
    // that includes TID has its time at byte 64 - 32 + 8 = 40.
    std::size_t at = body.size() - attr->trailerSize + ((attr->sampleType & kSampleTid) ? 8 : 0);
    return LoadU64(body.data() + at);
  }

  static std::string RecordName(std::uint32_t type) {
    switch (type) {
      case kRecordMmap:
        return "MMAP";
      case kRecordComm:
        return "COMM";
      case kRecordExit:
        return "EXIT";
      case kRecordFork:
        return "FORK";
      case kRecordSample:
        return "SAMPLE";
      case kRecordMmap2:
        return "MMAP2";
      default:
        return "type " + std::to_string(type);
    }
  }

  // The attribute of a record; null when its id names no event (counted).
  const Attr* attrForSample(std::span<const std::uint8_t> body, std::uint32_t& eventIndex) {
    // A single event owns every sample, so no id is looked for; the samples may not even record
    // one.
    if (attrs_.size() == 1) {
      eventIndex = 0;
      return &attrs_[0];
    }
    // The id's word must end inside the body: at position 3, at least 32 bytes are needed.
    if (static_cast<std::size_t>(sampleIdPos_ + 1) * 8 > body.size()) return nullptr;
    auto it = eventOfId_.find(LoadU64(body.data() + sampleIdPos_ * 8));
    if (it == eventOfId_.end()) return nullptr;
    eventIndex = it->second;
    return &attrs_[it->second];
  }
  // The attribute whose sample_id trailer a non-sample record carries; null
  // when the record is too short to name one.
  const Attr* trailerAttr(std::span<const std::uint8_t> body) const {
    if (attrs_.size() > 1 && attrs_[0].sampleIdAll && trailerIdPos_ > 0) {
      if (static_cast<std::size_t>(trailerIdPos_) * 8 > body.size()) return nullptr;
      // The position counts back from the end, so 2 reads the word that starts 16 bytes before it.
      auto it = eventOfId_.find(LoadU64(body.data() + body.size() - trailerIdPos_ * 8));
      // An unknown id: the events agree on the id's place, and their trailers
      // differ only in fields before it, so take the first event's layout.
      if (it != eventOfId_.end()) return &attrs_[it->second];
    }
    return &attrs_[0];
  }
  // The part of a non-sample record before its sample_id trailer; false when
  // the record is too short to hold the trailer its event asks for.
  bool payloadOf(std::span<const std::uint8_t> body, std::span<const std::uint8_t>& payload) const {
    const Attr* attr = trailerAttr(body);
    if (!attr || attr->trailerSize > body.size()) return false;
    // With the trailer cut off, a string that lacks its NUL cannot end by chance at a zero byte of
    // the trailer.
    payload = body.first(body.size() - attr->trailerSize);
    return true;
  }

  // A false result means a malformed record and fails the parse. Types that are passed over return
  // true.
  bool dispatch(std::uint32_t type, std::uint16_t misc, std::span<const std::uint8_t> body) {
    if (type == kRecordSample) return readSample(misc, body);
    if (type >= 64 && IsBookkeepingRecord(type)) return true;  // no trailer
    if (!IsBookkeepingRecord(type)) {
      ++unknownTypes_[type];
      return true;
    }
    // Sorted out before payloadOf() is called, so a record that is not decoded cannot fail the
    // parse by having a short trailer.
    if (type != kRecordMmap && type != kRecordMmap2 && type != kRecordComm && type != kRecordFork &&
        type != kRecordExit && type != kRecordLost && type != kRecordLostSamples) {
      return true;
    }
    std::span<const std::uint8_t> payload;
    if (!payloadOf(body, payload)) return false;
    Cursor c(payload);
    switch (type) {
      case kRecordMmap:
      case kRecordMmap2:
        return readMmap(type, misc, c);
      case kRecordComm:
        return readComm(misc, c);
      case kRecordFork:
      case kRecordExit:
        return readTask(type, c);
      case kRecordLost:
      case kRecordLostSamples:
        return readLost(type, c);
    }
    return true;
  }

  // The pid's current task, made when the trace first names the pid.
  KvPerfDataTask* task(std::int32_t pid) {
    // current_ stores indexes because trace_.tasks can move as it grows. The result is null once
    // the thread budget is used up, and callers must then do without the task.
    auto it = current_.find(pid);
    if (it != current_.end()) return &trace_.tasks[it->second];
    return startTask(pid, 0);
  }
  // A new task of the pid, which becomes its current one; the pointer holds
  // until the next task is made.
  KvPerfDataTask* startTask(std::int32_t pid, std::uint32_t generation) {
    if (threadCount_ >= kMaxThreads) {
      ++droppedThreads_;
      return nullptr;
    }
    ++threadCount_;
    // Taken before the append, so the size is the index the new task will get. An earlier task of
    // the pid stays in the list for the samples that refer to it.
    current_[pid] = trace_.tasks.size();
    KvPerfDataTask& made = trace_.tasks.emplace_back();
    made.pid = pid;
    made.generation = generation;
    return &made;
  }
  const KvPerfDataTask* currentTask(std::int32_t pid) const {
    auto it = current_.find(pid);
    return it == current_.end() ? nullptr : &trace_.tasks[it->second];
  }
  std::size_t indexOf(const KvPerfDataTask& task) const {
    // Works only for a task stored in trace_.tasks, as it is the distance from the first element.
    return static_cast<std::size_t>(&task - trace_.tasks.data());
  }
  KvPerfDataThread* thread(KvPerfDataTask& owner, std::uint32_t tid) {
    // Threads belong to one task, so after an exec the same tid gets a new entry in the new task.
    // Null means that the budget is used up.
    auto it = owner.threads.find(tid);
    if (it != owner.threads.end()) return &it->second;
    if (threadCount_ >= kMaxThreads) {
      ++droppedThreads_;
      return nullptr;
    }
    ++threadCount_;
    KvPerfDataThread& made = owner.threads[tid];
    made.tid = tid;
    return &made;
  }

  bool readComm(std::uint16_t misc, Cursor& c) {
    std::uint32_t pid, tid;
    std::string comm;
    if (!c.u32(pid) || !c.u32(tid) || !c.cString(comm)) return false;
    auto spid = static_cast<std::int32_t>(pid);
    KvPerfDataTask* owner = task(spid);
    if (!owner) return true;
    if (misc & kMiscCommExec) {
      // Another program: a task of its own, with none of the old one's
      // mappings; its next executable mapping is the program's file.
      std::int32_t parentPid = owner->parentPid;
      // The parent pid was copied first because this append can move the tasks and leave the old
      // pointer dangling. If pid 100 was at generation 0, it is now at 1, while samples already
      // replayed keep the index of generation 0.
      owner = startTask(spid, owner->generation + 1);
      if (!owner) return true;
      owner->parentPid = parentPid;
    }
    // Only the main thread names the process; the name of any other thread stays with that thread.
    if (tid == pid) owner->commandName = comm;
    if (KvPerfDataThread* t = thread(*owner, tid)) t->name = comm;
    return true;
  }

  bool readTask(std::uint32_t type, Cursor& c) {
    std::uint32_t pid, ppid, tid, ptid;
    std::uint64_t time;
    if (!c.u32(pid) || !c.u32(ppid) || !c.u32(tid) || !c.u32(ptid) || !c.u64(time)) return false;
    auto spid = static_cast<std::int32_t>(pid);
    if (type == kRecordExit) {
      // The exit of another thread leaves the process alive. The task also stays current after
      // this, so later records still find it until the pid is reused.
      if (tid == pid) {
        if (auto it = current_.find(spid); it != current_.end()) trace_.tasks[it->second].exited = true;
      }
      return true;
    }
    auto sppid = static_cast<std::int32_t>(ppid);
    // Equal pids mean a new thread of the same process, which shares the name and mappings already
    // stored.
    if (pid != ppid) {
      // A new process starts as a copy of its parent: its name, program and
      // mappings, which the trace does not repeat for it. A pid seen exiting
      // before names another process now.
      KvPerfDataTask* child = nullptr;
      if (const KvPerfDataTask* earlier = currentTask(spid); earlier && earlier->exited) {
        // Continuing with the exited task would give the new process the old one's name and
        // mappings. A pid that exited at generation 0 starts again at 1.
        child = startTask(spid, earlier->generation + 1);
      } else {
        child = task(spid);
      }
      if (!child) return true;
      child->parentPid = sppid;
      // Looked up after the child exists, since making the child can move the tasks. The tests for
      // empty fields keep what the child already has from its own records.
      if (const KvPerfDataTask* parent = currentTask(sppid); parent && parent != child) {
        if (child->commandName.empty()) child->commandName = parent->commandName;
        if (child->executablePath.empty()) child->executablePath = parent->executablePath;
        if (child->images.empty()) child->images = parent->images;
      }
    }
    // After a fork this finds the child again; for a new thread it finds the process that both
    // threads share.
    KvPerfDataTask* owner = task(spid);
    if (!owner) return true;
    KvPerfDataThread* t = thread(*owner, tid);
    if (t && t->name.empty()) {
      // A new thread carries its creator's name until it sets its own.
      if (const KvPerfDataTask* parent = currentTask(sppid)) {
        if (auto creator = parent->threads.find(ptid); creator != parent->threads.end()) {
          t->name = creator->second.name;
        }
      }
    }
    return true;
  }

  bool readLost(std::uint32_t type, Cursor& c) {
    std::uint64_t id, lost;
    // LOST has an event id ahead of its count, while LOST_SAMPLES has the count alone.
    if (type == kRecordLost && !c.u64(id)) return false;
    if (!c.u64(lost)) return false;
    // The sum stops at the largest 64-bit value and does not wrap to a small one.
    trace_.lostSamples += std::min(lost, std::numeric_limits<std::uint64_t>::max() - trace_.lostSamples);
    return true;
  }

  static void AddMapping(std::vector<KvPerfDataImage>& images, KvPerfDataImage mapping) {
    // Mappings with the same path and load address are pieces of one image, which grows to the
    // furthest end. The text range of the first piece is kept if it has one.
    for (KvPerfDataImage& known : images) {
      if (known.path == mapping.path && known.loadAddress == mapping.loadAddress) {
        known.size = std::max(known.size, mapping.size);
        if (known.textSize == 0) {
          known.textAddress = mapping.textAddress;
          known.textSize = mapping.textSize;
        }
        if (!known.uuid) known.uuid = mapping.uuid;
        return;
      }
    }
    // Keeps the images sorted by load address; one with an equal address goes in after those
    // already there.
    auto at =
        std::upper_bound(images.begin(), images.end(), mapping.loadAddress,
                         [](std::uint64_t a, const KvPerfDataImage& image) { return a < image.loadAddress; });
    images.insert(at, std::move(mapping));
  }

  bool readMmap(std::uint32_t type, std::uint16_t misc, Cursor& c) {
    // MMAP has no protection field, so it counts as executable unless its misc bits mark it as
    // data. MMAP2 overwrites this with the recorded flags.
    std::uint32_t pid, tid, prot = PROT_EXEC;
    std::uint64_t addr, len, pgoff;
    if (!c.u32(pid) || !c.u32(tid) || !c.u64(addr) || !c.u64(len) || !c.u64(pgoff)) return false;
    std::optional<KvUuid> uuid;
    std::uint64_t inode = 0;
    if (type == kRecordMmap2) {
      std::uint8_t ids[24];
      std::uint32_t flags;
      for (std::size_t i = 0; i < 3; ++i) {
        std::uint64_t word;
        if (!c.u64(word)) return false;
        // A build-id is a string of bytes, so the byte swap that the cursor makes on a big-endian
        // host has to be undone before storing it.
        word = htole64(word);
        std::memcpy(ids + i * 8, &word, 8);
      }
      if (!c.u32(prot) || !c.u32(flags)) return false;
      if (misc & kMiscMmapBuildId) {
        // Byte 0 is the length and the build-id itself starts at byte 4, leaving room for at most
        // 20 bytes.
        uuid = KvUuid::FromBuildId(ids + 4, std::min<std::size_t>(ids[0], 20));
      } else {
        inode = LoadU64(ids + 8);  // after the device's major and minor numbers
      }
    } else if (misc & kMiscMmapData) {
      prot = 0;
    }
    std::string path;
    if (!c.cString(path)) return false;
    if (!(prot & PROT_EXEC) || len == 0) return true;  // only code holds frames

    KvPerfDataImage image;
    image.uuid = uuid;
    image.inode = inode;
    // Either sign is enough: kernel mode in the misc bits, or pid -1, which belongs to no process.
    bool kernel = (misc & kMiscCpuModeMask) == kMiscKernel || static_cast<std::int32_t>(pid) == -1;
    // Clamped so that address plus span cannot wrap past the top of the address space.
    std::uint64_t span = std::min(len, std::numeric_limits<std::uint64_t>::max() - addr);
    if (kernel) {
      // The kernel's own mapping gives its text start as the offset; modules
      // are mapped from their base.
      image.isKernel = true;
      image.loadAddress = addr;
      image.size = span;
      image.textAddress = addr;
      image.textSize = span;
      image.path = path;
      AddMapping(trace_.kernelImages, std::move(image));
      return true;
    }
    // Must come before the next test, which would drop this name for not starting with a slash.
    if (path == "[vdso]") {
      path = "linux-vdso.so.1";
    } else if (path.empty() || path[0] != '/' || path.starts_with("//")) {
      return true;  // anonymous code ("//anon") and pseudo-files have nothing to look up
    }
    image.path = path;
    // Finds where offset 0 of the file would lie. A mapping at 0x7f0000002000 with offset 0x2000
    // and length 0x5000 gives load address 0x7f0000000000 and size 0x7000. An offset larger than
    // the address cannot be subtracted, so the address itself is used.
    image.loadAddress = pgoff <= addr ? addr - pgoff : addr;
    image.size = addr - image.loadAddress + span;
    image.textAddress = addr;
    image.textSize = span;
    KvPerfDataTask* owner = task(static_cast<std::int32_t>(pid));
    if (!owner) return true;
    // The first code mapping from a file is taken as the task's program, and the vdso must not
    // claim that place.
    if (owner->executablePath.empty() && path != "linux-vdso.so.1") owner->executablePath = path;
    AddMapping(owner->images, std::move(image));
    return true;
  }

  // Skips the read_format block of a sample.
  static bool SkipRead(Cursor& c, std::uint64_t format) {
    // With GROUP, ID and TOTAL_TIME_ENABLED set and two events in the group, a value takes 2 words
    // and the times 1. The block is then 1 + 1 + 2 * 2 = 6 words, the first being the count.
    std::uint64_t perValue = 1 + ((format & kReadId) ? 1 : 0) + ((format & kReadLost) ? 1 : 0);
    std::uint64_t times =
        ((format & kReadTotalTimeEnabled) ? 1 : 0) + ((format & kReadTotalTimeRunning) ? 1 : 0);
    if (!(format & kReadGroup)) return c.skipWords(perValue + times);
    std::uint64_t nr;
    if (!c.u64(nr) || !c.skipWords(times)) return false;
    // Compared by division, so the product below cannot wrap.
    if (nr > c.remaining() / 8 / perValue) return false;
    return c.skipWords(nr * perValue);
  }
  static bool SkipRegs(Cursor& c, std::uint64_t mask) {
    // Goes through ReadRegs() so that skipped and used register blocks follow the same length
    // rules.
    std::vector<std::uint64_t> ignored;
    return ReadRegs(c, mask, ignored);
  }
  // A register block: its ABI word, then one value per mask bit unless the
  // ABI is none (a kernel thread's sample has no user registers).
  static bool ReadRegs(Cursor& c, std::uint64_t mask, std::vector<std::uint64_t>& values) {
    std::uint64_t abi;
    if (!c.u64(abi)) return false;
    // The list stays empty, which readSample() takes to mean that there is nothing to unwind.
    if (abi == 0) return true;
    auto count = static_cast<std::size_t>(std::popcount(mask));
    // After this test the reads below cannot fail, which is why their results are not looked at.
    if (count > c.remaining() / 8) return false;
    values.resize(count);
    for (std::uint64_t& value : values) c.u64(value);
    return true;
  }

  bool readSample(std::uint16_t misc, std::span<const std::uint8_t> body) {
    std::uint32_t eventIndex = 0;
    const Attr* attr = attrForSample(body, eventIndex);
    // Without a known event the layout of the sample is unknown, so it can only be counted and
    // skipped.
    if (!attr) {
      ++unknownIdSamples_;
      return true;
    }
    // Tested before decoding, so samples beyond the limit create no tasks or threads either.
    if (trace_.samples.size() >= kMaxSamples) {
      ++droppedSamples_;
      return true;
    }
    // The reads below must keep this order. Fields carry no tags, so each bit decides whether the
    // cursor moves, and one missed field would shift all that follow. The order is not that of the
    // bits: the identifier comes first and the AUX data last.
    const std::uint64_t t = attr->sampleType;
    Cursor c(body);
    KvPerfDataSample sample;
    sample.eventIndex = eventIndex;
    std::uint64_t word, ip = 0;
    bool hasIp = false;
    // Fields that are not kept are read into a scratch word just to step over them.
    if ((t & kSampleIdentifier) && !c.u64(word)) return false;
    if (t & kSampleIp) {
      if (!c.u64(ip)) return false;
      hasIp = true;
    }
    if (t & kSampleTid) {
      std::uint32_t pid, tid;
      if (!c.u32(pid) || !c.u32(tid)) return false;
      sample.pid = static_cast<std::int32_t>(pid);
      sample.tid = tid;
    }
    if ((t & kSampleTime) && !c.u64(sample.time)) return false;
    if ((t & kSampleAddr) && !c.u64(word)) return false;
    if ((t & kSampleId) && !c.u64(word)) return false;
    if ((t & kSampleStreamId) && !c.u64(word)) return false;
    if (t & kSampleCpu) {
      std::uint32_t cpu, reserved;
      // The reserved half has to be consumed too, or the next field would start 4 bytes early.
      if (!c.u32(cpu) || !c.u32(reserved)) return false;
      // A CPU number too large for a signed 32-bit value is stored as -1.
      sample.cpu = cpu <= static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())
                       ? static_cast<std::int32_t>(cpu)
                       : -1;
    }
    if ((t & kSamplePeriod) && !c.u64(sample.period)) return false;
    if ((t & kSampleRead) && !SkipRead(c, attr->readFormat)) return false;

    // Frames before any context marker belong to the mode the sample was
    // taken in; guest and hypervisor frames are not this machine's code.
    enum class Context { kKernel, kUser, kOther };
    std::uint16_t mode = misc & kMiscCpuModeMask;
    Context context = mode == kMiscKernel ? Context::kKernel
                      : mode == kMiscUser ? Context::kUser
                                          : Context::kOther;
    if (t & kSampleCallchain) {
      std::uint64_t nr;
      if (!c.u64(nr) || nr > c.remaining() / 8) return false;
      for (std::uint64_t i = 0; i < nr; ++i) {
        std::uint64_t frame;
        if (!c.u64(frame)) return false;
        // Markers switch the context and are not stored. The chain kernel marker, a, b, user
        // marker, c puts a and b in the kernel frames and c in the user frames.
        if (frame >= kContextMax) {
          context = frame == kContextKernel ? Context::kKernel
                    : frame == kContextUser ? Context::kUser
                                            : Context::kOther;
          continue;
        }
        if (context == Context::kKernel)
          sample.kernelFrames.push_back(frame);
        else if (context == Context::kUser)
          sample.userFrames.push_back(frame);
      }
    } else if (hasIp) {
      // Without a callchain, the sampled address is the only frame.
      if (context == Context::kKernel)
        sample.kernelFrames.push_back(ip);
      else if (context == Context::kUser)
        sample.userFrames.push_back(ip);
    }
    if (t & kSampleRaw) {
      std::uint32_t rawSize;
      // The kernel picks the size so that it ends on an 8-byte boundary together with its own 4
      // bytes, so there is no further padding to skip.
      if (!c.u32(rawSize) || !c.skip(rawSize)) return false;
    }
    if (t & kSampleBranchStack) {
      std::uint64_t nr;
      if (!c.u64(nr)) return false;
      if ((attr->branchSampleType & kBranchHwIndex) && !c.u64(word)) return false;
      // A branch entry is three words or 24 bytes. The division comes first so that nr * 3 cannot
      // wrap.
      if (nr > c.remaining() / 24 || !c.skipWords(nr * 3)) return false;
    }
    KvPerfDataCopiedStack copied;
    copied.registerMask = attr->regsUser;
    if ((t & kSampleRegsUser) && !ReadRegs(c, attr->regsUser, copied.registers)) return false;
    if (t & kSampleStackUser) {
      std::uint64_t stackSize, dynamicSize = 0;
      std::size_t at = c.position();
      if (!c.u64(stackSize) || !c.skip(stackSize)) return false;
      // A block with stack size 0 ends right there, without the word that says how much was used.
      if (stackSize != 0 && !c.u64(dynamicSize)) return false;
      // The kernel copies a fixed size and says how much of it was stack.
      copied.stack = body.subspan(at + 8, static_cast<std::size_t>(std::min(stackSize, dynamicSize)));
    }
    // Both weight forms fill the same single word, so one read serves either.
    if ((t & (kSampleWeight | kSampleWeightStruct)) && !c.u64(word)) return false;
    if ((t & kSampleDataSrc) && !c.u64(word)) return false;
    if ((t & kSampleTransaction) && !c.u64(word)) return false;
    if ((t & kSampleRegsIntr) && !SkipRegs(c, attr->regsIntr)) return false;
    if ((t & kSamplePhysAddr) && !c.u64(word)) return false;
    if ((t & kSampleCgroup) && !c.u64(word)) return false;
    if ((t & kSampleDataPageSize) && !c.u64(word)) return false;
    if ((t & kSampleCodePageSize) && !c.u64(word)) return false;
    if (t & kSampleAux) {
      std::uint64_t auxSize;
      if (!c.u64(auxSize) || !c.skip(auxSize)) return false;
    }
    // A sample can be the first record to name its pid or tid, so both are made on demand. If the
    // budget is used up, the sample is still kept.
    KvPerfDataTask* owner = task(sample.pid);
    if (owner) {
      (void)thread(*owner, sample.tid);
      // An index is stored because later tasks can move the list.
      sample.task = indexOf(*owner);
    }
    if (!copied.registers.empty()) {
      if (owner && unwinder_ && !copied.stack.empty()) {
        std::vector<std::uint64_t> unwound = unwinder_(*owner, copied);
        // A non-empty result replaces the user frames from the callchain; an empty one leaves them
        // in place.
        if (!unwound.empty()) sample.userFrames = std::move(unwound);
      }
      // In user mode the sampled ip is the user address. For a sample taken in the kernel it is a
      // kernel address, so the saved user program counter stands in.
      if (sample.userFrames.empty()) {
        // Not unwound: the sampled user address alone.
        if (mode == kMiscUser && hasIp) {
          sample.userFrames.push_back(ip);
        } else if (std::optional<std::uint64_t> pc = UserPc(copied)) {
          sample.userFrames.push_back(*pc);
        }
      }
    }
    trace_.samples.push_back(std::move(sample));
    return true;
  }

  // The program counter among a sample's user registers, where recorded.
  static std::optional<std::uint64_t> UserPc(const KvPerfDataCopiedStack& copied) {
#if defined(__x86_64__)
    // The number of the program counter's bit in the kernel's register mask for this architecture.
    constexpr unsigned kPcRegister = 8;
#elif defined(__aarch64__)
    constexpr unsigned kPcRegister = 32;
#else
    return std::nullopt;
#endif
    if (!(copied.registerMask & (1ull << kPcRegister))) return std::nullopt;
    // Registers are stored packed in mask order, so the index is the number of set bits below the
    // wanted one. With bits 6, 7 and 8 set, register 8 is at index 2.
    std::size_t index =
        static_cast<std::size_t>(std::popcount(copied.registerMask & ((1ull << kPcRegister) - 1)));
    if (index >= copied.registers.size()) return std::nullopt;
    return copied.registers[index];
  }

  // Both ways through run() end here. It has to follow the replay, because AddMapping() matches
  // images by the paths that are renamed below.
  void finish() {
    std::stable_sort(trace_.samples.begin(), trace_.samples.end(),
                     [](const KvPerfDataSample& a, const KvPerfDataSample& b) { return a.time < b.time; });
    // A build-id that came with the mapping itself wins over the one from the table.
    auto resolve = [this](KvPerfDataImage& image) {
      if (!image.uuid) {
        auto it = trace_.buildIds.find(image.path);
        if (it != trace_.buildIds.end()) image.uuid = it->second;
      }
    };
    for (KvPerfDataImage& image : trace_.kernelImages) {
      // The mapping's name may carry a suffix, as in [kernel.kallsyms]_text, while the table is
      // searched for the bare name. The match is therefore by prefix and the lookup by a fixed
      // key.
      if (image.path.starts_with("[kernel.kallsyms]")) {
        if (!image.uuid) {
          if (auto it = trace_.buildIds.find("[kernel.kallsyms]"); it != trace_.buildIds.end())
            image.uuid = it->second;
        }
        image.path = "kernel";
      } else {
        // Looked up before the rename, since the table is keyed by the full path.
        resolve(image);
        image.path = ModuleName(image.path);
      }
    }
    for (KvPerfDataTask& task : trace_.tasks) {
      // A forked task has its own copies of its parent's images, so every task's list is resolved
      // separately.
      for (KvPerfDataImage& image : task.images) resolve(image);
    }
    for (const auto& [type, count] : unknownTypes_) {
      trace_.warnings.push_back("Skipped " + std::to_string(count) + " records of unknown type " +
                                std::to_string(type));
    }
    if (malformedBuildIds_) {
      trace_.warnings.push_back("Skipped " + std::to_string(malformedBuildIds_) +
                                " malformed build-id table entries");
    }
    if (unknownIdSamples_) {
      trace_.warnings.push_back("Skipped " + std::to_string(unknownIdSamples_) +
                                " samples of no known event");
    }
    if (droppedSamples_) {
      trace_.warnings.push_back("Skipped " + std::to_string(droppedSamples_) + " samples beyond the first " +
                                std::to_string(kMaxSamples));
    }
    if (trace_.lostSamples) {
      // The share is worked out from the samples kept, so it can be given only once they are all
      // in.
      trace_.warnings.push_back("The trace lost " + KvPerfDataLostShare(trace_));
    }
    if (droppedThreads_) {
      trace_.warnings.push_back("Skipped " + std::to_string(droppedThreads_) + " threads beyond the first " +
                                std::to_string(kMaxThreads));
    }
  }

  std::span<const std::uint8_t> file_;
  const KvPerfDataStackUnwinder& unwinder_;
  std::string error_;
  std::uint64_t attrSize_ = 0;
  // 256 bits in 32 bytes, copied from the file header. They stay zero for a pipe, whose features
  // come as records.
  std::uint8_t features_[kFeatureBits / 8] = {};
  std::vector<Attr> attrs_;
  // Leads from an event id to the index shared by attrs_ and trace_.events.
  std::map<std::uint64_t, std::uint32_t> eventOfId_;
  int sampleIdPos_ = -1;
  int trailerIdPos_ = -1;
  KvPerfDataTrace trace_;
  std::map<std::int32_t, std::size_t> current_;  // pid -> its task now
  std::map<std::uint32_t, std::uint64_t> unknownTypes_;
  bool pipe_ = false;
  std::size_t totalIds_ = 0;
  std::uint64_t malformedBuildIds_ = 0;
  ScopedResource<ZSTD_DCtx*, ZSTD_freeDCtx, nullptr> zstd_;
  // Must not change during the replay, because record bodies and copied stacks are views into it.
  std::vector<std::uint8_t> decompressed_;
  std::uint64_t unknownIdSamples_ = 0;
  std::uint64_t droppedSamples_ = 0;
  std::uint64_t droppedThreads_ = 0;
  std::size_t threadCount_ = 0;
};

}  // namespace

// Reads only the leading fields, so the start of a file is enough. Whether the sections lie inside
// the file is left to Decoder::run().
Status KvPerfDataCheckHeader(std::span<const std::uint8_t> head) {
  auto refuse = [](const std::string& why) { return Status::Error("check perf.data header", why, EINVAL); };
  if (head.size() < 8) {
    return refuse("not a perf.data file (" + std::to_string(head.size()) + " bytes, too short for a header)");
  }
  if (std::memcmp(head.data(), kMagic, 8) != 0) {
    if (head.size() >= 8 && std::memcmp(head.data(), kSwappedMagic, 8) == 0) {
      return refuse("a perf.data file of the other byte order");
    }
    return refuse("not a perf.data file (no PERFILE2 magic)");
  }
  // Comes before the length test, which would refuse a short pipe trace as cut off.
  if (head.size() >= 16 && LoadU64(head.data() + 8) == kPipeHeaderSize)
    return Status::Ok();  // written to a pipe
  if (head.size() < kKvPerfDataHeaderSize) return refuse("the perf.data header is cut short");
  if (LoadU64(head.data() + 8) != kKvPerfDataHeaderSize)
    return refuse("the perf.data header has an unknown size");
  std::uint64_t attrSize = LoadU64(head.data() + 16);
  // Accepts 80 to 4112 in steps of 8, as 16 bytes of each entry locate the ids. The smallest value
  // leaves exactly the 64-byte attribute.
  if (attrSize < kAttrSizeVer0 + 16 || attrSize > kMaxAttrSize + 16 || attrSize % 8 != 0) {
    return refuse("the perf.data header has an implausible attribute size");
  }
  return Status::Ok();
}

std::string KvPerfDataLostShare(const KvPerfDataTrace& trace) {
  // Added as doubles, so a lost count near the 64-bit limit cannot wrap. With 1 lost and 199 kept,
  // the text is "1 sample (0.5% of the samples taken)".
  double taken = static_cast<double>(trace.lostSamples) + static_cast<double>(trace.samples.size());
  char share[32];
  std::snprintf(share, sizeof share, "%.1f%%",
                taken > 0 ? 100.0 * static_cast<double>(trace.lostSamples) / taken : 0.0);
  return std::to_string(trace.lostSamples) + (trace.lostSamples == 1 ? " sample" : " samples") + " (" +
         share + " of the samples taken)";
}

bool KvPerfDataEventCountsCpuTime(const KvPerfDataEvent& event) {
  constexpr std::uint32_t kTypeSoftware = 1;
  constexpr std::uint64_t kCpuClock = 0, kTaskClock = 1;
  // The type must match too, because the same config numbers stand for other events under another
  // type.
  return event.type == kTypeSoftware && (event.config == kCpuClock || event.config == kTaskClock);
}

const KvPerfDataTask* KvPerfDataLastTask(const KvPerfDataTrace& trace, std::int32_t pid) {
  // Tasks are appended as they are made, so searching backwards finds the pid's latest generation
  // first. The result points into the trace, and is null for a pid that has no task.
  for (auto it = trace.tasks.rbegin(); it != trace.tasks.rend(); ++it) {
    if (it->pid == pid) return &*it;
  }
  return nullptr;
}

StatusOr<KvPerfDataTrace> KvPerfDataParse(std::span<const std::uint8_t> file,
                                          const KvPerfDataStackUnwinder& unwinder) {
  auto malformed = [](const std::string& what) { return Status::Error("parse perf.data", what, EINVAL); };
  // The same limit is applied separately to the decompressed records in decompress().
  if (file.size() > kKvPerfDataMaxFileSize) {
    return malformed("the file is larger than " + std::to_string(kKvPerfDataMaxFileSize) + " bytes");
  }
  // The decoder only views the file, so the bytes must stay valid until run() returns.
  Decoder decoder(file, unwinder);
  std::optional<KvPerfDataTrace> trace = decoder.run();
  if (!trace) return malformed(decoder.error());
  return std::move(*trace);
}
