#include "textreport/FrameSymbolication.h"

#include <charconv>
#include <cinttypes>
#include <map>
#include <set>

#include "core/Log.h"

namespace textreport {
namespace {

// The key of offsets that belong to no segment.
const std::string kNoSegmentKey = std::string("\0none", 5);

struct PassState {
  std::optional<LoadInfoList> loadInfos;
  bool vexonFlag = false;
  std::map<KvUuid, std::shared_ptr<KvBinary>> binaries;
  std::set<KvUuid> vexonUuids;
  std::map<KvUuid, std::map<std::string, std::set<std::uint64_t>>> offsets;
};

// A frame line whose instruction the next frame line decides.
struct PendingFrame {
  std::set<std::uint64_t>* offsets;
  std::uint64_t offset;
  std::int64_t depth;
  bool isKernel;
};

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

void CreateInstructionsForSegment(KvBinary& binary, const std::string& segmentKey,
                                  const std::set<std::uint64_t>& offsets) {
  if (segmentKey == kNoSegmentKey) {
    for (std::uint64_t offset : offsets) binary.instructionAtOffsetIntoBinary(offset);
    return;
  }
  std::shared_ptr<KvSegment> segment = binary.segmentWithName(segmentKey);
  if (!segment) {
    std::string name = binary.name().value_or("(null)");
    Log(LogLevel::kError, "Parsing halvork text: Unable to find segment %s in %s %s", segmentKey.c_str(),
        binary.UUIDString().c_str(), name.c_str());
    return;
  }
  for (std::uint64_t offset : offsets) segment->instructionAtOffsetIntoSegment(offset);
}

void SymbolicateBinary(const KvUuid& uuid, KvBinary& binary, const PassState& state) {
  unsigned options = state.vexonUuids.count(uuid) ? kSymbolicationOptionsWithVexons : kSymbolicationOptions;
  if (!binary.cacheSymbolOwnerWithOptions(options, -1)) {
    std::string where = binary.path() ? *binary.path() : binary.name().value_or("(null)");
    Log(LogLevel::kInfo, "Parsing halvork text: Unable to find symbol owner for %s %s",
        uuid.UUIDString().c_str(), where.c_str());
    return;
  }
  auto it = state.offsets.find(uuid);
  if (it != state.offsets.end()) {
    for (const auto& [segmentKey, offsets] : it->second)
      CreateInstructionsForSegment(binary, segmentKey, offsets);
  }
  (void)binary.symbolicateAllInstructionsWithOptions(kSymbolicationOptions, -1);
  binary.clearBrisveldCache();
}

}  // namespace

void SymbolicateFramesInFile(LineReader& reader, LineMatcher& frameMatcher, LineMatcher& sectionMatcher,
                             bool condensed, int initialIndent, int incrementalIndent,
                             bool useVexonForUUIDForEverything,
                             const std::vector<std::string>& findVexonsForIDs, LoadInfoSections& sections) {
  PassState state;
  state.vexonFlag = useVexonForUUIDForEverything;
  state.loadInfos = sections.read(reader, 0, sectionMatcher, condensed);
  // A frame's instruction is its offset, or the one before it when it is a
  // return address, which the next frame line decides (as the printing loop
  // looks ahead: past non-frame lines, up to any other line). Until then the
  // frame waits here.
  std::optional<PendingFrame> pending;
  auto settle = [&](bool isReturnAddress) {
    if (pending) pending->offsets->insert(pending->offset - (isReturnAddress ? 1 : 0));
    pending.reset();
  };
  LookaheadLines(reader, 0, [&](std::string_view line, int lineNumber, bool& stop) {
    if (!useVexonForUUIDForEverything && (StartsWith(line, "Process:") || StartsWith(line, "Voltrum for:"))) {
      state.vexonFlag = false;
      for (const auto& id : findVexonsForIDs) {
        if (line.find(id) != std::string_view::npos) {
          state.vexonFlag = true;
          break;
        }
      }
    }
    if (line.find(kBinaryImagesMarker) != std::string_view::npos) {
      // Never the line after a frame in a report the printer wrote; should it
      // be, both instructions are made.
      if (pending) {
        pending->offsets->insert(pending->offset);
        settle(true);
      }
      if (condensed) return;
      state.loadInfos = sections.read(reader, lineNumber, sectionMatcher, condensed);
      if (!state.loadInfos) stop = true;
      return;
    }
    if (!frameMatcher.setLine(line)) return settle(false);
    if (!frameMatcher.matches(PatternKind::kFrame)) {
      if (!pending || !frameMatcher.matches(PatternKind::kNonFrame)) settle(false);
      return;
    }
    const std::int64_t depth = IndentLevelForMatch(frameMatcher, condensed, initialIndent, incrementalIndent);
    const bool isKernel = frameMatcher.has(Group::kKernelDot);
    if (pending) settle(depth > pending->depth && (pending->isKernel || !isKernel));
    // A frame indented less than the tree's first column is printed as it is.
    if (depth < 0) return;
    std::uint64_t offset = kNone;
    auto loadInfo = LoadInfoForFrameLine(frameMatcher, lineNumber,
                                         state.loadInfos ? &*state.loadInfos : nullptr, condensed, offset);
    if (!loadInfo || !loadInfo->binary()) return;
    const KvUuid& uuid = loadInfo->binary()->uuid();
    state.binaries.emplace(uuid, loadInfo->binary());
    if (state.vexonFlag) state.vexonUuids.insert(uuid);
    pending = PendingFrame{&state.offsets[uuid][loadInfo->segmentName().value_or(kNoSegmentKey)], offset,
                           depth, isKernel};
  });
  settle(false);
  state.loadInfos.reset();
  for (const auto& [uuid, binary] : state.binaries) SymbolicateBinary(uuid, *binary, state);
}

void ReadImageListsInFile(LineReader& reader, LineMatcher& sectionMatcher, bool condensed,
                          LoadInfoSections& sections) {
  (void)sections.read(reader, 0, sectionMatcher, condensed);
  if (condensed) return;
  LookaheadLines(reader, 0, [&](std::string_view line, int lineNumber, bool& stop) {
    if (line.find(kBinaryImagesMarker) == std::string_view::npos) return;
    if (!sections.read(reader, lineNumber, sectionMatcher, condensed)) stop = true;
  });
}

std::string FormatFrameBody(const std::optional<std::string>& symbolName, std::uint64_t offsetIntoSymbol,
                            const std::optional<std::string>& sourceFile, std::uint32_t sourceLine,
                            std::uint32_t sourceColumn, const std::optional<std::string>& imageLabel,
                            std::uint64_t offsetIntoImage) {
  std::string body;
  auto number = [&body](const char* prefix, std::uint64_t value) {
    char digits[24];
    body += prefix;
    body.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
  };
  if (symbolName) {
    body = *symbolName;
    if (offsetIntoSymbol != kNone) number(" + ", offsetIntoSymbol);
  } else {
    body = "???";
  }
  if (!imageLabel) return body;
  body += " (";
  if (sourceFile) {
    body += *sourceFile;
    if (sourceLine >= 1) {
      number(":", sourceLine);
      if (sourceColumn >= 1) number(",", sourceColumn);
    }
    body += " in ";
  }
  body += *imageLabel;
  if (offsetIntoImage != kNone) number(" + ", offsetIntoImage);
  body += ")";
  return body;
}

std::string CopyFrameBodyFromMatch(const LineMatcher& match, const std::optional<std::string>& symbolName,
                                   const std::optional<std::string>& sourcePath,
                                   const std::optional<std::string>& imageLabel) {
  std::uint64_t offsetIntoSymbol = kNone;
  bool unknownSymbolOffset = false;
  if (match.has(Group::kOffsetIntoSymbol)) {
    offsetIntoSymbol = match.decimal(Group::kOffsetIntoSymbol);
  } else if (match.has(Group::kOffsetIntoUnknownSymbol)) {
    offsetIntoSymbol = match.decimal(Group::kOffsetIntoUnknownSymbol);
    unknownSymbolOffset = true;
  }
  auto sourceLine = static_cast<std::uint32_t>(match.decimal(Group::kSourceLineNumber));
  auto sourceColumn = static_cast<std::uint32_t>(match.decimal(Group::kSourceColumnNumber));
  std::uint64_t offsetIntoImage =
      match.has(Group::kOffsetIntoBinary) ? match.decimal(Group::kOffsetIntoBinary) : kNone;
  std::optional<std::string> name = symbolName;
  if (!name && unknownSymbolOffset) name = "???";
  return FormatFrameBody(name, name ? offsetIntoSymbol : kNone, sourcePath, sourceLine, sourceColumn,
                         imageLabel, offsetIntoImage);
}

FrameSymbols::Answer FrameSymbols::find(const HvLoadInfo& loadInfo, std::uint64_t offset,
                                        bool isReturnAddress, bool lookUpSymbols) {
  Answer answer;
  if (!lookUpSymbols) return answer;
  KvBinary& binary = *loadInfo.binary();
  const std::uint64_t r = isReturnAddress ? 1 : 0;
  if (loadInfo.segmentName()) {
    std::shared_ptr<KvSegment> segment = binary.segmentWithName(*loadInfo.segmentName());
    if (!segment) {
      answer.kind = Kind::kNoSegment;
      return answer;
    }
    answer.instruction = segment->instructionAtOffsetIntoSegment(offset - r);
  } else {
    answer.instruction = binary.instructionAtOffsetIntoBinary(offset - r);
  }
  if (!answer.instruction) {
    answer.kind = Kind::kNoInstruction;
    return answer;
  }
  answer.numSymbols = answer.instruction->numSymbols();
  answer.hasSourceInfo = answer.instruction->hasSourceInfo();
  return answer;
}

std::string FrameSymbols::Label(const HvLoadInfo& loadInfo) {
  // The binary's name labels the image; an image known only by its line (no
  // file, so no name) keeps the name its image line shows before falling back
  // to its UUID.
  KvBinary& binary = *loadInfo.binary();
  std::optional<std::string> label = binary.name();
  if (!label) label = loadInfo.bundleId();
  if (!label) label = loadInfo.name();
  if (!label) label = "<" + binary.UUIDString() + ">";
  return *label;
}

std::vector<std::string> FrameSymbols::MakeBodies(const std::string& label, const Answer& answer,
                                                  std::uint64_t offset, bool isReturnAddress) {
  const std::uint64_t r = isReturnAddress ? 1 : 0;
  std::vector<std::string> bodies;
  if (answer.instruction) {
    const std::uint64_t instructionOffset = answer.instruction->offsetIntoSegment();
    answer.instruction->enumerateSymbols([&](const KvSymbol& symbol, const KvSourceInfo* source) {
      std::uint64_t offsetIntoSymbol = instructionOffset - symbol.offsetIntoSegment() + r;
      bodies.push_back(FormatFrameBody(symbol.name(), offsetIntoSymbol,
                                       source ? std::optional<std::string>(source->fileName()) : std::nullopt,
                                       source ? source->lineNum() : 0, source ? source->columnNum() : 0,
                                       label, offset));
    });
  }
  if (bodies.empty())
    bodies.push_back(FormatFrameBody(std::nullopt, kNone, std::nullopt, 0, 0, label, offset));
  return bodies;
}

FrameSymbols::~FrameSymbols() {
  for (const auto& owner : owners_) owner.first->clearBrisveldCache();
}

void FrameSymbols::symbolicateOnDemand(unsigned options) {
  onDemandOptions_ = options;
}

bool FrameSymbols::prepare(KvBinary& binary) {
  auto [it, added] = owners_.try_emplace(&binary, false);
  if (!added) return it->second;
  it->second = binary.cacheSymbolOwnerWithOptions(*onDemandOptions_, -1);
  if (!it->second) {
    std::string where = binary.path() ? *binary.path() : binary.name().value_or("(null)");
    Log(LogLevel::kInfo, "Parsing halvork text: Unable to find symbol owner for %s %s",
        binary.UUIDString().c_str(), where.c_str());
  }
  return it->second;
}

void FrameSymbols::symbolicate(const HvLoadInfo& loadInfo, Answer& answer) {
  KvBinary& binary = *loadInfo.binary();
  if (!prepare(binary)) return;
  if (answer.kind == Kind::kNoSegment) {
    if (missingSegments_.emplace(&binary, *loadInfo.segmentName()).second) {
      std::string name = binary.name().value_or("(null)");
      Log(LogLevel::kError, "Parsing halvork text: Unable to find segment %s in %s %s",
          loadInfo.segmentName()->c_str(), binary.UUIDString().c_str(), name.c_str());
    }
    return;
  }
  if (!answer.instruction) return;
  (void)binary.symbolicateInstructionWithOptions(*answer.instruction, kSymbolicationOptions, -1);
  answer.numSymbols = answer.instruction->numSymbols();
  answer.hasSourceInfo = answer.instruction->hasSourceInfo();
}

FrameSymbols::Entry& FrameSymbols::lookUp(const HvLoadInfo& loadInfo, std::uint64_t offset,
                                          bool isReturnAddress) {
  auto [it, added] = entries_.try_emplace(
      Key{loadInfo.binary().get(), loadInfo.segmentName().value_or(std::string()), offset, isReturnAddress});
  if (!added) return it->second;
  // The owner comes first, as in a symbols pass: its file names the segments.
  if (onDemandOptions_) prepare(*loadInfo.binary());
  it->second.answer = find(loadInfo, offset, isReturnAddress, true);
  if (onDemandOptions_) symbolicate(loadInfo, it->second.answer);
  return it->second;
}

std::vector<std::string> CopyFrameBodies(const LineMatcher& match, const HvLoadInfo* loadInfo,
                                         std::uint64_t offset, bool isReturnAddress, bool textOnly,
                                         bool lookUpSymbols, FrameSymbols* symbols) {
  std::optional<std::string> symbolName = match.optText(Group::kSymbolName);
  if (symbolName && *symbolName == "???") symbolName.reset();
  std::optional<std::string> sourcePath = match.optText(Group::kSourceFilepath);
  auto fromLine = [&] {
    std::optional<std::string> imageLabel;
    if (match.has(Group::kBinaryName)) {
      imageLabel = match.text(Group::kBinaryName);
    } else if (match.has(Group::kBinaryUuid)) {
      imageLabel = "<" + match.text(Group::kBinaryUuid) + ">";
    }
    return std::vector<std::string>{CopyFrameBodyFromMatch(match, symbolName, sourcePath, imageLabel)};
  };

  if (textOnly) return fromLine();
  // Without an image the line's own text is all there is; it is kept whole,
  // whatever it names.
  if (!loadInfo || !loadInfo->binary() || offset == kNone) return fromLine();
  FrameSymbols::Entry own;
  FrameSymbols::Entry* entry = &own;
  if (symbols && lookUpSymbols) {
    entry = &symbols->lookUp(*loadInfo, offset, isReturnAddress);
  } else {
    own.answer = FrameSymbols::find(*loadInfo, offset, isReturnAddress, lookUpSymbols);
  }
  const FrameSymbols::Answer& answer = entry->answer;
  switch (answer.kind) {
    case FrameSymbols::Kind::kNoSegment:
      return fromLine();
    case FrameSymbols::Kind::kNoInstruction:
      return {"???"};
    case FrameSymbols::Kind::kFound:
      break;
  }
  if (answer.numSymbols <= 1 && (sourcePath || (!answer.hasSourceInfo && symbolName))) return fromLine();
  std::string label = FrameSymbols::Label(*loadInfo);
  if (!entry->bodies || entry->label != label) {
    entry->bodies = FrameSymbols::MakeBodies(label, answer, offset, isReturnAddress);
    entry->label = std::move(label);
  }
  return *entry->bodies;
}

}  // namespace textreport
