// The collector store's segment files: their names, how a flush becomes a
// gzip member, and how a segment is read back one record at a time.
//
// A segment is a sequence of complete gzip members, one per flush; their
// decompressed concatenation is a microkestrom stream. A collector killed
// while writing leaves a partial member at the end, which a reader reports
// as torn so the store can cut it off.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/calyxon/KvMicrokestromRecord.h"
#include "platform/sys/Status.h"

namespace qorrin {

// "ordinary-<first monotonic ns, 20 digits>.gz": the ring, and an order that
// sorting the names gives.
struct SegmentName {
  std::size_t ring = 0;  // an index into kSegmentRingNames
  std::uint64_t firstTime = 0;
  friend bool operator==(const SegmentName&, const SegmentName&) = default;
};
inline constexpr const char* kSegmentRingNames[] = {"ordinary", "io"};

std::string FormatSegmentName(const SegmentName& name);
// None for a name the store does not write.
std::optional<SegmentName> ParseSegmentName(const std::string& file);

// records as one complete gzip member.
std::vector<std::uint8_t> CompressMember(std::span<const std::uint8_t> records);

// Appends bytes at the end of fd; on failure cuts the file back to its size
// before, so no partial member stays behind a later one.
Status AppendMember(int fd, std::uint64_t sizeBefore, std::span<const std::uint8_t> member);

// Streams the records of one segment from an open descriptor, reading its
// first `limit` bytes with pread (a writer may append meanwhile; what it adds
// past the limit is not read). Memory stays within a block of input and one
// record of output, however large the segment.
class SegmentReader {
 public:
  enum class Step {
    kRecord,   // the next record is in record()
    kEnd,      // the data ended at the end of a member
    kTorn,     // the data ended inside a member or a record
    kCorrupt,  // the data is not gzip, or not records
  };
  SegmentReader(int fd, std::uint64_t limit);
  ~SegmentReader();
  SegmentReader(const SegmentReader&) = delete;
  SegmentReader& operator=(const SegmentReader&) = delete;

  Step next();
  const KvMicrokestromRecord& record() const { return record_; }
  // Where the last member whose records all ended with it ends: what of the
  // segment is whole.
  std::uint64_t wholeEnd() const { return wholeEnd_; }

 private:
  // More decompressed bytes; false at the end of the input or on an error
  // (then failed_ says which).
  bool inflateMore();
  void noteRecordEnd();

  struct MemberEnd {
    std::uint64_t output;  // decompressed bytes up to the member's end
    std::uint64_t input;   // its end in the file
  };

  int fd_;
  std::uint64_t limit_;
  std::uint64_t fileAt_ = 0;
  z_stream stream_{};
  bool streamReady_ = false;
  bool inMember_ = false;
  std::optional<Step> failed_;
  std::vector<std::uint8_t> input_;
  std::vector<std::uint8_t> output_;
  std::size_t outputAt_ = 0;
  std::uint64_t outputBase_ = 0;  // decompressed bytes dropped from the front of output_
  std::vector<MemberEnd> memberEnds_;
  std::uint64_t wholeEnd_ = 0;
  KvMicrokestromRecord record_;
};

}  // namespace qorrin
