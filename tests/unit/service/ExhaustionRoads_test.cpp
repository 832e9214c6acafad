// The exhaustion handlers in a root of the test's own, where the data
// directory's fixed path can exist without touching the machine: the
// machine's programs and libraries are bound in, the rest is fresh. A
// forked fixture holds 200 files open and exits once its fatal port is
// closed; telemetry is read from the system log.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/GlobalPreferences.h"
#include "core/HalvorkDirectory.h"
#include "core/Log.h"
#include "platform/calyxon/KvBinaryFormat.h"
#include "platform/sys/ScopedFd.h"
#include "platform/zelq/Transaction.h"
#include "service/ExhaustionEvents.h"
#include "tests/support/OwnRoot.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

constexpr int kHeldFiles = 200;
constexpr const char* kHeldDirectory = "/held";

// The own root with xrk installed, the symbolication marker planted and the
// fixture's directory made.
bool EnterOwnRoot(const std::string& root) {
  if (!testsupport::EnterOwnRoot(root, {testsupport::TopDirectoryOf(XRK_BINARY)})) return false;
  fs::create_directories("/var/db");
  fs::create_directories(kHeldDirectory);
  return testsupport::InstallInOwnRoot(XRK_BINARY, "xrk") &&
         testsupport::WriteFile("/var/db/.halvork_enable_symbolication", "");
}

void WaitForEveryTransaction() {
  while (zelq::OpenTransactionCount() != 0) ::usleep(10000);
}

std::vector<std::string> DataFiles() {
  std::vector<std::string> files;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(kHalvorkDirectory, error)) files.push_back(entry.path());
  return files;
}

struct Road {
  const char* name;
  ExhaustionResourceType kind;
  std::function<void()> prepare;  // in the own root, before the event
  const char* conditions;         // as telemetry shows them
  bool saved;
  const char* count = "numFDs=200 ";
};

void FillFileSystemAt(const char* dir) {
  fs::create_directories(dir);
  ::mount("tmpfs", dir, "tmpfs", 0, "size=64k,mode=0755");
  ScopedFd filler(::open((std::string(dir) + "/.filler").c_str(), O_WRONLY | O_CREAT, 0600));
  std::string block(4096, 'x');
  while (::write(filler.get(), block.data(), block.size()) > 0) {
  }
}

class ExhaustionRoads : public ::testing::Test {
 protected:
  void SetUp() override { HV_REQUIRE_ROOT(); }

  // Runs one event in its own root; answers the telemetry lines of its kind.
  std::vector<std::string> run(const Road& road) {
    testsupport::TrustedTempDir root;
    std::string rootPath = root.path();
    const char* signpost = road.kind == ExhaustionResourceType::kPorts
                               ? "signpost event name=PortExhaustion"
                               : "signpost event name=FileDescriptorExhaustion";
    testsupport::SystemLogMessages log = testsupport::SystemLogMessagesOf([&] {
      if (!EnterOwnRoot(rootPath)) return 90;
      gLogToSystemLog = 1;
      road.prepare();
      testsupport::HeldFilesProcess fixture(kHeldDirectory, kHeldFiles);
      if (fixture.pid <= 0) return 91;
      ExhaustionEvent event;
      event.pid = fixture.pid;
      event.pname = "/opt/held files/holder";
      event.flags = 1;
      event.count = kHeldFiles;
      event.countLimit = kHeldFiles;
      event.fatalPort = std::move(fixture.fatalPort);
      if (road.kind == ExhaustionResourceType::kPorts) {
        HandlePortExhaustion(std::move(event));
      } else {
        HandleFileDescriptorExhaustion(std::move(event));
      }
      if (!fixture.endedByItself()) return 92;
      WaitForEveryTransaction();
      std::vector<std::string> files = DataFiles();
      std::vector<std::string> reports;
      for (const std::string& file : files) {
        if (fs::path(file).filename().string().rfind(".", 0) != 0) reports.push_back(file);
      }
      if (!road.saved) return reports.empty() ? 0 : 93;
      if (reports.size() != 1) return 94;
      std::string text = testsupport::ReadFile(reports[0]);
      std::string tool =
          road.kind == ExhaustionResourceType::kPorts ? "xrk " : "lsof -n -M -P -T -w +c 0 -s +fg +L -p ";
      if (text.find(tool + std::to_string(fixture.pid) + "\n") == std::string::npos) return 95;
      if (road.kind == ExhaustionResourceType::kFileDescriptors &&
          text.find(std::string(kHeldDirectory) + "/file-" + std::to_string(kHeldFiles - 1)) ==
              std::string::npos)
        return 96;
      if (KvBinaryFormat::ReadFile(reports[0].c_str()).store == nullptr) return 97;
      if (fs::path(reports[0]).filename().string().rfind("ExhaustionFatal_", 0) != 0) return 98;
      return 0;
    });
    EXPECT_EQ(log.status, 0) << road.name;
    std::vector<std::string> lines;
    for (const std::string& line : log.lines) {
      if (line.find(signpost) != std::string::npos) lines.push_back(line);
    }
    return lines;
  }
};

TEST_F(ExhaustionRoads, EveryRoadClosesThePortAndCountsTheEventOnce) {
  const Road roads[] = {
      {"reported", ExhaustionResourceType::kFileDescriptors, [] {}, "conditionsPreventingSubmission=0 ",
       true},
      {"suppressed", ExhaustionResourceType::kFileDescriptors,
       [] { global_preferences.set(kPrefSuppressReports, true); }, "conditionsPreventingSubmission=0x8000 ",
       false},
      {"full data directory", ExhaustionResourceType::kFileDescriptors,
       [] { FillFileSystemAt(kHalvorkDirectory); }, "conditionsPreventingSubmission=0x1000000 ", false},
      {"untrusted data directory", ExhaustionResourceType::kFileDescriptors,
       [] {
         fs::create_directories(kHalvorkDirectory);
         ::chmod(kHalvorkDirectory, 0777);
       },
       "conditionsPreventingSubmission=0x1000000 ", false},
      {"ports reported", ExhaustionResourceType::kPorts, [] {}, "conditionsPreventingSubmission=0 ", true,
       "numPorts=200 "},
      {"ports suppressed", ExhaustionResourceType::kPorts,
       [] { global_preferences.set(kPrefSuppressReports, true); }, "conditionsPreventingSubmission=0x8000 ",
       false, "numPorts=200 "},
      // The process lives on, holding its port, until the gathering gives up.
      {"ports without xrk", ExhaustionResourceType::kPorts, [] { ::unlink("/usr/local/bin/xrk"); },
       "conditionsPreventingSubmission=0x2000000000 ", false, "numPorts=200 "},
  };
  for (const Road& road : roads) {
    std::vector<std::string> lines = run(road);
    ASSERT_EQ(lines.size(), 1u) << road.name;
    EXPECT_NE(lines[0].find(road.conditions), std::string::npos) << road.name << ": " << lines[0];
    EXPECT_NE(lines[0].find(road.count), std::string::npos) << road.name << ": " << lines[0];
  }
}

// The reporter's descriptors, but for the capture engine's files of the
// processes it captured (/proc/PID/...): it keeps those until they have been
// idle a minute, and lets them go by itself.
std::size_t OpenDescriptors() {
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (fs::read_symlink(entry.path(), error).string().rfind("/proc/", 0) != 0) ++count;
  }
  return count;
}

// Reported one after another, short-lived processes leave nothing open in
// the reporter (pipes, pidfds, report files, directories, ports); the first
// report opens what stays open for good (the log, the capture engine), so
// counting starts after it.
TEST_F(ExhaustionRoads, ReportsOfShortLivedProcessesLeaveNoDescriptorsBehind) {
  testsupport::TrustedTempDir root;
  std::string rootPath = root.path();
  testsupport::SystemLogMessages log = testsupport::SystemLogMessagesOf([&] {
    if (!EnterOwnRoot(rootPath)) return 90;
    std::size_t before = 0;
    for (int round = 0; round < 6; ++round) {
      if (round == 1) before = OpenDescriptors();
      testsupport::HeldFilesProcess fixture(kHeldDirectory, kHeldFiles);
      if (fixture.pid <= 0) return 91;
      ExhaustionEvent event;
      event.pid = fixture.pid;
      event.count = kHeldFiles;
      event.fatalPort = std::move(fixture.fatalPort);
      HandleFileDescriptorExhaustion(std::move(event));
      if (!fixture.endedByItself()) return 92;
      WaitForEveryTransaction();
    }
    std::size_t after = OpenDescriptors();
    if (DataFiles().size() != 6) return 93;
    return after == before ? 0 : 94;
  });
  EXPECT_EQ(log.status, 0) << "90-92: set-up, 93: not every process reported, 94: descriptors left open";
}

std::time_t gInjectedNow = 0;
std::time_t InjectedNow() {
  return gInjectedNow;
}

// The clean-up judges by the time it was scheduled at, from the clock it is
// given: the file of age 3600 s goes, the one of 3599 s and the other kind's
// stay.
TEST_F(ExhaustionRoads, CleanupJudgesByTheInjectedClock) {
  testsupport::TrustedTempDir root;
  std::string rootPath = root.path();
  int status = testsupport::RunInPrivateMounts({}, [&] {
    if (!EnterOwnRoot(rootPath)) return 90;
    fs::create_directories(kHalvorkDirectory);
    const std::string dir = kHalvorkDirectory;
    for (const char* name :
         {"Exhaustion_Ports_old.txt", "Exhaustion_Ports_young.txt", "Exhaustion_FileDescriptors_old.txt"})
      if (!testsupport::WriteFile(dir + "/" + name, "x")) return 91;
    struct stat st;
    if (::stat((dir + "/Exhaustion_Ports_old.txt").c_str(), &st) != 0) return 92;
    // The young file is made to change a second after the old one.
    struct stat young;
    do {
      if (::chmod((dir + "/Exhaustion_Ports_young.txt").c_str(), 0644) != 0) return 93;
      if (::stat((dir + "/Exhaustion_Ports_young.txt").c_str(), &young) != 0) return 93;
    } while (young.st_ctime == st.st_ctime && ::usleep(50000) == 0);
    gInjectedNow = st.st_ctime + 3600;
    SetExhaustionWallClock(InjectedNow);
    CleanupReportDirectory("Exhaustion_Ports", kExhaustionReportMaxAge);
    gInjectedNow = 0;  // the removal runs later, against the time taken above
    WaitForEveryTransaction();
    SetExhaustionWallClock(nullptr);
    if (fs::exists(dir + "/Exhaustion_Ports_old.txt")) return 94;
    if (!fs::exists(dir + "/Exhaustion_Ports_young.txt")) return 95;
    return fs::exists(dir + "/Exhaustion_FileDescriptors_old.txt") ? 0 : 96;
  });
  EXPECT_EQ(status, 0) << "94: old file kept, 95: young file removed, 96: other prefix removed";
}

}  // namespace
