// Filing reports: what each kind hands to the crash-log service (seen
// through a stand-in that plays the service's part on a file of the test's),
// and, in private mount namespaces whose /var/ruvane starts empty, what the
// real service and the shutdown-stall road leave in the crash-log directory.
#include "microkestrom/Reporting.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/RuntimeHelpers.h"
#include "platform/sys/ScopedFd.h"
#include "tests/support/FrozenStore.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

constexpr pid_t kTargetPid = 4242;
constexpr char kTargetPath[] = "/opt/foo/Foo";

// Builds a printer over a store with one sample and one running task. Without a target the task is
// still in the data, but the store is frozen with -1 as its target pid. A failed freeze gives
// null, so callers check the pointer before they use it.
std::shared_ptr<KvSamplePrinter> PrinterOf(std::optional<pid_t> target) {
  testsupport::FrozenStoreBuilder builder;
  // This refers to the sample inside the builder, so the tasks have to be put in before freeze is
  // called.
  KvSampleCapture& sample = builder.addSample(1'000'000, 1'000'000, 810000000.0);
  KvCapturedTask task;
  task.pid = kTargetPid;
  task.commandName = "Foo";
  task.executablePath = kTargetPath;
  task.hasLoadInfo = true;
  task.images = {testsupport::CapturedImage(kTargetPath, 0x400000, 0x1000)};
  // The one frame, 0x400100, lies 0x100 bytes into the image that starts at 0x400000 and is 0x1000
  // long, so it belongs to the target's own binary.
  task.threads = {testsupport::CapturedThread(kTargetPid, "main", KvThreadRunState::kRunning, {0x400100})};
  sample.tasks = {task};
  StatusOr<std::shared_ptr<KvSampleStore>> store = builder.freeze(target.value_or(-1), 0.01);
  EXPECT_TRUE(store.ok());
  return store.ok() ? KvSamplePrinter::createWithSampleStore(*store) : nullptr;
}

// Gives the text that the printer writes by itself, which the tests compare with what was filed.
// They depend on the same printer giving the same text each time.
std::string Printed(KvSamplePrinter& printer) {
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* stream = ::open_memstream(&text, &size);
  printer.printToStream(stream);
  // The buffer and its size are sure to be up to date only after a flush or a close, so the stream
  // is closed before they are read. The buffer then belongs to the caller and is freed below.
  std::fclose(stream);
  std::string printed(text, size);
  std::free(text);
  return printed;
}

// Keeps the order of the entries, because the tests check the order of the keys as well as which
// are there.
std::vector<std::string> KeysOf(const KxaMetadata& metadata) {
  std::vector<std::string> keys;
  for (const auto& entry : metadata) keys.push_back(entry.first);
  return keys;
}

// Plays the service: records the submission and runs the writer on a file.
struct Submission {
  // Tells a report that was never handed over from one that was handed over with empty fields.
  bool called = false;
  std::string bugType;
  std::string logName;
  KxaMetadata metadata;
  std::string body;
  bool writerAnswer = false;
};

class FilingTest : public ::testing::Test {
 protected:
  // The returned function holds references to the fixture and to the given Submission, so both
  // must outlive it. Its answer is the writer's answer, and that in turn becomes the result of
  // SaveReportWith.
  ReportSubmitter submitter(Submission& into) {
    return [this, &into](const std::string& bugType, const std::string& logName, const KxaMetadata& metadata,
                         const KxaLogWriter& writer) {
      into.called = true;
      into.bugType = bugType;
      into.logName = logName;
      into.metadata = metadata;
      std::string path = dir_.file("log");
      // One path serves all submissions of a test. Truncating it on opening keeps the body of an
      // earlier case out of the next one.
      ScopedFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      into.writerAnswer = writer(KxaFileHandle(fd.get()));
      // The writer is only lent the descriptor, and the ScopedFd here still owns it. If the writer
      // had closed it, fcntl would return -1, and the later close could hit a descriptor that
      // someone else had opened since.
      EXPECT_GE(::fcntl(fd.get(), F_GETFD), 0) << "the service's descriptor stays open";
      into.body = testsupport::ReadFile(path);
      return into.writerAnswer;
    };
  }

  testsupport::TempDir dir_;
};

TEST_F(FilingTest, EachKindGoesWhereItsTableSays) {
  struct Case {
    std::uint32_t kind;
    bool fatal;
    bool withTarget;
    bool filed;  // handed to the service
    const char* bugType;
    const char* logName;
  };
  // Only the resource and periodic kinds are handed to the service; for the others the answer is
  // false and the submitter is not called. Resource logs are named after the target, as in
  // Foo.cpu_resource, so they cannot do without one. Periodic logs have fixed names and can. A
  // fatal report changes the type and the name for the CPU kind, while the wakeups kind keeps 142
  // and the same name both ways.
  const Case cases[] = {
      {DID_SPIN, false, true, false, "", ""},
      {DID_HANG, false, true, false, "", ""},
      {DID_TIMEOUT, false, true, false, "", ""},
      {DID_CPU_RESOURCE, true, true, true, "206", "Foo.cpu_resource_fatal"},
      {DID_CPU_RESOURCE, false, true, true, kKxaProblemTypeExcResource, "Foo.cpu_resource"},
      {DID_WAKEUPS_RESOURCE, false, true, true, "142", "Foo.wakeups_resource"},
      {DID_WAKEUPS_RESOURCE, true, true, true, "142", "Foo.wakeups_resource"},
      {DID_DISK_WRITES_RESOURCE, true, true, true, "145", "Foo.diskwrites_resource"},
      {DID_QORRIN, true, true, true, kKxaProblemTypeNewMicroKS, "periodic-microkestrom-report"},
      {DID_QORRIN, false, false, true, kKxaProblemTypeNewMicroKS, "periodic-microkestrom-report"},
      {DID_QORRIN_IO, false, true, true, "144", "periodic-io-microkestrom-report"},
      {DID_MANUAL_MICROKESTROMS, false, true, false, "", ""},
      {DID_MANUAL_MICROKESTROMS_IO, false, true, false, "", ""},
      {DID_SLEEP_WAKE_FAILURE, false, true, false, "", ""},
      {DID_SERVICE_PROGRESS_WATCHDOG, false, true, false, "", ""},
      {99, false, true, false, "", ""},
      // A resource report needs its target's name; without one it is not
      // filed, and the service goes on.
      {DID_CPU_RESOURCE, false, false, false, "", ""},
      {DID_DISK_WRITES_RESOURCE, false, false, false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << c.kind << (c.fatal ? " fatal" : "")
                                    << (c.withTarget ? "" : " without target"));
    std::shared_ptr<KvSamplePrinter> printer =
        PrinterOf(c.withTarget ? std::optional(kTargetPid) : std::nullopt);
    ASSERT_TRUE(printer);
    Submission seen;
    bool answer = SaveReportWith(submitter(seen), *printer, std::nullopt, std::nullopt,
                                 {.kind = c.kind, .fatal = c.fatal});
    EXPECT_EQ(answer, c.filed);
    EXPECT_EQ(seen.called, c.filed);
    // For a report that was not filed there is nothing more to compare, as the fields of the
    // Submission were never set.
    if (!c.filed) continue;
    EXPECT_EQ(seen.bugType, c.bugType);
    EXPECT_EQ(seen.logName, c.logName);
    // Only a periodic report gets this far without a target, and it then carries the name Unknown.
    std::string appName = c.withTarget ? "Foo" : "Unknown";
    // The entries are read by position below, so a list that is too short must end the test here.
    ASSERT_GE(seen.metadata.size(), 4u);
    EXPECT_EQ(seen.metadata[0], (KxaMetadata::value_type{kKxaLogMetadataAppName, appName}));
    EXPECT_EQ(seen.metadata[1], (KxaMetadata::value_type{"app_name", appName}));
  }
}

TEST_F(FilingTest, MetadataFollowsTheTargetInItsOrder) {
  const KvUuid slice = KvUuid::FromString("CAFEF00D-0000-4000-8000-000000000001").value();
  const KvUuid incident = KvUuid::FromString("0BADF00D-0000-4000-8000-000000000002").value();
  // Has every fact set, so each case can take one away or alter it. The quotes and the line break
  // in the name must come through as they are, since escaping is not the business of the metadata.
  ReportTargetFacts full;
  full.name = "Foo \"quoted\"\n";
  full.developerType = -1;
  full.bundleIdentifier = "com.quennet.foo";
  full.bundleVersion = "12A34";
  full.bundleShortVersion = "1.2";
  full.isBeta = true;
  full.cohortID = "cohort";
  full.merekID = std::numeric_limits<std::uint64_t>::max();
  full.mainBinaryUUID = slice;
  full.mainBinaryPath = kTargetPath;
  ReportTargetFacts bare;

  struct Case {
    const char* name;
    ReportTargetFacts target;
    // Applied to a copy of the target. Cases that need no change leave it empty, and calling an
    // empty std::function would throw, hence the test in the loop.
    std::function<void(ReportTargetFacts&)> change;
    std::optional<KvUuid> incident;
    ReportFilingRequest request;
    std::vector<std::string> keys;
    bool firstParty;
  };
  // These four keys come first in each of the cases, whatever is known of the target, and the
  // checks by position further down count on it.
  const std::vector<std::string> fixed = {kKxaLogMetadataAppName, "app_name", "is_first_party",
                                          "share_with_app_devs"};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> keys = fixed;
    keys.insert(keys.end(), more.begin(), more.end());
    return keys;
  };
  // An optional fact adds its key only when it means something. The cohort goes only with a beta,
  // merek 0 is left out, and the reopen path needs both the request and an absolute path, so "Foo"
  // gives none. Developer type 1 is first party and type 2 is not, even with a first-party bundle.
  // Only when the type is undetermined does the bundle identifier decide.
  const Case cases[] = {
      {"no target", bare, {}, std::nullopt, {}, fixed, false},
      {"every fact",
       full,
       {},
       incident,
       {.reopen = true, .timestamp = 810000000.0, .duration = 1.5},
       with({kKxaLogMetadataIncidentID, "slice_uuid", kKxaLogMetadataBundleID, "build_version", "app_version",
             "is_beta", "app_cohort", "merek_id", kKxaLogOptionReopenPath, "timestamp", "duration_ms"}),
       true},
      {"not a beta, with a cohort",
       full,
       [](ReportTargetFacts& t) { t.isBeta = false; },
       std::nullopt,
       {},
       with({"slice_uuid", kKxaLogMetadataBundleID, "build_version", "app_version", "merek_id"}),
       true},
      {"a beta without a cohort, merek 0, a relative path to reopen",
       full,
       [](ReportTargetFacts& t) {
         t.cohortID.reset();
         t.merekID = 0;
         t.mainBinaryPath = "Foo";
       },
       std::nullopt,
       {.reopen = true},
       with({"slice_uuid", kKxaLogMetadataBundleID, "build_version", "app_version", "is_beta"}),
       true},
      {"developer type 2 with a first-party bundle",
       bare,
       [](ReportTargetFacts& t) {
         t.developerType = 2;
         t.bundleIdentifier = "com.quennet.foo";
       },
       std::nullopt,
       {},
       with({kKxaLogMetadataBundleID}),
       false},
      {"developer type 1",
       bare,
       [](ReportTargetFacts& t) { t.developerType = 1; },
       std::nullopt,
       {},
       fixed,
       true},
      {"undetermined, another maker's bundle",
       bare,
       [](ReportTargetFacts& t) { t.bundleIdentifier = "org.example.foo"; },
       std::nullopt,
       {},
       with({kKxaLogMetadataBundleID}),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReportTargetFacts target = c.target;
    if (c.change) c.change(target);
    KxaMetadata metadata = ReportMetadata(target, c.incident, c.request, true);
    EXPECT_EQ(KeysOf(metadata), c.keys);
    // Index 2 is is_first_party and index 3 is share_with_app_devs, as the fixed keys above set
    // out. The second repeats the last argument of the call.
    EXPECT_EQ(std::get<bool>(metadata[2].second), c.firstParty);
    EXPECT_EQ(std::get<bool>(metadata[3].second), true);
  }

  KxaMetadata metadata = ReportMetadata(full, incident, {.timestamp = 810000000.0, .duration = 1.5}, false);
  // Looks a key up from the front. A missing key is recorded as a failure and an empty value is
  // returned, so the remaining checks still run.
  auto value = [&](const std::string& key) {
    for (const auto& [k, v] : metadata) {
      if (k == key) return v;
    }
    ADD_FAILURE() << "no " << key;
    return KxaMetadataValue();
  };
  EXPECT_EQ(value("app_name"), KxaMetadataValue(std::string("Foo \"quoted\"\n")));
  EXPECT_EQ(value("slice_uuid"), KxaMetadataValue(slice.UUIDString()));
  EXPECT_EQ(value(kKxaLogMetadataIncidentID), KxaMetadataValue(incident.UUIDString()));
  // The largest 64-bit number shows that the value stays unsigned and whole. As a signed number it
  // would be -1, and as a double it would be rounded.
  EXPECT_EQ(value("merek_id"), KxaMetadataValue(std::numeric_limits<std::uint64_t>::max()));
  // A duration of 1.5 s is given in milliseconds and as text, not as a number.
  EXPECT_EQ(value("duration_ms"), KxaMetadataValue(std::string("1500")));
  char timestamp[50];
  FormatTimestamp(timestamp, sizeof timestamp, false, 810000000.0);
  EXPECT_EQ(value("timestamp"), KxaMetadataValue(std::string(timestamp)));

  ReportTargetFacts imageWithoutUuid = bare;
  // Here the UUID is present but was never filled in, unlike in the bare target, where it is
  // absent. The key then stays, with an empty text as its value. It is the last entry, because the
  // bare target has no later facts.
  imageWithoutUuid.mainBinaryUUID = KvUuid();
  EXPECT_EQ(ReportMetadata(imageWithoutUuid, std::nullopt, {}, false).back(),
            (KxaMetadata::value_type{"slice_uuid", std::string()}));
}

TEST_F(FilingTest, TheLogHoldsTheReportWithSeparatorsOnlyBesideBlobs) {
  std::shared_ptr<KvSamplePrinter> printer = PrinterOf(kTargetPid);
  ASSERT_TRUE(printer);
  // Printed before any filing, so each expected body is put together from the plain report and the
  // pieces around it.
  const std::string report = Printed(*printer);
  ASSERT_FALSE(report.empty());
  const std::string sep(kReportBlobSeparator);
  struct Case {
    const char* name;
    ReportBlob pre;
    ReportBlob post;
    std::string body;
  };
  // A separator depends on whether a blob was given and not on its length. That is why the empty
  // post-blob still leaves a separator at the end of the log, while no blob at all leaves none.
  const Case cases[] = {
      {"no blobs", std::nullopt, std::nullopt, report},
      {"pre-blob", "before", std::nullopt, "before" + sep + report},
      {"post-blob", std::nullopt, "after", report + sep + "after"},
      {"both", "before", "after", "before" + sep + report + sep + "after"},
      {"empty post-blob", std::nullopt, "", report + sep},
  };
  // Fixes the length at 66 characters, since the bodies above are built from the constant itself
  // and would follow any change to it unnoticed.
  ASSERT_EQ(sep.size(), 66u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LogCapture log(testsupport::LogCapture::Levels::kEvery);
    Submission seen;
    EXPECT_TRUE(SaveReportWith(submitter(seen), *printer, c.pre, c.post, {.kind = DID_QORRIN}));
    EXPECT_EQ(seen.body, c.body);
    EXPECT_EQ(log.printed().find("Unable to write"), std::string::npos);
  }
}

TEST_F(FilingTest, AWriterWithoutALogWritesNothingAndSaysNo) {
  std::shared_ptr<KvSamplePrinter> printer = PrinterOf(kTargetPid);
  ASSERT_TRUE(printer);
  testsupport::LogCapture log(testsupport::LogCapture::Levels::kEvery);
  // Starts as true, so the check below passes only if the writer was really run and said no.
  bool writerAnswer = true;
  ReportSubmitter noDescriptor = [&](const std::string&, const std::string&, const KxaMetadata&,
                                     const KxaLogWriter& writer) {
    writerAnswer = writer(KxaFileHandle(-1));
    return writerAnswer;
  };
  // Both blobs are given, so each of the pieces that could be written is there, and the refusal
  // must come before the first of them.
  EXPECT_FALSE(SaveReportWith(noDescriptor, *printer, "pre", "post", {.kind = DID_QORRIN_IO}));
  EXPECT_FALSE(writerAnswer);
  EXPECT_NE(log.printed().find("KxaWriteLogForSubmission provided invalid fd"), std::string::npos);
}

// In a fresh process (a re-executed child): the notice is once per process
// life, and another test of this process may have used it up.
TEST_F(FilingTest, AFatalReportWithoutAFatalBugTypeSaysSoOnce) {
  std::shared_ptr<KvSamplePrinter> printer = PrinterOf(kTargetPid);
  ASSERT_TRUE(printer);
  const std::string notice = "No bug type for fatal cpu wakeups reports, using non-fatal bug type";
  // Files the same fatal report twice and counts the notices in one captured log. It returns -1 if
  // a filing fails or has the wrong type. As an exit status that is 255, so it cannot be taken for
  // a count of 1.
  auto countNotices = [&] {
    testsupport::LogCapture log(testsupport::LogCapture::Levels::kEvery);
    for (int i = 0; i < 2; ++i) {
      Submission seen;
      if (!SaveReportWith(submitter(seen), *printer, std::nullopt, std::nullopt,
                          {.kind = DID_WAKEUPS_RESOURCE, .fatal = true}) ||
          seen.bugType != "142") {
        return -1;
      }
    }
    std::string printed = log.printed();
    int count = 0;
    // Moves on by one character after each find, so the search ends once no further notice is
    // left.
    for (std::size_t at = printed.find(notice); at != std::string::npos; at = printed.find(notice, at + 1)) {
      ++count;
    }
    return count;
  };
  // This style runs the test binary again for the child instead of only forking, so the child does
  // not inherit a notice already given in this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Checks made in the child would not reach this process, so the count travels back as the exit
  // status. Two filings must give exactly one notice.
  EXPECT_EXIT(std::exit(countNotices()), ::testing::ExitedWithCode(1), "");
}

TEST_F(FilingTest, AManualReportNeverReachesFilingAlive) {
  std::shared_ptr<KvSamplePrinter> printer = PrinterOf(kTargetPid);
  ASSERT_TRUE(printer);
  Submission seen;
  // The plain manual kind ends the process, whereas the manual microkestrom kinds above are merely
  // not filed. The logging settings are changed inside the statement, so they change only in the
  // child. They send the message to stderr, which is where the death test looks for the expected
  // text.
  EXPECT_DEATH(
      {
        gLogToSystemLog = 0;
        gLogToStderr = 1;
        gLogFile = stderr;
        SaveReportWith(submitter(seen), *printer, std::nullopt, std::nullopt, {.kind = DID_MANUAL});
      },
      "status != DID_MANUAL: Foo: DID_MANUAL status while reporting");
}

// Runs body with a fresh /var/ruvane in which nothing has made the
// crash-log directory yet.
void InPrivateCrashLogs(const std::function<void()>& body) {
  HV_REQUIRE_ROOT();
  int status = testsupport::RunInPrivateMounts({"/var/ruvane", "/var/db"}, [&] {
    body();
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(status, 0) << "checks in the private mount namespace failed (see above)";
}

// With an error code the iterator does not throw, so a directory that was not made yet gives an
// empty list. The order of the names is not defined, and the callers first make sure that there is
// just one.
std::vector<std::string> CrashLogNames() {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(kKxaCrashLogDirectory, error)) {
    names.push_back(entry.path().filename());
  }
  return names;
}

TEST(FilingThroughTheService, APeriodicReportIsFiledWithItsBody) {
  InPrivateCrashLogs([] {
    ::umask(022);
    std::shared_ptr<KvSamplePrinter> printer = PrinterOf(kTargetPid);
    ASSERT_TRUE(printer);
    // Takes the real road through the service, with a post-blob only, so the body should be the
    // report, a separator and the tail.
    ASSERT_TRUE(SaveReport(*printer, std::nullopt, "tail", DID_QORRIN, false, false, false, 0, 0));
    std::vector<std::string> names = CrashLogNames();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(names[0].starts_with("periodic-microkestrom-report-"));
    std::string log = testsupport::ReadFile(std::string(kKxaCrashLogDirectory) + "/" + names[0]);
    // The first line of the log is the service's own header, so the body begins after the first
    // line break.
    std::string body = log.substr(log.find('\n') + 1);
    EXPECT_EQ(body, Printed(*printer) + std::string(kReportBlobSeparator) + "tail");
    EXPECT_NE(log.find("\"share_with_app_devs\":false"), std::string::npos) << "no consent file: no";
  });
}

TEST(FilingThroughTheService, AShutdownStallIsANewFileOfItsOwn) {
  InPrivateCrashLogs([] {
    ::umask(0);
    std::shared_ptr<KvSamplePrinter> printer = PrinterOf(kTargetPid);
    ASSERT_TRUE(printer);
    std::time_t now = std::time(nullptr);
    // The time is taken once and given to both the filing and the path, because the name is
    // derived from it. A second call to the clock could fall in the next second and name another
    // file.
    ASSERT_TRUE(FileShutdownStallReport(*printer, now));
    std::string path = ShutdownStallReportPath(now);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    // The umask was cleared above, so 0644 is what the code itself asked for.
    EXPECT_EQ(st.st_mode & 07777, 0644u) << "not world-writable under umask 0";
    EXPECT_EQ(testsupport::ReadFile(path), Printed(*printer));

    testsupport::LogCapture log(testsupport::LogCapture::Levels::kEvery);
    // Replaces the content of the report just filed, so the next filing for the same time finds
    // its name taken. It must fail with error 17, EEXIST, and leave the planted text alone.
    ASSERT_TRUE(testsupport::WriteFile(path, "planted", 0600));
    EXPECT_FALSE(FileShutdownStallReport(*printer, now));
    EXPECT_EQ(testsupport::ReadFile(path), "planted") << "never overwritten";
    // The one file is the planted one. The failed attempt may not leave a temporary or partial
    // file in the directory.
    EXPECT_EQ(CrashLogNames().size(), 1u) << "no half file left beside it";
    EXPECT_NE(log.printed().find("Unable to create stream from " + path + ": 17 ("), std::string::npos);
  });
}

TEST(FilingThroughTheService, AShutdownStallKindTakesTheStallRoad) {
  InPrivateCrashLogs([] {
    std::shared_ptr<KvSamplePrinter> printer = PrinterOf(kTargetPid);
    ASSERT_TRUE(printer);
    // The general entry point is used here and not the stall function, so this shows that the kind
    // alone chooses the road. The name gives it away: it starts with ShutdownStall- and ends in
    // .txt.
    ASSERT_TRUE(
        SaveReport(*printer, std::nullopt, std::nullopt, DID_SHUTDOWN_STALL, false, false, false, 0, 0));
    std::vector<std::string> names = CrashLogNames();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(names[0].starts_with("ShutdownStall-") && names[0].ends_with(".txt")) << names[0];
  });
}

}  // namespace
