#include "core/HvTelvarKestromFile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>

#include "tests/support/SavedDataTestSupport.h"
#include "tests/support/TestSupport.h"

namespace {

using savedatatest::AsText;
using savedatatest::Kestrom;
using savedatatest::kSecond;
using savedatatest::LogCapture;

std::string ItemHeader(std::uint32_t type, std::uint32_t payloadSize) {
  std::string header(16, '\0');
  std::memcpy(header.data(), &type, 4);
  std::memcpy(header.data() + 4, &payloadSize, 4);
  return header;
}

TEST(HvTelvarKestromFile, RefusesWhatIsNotAKestromFileWithItsMessage) {
  testsupport::TempDir dir;
  struct Case {
    const char* name;
    std::string contents;  // unused when create is false
    bool create;
    std::string expected;
  } cases[] = {
      {"empty", "", true, "isn't big enough for a telvar header (only 0 bytes)"},
      {"15 bytes", std::string(15, 'x'), true, "isn't big enough for a telvar header (only 15 bytes)"},
      {"payload past the end", ItemHeader(0x59A25807, 1), true,
       "Not a telvar file: telvar in " + dir.file("payload past the end") + " not valid (file length 16)"},
      {"another type", ItemHeader(0x1, 0), true, "isn't a telvar kestrom file (header type 0x1)"},
      {"missing", "", false, "Unable to open " + dir.file("missing") + ": 2 (No such file or directory)"},
      {"a kestrom begin that never ends", ItemHeader(0x59A25807, 0), true, "Unable to read kestroms from"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.file(c.name);
    if (c.create) {
      ASSERT_TRUE(testsupport::WriteFile(path, c.contents));
    }
    LogCapture log;
    EXPECT_EQ(HvTelvarKestromFile::sampleStoreForFile(path.c_str()), nullptr);
    EXPECT_NE(log.text().find(c.expected), std::string::npos) << log.text();
  }
}

TEST(HvTelvarKestromFile, RefusesAFifoWithoutBlocking) {
  testsupport::TempDir dir;
  std::string path = dir.file("fifo");
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  LogCapture log;
  EXPECT_EQ(HvTelvarKestromFile::sampleStoreForFile(path.c_str()), nullptr);
  EXPECT_NE(log.text().find("isn't a regular file"), std::string::npos) << log.text();
}

TEST(HvTelvarKestromFile, EveryKestromBecomesItsOwnSample) {
  testsupport::TempDir dir;
  std::string path = dir.file("two.buf");
  std::vector<std::uint8_t> first = Kestrom(1 * kSecond, 100, "tool", {0x400300, 0x400100});
  std::vector<std::uint8_t> second = Kestrom(2 * kSecond, 100, "tool", {0x400400, 0x400100});
  ASSERT_TRUE(testsupport::WriteFile(path, AsText(first) + AsText(second)));
  LogCapture log;
  std::shared_ptr<KvSampleStore> store = HvTelvarKestromFile::sampleStoreForFile(path.c_str());
  ASSERT_NE(store, nullptr) << log.text();
  EXPECT_EQ(store->numSamples(), 2u);
  ASSERT_EQ(store->tasksByPid().count(100), 1u);
  EXPECT_EQ(store->tasksByPid().at(100)->name(), "tool");
}

TEST(HvTelvarKestromFile, GatheringOptionsFollowTheSymbolicationPreference) {
  testsupport::TempDir dir;
  std::string path = dir.file("one.buf");
  ASSERT_TRUE(testsupport::WriteFile(path, AsText(Kestrom(kSecond))));
  struct Case {
    std::uint8_t flags;
    std::uint64_t set;
    std::uint64_t clear;
  } cases[] = {
      {0, 0, kKvSymbolicationOptions},
      {kPrefSymbolicate, kKvSymbolicate | kKvSymbolicateSourceInfo, 0},
      {kPrefSymbolicate | kPrefNoTessium, kKvSymbolicate, kKvBulkSymbolication},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.flags));
    LogCapture log;
    global_preferences.flags = c.flags;
    std::shared_ptr<KvSampleStore> store = HvTelvarKestromFile::sampleStoreForFile(path.c_str());
    ASSERT_NE(store, nullptr);
    std::uint64_t options = store->dataGatheringOptions();
    EXPECT_EQ(options & c.set, c.set);
    EXPECT_EQ(options & c.clear, 0u);
    EXPECT_EQ(options & kKvInspectLiveProcesses, 0u);  // saved data never reads live processes
  }
}

}  // namespace
