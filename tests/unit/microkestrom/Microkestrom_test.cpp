// Microkestrom reading and reports: datastores the test writes, a scripted
// collector behind a socket pair for the live road and the save road.
#include "microkestrom/Microkestrom.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "core/GlobalPreferences.h"
#include "core/MonitoringConditions.h"
#include "core/RuntimeHelpers.h"
#include "platform/sys/ProcessInfo.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MicrokestromDatastore.h"
#include "tests/support/ScriptedCollector.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace testing_microkestroms;
using namespace std::chrono_literals;

// The arguments hold C strings: the texts they point at live as long as the test binary.
const char* Kept(const std::string& text) {
  // A list never moves its elements when it grows, so a pointer from c_str() stays good. In a
  // vector, a short text held inside the string object would move at the next growth and leave
  // earlier arguments dangling. The lock is needed because the test with two threads builds its
  // arguments on both at once.
  static std::mutex lock;
  static std::list<std::string> kept;
  std::lock_guard guard(lock);
  return kept.emplace_back(text).c_str();
}

// Builds fresh arguments with their own statistics object, so a test can read the counts of one
// call after it returns. Only the manual I/O kind gets the I/O types here. Any other kind gets the
// ordinary ones, so a test of the periodic I/O kind must set the types itself.
DoMicrokestromsOnlyArguments ManualReport(const std::string& datastore, const std::string& outputDirectory,
                                          std::uint32_t kind = DID_MANUAL_MICROKESTROMS) {
  DoMicrokestromsOnlyArguments a;
  a.report_type = kind;
  // An empty path stands for no datastore and is passed on as null, not as a pointer to an empty
  // text.
  a.datastorePath = datastore.empty() ? nullptr : Kept(datastore);
  a.outputDirectory = Kept(outputDirectory);
  a.types = kind == DID_MANUAL_MICROKESTROMS_IO ? kKvMicrokestromIoTypes : kKvMicrokestromOrdinaryTypes;
  a.statistics = KvMicrokestromStatistics::create();
  return a;
}

// The default name is the one the first ordinary report in a directory takes. Later ones are
// numbered from 2, as in Voltrum.2.halvork.txt.
std::string ReportIn(const testsupport::TempDir& dir, const char* name = "Voltrum.halvork.txt") {
  return testsupport::ReadFile(dir.file(name));
}

// Everything the report shows but the times it was made at.
std::string Sections(const std::string& report) {
  // Cuts at the first process heading and keeps everything after it. A report without such a
  // heading gives an empty text, which keeps substr from being called with npos.
  std::size_t at = report.find("Voltrum for:");
  return at == std::string::npos ? std::string() : report.substr(at);
}

// The fixed data holds ten records for two processes: eight ordinary ones, six interrupts and two
// timers, and two I/O ones. The other tests that read this stream rely on the same totals.
TEST(Microkestrom, DatastoreReportShowsEachProcessWithItsKindsCountedApart) {
  testsupport::TempDir dir;
  const std::string datastore = dir.file("store.gz");
  ASSERT_TRUE(WriteDatastore(datastore, TwoProcessStream().bytes()));
  DoMicrokestromsOnlyArguments a = ManualReport(datastore, dir.path());
  ASSERT_EQ(DoMicrokestromsOnly(a), 0u);
  std::string report = ReportIn(dir);
  EXPECT_NE(report.find("Voltrum for:        editor [100]"), std::string::npos) << report;
  EXPECT_NE(report.find("Voltrum for:        indexer [200]"), std::string::npos);
  EXPECT_NE(report.find("interrupt 3, timer 1, io 0, pmi 0, macf 0"), std::string::npos);
  // The statistics add up both processes, while the line searched for above is one process's own:
  // 3 interrupts there, 6 in all. The two records filtered out are the I/O ones, since the
  // ordinary kind does not ask for them.
  EXPECT_EQ(a.statistics->interrupt().count, 6u);
  EXPECT_EQ(a.statistics->timer().count, 2u);
  EXPECT_EQ(a.statistics->pmi().count + a.statistics->macf().count + a.statistics->io().count, 0u);
  EXPECT_EQ(a.statistics->num_microkestroms_filtered_out(), 2u);

  // The I/O kind keeps only the I/O records, with the steps note, in its own file.
  DoMicrokestromsOnlyArguments io = ManualReport(datastore, dir.path(), DID_MANUAL_MICROKESTROMS_IO);
  ASSERT_EQ(DoMicrokestromsOnly(io), 0u);
  std::string ioReport = ReportIn(dir, "IOStats.halvork.txt");
  EXPECT_NE(ioReport.find("interrupt 0, timer 0, io 1"), std::string::npos) << ioReport;
  EXPECT_NE(ioReport.find("/step"), std::string::npos);
  // One I/O record shows in a process's line, and the count of 2 is again the sum over both
  // processes.
  EXPECT_EQ(io.statistics->io().count, 2u);

  // A second report does not replace the first.
  ASSERT_EQ(DoMicrokestromsOnly(ManualReport(datastore, dir.path())), 0u);
  // The times at the top differ between two runs, so only the process sections can be compared.
  // The second ordinary report takes the number 2, because the I/O report in between has a name of
  // its own.
  EXPECT_EQ(Sections(ReportIn(dir, "Voltrum.2.halvork.txt")), Sections(report));
}

TEST(Microkestrom, DatastoreAtAnOffsetInsideALargerFileIsReadFromThere) {
  testsupport::TempDir dir;
  ASSERT_TRUE(WriteDatastore(dir.file("plain.gz"), TwoProcessStream().bytes()));
  // The same compressed stream starts 4096 bytes into this file. The reader is told so through
  // datastoreOffset below, and the two numbers must agree.
  ASSERT_TRUE(WriteDatastore(dir.file("inside.bin"), TwoProcessStream().bytes(), 4096));
  ASSERT_EQ(DoMicrokestromsOnly(ManualReport(dir.file("plain.gz"), dir.path())), 0u);
  DoMicrokestromsOnlyArguments a = ManualReport(dir.file("inside.bin"), dir.path());
  a.datastoreOffset = 4096;
  ASSERT_EQ(DoMicrokestromsOnly(a), 0u);
  // The plain file was reported first and has the unnumbered name, so this compares the report
  // read at the offset with it. The total of 8 then shows that no ordinary record was lost on the
  // way.
  EXPECT_EQ(Sections(ReportIn(dir, "Voltrum.2.halvork.txt")), Sections(ReportIn(dir)));
  EXPECT_EQ(a.statistics->total().count, 8u);
}

TEST(Microkestrom, LastSecondsCountBackFromTheEndOfTheData) {
  // Continuous time first when it reaches back far enough, else wall time.
  struct Case {
    const char* name;
    double lastSeconds;
    std::uint64_t continuousBase;  // ns of continuous time at the data's start
    const char* counts;
  };
  // The records lie at 1, 2, 3 and 4 s. With a base of 2000 s the data ends at 2004 s of
  // continuous time, and 1.5 s back is 2002.5 s, so those at 3 and 4 s stay. With a base of 100 s
  // the data ends at 104 s, and 300 s back would be before zero. Wall time is used instead, and
  // its window holds all four.
  const Case cases[] = {
      {"continuous time: the wake and the 3 s interrupt", 1.5, 2'000'000'000'000ull,
       "interrupt 1, timer 1, io 0"},
      {"continuous time too short: wall time, all of it", 300, 100'000'000'000ull,
       "interrupt 3, timer 1, io 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    MicrokestromStream stream;
    stream.streamInfo().loadInfos();
    for (double at : {1.0, 2.0, 3.0, 4.0}) {
      // The first three records are interrupts and the last is a timer, so the counts in the
      // report tell which end of the data was kept.
      KvMicrokestromSample sample = MicrokestromStream::Sample(
          kEditorPid, at < 4 ? kKvMicrokestromInterrupt : kKvMicrokestromTimer, at);
      // Replaces the continuous time that Sample gave the record, so each case decides how far
      // back that clock reaches. The other times of the record stay as they were.
      sample.machContTime = c.continuousBase + static_cast<std::uint64_t>(at * 1e9);
      stream.add(sample);
    }
    ASSERT_TRUE(WriteDatastore(dir.file("store.gz"), stream.bytes()));
    DoMicrokestromsOnlyArguments a = ManualReport(dir.file("store.gz"), dir.path());
    a.lastSeconds = c.lastSeconds;
    ASSERT_EQ(DoMicrokestromsOnly(a), 0u);
    EXPECT_NE(ReportIn(dir).find(c.counts), std::string::npos) << ReportIn(dir);
  }
}

TEST(Microkestrom, RefusalsSayWhyAndCountWhatWasNotMicrokestroms) {
  // Each case prepares the datastore file or changes the arguments, then names the result, a text
  // that must be logged and whether invalid bytes must have been counted. A result of 0 beside a
  // logged text means that the trouble was reported but the report was still made.
  struct Case {
    const char* name;
    std::function<void(const testsupport::TempDir&, DoMicrokestromsOnlyArguments&)> prepare;
    std::uint64_t result;
    const char* logged;
    bool countsInvalidBytes;
  };
  // The cases write to the one path that the arguments already name, so a case that needs
  // something else there, such as a FIFO, leaves this helper out.
  auto datastore = [](const testsupport::TempDir& dir, const std::vector<std::uint8_t>& bytes) {
    EXPECT_TRUE(WriteDatastore(dir.file("store.gz"), bytes));
  };
  const Case cases[] = {
      {"no microkestroms of that pid",
       [&](auto& dir, auto& a) {
         datastore(dir, TwoProcessStream().bytes());
         a.pid = 999;
       },
       HvConditionNoMicrokestroms, "No microkestroms found", false},
      {"an empty stream", [&](auto& dir, auto&) { datastore(dir, {}); }, HvConditionNoMicrokestroms,
       "Data does not contain microkestroms", false},
      {"a -last window with no clock to count back on",
       [&](auto& dir, auto& a) {
         // Both machine times and the wall time are zeroed, so neither the continuous clock nor
         // the wall clock gives an end to count 10 seconds back from. The record itself is well
         // formed, which is why no invalid bytes are expected.
         MicrokestromStream stream;
         KvMicrokestromSample timeless = MicrokestromStream::Sample(kEditorPid, kKvMicrokestromInterrupt, 0);
         timeless.machAbsTime = timeless.machContTime = 0;
         timeless.wallTime = 0;
         datastore(dir, stream.streamInfo().loadInfos().add(timeless).bytes());
         a.lastSeconds = 10;
       },
       HvConditionNoMicrokestroms, "-last provided, but unable to calculate 10 seconds earlier", false},
      {"a truncated gzip stream",
       [&](auto& dir, auto&) {
         datastore(dir, TwoProcessStream().bytes());
         // Only the first 30 bytes of the compressed file remain, so it opens but cannot be
         // inflated to its end. An assertion inside this lambda leaves only the lambda; the checks
         // in the loop still run.
         ASSERT_EQ(truncate(dir.file("store.gz").c_str(), 30), 0);
       },
       HvConditionNoMicrokestroms, "Read failed for microkestroms", true},
      {"a record over the cap",
       [&](auto& dir, auto&) {
         // A good stream start is followed by the 16 bytes of a record head and nothing else. Byte
         // 2 of a little-endian size is worth 65536 each, so 0x20 gives 2097152 bytes. The record
         // must be turned down for its size, and its bytes count as invalid.
         std::vector<std::uint8_t> bytes = MicrokestromStream().streamInfo().bytes();
         std::vector<std::uint8_t> head(16, 0);
         head[2] = 0x20;  // 2 MiB
         bytes.insert(bytes.end(), head.begin(), head.end());
         datastore(dir, bytes);
       },
       HvConditionNoMicrokestroms, "Data does not contain microkestroms", true},
      {"a corrupt record after good ones",
       [&](auto& dir, auto&) {
         // The garbage comes after a whole valid stream. What was read before it still makes a
         // report, hence the result 0, and the position where reading stopped is logged.
         std::vector<std::uint8_t> bytes = TwoProcessStream().bytes();
         std::vector<std::uint8_t> garbage(64, 0);
         garbage[0] = 20;
         bytes.insert(bytes.end(), garbage.begin(), garbage.end());
         datastore(dir, bytes);
       },
       0, "Microkestrom data invalid at byte", true},
      {"a FIFO as datastore",
       [](auto& dir, auto&) { ASSERT_EQ(mkfifo(dir.file("store.gz").c_str(), 0600), 0); },
       HvConditionNoMicrokestroms, "Unable to open", false},
      {"an append file over its cap",
       [&](auto& dir, auto& a) {
         datastore(dir, TwoProcessStream().bytes());
         ASSERT_TRUE(testsupport::WriteFile(dir.file("big"), ""));
         // Growing the file with truncate makes it one byte longer than the cap without writing
         // the data, so the case stays quick. The append file is an extra: its refusal is logged
         // and the report itself still succeeds.
         ASSERT_EQ(truncate(dir.file("big").c_str(), kMaxAppendFileBytes + 1), 0);
         a.appendFilePath = Kept(dir.file("big"));
       },
       0, "reading in data file", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const std::string path = dir.file("store.gz");
    DoMicrokestromsOnlyArguments a = ManualReport(path, dir.path());
    // The preparation runs before the capture starts, so the captured text comes from the call
    // under test and not from the setup.
    c.prepare(dir, a);
    testsupport::LogCapture log(testsupport::LogCapture::Levels::kEvery);
    EXPECT_EQ(DoMicrokestromsOnly(a), c.result);
    EXPECT_NE(log.printed().find(c.logged), std::string::npos) << log.printed();
    EXPECT_EQ(a.statistics->bytes_not_microkestroms() > 0, c.countsInvalidBytes);
  }
}

TEST(Microkestrom, RequestCarriesUnixSecondsAndPidOnlyWhenGiven) {
  struct Case {
    double start;
    pid_t pid;
    std::optional<std::uint64_t> time, requestPid;
  };
  // Report times count from the start of 2001, which is 978307200 in Unix seconds. A start of 100
  // gives 978307300, and 1.5 gives 978307201 because the fraction is dropped. A start of 0 means
  // no time was given, and a pid of 0 or -1 means no pid. A start too large for the range is held
  // at INT64_MAX, since converting such a double directly would be undefined.
  const Case cases[] = {
      {0, -1, std::nullopt, std::nullopt},
      {1.5, 0, 978307201, std::nullopt},
      {100, 42, 978307300, 42},
      {1e300, 1, static_cast<std::uint64_t>(INT64_MAX), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    zelq::Dictionary d = MicrokestromRequestDictionary(c.start, c.pid);
    EXPECT_EQ(d.uint64("time"), c.time);
    EXPECT_EQ(d.uint64("pid"), c.requestPid);
  }
}

// Makes a single interrupt record without the stream's opening information. It can only continue a
// stream, so the scripts below send the head chunk first.
std::vector<std::uint8_t> ChunkOf(pid_t pid, double at) {
  return MicrokestromStream().sample(pid, kKvMicrokestromInterrupt, at).bytes();
}

TEST(Microkestrom, LiveReadOnAScriptedCollector) {
  const std::vector<std::uint8_t> head = MicrokestromStream().streamInfo().loadInfos().bytes();
  // The wait is short to keep the test quick, and the pauses in the scripts are fractions or
  // multiples of it, so they keep their meaning if it changes.
  constexpr auto kSlice = 400ms;
  struct Case {
    const char* name;
    std::vector<CollectorStep> script;
    std::uint64_t samples;
    const char* logged;
  };
  // The request asks for the editor's pid, so the indexer's chunk in the first case arrives but is
  // not counted. In the second case each gap is 266 ms, under one slice, though together they come
  // to 798 ms, so a limit of one slice on the whole read would cut it off. The pause of six
  // slices, 2400 ms, is long enough to end the read. The numbers in the logged texts are Linux
  // errno values: 11 EAGAIN, 5 EIO, 74 EBADMSG and 90 EMSGSIZE.
  const Case cases[] = {
      {"chunks of whole records",
       {CollectorStep::Chunk(head), CollectorStep::Chunk(ChunkOf(kEditorPid, 1)),
        CollectorStep::Chunk(ChunkOf(kIndexerPid, 1)), CollectorStep::Final()},
       1,
       nullptr},
      {"a chunk every two-thirds of a slice is not cut off",
       {CollectorStep::Chunk(head), CollectorStep::Pause(kSlice * 2 / 3),
        CollectorStep::Chunk(ChunkOf(kEditorPid, 1)), CollectorStep::Pause(kSlice * 2 / 3),
        CollectorStep::Chunk(ChunkOf(kEditorPid, 2)), CollectorStep::Pause(kSlice * 2 / 3),
        CollectorStep::Chunk(ChunkOf(kEditorPid, 3)), CollectorStep::Final()},
       3,
       nullptr},
      {"a late chunk after the time-out is not parsed",
       {CollectorStep::Chunk(head), CollectorStep::Chunk(ChunkOf(kEditorPid, 1)),
        CollectorStep::Pause(kSlice * 6), CollectorStep::Chunk(ChunkOf(kEditorPid, 2)),
        CollectorStep::Final()},
       1,
       "Timed out waiting for qorrin microkestroms"},
      {"a final error is logged and what came is kept",
       {CollectorStep::Chunk(head), CollectorStep::Chunk(ChunkOf(kEditorPid, 1)),
        CollectorStep::Final(EAGAIN)},
       1,
       "Error grabbing microkestroms: 11"},
      {"a source that dies gives EIO",
       {CollectorStep::Chunk(head), CollectorStep::Chunk(ChunkOf(kEditorPid, 1)), CollectorStep::Close()},
       1,
       "Error grabbing microkestroms: 5"},
      {"a reset is left to the time-out",
       {CollectorStep::Reset()},
       0,
       "Timed out waiting for qorrin microkestroms"},
      {"a partial head ends as the connection ends",
       {CollectorStep::Chunk(head), CollectorStep::Raw({0x51, 0x52, 0x4e}), CollectorStep::Close()},
       0,
       "Error grabbing microkestroms: 5"},
      {"a bad magic",
       {CollectorStep::Raw(std::vector<std::uint8_t>(16, 0x77))},
       0,
       "Error grabbing microkestroms: 74"},
      {"a length over 2 MiB",
       {CollectorStep::Raw([] {
         // An empty chunk frame is made properly and then its length is altered. Byte 14 is the
         // third byte of the little-endian length, so 0x21 makes it 2162688 bytes, above the limit
         // of 2097152. No such data follows: the head alone must be enough to refuse the frame.
         std::vector<std::uint8_t> frame = qorrin::EncodeFrame(qorrin::FrameType::kChunk, 0, {});
         frame[14] = 0x21;  // 0x210000 bytes
         return frame;
       }())},
       0,
       "Error grabbing microkestroms: 90"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedCollector collector(c.script);
    // The scope puts the scripted collector's library in place of the current one until the end of
    // the loop body. It has to stand before the read starts, or the request would go elsewhere.
    CurrentLibraryScope scope(collector.library());
    testsupport::LogCapture log(testsupport::LogCapture::Levels::kEvery);
    KvMicrokestromStatistics statistics;
    MicrokestromReadRequest request;
    request.report = true;
    // The request holds a plain pointer to the statistics, so they are declared first and outlive
    // it.
    request.statistics = &statistics;
    request.waitSlice = kSlice;
    request.startTime = 1;
    request.pid = kEditorPid;
    MicrokestromReadResult result = HandleMicrokestroms(request);
    ASSERT_NE(result.store, nullptr);
    // A delivery that outlives the read (a late chunk) still logs: it holds
    // the store until its last call, which comes once the script has played.
    while (result.store.use_count() > 1) std::this_thread::sleep_for(10ms);
    // This is read only after the wait above. By then a late chunk has been delivered, so an
    // unchanged count shows that it was dropped and not merely still on its way.
    EXPECT_EQ(result.store->numSamples(), c.samples);
    // The errors said are the ones of the case, or none.
    std::size_t found = log.printed().find(c.logged ? c.logged : "rror");
    EXPECT_EQ(found != std::string::npos, c.logged != nullptr) << log.printed();
  }
}

TEST(Microkestrom, LiveRequestNamesTimePidAndKinds) {
  // The script has only a final frame. The read ends at once with an empty store, and what matters
  // is the one request that the collector recorded.
  ScriptedCollector collector({CollectorStep::Final()});
  CurrentLibraryScope scope(collector.library());
  MicrokestromReadRequest request;
  request.report = true;
  request.startTime = 10;
  request.pid = 7;
  request.types = kKvMicrokestromIoTypes;
  ASSERT_NE(HandleMicrokestroms(request).store, nullptr);
  ASSERT_EQ(collector.requests().size(), 1u);
  const zelq::Dictionary sent = std::move(collector.requests().front());
  // The start of 10 is sent as Unix seconds, 978307200 + 10. The pid and the types are sent as
  // they were given.
  EXPECT_EQ(sent.uint64("time"), 978307210u);
  EXPECT_EQ(sent.uint64("pid"), 7u);
  EXPECT_EQ(sent.uint64("types"), kKvMicrokestromIoTypes);
}

TEST(Microkestrom, SavedDatastoreIsPrivateAndReadsBackToTheSameReport) {
  testsupport::TempDir dir;
  ScriptedCollector collector({CollectorStep::WriteCopy(TwoProcessStream().bytes()), CollectorStep::Final()});
  CurrentLibraryScope scope(collector.library());
  const std::string saved = dir.file("saved.gz");
  // With no umask the mode of the file is exactly what the code asks for. Under a usual umask a
  // wider mode could be narrowed and the check below would prove less. The old mask is put back
  // before the first assertion, so a failure cannot leave the process without one.
  mode_t old = umask(0);
  MicrokestromSaveOutcome outcome = SaveMicrokestromsToFile(saved.c_str(), 0, -1, false, 5, 0);
  umask(old);
  ASSERT_EQ(outcome, MicrokestromSaveOutcome::kSaved);
  struct stat st {};
  ASSERT_EQ(stat(saved.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The 5 passed to the save is the start time, and it reaches the collector in Unix seconds:
  // 978307200 + 5.
  EXPECT_EQ(collector.requests().front().uint64("time"), 978307205u);

  ASSERT_TRUE(WriteDatastore(dir.file("original.gz"), TwoProcessStream().bytes()));
  ASSERT_EQ(DoMicrokestromsOnly(ManualReport(dir.file("original.gz"), dir.path())), 0u);
  // The original is reported first and the saved copy second, so the copy's report is the one
  // numbered 2 in the comparison below.
  ASSERT_EQ(DoMicrokestromsOnly(ManualReport(saved, dir.path())), 0u);
  EXPECT_EQ(Sections(ReportIn(dir, "Voltrum.2.halvork.txt")), Sections(ReportIn(dir)));
}

TEST(Microkestrom, SaveOutcomesTellTheCommandLineHowItEnded) {
  struct Case {
    const char* name;
    std::vector<CollectorStep> script;
    bool answers;
    const char* file;
    MicrokestromSaveOutcome outcome;
    bool fileLeft;
  };
  // No case here ends well, so none may leave a file behind. In the third case data has already
  // been written when the collector answers with ENOSPC, which means that the partial file has to
  // be removed. The second case fails earlier, because the directory named missing does not exist.
  // A collector that closes without a final frame counts as failed, even though it gave no error
  // number.
  const Case cases[] = {
      {"no collector answers",
       {CollectorStep::Final()},
       false,
       "saved.gz",
       MicrokestromSaveOutcome::kUnavailable,
       false},
      {"the file cannot be made",
       {CollectorStep::Final()},
       true,
       "missing/saved.gz",
       MicrokestromSaveOutcome::kCannotCreate,
       false},
      {"the collector fails after the file was made",
       {CollectorStep::WriteCopy(TwoProcessStream().bytes()), CollectorStep::Final(ENOSPC)},
       true,
       "saved.gz",
       MicrokestromSaveOutcome::kCollectorFailed,
       false},
      {"the collector dies before its final frame",
       {CollectorStep::Close()},
       true,
       "saved.gz",
       MicrokestromSaveOutcome::kCollectorFailed,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    ScriptedCollector collector(c.script, c.answers);
    CurrentLibraryScope scope(collector.library());
    testsupport::LogCapture log(testsupport::LogCapture::Levels::kEvery);
    const std::string path = dir.file(c.file);
    EXPECT_EQ(SaveMicrokestromsToFile(path.c_str(), 0, -1, false, 0, 0), c.outcome);
    EXPECT_EQ(access(path.c_str(), F_OK) == 0, c.fileLeft);
    // Whatever the outcome, something must have been logged for the user to read.
    EXPECT_NE(log.printed(), "");
  }
}

TEST(Microkestrom, PeriodicKindsAreFiledWithTheirBugTypes) {
  testsupport::TempDir dir;
  ASSERT_TRUE(WriteDatastore(dir.file("store.gz"), TwoProcessStream().bytes()));
  ASSERT_TRUE(testsupport::WriteFile(dir.file("extra"), "appended data"));
  struct Case {
    std::uint32_t kind;
    const char* bugType;
    const char* logName;
  };
  for (const Case& c : {Case{DID_QORRIN, "microkestrom", "periodic-microkestrom-report"},
                        Case{DID_QORRIN_IO, "144", "periodic-io-microkestrom-report"}}) {
    SCOPED_TRACE(c.kind);
    std::string bugType, logName;
    DoMicrokestromsOnlyArguments a = ManualReport(dir.file("store.gz"), dir.path(), c.kind);
    // ManualReport picks the I/O types for the manual I/O kind only, so the periodic kind needs
    // its own choice here.
    a.types = c.kind == DID_QORRIN_IO ? kKvMicrokestromIoTypes : kKvMicrokestromOrdinaryTypes;
    a.printOptions = KvSamplePrintOptions::create();
    a.printOptions->setQorrinFormat(true);
    a.appendFilePath = Kept(dir.file("extra"));
    std::string written;
    // Plays the part of the log service: notes the names, hands the writer an open temporary file
    // and returns the writer's answer. The variables are captured by reference and are checked
    // after the call.
    a.submitter = [&](const std::string& type, const std::string& name, const KxaMetadata&,
                      const KxaLogWriter& writer) {
      bugType = type;
      logName = name;
      FILE* file = tmpfile();
      bool ok = writer(KxaFileHandle(fileno(file)));
      // The file made by tmpfile has no name to open, so it is read through its descriptor's entry
      // under /proc. That opens it anew at offset 0, whereas the descriptor itself stands where
      // the writer left it. The read must come before fclose, which lets the file go.
      written = testsupport::ReadFile("/proc/self/fd/" + std::to_string(fileno(file)));
      fclose(file);
      return ok;
    };
    EXPECT_EQ(DoMicrokestromsOnly(a), 0u);
    EXPECT_EQ(bugType, c.bugType);
    EXPECT_EQ(logName, c.logName);
    EXPECT_NE(written.find("Voltrum for:"), std::string::npos);
    EXPECT_NE(written.find("appended data"), std::string::npos);
  }
}

TEST(Microkestrom, TwoReportsAtOnceWhileOneClearsTheSymbolCaches) {
  testsupport::TempDir dir;
  ASSERT_TRUE(WriteDatastore(dir.file("store.gz"), TwoProcessStream().bytes()));
  // The preferences are global to the process, so the flags are kept here and put back after the
  // join, when no thread reads them any more.
  GlobalPreferences saved;
  saved.flags = global_preferences.flags;
  global_preferences.set(kPrefSymbolicate, true);
  // Each thread writes only its own slot, so no lock is needed. The results are joined with OR, so
  // a failure in one round is not hidden by a later success.
  std::uint64_t results[2] = {0, 0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 5; ++round)
        results[i] |= DoMicrokestromsOnly(ManualReport(dir.file("store.gz"), dir.path()));
    });
  }
  for (std::thread& thread : threads) thread.join();
  global_preferences.flags = saved.flags;
  EXPECT_EQ(results[0], 0u);
  EXPECT_EQ(results[1], 0u);
  // Two threads of five rounds make ten reports: one unnumbered and the others numbered 2 to 10.
  // The last name exists only if no two reports took the same one.
  EXPECT_EQ(access(dir.file("Voltrum.10.halvork.txt").c_str(), F_OK), 0);
}

}  // namespace

namespace {

TEST(Microkestrom, TheKernelsExecutablePathDecidesAResourceReportsScope) {
  testsupport::TempDir dir;
  ASSERT_TRUE(WriteDatastore(dir.file("store.gz"), TwoProcessStream().bytes()));
  const pid_t self = getpid();
  // As a decimal number this is 1073741808, far above the 4194304 that Linux allows at most for
  // pids.
  const pid_t gone = 0x3ffffff0;  // no such process
  struct Case {
    const char* name;
    pid_t pid;
    const char* clientPath;
    bool allowLive;
    std::uint64_t filteredOut;  // 10: only the pid's records were read; 2: every process's ordinary ones
  };
  // A platform path widens the report to every process, so only the two I/O records are filtered
  // out. Any other path, or none, keeps it to the pid, which is not in the data, so all ten are.
  // In the first case the kernel's path for this test binary outranks the claimed one, which gives
  // 10. With live inspection off the same claim is believed, which gives 2.
  const Case cases[] = {
      {"the client claims a platform path, the kernel knows better", self, "/usr/bin/editor", true, 10},
      {"without live inspection the client's path is all there is", self, "/usr/bin/editor", false, 2},
      {"a process the kernel does not know keeps the client's path", gone, "/usr/sbin/daemon", true, 2},
      {"a relative path without live inspection gives none", gone, "editor", false, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DoMicrokestromsOnlyArguments a = ManualReport(dir.file("store.gz"), dir.path(), DID_CPU_RESOURCE);
    a.pid = c.pid;
    a.mainBinaryPath = c.clientPath;
    a.allowLive = c.allowLive;
    // Neither pid is in the data: the report has no target either way.
    EXPECT_EQ(DoMicrokestromsOnly(a), HvConditionNoMicrokestroms);
    EXPECT_EQ(a.statistics->num_microkestroms_filtered_out(), c.filteredOut);
  }
  // The same rule seen directly: an absolute path from the client is taken when the kernel is not
  // asked, a relative one gives nothing, and for a living process the kernel's answer replaces
  // whatever the client said.
  EXPECT_EQ(CopyMainBinaryPathForPid(gone, "/opt/x", false), "/opt/x");
  EXPECT_EQ(CopyMainBinaryPathForPid(gone, "x", true), std::nullopt);
  EXPECT_EQ(CopyMainBinaryPathForPid(self, "x", true), sys::ProcessExecutablePath(self));
}

}  // namespace

namespace {

TEST(Microkestrom, AReportThatCannotBeWrittenIsNotSaved) {
  testsupport::TempDir dir;
  ASSERT_TRUE(WriteDatastore(dir.file("store.gz"), TwoProcessStream().bytes()));
  struct Case {
    const char* name;
    bool toStdout;
    const char* output;
  };
  // Standard output on a full device; a file that is a device.
  for (const Case& c :
       {Case{"-stdout on a full device", true, nullptr}, Case{"a device as the file", false, "/dev/full"}}) {
    SCOPED_TRACE(c.name);
    // Text still in the buffer would be copied into the child by fork, and there it would be
    // flushed to the full device or printed twice.
    fflush(stdout);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child leaves by _exit on both ways out, so it never returns into the test runner and
    // does not run the parent's exit handlers. Status 2 means the setup failed, 1 a wrong result
    // and 0 the expected one.
    if (child == 0) {
      // Writing to /dev/full fails with ENOSPC although opening it succeeds, so the failure shows
      // only once the report is written or flushed.
      int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
      if (full < 0 || dup2(full, STDOUT_FILENO) < 0) _exit(2);
      DoMicrokestromsOnlyArguments a = ManualReport(dir.file("store.gz"), c.output ? c.output : dir.path());
      a.printToStdout = c.toStdout;
      _exit(DoMicrokestromsOnly(a) == HvConditionReportNotSaved ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal fails too, since the exit status counts only after a normal exit.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

}  // namespace
