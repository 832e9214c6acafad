/*
 * Checks how the frames of a text report get function names, source files and lines. The first two
 * tests call the body formatting directly; the others wrap offsets into a real ELF program in a
 * small report, parse it with symbolication on and compare the printed tree with known symbols or
 * with eu-addr2line. FixtureElf has to be loaded first, because it supplies the UUID for the
 * report's image line, the base that turns addresses into image offsets, and the function
 * addresses. Addr2Line and BodiesOf bring the tool's output and the parser's output to the same
 * SourceFrame vectors, outermost function first, so that the two can be compared directly.
 */
#include "textreport/FrameSymbolication.h"

#include <elfutils/libdwelf.h>
#include <fcntl.h>
#include <gelf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <map>
#include <sstream>

#include "tests/unit/textreport/ReparseSupport.h"

using namespace textreport;
using textreport_test::ParseResult;
using textreport_test::ParseText;

namespace {

TEST(FrameSymbolication, FormatsBodies) {
  struct Case {
    std::optional<std::string> symbol;
    std::uint64_t offsetIntoSymbol;
    std::optional<std::string> file;
    std::uint32_t line, column;
    std::optional<std::string> label;
    std::uint64_t offsetIntoImage;
    const char* expected;
  };
  const Case cases[] = {
      {"main", 12, "worker.src", 40, 7, "tool", 4096, "main + 12 (worker.src:40,7 in tool + 4096)"},
      {"main", 12, "worker.src", 40, 0, "tool", 4096, "main + 12 (worker.src:40 in tool + 4096)"},
      {"main", 12, "worker.src", 0, 7, "tool", 4096, "main + 12 (worker.src in tool + 4096)"},
      {"main", kNone, std::nullopt, 0, 0, "tool", kNone, "main (tool)"},
      {std::nullopt, 5, std::nullopt, 0, 0, "tool", 4096, "??? (tool + 4096)"},
      {"main", 12, "worker.src", 40, 7, std::nullopt, 4096, "main + 12"},
      {std::nullopt, kNone, std::nullopt, 0, 0, std::nullopt, kNone, "???"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        FormatFrameBody(c.symbol, c.offsetIntoSymbol, c.file, c.line, c.column, c.label, c.offsetIntoImage),
        c.expected);
  }
}

TEST(FrameSymbolication, BodiesFromTheLineWhenSymbolsAddNothing) {
  ReportPatterns patterns(false);
  LineMatcher m(patterns);
  struct Case {
    const char* line;
    // The expected body has lost the leading count and the bracketed address, and a position
    // written 4:5 comes out as 4,5.
    const char* body;
  };
  // No image matched: the line keeps its own text, whatever it names.
  const Case cases[] = {
      {"  1  ??? + 16 (tool + 4096) [0x10]", "??? + 16 (tool + 4096)"},
      {"  1  f + 3 (a.c:4:5 in <0A1B2C3D4E5F60718293A4B5C6D7E8F9> + 7)",
       "f + 3 (a.c:4,5 in <0A1B2C3D4E5F60718293A4B5C6D7E8F9> + 7)"},
      {"  1  own_symbol + 3 [0x10]", "own_symbol + 3"},
      {"  1  ??? [0x10]", "???"},
  };
  for (const Case& c : cases) {
    // The matcher holds the current line and its match, and CopyFrameBodies reads the frame from
    // there, so both calls have to succeed first.
    ASSERT_TRUE(m.setLine(c.line) && m.matches(PatternKind::kFrame)) << c.line;
    EXPECT_EQ(CopyFrameBodies(m, nullptr, kNone, false, false, true), std::vector<std::string>{c.body})
        << c.line;
  }
}

// The fixture program's ELF facts the reports and eu-addr2line need.
struct FixtureElf {
  // The build has to define this macro as a string with the program's path.
  std::string path = TEXTREPORT_SYMBOL_FIXTURE;
  std::string uuid;
  std::string buildId;     // the note's bytes
  std::uint64_t base = 0;  // pageDown(first PT_LOAD p_vaddr): offset 0
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> functions;  // name -> (address, size)

  // Fails when the file can't be opened, when the build-id is shorter than the 16 bytes a UUID
  // takes, or when one of the three functions the tests look up is absent. SetUp turns that
  // failure into a skip.
  bool load() {
    // libelf requires this call before elf_begin, which otherwise fails.
    elf_version(EV_CURRENT);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    Elf* elf = elf_begin(fd, ELF_C_READ, nullptr);
    bool ok = elf != nullptr;
    const void* id = nullptr;
    // Without an ELF handle the size becomes -1, so the check below fails and nothing reads id.
    ssize_t idSize = ok ? dwelf_elf_gnu_build_id(elf, &id) : -1;
    ok = ok && idSize >= 16;
    if (ok) {
      auto bytes = KvUuid::FromBuildId(id, static_cast<std::size_t>(idSize));
      uuid = bytes->UUIDString();
      // id points into memory that belongs to the ELF handle, so the bytes are copied before
      // elf_end.
      buildId.assign(static_cast<const char*>(id), static_cast<std::size_t>(idSize));
      std::size_t count = 0;
      elf_getphdrnum(elf, &count);
      for (std::size_t i = 0; i < count; ++i) {
        GElf_Phdr ph;
        if (gelf_getphdr(elf, static_cast<int>(i), &ph) && ph.p_type == PT_LOAD) {
          // Clears the low 12 bits, so 0x401234 would give 0x401000. The tests subtract this base
          // from a symbol's address to get the offset a report prints.
          base = ph.p_vaddr & ~std::uint64_t{0xfff};
          // ELF orders loadable segments by ascending address, so the first one is the lowest.
          break;
        }
      }
      // Passing null to elf_nextscn starts at the first section, and null comes back after the
      // last.
      for (Elf_Scn* scn = nullptr; (scn = elf_nextscn(elf, scn)) != nullptr;) {
        GElf_Shdr sh;
        // Function names are taken from the full symbol table alone. A stripped program therefore
        // leaves the map empty and load() fails.
        if (!gelf_getshdr(scn, &sh) || sh.sh_type != SHT_SYMTAB) continue;
        Elf_Data* data = elf_getdata(scn, nullptr);
        // The section size divided by the entry size gives the number of symbols: 240 bytes of
        // 24-byte entries hold 10. Null data ends the loop before the division.
        for (std::size_t i = 0; data && i < sh.sh_size / sh.sh_entsize; ++i) {
          GElf_Sym sym;
          if (!gelf_getsym(data, static_cast<int>(i), &sym) || GELF_ST_TYPE(sym.st_info) != STT_FUNC)
            continue;
          // For a symbol table, sh_link is the index of the string table that holds its names.
          const char* name = elf_strptr(elf, sh.sh_link, sym.st_name);
          // A name that occurs twice keeps the last address and size read.
          if (name) functions[name] = {sym.st_value, sym.st_size};
        }
      }
    }
    // The handle is released before the descriptor it reads through is closed.
    if (elf) elf_end(elf);
    ::close(fd);
    // Uses count() so that a missing name isn't inserted. The tests index the map with [], which
    // would quietly yield address 0 for an absent function, so this check has to come before them.
    return ok && functions.count("outer_work") && functions.count("chain_top") && functions.count("main");
  }
};

struct SourceFrame {
  std::string function;
  std::string file;
  unsigned line = 0;
  friend bool operator==(const SourceFrame&, const SourceFrame&) = default;
};

// Lets gtest print readable frames when two vectors differ.
std::ostream& operator<<(std::ostream& out, const SourceFrame& f) {
  return out << f.function << " " << f.file << ":" << f.line;
}

// eu-addr2line -a -i -f per address, outermost function first.
std::map<std::uint64_t, std::vector<SourceFrame>> Addr2Line(const std::string& path,
                                                            const std::vector<std::uint64_t>& addresses) {
  std::string command = "eu-addr2line -a -i -f -e '" + path + "'";
  // The longest argument is a space, "0x" and 16 digits, 19 characters plus the terminator.
  char buffer[32];
  for (std::uint64_t address : addresses) {
    std::snprintf(buffer, sizeof buffer, " 0x%" PRIx64, address);
    command += buffer;
  }
  std::map<std::uint64_t, std::vector<SourceFrame>> result;
  FILE* pipe = ::popen(command.c_str(), "r");
  // An empty map makes the search for inlined code find nothing, so the calling test fails on its
  // own assertion.
  if (!pipe) return result;
  std::vector<std::string> lines;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe)) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    lines.push_back(text);
  }
  ::pclose(pipe);
  std::uint64_t current = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // With -a each address is echoed on a line of its own, and the function and position lines up
    // to the next such line belong to it.
    if (lines[i].rfind("0x", 0) == 0) {
      current = std::stoull(lines[i], nullptr, 16);
      continue;
    }
    // A function line without a position line after it is dropped instead of read past the end.
    if (i + 1 >= lines.size()) break;
    SourceFrame frame;
    // The name ends at the first space, which cuts off the remark the tool adds for an inlined
    // function. With no space, substr takes the whole line.
    frame.function = lines[i].substr(0, lines[i].find(' '));
    const std::string& where = lines[++i];
    std::size_t last = where.rfind(':');
    std::size_t before = last == std::string::npos ? std::string::npos : where.rfind(':', last - 1);
    if (before != std::string::npos) {
      frame.file = where.substr(0, before);
      frame.line = static_cast<unsigned>(std::stoul(where.substr(before + 1, last - before - 1)));
    }
    // The tool lists the innermost function first, and inserting at the front reverses that into
    // the order in which the tree prints callers above callees.
    result[current].insert(result[current].begin(), frame);
  }
  return result;
}

// The functions, files and lines of the bodies printed for a frame.
std::vector<SourceFrame> BodiesOf(const std::vector<std::string>& lines) {
  std::vector<SourceFrame> frames;
  for (const auto& line : lines) {
    SourceFrame frame;
    std::size_t start = line.find_first_not_of(' ');
    // Skips the count and anything attached to it up to the next space. In "  5    main + 12
    // (/src/a.c:40,7 in tool + 64)" start moves from 2 to 3 and then to 7, where "main" begins.
    start = line.find(' ', line.find_first_not_of("0123456789", start));
    start = line.find_first_not_of(' ', start);
    frame.function = line.substr(start, line.find(' ', start) - start);
    std::size_t open = line.find(" (", start);
    std::size_t in = line.find(" in ", open);
    if (open != std::string::npos && in != std::string::npos) {
      std::string where = line.substr(open + 2, in - open - 2);
      std::size_t colon = where.rfind(':');
      frame.file = where.substr(0, colon);
      // stoul stops at the comma, so "40,7" gives 40 and the column is ignored on this side too.
      frame.line = static_cast<unsigned>(std::stoul(where.substr(colon + 1)));
    }
    frames.push_back(frame);
  }
  return frames;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Builds reports with a single image, the fixture program, loaded at kStart. gtest creates a new
// object for each test, so the ELF file is read again every time.
class Symbolication : public testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, and gtest then doesn't run the test body.
    if (!elf_.load()) GTEST_SKIP() << "the fixture program has no build-id or symbols";
    if (::access("/usr/bin/eu-addr2line", X_OK) != 0) HV_SKIP_OR_FAIL("eu-addr2line is not installed");
  }

  // Produces an unnamed frame with count 5. Two spaces of indent per depth make a line the child
  // of the shallower one above it, and the address is kStart plus the offset, so both ways of
  // locating the frame agree.
  static std::string FrameLine(int depth, std::uint64_t offset) {
    char line[256];
    std::snprintf(line, sizeof line,
                  "%*s5    ??? (textreport_symbol_fixture + %" PRIu64 ") [0x%" PRIx64 "]\n", 2 + 2 * depth,
                  "", offset, kStart + offset);
    return line;
  }

  // The image covers 0x100000 bytes from kStart, so frame offsets have to stay below that. The
  // image list follows the tree, and the blank line at the end closes it.
  std::string reportOf(const std::string& uuid, const std::string& path, const std::string& tree) const {
    char line[256];
    std::snprintf(line, sizeof line, "%22s - %#18" PRIx64 "  textreport_symbol_fixture <%s>  %s\n",
                  "0x555555554000", kStart + 0x100000, uuid.c_str(), path.c_str());
    return "Report Version:  20\n\nProcess: fixture [1]\n\n  Thread 0x1\n" + tree + "\nBinary Images:\n" +
           line + "\n";
  }

  std::string report(const std::string& uuid, const std::string& path,
                     const std::vector<std::pair<int, std::uint64_t>>& frames) const {
    std::string tree;
    for (auto [depth, offset] : frames) tree += FrameLine(depth, offset);
    return reportOf(uuid, path, tree);
  }

  // Each call has a parser of its own, but lookups stay with the image beyond it, so tests that
  // parse repeatedly need fresh offsets or a different UUID.
  ParseResult parse(const std::string& text) {
    HvTextualReportParser parser;
    parser.setIsHeavy(true);
    parser.setSymbolicate(true);
    return ParseText(parser, text);
  }

  // The image lines spell this address out as text, and the two have to stay equal.
  static constexpr std::uint64_t kStart = 0x555555554000;
  FixtureElf elf_;
};

TEST_F(Symbolication, NamesWhatAddr2LineNames) {
  // An address of outer_work where inner_step is inlined, found by asking eu-addr2line.
  auto [outerAddress, outerSize] = elf_.functions["outer_work"];
  std::vector<std::uint64_t> candidates;
  // Asks about every byte of the function, because where the compiler puts the inlined code isn't
  // fixed.
  for (std::uint64_t a = outerAddress; a < outerAddress + outerSize; ++a) candidates.push_back(a);
  auto scanned = Addr2Line(elf_.path, candidates);
  std::uint64_t inlined = 0;
  for (const auto& [address, frames] : scanned) {
    // Two frames at one address mean a function inlined into outer_work. The map is ordered, so
    // the lowest such address is taken.
    if (frames.size() == 2) {
      inlined = address;
      break;
    }
  }
  ASSERT_NE(inlined, 0u) << "no inlined code found in outer_work";

  // main and chain_top have callees: their frames are looked up one byte before.
  std::uint64_t mainAddress = elf_.functions["main"].first + 9;
  std::uint64_t chainAddress = elf_.functions["chain_top"].first + 5;
  std::vector<std::pair<int, std::uint64_t>> frames = {
      {0, mainAddress - elf_.base}, {1, chainAddress - elf_.base}, {2, inlined - elf_.base}};
  ParseResult result = parse(report(elf_.uuid, elf_.path, frames));
  ASSERT_TRUE(result.ok) << result.log;

  // The first two frames have a callee and are compared one byte lower; the deepest one is
  // compared at its own address.
  auto expected = Addr2Line(elf_.path, {mainAddress - 1, chainAddress - 1, inlined});
  std::vector<std::string> lines = Lines(result.output);
  // The tree's first named line is recognised by an absolute source path right after the opening
  // parenthesis.
  auto first = std::find_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find(" (/") != std::string::npos; });
  ASSERT_NE(first, lines.end()) << result.output;
  std::size_t at = static_cast<std::size_t>(first - lines.begin());
  // A frame prints one line per inlined level, so later frames start at the sum of the earlier
  // counts: with 1, 1 and 2 lines they begin at at, at + 1 and at + 2.
  std::size_t mainCount = expected[mainAddress - 1].size();
  std::size_t chainCount = expected[chainAddress - 1].size();
  std::size_t outerCount = expected[inlined].size();
  // Keeps the slices below inside the vector.
  ASSERT_GE(lines.size(), at + mainCount + chainCount + outerCount);
  auto slice = [&](std::size_t from, std::size_t n) {
    return BodiesOf(std::vector<std::string>(lines.begin() + static_cast<long>(from),
                                             lines.begin() + static_cast<long>(from + n)));
  };
  EXPECT_EQ(slice(at, mainCount), expected[mainAddress - 1]) << result.output;
  EXPECT_EQ(slice(at + mainCount, chainCount), expected[chainAddress - 1]) << result.output;
  EXPECT_EQ(slice(at + mainCount + chainCount, outerCount), expected[inlined]) << result.output;
  EXPECT_EQ(outerCount, 2u);
  // A frame with a callee still prints the offset of its own address into its symbol.
  char mainBody[64];
  // Expects "main + 9 (", not the 8 of the byte that was looked up.
  std::snprintf(mainBody, sizeof mainBody, "main + %" PRIu64 " (",
                mainAddress - elf_.functions["main"].first);
  EXPECT_NE(lines[at].find(mainBody), std::string::npos) << lines[at];
}

TEST_F(Symbolication, TheNextFrameLineDecidesWhichInstructionIsNamed) {
  // A return address is named by the byte before it, any other frame by its
  // own: only the one the printing needs is looked up, so a wrong decision
  // prints an unnamed frame. Each case has bytes of its own, since what one
  // parse looks up stays with the image.
  struct Case {
    const char* name;
    std::string after;  // the lines after the frame, {} standing for its offset
  };
  const Case cases[] = {
      {"a deeper frame (a return address)", "    5    ??? (textreport_symbol_fixture + {})\n"},
      {"a non-frame line, then a deeper frame",
       "    5    <note>\n      5    ??? (textreport_symbol_fixture + {})\n"},
      {"a frame beside it", "  5    ??? (textreport_symbol_fixture + {})\n"},
      {"a kernel frame below it", "   *5    ??? [0xffffffff81000000]\n"},
      {"the end of the tree", ""},
  };
  const std::uint64_t start = elf_.functions["outer_work"].first - elf_.base;
  // The cases use 1, 3, 5, 7 and 9. A return address is looked up one byte lower, so the first two
  // frames need bytes 0 and 2, while the other three need 5, 7 and 9. A step of 2 keeps these
  // bytes apart.
  std::uint64_t into = 1;
  for (const Case& c : cases) {
    const std::uint64_t offset = start + into;
    std::string after = c.after;
    if (std::size_t at = after.find("{}"); at != std::string::npos)
      after.replace(at, 2, std::to_string(offset));
    ParseResult result = parse(reportOf(elf_.uuid, elf_.path, FrameLine(0, offset) + after));
    ASSERT_TRUE(result.ok) << c.name << result.log;
    std::vector<std::string> lines = Lines(result.output);
    // Exactly two spaces before the count pick the frame at depth 0, since deeper lines are
    // indented further.
    auto first = std::find_if(lines.begin(), lines.end(),
                              [](const std::string& l) { return l.rfind("  5    ", 0) == 0; });
    ASSERT_NE(first, lines.end()) << c.name << "\n" << result.output;
    // The printed offset is the frame's own in every case, even where the name came from the byte
    // before it.
    EXPECT_EQ(first->find("  5    outer_work + " + std::to_string(into) + " ("), 0u) << c.name << "\n"
                                                                                     << result.output;
    into += 2;
  }
}

TEST_F(Symbolication, OnlyTheFileTheUuidNamesGivesSymbols) {
  testsupport::TempDir dir;
  std::string fifo = dir.file("image.fifo");
  // Opening a FIFO for reading normally blocks until a writer appears, so a parser that simply
  // opened the image's path would hang here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::uint64_t offset = elf_.functions["outer_work"].first - elf_.base;
  struct Case {
    const char* name;
    std::string uuid;
    std::string path;
    bool symbols;
  };
  // The two foreign UUIDs differ in their last digit, so each case is a separate image and can't
  // reuse what another one looked up.
  const Case cases[] = {
      {"the fixture itself", elf_.uuid, elf_.path, true},
      {"a UUID that is not the file's", "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F0", elf_.path, false},
      {"a FIFO", "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F1", fifo, false},
  };
  for (const Case& c : cases) {
    ParseResult result = parse(report(c.uuid, c.path, {{0, offset}}));
    ASSERT_TRUE(result.ok) << c.name << result.log;
    EXPECT_EQ(result.output.find("outer_work") != std::string::npos, c.symbols) << c.name << "\n"
                                                                                << result.output;
    if (!c.symbols) {
      // The frame keeps "???", labelled with the image's file name.
      std::string name = c.path.substr(c.path.rfind('/') + 1);
      char body[160];
      std::snprintf(body, sizeof body, "  5    ??? (%s + %" PRIu64 ") [0x", name.c_str(), offset);
      EXPECT_NE(result.output.find(body), std::string::npos) << c.name << "\n" << result.output;
      EXPECT_NE(result.log.find("Parsing halvork text: Unable to find symbol owner for " + c.uuid),
                std::string::npos)
          << c.name << "\n"
          << result.log;
    }
  }
}

TEST_F(Symbolication, AFrameGetsTheFileALaterImageListPlaces) {
  // The image list of the frame's own process names a place where the file is
  // not; the next process's list names where it is. A copy with a build-id of
  // its own makes the binary new to this process's registry.
  testsupport::TempDir dir;
  std::string bytes = testsupport::ReadFile(elf_.path);
  const std::size_t at = bytes.find(elf_.buildId);
  ASSERT_NE(at, std::string::npos);
  // XOR with a nonzero value always changes the byte, and the file keeps its size, so the ELF
  // layout stays valid.
  bytes[at] = static_cast<char>(bytes[at] ^ 0x5a);
  const std::string copy = dir.file("textreport_symbol_fixture");
  ASSERT_TRUE(testsupport::WriteFile(copy, bytes, 0755));
  // Computed from the patched bytes, so the report names the copy and not the original fixture.
  const std::string uuid = KvUuid::FromBuildId(bytes.data() + at, elf_.buildId.size())->UUIDString();

  const std::uint64_t offset = elf_.functions["outer_work"].first - elf_.base;
  // Leaves out the "Report Version" line, which stands once above both processes.
  auto process = [&](int pid, const std::string& path, const std::string& tree) {
    char line[256];
    std::snprintf(line, sizeof line, "%22s - %#18" PRIx64 "  textreport_symbol_fixture <%s>  %s\n",
                  "0x555555554000", kStart + 0x100000, uuid.c_str(), path.c_str());
    return "Process: fixture [" + std::to_string(pid) + "]\n\n  Thread 0x1\n" + tree + "\nBinary Images:\n" +
           line + "\n";
  };
  ParseResult result =
      parse("Report Version:  20\n\n" +
            process(1, dir.file("elsewhere/textreport_symbol_fixture"), FrameLine(0, offset)) +
            process(2, copy, FrameLine(0, offset + 1)));
  ASSERT_TRUE(result.ok) << result.log;
  // Offset 0 belongs to the first process and offset 1 to the second, so each line shows which
  // frame got its name.
  EXPECT_NE(result.output.find("  5    outer_work + 0 ("), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("  5    outer_work + 1 ("), std::string::npos) << result.output;
}

}  // namespace
