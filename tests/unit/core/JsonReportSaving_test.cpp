// The saving road of a process event with JSON asked for: the binary format
// goes inside the JSON document so the file stays one JSON text, and a
// report regenerated from that file equals one regenerated from the text
// report with the block appended.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/HvReparsedProcess.h"
#include "platform/calyxon/KvBinaryFormat.h"
#include "platform/calyxon/KvJson.h"
#include "tests/support/SavedDataTestSupport.h"
#include "tests/support/TestSupport.h"

namespace {

using savedatatest::Kestrom;
using savedatatest::kSecond;
using savedatatest::LogCapture;

const std::string kMarker(reinterpret_cast<const char*>(kKvBinaryFormatMarker), sizeof kKvBinaryFormatMarker);

std::shared_ptr<KvSampleStore> ToolStore() {
  std::shared_ptr<KvSampleStore> store = KvSampleStore::createForFileParsing();
  std::vector<std::uint8_t> bytes;
  for (std::uint64_t i = 1; i <= 3; ++i) {
    std::vector<std::uint8_t> one = Kestrom(i * kSecond, 100, "tool", {0x400200, 0x400100 + i});
    bytes.insert(bytes.end(), one.begin(), one.end());
  }
  EXPECT_TRUE(store->addTelvarKestroms(bytes, true).ok());
  store->setTargetProcessId(100);
  store->postprocess();
  return store;
}

struct Switches {
  bool json = false;
  bool text = true;
  bool binary = true;
};

std::string Save(const std::shared_ptr<KvSampleStore>& store, const Switches& s) {
  std::shared_ptr<HvReparsedProcess> event = HvReparsedProcess::createWithSampleStore(store);
  auto options = KvSamplePrintOptions::create();
  options->setPrintHeavyStacks(true);  // as the command line starts
  options->setPrintJson(s.json);
  event->setPrintOptions(options);
  event->setIncludeTextualFormatInReport(s.text);
  event->setIncludeBinaryFormatInReport(s.binary);
  char* data = nullptr;
  std::size_t size = 0;
  FILE* stream = open_memstream(&data, &size);
  EXPECT_TRUE(event->saveReportToStream(stream));
  std::fclose(stream);
  std::string report(data, size);
  std::free(data);
  return report;
}

// The store of a saved report, read back as halvork -i reads its input.
std::shared_ptr<KvSampleStore> ReadBack(const std::string& report) {
  testsupport::TempDir dir;
  EXPECT_TRUE(testsupport::WriteFile(dir.file("report"), report));
  KvBinaryFormatRead read = KvBinaryFormat::ReadFile(dir.file("report").c_str());
  EXPECT_TRUE(read.status.ok()) << read.status.describe();
  return read.store;
}

TEST(JsonReportSaving, TheBinaryFormatGoesInsideTheJsonDocument) {
  LogCapture log;
  std::shared_ptr<KvSampleStore> store = ToolStore();
  const std::string member = kKvBinaryFormatJsonMember;

  std::string both = Save(store, {.json = true});
  StatusOr<KvJsonValue> json = KvJsonParse(both);
  ASSERT_TRUE(json) << json.status().describe() << "\n" << both;
  ASSERT_NE(json->member(member), nullptr);
  EXPECT_EQ(both.find(kMarker), std::string::npos) << "nothing after the document";
  // The note still promises what the member makes possible.
  EXPECT_NE(json->member("header")->member("headerNote")->text().find("Use -i and -timeline"),
            std::string::npos);
  EXPECT_NE(ReadBack(both), nullptr);

  std::string jsonAlone = Save(store, {.json = true, .binary = false});
  json = KvJsonParse(jsonAlone);
  ASSERT_TRUE(json) << json.status().describe();
  EXPECT_EQ(json->member(member), nullptr);

  // Without text there is no document to carry it: the block alone, as ever.
  std::string blockAlone = Save(store, {.json = true, .text = false});
  EXPECT_EQ(blockAlone, Save(store, {.text = false}));
  EXPECT_EQ(blockAlone.rfind("Use halvork -i to generate textual report\n" + kMarker, 0), 0u);

  // A text report keeps the block appended after one newline.
  std::string text = Save(store, {});
  EXPECT_EQ(text.rfind("Report Version:", 0), 0u);
  std::size_t at = text.find("\n" + kMarker);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(text.substr(at + 1), blockAlone.substr(blockAlone.find(kMarker)));
}

TEST(JsonReportSaving, AJsonReportRegeneratesLikeTheTextReport) {
  LogCapture log;
  std::shared_ptr<KvSampleStore> fromJson = ReadBack(Save(ToolStore(), {.json = true}));
  std::shared_ptr<KvSampleStore> fromText = ReadBack(Save(ToolStore(), {}));
  ASSERT_NE(fromJson, nullptr);
  ASSERT_NE(fromText, nullptr);
  for (const Switches& again : {Switches{}, Switches{.json = true}}) {
    std::string regenerated = Save(fromJson, again);
    EXPECT_EQ(regenerated, Save(fromText, again));
    EXPECT_NE(regenerated.find("tool"), std::string::npos) << regenerated;
  }
}

}  // namespace
