/*
 * Compresses batches of records into gzip members, appends them to a segment, and reads a segment
 * back. Reading is driven by next(), which decodes from output_ and calls inflateMore() when the
 * bytes there do not hold a whole record. inflateMore() refills input_ from the file and inflates
 * one block at a time. Both sides count decompressed bytes from the start of the segment, so
 * noteRecordEnd() can match the member ends that inflateMore() queues against the ends of records,
 * and so move wholeEnd_.
 */
#include "platform/qorrin/StoreSegment.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "platform/sys/Check.h"

namespace qorrin {
namespace {

constexpr int kGzipWindowBits = 15 + 16;  // deflate with a gzip header and trailer
constexpr std::size_t kInputBlockBytes = 64 * 1024;
constexpr std::size_t kOutputBlockBytes = 64 * 1024;
// The largest 64-bit value, 18446744073709551615, has exactly 20 digits, so no time is cut.
constexpr std::size_t kTimeDigits = 20;
constexpr const char* kSegmentSuffix = ".gz";

}  // namespace

std::string FormatSegmentName(const SegmentName& name) {
  HV_CHECK(name.ring < std::size(kSegmentRingNames), "segment ring %zu unknown", name.ring);
  char digits[kTimeDigits + 1];
  // Zero padding makes text order equal to number order: ring 0 with time 1500 gives
  // "ordinary-00000000000000001500.gz".
  std::snprintf(digits, sizeof digits, "%020" PRIu64, name.firstTime);
  return std::string(kSegmentRingNames[name.ring]) + "-" + digits + kSegmentSuffix;
}

std::optional<SegmentName> ParseSegmentName(const std::string& file) {
  for (std::size_t ring = 0; ring < std::size(kSegmentRingNames); ++ring) {
    const std::string prefix = std::string(kSegmentRingNames[ring]) + "-";
    // The exact length comes first because the later compare and substr use fixed positions. An
    // "ordinary" name has 9 + 20 + 3 = 32 characters, an "io" name 26.
    if (file.size() != prefix.size() + kTimeDigits + std::strlen(kSegmentSuffix)) continue;
    if (file.compare(0, prefix.size(), prefix) != 0) continue;
    if (file.compare(prefix.size() + kTimeDigits, std::string::npos, kSegmentSuffix) != 0) continue;
    const std::string digits = file.substr(prefix.size(), kTimeDigits);
    // strtoull alone would also take leading spaces or a sign.
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    // Twenty digits can exceed 64 bits, as 99999999999999999999 does, and strtoull tells that
    // apart from a real maximum only through errno.
    errno = 0;
    char* end = nullptr;
    const unsigned long long time = std::strtoull(digits.c_str(), &end, 10);
    if (errno != 0 || end != digits.c_str() + digits.size()) return std::nullopt;
    return SegmentName{ring, time};
  }
  return std::nullopt;
}

std::vector<std::uint8_t> CompressMember(std::span<const std::uint8_t> records) {
  z_stream stream{};
  HV_CHECK(deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY) ==
               Z_OK,
           "deflateInit2 refused the store's fixed parameters");
  // Output space of at least deflateBound lets a single Z_FINISH call complete the member, which
  // the check below relies on.
  std::vector<std::uint8_t> member(deflateBound(&stream, records.size()) + 64);
  stream.next_in = const_cast<Bytef*>(records.data());
  stream.avail_in = static_cast<uInt>(records.size());
  stream.next_out = member.data();
  stream.avail_out = static_cast<uInt>(member.size());
  const int result = deflate(&stream, Z_FINISH);
  HV_CHECK(result == Z_STREAM_END, "deflate into its own bound did not finish: %d", result);
  member.resize(stream.total_out);
  deflateEnd(&stream);
  return member;
}

// sizeBefore must be the file's current end: it is both where writing starts and what a failure
// cuts back to. A short write continues from done.
Status AppendMember(int fd, std::uint64_t sizeBefore, std::span<const std::uint8_t> member) {
  std::size_t done = 0;
  while (done < member.size()) {
    const ssize_t wrote =
        ::pwrite(fd, member.data() + done, member.size() - done, static_cast<off_t>(sizeBefore + done));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      // The status is built before ftruncate, which may overwrite errno. A write of zero bytes
      // sets no errno, so it is reported as ENOSPC.
      Status failed = Status::FromErrno("pwrite", "store segment");
      if (wrote == 0) failed = Status::Error("pwrite", "store segment", ENOSPC);
      (void)::ftruncate(fd, static_cast<off_t>(sizeBefore));
      return failed;
    }
    done += static_cast<std::size_t>(wrote);
  }
  return Status::Ok();
}

SegmentReader::SegmentReader(int fd, std::uint64_t limit) : fd_(fd), limit_(limit) {
  streamReady_ = inflateInit2(&stream_, kGzipWindowBits) == Z_OK;
  // A constructor cannot return a status, so the first next() reports the failure.
  if (!streamReady_) failed_ = Step::kCorrupt;
}

SegmentReader::~SegmentReader() {
  if (streamReady_) inflateEnd(&stream_);
}

SegmentReader::Step SegmentReader::next() {
  while (true) {
    // Taken anew on each pass, since inflateMore() moves and grows output_.
    const std::span<const std::uint8_t> pending(output_.data() + outputAt_, output_.size() - outputAt_);
    if (!pending.empty()) {
      KvMicrokestromDecoded decoded = KvDecodeMicrokestromRecord(pending);
      if (decoded.status == KvMicrokestromDecodeStatus::kRecord) {
        outputAt_ += decoded.length;
        record_ = std::move(decoded.record);
        noteRecordEnd();
        return Step::kRecord;
      }
      if (decoded.status != KvMicrokestromDecodeStatus::kNeedMore) return Step::kCorrupt;
    }
    if (!inflateMore()) {
      if (failed_) return *failed_;
      // Only the length of pending is used here, because inflateMore() may already have moved the
      // bytes it pointed at.
      return pending.empty() && !inMember_ ? Step::kEnd : Step::kTorn;
    }
  }
}

// Retires every queued member end the records have reached; the queue is in ascending order. With
// a member ending at decompressed byte 100, a record ending at 100 moves wholeEnd_ there, while
// one running from 90 to 120 drops the entry and leaves wholeEnd_ alone.
void SegmentReader::noteRecordEnd() {
  const std::uint64_t decoded = outputBase_ + outputAt_;
  std::size_t passed = 0;
  while (passed < memberEnds_.size() && memberEnds_[passed].output <= decoded) {
    // A member boundary inside a record does not count: only one that the
    // records end at is a place the segment can be cut.
    if (memberEnds_[passed].output == decoded) wholeEnd_ = memberEnds_[passed].input;
    ++passed;
  }
  memberEnds_.erase(memberEnds_.begin(), memberEnds_.begin() + static_cast<std::ptrdiff_t>(passed));
}

// True means progress, not necessarily new output: a call may consume only part of a gzip header.
bool SegmentReader::inflateMore() {
  if (failed_) return false;
  if (outputAt_ > 0) {
    output_.erase(output_.begin(), output_.begin() + static_cast<std::ptrdiff_t>(outputAt_));
    // Moving the dropped count into outputBase_ keeps outputBase_ + outputAt_ unchanged, and
    // member ends are compared with that sum.
    outputBase_ += outputAt_;
    outputAt_ = 0;
  }
  // input_ is replaced only once zlib has used it up, since next_in points into it.
  if (stream_.avail_in == 0) {
    if (fileAt_ >= limit_) return false;
    input_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kInputBlockBytes, limit_ - fileAt_)));
    ssize_t got;
    do {
      got = ::pread(fd_, input_.data(), input_.size(), static_cast<off_t>(fileAt_));
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
      // A file cut shorter than the limit (or unreadable) ends where it ends.
      if (got < 0) failed_ = Step::kCorrupt;
      // At a plain end of file failed_ stays empty, and next() chooses between kEnd and kTorn.
      return false;
    }
    fileAt_ += static_cast<std::uint64_t>(got);
    stream_.next_in = input_.data();
    stream_.avail_in = static_cast<uInt>(got);
  }
  const std::size_t had = output_.size();
  output_.resize(had + kOutputBlockBytes);
  stream_.next_out = output_.data() + had;
  stream_.avail_out = static_cast<uInt>(kOutputBlockBytes);
  inMember_ = true;
  const int result = inflate(&stream_, Z_NO_FLUSH);
  output_.resize(had + (kOutputBlockBytes - stream_.avail_out));
  if (result == Z_STREAM_END) {
    // Input that zlib has not taken belongs to the next member: with fileAt_ at 65536 and 536
    // bytes left, this one ended at 65000.
    const std::uint64_t inputEnd = fileAt_ - stream_.avail_in;
    memberEnds_.push_back({outputBase_ + output_.size(), inputEnd});
    // With no output waiting, no later record would end at this boundary, so it is noted now. This
    // happens when the gzip trailer arrives after the last record was decoded.
    if (output_.size() == outputAt_) noteRecordEnd();
    // The reset keeps next_in and avail_in, so the next member starts from the leftover input.
    inflateReset(&stream_);
    inMember_ = false;
    return true;
  }
  // Z_BUF_ERROR only means that this call could make no progress; it does not damage the stream.
  if (result == Z_OK || result == Z_BUF_ERROR) return true;
  failed_ = Step::kCorrupt;
  return false;
}

}  // namespace qorrin
