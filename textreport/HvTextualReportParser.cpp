/*
 * Prints a text report again with its frames looked up, its samples filtered and, when a timeline
 * is to come out heavy, its stacks merged into call trees. run reads the version, goes back to the
 * start, settles the indent layout and then handles one line at a time. A section's images stand
 * after its frames, so their list is read ahead, and a full report replaces it at the marker line.
 * A frame also needs the lines after it, and that look-ahead leaves its last match for the loop to
 * take over.
 */
#include "textreport/HvTextualReportParser.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/Assert.h"
#include "core/Log.h"
#include "textreport/FrameSymbolication.h"
#include "textreport/HvLoadInfo.h"
#include "textreport/HvTreeNode.h"
#include "textreport/LineGrammar.h"
#include "textreport/LinePrinting.h"
#include "textreport/LineReader.h"

using namespace textreport;

namespace {

constexpr std::size_t kHeaderPiece = 16383;

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// Opens a report for reading without blocking on a FIFO's missing writer;
// reads then block as usual.
ScopedFd OpenReport(const char* path) {
  ScopedFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd) {
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  }
  return fd;
}

// The first piece that begins with the version prefix, and the piece after it.
struct VersionLines {
  bool found = false;
  long long version = 0;
  bool condensed = false;
};

// The prefix is looked for at the start of each piece, so other text may come first. The reader
// ends up beyond the version line, which is why run rewinds before it looks at anything else.
VersionLines FindVersionLine(LineReader& reader) {
  VersionLines result;
  std::string_view piece;
  while (reader.nextPiece(piece, kHeaderPiece) == LineReader::Result::kLine) {
    if (!StartsWith(piece, kVersionPrefix)) continue;
    result.found = true;
    result.version = VersionNumber(piece);
    // A version line longer than a piece goes on in the next piece, which is
    // then what follows it, as a line-by-line reader of pieces sees it.
    if (reader.nextPiece(piece, kHeaderPiece) == LineReader::Result::kLine) {
      result.condensed = StartsWith(piece, kCondensedVariantPrefix);
    }
    break;
  }
  return result;
}

// One parse: its input, patterns, layout and tree state.
class ReportParse {
 public:
  // The settings are copied once, so a change to the parser while a parse runs does not reach it.
  // An absent list of IDs counts as an empty one.
  ReportParse(const HvTextualReportParser& parser, FILE* out)
      : out_(out),
        wantHeavy_(parser.isHeavy()),
        startIndex_(parser.startIndex()),
        endIndex_(parser.endIndex()),
        threshold_(parser.omitFramesBelowSampleCount()),
        symbolicate_(parser.symbolicate()),
        useVexonForEverything_(parser.useVexonForUUIDForEverything()),
        vexonIds_(parser.findVexonsForIDs().value_or(std::vector<std::string>())) {}

  bool run(const char* path);

 private:
  bool readFailed();
  void lookaheadForIndentStyleAndHeavyMode(int& initialIndent, int& incrementalIndent);
  void lookaheadAtNextFrame(std::int64_t depth, bool isKernel,
                            const std::shared_ptr<const HvLoadInfo>& loadInfo, std::uint64_t offset,
                            bool& isReturnAddress, bool& textOnly);
  // Each returns false when the parse must end with NO.
  bool handleFrameLine();
  bool handleNonFrameLine();
  void handleUuidLine();
  void handleOtherLine();
  bool checkDepth(std::int64_t depth);
  void addLineToTree(std::int64_t depth, bool isKernel, const std::optional<HvTreeNode::Bodies>& bodies,
                     std::uint64_t address, const std::optional<std::string>& stateInfo,
                     const std::optional<std::string>& angleBracketContents, std::int64_t count);
  void printOpenTree();
  void resetTreeState();
  void copyLine();
  void readNextLoadInfos(int startLineNumber);
  bool isKnownImageLine(off_t lineStart);
  bool treeMode() const { return treeMode_; }

  FILE* out_;
  const bool wantHeavy_;
  const std::int64_t startIndex_;
  const std::int64_t endIndex_;
  const int threshold_;
  const bool symbolicate_;
  const bool useVexonForEverything_;
  const std::vector<std::string> vexonIds_;

  std::optional<LineReader> reader_;
  std::optional<ReportPatterns> patterns_;
  std::unique_ptr<LineMatcher> loop_;       // the loop's current line
  std::unique_ptr<LineMatcher> lookahead_;  // the lines after it
  // The last line the frame look-ahead matched, where it starts and what it
  // is: the loop takes that match over instead of matching the line again.
  off_t lookaheadLineStart_ = -1;
  LineKind lookaheadLineKind_ = LineKind::kOther;
  // The image of the frame line the look-ahead matched, when it looked one
  // up that a second lookup would find without a word logged; the loop
  // takes it over with the match.
  struct FrameImage {
    std::shared_ptr<const HvLoadInfo> loadInfo;
    std::uint64_t offset = kNone;
  };
  std::optional<FrameImage> lookaheadImage_;
  std::optional<FrameImage> takenImage_;
  std::optional<LineMatcher> section_;  // image sections read ahead
  bool condensed_ = false;
  TreeLayout layout_;
  bool reportIsHeavy_ = false;
  // Set when a timeline report is to be printed heavy: lines then gather in roots_ and come out
  // when the tree ends, instead of one by one.
  bool treeMode_ = false;
  std::optional<LoadInfoList> loadInfos_;
  // Where the lines that matched the image pattern start, as the image lists
  // read ahead found them (ascending); the loop does not match them again.
  std::vector<off_t> imageLineStarts_;
  std::size_t nextImageLine_ = 0;
  LoadInfoSections sections_;  // as the pass before printing read them
  FrameSymbols frameSymbols_;
  // The bodies of the current frame line: always there, its strings' storage
  // kept from line to line, copied only into a tree node made for them.
  std::optional<HvTreeNode::Bodies> frameBodies_{std::in_place};

  int lineNumber_ = 0;
  // -1 while no tree is open, so the first line of a tree has to be at depth 0.
  std::int64_t previousLevel_ = -1;
  // 0 until a counted line of the tree sets it; later lines then share that column.
  int countWidth_ = 0;
  bool pastEnd_ = false;
  bool previousDropped_ = false;
  ExtraIndentStack extraIndents_;
  // The image and offset of the last frame whose look-ahead found an inlined
  // neighbour; held strongly so the record cannot go while it is compared.
  std::uint64_t rememberedOffset_ = kNone;
  std::shared_ptr<const HvLoadInfo> rememberedLoadInfo_;
  // Tree mode.
  std::optional<HvTreeNode::Children> roots_;
  HvTreeNode* previousNode_ = nullptr;
};

// Logs whenever it finds a failure, so callers end the parse at the first true. The end of the
// file is no failure.
bool ReportParse::readFailed() {
  switch (reader_->failure()) {
    case LineReader::Result::kLineTooLong:
      Log(LogLevel::kError, "Parsing halvork text: %s: bufSize overflow (%d)", "line length <= 64 MiB",
          static_cast<int>(std::min<std::size_t>(reader_->wantedSize(), INT32_MAX)));
      return true;
    case LineReader::Result::kReadError:
      Log(LogLevel::kError, "Parsing halvork text: Unable to read the report: %d (%s)", reader_->error(),
          std::strerror(reader_->error()));
      return true;
    default:
      return false;
  }
}

bool ReportParse::run(const char* path) {
  ScopedFd fd = OpenReport(path);
  if (!fd) {
    int error = errno;
    Log(LogLevel::kError, "Parsing halvork text: Unable to open %s: %d (%s)", path, error,
        std::strerror(error));
    return false;
  }
  reader_.emplace(std::move(fd));
  VersionLines version = FindVersionLine(*reader_);
  if (readFailed()) return false;
  if (!version.found || version.version == 0) {
    Log(LogLevel::kError, "Parsing halvork text: No report version. Not a halvork file?");
    return false;
  }
  condensed_ = version.condensed;
  if (condensed_) Log(LogLevel::kDebug, "Parsing halvork text: Detected condensed report variant");
  // The search for the version consumed part of the file, and the passes below need to go back and
  // forth in it; a pipe is refused here.
  if (!reader_->rewind()) {
    int error = errno;
    Log(LogLevel::kError, "Parsing halvork text requires a seekable file: %d (%s)", error,
        std::strerror(error));
    return false;
  }
  if (version.version < 20) {
    Log(LogLevel::kError,
        "Parsing halvork text: Unable to parse text of the report: halvork report version 20+ required");
    return false;
  }
  patterns_.emplace(condensed_);
  loop_ = std::make_unique<LineMatcher>(*patterns_);
  lookahead_ = std::make_unique<LineMatcher>(*patterns_);
  section_.emplace(*patterns_);

  if (!condensed_) {
    // -1 stands for not found. A width of 0 is replaced by 2 as well, since the checks below ask
    // for at least 1.
    int initialIndent = -1, incrementalIndent = -1;
    lookaheadForIndentStyleAndHeavyMode(initialIndent, incrementalIndent);
    if (readFailed()) return false;
    if (initialIndent < 1) {
      Log(LogLevel::kInfo, "Parsing halvork text: Unable to detect initial indentation, using 2");
      initialIndent = 2;
    }
    if (incrementalIndent < 1) {
      Log(LogLevel::kInfo, "Parsing halvork text: Unable to detect incremental indentation, using 2");
      incrementalIndent = 2;
    }
    layout_ = TreeLayout{initialIndent, incrementalIndent};
  } else {
    // A condensed report gets a fixed layout and counts as heavy, so timeline output and index
    // ranges are refused for it and treeMode_ stays false.
    layout_ = TreeLayout{2, 2};
    reportIsHeavy_ = true;
  }

  bool hasRange = startIndex_ != 0 || endIndex_ != 0;
  if (!wantHeavy_ && reportIsHeavy_) {
    Log(LogLevel::kError,
        "Parsing halvork text: Original report is not in timeline mode, so unable to output timeline mode");
    return false;
  }
  if (!reportIsHeavy_ && hasRange) {
    Log(LogLevel::kDefault,
        "Parsing halvork text: Stacks will be filtered to the sample index range specified, "
        "but process and thread summary information and timestamps will still reflect full time range");
  }
  if (reportIsHeavy_ && hasRange) {
    Log(LogLevel::kError,
        "Parsing halvork text: Original report is not in timeline mode, "
        "so unable to filter to start/end indexes");
    return false;
  }
  treeMode_ = wantHeavy_ && !reportIsHeavy_;

  if (symbolicate_) {
    Log(LogLevel::kDefault, "Parsing halvork text: Symbolicating...");
    if (useVexonForEverything_ || vexonIds_.empty()) {
      // Every binary gets the same options, so nothing a frame needs depends
      // on frames after it: the printing pass symbolicates as it goes.
      ReadImageListsInFile(*reader_, *section_, condensed_, sections_);
      frameSymbols_.symbolicateOnDemand(useVexonForEverything_ ? kSymbolicationOptionsWithVexons
                                                               : kSymbolicationOptions);
    } else {
      // Whether a binary searches debug-symbol bundles depends on every
      // process its frames appear in, so all frames are read first.
      SymbolicateFramesInFile(*reader_, *lookahead_, *section_, condensed_, layout_.initialIndent,
                              layout_.incrementalIndent, useVexonForEverything_, vexonIds_, sections_);
    }
    if (readFailed()) return false;
  }

  // The frames of a section come before its images, so the first list is fetched before the loop
  // starts. The reader is still where the pass above began, so a list kept by that pass is taken
  // from sections_.
  readNextLoadInfos(0);
  if (readFailed()) return false;
  if (!loadInfos_) {
    Log(LogLevel::kError, "Parsing halvork text: Unable to find any Binary Images");
    return false;
  }

  std::string_view raw;
  for (;;) {
    off_t lineStart = reader_->tell();
    LineReader::Result result = reader_->next(raw);
    if (result != LineReader::Result::kLine) {
      if (readFailed()) return false;
      break;
    }
    ++lineNumber_;
    LineKind kind;
    takenImage_.reset();
    // The offset tells that the look-ahead ended on this line, the text that its matcher still
    // holds it. After the swap the old line's matcher is free for the next look-ahead.
    if (lineStart == lookaheadLineStart_ && lookahead_->line() == raw) {
      std::swap(loop_, lookahead_);
      kind = lookaheadLineKind_;
      takenImage_ = std::move(lookaheadImage_);
      lookaheadImage_.reset();
    } else {
      kind = loop_->setLine(raw) ? loop_->classify(isKnownImageLine(lineStart)) : LineKind::kOther;
      if (loop_->hitBound()) {
        // The line grammar gave up on this line: say so by its number, so a
        // failure it leads to is not taken for one of the line after it.
        Log(LogLevel::kError,
            "Parsing halvork text: Unable to read line %d (%zu bytes): too long or too involved for the line "
            "grammar; copied as it is",
            lineNumber_, raw.size());
      }
    }
    lookaheadLineStart_ = -1;
    bool ok = true;
    switch (kind) {
      case LineKind::kFrame:
        ok = handleFrameLine();
        break;
      case LineKind::kNonFrame:
        ok = handleNonFrameLine();
        break;
      case LineKind::kLoadInfo:
        // Not copied: the images are written from loadInfos_ when their marker line is handled.
        break;
      case LineKind::kUuid:
        handleUuidLine();
        break;
      case LineKind::kOther:
        handleOtherLine();
        break;
    }
    if (!ok || readFailed()) return false;
  }
  // A file that ends without an empty line leaves its last tree unprinted until here.
  printOpenTree();
  return true;
}

// Reads ahead to the first frame indented deeper than the first one. Indents of 2 and then 4 give
// initial 2 and incremental 2; equal or smaller ones are passed over. Each frame seen overwrites
// the mode: without a start index the report is heavy, and a report without frames counts as a
// timeline.
void ReportParse::lookaheadForIndentStyleAndHeavyMode(int& initialIndent, int& incrementalIndent) {
  reportIsHeavy_ = false;
  LookaheadLines(*reader_, 0, [&](std::string_view line, int lineNumber, bool& stop) {
    if (!lookahead_->setLine(line) || !lookahead_->matches(PatternKind::kFrame)) return;
    reportIsHeavy_ = !lookahead_->has(Group::kStartIndex);
    int32_t w = lookahead_->length(Group::kIndentWhitespace);
    HV_ASSERT(w >= 0, "%s: frame match with no whitespace indent (%d: %s)", "indentWhitespace", lineNumber,
              lookahead_->line().c_str());
    if (initialIndent < 0) {
      initialIndent = w;
    } else if (w > initialIndent) {
      incrementalIndent = w - initialIndent;
      stop = true;
    }
  });
}

// Decides from the next frame line, past non-frame lines in between, whether the current address
// is a return address and whether the line's own text must stand. textOnly can be raised here but
// not cleared, and with no further frame both stay as the caller set them. The last line matched
// is kept with its start for run.
void ReportParse::lookaheadAtNextFrame(std::int64_t depth, bool isKernel,
                                       const std::shared_ptr<const HvLoadInfo>& loadInfo,
                                       std::uint64_t offset, bool& isReturnAddress, bool& textOnly) {
  off_t lineStart = reader_->tell();
  lookaheadLineStart_ = -1;
  lookaheadImage_.reset();
  const LineMatcher& current = *loop_;
  LookaheadLines(*reader_, lineNumber_, [&](std::string_view line, int lineNumber, bool& stop) {
    LineMatcher& next = *lookahead_;
    off_t thisLineStart = lineStart;
    lineStart = reader_->tell();
    lookaheadLineStart_ = -1;  // the matcher is about to hold another line
    if (!next.setLine(line)) {
      stop = true;
      return;
    }
    if (next.matches(PatternKind::kFrame)) {
      lookaheadLineStart_ = thisLineStart;
      lookaheadLineKind_ = LineKind::kFrame;
      stop = true;
      std::int64_t nextDepth =
          IndentLevelForMatch(next, condensed_, layout_.initialIndent, layout_.incrementalIndent);
      bool nextIsKernel = next.has(Group::kKernelDot);
      // A deeper next frame was called by this one, so this address is where that call returns to.
      // A step from outside the kernel into it does not count: with depths 3 and 4, a user frame
      // before a kernel frame gets false.
      isReturnAddress = nextDepth > depth && (isKernel || !nextIsKernel);
      if (!textOnly && loadInfo && loadInfo->binary() && offset != kNone) {
        std::uint64_t nextOffset = kNone;
        auto nextLoadInfo = LoadInfoForFrameLine(next, lineNumber, loadInfos_ ? &*loadInfos_ : nullptr,
                                                 condensed_, nextOffset);
        // Found by its address or binary index, an image is found again the
        // same way and silently; by name, a second lookup would log again.
        if (nextLoadInfo && (condensed_ || next.has(Group::kAddress)))
          lookaheadImage_ = FrameImage{nextLoadInfo, nextOffset};
        // Two lines at one image and offset with different function text are functions inlined at
        // one instruction, already written out by the report. Looking up bodies for each would
        // print the group once per line, so the text is kept. An identical name and offset, as in
        // recursion, does not count, nor does a next line with the same name and no offset.
        if (nextLoadInfo == loadInfo && nextOffset == offset) {
          bool sameSymbol = next.optText(Group::kSymbolName) == current.optText(Group::kSymbolName);
          bool sameOffset =
              !next.has(Group::kOffsetIntoSymbol) ||
              (current.has(Group::kOffsetIntoSymbol) &&
               next.decimal(Group::kOffsetIntoSymbol) == current.decimal(Group::kOffsetIntoSymbol));
          if (!(sameSymbol && sameOffset)) textOnly = true;
        }
      }
      return;
    }
    if (next.matches(PatternKind::kNonFrame)) {
      lookaheadLineStart_ = thisLineStart;
      lookaheadLineKind_ = LineKind::kNonFrame;
      return;
    }
    lookaheadLineStart_ = -1;
    stop = true;
  });
}

// A line may go back to any shallower depth but just one deeper than the line before: after 3,
// depths 0 to 4 pass and 5 ends the parse.
bool ReportParse::checkDepth(std::int64_t depth) {
  if (depth > previousLevel_ && depth != previousLevel_ + 1) {
    Log(LogLevel::kError, "Parsing halvork text: Unexpected indent for line (%d: %s)", lineNumber_,
        loop_->line().c_str());
    return false;
  }
  return true;
}

bool ReportParse::handleFrameLine() {
  LineMatcher& m = *loop_;
  std::int64_t depth = IndentLevelForMatch(m, condensed_, layout_.initialIndent, layout_.incrementalIndent);
  // A line indented less than the tree's first column has no place in a tree.
  if (depth < 0) {
    handleOtherLine();
    return true;
  }
  bool isKernel = m.has(Group::kKernelDot);
  std::uint64_t offset = kNone;
  std::shared_ptr<const HvLoadInfo> loadInfo;
  if (takenImage_) {
    loadInfo = std::move(takenImage_->loadInfo);
    offset = takenImage_->offset;
    takenImage_.reset();
  } else {
    loadInfo = LoadInfoForFrameLine(m, lineNumber_, loadInfos_ ? &*loadInfos_ : nullptr, condensed_, offset);
  }
  // The last line of an inlined group has no equal neighbour after it, so it is recognised by the
  // image and offset its predecessor left behind. Of three lines at offset 64, the first is found
  // by the look-ahead and the other two here.
  bool textOnly = rememberedLoadInfo_ && offset == rememberedOffset_ && loadInfo == rememberedLoadInfo_;
  bool isReturnAddress = false;
  lookaheadAtNextFrame(depth, isKernel, loadInfo, offset, isReturnAddress, textOnly);
  if (reader_->failure() != LineReader::Result::kLine) return false;
  if (textOnly) {
    rememberedOffset_ = offset;
    rememberedLoadInfo_ = loadInfo;
  } else {
    rememberedOffset_ = kNone;
    rememberedLoadInfo_.reset();
  }

  HV_ASSERT(m.has(Group::kCount), "%s: frame match with no count (%d: %s)", "count", lineNumber_,
            m.line().c_str());
  std::int64_t count = CountValue(m.decimal(Group::kCount));
  int countAndWhitespaceLength = -1;
  std::uint64_t address = kNoAddress;
  std::optional<std::string> stateInfo;
  std::int64_t lineStart = 0, lineEnd = 0;
  if (!condensed_) {
    HV_ASSERT(m.has(Group::kCountAndWhitespace), "%s: frame match with no count and whitespace (%d: %s)",
              "countAndWhitespace", lineNumber_, m.line().c_str());
    countAndWhitespaceLength = m.length(Group::kCountAndWhitespace);
    // The printed address wins; otherwise it is the image's start plus the offset, so 0x1000 and
    // offset 64 give 0x1040. A full report's line without either gets 0, while condensed lines
    // keep kNoAddress.
    if (m.has(Group::kAddress)) {
      address = m.hex(Group::kAddress);
    } else if (loadInfo && offset != kNone) {
      address = loadInfo->startAddress() + offset;
    } else {
      address = 0;
    }
    stateInfo = m.optText(Group::kStateInfo);
    SampleRangeForMatch(m, lineStart, lineEnd);
  }
  CopyFrameBodiesInto(m, loadInfo.get(), offset, isReturnAddress, textOnly, symbolicate_, &frameSymbols_,
                      *frameBodies_);
  const HvTreeNode::Bodies& bodies = *frameBodies_;
  HV_ASSERT(!bodies.empty() && !bodies.front().empty(), "%s: No frame bodies in %s (%d: %s)", "bodies",
            "frame line", lineNumber_, m.line().c_str());

  if (!reportIsHeavy_ && (lineStart == 0 || lineEnd == 0)) {
    Log(LogLevel::kError,
        "Parsing halvork text: No start/end index for frame line in timeline report (%d: %s)", lineNumber_,
        m.line().c_str());
  }
  ClippedRange clipped = ClipToSampleIndexRange(count, lineStart, lineEnd, startIndex_, endIndex_);
  // A dropped frame leaves previousLevel_ and the tree alone and its depth unchecked, so the next
  // kept frame is measured against the last kept one.
  if (clipped.drop) {
    previousDropped_ = true;
    if (clipped.pastEnd) pastEnd_ = true;
    return true;
  }
  if (!checkDepth(depth)) return false;

  if (treeMode()) {
    // The threshold is not applied to single lines here: merging may bring several small counts up
    // to it, so PrintMergedCallTree gets it instead.
    addLineToTree(depth, isKernel, frameBodies_, address, stateInfo, std::nullopt, clipped.count);
  } else if (!(threshold_ >= 1 && clipped.count < threshold_)) {
    if (countWidth_ == 0) {
      countWidth_ =
          countAndWhitespaceLength >= 1 ? countAndWhitespaceLength : CountColumnWidthForCount(clipped.count);
    }
    // Further bodies go one level deeper each, and the lines below must move along. A frame at
    // depth 2 with three bodies and no extra prints at 2, 3 and 4 and pushes 2, so its child at
    // depth 3 prints at 5.
    std::int64_t extra = extraIndents_.popTo(depth);
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      PrintFrameLine(out_, layout_.indentWidth(extra + depth + static_cast<std::int64_t>(i)), isKernel,
                     clipped.count, countWidth_, bodies[i], address, stateInfo, clipped.startIndex,
                     clipped.endIndex);
    }
    if (bodies.size() >= 2) extraIndents_.push(depth, static_cast<std::int64_t>(bodies.size()) - 1 + extra);
  }
  // Recorded for a frame under the threshold too, as its children would otherwise fail checkDepth.
  previousLevel_ = depth;
  previousDropped_ = false;
  return true;
}

// Lines with a count are clipped and placed like frames. Those without one get a depth from their
// whitespace if it reaches past the count column, and the remaining ones belong to no tree level.
bool ReportParse::handleNonFrameLine() {
  NonFrameLine line;
  ParseCallTreeNonFrameLine(*loop_, condensed_, layout_.initialIndent, layout_.incrementalIndent, line);
  bool hasDepth = false;
  std::int64_t depth = -1;
  std::int64_t count = line.count;
  std::int64_t lineStart = line.startIndex, lineEnd = line.endIndex;
  if (line.count >= 1) {
    ClippedRange clipped =
        ClipToSampleIndexRange(line.count, line.startIndex, line.endIndex, startIndex_, endIndex_);
    if (clipped.drop) {
      if (clipped.pastEnd) pastEnd_ = true;
      return true;
    }
    count = clipped.count;
    lineStart = clipped.startIndex;
    lineEnd = clipped.endIndex;
    depth = line.indentLevel;
    // A depth of 2^31 or more reads negative: no place in a tree.
    if (depth < 0) {
      handleOtherLine();
      return true;
    }
    hasDepth = true;
  } else if (countWidth_ >= 1 &&
             static_cast<std::int64_t>(line.whitespaceLength) - (layout_.initialIndent + countWidth_) > 0) {
    // Takes off the first indent and the count column: 11 blanks with an initial indent of 2, a
    // count width of 5 and steps of 2 leave 4, which is depth 2.
    depth = (static_cast<std::int64_t>(line.whitespaceLength) - layout_.initialIndent - countWidth_) /
            layout_.incrementalIndent;
    if (previousDropped_) return true;
    hasDepth = true;
  }
  if (hasDepth && !checkDepth(depth)) return false;
  if (line.count >= 1 && countWidth_ == 0) {
    countWidth_ =
        line.countAndWhitespaceLength >= 1 ? line.countAndWhitespaceLength : CountColumnWidthForCount(count);
  }
  if (hasDepth) {
    std::int64_t extra = extraIndents_.popTo(depth);
    if (treeMode()) {
      addLineToTree(depth, line.isKernel, std::nullopt, kNoAddress, line.stateInfo, line.angleBracketContents,
                    count >= 1 ? count : 0);
    } else if (!pastEnd_) {
      PrintNonFrameLine(out_, layout_.indentWidth(extra + depth), line.isKernel, count, countWidth_,
                        line.angleBracketContents, line.stateInfo, lineStart, lineEnd);
    }
    previousLevel_ = depth;
  } else if (!treeMode() && !pastEnd_) {
    // Printed at the first indent without a count column; previousLevel_ stays, so the tree around
    // it goes on. Tree mode leaves such lines out.
    PrintNonFrameLine(out_, layout_.indentWidth(0), line.isKernel, count, 0, line.angleBracketContents,
                      line.stateInfo, lineStart, lineEnd);
  }
  return true;
}

// Merges the line into a node with the same kernel flag, bodies, address and texts, or makes one,
// and adds its count: lines of 3 and 5 samples give one node with 8. previousNode_ and
// previousLevel_ must describe the same line on entry, so callers set the level after this call.
void ReportParse::addLineToTree(std::int64_t depth, bool isKernel,
                                const std::optional<HvTreeNode::Bodies>& bodies, std::uint64_t address,
                                const std::optional<std::string>& stateInfo,
                                const std::optional<std::string>& angleBracketContents, std::int64_t count) {
  HvTreeNode* node = nullptr;
  if (depth == 0) {
    if (!roots_) roots_.emplace();
    for (auto& root : *roots_) {
      if (root->matchesIsKernel(isKernel, bodies, address, stateInfo, angleBracketContents)) {
        node = root.get();
        break;
      }
    }
    if (!node) {
      roots_->push_back(
          HvTreeNode::nodeWithParent(nullptr, isKernel, bodies, address, stateInfo, angleBracketContents));
      node = roots_->back().get();
    }
  } else {
    HvTreeNode* parent = previousNode_;
    HV_ASSERT(parent, "%s: no previousNode for indent of %d (%d: %s)", "previousNode",
              static_cast<int>(depth), lineNumber_, loop_->line().c_str());
    if (previousLevel_ >= depth) {
      // Climbs from the last node to the new one's parent. From level 4 to depth 2 that is 3
      // steps: levels 3, 2 and 1. One level deeper needs no step, as the last node is the parent.
      for (std::int64_t up = previousLevel_ - depth + 1; up > 0; --up) {
        parent = parent->parent();
        HV_ASSERT(parent, "%s: no previousNode for indent %d, previousIndentLevel %d (%d: %s)", "parent",
                  static_cast<int>(depth), static_cast<int>(previousLevel_), lineNumber_,
                  loop_->line().c_str());
      }
    }
    node = parent->findOrAddChildWithIsKernel(isKernel, bodies, address, stateInfo, angleBracketContents);
  }
  node->setCount(node->count() + count);
  previousNode_ = node;
}

// Puts the UUID in place of the index a condensed line carries; a line without an index is copied
// as it is.
void ReportParse::handleUuidLine() {
  LineMatcher& m = *loop_;
  if (!m.has(Group::kBinaryIndex)) {
    copyLine();
    return;
  }
  std::uint64_t index = m.decimal(Group::kBinaryIndex);
  std::size_t count = loadInfos_ ? loadInfos_->size() : 0;
  if (index < count && (*loadInfos_)[index]->binary()) {
    std::fprintf(out_, "UUID:%*s%s\n", std::max(0, m.length(Group::kWhitespace)), "",
                 (*loadInfos_)[index]->binary()->UUIDString().c_str());
    return;
  }
  Log(LogLevel::kError,
      "Parsing halvork text: corrupt condensed file, UUID line has out-of-bounds binary index %lu (%lu "
      "binaries) "
      "(%d: %s)",
      static_cast<unsigned long>(index), static_cast<unsigned long>(count), lineNumber_, m.line().c_str());
  copyLine();
}

void ReportParse::printOpenTree() {
  if (!roots_) return;
  // Printed before the roots go, as they own the nodes; previousNode_ would otherwise be left
  // pointing at a freed one.
  PrintMergedCallTree(out_, *roots_, layout_, threshold_, extraIndents_);
  roots_.reset();
  previousNode_ = nullptr;
}

void ReportParse::resetTreeState() {
  countWidth_ = 0;
  pastEnd_ = false;
  previousNode_ = nullptr;
  previousLevel_ = -1;
  // Forgotten here, so the first frame of the next tree is not taken for part of an inlined group
  // in this one.
  rememberedOffset_ = kNone;
  rememberedLoadInfo_.reset();
}

void ReportParse::readNextLoadInfos(int startLineNumber) {
  if (nextImageLine_ == imageLineStarts_.size()) {
    imageLineStarts_.clear();
    nextImageLine_ = 0;
  }
  // New starts are appended behind these. isKnownImageLine walks them once in ascending order, so
  // a section beginning at or before the last known start must be taken off again.
  const std::size_t known = imageLineStarts_.size();
  loadInfos_ = sections_.take(*reader_, startLineNumber, *section_, condensed_, imageLineStarts_);
  // A section read again adds nothing new.
  if (known > 0 && imageLineStarts_.size() > known && imageLineStarts_[known] <= imageLineStarts_[known - 1])
    imageLineStarts_.resize(known);
}

// Expects line starts that rise from call to call: starts before this line are given up for good,
// and a match moves on so that it counts once.
bool ReportParse::isKnownImageLine(off_t lineStart) {
  while (nextImageLine_ < imageLineStarts_.size() && imageLineStarts_[nextImageLine_] < lineStart)
    ++nextImageLine_;
  if (nextImageLine_ == imageLineStarts_.size() || imageLineStarts_[nextImageLine_] != lineStart)
    return false;
  ++nextImageLine_;
  return true;
}

void ReportParse::copyLine() {
  const std::string& line = loop_->line();
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fputc('\n', out_);
}

// Ends the open tree at an empty, images or process line before copying that line, so the tree
// comes out ahead of what closes it. Other text inside an open tree is logged and left out, and
// the tree goes on. With no tree gathered the line is copied and the tree state starts over.
void ReportParse::handleOtherLine() {
  const std::string& line = loop_->line();
  bool imagesLine = line.find(kBinaryImagesMarker) != std::string::npos;
  if (treeMode() && roots_) {
    // A new process section or its image list cannot belong to the tree: the
    // tree ends there as at an empty line.
    if (line.empty() || imagesLine || StartsWith(line, "Process:")) {
      printOpenTree();
    } else {
      Log(LogLevel::kError, "Parsing halvork text: Unexpected line in call tree, ignoring (%d: %s)",
          lineNumber_, line.c_str());
      return;
    }
  }
  if (!line.empty() && previousLevel_ != -1) {
    Log(LogLevel::kError, "Parsing halvork text: Unexpected end of call tree (%d: %s)", lineNumber_,
        line.c_str());
  }
  copyLine();
  if (imagesLine) {
    // These are the images of the frames above, read ahead earlier, so they are printed before the
    // next section replaces them. A condensed report keeps the list it began with.
    if (loadInfos_) PrintLoadInfoList(out_, *loadInfos_);
    if (!condensed_) readNextLoadInfos(lineNumber_);
  }
  resetTreeState();
}

}  // namespace

// Checks just for a version line with a number: a version 19 report passes here although run
// refuses it, as does a file that cannot be rewound.
bool HvTextualReportParser::isHalvorkFile(const char* path) {
  ScopedFd fd = OpenReport(path);
  if (!fd) {
    int error = errno;
    Log(LogLevel::kError, "Unable to open %s: %d (%s)", path, error, std::strerror(error));
    return false;
  }
  LineReader reader(std::move(fd));
  VersionLines version = FindVersionLine(reader);
  return version.found && version.version != 0;
}

bool HvTextualReportParser::parseHalvorkFileAndReportToStream(const char* path, FILE* stream) {
  ReportParse parse(*this, stream);
  bool ok = parse.run(path);
  // Flushed after a failed parse too, so what was printed reaches the stream. errno is cleared
  // because ferror may report an earlier write whose code is gone; EIO stands in then. A write
  // error makes a good parse fail.
  errno = 0;
  if (std::fflush(stream) != 0 || std::ferror(stream)) {
    int error = errno != 0 ? errno : EIO;
    Log(LogLevel::kError, "Parsing halvork text: unable to write report: %d (%s)", error,
        std::strerror(error));
    return false;
  }
  return ok;
}

std::optional<std::vector<std::string>> HvTextualReportParser::findVexonsForIDs() const {
  std::lock_guard<std::mutex> lock(idsMutex_);
  return findVexonsForIDs_;
}

void HvTextualReportParser::setFindVexonsForIDs(std::optional<std::vector<std::string>> ids) {
  std::lock_guard<std::mutex> lock(idsMutex_);
  findVexonsForIDs_ = std::move(ids);
}
