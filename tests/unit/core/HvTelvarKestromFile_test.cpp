/*
 * Writes small files into a temporary directory, loads each through sampleStoreForFile, and judges
 * the result by the store that comes back and by the text logged during the call. The inputs run
 * from malformed headers and a FIFO to captures joined end to end and then cut at chosen offsets.
 * A refused file gives a null store and a message; a cut file that still holds a whole capture
 * gives a store and a warning. The last test checks instead how the global preferences shape the
 * options of the loaded store.
 */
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

// Builds a bare 16-byte item header: the type in bytes 0 to 3, the payload size in bytes 4 to 7,
// both in host byte order, and zeros in the rest. No payload follows, so a nonzero payloadSize
// describes bytes that the file does not have.
std::string ItemHeader(std::uint32_t type, std::uint32_t payloadSize) {
  std::string header(16, '\0');
  std::memcpy(header.data(), &type, 4);
  std::memcpy(header.data() + 4, &payloadSize, 4);
  return header;
}

TEST(HvTelvarKestromFile, RefusesWhatIsNotAKestromFileWithItsMessage) {
  // Must exist before the table below, because some expected messages contain full paths inside
  // it.
  testsupport::TempDir dir;
  struct Case {
    // Doubles as the file name inside dir, so names must differ from each other and work as a
    // single path component.
    const char* name;
    std::string contents;  // unused when create is false
    bool create;
    // A piece of the log text, not the whole of it; the check is a substring search.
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
    // The "missing" case skips the write, so its path does not exist and opening it fails with
    // error 2. Setting create to true there would test an empty file instead.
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
  // Nothing opens the write end. A plain blocking open for reading would wait for a writer, so a
  // loader that lost its protection would hang here rather than fail an expectation.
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
  // The captures are joined with nothing between them, so the loader has to find where the second
  // starts from the first one's own contents.
  ASSERT_TRUE(testsupport::WriteFile(path, AsText(first) + AsText(second)));
  LogCapture log;
  std::shared_ptr<KvSampleStore> store = HvTelvarKestromFile::sampleStoreForFile(path.c_str());
  ASSERT_NE(store, nullptr) << log.text();
  // Both captures describe pid 100 and differ in time and in one address. They must count as two
  // samples while sharing the one task looked up below.
  EXPECT_EQ(store->numSamples(), 2u);
  // Asserted rather than expected, because at(100) on the next line would throw if the task were
  // absent.
  ASSERT_EQ(store->tasksByPid().count(100), 1u);
  EXPECT_EQ(store->tasksByPid().at(100)->name(), "tool");
}

// A file cut in the middle of a capture keeps every whole capture before
// the cut, with one warning that says where; one without a whole capture is
// refused.
TEST(HvTelvarKestromFile, ACutFileReportsItsWholeContainers) {
  testsupport::TempDir dir;
  std::string one = AsText(Kestrom(1 * kSecond, 100, "tool", {0x400300, 0x400100}));
  std::string two = AsText(Kestrom(2 * kSecond, 100, "tool", {0x400400, 0x400100}));
  std::string three = AsText(Kestrom(3 * kSecond, 100, "tool", {0x400500, 0x400100}));
  std::string whole = one + two + three;
  struct Case {
    const char* name;
    // How many leading bytes of the three joined captures are written to the file.
    std::size_t size;
    std::size_t samples;  // 0: refused
    // Equal to size exactly when the cut falls on a capture boundary, which is how the loop tells
    // a file that must load silently from one that must warn.
    std::size_t kept;     // the bytes of the whole containers
  };
  // A cut 20 bytes into the second capture lies past a 16-byte item header but inside what follows
  // it. That leaves one whole capture, so kept is one.size(). Cutting a single byte off the end
  // loses the third capture entirely, leaving two samples.
  const Case cases[] = {
      {"inside the first", one.size() / 2, 0, 0},
      {"after the first", one.size(), 1, one.size()},
      {"inside the second's first item", one.size() + 20, 1, one.size()},
      {"inside the third", whole.size() - 1, 2, one.size() + two.size()},
      {"whole", whole.size(), 3, whole.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.file(c.name);
    ASSERT_TRUE(testsupport::WriteFile(path, whole.substr(0, c.size)));
    LogCapture log;
    std::shared_ptr<KvSampleStore> store = HvTelvarKestromFile::sampleStoreForFile(path.c_str());
    if (c.samples == 0) {
      EXPECT_EQ(store, nullptr);
      EXPECT_NE(log.text().find("Unable to read kestroms from"), std::string::npos) << log.text();
      continue;
    }
    ASSERT_NE(store, nullptr) << log.text();
    EXPECT_EQ(store->numSamples(), c.samples);
    std::size_t warned = log.text().find("WARNING");
    if (c.kept == c.size) {
      EXPECT_EQ(warned, std::string::npos) << log.text();
      continue;
    }
    // The damage is reported at the end of the last whole capture, not at the point of the cut.
    // With size one.size() + 20, the offset is one.size() and the dropped tail is 20 bytes.
    std::string expected = "the container at offset " + std::to_string(c.kept) + " is damaged";
    EXPECT_NE(log.text().find(expected), std::string::npos) << log.text();
    expected = "dropping the last " + std::to_string(c.size - c.kept) + " bytes";
    EXPECT_NE(log.text().find(expected), std::string::npos) << log.text();
    // Starting one past the first match leaves that warning out, so a hit here would be a second
    // one.
    EXPECT_EQ(log.text().find("WARNING", warned + 1), std::string::npos) << "said once";
  }
}

TEST(HvTelvarKestromFile, GatheringOptionsFollowTheSymbolicationPreference) {
  testsupport::TempDir dir;
  std::string path = dir.file("one.buf");
  ASSERT_TRUE(testsupport::WriteFile(path, AsText(Kestrom(kSecond))));
  struct Case {
    std::uint8_t flags;
    // Bits that must all be on. Together with clear it covers just the bits a case cares about;
    // options in neither mask go unchecked.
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
    // Set before the load, since the options examined below belong to the store which that load
    // creates.
    global_preferences.flags = c.flags;
    std::shared_ptr<KvSampleStore> store = HvTelvarKestromFile::sampleStoreForFile(path.c_str());
    ASSERT_NE(store, nullptr);
    std::uint64_t options = store->dataGatheringOptions();
    // Compared with the whole mask rather than with zero, so the second case needs both of its
    // bits; one alone would not pass.
    EXPECT_EQ(options & c.set, c.set);
    EXPECT_EQ(options & c.clear, 0u);
    EXPECT_EQ(options & kKvInspectLiveProcesses, 0u);  // saved data never reads live processes
  }
}

}  // namespace
