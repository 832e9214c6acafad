/*
 * Tests how exhaustion reports are named, written and cleaned up. The naming test works on strings
 * alone; the others need root and real directories. Both writing tests start from SmallReport: one
 * reads the file back as text and through KvBinaryFormat, the other enlarges the report until it
 * cannot fit. The clean-up test hands RemoveOldReports a directory descriptor and a reference
 * time, so ages are exact without waiting.
 */
#include "service/ExhaustionReportFile.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "core/MonitoringConditions.h"
#include "platform/calyxon/KvBinaryFormat.h"
#include "platform/calyxon/KvSampleStore.h"
#include "platform/sys/ScopedFd.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

// The process name has a space in both its directory and its last component, and the tool output
// holds a multi-byte character and ends in a blank line. The writing test compares that output in
// full, so a change to these bytes would show.
ExhaustionReport SmallReport() {
  ExhaustionReport report;
  report.processName = "/opt/some dir/busy tool";
  report.toolOutput = "lsof -p 4242\nCOMMAND PID FD NAME\nbusy 4242 3r /tmp/open-file-\xE2\x82\xAC\n\n";
  report.kind = ExhaustionResourceType::kFileDescriptors;
  report.gatheredAt = 1'700'000'000;
  report.count = 200;
  report.limit = 256;
  report.pid = ::getpid();
  return report;
}

// The name uses the last path component, with spaces and newlines turned into underscores. A
// missing name, or a path ending in a slash, becomes "(null)". Flags 1 and 3 select the Fatal
// prefix, 0 the plain one.
TEST(ExhaustionReportFile, NamesTellKindFatalityAndProcess) {
  struct Case {
    ExhaustionResourceType kind;
    std::uint64_t flags;
    std::optional<std::string> name;
    std::string expectedStart;
  };
  const Case cases[] = {
      {ExhaustionResourceType::kFileDescriptors, 0, "/usr/bin/my tool",
       "Exhaustion_FileDescriptors_my_tool_"},
      {ExhaustionResourceType::kFileDescriptors, 1, "tool", "ExhaustionFatal_FileDescriptors_tool_"},
      {ExhaustionResourceType::kPorts, 0, std::nullopt, "Exhaustion_Ports_(null)_"},
      {ExhaustionResourceType::kPorts, 3, "a\nb", "ExhaustionFatal_Ports_a_b_"},
      {ExhaustionResourceType::kPorts, 0, "/ends/in/slash/", "Exhaustion_Ports_(null)_"},
  };
  for (const Case& c : cases) {
    // For example, kFileDescriptors with flags 0 and "/usr/bin/my tool" gives
    // "Exhaustion_FileDescriptors_my_tool_" followed by the time.
    std::string base =
        ExhaustionReportBase(ExhaustionReportPrefix(c.kind, c.flags), c.name, std::time_t{1'700'000'000});
    EXPECT_EQ(base.rfind(c.expectedStart, 0), 0u) << base;
    EXPECT_EQ(base.find('/'), std::string::npos) << base;
    // %F_%H-%M-%S: 19 characters, whatever the local zone.
    EXPECT_EQ(base.size(), c.expectedStart.size() + 19) << base;
  }
}

// The layout around the tool's text, the mark, and a second report of the
// same second getting a file of its own.
TEST(ExhaustionReportFile, WritesReportAroundToolOutputIntoNewFiles) {
  HV_REQUIRE_ROOT();
  testsupport::TrustedTempDir dir;
  ExhaustionReport report = SmallReport();
  std::string first;
  std::string second;
  ASSERT_EQ(WriteExhaustionReportFile(dir.path(), report, &first), 0u);
  // The same report has the same gatheredAt and so the same base name; the second file must get
  // ".2" before its extension instead of replacing the first.
  ASSERT_EQ(WriteExhaustionReportFile(dir.path(), report, &second), 0u);
  EXPECT_NE(first, second);
  EXPECT_EQ(fs::path(second).filename().string().rfind("Exhaustion_FileDescriptors_busy_tool_", 0), 0u);
  EXPECT_NE(second.find(".2.txt"), std::string::npos) << second;
  std::string text = testsupport::ReadFile(first);
  std::size_t tool = text.find(report.toolOutput);
  ASSERT_NE(tool, std::string::npos);
  // Built from the report's count of 200 and limit of 256.
  std::size_t eventNote = text.find("200 allocated, exceeding limit of 256");
  ASSERT_NE(eventNote, std::string::npos);
  EXPECT_LT(eventNote, tool) << "the header comes first";
  // The binary format follows the text and carries the tool output and the
  // event again.
  KvBinaryFormatRead read = KvBinaryFormat::ReadFile(first.c_str());
  ASSERT_NE(read.store, nullptr);
  EXPECT_EQ(read.store->customOutput(), report.toolOutput);
  EXPECT_EQ(read.store->event(), "file descriptor exhaustion");
  EXPECT_EQ(read.store->targetProcessId(), report.pid);
  struct stat st;
  ASSERT_EQ(::stat(first.c_str(), &st), 0);
  // The mask drops the file type but keeps the set-id and sticky bits, so those must be clear as
  // well.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // With size 0 getxattr returns the length of the value without copying it; a missing attribute
  // gives -1.
  EXPECT_GT(::getxattr(first.c_str(), kPurgeableAttribute, nullptr, 0), 0);
}

// A full file system: no report is taken for saved, and nothing half
// written stays behind.
TEST(ExhaustionReportFile, FullFileSystemGivesReportNotSaved) {
  HV_REQUIRE_ROOT();
  testsupport::TrustedTempDir base;
  std::string dir = base.path() + "/data";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  // The tmpfs is mounted inside private mounts, so the machine's own mounts do not change. The
  // mount point has to exist beforehand.
  testsupport::ExpectChecksPassInPrivateMounts({}, [&] {
    ASSERT_EQ(::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k,mode=0755"), 0) << std::strerror(errno);
    {
      ScopedFd filler(::open((dir + "/filler").c_str(), O_WRONLY | O_CREAT, 0600));
      std::string block(4096, 'x');
      // Writes until the 64 KiB file system refuses more, leaving no room for a report.
      while (::write(filler.get(), block.data(), block.size()) > 0) {
      }
    }
    ExhaustionReport report = SmallReport();
    // The tool output alone is now larger than the whole file system, so the report could not fit
    // even without the filler.
    report.toolOutput.append(64 * 1024, 'y');
    EXPECT_EQ(WriteExhaustionReportFile(dir, report, nullptr), HvConditionReportNotSaved);
    for (const auto& entry : fs::directory_iterator(dir))
      EXPECT_EQ(entry.path().filename(), "filler") << "left behind: " << entry.path();
  });
}

TEST(ExhaustionReportFile, CleanupRemovesOnlyOldRegularFilesOfItsPrefix) {
  HV_REQUIRE_ROOT();
  const std::string prefix = "Exhaustion_Ports";
  using Make = std::function<void(const std::string& path)>;
  // An ASSERT inside these lambdas leaves just the lambda, not the test; the lstat check after
  // make stops the test if the entry is missing.
  const Make file = [](const std::string& path) { ASSERT_TRUE(testsupport::WriteFile(path, "x")); };
  // The target's name lacks the prefix, so the link is the one entry here whose name matches.
  const Make link = [](const std::string& path) {
    std::string target = fs::path(path).parent_path() / "elsewhere";
    ASSERT_TRUE(testsupport::WriteFile(target, "x"));
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  };
  const Make directory = [](const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0); };
  struct Case {
    const char* name;
    Make make;
    long age;  // reference time minus the entry's change time
    bool removed;
  };
  // The limit is inclusive: at 3600 s the file goes, at 3599 s it stays. The remaining kept
  // entries are 7200 s old, so it is their prefix or file type that saves them, not their age.
  const Case cases[] = {
      {"Exhaustion_Ports_a_2026.txt", file, 3600, true},
      {"Exhaustion_Ports_a_2026.txt", file, 3599, false},
      {"Exhaustion_Ports_a_2026.2.txt", file, 7200, true},
      {"ExhaustionFatal_Ports_a_2026.txt", file, 7200, false},
      {"Exhaustion_FileDescriptors_a.txt", file, 7200, false},
      {"Exhaustion_Ports_link.txt", link, 7200, false},
      {"Exhaustion_Ports_dir", directory, 7200, false},
  };
  for (const Case& c : cases) {
    // A new directory for each case, because two cases use the same file name.
    testsupport::TrustedTempDir dir;
    std::string path = dir.file(c.name);
    c.make(path);
    struct stat st;
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << c.name;
    ScopedFd dirFd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));
    // A file's change time cannot be set freely, so the reference time is moved instead: with age
    // 3600 the call judges as if it ran 3600 s after the entry last changed.
    RemoveOldReports(dirFd.get(), prefix, kExhaustionReportMaxAge, st.st_ctime + c.age);
    // lstat does not follow links, so a failure means that the entry itself is gone, whatever
    // became of a link's target.
    EXPECT_EQ(::lstat(path.c_str(), &st) != 0, c.removed) << c.name << " at " << c.age << " s";
    if (fs::is_symlink(path)) {
      EXPECT_TRUE(fs::exists(dir.file("elsewhere"))) << "a link's target is never judged";
    }
  }
}

}  // namespace
