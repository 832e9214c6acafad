// The resource-limit handlers on each of their roads. Every case runs in a
// child of its own (the roll's seeding and the preferences are process-wide)
// with a private /var/db and /run and a system log of the test's own: what
// the handler logged and the telemetry it sent are read from there, after
// the child has waited for every keep-alive transaction. Reports read their
// microkestroms live from a scripted collector and are filed through the
// submitter seam; what the child checks of them fails the case through its
// exit status, with the failures printed there.
#include "service/ResourceEvents.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/GlobalPreferences.h"
#include "core/Log.h"
#include "core/MonitoringConditions.h"
#include "platform/calyxon/KvMachTime.h"
#include "platform/lorntag/KxaSettings.h"
#include "platform/sys/Notifications.h"
#include "platform/zelq/Transaction.h"
#include "service/Preferences.h"
#include "service/ResourceRoll.h"
#include "tests/support/MicrokestromDatastore.h"
#include "tests/support/ScriptedCollector.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace testing_microkestroms;

// The window every event reports: ten seconds ending at kEnd, seconds since 2001.
constexpr double kDuration = 10;
constexpr double kEnd = kWallBase + kDuration;
constexpr const char* kPname = "/opt/burner/burn";
constexpr const char* kAction = "throttled";
constexpr std::uint64_t kFatal = 1;
// A pid above the kernel's largest: never a process.
constexpr pid_t kGonePid = 0x3ffffff0;

using Sender = void (*)(pid_t pid, std::uint64_t tid);

CountedResourceEvent Counted(pid_t pid, std::int64_t count, std::int64_t limit) {
  CountedResourceEvent event;
  event.pid = pid;
  event.pname = kPname;
  event.flags = kFatal;
  event.action = kAction;
  event.count = count;
  event.countLimit = limit;
  event.duration = kDuration;
  event.endtime = kEnd;
  event.durationLimit = 60;
  return event;
}

struct Kind {
  const char* signpost;  // the telemetry's name
  const char* label;
  GlobalPreferenceSetting gate;
  Sender send;
  const char* logName;  // the end of the filed log's name
  const char* counts;   // the sample kinds the report kept
  const char* telemetryValues;
};

const Kind kKinds[] = {
    {"CPUResource", "cpu resource", kPrefSubmitCpuResource,
     [](pid_t pid, std::uint64_t tid) {
       HandleCpuResource({.pid = pid,
                          .pname = kPname,
                          .tid = tid,
                          .flags = kFatal,
                          .action = kAction,
                          .cpu = 90,
                          .duration = kDuration,
                          .endtime = kEnd,
                          .cpuLimit = 50,
                          .durationLimit = 60});
     },
     ".cpu_resource_fatal", "interrupt 2, timer 1, io 0", "fatal=1 cpuUsed=90 "},
    {"WakeupsResource", "wakeups resource", kPrefSubmitWakeupsResource,
     [](pid_t pid, std::uint64_t) { HandleWakeupsResource(Counted(pid, 4500, 150)); }, ".wakeups_resource",
     "interrupt 2, timer 1, io 0", "numWakeups=4500 "},
    {"DiskWritesResource", "disk writes", kPrefSubmitIoResource,
     [](pid_t pid, std::uint64_t) { HandleDiskWritesResource(Counted(pid, 3ll << 30, 1ll << 30)); },
     ".diskwrites_resource", "interrupt 0, timer 0, io 1", "ioMB=3221 "},
};
const Kind& kDiskWrites = kKinds[2];

// The records a collector delivers of pid (its main thread): one of each
// kind inside the window, one after it, and one of each kind that uses
// frames outside every image.
std::vector<std::uint8_t> RecordsOf(pid_t pid) {
  MicrokestromStream stream;
  stream.streamInfo();
  stream.add(KvMicrokestromLoadInfos{0, 0, {Image("kernel", kKernelBase, 0x11)}});
  // A name without a directory: the report takes the process's path from the event.
  stream.add(KvMicrokestromLoadInfos{pid, 0, {Image("burn", kEditorBase, 0x22)}});
  struct At {
    std::uint32_t kind;
    double at;
    std::uint64_t leaf;
  };
  const At samples[] = {
      {kKvMicrokestromInterrupt, 1, 0x300},   {kKvMicrokestromInterrupt, 2, 0x300},
      {kKvMicrokestromTimer, 3, 0x300},       {kKvMicrokestromIo, 4, 0x300},
      {kKvMicrokestromInterrupt, 5, 0x20000}, {kKvMicrokestromIo, 6, 0x20000},
      {kKvMicrokestromInterrupt, 30, 0x300},
  };
  for (const At& s : samples) {
    KvMicrokestromSample sample =
        MicrokestromStream::Sample(kEditorPid, s.kind, s.at, KvPowerSource::kAC, s.leaf);
    sample.pid = pid;
    sample.tid = static_cast<std::uint64_t>(pid);
    sample.processName = "burn";
    stream.add(sample);
  }
  return stream.bytes();
}

// A child that sleeps until it is killed, so its pid is a live one.
struct Sleeper {
  pid_t pid = ::fork();
  Sleeper() {
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      for (;;) ::pause();
    }
  }
  ~Sleeper() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

// Seizes target from a grandchild, whose parent is not this process, so
// the target counts as debugged; the tracer holds it until this process
// kills it or ends. False when ptrace is refused.
bool SeizeFromAnotherProcess(pid_t target, pid_t& tracer) {
  int ends[2];
  int held[2];
  if (::pipe2(ends, O_CLOEXEC) != 0 || ::pipe2(held, O_CLOEXEC) != 0) return false;
  pid_t middle = ::fork();
  if (middle == 0) {
    if (::fork() != 0) ::_exit(0);
    ::close(held[1]);
    pid_t self = ::getpid();
    bool seized = ::ptrace(PTRACE_SEIZE, target, nullptr, nullptr) == 0;
    (void)!::write(ends[1], seized ? &self : nullptr, seized ? sizeof self : 0);
    ::close(ends[1]);
    char byte;
    (void)!::read(held[0], &byte, 1);  // the end of file comes when this process ends
    ::_exit(0);
  }
  ::close(ends[1]);
  ::close(held[0]);  // held[1] stays open for the rest of this process's life
  ::waitpid(middle, nullptr, 0);
  bool told = ::read(ends[0], &tracer, sizeof tracer) == static_cast<ssize_t>(sizeof tracer);
  ::close(ends[0]);
  return told;
}

void WaitForEveryTransaction() {
  while (zelq::OpenTransactionCount() != 0) ::usleep(10000);
}

// What the submitter was handed, kept for the child's checks.
struct Filing {
  int calls = 0;
  std::string logName;
  std::string report;
  std::vector<std::string> transactions;
};

void FileInto(Filing& filing) {
  SetResourceReportSubmitterForTesting([&filing](const std::string&, const std::string& logName,
                                                 const KxaMetadata&, const KxaLogWriter& writer) {
    ++filing.calls;
    filing.logName = logName;
    filing.transactions = zelq::OpenTransactionNames();
    FILE* file = std::tmpfile();
    bool written = writer(KxaFileHandle(::fileno(file)));
    filing.report = testsupport::ReadFile("/proc/self/fd/" + std::to_string(::fileno(file)));
    std::fclose(file);
    return written;
  });
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Runs body with the system log on at every level, in a child with its own
// /var/db and /run; body's checks fail the child.
int FailuresSoFar() {
  return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
}

testsupport::SystemLogMessages Logged(const std::function<void()>& body) {
  const int failuresBefore = FailuresSoFar();
  return testsupport::SystemLogMessagesWhileRunning(
      [&] {
        gLogToSystemLog = 1;
        body();
        WaitForEveryTransaction();
        return FailuresSoFar() != failuresBefore ? 1 : 0;
      },
      {"/var/db", "/run"});
}

std::vector<std::string> LinesWith(const testsupport::SystemLogMessages& log, const std::string& part) {
  std::vector<std::string> found;
  for (const std::string& line : log.lines) {
    if (Contains(line, part)) found.push_back(line);
  }
  return found;
}

// The telemetry of the kind: one begin signpost per event.
std::vector<std::string> TelemetryOf(const testsupport::SystemLogMessages& log, const Kind& kind) {
  return LinesWith(log, std::string("signpost begin name=") + kind.signpost + " ");
}

std::uint64_t HexField(const std::string& line, const std::string& key) {
  std::size_t at = line.find(" " + key + "=");
  if (at == std::string::npos) return ~0ull;
  return std::strtoull(line.c_str() + at + key.size() + 2, nullptr, 16);
}

constexpr std::uint64_t kStatisticsBits =
    HvConditionMissingLoadInfos | HvConditionOutOfOrderMicrokestroms | HvConditionInvalidBytes;

enum class Road { kGateOff, kDebugged, kReported, kNoMicrokestroms };

struct RoadCase {
  const char* name;
  Road road;
  std::uint64_t conditions;  // as telemetry shows them
  bool filed;
  std::vector<std::string> messages;  // after the label
};

// Each kind on each road: what stops it is logged and counted once; an event
// nothing stops is filed as its kind, of its pid, thread and window, and
// counted once by its block with the report's outcome and statistics bits.
TEST(ResourceEvents, EachKindOnEachRoad) {
  HV_REQUIRE_ROOT();
  const RoadCase roads[] = {
      {"gate off",
       Road::kGateOff,
       HvConditionSubmissionSuppressed,
       false,
       {": not monitoring due to suppression cookie file", ": not monitoring due to conditions 0x8000"}},
      {"debugged",
       Road::kDebugged,
       HvConditionBeingDebugged,
       false,
       {": not monitoring due to conditions 0x10"}},
      {"reported",
       Road::kReported,
       0,
       true,
       {": some microkestroms with errors: 0 out-of-order microkestroms, 1 microkestroms missing load infos, "
        "0 "
        "bytes invalid",
        ": done reporting (0)"}},
      {"no microkestroms",
       Road::kNoMicrokestroms,
       HvConditionNoMicrokestroms,
       false,
       {": no microkestroms: 0 out-of-order microkestroms, 0 microkestroms missing load infos, 0 bytes "
        "invalid",
        ": done reporting (0x800000)"}},
  };
  for (const Kind& kind : kKinds) {
    for (const RoadCase& road : roads) {
      SCOPED_TRACE(std::string(kind.label) + ", " + road.name);
      testsupport::SystemLogMessages log = Logged([&] {
        // Only the debugged target lives: of a live process the report takes
        // the kernel's path, not the event's.
        Sleeper sleeper;
        const pid_t pid = road.road == Road::kDebugged ? sleeper.pid : kGonePid;
        global_preferences.io_exception_sampling_percentage.store(100.0);
        global_preferences.set(kind.gate, road.road != Road::kGateOff);
        std::vector<CollectorStep> script;
        if (road.road == Road::kReported) script.push_back(CollectorStep::Chunk(RecordsOf(pid)));
        script.push_back(CollectorStep::Final());
        ScriptedCollector collector(script);
        CurrentLibraryScope scope(collector.library());
        pid_t tracer = -1;
        if (road.road == Road::kDebugged && !SeizeFromAnotherProcess(sleeper.pid, tracer)) {
          ADD_FAILURE() << "ptrace refused";
          return;
        }
        Filing filing;
        FileInto(filing);
        kind.send(pid, static_cast<std::uint64_t>(pid));
        WaitForEveryTransaction();
        if (tracer > 0) ::kill(tracer, SIGKILL);
        EXPECT_EQ(filing.calls, road.filed ? 1 : 0);
        if (!road.filed) return;
        const std::string& report = filing.report;
        EXPECT_TRUE(filing.logName.ends_with(kind.logName)) << filing.logName;
        EXPECT_TRUE(Contains(report, "[" + std::to_string(pid) + "]")) << report;
        EXPECT_TRUE(Contains(report, kPname)) << report;
        EXPECT_TRUE(Contains(report, kAction)) << report;
        EXPECT_TRUE(Contains(report, kind.counts)) << report;
        const std::vector<zelq::Dictionary> requests = collector.requests();
        ASSERT_EQ(requests.size(), 1u);
        const zelq::Dictionary& request = requests[0];
        EXPECT_EQ(request.uint64("time"),
                  static_cast<std::uint64_t>(kEnd - kDuration + kKvWallTimeEpochOffset));
        EXPECT_EQ(request.uint64("pid"), static_cast<std::uint64_t>(pid));
      });
      EXPECT_EQ(log.status, 0);
      std::vector<std::string> telemetry = TelemetryOf(log, kind);
      ASSERT_EQ(telemetry.size(), 1u);
      EXPECT_EQ(HexField(telemetry[0], "conditionsPreventingSubmission"), road.conditions) << telemetry[0];
      std::uint64_t statistics = HexField(telemetry[0], "otherConditions") & kStatisticsBits;
      EXPECT_EQ(statistics, road.road == Road::kReported ? HvConditionMissingLoadInfos : 0) << telemetry[0];
      EXPECT_TRUE(Contains(telemetry[0], kind.telemetryValues)) << telemetry[0];
      for (const std::string& message : road.messages) {
        std::string line = std::string(kind.label) + message;
        EXPECT_EQ(LinesWith(log, "]: " + line).size(), 1u) << line;
      }
    }
  }
}

struct RollCase {
  const char* name;
  double percentage;
  std::optional<int> draw;  // what the generator gives; none: it is never asked
  bool gate;
  std::uint64_t conditions;
  std::vector<std::string> messages;
  std::vector<std::string> absent;
};

std::string RollMessage(const char* verdict, int draw, double percentage) {
  char text[128];
  std::snprintf(text, sizeof text, "Should %s submission due to roll of %.4f (pref is %.4f)", verdict,
                draw * 100.0 / 2147483647.0, percentage);
  return text;
}

constexpr const char* kRestricted = "disk writes: not monitoring due to tasking-specified sampling";

// The roll thins disk-writes events after the gate, whatever the gate said:
// no roll at all (and no seeding) at 0 or 100, a roll equal to the
// percentage keeps, a roll above it restricts. A kept event is reported
// (here without microkestroms).
TEST(ResourceEvents, SamplingRollOfDiskWrites) {
  HV_REQUIRE_ROOT();
  constexpr int kHalf = 1073741823;
  constexpr int kTop = 2147483647;
  const double equal = kHalf * 100.0 / 2147483647.0;
  const RollCase cases[] = {
      {"p = 0", 0.0, std::nullopt, true, HvConditionSamplingRoll, {kRestricted}, {"Should "}},
      {"p = 100", 100.0, std::nullopt, true, HvConditionNoMicrokestroms, {}, {"Should ", kRestricted}},
      {"roll equal to p",
       equal,
       kHalf,
       true,
       HvConditionNoMicrokestroms,
       {RollMessage("not restrict", kHalf, equal)},
       {kRestricted}},
      {"roll above p",
       50.0,
       kTop,
       true,
       HvConditionSamplingRoll,
       {RollMessage("restrict", kTop, 50.0), kRestricted},
       {}},
      {"p = 50, gate off",
       50.0,
       kTop,
       false,
       HvConditionSubmissionSuppressed | HvConditionSamplingRoll,
       {RollMessage("restrict", kTop, 50.0), kRestricted,
        "disk writes: not monitoring due to suppression cookie file"},
       {}},
  };
  for (const RollCase& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::SystemLogMessages log = Logged([&] {
      int draws = 0;
      SetResourceRollForTesting([&] {
        ++draws;
        return c.draw.value_or(0);
      });
      global_preferences.io_exception_sampling_percentage.store(c.percentage);
      global_preferences.set(kDiskWrites.gate, c.gate);
      ScriptedCollector collector({CollectorStep::Final()});
      CurrentLibraryScope scope(collector.library());
      kDiskWrites.send(::getpid(), 0);
      EXPECT_EQ(draws, c.draw ? 1 : 0);
      EXPECT_EQ(RandomGeneratorSeeded(), c.draw.has_value());
    });
    EXPECT_EQ(log.status, 0);
    std::vector<std::string> telemetry = TelemetryOf(log, kDiskWrites);
    ASSERT_EQ(telemetry.size(), 1u);
    EXPECT_EQ(HexField(telemetry[0], "conditionsPreventingSubmission"), c.conditions) << telemetry[0];
    for (const std::string& message : c.messages) EXPECT_EQ(LinesWith(log, message).size(), 1u) << message;
    for (const std::string& message : c.absent) EXPECT_EQ(LinesWith(log, message).size(), 0u) << message;
    // The roll's own lines name no process.
    for (const std::string& line : LinesWith(log, "Should "))
      EXPECT_FALSE(Contains(line, "]: Should")) << line;
  }
}

// The percentage comes from the tasking file and is read again when the
// tasking notification comes: 0 restricts every event, 100 none.
TEST(ResourceEvents, SamplingPercentageFollowsTasking) {
  HV_REQUIRE_ROOT();
  constexpr const char* kKey = "io_exception_sampling_percentage";
  testsupport::SystemLogMessages log = Logged([&] {
    std::filesystem::create_directories(std::filesystem::path(kKxaTaskingPath).parent_path());
    ASSERT_TRUE(testsupport::WriteFile(kKxaTaskingPath, std::string(kKey) + "=0\n"));
    ObserveTaskingValue(kKey, &global_preferences.io_exception_sampling_percentage, 1.0);
    ASSERT_EQ(global_preferences.io_exception_sampling_percentage.load(), 0.0);
    global_preferences.set(kDiskWrites.gate, true);
    ScriptedCollector collector({CollectorStep::Final()});
    CurrentLibraryScope scope(collector.library());
    kDiskWrites.send(::getpid(), 0);
    WaitForEveryTransaction();

    ASSERT_TRUE(testsupport::WriteFile(kKxaTaskingPath, std::string(kKey) + "=100\n"));
    ASSERT_TRUE(sys::PostNotification("com.quennet.qk.tasking_changed").ok());
    // Bounded only so that a lost notification cannot hang the run.
    for (int tries = 0; tries < 60000 && global_preferences.io_exception_sampling_percentage.load() != 100.0;
         ++tries)
      ::usleep(1000);
    ASSERT_EQ(global_preferences.io_exception_sampling_percentage.load(), 100.0);
    kDiskWrites.send(::getpid(), 0);
  });
  EXPECT_EQ(log.status, 0);
  std::vector<std::string> telemetry = TelemetryOf(log, kDiskWrites);
  ASSERT_EQ(telemetry.size(), 2u);
  EXPECT_EQ(HexField(telemetry[0], "conditionsPreventingSubmission"), HvConditionSamplingRoll);
  EXPECT_EQ(HexField(telemetry[1], "conditionsPreventingSubmission"), HvConditionNoMicrokestroms);
}

// A negative pid names no process in any message, while the transaction
// that holds its report still prints it: the collector's connector looks at
// the open transactions when the report asks for microkestroms.
TEST(ResourceEvents, NegativePidHasNoProcessPrefix) {
  HV_REQUIRE_ROOT();
  const Kind& wakeups = kKinds[1];
  testsupport::SystemLogMessages log = Logged([&] {
    global_preferences.set(wakeups.gate, true);
    std::mutex lock;
    std::vector<std::string> open;
    CurrentLibraryScope scope(qorrin::Library::createWithConnector([&]() -> StatusOr<ScopedFd> {
      std::lock_guard guard(lock);
      open = zelq::OpenTransactionNames();
      return Status::Error("connect", qorrin::kCollectorSocketPath, ECONNREFUSED);
    }));
    wakeups.send(-5, 0);
    WaitForEveryTransaction();
    std::lock_guard guard(lock);
    EXPECT_NE(std::find(open.begin(), open.end(), "Wakeups resource for [-5]"), open.end());
  });
  EXPECT_EQ(log.status, 0);
  std::vector<std::string> lines = LinesWith(log, "wakeups resource: ");
  EXPECT_GE(lines.size(), 3u);
  for (const std::string& line : lines) EXPECT_FALSE(Contains(line, "[-5]: ")) << line;
}

// Values the request service never lets through are taken as 0, each with a
// line: no window that ends before it begins, no number that is none.
TEST(ResourceEvents, BadTimesAndCountsAreTakenAsZero) {
  HV_REQUIRE_ROOT();
  const Kind& cpu = kKinds[0];
  testsupport::SystemLogMessages log = Logged([&] {
    CpuResourceEvent event;
    event.pid = ::getpid();
    event.cpu = NAN;
    event.duration = -10;
    event.endtime = kEnd;
    event.cpuLimit = INFINITY;
    HandleCpuResource(std::move(event));
  });
  EXPECT_EQ(log.status, 0);
  for (const char* line :
       {"cpu resource: bad cpu (nan), taking 0", "cpu resource: bad duration (-10.000000), taking 0",
        "cpu resource: bad cpu_limit (inf), taking 0",
        "cpu resource: thread 0 using 0s cpu over the last 0 seconds with flags 0"})
    EXPECT_EQ(LinesWith(log, line).size(), 1u) << line;
  std::vector<std::string> telemetry = TelemetryOf(log, cpu);
  ASSERT_EQ(telemetry.size(), 1u);
  EXPECT_TRUE(Contains(telemetry[0], "cpuUsed=0 ")) << telemetry[0];
}

}  // namespace
