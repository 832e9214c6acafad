/*
 * Turns the image lines of a report into records of a binary and its address range, and finds the
 * record a frame line falls in together with the frame's offset into it. Sections are read ahead
 * of the caller, whose reader keeps its position, and one record is made per usable line. A first
 * pass can store lists under the file offset its read began at; a later pass gets them back if it
 * starts at that offset, and reads the file otherwise. Frame lines find their image by list
 * position in condensed reports, and by address, then UUID or name, in full ones.
 */
#include "textreport/HvLoadInfo.h"

#include <algorithm>
#include <cinttypes>

#include "core/Assert.h"
#include "core/Log.h"

namespace textreport {
namespace {

// Matched but empty text becomes none. Otherwise version(), which prefers the line's text, would
// answer with an empty string rather than ask the binary.
std::optional<std::string> NonEmpty(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

}  // namespace

HvLoadInfo::HvLoadInfo(std::shared_ptr<KvBinary> binary, bool isKernel, std::uint64_t startAddress,
                       std::uint64_t endAddress, std::optional<std::string> bundleId,
                       std::optional<std::string> name, std::optional<std::string> version,
                       std::optional<std::string> segmentName)
    : binary_(std::move(binary)),
      isKernel_(isKernel),
      startAddress_(startAddress),
      endAddress_(endAddress),
      bundleId_(std::move(bundleId)),
      name_(std::move(name)),
      version_(std::move(version)),
      segmentName_(std::move(segmentName)) {}

std::optional<std::string> HvLoadInfo::bundleId() const {
  if (binary_) {
    if (auto id = binary_->bundleIdentifier()) return id;
  }
  return bundleId_;
}

std::optional<std::string> HvLoadInfo::name() const {
  if (binary_) {
    if (auto name = binary_->name()) return name;
  }
  return name_;
}

// Here the line's own text wins, unlike for the id and the name. Without it the binary's versions
// are joined: short 1.2 and long 345 give "1.2 (345)", long alone gives "(345)" and short alone
// "1.2".
std::optional<std::string> HvLoadInfo::version() const {
  if (version_) return version_;
  if (!binary_) return std::nullopt;
  std::optional<std::string> shortVersion = binary_->bundleShortVersion();
  std::optional<std::string> longVersion = binary_->bundleVersion();
  if (!longVersion) longVersion = binary_->binaryVersion();
  if (!shortVersion && !longVersion) return std::nullopt;
  if (!longVersion) return shortVersion;
  if (!shortVersion) return "(" + *longVersion + ")";
  return *shortVersion + " (" + *longVersion + ")";
}

std::string HvLoadInfo::debugDescription() const {
  char addresses[64];
  std::snprintf(addresses, sizeof addresses, " @ 0x%" PRIx64 "-0x%" PRIx64, startAddress_, endAddress_);
  return (binary_ ? binary_->debugDescription() : std::string("(null)")) + " " +
         segmentName_.value_or("(null)") + addresses;
}

std::optional<KvUuid> UUIDFromString(const std::string& text) {
  // 36 characters that are not the standard form still go on to the next step: they may be 32
  // digits with four more characters behind them.
  if (text.size() == 36) {
    if (auto uuid = KvUuid::FromString(text)) return uuid;
  }
  if (text.size() < 32) return std::nullopt;
  std::string joined = text.substr(0, 8) + "-" + text.substr(8, 4) + "-" + text.substr(12, 4) + "-" +
                       text.substr(16, 4) + "-" + text.substr(20, 12);
  return KvUuid::FromString(joined);
}

std::shared_ptr<const HvLoadInfo> ParseLoadInfoLine(const LineMatcher& match, int lineNumber,
                                                    bool condensed) {
  HV_ASSERT(match.has(Group::kBinaryUuid), "%s: No uuid in load info (%d: %s)", "binaryUuid", lineNumber,
            match.line().c_str());
  std::optional<KvUuid> uuid = UUIDFromString(match.text(Group::kBinaryUuid));
  if (!uuid) return nullptr;
  std::optional<std::string> pathText = NonEmpty(match.optText(Group::kBinaryPath));
  std::string absolutePath;
  // Only an absolute path goes into the lookup. Other path text, such as a bare file name, is left
  // for the next step. The index is valid because NonEmpty has turned empty text into none.
  if (pathText && (*pathText)[0] == '/') absolutePath = *pathText;
  std::shared_ptr<KvBinary> binary = KvBinary::binaryWithUUID(*uuid, absolutePath);
  // The object is shared by the records of one UUID, so this fallback path is added just when it
  // has no path yet.
  if (!binary->path() && pathText) binary->addPath(*pathText);
  // Condensed lines leave both at zero; their frames are matched by index, so the addresses take
  // no part in it.
  std::uint64_t start = 0, end = 0;
  if (!condensed) {
    start = match.hex(Group::kStartAddress);
    end = match.hex(Group::kEndAddress);
  }
  return std::make_shared<HvLoadInfo>(std::move(binary), match.has(Group::kKernelDot), start, end,
                                      NonEmpty(match.optText(Group::kBundleIdentifier)),
                                      condensed ? std::nullopt : NonEmpty(match.optText(Group::kName)),
                                      NonEmpty(match.optText(Group::kVersion)),
                                      NonEmpty(match.optText(Group::kSegmentName)));
}

namespace {

// The image lines up to the end of a section, the section's marker line
// first looked for unless inSection.
std::optional<LoadInfoList> CopyLoadInfos(LineReader& reader, int startLineNumber, LineMatcher& imageMatcher,
                                          bool condensed, bool inSection,
                                          std::vector<off_t>* imageLineStarts) {
  LoadInfoList list;
  // In the callback tell() is already past the line handed over, so the value saved from the call
  // before is where that line starts: reading from 100 with a first line of 20 bytes gives
  // lineStart 100 and next 120.
  off_t next = reader.tell();
  LookaheadLines(reader, startLineNumber, [&](std::string_view line, int lineNumber, bool& stop) {
    const off_t lineStart = next;
    next = reader.tell();
    if (!inSection) {
      if (line.find(kBinaryImagesMarker) != std::string_view::npos) inSection = true;
      return;
    }
    bool valid = imageMatcher.setLine(line);
    if (valid && imageMatcher.matches(PatternKind::kLoadInfo)) {
      // Noted before the line is parsed, so a line whose UUID cannot be read is still among the
      // starts although it adds no record.
      if (imageLineStarts) imageLineStarts->push_back(lineStart);
      if (condensed) {
        HV_ASSERT(imageMatcher.has(Group::kBinaryIndex), "%s: Parsing halvork text: No binary index (%d: %s)",
                  "binaryIndex", lineNumber, imageMatcher.line().c_str());
        std::uint64_t index = imageMatcher.decimal(Group::kBinaryIndex);
        // Condensed frame lines use the index as a position in this list, so both must agree. A
        // line skipped for its UUID breaks the count: after 0 and a skipped 1, index 2 meets a
        // list of one and the section is given up.
        if (index != list.size()) {
          Log(LogLevel::kError,
              "Parsing halvork text: corrupt condensed file, binary at position %lu has index %lu (%d: %s)",
              static_cast<unsigned long>(list.size()), static_cast<unsigned long>(index), lineNumber,
              imageMatcher.line().c_str());
          // Makes the result none rather than the part of the list read so far.
          inSection = false;
          stop = true;
          return;
        }
      }
      auto record = ParseLoadInfoLine(imageMatcher, lineNumber, condensed);
      if (record) {
        list.push_back(std::move(record));
        return;
      }
    } else if (line.empty()) {
      if (list.empty()) {
        Log(LogLevel::kInfo, "Parsing halvork text: No load infos, ended at line (%d: %s)", lineNumber,
            imageMatcher.line().c_str());
      }
      stop = true;
      return;
    }
    Log(LogLevel::kError, "Parsing halvork text: Unexpected line in load infos, ignoring (%d: %s)",
        lineNumber, imageMatcher.line().c_str());
  });
  // False when no marker came or a condensed index was out of order. A section cut off by the end
  // of the file still gives its list.
  if (!inSection) return std::nullopt;
  return list;
}

}  // namespace

std::optional<LoadInfoList> CopyNextLoadInfos(LineReader& reader, int startLineNumber,
                                              LineMatcher& imageMatcher, bool condensed,
                                              std::vector<off_t>* imageLineStarts) {
  return CopyLoadInfos(reader, startLineNumber, imageMatcher, condensed, false, imageLineStarts);
}

std::optional<LoadInfoList> LoadInfoSections::read(LineReader& reader, int startLineNumber,
                                                   LineMatcher& imageMatcher, bool condensed) {
  const off_t start = reader.tell();
  Section section;
  section.list =
      CopyNextLoadInfos(reader, startLineNumber, imageMatcher, condensed, &section.imageLineStarts);
  // A read that failed is not kept: the next pass reads again and fails the same way.
  if (reader.failure() != LineReader::Result::kLine) return section.list;
  // Copied before the section moves into the map: the caller needs it now and take later. The
  // records themselves are shared.
  std::optional<LoadInfoList> list = section.list;
  byStart_.insert_or_assign(start, std::move(section));
  return list;
}

void LoadInfoSections::keepSectionAfterMarker(LineReader& reader, off_t from, int markerLineNumber,
                                              LineMatcher& imageMatcher, bool condensed) {
  // The marker is already behind the reader, so the section counts as begun; looking for a marker
  // would run on to the following section.
  Section section;
  section.list =
      CopyLoadInfos(reader, markerLineNumber, imageMatcher, condensed, true, &section.imageLineStarts);
  if (reader.failure() != LineReader::Result::kLine) return;
  byStart_.insert_or_assign(from, std::move(section));
}

void LoadInfoSections::keepNone(LineReader& reader, off_t from) {
  if (reader.failure() != LineReader::Result::kLine) return;
  // A Section without a list makes take answer none at once instead of searching the rest of the
  // file.
  byStart_.insert_or_assign(from, Section{});
}

std::optional<LoadInfoList> LoadInfoSections::take(LineReader& reader, int startLineNumber,
                                                   LineMatcher& imageMatcher, bool condensed,
                                                   std::vector<off_t>& imageLineStarts) {
  auto kept = byStart_.find(reader.tell());
  if (kept == byStart_.end()) {
    return CopyNextLoadInfos(reader, startLineNumber, imageMatcher, condensed, &imageLineStarts);
  }
  imageLineStarts.insert(imageLineStarts.end(), kept->second.imageLineStarts.begin(),
                         kept->second.imageLineStarts.end());
  std::optional<LoadInfoList> list = std::move(kept->second.list);
  // The list has been moved out, so the entry must go; a second take from this offset reads the
  // file.
  byStart_.erase(kept);
  return list;
}

std::shared_ptr<const HvLoadInfo> LoadInfoForFrameLine(const LineMatcher& match, int lineNumber,
                                                       const LoadInfoList* loadInfos, bool condensed,
                                                       std::uint64_t& offset) {
  // Set first, so that each return without an image leaves the offset defined.
  offset = kNone;
  const char* line = match.line().c_str();
  if (condensed) {
    if (!match.has(Group::kBinaryIndex)) return nullptr;
    std::uint64_t index = match.decimal(Group::kBinaryIndex);
    std::size_t count = loadInfos ? loadInfos->size() : 0;
    if (index >= count) {
      Log(LogLevel::kError,
          "Parsing halvork text: corrupt condensed file, frame line has out-of-bounds binary index %lu (%lu "
          "binaries) (%d: %s)",
          static_cast<unsigned long>(index), static_cast<unsigned long>(count), lineNumber, line);
      return nullptr;
    }
    HV_ASSERT(match.has(Group::kOffsetIntoBinary),
              "%s: load info has binary but no offset into binary (%d: %s)", "offsetIntoBinary", lineNumber,
              line);
    offset = match.decimal(Group::kOffsetIntoBinary);
    return (*loadInfos)[index];
  }
  bool namesBinary = match.has(Group::kBinaryName) || match.has(Group::kBinaryUuid);
  if (match.has(Group::kAddress)) {
    std::uint64_t address = match.hex(Group::kAddress);
    std::shared_ptr<const HvLoadInfo> found;
    if (loadInfos) {
      // Needs the records in ascending order of start address. With images at 0x1000-0x2000 and
      // 0x3000-0x4000, address 0x1800 stops at the second, steps back to the first and gets offset
      // 0x800; 0x2000 gets no image, as the end is exclusive. An end of 0 leaves the range open.
      auto it = std::lower_bound(loadInfos->begin(), loadInfos->end(), address,
                                 [](const std::shared_ptr<const HvLoadInfo>& record, std::uint64_t key) {
                                   return (record ? record->startAddress() : 0) < key;
                                 });
      if (it != loadInfos->end() && *it && (*it)->startAddress() == address) {
        found = *it;
      } else if (it != loadInfos->begin()) {
        const auto& before = *(it - 1);
        if (before && (before->endAddress() == 0 || before->endAddress() > address)) found = before;
      }
    }
    if (!found) {
      if (namesBinary) {
        Log(LogLevel::kError, "Parsing halvork text: Unable to find load info for (%d: %s)", lineNumber,
            line);
      }
      return nullptr;
    }
    offset = address - found->startAddress();
    return found;
  }
  if (!namesBinary) return nullptr;
  bool byUuid = match.has(Group::kBinaryUuid);
  std::string key = match.text(byUuid ? Group::kBinaryUuid : Group::kBinaryName);
  std::optional<KvUuid> uuid;
  if (byUuid) {
    uuid = UUIDFromString(key);
    if (!uuid) {
      Log(LogLevel::kDefault, "Parsing halvork text: unable to parse UUID %s in line (%d: %s)", key.c_str(),
          lineNumber, line);
      return nullptr;
    }
    key = uuid->UUIDString();
  }
  const char* what = byUuid ? "UUID" : "name";
  std::shared_ptr<const HvLoadInfo> found;
  if (loadInfos) {
    for (const auto& record : *loadInfos) {
      if (!record || !record->binary()) continue;
      bool same = byUuid ? record->binary()->uuid() == *uuid : record->binary()->name() == key;
      if (!same) continue;
      // The first match is kept. The search goes on just to learn whether a second one exists,
      // which is logged once before the loop ends.
      if (!found) {
        found = record;
        continue;
      }
      std::string chosen = found->binary()->UUIDString();
      if (found->segmentName()) {
        Log(LogLevel::kDefault,
            "Parsing halvork text: No address for frame line, and binary %s %s matches multiple load infos, "
            "assuming %s segment %s (%d: %s)",
            what, key.c_str(), chosen.c_str(), found->segmentName()->c_str(), lineNumber, line);
      } else {
        Log(LogLevel::kDefault,
            "Parsing halvork text: No address for frame line, and binary %s %s matches multiple load infos, "
            "assuming %s (%d: %s)",
            what, key.c_str(), chosen.c_str(), lineNumber, line);
      }
      break;
    }
  }
  if (!found) {
    Log(LogLevel::kError,
        "Parsing halvork text: No matching binary for frame line with binary %s %s! (%d: %s)", what,
        key.c_str(), lineNumber, line);
    return nullptr;
  }
  HV_ASSERT(match.has(Group::kOffsetIntoBinary),
            "%s: frame regex returned binary but no offset into binary (%d: %s)", "offsetIntoBinary",
            lineNumber, line);
  offset = match.decimal(Group::kOffsetIntoBinary);
  return found;
}

}  // namespace textreport
