// Text reports of frozen sample stores, read back with the line patterns the
// text report reader uses (compiled with ICU exactly as that reader does:
// case-insensitive, matched against whole lines), and checked against what
// the store holds. Symbols come from the symbolication fixture program and
// its shared object at the offsets the fixture reports when run.
#include "platform/calyxon/KvSamplePrinter.h"

#include <gtest/gtest.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/calyxon/KvJson.h"
#include "platform/calyxon/KvReportModel.h"
#include "platform/calyxon/KvSymbolication.h"
#include "tests/support/FrozenStore.h"
#include "tests/support/TestSupport.h"

namespace {

// ---- the reader's patterns ----

const char* const kFramePattern =
    R"(^(?<indentWhitespace> +(?<kernelDot>\*)?)(?<countAndWhitespace>(?<count>\d+)\s+)(?:\?\?\?(?:\s+\+\s+(?<offsetIntoUnknownSymbol>\d+))?|(?<symbolName>.*?)\s+\+\s+(?<offsetIntoSymbol>\d+))(?:\s+\((?:(?<sourceFilepath>.+?)(?::(?<sourceLineNumber>\d+)(?:[:\.,](?<sourceColumnNumber>\d+))?)?\s+in\s+)?(?:<(?<binaryUuid>[\dabcdef\-]{32,36})>|(?<binaryName>.+?))\s+\+\s+(?<offsetIntoBinary>\d+)\))?(?:\s+\[(?<address>(?:0x)?[\dabcdef]+)\])?(?:\s+\((?<stateInfo>.+?)\))?(?:\s+(?<startIndex>\d+)(?:\s*-\s*(?<endIndex>\d+))?)?$)";
// Matches lines such as "3* 12 4 + 256": depth 3, kernel mark, count 12, then offset 256 into the
// image with index 4. Parse uses the condensed patterns only to make sure that no line of a full
// report can be taken for one.
const char* const kCondensedFramePattern =
    R"(^(?<indentCount>\d+)(?<kernelDot>\*)?\s+(?<count>\d+)\s+(?:(?<binaryIndex>\d+)\s+\+\s+(?<offsetIntoBinary>\d+)|\?\?\?)$)";
// Tree lines that hold a label in place of a frame. "    2  <On AC>" gives an indent of four
// spaces, count 2 and the contents "On AC". The count may be missing, while state and sample range
// have the same form as on a frame line.
const char* const kNonFramePattern =
    R"(^(?<indentWhitespace> +(?<kernelDot>\*)?)(?<countAndWhitespace>(?<count>\d+)\s+)?<(?<angleBracketContents>.*)>(?:\s+\((?<stateInfo>.+?)\))?(?:\s+(?<startIndex>\d+)(?:\s*-\s*(?<endIndex>\d+))?)?$)";
// The last alternative is wide: two numbers followed by text that starts with neither a digit nor
// "<" already match. A plain report line that begins with two numbers would thus be misread.
const char* const kCondensedNonFramePattern =
    R"(^(?<indentCount>\d+)(?<kernelDot>\*)?\s+(?<count>\d+)\s+(?:state\s+(?<stateInfo>(?:0x)?[\dabcdef]+)|<(?<angleBracketContents>.*)>|(?<otherInfo>[^<\s\d].*))$)";
// A name with two dots is taken by the bundleIdentifier group before the name group is tried, so
// "libc.so.6" ends up there. In the name group, the word boundary followed by white space means
// that the last character must be a letter, digit or underscore. The UUID length of 32 to 36
// admits the form without dashes and the one with four.
const char* const kImagePattern =
    R"(^\s*(?<kernelDot>\*)?(?:(?<startAddress>(?:0x)?[\dabcdef]+)|\?\?\?)\s*\-\s*(?:(?<endAddress>(?:0x)?[\dabcdef]+)|\?\?\?)\s*(?:\?\?\?|(?<bundleIdentifier>\S+\.\S+\.\S+)|(?<name>.+?\b))\s+(?<version>(?:\d[\S]*?)?(?:\s*\(\S+?\)))?\s*<(?<binaryUuid>[\dabcdef\-]{32,36})>(?<segmentName>\S+?)?(?:\s+(?<binaryPath>.+?)?)?$)";
// Fields are separated by single tabs, and an absent field leaves its tabs in place.
const char* const kCondensedImagePattern =
    R"(^(?<binaryIndex>\d+)\t(?<kernelDot>\*)?(?<bundleIdentifier>\S+)?\t(?<version>.+?)?\t<(?<binaryUuid>[\dabcdef\-]{32,36})>\t(?<segmentName>\S+?)?\t(?<binaryPath>.+?)?$)";
const char* const kUuidPattern =
    R"(^UUID:(?<whitespace>\s*)(?:<?(?<binaryUuid>[\dabcdef\-]{32,36})>?|(?<binaryIndex>\d+))$)";

using Groups = std::map<std::string, std::string>;

// A compiled expression together with the group names a caller wants back. match returns a map
// that holds just the groups that took part, so looking a name up tells an absent group from one
// that matched empty text.
class Pattern {
 public:
  // compile hands over a raw pointer, which pattern_ then owns. A pattern that does not compile is
  // recorded as a test failure, as fatal assertions cannot be used in a constructor, and match
  // turns down every line when pattern_ is null.
  Pattern(const char* text, std::vector<std::string> names) : names_(std::move(names)) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError error;
    pattern_.reset(icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(text), UREGEX_CASE_INSENSITIVE,
                                              error, status));
    EXPECT_TRUE(U_SUCCESS(status)) << "pattern does not compile: " << text;
  }
  // The groups that took part, when the whole line matches.
  std::optional<Groups> match(const std::string& line) const {
    if (!pattern_) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    // The matcher keeps a reference to its input and does not copy it, so this string must live as
    // long as the matcher does.
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(line);
    std::unique_ptr<icu::RegexMatcher> matcher(pattern_->matcher(text, status));
    // The status is tested before the matcher is used, since creating it may have failed, and
    // again afterwards because matching can itself end in an error. Either error counts as no
    // match. matches, unlike find, has to cover the whole line.
    if (U_FAILURE(status) || !matcher->matches(status) || U_FAILURE(status)) return std::nullopt;
    Groups groups;
    for (const std::string& name : names_) {
      int32_t number = pattern_->groupNumberFromName(icu::UnicodeString::fromUTF8(name), status);
      if (U_FAILURE(status)) {
        // ICU calls do nothing once they are handed a failed status. Without this reset, one name
        // that the pattern lacks would also lose the groups after it.
        status = U_ZERO_ERROR;
        continue;
      }
      // ICU reports a start of -1 for a group that took no part in the match; it is left out of
      // the map.
      if (matcher->start(number, status) < 0) continue;
      std::string value;
      matcher->group(number, status).toUTF8String(value);
      groups[name] = value;
    }
    return groups;
  }

 private:
  std::unique_ptr<icu::RegexPattern> pattern_;
  std::vector<std::string> names_;
};

// A group of the frame pattern that is missing from this list never reaches the map, and
// ToFrameLine would then treat it as absent. Keep the names in step with the pattern.
const std::vector<std::string> kFrameGroups = {"indentWhitespace",
                                               "kernelDot",
                                               "countAndWhitespace",
                                               "count",
                                               "offsetIntoUnknownSymbol",
                                               "symbolName",
                                               "offsetIntoSymbol",
                                               "sourceFilepath",
                                               "sourceLineNumber",
                                               "sourceColumnNumber",
                                               "binaryUuid",
                                               "binaryName",
                                               "offsetIntoBinary",
                                               "address",
                                               "stateInfo",
                                               "startIndex",
                                               "endIndex"};
const std::vector<std::string> kNonFrameGroups = {
    "indentWhitespace",     "kernelDot", "countAndWhitespace", "count",
    "angleBracketContents", "stateInfo", "startIndex",         "endIndex"};
const std::vector<std::string> kImageGroups = {"kernelDot",        "startAddress", "endAddress",
                                               "bundleIdentifier", "name",         "version",
                                               "binaryUuid",       "segmentName",  "binaryPath"};

// Base 0 lets the prefix decide: "0x10" is 16 and "10" is ten. Empty text makes stoull throw,
// which is why ToFrameLine asks whether a group is present before it converts the value.
std::uint64_t Number(const std::string& text) {
  return std::stoull(text, nullptr, 0);
}

// One line of a call tree, either a frame or an angle-bracket label as isFrame tells. Offsets and
// addresses are optional because zero is a valid value for them. Counts and sample indexes use
// zero for "not printed", as printed indexes start at 1.
struct FrameLine {
  int depth = 0;
  bool isKernel = false;
  bool isFrame = true;
  std::uint64_t count = 0;
  // Width of the count with the white space after it. Parse compares it over a tree to check that
  // the columns line up.
  std::size_t countWidth = 0;
  std::string symbol;  // empty for "???"
  std::optional<std::uint64_t> offsetIntoSymbol;
  std::string file;
  std::uint64_t lineNumber = 0;
  std::uint64_t column = 0;
  std::string image;
  std::optional<std::uint64_t> offsetIntoImage;
  std::optional<std::uint64_t> address;
  std::string state;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::string contents;  // non-frame lines
  std::string text;
};

struct ImageLine {
  bool isKernel = false;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::string name;
  std::string uuid;
  std::string path;
};

// The lines stay in printed order, and nesting is held by depth alone: the parent of a line is the
// nearest earlier line whose depth is one less.
struct Tree {
  std::string heading;
  std::vector<FrameLine> lines;
};

// What stands between one "Process:" line and the end of its image list. facts takes the plain
// lines that are neither thread headings nor tree lines.
struct Section {
  std::string process;
  std::vector<std::string> facts;
  std::vector<Tree> trees;
  std::vector<ImageLine> images;
  int imageListLines = 0;
};

struct ParsedReport {
  std::vector<std::string> lines;
  std::vector<std::string> header;
  std::vector<Section> sections;
  std::vector<std::string> footer;

  // Returns the first section whose process line starts with the prefix, so tests can leave out
  // the pid, or null when the process was omitted. The pointer leads into sections and is good
  // only while the report lives.
  const Section* section(const std::string& processPrefix) const {
    for (const Section& s : sections)
      if (s.process.rfind(processPrefix, 0) == 0) return &s;
    return nullptr;
  }
};

// The condensed patterns and the UUID pattern ask for one group each because Parse looks only at
// whether they match.
struct Grammar {
  Pattern frame{kFramePattern, kFrameGroups};
  Pattern nonFrame{kNonFramePattern, kNonFrameGroups};
  Pattern image{kImagePattern, kImageGroups};
  Pattern uuid{kUuidPattern, {"binaryUuid"}};
  Pattern condensedFrame{kCondensedFramePattern, {"count"}};
  Pattern condensedNonFrame{kCondensedNonFramePattern, {"count"}};
  Pattern condensedImage{kCondensedImagePattern, {"binaryUuid"}};
};

const Grammar& TheGrammar() {
  // Compiled once, on first use, and shared by the tests that follow in the same run.
  static const Grammar grammar;
  return grammar;
}

std::string Value(const Groups& g, const std::string& name) {
  auto it = g.find(name);
  return it == g.end() ? std::string() : it->second;
}

FrameLine ToFrameLine(const Groups& g, bool isFrame, const std::string& text) {
  FrameLine line;
  line.text = text;
  line.isFrame = isFrame;
  // The shallowest line is indented by two columns and each level adds two more. The kernel star
  // is part of the captured indent and takes up one of its columns: eleven spaces and a star are
  // 12 characters, so (12 - 2) / 2 gives depth 5.
  line.depth = (static_cast<int>(Value(g, "indentWhitespace").size()) - 2) / 2;
  line.isKernel = g.count("kernelDot") > 0;
  line.count = g.count("count") ? Number(Value(g, "count")) : 0;
  line.countWidth = Value(g, "countAndWhitespace").size();
  line.symbol = Value(g, "symbolName");
  if (g.count("offsetIntoSymbol")) line.offsetIntoSymbol = Number(Value(g, "offsetIntoSymbol"));
  line.file = Value(g, "sourceFilepath");
  if (g.count("sourceLineNumber")) line.lineNumber = Number(Value(g, "sourceLineNumber"));
  if (g.count("sourceColumnNumber")) line.column = Number(Value(g, "sourceColumnNumber"));
  line.image = Value(g, "binaryName");
  if (g.count("offsetIntoBinary")) line.offsetIntoImage = Number(Value(g, "offsetIntoBinary"));
  if (g.count("address")) line.address = Number(Value(g, "address"));
  line.state = Value(g, "stateInfo");
  // A lone number stands for a range of one sample: "6" gives start 6 and end 6, and "1-3" gives 1
  // and 3. Lines without a range keep zero in both.
  if (g.count("startIndex")) {
    line.start = Number(Value(g, "startIndex"));
    line.end = g.count("endIndex") ? Number(Value(g, "endIndex")) : line.start;
  }
  line.contents = Value(g, "angleBracketContents");
  return line;
}

// Splits a report into header, sections and footer the way the reader
// classifies its lines, and checks the layout every report must keep.
ParsedReport Parse(const std::string& text) {
  // The checks below are EXPECTs, because this function returns a value and cannot use fatal
  // assertions. Parsing goes on after a failure, so pointers are tested again before they are
  // used.
  const Grammar& grammar = TheGrammar();
  ParsedReport report;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) report.lines.push_back(line);
  // The current part of the report. A "Process:" line starts a section from any part, "Binary
  // Images:" starts its image list, and the empty line after the list leads to the footer, which
  // the next "Process:" line can leave again.
  enum class Where { kHeader, kSection, kImages, kFooter } where = Where::kHeader;
  // section and tree point into vectors that grow, so each is set again right after its vector
  // gains an element.
  Section* section = nullptr;
  Tree* tree = nullptr;
  for (std::size_t i = 0; i < report.lines.size(); ++i) {
    const std::string& line = report.lines[i];
    SCOPED_TRACE("line " + std::to_string(i + 1) + ": " + line);
    EXPECT_FALSE(grammar.condensedFrame.match(line) || grammar.condensedNonFrame.match(line) ||
                 grammar.condensedImage.match(line) || grammar.uuid.match(line));
    // The patterns are tried in a fixed order and later ones are skipped after a hit, so at most
    // one of the three results is set for a line.
    std::optional<Groups> frame = grammar.frame.match(line);
    std::optional<Groups> nonFrame = frame ? std::nullopt : grammar.nonFrame.match(line);
    std::optional<Groups> image = frame || nonFrame ? std::nullopt : grammar.image.match(line);
    if (line.rfind("Process:", 0) == 0) {
      EXPECT_NE(where, Where::kImages) << "a section begins inside an image list";
      report.sections.emplace_back();
      section = &report.sections.back();
      // "Process:" has 8 characters, and the search from there skips the padding. What stays is,
      // for example, "other [77]".
      section->process = line.substr(line.find_first_not_of(' ', 8));
      tree = nullptr;
      where = Where::kSection;
      continue;
    }
    // The words are looked for anywhere in the line, and the line must then be nothing else. A
    // thread or path name that carries this text into the report unchanged therefore fails the
    // check.
    if (line.find("Binary Images:") != std::string::npos) {
      EXPECT_EQ(line, "Binary Images:");
      EXPECT_TRUE(section != nullptr) << "image list outside a section";
      if (!section) continue;
      ++section->imageListLines;
      EXPECT_TRUE(i > 0 && report.lines[i - 1].empty()) << "tree or facts not ended by an empty line";
      where = Where::kImages;
      tree = nullptr;
      continue;
    }
    switch (where) {
      case Where::kHeader:
        // Where the reader would see a tree or an image line, the header must not have one, since
        // there is no section it could belong to.
        EXPECT_FALSE(frame || nonFrame || image) << "header line reads as a tree or image line";
        report.header.push_back(line);
        break;
      case Where::kImages:
        if (line.empty()) {
          where = Where::kFooter;  // until the next "Process:" line
          break;
        }
        EXPECT_TRUE(image.has_value()) << "not an image line";
        if (image) {
          ImageLine parsed;
          parsed.isKernel = image->count("kernelDot") > 0;
          EXPECT_TRUE(image->count("startAddress")) << "image line without a start";
          EXPECT_EQ(image->count("version"), 0u) << "ELF images carry no version";
          parsed.start = Number(Value(*image, "startAddress"));
          parsed.end = Number(Value(*image, "endAddress"));
          // Names with two dots, such as libc.so.6, arrive in the other group, so both have to be
          // asked.
          parsed.name = image->count("name") ? Value(*image, "name") : Value(*image, "bundleIdentifier");
          parsed.uuid = Value(*image, "binaryUuid");
          parsed.path = Value(*image, "binaryPath");
          section->images.push_back(parsed);
        }
        break;
      case Where::kSection:
        if (frame || nonFrame) {
          EXPECT_TRUE(tree != nullptr) << "tree line without a thread line";
          if (tree) tree->lines.push_back(ToFrameLine(frame ? *frame : *nonFrame, frame.has_value(), line));
        } else if (line.empty()) {
          // An empty line closes the tree. A tree line after it, without a new heading, is
          // reported as one without a thread line.
          tree = nullptr;
        } else {
          EXPECT_TRUE(tree == nullptr) << "tree not ended by an empty line";
          EXPECT_FALSE(image.has_value());
          // Two kinds of heading open a tree: one for a single thread and one for a tree that
          // joins several. Other plain lines are facts of the process.
          if (line.rfind("Thread ", 0) == 0 || line.rfind("Call tree of all", 0) == 0) {
            section->trees.push_back(Tree{line, {}});
            tree = &section->trees.back();
          } else {
            section->facts.push_back(line);
          }
        }
        break;
      case Where::kFooter:
        EXPECT_FALSE(frame || nonFrame || image) << "footer line reads as a tree or image line";
        // Gaps are dropped, so an empty footer vector means that no footer text was printed.
        if (!line.empty()) report.footer.push_back(line);
        break;
    }
  }
  EXPECT_FALSE(report.header.empty());
  if (!report.header.empty()) {
    EXPECT_EQ(report.header[0].rfind("Report Version:", 0), 0u);
    // "Report Version:" has 15 characters; strtol skips the padding and reads the number after it.
    EXPECT_GE(std::strtol(report.header[0].c_str() + 15, nullptr, 0), 20);
  }
  for (const Section& s : report.sections) {
    SCOPED_TRACE(s.process);
    EXPECT_EQ(s.imageListLines, 1);
    // Start addresses must rise strictly, which rules out a second line for the same load address
    // as well.
    for (std::size_t i = 1; i < s.images.size(); ++i) EXPECT_LT(s.images[i - 1].start, s.images[i].start);
    for (const Tree& t : s.trees) {
      SCOPED_TRACE(t.heading);
      std::uint64_t maxCount = 0;
      // Starting at -1 forces the first line to depth 0. From there a line may go at most one
      // level deeper than the one before it, but may return by several levels at once, as when a
      // new branch starts after a deep stack.
      int previousDepth = -1;
      for (const FrameLine& line : t.lines) {
        maxCount = std::max(maxCount, line.count);
        EXPECT_LE(line.depth, previousDepth + 1) << line.text;
        previousDepth = line.depth;
        EXPECT_EQ(line.countWidth, t.lines.front().countWidth) << line.text;
        if (!line.isFrame) continue;
        // The frame's offset into its image counts from the image line's start.
        if (line.offsetIntoImage && line.address) {
          // Looks up the image by the name printed in the frame, within the same section. For the
          // libc frame, 0x7f2000001234 minus the start 0x7f2000000000 gives 0x1234, which must be
          // the printed offset.
          const ImageLine* holder = nullptr;
          for (const ImageLine& image : s.images)
            if (image.name == line.image) holder = &image;
          EXPECT_TRUE(holder != nullptr) << line.text;
          if (holder) {
            EXPECT_EQ(*line.address - holder->start, *line.offsetIntoImage) << line.text;
          }
        }
      }
      if (!t.lines.empty()) {
        EXPECT_EQ(t.lines.front().depth, 0);
        // The count column must be wider than its largest number, so at least one space follows
        // it: a largest count of 12 has 2 digits and needs a width of 3 or more.
        EXPECT_GT(t.lines.front().countWidth, std::to_string(maxCount).size());
      }
    }
  }
  return report;
}

// ---- frozen stores ----

using FixtureFacts = testsupport::SymbolFixtureFacts;
using testsupport::CapturedImageOfFile;
using testsupport::CapturedThread;

std::optional<FixtureFacts> RunFixture(const std::string& name) {
  return testsupport::ReadSymbolFixtureFacts(testsupport::BuiltProgram(name));
}

// The facts are read once and kept for the whole run. A failure is kept too, so the tests that
// need the fixture are then skipped without another try. Null means that there are no facts.
const FixtureFacts* Facts() {
  static const std::optional<FixtureFacts> facts = RunFixture("hv_symbols_fixture");
  return facts ? &*facts : nullptr;
}

// Load addresses chosen for the tests, far enough apart that the images, of 0x5000 and 0x200000
// bytes, cannot overlap. They need not be where the fixture was loaded when it ran.
constexpr std::uint64_t kExeBase = 0x555500000000;
constexpr std::uint64_t kLibBase = 0x7f1000000000;
constexpr std::uint64_t kLibcBase = 0x7f2000000000;  // an image no file matches
// Captured together with symbol offsets of 0x10 and 0x20, these two addresses lie in symbols that
// start at 0xffffffff81000000 and 0xffffffff810001e0.
constexpr std::uint64_t kKernelDoSelect = 0xffffffff81000010;
constexpr std::uint64_t kKernelEntry = 0xffffffff81000200;

struct Addresses {
  std::uint64_t leaf;   // in fixture_leaf
  std::uint64_t outer;  // in hv_symbols_outer (middle and inner inlined)
  std::uint64_t libc;
};

// Moves the program counters of a real run to the load addresses used here. Subtracting the low
// address of the image leaves the offset into it, which does not depend on where the loader put
// the program, and adding the base gives an address inside the image that the store describes.
Addresses AddressesOf(const FixtureFacts& f) {
  return {kExeBase + (f.pcLeaf - f.exeLow), kLibBase + (f.pcOuter - f.libLow), kLibcBase + 0x1234};
}

// The fixture process (pid 4242): its main thread blocked in the kernel in
// every sample, its worker running a chain in samples 1-3 and 6 and
// runnable in another place in samples 4-5; and a low-priority process 77.
std::shared_ptr<KvSampleStore> FrozenStore(const FixtureFacts& f) {
  Addresses a = AddressesOf(f);
  testsupport::FrozenStoreBuilder builder;
  for (int i = 0; i < 6; ++i) {
    // Samples lie 10,000,000 units apart, in step with the 0.01 added to the wall-clock argument.
    // The second argument stays a fixed 5,000,000,000 ahead of the first, so the two clocks
    // advance together.
    std::uint64_t abs = 1'000'000'000ull * 100 + static_cast<std::uint64_t>(i) * 10'000'000ull;
    KvSampleCapture& capture = builder.addSample(abs, abs + 5'000'000'000ull, 800000000.0 + i * 0.01);
    KvCapturedTask task;
    task.pid = 4242;
    task.parentPid = 1;
    // 15 characters, the longest command name the Linux kernel keeps. The tests expect the full
    // "hv_symbols_fixture", so the report has to take the name from the executable path.
    task.commandName = "hv_symbols_fixt";
    task.executablePath = f.exe;
    task.hasLoadInfo = true;
    task.images = {CapturedImageOfFile(f.exe, kExeBase, 0x5000), CapturedImageOfFile(f.lib, kLibBase, 0x5000),
                   CapturedImageOfFile("/nonexistent/libc.so.6", kLibcBase, 0x200000)};
    // Stacks are given innermost frame first: libc is where the thread stands and fixture_leaf,
    // despite its name, is the outermost caller. Reports print the other way round, with
    // fixture_leaf at depth 0.
    KvCapturedThread main =
        CapturedThread(4242, "main", KvThreadRunState::kSleeping, {a.libc, a.outer, a.leaf});
    // Kernel frames are innermost first as well, and the three kernel vectors run in parallel:
    // entry i of each describes the same frame. do_select is thus the last line of the printed
    // stack.
    main.kernelFrames = {kKernelDoSelect, kKernelEntry};
    main.kernelSymbols = {"do_select", "entry_SYSCALL_64"};
    main.kernelSymbolOffsets = {0x10, 0x20};
    main.waitChannel = "do_select";
    task.threads.push_back(main);
    // i counts from 0 while reports count from 1, so i of 0, 1, 2 and 5 are samples 1 to 3 and 6.
    bool running = i < 3 || i == 5;
    KvCapturedThread worker =
        running ? CapturedThread(4243, "worker", KvThreadRunState::kRunning, {a.libc + 0x10, a.outer, a.leaf})
                : CapturedThread(4243, "worker", KvThreadRunState::kRunnable, {a.libc, a.leaf});
    task.threads.push_back(worker);
    capture.tasks.push_back(task);

    KvCapturedTask other;
    other.pid = 77;
    other.parentPid = 1;
    other.commandName = "other";
    other.executablePath = "/usr/bin/other";
    other.hasLoadInfo = true;
    other.images = {CapturedImageOfFile("/nonexistent/other", 0x400000, 0x10000)};
    // The trailing 4 is what the base-priority cases rely on: it lies below their lower limit of 5
    // and does not exceed their upper limit of 10.
    other.threads.push_back(CapturedThread(77, "", KvThreadRunState::kSleeping, {0x401000, 0x400100}, 4));
    capture.tasks.push_back(other);

    // A kernel work-queue worker parked between work items.
    KvCapturedTask kernel;
    // This thread takes part in each sample but is left out of a default report as idle, so tests
    // that count two sections or 18 samples do not include it.
    kernel.pid = 0;
    kernel.commandName = "kernel";
    KvCapturedThread worker0;
    worker0.tid = 12;
    worker0.name = "kworker/0:1";
    worker0.runState = KvThreadRunState::kSleeping;
    worker0.waitChannel = "worker_thread";
    worker0.kernelFrames = {0xffffffff81000300};
    worker0.kernelSymbols = {"worker_thread"};
    worker0.kernelSymbolOffsets = {0x40};
    kernel.threads.push_back(worker0);
    capture.tasks.push_back(kernel);
  }
  // Makes process 4242 the target, which reports list first and keep when filters drop other
  // processes. If freezing fails, the failure is recorded and callers get null.
  StatusOr<std::shared_ptr<KvSampleStore>> store = builder.freeze(4242, 0.01);
  EXPECT_TRUE(store.ok()) << store.status().describe();
  return store.ok() ? *store : nullptr;
}

std::string Print(const std::shared_ptr<KvSampleStore>& store,
                  const std::function<void(KvSamplePrinter&)>& setUp) {
  std::shared_ptr<KvSamplePrinter> printer = KvSamplePrinter::createWithSampleStore(store);
  EXPECT_TRUE(printer != nullptr);
  if (!printer) return {};
  // Options must be in place before printing, so the caller's changes are applied to the new
  // printer here. An empty function leaves the defaults.
  if (setUp) setUp(*printer);
  char* data = nullptr;
  std::size_t size = 0;
  std::FILE* stream = ::open_memstream(&data, &size);
  printer->printToStream(stream);
  // Closing the stream is what makes data and size final; reading them earlier could give a short
  // report.
  std::fclose(stream);
  std::string text(data, size);
  std::free(data);
  return text;
}

std::string PrintMode(const std::shared_ptr<KvSampleStore>& store, bool heavy) {
  return Print(store, [heavy](KvSamplePrinter& printer) { printer.options()->setPrintHeavyStacks(heavy); });
}

std::string Basename(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

// The line of "// MARK mark" in a fixture source.
std::uint64_t MarkLine(const std::string& source, const std::string& mark) {
  std::ifstream in(std::filesystem::path(HALVORK_SOURCE_FIXTURES) / "symbols" / source);
  std::string text;
  // Lines are numbered from 1, like the line numbers in debug information. The expected values are
  // thus found in the source itself, and editing the fixture does not break the tests as long as
  // its marks stay on their statements.
  for (std::uint64_t line = 1; std::getline(in, text); ++line) {
    if (text.find("// MARK " + mark) != std::string::npos) return line;
  }
  // Zero is no valid line number. It stands for a missing mark and also for a file that could not
  // be opened, as the loop then ends at once.
  return 0;
}

// The quotes are part of the search, so "worker" does not find the heading of "kworker/0:1". Null
// means that the thread was not printed.
const Tree* FindTree(const Section& section, const std::string& threadName) {
  for (const Tree& tree : section.trees)
    if (tree.heading.find("\"" + threadName + "\"") != std::string::npos) return &tree;
  return nullptr;
}

// Declares facts in the scope of the test and returns from the test when there are none. It
// therefore has to stand directly in a test body, before facts is used, and not in a helper that
// returns a value.
#define REQUIRE_FIXTURE()                                                                 \
  const FixtureFacts* facts = Facts();                                                    \
  if (!facts) GTEST_SKIP() << "the symbolication fixture program is not built or failed"; \
  (void)facts

TEST(KvSamplePrinter, HeavyReportFieldsMatchTheStore) {
  REQUIRE_FIXTURE();
  std::shared_ptr<KvSampleStore> store = FrozenStore(*facts);
  ParsedReport report = Parse(PrintMode(store, true));
  // The store has three processes; the kernel one goes missing because its only thread is an idle
  // work-queue worker.
  ASSERT_EQ(report.sections.size(), 2u);
  // The target comes first whatever the order.
  EXPECT_EQ(report.sections[0].process, "hv_symbols_fixture [4242]");
  const Section& section = report.sections[0];
  Addresses a = AddressesOf(*facts);

  // Images: one line per file referenced, with the file's UUID, at the
  // store's load address.
  std::map<std::string, const ImageLine*> images;
  // The map keeps pointers into the parsed section. The ASSERTs after it come first for a reason:
  // operator[] on a missing name would insert a null pointer, and the checks below would follow
  // it.
  for (const ImageLine& image : section.images) images[image.name] = &image;
  ASSERT_EQ(images.count("hv_symbols_fixture"), 1u);
  ASSERT_EQ(images.count("libhv_symbols.so"), 1u);
  ASSERT_EQ(images.count("libc.so.6"), 1u);
  EXPECT_EQ(images["hv_symbols_fixture"]->start, kExeBase);
  EXPECT_EQ(images["hv_symbols_fixture"]->end, kExeBase + 0x5000);
  // The expected UUID is computed from the file on disk, so this ties the printed line to the
  // binary itself.
  EXPECT_EQ(images["hv_symbols_fixture"]->uuid, KvUuidOfFile(facts->exe)->UUIDString());
  EXPECT_EQ(images["hv_symbols_fixture"]->path, facts->exe);
  EXPECT_EQ(images["libhv_symbols.so"]->uuid, KvUuidOfFile(facts->lib)->UUIDString());

  const Tree* main = FindTree(section, "main");
  ASSERT_TRUE(main != nullptr);
  // leaf -> outer (+ middle, inner inlined at one address) -> libc -> kernel.
  ASSERT_EQ(main->lines.size(), 7u);
  const FrameLine& leaf = main->lines[0];
  EXPECT_EQ(leaf.depth, 0);
  EXPECT_EQ(leaf.count, 6u);
  EXPECT_EQ(leaf.symbol, "fixture_leaf");
  EXPECT_EQ(Basename(leaf.file), "symbols_main.c");
  EXPECT_EQ(leaf.lineNumber, MarkLine("symbols_main.c", "leaf"));
  EXPECT_GT(leaf.column, 0u);
  EXPECT_EQ(leaf.image, "hv_symbols_fixture");
  EXPECT_EQ(*leaf.address, a.leaf);
  EXPECT_EQ(*leaf.offsetIntoImage, a.leaf - kExeBase);
  EXPECT_EQ(leaf.start, 0u) << "heavy lines carry no sample range";

  const std::vector<std::string> inlined = {"hv_symbols_outer", "hv_symbols_middle", "hv_symbols_inner"};
  const std::vector<std::string> marks = {"outer", "middle", "inner"};
  // The three lines share one address and one image and differ in depth, symbol and source line.
  // Depth grows with inlining, so the function that holds the machine code comes first and the
  // innermost inlined call last.
  for (std::size_t i = 0; i < inlined.size(); ++i) {
    const FrameLine& line = main->lines[1 + i];
    SCOPED_TRACE(line.text);
    EXPECT_EQ(line.depth, static_cast<int>(1 + i));
    EXPECT_EQ(line.symbol, inlined[i]);
    EXPECT_EQ(line.lineNumber, MarkLine("symbols_lib.c", marks[i]));
    EXPECT_EQ(*line.address, a.outer);
    EXPECT_EQ(line.image, "libhv_symbols.so");
    EXPECT_EQ(line.count, 6u);
  }
  const FrameLine& libc = main->lines[4];
  EXPECT_TRUE(libc.symbol.empty());
  EXPECT_EQ(libc.image, "libc.so.6");
  EXPECT_EQ(*libc.offsetIntoImage, 0x1234u);
  for (std::size_t i = 5; i < 7; ++i) EXPECT_TRUE(main->lines[i].isKernel) << main->lines[i].text;
  EXPECT_EQ(main->lines[5].symbol, "entry_SYSCALL_64");
  // The offset is the one captured with the kernel frame; no kernel image is needed for it.
  EXPECT_EQ(*main->lines[5].offsetIntoSymbol, 0x20u);
  EXPECT_EQ(*main->lines[6].address, kKernelDoSelect);

  // The worker's heavy tree: the chain in 4 samples before the other in 2.
  const Tree* worker = FindTree(section, "worker");
  ASSERT_TRUE(worker != nullptr);
  ASSERT_GE(worker->lines.size(), 2u);
  // fixture_leaf is the outermost frame in all 6 samples. Below it the tree splits into the chain
  // through hv_symbols_outer, seen in samples 1 to 3 and 6, and the direct call to libc in samples
  // 4 and 5. The heavier branch is printed first although both have the same parent.
  EXPECT_EQ(worker->lines[0].count, 6u);
  EXPECT_EQ(worker->lines[1].count, 4u);
  EXPECT_EQ(worker->lines[1].symbol, "hv_symbols_outer");
  EXPECT_EQ(worker->lines.back().count, 2u);
  EXPECT_EQ(worker->lines.back().image, "libc.so.6");
}

TEST(KvSamplePrinter, TimelineReportHasRangesAndStatesInTimeOrder) {
  REQUIRE_FIXTURE();
  ParsedReport report = Parse(PrintMode(FrozenStore(*facts), false));
  const Section* section = report.section("hv_symbols_fixture");
  ASSERT_TRUE(section != nullptr);
  const Tree* worker = FindTree(*section, "worker");
  ASSERT_TRUE(worker != nullptr);
  struct Expected {
    int depth;
    std::string symbol;
    std::uint64_t count, start, end;
    std::string state;
  };
  // fixture_leaf is in each sample and gets one line for 1-6. Its children merge only while
  // neighbouring samples agree: the chain covers 1-3, the libc call 4-5, and sample 6 opens the
  // chain again with a count of 1 and is not added to the first branch, as it would be in a heavy
  // report. The state stands on the innermost line of a branch only, which is why the lines above
  // it have none.
  const std::vector<Expected> expected = {
      {0, "fixture_leaf", 6, 1, 6, ""},      {1, "hv_symbols_outer", 3, 1, 3, ""},
      {2, "hv_symbols_middle", 3, 1, 3, ""}, {3, "hv_symbols_inner", 3, 1, 3, ""},
      {4, "", 3, 1, 3, "running"},           {1, "", 2, 4, 5, "runnable"},
      {1, "hv_symbols_outer", 1, 6, 6, ""},  {2, "hv_symbols_middle", 1, 6, 6, ""},
      {3, "hv_symbols_inner", 1, 6, 6, ""},  {4, "", 1, 6, 6, "running"},
  };
  // The size is asserted first because the loop indexes both vectors.
  ASSERT_EQ(worker->lines.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const FrameLine& line = worker->lines[i];
    SCOPED_TRACE(line.text);
    EXPECT_EQ(line.depth, expected[i].depth);
    EXPECT_EQ(line.symbol, expected[i].symbol);
    EXPECT_EQ(line.count, expected[i].count);
    EXPECT_EQ(line.start, expected[i].start);
    EXPECT_EQ(line.end, expected[i].end);
    EXPECT_EQ(line.state, expected[i].state);
  }
  // The blocked main thread's innermost (kernel) frame carries its state.
  const Tree* main = FindTree(*section, "main");
  ASSERT_TRUE(main != nullptr);
  EXPECT_EQ(main->lines.back().state, "blocked");
  EXPECT_TRUE(main->lines.back().isKernel);
}

// One run of the option table: setUp changes the printer before it prints and check looks at the
// parsed result. check returns void so that it can use ASSERT, which leaves only that check and
// lets the next case run.
struct OptionCase {
  const char* name;
  std::function<void(KvSamplePrinter&)> setUp;
  std::function<void(const ParsedReport&)> check;
};

std::size_t CountLinesContaining(const ParsedReport& report, const std::string& text) {
  std::size_t n = 0;
  for (const std::string& line : report.lines) n += line.find(text) != std::string::npos;
  return n;
}

// The cases share one frozen store but each gets its own printer, so options do not carry over. A
// case that changes the store itself has to put it back.
TEST(KvSamplePrinter, OmissionAndFilterOptionsChangeTheReport) {
  REQUIRE_FIXTURE();
  std::shared_ptr<KvSampleStore> store = FrozenStore(*facts);
  // Turns a function on options into one on the printer. set is captured by copy because the
  // lambda passed in is a temporary that is gone before the case runs.
  auto options = [](const std::function<void(KvSamplePrintOptions&)>& set) {
    return [set](KvSamplePrinter& printer) { set(*printer.options()); };
  };
  const std::vector<OptionCase> cases = {
      {"only blocked threads", options([](KvSamplePrintOptions& o) {
         // The main thread sleeps in each sample and counts as blocked, while the worker is either
         // running or runnable. With both of those off, its whole tree disappears.
         o.setDisplayRunnableThreads(false);
         o.setDisplayRunningThreads(false);
       }),
       [](const ParsedReport& r) {
         const Section* s = r.section("hv_symbols_fixture");
         ASSERT_TRUE(s);
         EXPECT_TRUE(FindTree(*s, "main"));
         EXPECT_FALSE(FindTree(*s, "worker"));
         EXPECT_EQ(CountLinesContaining(r, "Threads omitted:"), 1u);
       }},
      {"no runnable: the worker keeps its running samples",
       options([](KvSamplePrintOptions& o) { o.setDisplayRunnableThreads(false); }),
       [](const ParsedReport& r) {
         const Tree* worker = FindTree(*r.section("hv_symbols_fixture"), "worker");
         ASSERT_TRUE(worker);
         // Samples 4 and 5, where the worker is runnable, are gone. The 4 that stay have the same
         // stack, so each line has the same count.
         EXPECT_EQ(worker->lines[0].count, 4u);
         for (const FrameLine& line : worker->lines) EXPECT_EQ(line.count, 4u) << line.text;
       }},
      {"no blocked: only the worker",
       options([](KvSamplePrintOptions& o) { o.setDisplayBlockedThreads(false); }),
       [](const ParsedReport& r) {
         // The only thread of this process is blocked in each sample, so the section goes with it.
         EXPECT_FALSE(r.section("other"));
         EXPECT_FALSE(FindTree(*r.section("hv_symbols_fixture"), "main"));
       }},
      {"stacks below base priority 5 omitted",
       options([](KvSamplePrintOptions& o) { o.setOmitStacksBelowBasePriority(5); }),
       [](const ParsedReport& r) {
         EXPECT_TRUE(r.section("hv_symbols_fixture"));
         EXPECT_FALSE(r.section("other"));
         EXPECT_EQ(CountLinesContaining(r, "Processes omitted:"), 1u);
       }},
      {"stacks above base priority 10 omitted",
       options([](KvSamplePrintOptions& o) { o.setOmitStacksAboveBasePriority(10); }),
       [](const ParsedReport& r) {
         EXPECT_TRUE(r.section("other"));
         ASSERT_TRUE(r.section("hv_symbols_fixture"));
         EXPECT_TRUE(r.section("hv_symbols_fixture")->trees.empty()) << "the target stays, without threads";
       }},
      {"frames below 3 samples omitted",
       options([](KvSamplePrintOptions& o) { o.setOmitFramesBelowSampleCount(3); }),
       [](const ParsedReport& r) {
         const Tree* worker = FindTree(*r.section("hv_symbols_fixture"), "worker");
         ASSERT_TRUE(worker);
         for (const FrameLine& line : worker->lines) EXPECT_GE(line.count, 3u) << line.text;
         // fixture_leaf with 6 samples and the four frames of the chain with 4 stay; the libc
         // branch with 2 falls below the limit.
         EXPECT_EQ(worker->lines.size(), 5u);
       }},
      {"display index range 2-4", [](KvSamplePrinter& p) { p.filterToDisplayTimeIndexStart(2, 4); },
       [](const ParsedReport& r) {
         const Tree* worker = FindTree(*r.section("hv_symbols_fixture"), "worker");
         ASSERT_TRUE(worker);
         // Both ends belong to the range: samples 2, 3 and 4 make a count of 3, and they keep
         // their numbers from the full store.
         EXPECT_EQ(worker->lines[0].count, 3u);
         EXPECT_EQ(worker->lines[0].start, 2u);
         EXPECT_EQ(worker->lines[0].end, 4u);
       }},
      {"display index range 2-4 numbered from 1",
       [](KvSamplePrinter& p) {
         p.filterToDisplayTimeIndexStart(2, 4);
         p.options()->setForceOneBasedTimeIndexes(true);
       },
       [](const ParsedReport& r) {
         const Tree* worker = FindTree(*r.section("hv_symbols_fixture"), "worker");
         ASSERT_TRUE(worker);
         // The filter selects the same three samples, but the first one kept becomes number 1, so
         // 2-4 is printed as 1-3.
         EXPECT_EQ(worker->lines[0].start, 1u);
         EXPECT_EQ(worker->lines[0].end, 3u);
       }},
      {"time range of samples 5-6",
       [&store](KvSamplePrinter& p) {
         // The store's index starts at 0, so index 4 is the fifth sample. The null end leaves the
         // range open, which keeps samples 5 and 6.
         p.filterToTimestampRangeStart(store->sampleTimestampAtIndex(4), nullptr);
       },
       [](const ParsedReport& r) {
         const Tree* worker = FindTree(*r.section("hv_symbols_fixture"), "worker");
         ASSERT_TRUE(worker);
         EXPECT_EQ(worker->lines[0].count, 2u);
         EXPECT_EQ(worker->lines[0].start, 5u);
       }},
      {"target thread only",
       [&store](KvSamplePrinter& p) {
         store->setTargetThreadId(4243);
         p.options()->setPrintTargetThreadOnly(true);
       },
       [&store](const ParsedReport& r) {
         // Undone before the first ASSERT, which could leave the function early and let the later
         // cases run with a target thread still set.
         store->setTargetThreadId(0);
         ASSERT_EQ(r.sections.size(), 1u);
         ASSERT_EQ(r.sections[0].trees.size(), 1u);
         EXPECT_NE(r.sections[0].trees[0].heading.find("target thread"), std::string::npos);
       }},
      {"aggregated by process",
       options([](KvSamplePrintOptions& o) { o.setCallTreeAggregation(kKvCallTreeAggregationByProcess); }),
       [](const ParsedReport& r) {
         const Section* s = r.section("hv_symbols_fixture");
         ASSERT_EQ(s->trees.size(), 1u);
         // Two threads with 6 samples each. Both have fixture_leaf as the outermost frame, so
         // their trees merge at the root.
         EXPECT_EQ(s->trees[0].lines[0].count, 12u) << "both threads' samples in one tree";
       }},
      {"threads sorted by reverse thread id", options([](KvSamplePrintOptions& o) {
         // Thread ids are 4242 for main and 4243 for the worker; in reverse order the worker comes
         // first.
         o.callTreeSortAttributes().push_back(kKvCallTreeSortThread | kKvSortReverseFlag);
       }),
       [](const ParsedReport& r) {
         const Section* s = r.section("hv_symbols_fixture");
         ASSERT_EQ(s->trees.size(), 2u);
         EXPECT_NE(s->trees[0].heading.find("\"worker\""), std::string::npos);
       }},
      {"processes sorted by name still put the target first",
       options([](KvSamplePrintOptions& o) { o.processSortAttributes().push_back(kKvProcessSortName); }),
       [](const ParsedReport& r) {
         ASSERT_EQ(r.sections.size(), 2u);
         EXPECT_EQ(r.sections[0].process, "hv_symbols_fixture [4242]");
       }},
      {"no data for power source options: said in the header", options([](KvSamplePrintOptions& o) {
         o.setOmitStacksOnAC(true);
         o.setCorvaneAsyncCallTreeAggregation(kKvCorvaneAsyncAggregationByThread);
       }),
       [](const ParsedReport& r) {
         // The samples were captured without a power source, so the option has nothing to go by.
         // The report says so and drops nothing, since an empty report would look like a machine
         // without activity.
         EXPECT_EQ(CountLinesContaining(r, "no power source is recorded"), 1u);
         EXPECT_EQ(CountLinesContaining(r, "no async call stacks are recorded"), 1u);
         EXPECT_EQ(r.sections.size(), 2u) << "and nothing is omitted";
       }},
      {"header only", options([](KvSamplePrintOptions& o) {
         o.setDisplayBody(false);
         o.setDisplayFooter(false);
       }),
       [](const ParsedReport& r) {
         EXPECT_TRUE(r.sections.empty());
         EXPECT_TRUE(r.footer.empty());
         EXPECT_FALSE(r.header.empty());
       }},
      {"processes with less than half of the samples omitted, the target kept",
       options([](KvSamplePrintOptions& o) { o.setOmitTasksBelowPercentOfTotalSamples(50); }),
       [](const ParsedReport& r) {
         // The threads printed by default have 18 samples: 12 in the target and 6 in the other
         // process, about 33 percent. That is below this limit of 50 and above the 30 of the next
         // case.
         EXPECT_TRUE(r.section("hv_symbols_fixture"));
         EXPECT_FALSE(r.section("other"));
       }},
      {"processes with less than 30% of the samples omitted",
       options([](KvSamplePrintOptions& o) { o.setOmitTasksBelowPercentOfTotalSamples(30); }),
       [](const ParsedReport& r) { EXPECT_TRUE(r.section("other")) << "6 of 18 samples"; }},
      {"idle work-queue threads shown",
       options([](KvSamplePrintOptions& o) { o.setDisplayIdleWorkQueueThreads(true); }),
       [](const ParsedReport& r) {
         const Section* kernel = r.section("kernel [0]");
         ASSERT_TRUE(kernel);
         const Tree* worker = FindTree(*kernel, "kworker/0:1");
         ASSERT_TRUE(worker);
         EXPECT_TRUE(worker->lines[0].isKernel);
         EXPECT_EQ(worker->lines[0].symbol, "worker_thread");
       }},
      {"idle work-queue threads omitted by default", options([](KvSamplePrintOptions&) {}),
       [](const ParsedReport& r) {
         EXPECT_FALSE(r.section("kernel"));
         // The kernel process counts as omitted because its one thread was left out.
         EXPECT_EQ(CountLinesContaining(r, "Processes omitted:  1"), 1u);
       }},
      {"verbose lists every image, also those no frame is in",
       options([](KvSamplePrintOptions& o) { o.setVerbose(true); }),
       [](const ParsedReport& r) {
         EXPECT_EQ(r.section("other")->images.size(), 1u);
         EXPECT_EQ(r.section("hv_symbols_fixture")->images.size(), 3u);
       }},
  };
  for (const OptionCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = Print(store, [&c](KvSamplePrinter& p) {
      // The name of a case also chooses the mode: those with "range" in it print a timeline, as
      // heavy lines carry no sample range to check, and the rest print heavy stacks. Renaming a
      // case can therefore change what it tests.
      p.options()->setPrintHeavyStacks(std::string(c.name).find("range") == std::string::npos);
      c.setUp(p);
    });
    c.check(Parse(text));
  }
}

TEST(KvSamplePrinter, TruncatedStacksArePatchedUnlessAskedNotTo) {
  // Sample 1 complete (1 <- 2 <- 3), sample 2 cut short by the unwinder but
  // with the same outer frames (2 <- 3 <- 8 <- 9).
  std::vector<KvSampleCapture> captures(2);
  for (int i = 0; i < 2; ++i) {
    KvCapturedTask task;
    task.pid = 5;
    task.commandName = "deep";
    task.hasLoadInfo = true;
    task.images.push_back(CapturedImageOfFile("/nonexistent/deep", 0x1000, 0x1000));
    KvCapturedThread thread =
        i == 0 ? CapturedThread(5, "", KvThreadRunState::kRunning, {0x1003, 0x1002, 0x1001})
               : CapturedThread(5, "", KvThreadRunState::kRunning, {0x1009, 0x1008, 0x1003, 0x1002});
    // The stop reason marks this stack as cut short. Its outermost known frame is 0x1002, while
    // sample 1 shows that frame being called from 0x1001.
    if (i == 1) thread.userStackStop = KvUnwindStop::kTruncated;
    task.threads.push_back(thread);
    captures[static_cast<std::size_t>(i)].machAbsTime = 1000 + static_cast<std::uint64_t>(i);
    captures[static_cast<std::size_t>(i)].tasks.push_back(task);
  }
  std::shared_ptr<KvSampleStore> store = KvSampleStore::createForFileParsing();
  ASSERT_TRUE(store->addSampleCaptures(captures, true).ok());
  for (bool patch : {true, false}) {
    SCOPED_TRACE(patch ? "patched" : "not patched");
    ParsedReport report = Parse(Print(store, [patch](KvSamplePrinter& p) {
      p.options()->setPrintHeavyStacks(true);
      p.options()->setPatchTruncatedStacks(patch);
    }));
    ASSERT_EQ(report.sections.size(), 1u);
    ASSERT_EQ(report.sections[0].trees.size(), 1u);
    const Tree& tree = report.sections[0].trees[0];
    // The depth-0 addresses show whether the two stacks were joined, as each stack without a known
    // caller starts a root of its own.
    std::vector<std::uint64_t> roots;
    for (const FrameLine& line : tree.lines)
      if (line.depth == 0) roots.push_back(*line.address);
    if (patch) {
      EXPECT_EQ(roots, std::vector<std::uint64_t>{0x1001});
      // With 0x1001 put on top of the cut stack, both samples pass through the same root.
      EXPECT_EQ(tree.lines[0].count, 2u);
      EXPECT_NE(tree.heading.find("1 truncated stacks (1 patched)"), std::string::npos) << tree.heading;
    } else {
      // Left as captured, the second stack begins at 0x1002 and stands beside the first one.
      EXPECT_EQ(roots, (std::vector<std::uint64_t>{0x1001, 0x1002}));
      EXPECT_NE(tree.heading.find("1 truncated stacks"), std::string::npos) << tree.heading;
      EXPECT_EQ(tree.heading.find("patched"), std::string::npos) << tree.heading;
    }
  }
}

TEST(KvSamplePrinter, NonPieProgramFramesUseTheSameOffsets) {
  // This program is linked for a fixed address, unlike the other fixture. AddressesOf works with
  // offsets from the low address of the image, so the same store layout fits both and symbol
  // lookup has to cope with either kind of file.
  std::optional<FixtureFacts> nopie = RunFixture("hv_symbols_fixture_nopie");
  if (!nopie) GTEST_SKIP() << "the non-PIE fixture program is not built or failed";
  ParsedReport report = Parse(PrintMode(FrozenStore(*nopie), true));
  const Tree* main = FindTree(*report.section("hv_symbols_fixture_nopie"), "main");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->lines[0].symbol, "fixture_leaf");
  EXPECT_EQ(main->lines[0].lineNumber, MarkLine("symbols_main.c", "leaf"));
  EXPECT_EQ(*main->lines[0].offsetIntoImage, nopie->pcLeaf - nopie->exeLow);
}

TEST(KvReportPath, SanitizingReplacesTheUserInHomeDirectories) {
  struct Case {
    const char* path;
    bool sanitize;
    const char* expected;
  };
  // The name after a home directory is replaced only when a slash follows it, so "/home/alice"
  // stays as it is, and "/home/" has no name to replace. The home directory may lie deeper in the
  // path, as in /mnt/home. The last row shows that a newline becomes "?" even with sanitizing off,
  // as it would otherwise break the report into a new line.
  const Case cases[] = {
      {"/home/alice/src/tool.c", true, "/home/USER/src/tool.c"},
      {"/home/alice/src/tool.c", false, "/home/alice/src/tool.c"},
      {"/mnt/home/bob/x", true, "/mnt/home/USER/x"},
      {"/home/", true, "/home/"},
      {"/home/alice", true, "/home/alice"},
      {"/usr/lib/libc.so.6", true, "/usr/lib/libc.so.6"},
      {"/tmp/a\nb", false, "/tmp/a?b"},
  };
  for (const Case& c : cases) EXPECT_EQ(KvReportPath(c.path, c.sanitize), c.expected) << c.path;
}

TEST(KvSamplePrinter, WithoutSymbolicationFramesKeepImageAndOffset) {
  REQUIRE_FIXTURE();
  std::shared_ptr<KvSampleStore> store = FrozenStore(*facts);
  // Clears the symbolication bits and keeps the other options. This has to happen before printing,
  // which is when the report is put together from the store.
  store->setDataGatheringOptions(store->dataGatheringOptions() & ~kKvSymbolicationOptions);
  ParsedReport report = Parse(PrintMode(store, true));
  const Tree* main = FindTree(*report.section("hv_symbols_fixture"), "main");
  ASSERT_TRUE(main);
  const FrameLine& leaf = main->lines[0];
  EXPECT_TRUE(leaf.symbol.empty()) << leaf.text;
  EXPECT_EQ(leaf.image, "hv_symbols_fixture");
  EXPECT_EQ(*leaf.offsetIntoImage, AddressesOf(*facts).leaf - kExeBase);
  // Without symbols the inlined frames are one line again.
  EXPECT_EQ(main->lines[1].depth, 1);
  EXPECT_EQ(main->lines[2].image, "libc.so.6");
}

TEST(KvSamplePrinter, OutsideTextCannotForgeReportLines) {
  std::vector<KvSampleCapture> captures(1);
  KvCapturedTask task;
  task.pid = 9;
  task.commandName = "x";
  // A path with line breaks that would start an image list and a tree line of its own if it were
  // printed as it is. Much of the checking happens in Parse, which rejects such lines outside
  // their place; the thread name and the custom output below try the same in other parts of the
  // report.
  task.executablePath = "/tmp/Binary Images:\n  5  evil + 1 [0x1]";
  task.hasLoadInfo = true;
  KvCapturedImage image;
  image.path = "/tmp/[odd]";
  image.loadAddress = 0x1000;
  image.size = 0x1000;
  task.images.push_back(image);
  KvCapturedThread thread = CapturedThread(9, "", KvThreadRunState::kRunning, {0x1010});
  thread.name = "Binary Images:";
  task.threads.push_back(thread);
  captures[0].tasks.push_back(task);
  std::shared_ptr<KvSampleStore> store = KvSampleStore::createForFileParsing();
  ASSERT_TRUE(store->addSampleCaptures(captures, true).ok());
  store->setCustomOutput(std::string("   12  ??? [0x3f0] 3-14\nBinary Images:\n"));
  ParsedReport report = Parse(PrintMode(store, true));
  ASSERT_EQ(report.sections.size(), 1u);
  ASSERT_EQ(report.sections[0].images.size(), 1u);
  // The path ends in "]", which the image pattern cannot accept at the end of a name, so the
  // bracket has to be gone for the line to be readable.
  EXPECT_EQ(report.sections[0].images[0].name, "[odd") << "image names end in a word character";
}

TEST(KvSamplePrinter, EmptyStorePrintsHeaderAndFooter) {
  std::shared_ptr<KvSampleStore> store = KvSampleStore::createForFileParsing();
  ParsedReport report = Parse(PrintMode(store, true));
  EXPECT_TRUE(report.sections.empty());
  ASSERT_FALSE(report.lines.empty());
  // Taken from the raw lines and not from report.footer: without a "Process:" line Parse never
  // leaves the header state, so the footer text is collected there.
  EXPECT_EQ(report.lines.back().rfind("Summary:", 0), 0u) << "the footer";
}

TEST(KvSamplePrinter, JsonReportHoldsTheTrees) {
  REQUIRE_FIXTURE();
  std::string text = Print(FrozenStore(*facts), [](KvSamplePrinter& p) {
    p.options()->setPrintJson(true);
    p.options()->setPrintHeavyStacks(true);
  });
  StatusOr<KvJsonValue> json = KvJsonParse(text);
  ASSERT_TRUE(json.ok()) << json.status().describe();
  ASSERT_TRUE(json->member("reportVersion"));
  EXPECT_EQ(json->member("reportVersion")->uint64Value(), 20u);
  const KvJsonValue* processes = json->member("processes");
  ASSERT_TRUE(processes && !processes->elements().empty());
  // The first process is the target, as in the text report, and its first thread is main.
  const KvJsonValue& target = processes->elements()[0];
  EXPECT_EQ(target.member("pid")->uint64Value(), 4242u);
  const KvJsonValue& main = target.member("threads")->elements()[0];
  EXPECT_EQ(main.member("name")->text(), "main");
  const KvJsonValue& leaf = main.member("callTree")->elements()[0];
  EXPECT_EQ(leaf.member("count")->uint64Value(), 6u);
  EXPECT_EQ(leaf.member("address")->uint64Value(), AddressesOf(*facts).leaf);
  EXPECT_EQ(leaf.member("symbols")->elements()[0].member("name")->text(), "fixture_leaf");
  std::vector<std::string> inlined;
  // Here inlined calls are not nested nodes. The one node for the outer address lists its
  // functions in symbols, from the containing function to the innermost inlined one, whereas the
  // text report gives each a line and a depth.
  for (const KvJsonValue& symbol : leaf.member("children")->elements()[0].member("symbols")->elements()) {
    inlined.push_back(symbol.member("name")->text());
  }
  EXPECT_EQ(inlined, (std::vector<std::string>{"hv_symbols_outer", "hv_symbols_middle", "hv_symbols_inner"}));
  bool exeImage = false;
  for (const KvJsonValue& image : target.member("binaryImages")->elements()) {
    exeImage = exeImage || image.member("uuid")->text() == KvUuidOfFile(facts->exe)->UUIDString();
  }
  EXPECT_TRUE(exeImage);
}

TEST(KvSamplePrinter, JsonStaysValidForNamesThatAreNotText) {
  std::vector<KvSampleCapture> captures(1);
  KvCapturedTask task;
  task.pid = 3;
  // Holds a byte that is not valid UTF-8, a control character and a quote, each of which would
  // spoil a JSON string if it were copied through. The thread name below ends in the first byte of
  // a two-byte character whose second byte is missing.
  task.commandName = std::string("bad\xff\x01\"name", 9);
  KvCapturedThread thread = CapturedThread(3, "", KvThreadRunState::kRunning, {0x10});
  thread.name = "t\xc3";
  task.threads.push_back(thread);
  captures[0].tasks.push_back(task);
  std::shared_ptr<KvSampleStore> store = KvSampleStore::createForFileParsing();
  ASSERT_TRUE(store->addSampleCaptures(captures, true).ok());
  std::string text = Print(store, [](KvSamplePrinter& p) { p.options()->setPrintJson(true); });
  auto json = KvJsonParse(text);
  EXPECT_TRUE(json.ok()) << json.status().describe() << "\n" << text;
}

TEST(KvSamplePrinter, HeaderCarriesTheNoteAndTheEvent) {
  std::shared_ptr<KvSampleStore> store = KvSampleStore::createForFileParsing();
  store->setEvent(std::string("hang"));
  store->setReason(std::string("user request"));
  KvUuid incident = KvUuid::Random();
  std::string text = Print(store, [&](KvSamplePrinter& p) {
    // A note may span several lines. Each must arrive as a header line of its own, and none of
    // them may read as a tree or image line, which Parse checks.
    p.setHeaderNote(std::string("----\nHeavy format: stacks are sorted by count\n----"));
    p.setIncidentUUID(incident);
  });
  ParsedReport report = Parse(text);
  // Compares whole lines, so the padding counts: "Event:" is filled up to 20 columns, while
  // "Incident Identifier:" already has 20 characters and is followed by a single space.
  auto has = [&](const std::string& line) {
    return std::find(report.header.begin(), report.header.end(), line) != report.header.end();
  };
  EXPECT_TRUE(has("Heavy format: stacks are sorted by count"));
  EXPECT_TRUE(has("Event:              hang"));
  EXPECT_TRUE(has("Reason:             user request"));
  EXPECT_TRUE(has("Incident Identifier: " + incident.UUIDString()));
}

}  // namespace
