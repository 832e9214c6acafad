// One binary image of a report's process section, and the matching of frame
// lines to the images of their section.
//
// Records are immutable and shared (shared_ptr) between the current list and
// whoever remembers one; lists are replaced, never edited, at each
// "Binary Images:" line of a full report.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/calyxon/KvBinary.h"
#include "platform/calyxon/KvUuid.h"
#include "textreport/LineGrammar.h"
#include "textreport/LineReader.h"

namespace textreport {

class HvLoadInfo {
 public:
  HvLoadInfo(std::shared_ptr<KvBinary> binary, bool isKernel, std::uint64_t startAddress,
             std::uint64_t endAddress, std::optional<std::string> bundleId, std::optional<std::string> name,
             std::optional<std::string> version, std::optional<std::string> segmentName);

  // The binary's own facts first, then what the line said.
  std::optional<std::string> bundleId() const;
  std::optional<std::string> name() const;
  std::optional<std::string> version() const;
  bool isKernel() const { return isKernel_; }
  const std::shared_ptr<KvBinary>& binary() const { return binary_; }
  const std::optional<std::string>& segmentName() const { return segmentName_; }
  std::uint64_t startAddress() const { return startAddress_; }
  std::uint64_t endAddress() const { return endAddress_; }
  std::string debugDescription() const;

 private:
  std::shared_ptr<KvBinary> binary_;
  bool isKernel_;
  std::uint64_t startAddress_;
  std::uint64_t endAddress_;
  std::optional<std::string> bundleId_;
  std::optional<std::string> name_;
  std::optional<std::string> version_;
  std::optional<std::string> segmentName_;
};

using LoadInfoList = std::vector<std::shared_ptr<const HvLoadInfo>>;

// Text of a UUID as reports write it: the standard form, or 32 or more
// characters whose first 32 are the digits. None otherwise.
std::optional<KvUuid> UUIDFromString(const std::string& text);

// The next "Binary Images:" section from the reader's position (which it
// keeps), lines numbered on from startLineNumber. None when there is no
// further section or a condensed section is out of order; an empty list for
// a section without images. Uses its own matcher, so callers' matches stay.
// imageLineStarts, when given, gets the file offset of each line that
// matched the image pattern, in order.
std::optional<LoadInfoList> CopyNextLoadInfos(LineReader& reader, int startLineNumber,
                                              LineMatcher& imageMatcher, bool condensed,
                                              std::vector<off_t>* imageLineStarts = nullptr);

// The image lists of one file as a pass over it read them, by where each read
// began, for a later pass over the same file to take instead of reading
// them again (the image lines are the costliest lines to match). Reading an
// image list again would give the same list and leave the binaries as they
// are, so taking it changes nothing but the time.
class LoadInfoSections {
 public:
  // CopyNextLoadInfos from the reader's position, kept for a later take.
  std::optional<LoadInfoList> read(LineReader& reader, int startLineNumber, LineMatcher& imageMatcher,
                                   bool condensed);
  // For a pass that reads every line itself: keeps the section after the
  // marker line just read (numbered markerLineNumber) as what a read from
  // `from` gives, the marker being the first after it.
  void keepSectionAfterMarker(LineReader& reader, off_t from, int markerLineNumber, LineMatcher& imageMatcher,
                              bool condensed);
  // Keeps that a read from `from` finds no further section.
  void keepNone(LineReader& reader, off_t from);
  // What a read from the reader's position gave, or a new read; the kept
  // list is given up.
  std::optional<LoadInfoList> take(LineReader& reader, int startLineNumber, LineMatcher& imageMatcher,
                                   bool condensed, std::vector<off_t>& imageLineStarts);

 private:
  struct Section {
    std::optional<LoadInfoList> list;
    std::vector<off_t> imageLineStarts;
  };
  std::unordered_map<off_t, Section> byStart_;
};

// One image line that matched the image pattern; none when its UUID text is
// no UUID (the caller skips the line).
std::shared_ptr<const HvLoadInfo> ParseLoadInfoLine(const LineMatcher& match, int lineNumber, bool condensed);

// The image a frame line (matched by the frame pattern) falls in, and the
// frame's offset into it (kNone when there is no image). Logs what the
// report got wrong; never stops the parse.
std::shared_ptr<const HvLoadInfo> LoadInfoForFrameLine(const LineMatcher& match, int lineNumber,
                                                       const LoadInfoList* loadInfos, bool condensed,
                                                       std::uint64_t& offset);

}  // namespace textreport
