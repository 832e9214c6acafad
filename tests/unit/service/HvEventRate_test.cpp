/*
 * Checks how an event-rate report turns its times into one continuous-clock span, and which
 * signposts and analytics events it then sends. The span is tested directly on a table of times.
 * Reports instead run in a child process with private settings directories, because what is
 * collected is looked up once per process: RunReport writes the settings, makes the report, drains
 * the queue and brings the results back through the system log and files. Within the child, the
 * settings must be written before the first report, and the queue stays suspended until the open
 * transactions have been listed.
 */
#include "service/HvEventRate.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/Log.h"
#include "platform/calyxon/KvMachTime.h"
#include "platform/calyxon/KvTimestamp.h"
#include "platform/dispatch/Queue.h"
#include "platform/oslog/SystemLog.h"
#include "platform/vantrix/Analytics.h"
#include "platform/zelq/Transaction.h"
#include "tests/support/TestSupport.h"

namespace {

// --- Times -----------------------------------------------------------------

constexpr std::uint64_t kSecond = 1000000000;
constexpr double kNowWall = 800000000.0;

// An absent expected span means that the times given hold no complete pair although some time was
// set. That differs from a span of {0, 0}, which is the answer when no time was given.
struct SpanCase {
  const char* name;
  EventRateTimes times;
  std::optional<EventRateSpan> expected;
};

// Now: 100 s on the absolute clock, 150 s on the continuous one (50 s
// asleep), and a wall time.
TEST(EventRateContinuousSpan, FirstCompletePairWinsAndWallTimesStayWithinBootAndNow) {
  std::shared_ptr<KvTimestamp> now =
      KvTimestamp::timestampWithMachAbsTime(100 * kSecond, 150 * kSecond, kNowWall, KvLiveMachTimebase());
  // Pairs are tried as continuous, then absolute, then wall, and an incomplete one is passed over
  // if a later one is whole. Absolute times gain the 50 s asleep, so 10 s becomes 60 s. Wall times
  // are counted back from the continuous 150 s: 30 s ago is 120 s. A time 60 s ahead is held to
  // 150 s, and one 1000 s ago would be negative and is held to 0.
  const SpanCase cases[] = {
      {"continuous as given", {.beginContinuous = 5, .endContinuous = 9}, EventRateSpan{5, 9}},
      {"continuous before absolute",
       {.beginContinuous = 5, .endContinuous = 9, .beginAbsolute = 1, .endAbsolute = 2},
       EventRateSpan{5, 9}},
      {"absolute moved by the time asleep",
       {.beginAbsolute = 10 * kSecond, .endAbsolute = 12 * kSecond},
       EventRateSpan{60 * kSecond, 62 * kSecond}},
      {"half a continuous pair before a whole absolute one",
       {.beginContinuous = 5, .beginAbsolute = 10 * kSecond, .endAbsolute = 12 * kSecond},
       EventRateSpan{60 * kSecond, 62 * kSecond}},
      {"wall counted back from now",
       {.beginWall = kNowWall - 30, .endWall = kNowWall - 20},
       EventRateSpan{120 * kSecond, 130 * kSecond}},
      {"wall in the future is now",
       {.beginWall = kNowWall - 5, .endWall = kNowWall + 60},
       EventRateSpan{145 * kSecond, 150 * kSecond}},
      {"wall before boot is zero",
       {.beginWall = kNowWall - 1000, .endWall = kNowWall - 10},
       EventRateSpan{0, 140 * kSecond}},
      {"no times", {}, EventRateSpan{0, 0}},
      {"half a continuous pair", {.beginContinuous = 5}, std::nullopt},
      {"half an absolute pair", {.endAbsolute = 7}, std::nullopt},
      {"wall end only", {.endWall = kNowWall}, std::nullopt},
      {"wall begin only", {.beginWall = kNowWall - 10}, std::nullopt},
  };
  for (const SpanCase& c : cases) {
    EXPECT_EQ(EventRateContinuousSpan(c.times, *now), c.expected) << c.name;
  }
}

// --- Reports ---------------------------------------------------------------

constexpr pid_t kPid = 4242;
constexpr std::uint64_t kCoalition = 77;
constexpr std::uint64_t kConditions = 0x5;
// The highest bit is set so that any step treating the value as signed shows up: the payload must
// read 9223372036854775809, not a negative number.
constexpr std::uint64_t kOtherConditions = 0x8000000000000001;
constexpr char kBundleId[] = "com.quennet.fixture";
// Marks the lines that belong to these reports. RunReport keeps each line from this point on,
// which drops whatever the system log puts in front.
constexpr char kHalvorkLog[] = "[com.quennet.halvork:";

// Where the signposts and analytics go in a report's child: whether the
// kind's category sends signposts, and whether the analytics framework is
// there and collects the kind's event.
enum class Analytics { kAbsent, kNotCollected, kCollected };
// The event matters only with kCollected, and the category is written to the settings only when
// signposts is false.
struct Collection {
  std::string category;
  bool signposts = true;
  Analytics analytics = Analytics::kCollected;
  std::string event;
};

// What one report left behind.
struct Outcome {
  // Exit status of the child: 0 when all went well, 100 when the settings could not be written,
  // 101 when a transaction was still open after the queue had drained.
  int status = -1;
  std::vector<std::string> signposts;  // with times shown as <t>
  // The same lines as signposts, in the same order but with their times, for tests in which the
  // time itself is the result.
  std::vector<std::string> rawSignposts;
  std::vector<std::string> logLines;
  std::vector<std::string> transactions;  // open right after the report call
  std::string spool;
};

// The begin time is the bare number right after the bundle identifier, and the end time is the
// last thing on its line. A single event has "cid=" after the identifier, so it matches neither
// pattern and stays unchanged.
std::string NormalisedTimes(const std::string& line) {
  static const std::regex kBegin("(BundleIdOverride=\\S+ )[0-9]+ ");
  static const std::regex kEnd("(signpost end name=\\S+ id=exclusive )[0-9]+$");
  return std::regex_replace(std::regex_replace(line, kBegin, "$1<t> "), kEnd, "$1<t>");
}

// Each line must end in a newline to count; text after the last one is dropped, and empty text
// gives no lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

// Signposts are on unless disabled, so a settings file is written just for the off case. An absent
// framework is the lack of its directory, hence the early return. For kNotCollected the framework
// is there but lists some other event, which keeps the two cases apart.
bool WriteSetup(const Collection& setup) {
  if (!setup.signposts &&
      !testsupport::WriteFile(oslog::kLogConfigPath,
                              "disable_signposts = com.quennet.halvork:" + setup.category + "\n"))
    return false;
  if (setup.analytics == Analytics::kAbsent) return true;
  std::string collected =
      setup.analytics == Analytics::kCollected ? setup.event : "com.quennet.halvork.other";
  return ::mkdir(vantrix::kVantrixDirectory, 0755) == 0 &&
         testsupport::WriteFile(vantrix::kVantrixCollectedPath, collected + " = yes\n");
}

// Runs report in a fresh child (the log settings and the framework are
// looked at once per process) and waits for what it queued.
Outcome RunReport(const Collection& setup, const std::function<void()>& report) {
  // The directory is made by the parent and lies outside the child's private ones, so files the
  // child writes here can still be read after it ends.
  testsupport::TempDir out;
  const std::string spool = out.file("spool");
  const std::string transactions = out.file("transactions");
  auto [status, lines] = testsupport::SystemLogMessagesOf(
      [&] {
        if (!WriteSetup(setup)) return 100;
        gLogToSystemLog = 1;
        gLogToStderr = 0;
        const std::shared_ptr<dispatch::Queue>& queue = CreateEventRateQueue();
        // Suspended before the report, the queue cannot run the work and close its transaction
        // before the names are read below. Without this the list would depend on timing.
        queue->suspend();
        report();
        std::string open;
        for (const std::string& name : zelq::OpenTransactionNames()) open += name + "\n";
        queue->resume();
        // An empty block run synchronously returns once the work queued ahead of it is done, so
        // the spool is complete when it is copied.
        queue->sync([] {});
        // Finished work must have given up its transaction; one left open is a failure of its own.
        if (zelq::OpenTransactionCount() != 0) return 101;
        testsupport::WriteFile(transactions, open);
        // The spool lies under /var/db, which is private to the child, so its content is copied to
        // where the parent can see it.
        testsupport::WriteFile(spool, testsupport::ReadFile(vantrix::kVantrixSpoolPath));
        return 0;
      },
      {"/etc/quennet", "/var/db"});
  Outcome outcome;
  outcome.status = status;
  // Signposts and ordinary messages of the same subsystem arrive mixed in one log. They are split
  // here so that a test can require that no error was logged.
  for (const std::string& line : lines) {
    std::size_t at = line.find(kHalvorkLog);
    if (at == std::string::npos) continue;
    std::string message = line.substr(at);
    if (message.find(" signpost ") != std::string::npos) {
      outcome.signposts.push_back(NormalisedTimes(message));
      outcome.rawSignposts.push_back(message);
    } else {
      outcome.logLines.push_back(message);
    }
  }
  outcome.transactions = Lines(testsupport::ReadFile(transactions));
  outcome.spool = testsupport::ReadFile(spool);
  return outcome;
}

// A bundle whose executable the reports name, root's alone so its
// identifier counts.
class EventRateReports : public ::testing::Test {
 protected:
  void SetUp() override {
    HV_REQUIRE_ROOT();
    std::filesystem::create_directory(bundles_.file("Fixture.app"));
    ASSERT_TRUE(testsupport::WriteFile(bundles_.file("Fixture.app/BundleInfo"),
                                       std::string("identifier=") + kBundleId + "\n"));
  }
  // No file of this name is ever created: the bundle is found from the path alone, through the
  // BundleInfo in the directory above.
  std::string inBundle() const { return bundles_.file("Fixture.app/Fixture"); }
  // Beside Fixture.app rather than in it, so no identifier can be found for this path.
  std::string outsideBundles() const { return bundles_.file("Fixture"); }

  testsupport::TrustedTempDir bundles_;
};

// Wall times a whole number of seconds apart, so the span is exact.
double WallBegin() {
  // Starting 20 s back keeps an end 10 s later still in the past, where it is not cut off at the
  // present.
  return std::floor(KvWallTimeGetCurrent()) - 20;
}

// The wrappers of the kinds that carry mach times and nothing else, with a
// span of 2.5 s.
template <auto kWrapper>
void ReportMachSpan(const std::string& path) {
  // The wrappers used with this share one parameter list, so the wrapper itself is the template
  // argument and each instance is a plain function that fits KindCase::report.
  kWrapper(kPid, path, kCoalition, kConditions, kOtherConditions, kSecond, 3 * kSecond + kSecond / 2);
}

// The two extras are spliced into the middle of longer text, so a signpost extra that is not empty
// ends in a space and each payload extra in a comma.
struct KindCase {
  EventRateType type;
  const char* name;
  const char* category;
  const char* event;
  bool interval;  // a begin and an end, or one event
  // A plain function pointer, so the lambdas in the table cannot capture; all they need from the
  // test comes in as the path.
  void (*report)(const std::string& path);
  const char* signpostExtras;
  const char* payloadExtras;  // "Duration" included
};

// Kept in the order of the type values, which the test asserts. Names cannot be derived from one
// another: the Hang kind reports under HangTelemetry but sends the forcequitwhileunresponsive
// event.
const KindCase kKinds[] = {
    {EventRateType::kHang, "Hang", "HangTelemetry", "com.quennet.halvork.forcequitwhileunresponsive", true,
     ReportMachSpan<HvEventRateReportHang>, "", "\"Duration\":2.5,"},
    {EventRateType::kSlowHIDResponse, "SlowHIDResponse", "SpinTelemetry",
     "com.quennet.halvork.slowhidresponse", true, ReportMachSpan<HvEventRateReportSlowHIDResponse>, "",
     "\"Duration\":2.5,"},
    {EventRateType::kCPUResource, "CPUResource", "CPUResourceTelemetry",
     "com.quennet.halvork.cpuusageresource", true,
     [](const std::string& path) {
       // The signpost shows CPU seconds as a whole number, 2.5 becoming 3, while the payload keeps
       // 2.5. The duration comes from the wall times, 10 s apart.
       HvEventRateReportCPUResource(kPid, path, kCoalition, kConditions, kOtherConditions, true, WallBegin(),
                                    WallBegin() + 10, 2.5);
     },
     "fatal=1 cpuUsed=3 ", "\"Duration\":10.0,\"CpuUsedS\":2.5,"},
    {EventRateType::kWakeupsResource, "WakeupsResource", "WakeupsResourceTelemetry",
     "com.quennet.halvork.wakeupsresource", true,
     [](const std::string& path) {
       HvEventRateReportWakeupsResource(kPid, path, kCoalition, kConditions, kOtherConditions, 150000,
                                        WallBegin(), WallBegin() + 10);
     },
     "numWakeups=150000 ", "\"Duration\":10.0,\"NumWakeups\":150000,"},
    {EventRateType::kDiskWritesResource, "DiskWritesResource", "DiskWritesResourceTelemetry",
     "com.quennet.halvork.diskwritesresource", true,
     [](const std::string& path) {
       // One byte short of two million still shows as ioMB=1, so megabytes are cut down, not
       // rounded as CPU seconds are. The payload has the exact count.
       HvEventRateReportDiskWritesResource(kPid, path, kCoalition, kConditions, kOtherConditions, 1999999,
                                           WallBegin(), WallBegin() + 10);
     },
     "ioMB=1 ", "\"Duration\":10.0,\"Bytes\":1999999,"},
    {EventRateType::kFileDescriptorExhaustion, "FileDescriptorExhaustion", "FileDescriptorExhaustion",
     "com.quennet.halvork.filedescriptorexhaustion", false,
     [](const std::string& path) {
       // Running out of descriptors happens at one moment, so no times are passed, one event
       // replaces the begin and end, and the payload has no "Duration".
       HvEventRateReportFileDescriptorExhaustion(kPid, path, kCoalition, kConditions, kOtherConditions, 250,
                                                 256);
     },
     "numFDs=250 numFDsLimit=256 ", "\"NumFileDescriptors\":250,\"NumFileDescriptorsLimit\":256,"},
    {EventRateType::kPortExhaustion, "PortExhaustion", "PortExhaustion", "com.quennet.halvork.portexhaustion",
     false,
     [](const std::string& path) {
       HvEventRateReportPortExhaustion(kPid, path, kCoalition, kConditions, kOtherConditions, 1000, 1024);
     },
     "numPorts=1000 numPortsLimit=1024 ", "\"NumPorts\":1000,\"NumPortsLimit\":1024,"},
    {EventRateType::kStuckApp, "StuckApp", "StuckApp", "com.quennet.halvork.stuckapp", true,
     ReportMachSpan<HvEventRateReportStuckApp>, "", "\"Duration\":2.5,"},
    {EventRateType::kServiceWatchdog, "ServiceWatchdog", "ServiceWatchdog",
     "com.quennet.halvork.servicewatchdog", true, ReportMachSpan<HvEventRateReportServiceWatchdog>, "",
     "\"Duration\":2.5,"},
};

// The begin or event line ends in a space after YES while the end line has none; the comparison is
// exact, so both must stay that way. All details are on the first line, and the end repeats just
// the name and the id.
std::vector<std::string> ExpectedSignposts(const KindCase& kind) {
  std::string prefix = std::string("[com.quennet.halvork:") + kind.category + "] signpost ";
  std::string begin =
      prefix + (kind.interval ? "begin" : "event") + " name=" + kind.name +
      " id=exclusive BundleIdOverride=com.quennet.fixture " + (kind.interval ? "<t> " : "") +
      "cid=77 pid=4242 " + kind.signpostExtras +
      "conditionsPreventingSubmission=0x5 otherConditions=0x8000000000000001 enableTelemetry=YES ";
  if (!kind.interval) return {begin};
  return {begin, prefix + "end name=" + kind.name + " id=exclusive <t>"};
}

std::string SpoolLine(const KindCase& kind) {
  // The coalition is a quoted string, whereas the two condition masks are plain decimal numbers:
  // 0x5 is written as 5.
  return std::string("{\"event\":\"") + kind.event + "\",\"payload\":{\"BundleID\":\"" + kBundleId +
         "\",\"CoalitionID\":\"77\"," + kind.payloadExtras +
         "\"ConditionsPreventingSubmission\":5,\"OtherConditions\":9223372036854775809}}\n";
}

// Each kind with its signposts sent or not and its event collected or not:
// the signposts and the event follow their own switches, and a report that
// neither collects does not even open a transaction.
TEST_F(EventRateReports, EveryKindSendsWhatIsCollected) {
  for (const KindCase& kind : kKinds) {
    // Ties each row to its type value. A kind added in the wrong place stops the test here, before
    // its expectations are compared with another kind's output.
    ASSERT_EQ(&kind - kKinds, static_cast<std::ptrdiff_t>(kind.type));
    for (bool signposts : {true, false}) {
      for (bool collected : {true, false}) {
        SCOPED_TRACE(std::string(kind.category) + (signposts ? " signposts" : " no signposts") +
                     (collected ? ", collected" : ", not collected"));
        // Every kind runs in all four combinations, each in its own child, since a process keeps
        // the first answer it gets about what is collected.
        Collection setup{kind.category, signposts,
                         collected ? Analytics::kCollected : Analytics::kNotCollected, kind.event};
        Outcome outcome = RunReport(setup, [&] { kind.report(inBundle()); });
        ASSERT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.signposts, signposts ? ExpectedSignposts(kind) : std::vector<std::string>{});
        EXPECT_EQ(outcome.spool, collected ? SpoolLine(kind) : "");
        std::vector<std::string> transactions;
        // One switch being on is enough for a transaction, and both together still open just one.
        // Its name has the type as a number, such as 7 for StuckApp.
        if (signposts || collected) {
          transactions.push_back("Event rate report for [4242] type " +
                                 std::to_string(static_cast<std::uint64_t>(kind.type)));
        }
        EXPECT_EQ(outcome.transactions, transactions);
        EXPECT_EQ(outcome.logLines, std::vector<std::string>{});
      }
    }
  }
}

// Without a bundle identifier there is nothing to name in an analytics
// event; the signposts go out with the identifier absent.
TEST_F(EventRateReports, NoBundleOrNoFrameworkSendsSignpostsOnly) {
  struct Case {
    const char* name;
    Analytics analytics;
    bool inBundle;
    const char* begin;
  };
  // Both rows leave analytics without an event, but for different reasons: the first has a
  // collecting framework and no identifier, the second an identifier and no framework. Only the
  // first changes the signpost, to "(null)".
  const Case cases[] = {
      {"path outside any bundle", Analytics::kCollected, false,
       "[com.quennet.halvork:StuckApp] signpost begin name=StuckApp id=exclusive BundleIdOverride=(null) "
       "<t> "},
      {"no analytics framework", Analytics::kAbsent, true,
       "[com.quennet.halvork:StuckApp] signpost begin name=StuckApp id=exclusive "
       "BundleIdOverride=com.quennet.fixture <t> "},
  };
  for (const Case& c : cases) {
    Collection setup{"StuckApp", true, c.analytics, "com.quennet.halvork.stuckapp"};
    std::string path = c.inBundle ? inBundle() : outsideBundles();
    Outcome outcome =
        RunReport(setup, [&] { HvEventRateReportStuckApp(kPid, path, kCoalition, 0, 0, 1, 2); });
    ASSERT_EQ(outcome.status, 0) << c.name;
    ASSERT_EQ(outcome.signposts.size(), 2u) << c.name;
    EXPECT_TRUE(outcome.signposts[0].starts_with(c.begin)) << c.name << ": " << outcome.signposts[0];
    EXPECT_EQ(outcome.spool, "") << c.name;
  }
}

// Counts the look-ups a report makes; the child sets the path it answers.
int gCoalitionLookups = 0;
// These counters change in the child's copy of memory, so the parent's stay at 0 and each case
// starts counting afresh.
int gPathLookups = 0;
std::string gLookedUpPath;

// 31 differs from the coalitions passed in elsewhere, so cid=31 in a signpost can only have come
// from this look-up.
std::uint64_t CountedCoalition(pid_t) {
  ++gCoalitionLookups;
  return 31;
}

std::optional<std::string> CountedPath(pid_t) {
  ++gPathLookups;
  return gLookedUpPath;
}

TEST_F(EventRateReports, LooksUpCoalitionAndPathOnlyWhenGivenNoneAndSomethingIsCollected) {
  struct Case {
    const char* name;
    bool signposts;
    std::uint64_t coalition;
    std::optional<std::string> path;
    int lookups;  // coalition look-ups, plus 2 per path look-up
    const char* begin;
  };
  // A coalition of 0 and an absent path both mean "not given". One look-up of each makes 1 + 2 * 1
  // = 3, and 0 means neither was made.
  const Case cases[] = {
      {"nothing collected", false, 0, std::nullopt, 0, nullptr},
      {"none given", true, 0, std::nullopt, 3,
       "[com.quennet.halvork:PortExhaustion] signpost event name=PortExhaustion id=exclusive "
       "BundleIdOverride=com.quennet.fixture cid=31 pid=4242 "},
      {"both given", true, 9, inBundle(), 0,
       "[com.quennet.halvork:PortExhaustion] signpost event name=PortExhaustion id=exclusive "
       "BundleIdOverride=com.quennet.fixture cid=9 pid=4242 "},
  };
  for (const Case& c : cases) {
    Collection setup{"PortExhaustion", c.signposts, Analytics::kNotCollected,
                     "com.quennet.halvork.portexhaustion"};
    testsupport::TempDir out;
    const std::string counts = out.file("counts");
    Outcome outcome = RunReport(setup, [&] {
      gLookedUpPath = inBundle();
      // Installed inside the child and before the report, so other tests keep the lookups they
      // had.
      HvEventRateSetProcessLookups({CountedCoalition, CountedPath});
      HvEventRateReportPortExhaustion(kPid, c.path, c.coalition, 0, 0, 1, 2);
      // The queue is still suspended at this point, so the count covers just what the report call
      // did itself. The expected 3 thus also requires that both look-ups happen before the call
      // returns, not later in the queued work.
      testsupport::WriteFile(counts, std::to_string(gCoalitionLookups + 2 * gPathLookups));
    });
    ASSERT_EQ(outcome.status, 0) << c.name;
    EXPECT_EQ(testsupport::ReadFile(counts), std::to_string(c.lookups)) << c.name;
    if (c.begin == nullptr) {
      EXPECT_EQ(outcome.signposts, std::vector<std::string>{}) << c.name;
      EXPECT_EQ(outcome.transactions, std::vector<std::string>{}) << c.name;
    } else {
      ASSERT_EQ(outcome.signposts.size(), 1u) << c.name;
      EXPECT_TRUE(outcome.signposts[0].starts_with(c.begin)) << c.name << ": " << outcome.signposts[0];
    }
  }
}

// A client that sends half a pair of wall times: the error is logged and
// the event still counted, with no span.
TEST_F(EventRateReports, HalfAPairOfTimesIsLoggedAndSentAsNoSpan) {
  struct Case {
    double begin;
    double end;
    const char* error;
  };
  // This kind passes wall times only, so the continuous and absolute pairs both print as 0-0 and
  // the third shows the half that was given. Either half missing is the same error.
  const Case cases[] = {
      {0, 5000, "continuousTimes: No matching timestamps provided: 0-0, 0-0, 0.00-5000.00"},
      {5000, 0, "continuousTimes: No matching timestamps provided: 0-0, 0-0, 5000.00-0.00"},
  };
  for (const Case& c : cases) {
    Collection setup{"CPUResourceTelemetry", true, Analytics::kCollected,
                     "com.quennet.halvork.cpuusageresource"};
    // The parent's pid is taken before the child starts. It names a process that is alive during
    // the report, and the logged line must show this pid, not the child's.
    pid_t self = ::getpid();
    Outcome outcome = RunReport(setup, [&] {
      HvEventRateReportCPUResource(self, inBundle(), kCoalition, 0, 0, false, c.begin, c.end, 1.4);
    });
    ASSERT_EQ(outcome.status, 0) << c.error;
    ASSERT_EQ(outcome.logLines.size(), 1u) << c.error;
    EXPECT_TRUE(outcome.logLines[0].ends_with(std::string(" [") + std::to_string(self) + "]: " + c.error))
        << outcome.logLines[0];
    ASSERT_EQ(outcome.rawSignposts.size(), 2u);
    // Read from the raw lines because the normalised ones would hide the very thing tested: begin
    // and end times that are both 0.
    EXPECT_NE(outcome.rawSignposts[0].find("BundleIdOverride=com.quennet.fixture 0 cid=77 "),
              std::string::npos)
        << outcome.rawSignposts[0];
    // 1.4 s of CPU time shows as 1 here and 2.5 s as 3 in the kinds table: rounded to the nearest
    // whole second.
    EXPECT_NE(outcome.rawSignposts[0].find(" fatal=0 cpuUsed=1 "), std::string::npos);
    EXPECT_TRUE(outcome.rawSignposts[1].ends_with(" id=exclusive 0")) << outcome.rawSignposts[1];
    EXPECT_EQ(outcome.spool,
              "{\"event\":\"com.quennet.halvork.cpuusageresource\",\"payload\":{\"BundleID\":"
              "\"com.quennet.fixture\",\"CoalitionID\":\"77\",\"Duration\":0.0,\"CpuUsedS\":1.4,"
              "\"ConditionsPreventingSubmission\":0,\"OtherConditions\":0}}\n");
  }
}

// Kinds map to their events; a value outside them asks for the Hang event.
TEST(IsAnalyticsEventUsed, AsksForTheKindsEventAndFalseWithoutTheFramework) {
  HV_REQUIRE_ROOT();
  struct Case {
    const char* collected;    // nullptr: no framework
    std::uint64_t usedTypes;  // bit per type value 0-9
  };
  // Bit n stands for type value n. The known kinds end at 8, so 9 is the value outside them, and
  // the first event is therefore expected for both 0 and 9. The other events set a single bit,
  // which also shows that no other kind asks for them.
  const Case cases[] = {
      {nullptr, 0},
      {"com.quennet.halvork.forcequitwhileunresponsive", 1u << 0 | 1u << 9},
      {"com.quennet.halvork.stuckapp", 1u << 7},
      {"com.quennet.halvork.slowhidresponse", 1u << 1},
  };
  for (const Case& c : cases) {
    // Each case needs its own process, as the framework is looked at once. The whole comparison is
    // made in there and comes back as an exit status: 0 for a match, 1 for a wrong set of bits,
    // 100 if the setup failed.
    int status = testsupport::RunInPrivateMounts({"/var/db"}, [&] {
      if (c.collected != nullptr &&
          (::mkdir(vantrix::kVantrixDirectory, 0755) != 0 ||
           !testsupport::WriteFile(vantrix::kVantrixCollectedPath, std::string(c.collected) + "=yes\n")))
        return 100;
      std::uint64_t used = 0;
      for (std::uint64_t type = 0; type <= 9; ++type) {
        if (IsAnalyticsEventUsed(static_cast<EventRateType>(type))) used |= std::uint64_t{1} << type;
      }
      return used == c.usedTypes ? 0 : 1;
    });
    EXPECT_EQ(status, 0) << (c.collected ? c.collected : "no framework");
  }
}

}  // namespace
