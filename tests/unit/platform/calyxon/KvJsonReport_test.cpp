// A JSON report carries the binary format as its top-level "binaryFormat"
// member: printed inside the one JSON document, found again by the file
// reader, and refused with its reason when the member is not what we write.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/calyxon/KvBase64.h"
#include "platform/calyxon/KvBinaryFormat.h"
#include "platform/calyxon/KvJson.h"
#include "platform/calyxon/KvSamplePrinter.h"
#include "platform/calyxon/KvSampleStore.h"
#include "tests/support/FrozenStore.h"
#include "tests/support/TestSupport.h"

namespace {

constexpr std::string_view kMember = kKvBinaryFormatJsonMember;

// Builds three samples one second apart (10, 11 and 12 seconds on the first clock) with the same
// task 4242 in each. The event has to be set on the builder's store before freeze. A failed freeze
// is recorded as a test failure and gives null.
std::shared_ptr<KvSampleStore> SmallStore() {
  testsupport::FrozenStoreBuilder builder;
  for (int i = 0; i < 3; ++i) {
    KvSampleCapture& capture = builder.addSample(1'000'000'000ull * (10 + i), 0, 800'000'000.0 + i);
    KvCapturedTask task;
    task.pid = 4242;
    // The quotes have to be escaped in the printed report, or the document would no longer parse.
    task.commandName = "tool \"quoted\"";
    task.executablePath = "/opt/tool";
    // The second frame moves with the sample (0x402000, 0x402001, 0x402002), so the three stacks
    // differ.
    task.threads.push_back(testsupport::CapturedThread(
        4242, "", KvThreadRunState::kRunning, {0x401000, 0x402000 + static_cast<std::uint64_t>(i)}, 0));
    capture.tasks.push_back(task);
  }
  builder.store().setEvent(std::string("hang"));
  StatusOr<std::shared_ptr<KvSampleStore>> store = builder.freeze(4242, 0);
  EXPECT_TRUE(store.ok()) << store.status().describe();
  return store.ok() ? *store : nullptr;
}

// Renders the store to a string as JSON or as text. An empty block stands for a report without the
// binary format, which the tests below use for the case of a missing member.
std::string PrintJson(const std::shared_ptr<KvSampleStore>& store, std::vector<std::uint8_t> block,
                      bool json = true) {
  std::shared_ptr<KvSamplePrinter> printer = KvSamplePrinter::createWithSampleStore(store);
  printer->options()->setPrintJson(json);
  printer->setBinaryFormat(std::move(block));
  char* data = nullptr;
  std::size_t size = 0;
  std::FILE* stream = ::open_memstream(&data, &size);
  printer->printToStream(stream);
  // open_memstream brings data and size up to date only on a flush or close, so the stream is
  // closed before they are read. The buffer then belongs to the caller, hence the free after the
  // copy.
  std::fclose(stream);
  std::string text(data, size);
  std::free(data);
  return text;
}

TEST(KvJsonParseMembers, KeepsOnlyTheNamedMembersAndChecksAllTheRest) {
  // "b2" in the text begins with the kept name, so matching by prefix would leave two members
  // instead of one.
  const std::string_view keep[] = {"b"};
  StatusOr<KvJsonValue> value =
      KvJsonParseMembers(R"( {"a": [1, {"x": "y"}], "b": {"c": [true]}, "d": "e", "b2": 3} )", keep);
  ASSERT_TRUE(value);
  ASSERT_EQ(value->members().size(), 1u);
  ASSERT_NE(value->member("b"), nullptr);
  EXPECT_TRUE(value->member("b")->member("c")->elements()[0].boolValue());  // kept whole

  // What is dropped is still read as strictly as by KvJsonParse.
  const std::string deep =
      "{\"a\":" + std::string(kKvJsonMaxDepth + 1, '[') + std::string(kKvJsonMaxDepth + 1, ']') + "}";
  // All but the first two kinds of fault aside, the last text buries kKvJsonMaxDepth + 1 arrays in
  // the dropped "a", so depth has to be counted even where nothing is kept.
  const std::string refused[] = {
      R"({"a": [1, 2,], "b": 1})",  // a fault inside a dropped member
      R"({"a": "\x", "b": 1})",
      "{\"a\": \"\xff\", \"b\": 1}",
      R"({"b": 1} [])",
      R"({"b": 1, "a": [1, 2)",  // truncated
      R"(["b", 1])",             // not an object
      R"("b")",
      "",
      deep,
  };
  for (const std::string& text : refused) {
    auto members = KvJsonParseMembers(text, keep);
    EXPECT_FALSE(members) << text;
    EXPECT_FALSE(members.status().subject().empty()) << text;
  }
}

TEST(KvJsonReport, TheBinaryFormatIsTheDocumentsLastMemberAndReadsBack) {
  std::shared_ptr<KvSampleStore> store = SmallStore();
  std::vector<std::uint8_t> block = KvBinaryFormat::Encode(*store);
  ASSERT_FALSE(block.empty());
  std::string report = PrintJson(store, block);

  StatusOr<KvJsonValue> json = KvJsonParse(report);
  ASSERT_TRUE(json) << json.status().describe();
  const KvJsonValue* member = json->member(std::string(kMember));
  ASSERT_NE(member, nullptr);
  std::vector<std::uint8_t> decoded;
  ASSERT_TRUE(KvBase64Decode(member->text(), decoded).ok());
  EXPECT_EQ(decoded, block);
  // The last three characters are the string's closing quote, the brace and the newline, so no
  // other member can follow.
  EXPECT_EQ(report.substr(report.size() - 3), "\"}\n") << "the member closes the document";
  EXPECT_NE(json->member("processes"), nullptr);

  KvBinaryFormatRead read = KvBinaryFormat::DecodeJsonReport(report);
  ASSERT_TRUE(read.status.ok()) << read.status.describe();
  ASSERT_NE(read.store, nullptr);
  // The options are taken from the original before encoding again, so the byte comparison covers
  // the rest of the store and does not depend on reading to restore them.
  read.store->setDataGatheringOptions(store->dataGatheringOptions());
  EXPECT_EQ(KvBinaryFormat::Encode(*read.store), block);

  // Without a block, and in a text report, there is no member.
  EXPECT_EQ(KvJsonParse(PrintJson(store, {}))->member(std::string(kMember)), nullptr);
  // The block is handed to the printer here too; asking for text alone must keep the member out.
  EXPECT_EQ(PrintJson(store, block, false).find(std::string(kMember)), std::string::npos);
}

TEST(KvJsonReport, AFaultyMemberIsRefusedWithItsReason) {
  std::shared_ptr<KvSampleStore> store = SmallStore();
  std::vector<std::uint8_t> block = KvBinaryFormat::Encode(*store);
  const std::string encoded = KvBase64Encode(block);
  std::vector<std::uint8_t> damaged = block;
  // One flipped bit leaves the length and the base64 valid, so only the binary format's own checks
  // can notice it.
  damaged[damaged.size() / 2] ^= 0x10;
  std::vector<std::uint8_t> longer = block;
  // A whole block with one byte after it: decoding must account for the full length, not just find
  // a good beginning.
  longer.push_back(0);
  // The member is raw JSON, so a string brings its own quotes. An empty argument leaves the member
  // out (ENODATA below), while a pair of quotes gives a member that is present but empty
  // (EBADMSG).
  auto report = [](const std::string& member) {
    return "{\"reportVersion\":20,\"processes\":[]" + (member.empty() ? "" : ",\"binaryFormat\":" + member) +
           "}\n";
  };
  struct Case {
    std::string text;
    int error;
    std::string subject;
  };
  // The text before the member's value is 50 characters long and the opening quote is at offset
  // 50, so a cut at 60 leaves nine base64 characters and an unterminated string. The second cut
  // ends right after the empty processes array, before any comma or closing brace. The offset 8
  // expected for the asterisk counts within the member's text, not within the report.
  const Case cases[] = {
      {report("\"" + encoded + "\"").substr(0, 60), EBADMSG,
       "truncated or malformed JSON (unterminated string at offset 60)"},
      {report("\"" + encoded + "\"").substr(0, report("").size() - 2), EBADMSG,
       "truncated or malformed JSON"},
      {"[" + report("\"" + encoded + "\"") + "]", EBADMSG, "truncated or malformed JSON (expected an object"},
      {report(""), ENODATA, "no binaryFormat member"},
      {report("12"), EBADMSG, "binaryFormat member is not a string"},
      {report("null"), EBADMSG, "binaryFormat member is not a string"},
      {report("[\"" + encoded + "\"]"), EBADMSG, "binaryFormat member is not a string"},
      {report("{}"), EBADMSG, "binaryFormat member is not a string"},
      {report("\"" + encoded.substr(0, 8) + "*" + encoded.substr(9) + "\""), EBADMSG,
       "binaryFormat member is not base64 (at offset 8)"},
      {report("\"" + encoded.substr(1) + "\""), EBADMSG, "binaryFormat member is not base64"},
      {report("\"\""), EBADMSG, "binaryFormat member holds no intact binary format"},
      {report("\"" + KvBase64Encode(damaged) + "\""), EBADMSG,
       "binaryFormat member holds no intact binary format"},
      {report("\"" + KvBase64Encode(longer) + "\""), EBADMSG,
       "binaryFormat member holds no intact binary format"},
  };
  for (const Case& c : cases) {
    KvBinaryFormatRead read = KvBinaryFormat::DecodeJsonReport(c.text);
    EXPECT_EQ(read.store, nullptr) << c.subject;
    EXPECT_EQ(read.status.error(), c.error) << c.subject;
    // rfind from position 0 matches only at the start, so a case may give just the beginning of
    // the reason and leave out a varying offset.
    EXPECT_EQ(read.status.subject().rfind(c.subject, 0), 0u) << read.status.subject();
  }
  // The same member, intact, is taken.
  EXPECT_NE(KvBinaryFormat::DecodeJsonReport(report("\"" + encoded + "\"")).store, nullptr);
}

TEST(KvJsonReport, TheFileReaderTriesTheJsonDocumentOnlyWhenNoBlockFollowsText) {
  std::shared_ptr<KvSampleStore> store = SmallStore();
  std::vector<std::uint8_t> block = KvBinaryFormat::Encode(*store);
  const std::string json = PrintJson(store, block);
  // The block is binary and may hold zero bytes, so the string is built from iterators and not
  // from a C string.
  const std::string textAndBlock = "Report Version:     20\n\n" + std::string(block.begin(), block.end());
  struct Case {
    const char* name;
    std::string contents;
    bool store;
    int error;
  };
  // No store with error 0 means a readable report that simply has no block, as for plain text or
  // an empty file. A leading brace does not settle the matter: "{" alone ends in EBADMSG, but a
  // complete object on the first line with text after it counts as a text report. Halving the JSON
  // always loses the end of the member, since it comes last.
  const Case cases[] = {
      {"json", json, true, 0},
      {"json after blanks", "\n \t" + json, true, 0},
      {"text and block", textAndBlock, true, 0},
      {"json without the member", PrintJson(store, {}), false, ENODATA},
      {"truncated json", json.substr(0, json.size() / 2), false, EBADMSG},
      {"a lone brace", "{", false, EBADMSG},
      {"plain text", "Report Version:     20\n", false, 0},
      // A filed report: a header line of JSON, then the text (and its block).
      {"header line and text", "{\"bug_type\":\"exc_resource\"}\nReport Version:     20\n", false, 0},
      {"header line, text and block", "{\"bug_type\":\"exc_resource\"}\n" + textAndBlock, true, 0},
      {"empty", "", false, 0},
  };
  testsupport::TempDir dir;
  for (const Case& c : cases) {
    // One path serves all cases, so each write has to replace what the case before it left.
    std::string path = dir.file("report");
    ASSERT_TRUE(testsupport::WriteFile(path, c.contents));
    KvBinaryFormatRead read = KvBinaryFormat::ReadFile(path.c_str());
    EXPECT_EQ(read.store != nullptr, c.store) << c.name;
    EXPECT_EQ(read.status.error(), c.error) << c.name << ": " << read.status.describe();
    // This entry point returns no reason, only a store or null, and must agree with ReadFile on
    // which files have one.
    EXPECT_EQ(KvSampleStore::sampleStoreForHalvorkFile(path.c_str()) != nullptr, c.store) << c.name;
  }
}

}  // namespace
