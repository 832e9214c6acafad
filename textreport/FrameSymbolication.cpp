/*
 * Turns the frame lines of a text report into symbolicated frame text. SymbolicateFramesInFile
 * makes one pass that gathers the instruction offsets used in each binary and segment, then
 * symbolicates binary by binary. CopyFrameBodiesInto later produces the text of one matched line,
 * choosing between the line's own words and the answer found for its image and offset.
 * FrameSymbols caches such answers and, once symbolicateOnDemand has been called, symbolicates
 * single instructions as they are looked up. Both routes look up a return address one below its
 * offset, so they meet at the same instruction.
 */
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
  // Shares ownership of the binaries, so they outlive the image lists that later sections replace.
  // The first binary seen for a UUID is kept; later images with that UUID add their offsets to it.
  std::map<KvUuid, std::shared_ptr<KvBinary>> binaries;
  // A binary enters when a frame uses it while vexonFlag is set, and then gets the vexon options
  // for all its offsets, also those from other processes.
  std::set<KvUuid> vexonUuids;
  // UUID, then segment name or kNoSegmentKey, then offsets. The sets fold repeated frames into one
  // instruction.
  std::map<KvUuid, std::map<std::string, std::set<std::uint64_t>>> offsets;
};

// A frame line whose instruction the next frame line decides.
struct PendingFrame {
  // Points into PassState::offsets. Elements of a std::map stay where they are, so the pointer
  // holds while later frames add binaries and segments.
  std::set<std::uint64_t>* offsets;
  std::uint64_t offset;
  std::int64_t depth;
  bool isKernel;
};

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// The lookups are made for their effect on the binary: SymbolicateBinary then symbolicates all its
// instructions at once, so the results are not needed here. Offsets of a segment the binary lacks
// are logged once for the segment and dropped.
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

// The order matters: the symbol owner comes first because its file names the segments, then the
// instructions are made, then all of them are symbolicated. Without an owner nothing is made for
// this binary.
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
  // The owner is needed only while symbolicating; FrameSymbols::find reads the symbols from the
  // instructions.
  binary.clearBrisveldCache();
}

}  // namespace

// Offsets are gathered for the whole file before any symbolication, so each binary's owner is set
// up once however its frames are scattered. When condensed, the image list read up front serves
// every frame; otherwise each marker line brings in the next list.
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
  // Stores the waiting frame's offset, if there is one, and empties the slot. A return address
  // points past the call, so 4096 is stored as 4095, which lies within the calling instruction.
  auto settle = [&](bool isReturnAddress) {
    if (pending) pending->offsets->insert(pending->offset - (isReturnAddress ? 1 : 0));
    pending.reset();
  };
  LookaheadLines(reader, 0, [&](std::string_view line, int lineNumber, bool& stop) {
    // Each process header decides the flag anew for the frames below it: it is set only if the
    // header contains one of the wanted ids. When the flag was asked for everything, headers leave
    // it alone.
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
      // With no further image list, the frames that follow could not be tied to a binary, so the
      // pass ends here and goes on to symbolicate what it has.
      if (!state.loadInfos) stop = true;
      return;
    }
    if (!frameMatcher.setLine(line)) return settle(false);
    if (!frameMatcher.matches(PatternKind::kFrame)) {
      // Non-frame lines keep the frame waiting, since its callee may still follow them. Any other
      // line ends the wait, and the offset is then taken as it stands.
      if (!pending || !frameMatcher.matches(PatternKind::kNonFrame)) settle(false);
      return;
    }
    const std::int64_t depth = IndentLevelForMatch(frameMatcher, condensed, initialIndent, incrementalIndent);
    const bool isKernel = frameMatcher.has(Group::kKernelDot);
    // A deeper line is a callee, so the waiting frame holds a return address, except where a user
    // frame is followed by a kernel frame. With depths 2 and 3, both user, offset 80 settles as
    // 79; if only the second is kernel, it stays 80. This must come before the early returns
    // below, or the waiting frame would miss its deciding line.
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
  // The file's last frame has no line after it to decide, so it counts as a leaf.
  settle(false);
  // The lists can go before symbolication starts, because state.binaries holds its own share of
  // every binary used.
  state.loadInfos.reset();
  for (const auto& [uuid, binary] : state.binaries) SymbolicateBinary(uuid, *binary, state);
}

// Fills sections ahead of printing, so that later reads find their image lists kept by starting
// position. When condensed there is only the one read from the current position.
void ReadImageListsInFile(LineReader& reader, LineMatcher& sectionMatcher, bool condensed,
                          LoadInfoSections& sections) {
  if (condensed) {
    (void)sections.read(reader, 0, sectionMatcher, condensed);
    return;
  }
  // One pass over the lines: the section after each marker line is what a
  // read from just after the marker before it (or from the start) finds, as
  // the printing pass asks, so no line is read twice to find the next one.
  off_t from = reader.tell();
  LookaheadLines(reader, 0, [&](std::string_view line, int lineNumber, bool&) {
    if (line.find(kBinaryImagesMarker) == std::string_view::npos) return;
    sections.keepSectionAfterMarker(reader, from, lineNumber, sectionMatcher, condensed);
    from = reader.tell();
  });
  // Covers a read that starts after the last marker, or from the start when the file has no marker
  // at all.
  sections.keepNone(reader, from);
}

void AppendFrameBody(std::string& body, std::optional<std::string_view> symbolName,
                     std::uint64_t offsetIntoSymbol, std::optional<std::string_view> sourceFile,
                     std::uint32_t sourceLine, std::uint32_t sourceColumn,
                     std::optional<std::string_view> imageLabel, std::uint64_t offsetIntoImage) {
  auto number = [&body](const char* prefix, std::uint64_t value) {
    // A 64-bit value has at most 20 decimal digits, so to_chars cannot run out of room. It writes
    // no terminator, hence the append up to the returned end.
    char digits[24];
    body += prefix;
    body.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
  };
  if (symbolName) {
    body += *symbolName;
    if (offsetIntoSymbol != kNone) number(" + ", offsetIntoSymbol);
  } else {
    body += "???";
  }
  if (!imageLabel) return;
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
}

std::string FormatFrameBody(const std::optional<std::string>& symbolName, std::uint64_t offsetIntoSymbol,
                            const std::optional<std::string>& sourceFile, std::uint32_t sourceLine,
                            std::uint32_t sourceColumn, const std::optional<std::string>& imageLabel,
                            std::uint64_t offsetIntoImage) {
  std::string body;
  AppendFrameBody(body, symbolName, offsetIntoSymbol, sourceFile, sourceLine, sourceColumn, imageLabel,
                  offsetIntoImage);
  return body;
}

namespace {

// The texts of a frame line's groups, each with the scratch its view needs
// on a line that is not ASCII.
struct FrameLineTexts {
  // The views below may point into these strings, so a copied or moved object would leave its
  // views on the old one.
  std::string symbolScratch, sourceScratch, imageScratch;
  std::optional<std::string_view> symbolName, sourcePath;

  explicit FrameLineTexts(const LineMatcher& match) {
    symbolName = match.optView(Group::kSymbolName, symbolScratch);
    if (symbolName && *symbolName == "???") symbolName.reset();
    sourcePath = match.optView(Group::kSourceFilepath, sourceScratch);
  }
};

// The body the line itself gives, into body.
void AppendBodyFromMatch(std::string& body, const LineMatcher& match, FrameLineTexts& texts) {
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
  std::optional<std::string_view> imageLabel;
  if (match.has(Group::kBinaryName)) {
    imageLabel = match.optView(Group::kBinaryName, texts.imageScratch);
  } else if (match.has(Group::kBinaryUuid)) {
    std::string uuid;
    std::string_view text = *match.optView(Group::kBinaryUuid, uuid);
    // The UUID group excludes the angle brackets, so they are put back. The text is copied into
    // the scratch because it may view the local string, which ends with this block.
    texts.imageScratch.assign("<").append(text).append(">");
    imageLabel = texts.imageScratch;
  }
  std::optional<std::string_view> name = texts.symbolName;
  if (!name && unknownSymbolOffset) name = "???";
  AppendFrameBody(body, name, name ? offsetIntoSymbol : kNone, texts.sourcePath, sourceLine, sourceColumn,
                  imageLabel, offsetIntoImage);
}

}  // namespace

FrameSymbols::Answer FrameSymbols::find(const HvLoadInfo& loadInfo, std::uint64_t offset,
                                        bool isReturnAddress, bool lookUpSymbols) {
  Answer answer;
  if (!lookUpSymbols) return answer;
  KvBinary& binary = *loadInfo.binary();
  // Must match the one that SymbolicateFramesInFile takes off, or the lookup would land on an
  // instruction that pass did not symbolicate.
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

// Appends to out as it stands, so bodies() clears its reused label_ first.
void FrameSymbols::AppendLabel(const HvLoadInfo& loadInfo, std::string& out) {
  // The binary's name labels the image; an image known only by its line (no
  // file, so no name) keeps the name its image line shows before falling back
  // to its UUID.
  KvBinary& binary = *loadInfo.binary();
  if (binary.appendName(out)) return;
  std::optional<std::string> label = loadInfo.bundleId();
  if (!label) label = loadInfo.name();
  if (!label) label = "<" + binary.UUIDString() + ">";
  out += *label;
}

std::string FrameSymbols::Label(const HvLoadInfo& loadInfo) {
  std::string label;
  AppendLabel(loadInfo, label);
  return label;
}

std::vector<std::string> FrameSymbols::MakeBodies(const std::string& label, const Answer& answer,
                                                  std::uint64_t offset, bool isReturnAddress) {
  const std::uint64_t r = isReturnAddress ? 1 : 0;
  std::vector<std::string> bodies;
  if (answer.instruction) {
    const std::uint64_t instructionOffset = answer.instruction->offsetIntoSegment();
    answer.instruction->enumerateSymbols([&](const KvSymbol& symbol, const KvSourceInfo* source) {
      // Adding r back gives the distance from the line's own address. A return address at 4100 has
      // its instruction at 4099; with the symbol at 4000 that is 4099 - 4000 + 1 = 100. Both
      // positions are within the segment, so the result holds even when offset counts from the
      // start of the binary.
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

// Calls through the plain pointers used as keys, so every binary looked up on demand must outlive
// this object.
FrameSymbols::~FrameSymbols() {
  for (const auto& owner : owners_) owner.first->clearBrisveldCache();
}

// Call this before the first lookUp: prepare reads these options, and an entry made earlier keeps
// the segment result it was found with.
void FrameSymbols::symbolicateOnDemand(unsigned options) {
  onDemandOptions_ = options;
}

// Tries each binary once and remembers the outcome, so a missing owner is logged a single time.
// True means an owner could be made, not that it is open now: markOpen may have closed it since.
bool FrameSymbols::prepare(KvBinary& binary) {
  auto [it, added] = owners_.try_emplace(&binary);
  Owner& owner = it->second;
  if (!added) return owner.made;
  owner.made = binary.cacheSymbolOwnerWithOptions(*onDemandOptions_, -1);
  if (!owner.made) {
    std::string where = binary.path() ? *binary.path() : binary.name().value_or("(null)");
    Log(LogLevel::kInfo, "Parsing halvork text: Unable to find symbol owner for %s %s",
        binary.UUIDString().c_str(), where.c_str());
    return false;
  }
  owner.namesOnly = binary.ownerGivesNamesOnly();
  markOpen(binary, owner);
  return true;
}

// Makes sure the owner is open and the most recently used. The caller must have had true from
// prepare. Splicing moves the list node itself, so inOpenOwners stays valid.
void FrameSymbols::use(KvBinary& binary, Owner& owner) {
  if (owner.isOpen) {
    openOwners_.splice(openOwners_.begin(), openOwners_, owner.inOpenOwners);
    return;
  }
  // Made again from the same files with the same options, a closed owner
  // gives the same answers.
  (void)binary.cacheSymbolOwnerWithOptions(*onDemandOptions_, -1);
  markOpen(binary, owner);
}

// Keeps openOwners_ ordered from most to least recently used. With a limit of two and B, A open,
// opening C gives C, B, A, and A is closed. Its made flag stays set, so use() can open it again.
void FrameSymbols::markOpen(KvBinary& binary, Owner& owner) {
  openOwners_.push_front(&binary);
  owner.inOpenOwners = openOwners_.begin();
  owner.isOpen = true;
  if (openOwners_.size() <= kMaxOpenOwners) return;
  KvBinary* leastRecent = openOwners_.back();
  openOwners_.pop_back();
  leastRecent->clearBrisveldCache();
  owners_[leastRecent].isOpen = false;
}

void FrameSymbols::symbolicate(const HvLoadInfo& loadInfo, Answer& answer) {
  KvBinary& binary = *loadInfo.binary();
  if (!prepare(binary)) return;
  if (answer.kind == Kind::kNoSegment) {
    // The set remembers binary and segment pairs, so many frames in one missing segment log one
    // error.
    if (missingSegments_.emplace(&binary, *loadInfo.segmentName()).second) {
      std::string name = binary.name().value_or("(null)");
      Log(LogLevel::kError, "Parsing halvork text: Unable to find segment %s in %s %s",
          loadInfo.segmentName()->c_str(), binary.UUIDString().c_str(), name.c_str());
    }
    return;
  }
  if (!answer.instruction) return;
  use(binary, owners_[&binary]);
  (void)binary.symbolicateInstructionWithOptions(*answer.instruction, kSymbolicationOptions, -1);
  // The counts in the answer were taken before symbolication and would otherwise still describe
  // the bare instruction.
  answer.numSymbols = answer.instruction->numSymbols();
  answer.hasSourceInfo = answer.instruction->hasSourceInfo();
}

// An answer of at most one symbol and no source position prints the frame
// line's own text when the line names its function or file, and an owner
// that knows only names cannot give more: asking it would change nothing.
bool FrameSymbols::needsSymbolication(const HvLoadInfo& loadInfo, const Answer& answer,
                                      bool lineNamesFunction) const {
  if (!lineNamesFunction || answer.kind != Kind::kFound || !answer.instruction) return true;
  // Such an answer can replace the line's text, so it has to be complete.
  if (answer.numSymbols > 1 || answer.hasSourceInfo) return true;
  auto owner = owners_.find(loadInfo.binary().get());
  return owner == owners_.end() || !owner->second.made || !owner->second.namesOnly;
}

// The return-address flag is part of the key because the same offset then leads to another
// instruction and other symbol offsets.
FrameSymbols::Entry& FrameSymbols::lookUp(const HvLoadInfo& loadInfo, std::uint64_t offset,
                                          bool isReturnAddress, bool lineNamesFunction) {
  auto [it, added] = entries_.try_emplace(
      Key{loadInfo.binary().get(), loadInfo.segmentName().value_or(std::string()), offset, isReturnAddress});
  Entry& entry = it->second;
  if (added) {
    // The owner comes first, as in a symbols pass: its file names the segments.
    if (onDemandOptions_) prepare(*loadInfo.binary());
    entry.answer = find(loadInfo, offset, isReturnAddress, true);
  }
  // A skipped symbolication is not recorded: a later line with the same key that names no function
  // still gets its symbols. Once done, it is not repeated, even if it found nothing.
  if (onDemandOptions_ && !entry.symbolicated &&
      needsSymbolication(loadInfo, entry.answer, lineNamesFunction)) {
    symbolicate(loadInfo, entry.answer);
    entry.symbolicated = true;
  }
  return entry;
}

// The entry is shared by images with the same binary and segment, whose labels may differ when the
// binary has no name. The bodies are therefore remade when the label changes, which also
// overwrites what an earlier returned reference shows.
const std::vector<std::string>& FrameSymbols::bodies(Entry& entry, const HvLoadInfo& loadInfo,
                                                     std::uint64_t offset, bool isReturnAddress) {
  label_.clear();
  AppendLabel(loadInfo, label_);
  if (!entry.bodies || entry.label != label_) {
    entry.bodies = MakeBodies(label_, entry.answer, offset, isReturnAddress);
    entry.label = label_;
  }
  return *entry.bodies;
}

// Replaces the contents of bodies on every path. The line's own text wins when only text is
// wanted, when the image or offset is unknown, when the segment is missing, or when the lookup
// adds nothing to it.
void CopyFrameBodiesInto(const LineMatcher& match, const HvLoadInfo* loadInfo, std::uint64_t offset,
                         bool isReturnAddress, bool textOnly, bool lookUpSymbols, FrameSymbols* symbols,
                         std::vector<std::string>& bodies) {
  FrameLineTexts texts(match);
  auto fromLine = [&] {
    bodies.resize(1);
    bodies[0].clear();
    AppendBodyFromMatch(bodies[0], match, texts);
  };

  if (textOnly) return fromLine();
  // Without an image the line's own text is all there is; it is kept whole,
  // whatever it names.
  if (!loadInfo || !loadInfo->binary() || offset == kNone) return fromLine();
  const bool lineNamesFunction = texts.sourcePath || texts.symbolName;
  // Stands in for a cached entry when there is no cache or no symbol lookup; comparing against its
  // address below tells the two cases apart.
  FrameSymbols::Entry own;
  FrameSymbols::Entry* entry = &own;
  if (symbols && lookUpSymbols) {
    entry = &symbols->lookUp(*loadInfo, offset, isReturnAddress, lineNamesFunction);
  } else {
    own.answer = FrameSymbols::find(*loadInfo, offset, isReturnAddress, lookUpSymbols);
  }
  const FrameSymbols::Answer& answer = entry->answer;
  switch (answer.kind) {
    case FrameSymbols::Kind::kNoSegment:
      return fromLine();
    case FrameSymbols::Kind::kNoInstruction:
      bodies.resize(1);
      bodies[0] = "???";
      return;
    case FrameSymbols::Kind::kFound:
      break;
  }
  // With at most one symbol, a line that has a source path is kept, and one with only a function
  // name is kept unless the answer knows the source. Two or more symbols always replace the line,
  // since it can name only one of them.
  if (answer.numSymbols <= 1 && (texts.sourcePath || (!answer.hasSourceInfo && texts.symbolName)))
    return fromLine();
  if (entry == &own) {
    bodies = FrameSymbols::MakeBodies(FrameSymbols::Label(*loadInfo), answer, offset, isReturnAddress);
    return;
  }
  bodies = symbols->bodies(*entry, *loadInfo, offset, isReturnAddress);
}

std::vector<std::string> CopyFrameBodies(const LineMatcher& match, const HvLoadInfo* loadInfo,
                                         std::uint64_t offset, bool isReturnAddress, bool textOnly,
                                         bool lookUpSymbols, FrameSymbols* symbols) {
  std::vector<std::string> bodies;
  CopyFrameBodiesInto(match, loadInfo, offset, isReturnAddress, textOnly, lookUpSymbols, symbols, bodies);
  return bodies;
}

}  // namespace textreport
