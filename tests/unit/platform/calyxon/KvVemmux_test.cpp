#include "platform/calyxon/KvVemmux.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/calyxon/KvBinary.h"
#include "platform/calyxon/KvBinaryFormat.h"
#include "platform/calyxon/KvSamplePrintOptions.h"
#include "platform/calyxon/KvSamplePrinter.h"
#include "platform/kestrom/ElfFiles.h"
#include "tests/support/TestSupport.h"

namespace {

std::string FixtureDir() {
  return std::string(HALVORK_SOURCE_FIXTURES) + "/perfdata";
}

std::string HeavyReport(const std::shared_ptr<KvSampleStore>& store) {
  auto printer = KvSamplePrinter::createWithSampleStore(store);
  auto options = std::make_shared<KvSamplePrintOptions>();
  options->setPrintHeavyStacks(true);
  printer->setOptions(options);
  char* data = nullptr;
  std::size_t size = 0;
  std::FILE* stream = ::open_memstream(&data, &size);
  printer->printToStream(stream);
  std::fclose(stream);
  std::string text(data, size);
  std::free(data);
  return text;
}

// The names of the chain appear in this order in the text, from `from` on;
// the position of the last one, or npos.
std::size_t FindInOrder(const std::string& text, const std::vector<std::string>& names,
                        std::size_t from = 0) {
  std::size_t at = from;
  for (const std::string& name : names) {
    at = text.find(name, at);
    if (at == std::string::npos) return at;
  }
  return at;
}

std::shared_ptr<KvThread> ThreadWithId(const KvTask& task, std::uint64_t tid) {
  for (const auto& thread : task.threads()) {
    if (thread->threadId() == tid) return thread;
  }
  return nullptr;
}

std::shared_ptr<KvTask> TaskNamed(const KvSampleStore& store, const std::string& name) {
  for (const auto& [pid, task] : store.tasksByPid()) {
    if (task->name() == name) return task;
  }
  return nullptr;
}

// ---- refusals ----

TEST(KvVemmux, FilesThatAreNoTraceAreDeclined) {
  testsupport::TempDir dir;
  ASSERT_TRUE(testsupport::WriteFile(dir.file("empty"), ""));
  ASSERT_TRUE(testsupport::WriteFile(dir.file("fifteen"), "PERFILE2\1\2\3\4\5\6\7"));
  ASSERT_TRUE(
      testsupport::WriteFile(dir.file("text"), "Report Version: 7\nCommand: x\n" + std::string(200, ' ')));
  ASSERT_TRUE(testsupport::WriteFile(dir.file("header only"), "PERFILE2" + std::string(96, '\0')));
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(dir.file("dir").c_str(), 0700), 0);

  struct Case {
    std::string name;
    int code;
    const char* says;
  };
  const Case cases[] = {
      {"missing", ENOENT, "Unable to open"},
      {"empty", EINVAL, "0 bytes, too short"},
      {"fifteen", EINVAL, "header is cut short"},
      {"text", EINVAL, "no PERFILE2 magic"},
      {"header only", EINVAL, "unknown size"},
      {"fifo", EINVAL, "is not a regular file"},  // answered at once, never waited on
      {"dir", EINVAL, "is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.file(c.name);
    std::optional<KvVemmuxError> error;
    EXPECT_FALSE(KvVemmux::canOpenFileAsVemmuxFile(path.c_str(), &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, c.code);
    EXPECT_NE(error->description.find(c.says), std::string::npos) << error->description;
    EXPECT_NE(error->description.find(path), std::string::npos) << error->description;

    // The full read refuses the same files for the same reason.
    auto store = KvSampleStore::createForFileParsing();
    std::vector<std::string> warnings;
    error.reset();
    EXPECT_FALSE(KvVemmux::parseVemmuxFile(*store, path.c_str(), &warnings, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, c.code);
    EXPECT_EQ(store->numSamples(), 0u);
  }
  EXPECT_FALSE(KvVemmux::canOpenFileAsVemmuxFile(dir.file("missing").c_str(), nullptr));  // no error wanted
}

TEST(KvVemmux, MalformedTraceFailsWithoutAddingSamples) {
  testsupport::TempDir dir;
  std::string good = testsupport::ReadFile(FixtureDir() + "/perfdata_chain.perf.data");
  ASSERT_GT(good.size(), 200u);
  // The data section's size, doubled: it now runs past the end of the file.
  std::string bad = good;
  bad[48 + 3] = static_cast<char>(bad[48 + 3] + 1);
  bad[48 + 4] = static_cast<char>(0x7F);
  ASSERT_TRUE(testsupport::WriteFile(dir.file("bad.data"), bad));
  std::optional<KvVemmuxError> error;
  EXPECT_TRUE(KvVemmux::canOpenFileAsVemmuxFile(dir.file("bad.data").c_str(), &error));  // the header is fine
  auto store = KvSampleStore::createForFileParsing();
  std::vector<std::string> warnings;
  EXPECT_FALSE(KvVemmux::parseVemmuxFile(*store, dir.file("bad.data").c_str(), &warnings, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, EINVAL);
  EXPECT_NE(error->description.find("Malformed perf.data file"), std::string::npos) << error->description;
  EXPECT_EQ(store->numSamples(), 0u);
}

// ---- the committed trace ----

TEST(KvVemmux, CommittedTraceFillsTheStore) {
  std::string path = FixtureDir() + "/perfdata_chain.perf.data";
  std::optional<KvVemmuxError> error;
  ASSERT_TRUE(KvVemmux::canOpenFileAsVemmuxFile(path.c_str(), &error)) << error->description;

  auto store = KvSampleStore::createForFileParsing();
  std::vector<std::string> warnings;
  ASSERT_TRUE(KvVemmux::parseVemmuxFile(*store, path.c_str(), &warnings, &error)) << error->description;
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(store->numSamples(), 149u);  // one per sample record

  std::shared_ptr<KvTask> task = TaskNamed(*store, "perfdata_chain");
  ASSERT_NE(task, nullptr);
  auto threads = task->threads();
  ASSERT_EQ(threads.size(), 2u);
  std::shared_ptr<KvThread> main = ThreadWithId(*task, static_cast<std::uint64_t>(task->pid()));
  ASSERT_NE(main, nullptr);
  EXPECT_TRUE(main->isMainThread());
  EXPECT_EQ(main->name(), "perfdata_chain");
  std::shared_ptr<KvThread> worker = threads[0] == main ? threads[1] : threads[0];
  EXPECT_EQ(worker->name(), "pd_worker");
  EXPECT_GT(main->numStates() + worker->numStates(), 140u);

  // The recorded path of the program is where it was recorded; name the
  // source tree's copy so the symbols are found wherever the tree lies.
  for (const auto& image : task->images()) {
    if (image->path.ends_with("/perfdata_chain")) {
      KvBinary::binaryWithUUID(image->uuid, FixtureDir() + "/perfdata_chain");
    }
  }
  store->postprocess();
  std::string report = HeavyReport(store);
  std::size_t section = report.find("perfdata_chain [" + std::to_string(task->pid()) + "]");
  ASSERT_NE(section, std::string::npos) << report;
  EXPECT_NE(FindInOrder(report, {"main", "chain_outer", "chain_middle", "chain_hot_leaf"}, section),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("pd_worker"), std::string::npos) << report;
}

// Kestroms are not part of a perf.data trace: reading only them is refused
// with that reason, after the file itself has been checked.
TEST(KvVemmux, KestromsOnlyIsRefused) {
  std::string path = FixtureDir() + "/perfdata_chain.perf.data";
  auto store = KvSampleStore::createForFileParsing();
  std::vector<std::string> warnings;
  std::optional<KvVemmuxError> error;
  EXPECT_FALSE(KvVemmux::parseKestromsFromVemmuxFile(*store, path.c_str(), &warnings, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, ENODATA);
  EXPECT_NE(error->description.find("holds no kestroms"), std::string::npos);
  EXPECT_EQ(store->numSamples(), 0u);

  error.reset();
  EXPECT_FALSE(KvVemmux::parseKestromsFromVemmuxFile(*store, "/nonexistent/trace", &warnings, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, ENOENT);
}

// ---- feeding ----

// A trace of the task as pid 300 with one sample of its main thread.
KvPerfDataTrace OneSampleTrace(KvPerfDataTask task) {
  KvPerfDataTrace trace;
  task.pid = 300;
  trace.tasks.push_back(std::move(task));
  KvPerfDataSample sample;
  sample.pid = 300;
  sample.tid = 300;
  sample.task = 0;
  sample.userFrames = {0x1100};
  trace.samples.push_back(sample);
  return trace;
}

TEST(KvVemmux, KernelThreadsBecomeThreadsOfTheKernel) {
  KvPerfDataTrace trace;
  KvPerfDataTask kthreadd;
  kthreadd.pid = 2;
  kthreadd.commandName = "kthreadd";
  trace.tasks.push_back(kthreadd);
  KvPerfDataTask worker;
  worker.pid = 77;
  worker.parentPid = 2;
  worker.commandName = "kworker/0:1";
  worker.threads[77] = KvPerfDataThread{77, "kworker/0:1"};
  trace.tasks.push_back(worker);
  KvPerfDataTask user;
  user.pid = 300;
  user.commandName = "app";
  user.threads[300] = KvPerfDataThread{300, "app"};
  user.threads[301] = KvPerfDataThread{301, "app-io"};
  KvPerfDataImage app;
  app.path = "/usr/bin/app";
  app.loadAddress = 0x1000;
  app.size = 0x1000;
  user.images.push_back(app);
  trace.tasks.push_back(user);
  auto sample = [&trace](std::int32_t pid, std::uint32_t tid, std::vector<std::uint64_t> user,
                         std::vector<std::uint64_t> kernel) {
    KvPerfDataSample s;
    s.pid = pid;
    s.tid = tid;
    s.task = static_cast<std::size_t>(KvPerfDataLastTask(trace, pid) - trace.tasks.data());
    s.time = 10 * (trace.samples.size() + 1);
    s.userFrames = std::move(user);
    s.kernelFrames = std::move(kernel);
    trace.samples.push_back(std::move(s));
  };
  sample(77, 77, {}, {0xffff1});
  sample(300, 301, {0x1100, 0x1200}, {});
  sample(300, 300, {0x1100}, {});

  auto store = KvSampleStore::createForFileParsing();
  ASSERT_TRUE(KvAddPerfDataTraceToStore(*store, trace).ok());
  EXPECT_EQ(store->numSamples(), 3u);
  auto tasks = store->tasksByPid();
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks.at(0)->name(), "kernel");
  ASSERT_EQ(tasks.at(0)->threads().size(), 1u);
  EXPECT_EQ(tasks.at(0)->threads()[0]->threadId(), 77u);
  EXPECT_EQ(tasks.at(0)->threads()[0]->name(), "kworker/0:1");
  const auto& appTask = tasks.at(300);
  EXPECT_EQ(appTask->name(), "app");
  EXPECT_EQ(appTask->images().size(), 1u);
  std::shared_ptr<KvThread> io = ThreadWithId(*appTask, 301);
  ASSERT_NE(io, nullptr);
  KvThreadState state;
  ASSERT_TRUE(io->stateAtSampleIndex(1, state));
  ASSERT_NE(state.userStack, nullptr);
  EXPECT_EQ(state.userStack->frames, (std::vector<std::uint64_t>{0x1100, 0x1200}));
  EXPECT_EQ(io->name(), "app-io");
  EXPECT_FALSE(ThreadWithId(*appTask, 300)->stateAtSampleIndex(1, state));
  EXPECT_TRUE(ThreadWithId(*appTask, 300)->stateAtSampleIndex(2, state));
}

// What the trace lost is said in the report's header.
TEST(KvVemmux, LostSamplesAreNotedInTheReport) {
  KvPerfDataTask app;
  app.commandName = "app";
  KvPerfDataTrace trace = OneSampleTrace(app);
  trace.lostSamples = 1;
  auto store = KvSampleStore::createForFileParsing();
  ASSERT_TRUE(KvAddPerfDataTraceToStore(*store, trace).ok());
  store->postprocess();
  std::string report = HeavyReport(store);
  EXPECT_NE(report.find("\nNote:               the trace lost 1 sample (50.0% of the samples taken)\n"),
            std::string::npos)
      << report;
}

// What a trace does not record is unknown, not 0: priorities always, CPU
// time unless its event counts it; and so it stays in the binary format.
TEST(KvVemmux, FactsATraceDoesNotRecordAreUnknown) {
  struct Case {
    const char* name;
    std::uint32_t type;  // perf's event type: 0 hardware, 1 software
    const char* cpuTime;
  };
  const Case cases[] = {
      {"cpu-clock", 1, "cpu time 0.000s"},
      {"cycles", 0, "cpu time unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KvPerfDataTrace trace = OneSampleTrace(KvPerfDataTask{});
    trace.events.push_back(KvPerfDataEvent{c.type, 0, 0, false, {}});
    auto store = KvSampleStore::createForFileParsing();
    ASSERT_TRUE(KvAddPerfDataTraceToStore(*store, trace).ok());
    store->postprocess();
    std::size_t length = 0;
    std::shared_ptr<KvSampleStore> reread =
        KvBinaryFormat::DecodeBlock(KvBinaryFormat::Encode(*store), &length);
    ASSERT_NE(reread, nullptr);
    reread->postprocess();
    for (const auto& printed : {store, reread}) {
      std::string report = HeavyReport(printed);
      EXPECT_NE(report.find("main thread  1 sample (1-1)  priority unknown  " + std::string(c.cpuTime)),
                std::string::npos)
          << report;
    }
  }
}

// ---- a trace recorded now ----

// Records `script` (run by /bin/sh, with the fixture program as $0) with
// `perf record` and the given options into dir; the trace's path, or empty
// with why when perf cannot record here.
std::string RecordTrace(const testsupport::TempDir& dir, const std::string& options,
                        const std::string& script, std::string& why,
                        const std::string& fixture = "hv_fixture_perfdata") {
  std::string program = testsupport::BuiltProgram(fixture);
  if (program.empty()) {
    why = fixture + " is not built";
    return {};
  }
  if (::access("/usr/bin/perf", X_OK) != 0) {
    why = "perf is not installed";
    return {};
  }
  std::string trace = dir.file("live.data");
  std::string command = "/usr/bin/perf record -q -F 999 " + options + " --no-buildid-cache -o '" + trace +
                        "' -- /bin/sh -c '" + script + "' '" + program + "' >'" + dir.file("perf.log") +
                        "' 2>&1";
  if (std::system(command.c_str()) != 0) {
    why = "perf record failed: " + testsupport::ReadFile(dir.file("perf.log"));
    return {};
  }
  return trace;
}

// The trace read into a new store; null with why in failure.
std::shared_ptr<KvSampleStore> StoreOfTrace(const std::string& path, std::string& failure,
                                            std::vector<std::string>* warnings = nullptr) {
  auto store = KvSampleStore::createForFileParsing();
  std::vector<std::string> ignored;
  std::optional<KvVemmuxError> error;
  if (KvVemmux::parseVemmuxFile(*store, path.c_str(), warnings ? warnings : &ignored, &error)) return store;
  failure = error ? error->description : "no reason given";
  return nullptr;
}

// Samples per thread as `perf report` attributes them: a main thread's by
// its thread id and command name at the sample's time (the program it ran),
// another thread's by its id alone. Keys "tid name" and "tid".
using SampleCounts = std::map<std::string, std::size_t>;

std::string CountKey(std::uint64_t tid, const std::string& name, bool mainThread) {
  return mainThread ? std::to_string(tid) + " " + name : std::to_string(tid);
}

SampleCounts StoreCounts(const KvSampleStore& store, std::set<std::uint64_t>& mainThreads) {
  SampleCounts counts;
  for (const auto& task : store.allTasks()) {
    for (const auto& thread : task->threads()) {
      if (thread->isMainThread()) mainThreads.insert(thread->threadId());
      counts[CountKey(thread->threadId(), thread->name(), thread->isMainThread())] += thread->numStates();
    }
  }
  return counts;
}

SampleCounts PerfReportCounts(const testsupport::TempDir& dir, const std::string& trace,
                              const std::set<std::uint64_t>& mainThreads) {
  std::string out = dir.file("report.txt");
  std::string command = "/usr/bin/perf report -i '" + trace +
                        "' --stdio -n --no-children --sort pid,comm -g none >'" + out + "' 2>/dev/null";
  EXPECT_EQ(std::system(command.c_str()), 0);
  SampleCounts counts;
  std::istringstream lines(testsupport::ReadFile(out));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string share, samples, tidAndName, name;
    if (!(fields >> share >> samples >> tidAndName >> name) || share.back() != '%') continue;
    std::uint64_t tid = std::stoull(tidAndName.substr(0, tidAndName.find(':')));
    counts[CountKey(tid, name, mainThreads.count(tid) != 0)] += std::stoull(samples);
  }
  return counts;
}

TEST(KvVemmux, TraceRecordedWithTwoEventsShowsTheWholeChain) {
  testsupport::TempDir dir;
  std::string why;
  std::string trace = RecordTrace(dir, "-g -e cpu-clock,task-clock", "exec \"$0\" 200", why);
  if (trace.empty()) HV_SKIP_OR_FAIL(why);

  // Both events are in the trace, and samples of each were read with their own
  // attribute.
  std::string bytes = testsupport::ReadFile(trace);
  auto decoded =
      KvPerfDataParse(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  ASSERT_TRUE(decoded) << decoded.status().describe();
  ASSERT_GE(decoded->events.size(), 2u);
  std::vector<std::size_t> perEvent(decoded->events.size());
  for (const KvPerfDataSample& sample : decoded->samples) ++perEvent.at(sample.eventIndex);
  EXPECT_GT(perEvent[0], 0u);
  EXPECT_GT(perEvent[1], 0u);

  std::string failure;
  std::shared_ptr<KvSampleStore> store = StoreOfTrace(trace, failure);
  ASSERT_NE(store, nullptr) << failure;
  EXPECT_EQ(store->numSamples(), decoded->samples.size());
  std::shared_ptr<KvTask> task = TaskNamed(*store, "hv_fixture_perfdata");
  ASSERT_NE(task, nullptr);
  ASSERT_EQ(task->threads().size(), 2u);
  pid_t pid = task->pid();
  std::uint64_t workerTid = 0;
  for (const auto& thread : task->threads()) {
    if (thread->name() == "pd_worker") workerTid = thread->threadId();
  }
  ASSERT_NE(workerTid, 0u);
  EXPECT_NE(workerTid, static_cast<std::uint64_t>(pid));

  store->postprocess();
  std::string report = HeavyReport(store);
  std::size_t section = report.find("[" + std::to_string(pid) + "]");
  ASSERT_NE(section, std::string::npos) << report;
  EXPECT_NE(FindInOrder(report, {"main", "chain_outer", "chain_middle", "chain_hot_leaf"}, section),
            std::string::npos)
      << report;
  char workerLine[64];
  std::snprintf(workerLine, sizeof workerLine, "Thread 0x%llx", static_cast<unsigned long long>(workerTid));
  std::size_t workerAt = report.find(workerLine, section);
  ASSERT_NE(workerAt, std::string::npos) << report;
  EXPECT_NE(FindInOrder(report, {"\"pd_worker\"", "chain_outer", "chain_middle", "chain_hot_leaf"}, workerAt),
            std::string::npos)
      << report;
}

// Processes that execute other programs and a shell that starts the program
// again and again: every sample is the process's as it was at that moment,
// exactly as perf's own report counts them, and each run of the program is
// named and symbolicated as itself.
TEST(KvVemmux, ExecChainsAndForkLoopsAttributeEverySampleToItsProgram) {
  testsupport::TempDir dir;
  std::string why;
  std::string trace = RecordTrace(dir, "-g", "for i in 1 2 3; do \"$0\" 20; done; exec env \"$0\" 150", why);
  if (trace.empty()) HV_SKIP_OR_FAIL(why);

  std::string failure;
  std::shared_ptr<KvSampleStore> store = StoreOfTrace(trace, failure);
  ASSERT_NE(store, nullptr) << failure;
  std::set<std::uint64_t> mainThreads;
  SampleCounts ours = StoreCounts(*store, mainThreads);
  EXPECT_EQ(ours, PerfReportCounts(dir, trace, mainThreads));

  std::size_t runs = 0;
  for (const auto& task : store->allTasks()) {
    if (task->name() != "hv_fixture_perfdata") continue;
    ++runs;
    EXPECT_TRUE(task->mainBinaryPath().ends_with("/hv_fixture_perfdata")) << task->mainBinaryPath();
  }
  EXPECT_EQ(runs, 4u);

  store->postprocess();
  std::string report = HeavyReport(store);
  std::size_t at = 0;
  for (std::size_t run = 0; run < runs; ++run) {
    at = report.find("Process:            hv_fixture_perfdata", at);
    ASSERT_NE(at, std::string::npos) << report;
    std::size_t end = report.find("Process:", at + 1);
    EXPECT_LT(FindInOrder(report, {"chain_outer", "chain_middle", "chain_hot_leaf"}, at), end) << report;
    at = end;
  }
}

// A trace with DWARF call graphs carries registers and a copy of the user
// stack in each sample: the program built without frame pointers is unwound
// by its CFI to its whole chain, on both threads.
TEST(KvVemmux, CopiedStacksAreUnwoundToTheWholeChain) {
  testsupport::TempDir dir;
  std::string why;
  std::string trace =
      RecordTrace(dir, "--call-graph dwarf", "exec \"$0\" 200", why, "hv_fixture_perfdata_nofp");
  if (trace.empty()) HV_SKIP_OR_FAIL(why);

  std::string failure;
  std::shared_ptr<KvSampleStore> store = StoreOfTrace(trace, failure);
  ASSERT_NE(store, nullptr) << failure;
  std::shared_ptr<KvTask> task = TaskNamed(*store, "hv_fixture_perfdata_nofp");
  ASSERT_NE(task, nullptr);
  store->postprocess();
  std::string report = HeavyReport(store);
  std::size_t section = report.find("Process:            hv_fixture_perfdata_nofp");
  ASSERT_NE(section, std::string::npos) << report;
  std::size_t worker = report.find("\"pd_worker\"", section);
  ASSERT_NE(worker, std::string::npos) << report;
  EXPECT_LT(FindInOrder(report, {"main", "chain_outer", "chain_middle", "chain_hot_leaf"}, section), worker)
      << report;
  EXPECT_NE(FindInOrder(report, {"chain_outer", "chain_middle", "chain_hot_leaf"}, worker), std::string::npos)
      << report;
  EXPECT_EQ(report.find("<no stack captured>"), std::string::npos) << report;
}

// A compressed recording, and the same recording turned into the form a
// pipe carries, give the same threads, samples and chain.
TEST(KvVemmux, CompressedTraceAndItsPipeFormGiveTheSameReport) {
  testsupport::TempDir dir;
  std::string why;
  std::string compressed = RecordTrace(dir, "-z -g", "exec \"$0\" 100", why);
  if (compressed.empty()) HV_SKIP_OR_FAIL(why);
  std::string pipe = dir.file("pipe.data");
  std::string inject = "/usr/bin/perf inject -i '" + compressed + "' -o - >'" + pipe + "' 2>/dev/null";
  ASSERT_EQ(std::system(inject.c_str()), 0);

  std::vector<SampleCounts> counts;
  for (const std::string& path : {compressed, pipe}) {
    SCOPED_TRACE(path);
    std::string failure;
    std::vector<std::string> warnings;
    std::shared_ptr<KvSampleStore> store = StoreOfTrace(path, failure, &warnings);
    ASSERT_NE(store, nullptr) << failure;
    EXPECT_TRUE(warnings.empty()) << warnings.front();
    std::set<std::uint64_t> mainThreads;
    counts.push_back(StoreCounts(*store, mainThreads));
    store->postprocess();
    std::string report = HeavyReport(store);
    EXPECT_NE(FindInOrder(report, {"Process:            hv_fixture_perfdata", "main", "chain_outer",
                                   "chain_middle", "chain_hot_leaf"}),
              std::string::npos)
        << report;
  }
  EXPECT_EQ(counts[0], counts[1]);
}

// An image the trace gives no build-id for is named by the file still at
// its path: by the file's own build-id, else by its file identity; a file
// replaced since (another inode) names nothing.
TEST(KvVemmux, ImagesWithoutABuildIdAreNamedByTheirFile) {
  std::string program = testsupport::BuiltProgram("hv_fixture_perfdata");
  ASSERT_FALSE(program.empty());
  testsupport::TempDir dir;
  std::string plain = dir.file("plain.so");
  ASSERT_TRUE(testsupport::WriteFile(plain, "no ELF file"));
  struct stat programStat, plainStat;
  ASSERT_EQ(::stat(program.c_str(), &programStat), 0);
  ASSERT_EQ(::stat(plain.c_str(), &plainStat), 0);
  std::string programBytes = testsupport::ReadFile(program);
  auto elf = kestrom::ElfOfMemory(programBytes.data(), programBytes.size());
  std::optional<kestrom::BuildId> buildId = kestrom::BuildIdOfElf(elf.get());
  ASSERT_TRUE(buildId);

  struct Case {
    const char* name;
    std::string path;
    std::uint64_t inode;
    KvUuid expected;
  };
  const Case cases[] = {
      {"its own build-id", program, programStat.st_ino,
       *KvUuid::FromBuildId(buildId->data(), buildId->size())},
      {"no build-id", plain, plainStat.st_ino, KvUuid::FromFileIdentity(plain, plainStat)},
      {"replaced since", plain, plainStat.st_ino + 1, KvUuid()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KvPerfDataTask task;
    KvPerfDataImage image;
    image.path = c.path;
    image.inode = c.inode;
    image.loadAddress = 0x1000;
    image.size = 0x1000;
    task.images.push_back(image);
    KvPerfDataTrace trace = OneSampleTrace(task);
    auto store = KvSampleStore::createForFileParsing();
    ASSERT_TRUE(KvAddPerfDataTraceToStore(*store, trace).ok());
    auto images = store->tasksByPid().at(300)->images();
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0]->uuid, c.expected);
  }
}

// A trace recorded with its clock paired to the wall clock is dated, and the
// periods of a CPU clock's samples are the CPU time its threads used: each
// thread of the fixture spins for 200 ms of its own CPU time.
TEST(KvVemmux, TraceClockDataDatesItAndPeriodsGiveCpuTime) {
  testsupport::TempDir dir;
  std::string why;
  std::time_t before = std::time(nullptr);
  std::string trace = RecordTrace(dir, "-k CLOCK_MONOTONIC -e cpu-clock", "exec \"$0\" 200", why);
  if (trace.empty()) HV_SKIP_OR_FAIL(why);
  std::time_t after = std::time(nullptr);

  std::string failure;
  std::shared_ptr<KvSampleStore> store = StoreOfTrace(trace, failure);
  ASSERT_NE(store, nullptr) << failure;
  ASSERT_NE(store->startTime(), nullptr);
  double start = store->startTime()->wallTime() + 978307200.0;
  EXPECT_GE(start, static_cast<double>(before) - 1);
  EXPECT_LE(start, static_cast<double>(after) + 1);

  std::shared_ptr<KvTask> task = TaskNamed(*store, "hv_fixture_perfdata");
  ASSERT_NE(task, nullptr);
  ASSERT_EQ(task->threads().size(), 2u);
  for (const auto& thread : task->threads()) {
    SCOPED_TRACE(thread->name());
    const std::vector<KvThreadState>& states = thread->states();
    ASSERT_GT(states.size(), 1u);
    double used = static_cast<double>(states.back().userTimeNs - states.front().userTimeNs) / 1e9;
    EXPECT_GT(used, 0.15);
    EXPECT_LT(used, 1.0);
  }
}

}  // namespace
