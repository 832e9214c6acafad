/*
 * Checks how the "Binary Images" section of a report becomes a list of load infos, and how frame
 * lines are then matched to that list. ReadSection runs the section reader over a temporary file
 * and returns the list together with the log, since many outcomes differ in their message. The
 * matching tests build their lists by hand and go by address, by UUID or name, and by index for
 * the condensed format. A LineMatcher has to have matched a line as a frame before
 * LoadInfoForFrameLine can use it, and a miss shows as a null result with the offset set to kNone.
 */
#include "textreport/HvLoadInfo.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"
#include "tests/unit/textreport/ReparseSupport.h"

using namespace textreport;
using textreport_test::LogCapture;

namespace {

// The canonical form, upper case with hyphens, that UUIDString() is expected to return for every
// accepted spelling.
const char kToolUuid[] = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";

// An absent list means there was no section or it was corrupt, while an empty list means a section
// without usable images.
struct Section {
  std::optional<LoadInfoList> list;
  std::string log;
};

Section ReadSection(const std::string& contents, bool condensed) {
  testsupport::TempDir dir;
  std::string path = dir.file("report.txt");
  testsupport::WriteFile(path, contents);
  LineReader reader(ScopedFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)));
  ReportPatterns patterns(condensed);
  LineMatcher matcher(patterns);
  // Has to exist before the section is read, so that the messages end up in it.
  LogCapture log;
  Section section;
  // Starting from 0, messages number the first line of the file as 1, which is why the garbage
  // line in the full section is reported as 4.
  section.list = CopyNextLoadInfos(reader, 0, matcher, condensed);
  section.log = log.text();
  // The reader has to be back at its starting position after the look-ahead, because the lines
  // before the image list are still to be read.
  EXPECT_EQ(reader.tell(), 0);
  return section;
}

TEST(HvLoadInfo, ReadsAFullSection) {
  // The garbage line is skipped without ending the section, but the blank line ends it, so "later"
  // isn't read and three images remain.
  Section s = ReadSection(
      "Process: tool [1]\n"
      "Binary Images:\n"
      "        0x555555554000 -     0x555555558fff  tool  <0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9>  "
      "/usr/bin/tool\n"
      "  garbage\n"
      "   *0xffffffff81000000 -                ???  kernel <CAFEF00D000040008000000000000001>\n"
      "  ??? - ???  com.example.helper.app 1.2 (34) <11223344-5566-7788-99AA-BBCCDDEEFF00>__TEXT  rel/path\n"
      "\n"
      "        0x1000 - 0x2000  later <11223344-5566-7788-99AA-BBCCDDEEFF01>\n",
      false);
  ASSERT_TRUE(s.list);
  ASSERT_EQ(s.list->size(), 3u);
  const HvLoadInfo& tool = *(*s.list)[0];
  EXPECT_EQ(tool.startAddress(), 0x555555554000u);
  EXPECT_EQ(tool.endAddress(), 0x555555558fffu);
  EXPECT_EQ(tool.name(), "tool");
  EXPECT_EQ(tool.binary()->UUIDString(), kToolUuid);
  EXPECT_EQ(tool.binary()->path(), "/usr/bin/tool");
  const HvLoadInfo& kernel = *(*s.list)[1];
  EXPECT_TRUE(kernel.isKernel());
  EXPECT_EQ(kernel.endAddress(), 0u);
  // The input has the 32 digits without hyphens, and the stored UUID prints in canonical form.
  EXPECT_EQ(kernel.binary()->UUIDString(), "CAFEF00D-0000-4000-8000-000000000001");
  const HvLoadInfo& helper = *(*s.list)[2];
  EXPECT_EQ(helper.startAddress(), 0u);
  // Without a separate name, the text before the UUID splits into the bundle id and the version
  // with its parenthesised part; "__TEXT" directly after the UUID is the segment.
  EXPECT_EQ(helper.bundleId(), "com.example.helper.app");
  EXPECT_EQ(helper.version(), "1.2 (34)");
  EXPECT_EQ(helper.segmentName(), "__TEXT");
  EXPECT_EQ(helper.binary()->path(), "rel/path");  // a relative path is kept, never opened
  EXPECT_NE(s.log.find("Parsing halvork text: Unexpected line in load infos, ignoring (4:   garbage)"),
            std::string::npos)
      << s.log;
}

TEST(HvLoadInfo, SectionOutcomes) {
  struct Case {
    const char* name;
    std::string contents;
    bool condensed;
    // nullopt expects no list at all, 0 expects a list that is present but empty.
    std::optional<std::size_t> size;
    const char* message;
  };
  // The empty section ends at its blank line, so the second section isn't read in its place. The
  // end of the file closes a section as well and keeps the image read so far. In a condensed file,
  // index 3 at position 2 discards the whole list, because frames refer to images by index,
  // whereas a UUID with 31 digits costs just its own line.
  const Case cases[] = {
      {"no section", "Process: x\n\n", false, std::nullopt, nullptr},
      {"empty section",
       "Binary Images:\n\nBinary Images:\n  0x1 - 0x2 a <0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9>\n", false, 0u,
       "Parsing halvork text: No load infos, ended at line (2: )"},
      {"cut short by the end of the file",
       "Binary Images:\n  0x1 - 0x2 a <0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9>", false, 1u, nullptr},
      {"condensed out of order",
       "Binary Images:\n0\ta\t\t<0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9>\t\t\n"
       "1\tb\t\t<11223344-5566-7788-99AA-BBCCDDEEFF00>\t\t\n"
       "3\tc\t\t<11223344-5566-7788-99AA-BBCCDDEEFF01>\t\t\n\n",
       true, std::nullopt,
       "Parsing halvork text: corrupt condensed file, binary at position 2 has index 3 (4: "
       "3\\x09c\\x09\\x09<11223344-5566-7788-99AA-BBCCDDEEFF01>\\x09\\x09)"},
      {"UUID that is no UUID is skipped",
       "Binary Images:\n  0x1 - 0x2 a <0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F>\n\n", false, 0u,
       "Parsing halvork text: Unexpected line in load infos, ignoring (2:   0x1 - 0x2 a "
       "<0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F>)"},
  };
  for (const Case& c : cases) {
    Section s = ReadSection(c.contents, c.condensed);
    EXPECT_EQ(s.list.has_value(), c.size.has_value()) << c.name;
    if (s.list && c.size) {
      EXPECT_EQ(s.list->size(), *c.size) << c.name;
    }
    if (c.message) {
      EXPECT_NE(s.log.find(c.message), std::string::npos) << c.name << "\n" << s.log;
    }
  }
}

TEST(HvLoadInfo, UUIDFromString) {
  // Accepted are the hyphenated form or 32 leading hexadecimal digits, in either case. "-ff" after
  // 32 digits is ignored, 31 digits are too few, and a single hyphen after the eighth digit fits
  // neither form.
  const std::pair<const char*, const char*> cases[] = {
      {"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", kToolUuid},
      {"0A1B2C3D4E5F60718293A4B5C6D7E8F9", kToolUuid},
      {"0A1B2C3D4E5F60718293A4B5C6D7E8F9-ff", kToolUuid},  // the first 32 characters
      {"0A1B2C3D4E5F60718293A4B5C6D7E8F", nullptr},
      {"0A1B2C3D-4E5F60718293A4B5C6D7E8F9-", nullptr},
      {"", nullptr},
  };
  for (auto [text, expected] : cases) {
    std::optional<KvUuid> uuid = UUIDFromString(text);
    EXPECT_EQ(uuid.has_value(), expected != nullptr) << text;
    if (uuid && expected) {
      EXPECT_EQ(uuid->UUIDString(), expected) << text;
    }
  }
}

// Frames of one section matched against its images.
class FrameMatching : public testing::Test {
 protected:
  void SetUp() override {
    auto binary = [](const char* uuid, const char* path) {
      return KvBinary::binaryWithUUID(*KvUuid::FromString(uuid), path);
    };
    auto a = binary("0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9", "/opt/fm/liba.so");
    auto b = binary("11223344-5566-7788-99AA-BBCCDDEEFF0B", "/opt/fm/libb.so");
    list_.push_back(std::make_shared<HvLoadInfo>(a, false, 0x1000, 0x2000, std::nullopt, std::nullopt,
                                                 std::nullopt, std::nullopt));
    // An end of 0 means unknown, so this image reaches up to the next record's start at 0x8000.
    list_.push_back(std::make_shared<HvLoadInfo>(b, false, 0x3000, 0, std::nullopt, std::nullopt,
                                                 std::nullopt, std::string("__TEXT")));
    list_.push_back(std::make_shared<HvLoadInfo>(b, false, 0x8000, 0x9000, std::nullopt, std::nullopt,
                                                 std::nullopt, std::string("__DATA")));
  }
  // Index of the matched record (-1 for none), the offset and the log.
  std::tuple<int, std::uint64_t, std::string> match(const std::string& line) {
    LineMatcher m(patterns_);
    EXPECT_TRUE(m.setLine(line) && m.matches(PatternKind::kFrame)) << line;
    LogCapture log;
    // Starts at 0, so the kNone the tests expect on a miss has to be written by the lookup itself.
    std::uint64_t offset = 0;
    auto found = LoadInfoForFrameLine(m, 7, &list_, false, offset);
    int index = -1;
    for (std::size_t i = 0; i < list_.size(); ++i) {
      // Compares pointers, so a record counts only if it is the very one in the list. A null
      // result equals none of them and leaves -1.
      if (list_[i] == found) index = static_cast<int>(i);
    }
    return {index, offset, log.text()};
  }
  ReportPatterns patterns_{false};
  LoadInfoList list_;
};

TEST_F(FrameMatching, ByAddress) {
  struct Case {
    const char* line;
    int index;
    std::uint64_t offset;
  };
  // The offset is the address minus the image's start: 0x1fff - 0x1000 = 0xfff and 0x7fff - 0x3000
  // = 0x4fff. 0x2000 falls into the gap before libb.
  const Case cases[] = {
      {"  1  f + 1 [0x1000]", 0, 0},                                           // the image's start: offset 0
      {"  1  f + 1 [0x1fff]", 0, 0xfff},  {"  1  f + 1 [0x2000]", -1, kNone},  // the end is outside
      {"  1  f + 1 [0x7fff]", 1, 0x4fff},                                      // no end: up to the next image
      {"  1  f + 1 [8000]", 2, 0},                                             // hexadecimal without 0x
      {"  1  f + 1 [0x800]", -1, kNone},                                       // below the first image
  };
  for (const Case& c : cases) {
    auto [index, offset, log] = match(c.line);
    EXPECT_EQ(index, c.index) << c.line;
    EXPECT_EQ(offset, c.offset) << c.line;
  }
  // An unmatched address with an image named on the line is reported; the name is not used.
  auto [index, offset, log] = match("  1  f + 1 (liba.so + 16) [0x800]");
  EXPECT_EQ(index, -1);
  EXPECT_NE(
      log.find("Parsing halvork text: Unable to find load info for (7:   1  f + 1 (liba.so + 16) [0x800])"),
      std::string::npos)
      << log;
}

TEST_F(FrameMatching, ByUuidOrName) {
  // With no address on the line, the image comes from the parenthesis and the offset from the
  // number after the plus sign.
  auto [index, offset, log] = match("  1  f + 1 (<0A1B2C3D4E5F60718293A4B5C6D7E8F9> + 16)");
  EXPECT_EQ(index, 0);
  EXPECT_EQ(offset, 16u);
  // The records were made without a name, so libb.so is matched through the last part of the
  // binary's path.
  std::tie(index, offset, log) = match("  1  f + 1 (libb.so + 32)");
  EXPECT_EQ(index, 1);  // the first of two images of that binary, with a notice
  EXPECT_EQ(offset, 32u);
  EXPECT_NE(log.find("binary name libb.so matches multiple load infos, assuming "
                     "11223344-5566-7788-99AA-BBCCDDEEFF0B segment __TEXT (7:"),
            std::string::npos)
      << log;
  std::tie(index, offset, log) = match("  1  f + 1 (libz.so + 32)");
  EXPECT_EQ(index, -1);
  // The 32 on the line is not passed on when no image matches.
  EXPECT_EQ(offset, kNone);
  EXPECT_NE(log.find("No matching binary for frame line with binary name libz.so!"), std::string::npos)
      << log;
  std::tie(index, offset, log) = match("  1  f + 1");
  EXPECT_EQ(index, -1);
  // A frame that names neither an address nor an image is no error, so nothing is logged.
  EXPECT_TRUE(log.empty()) << log;
}

TEST(HvLoadInfoCondensed, FramesByIndex) {
  ReportPatterns patterns(true);
  LineMatcher m(patterns);
  auto binary = KvBinary::binaryWithUUID(*KvUuid::FromString(kToolUuid), "");
  // Both addresses are 0, so the match can't come from an address range.
  LoadInfoList list{std::make_shared<HvLoadInfo>(binary, false, 0, 0, std::string("tool"), std::nullopt,
                                                 std::nullopt, std::nullopt)};
  std::uint64_t offset = 0;
  // The third number is the index into the image list and the last one the offset.
  ASSERT_TRUE(m.setLine("1 5 0 + 4404") && m.matches(PatternKind::kFrame));
  EXPECT_EQ(LoadInfoForFrameLine(m, 3, &list, true, offset), list[0]);
  EXPECT_EQ(offset, 4404u);
  LogCapture log;
  ASSERT_TRUE(m.setLine("1 5 1 + 4404") && m.matches(PatternKind::kFrame));
  EXPECT_EQ(LoadInfoForFrameLine(m, 3, &list, true, offset), nullptr);
  // offset still held 4404 from the lookup before, so this shows that a failed lookup overwrites
  // it.
  EXPECT_EQ(offset, kNone);
  EXPECT_NE(
      log.text().find("corrupt condensed file, frame line has out-of-bounds binary index 1 (1 binaries) (3: "
                      "1 5 1 + 4404)"),
      std::string::npos);
}

}  // namespace
