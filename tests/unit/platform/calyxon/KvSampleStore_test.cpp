/*
 * Writes small telvar captures in memory, feeds them to a store and checks the tasks, threads,
 * stacks, images and samples that come out. ProcessSpec and WriteProcess() describe one process,
 * Header() sets the clocks, and Kestrom() wraps them into one container whose numbers the tests
 * then expect back. Tests that read thread states hold the store's lock meanwhile, because
 * captures may be added from another thread. A second group reads the running test process itself,
 * to check load info, cached images and postprocessing against real data. The last ones parse
 * /proc texts given as literals.
 */
#include "platform/calyxon/KvSampleStore.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <thread>

#include "platform/calyxon/KvBinaryFormat.h"
#include "platform/calyxon/KvLoadInfo.h"
#include "platform/kestrom/ProcFs.h"
#include "platform/kestrom/Telvar.h"
#include "tests/support/TestSupport.h"

namespace {

// Telvar times are whole nanoseconds, while the store's timestamps read back in seconds.
constexpr std::uint64_t kSecond = 1000000000ull;

// A small process as a capture sees it: main thread 100 and worker 101, an
// executable image and libc.
struct ProcessSpec {
  // Also the main thread's id; the worker gets pid + 1.
  std::int32_t pid = 100;
  std::string name = "a-long-command-";  // cut at 15 characters by the kernel
  std::string path = "/opt/tool/a-long-command-name";
  bool suspended = false;
  // When false, no image records are written at all. imagesUnchanged is separate: it sets the
  // process flag that says why they are absent.
  bool images = true;
  bool imagesUnchanged = false;  // a delta capture's "no thread ran, images left out"
};

// Fills the UUID with one repeated byte, so its text is easy to predict: 0xAA gives
// AAAAAAAA-AAAA-AAAA-AAAA-AAAAAAAAAAAA. The end address is exclusive.
telvar::ImageRecord Image(std::uint64_t base, std::uint64_t end, std::uint8_t uuidByte,
                          const std::string& path) {
  telvar::ImageRecord image;
  image.baseAddress = base;
  image.endAddress = end;
  std::memset(image.uuid, uuidByte, sizeof image.uuid);
  image.flags = telvar::kImageHasBuildId;
  image.path = path;
  return image;
}

// Writes the records in the order process, images, threads. A stack call names no thread, so each
// stack has to follow directly after the thread it belongs to.
void WriteProcess(telvar::Writer& w, const ProcessSpec& spec, const std::vector<std::uint64_t>& workerStack,
                  bool workerUnchanged = false, bool mainUnchanged = false) {
  telvar::ProcessRecord process;
  process.pid = spec.pid;
  process.parentPid = 1;
  process.uid = 1000;
  process.name = spec.name;
  process.executablePath = spec.path;
  process.flags = spec.suspended ? static_cast<std::uint32_t>(telvar::kProcessSuspended) : 0u;
  if (spec.imagesUnchanged) process.flags |= telvar::kProcessImagesUnchanged;
  // On the clock that machContinuousNs uses; the start time on the wall clock is worked out from
  // the distance between the two.
  process.startTimeNs = 5 * kSecond;
  w.addProcess(process);
  if (spec.images) {
    w.addImage(Image(0x400000, 0x480000, 0xAA, spec.path));
    w.addImage(Image(0x7f0000000000, 0x7f0000200000, 0xBB, "/usr/lib/libc.so.6"));
  }
  // An unchanged thread is a bare id: no state, name or stack goes with it, and the store must
  // find those in an earlier sample.
  if (mainUnchanged) {
    w.addThreadUnchanged(spec.pid);
  } else {
    telvar::ThreadRecord main;
    main.tid = static_cast<std::uint64_t>(spec.pid);
    main.flags = telvar::kThreadIsMain;
    main.state = 'S';
    main.priority = 31;
    main.name = "main";
    main.waitChannel = "do_select";
    w.addThread(main);
    // Innermost frame first: one address in libc, then two in the executable, so that both images
    // are needed to place the stack.
    w.addUserStack({0x7f0000001000, 0x400100, 0x400050}, telvar::UnwindStop::kComplete);
    // Kernel frames carry their names in the capture, so symbols can be checked without any kernel
    // image.
    w.addKernelStack(
        {{0xffffffff81000010, 0x10, "do_select"}, {0xffffffff81000200, 0x20, "entry_SYSCALL_64"}});
  }
  if (workerUnchanged) {
    w.addThreadUnchanged(static_cast<std::uint64_t>(spec.pid) + 1);
  } else {
    telvar::ThreadRecord worker;
    worker.tid = static_cast<std::uint64_t>(spec.pid) + 1;
    worker.state = 'R';
    worker.priority = 31;
    worker.userTimeNs = 7 * kSecond;
    worker.name = "worker";
    worker.lastCpu = 3;
    w.addThread(worker);
    // The worker has no kernel stack and another stop reason than the main thread, so a mix-up of
    // the two threads would show.
    w.addUserStack(workerStack, telvar::UnwindStop::kTruncated);
  }
}

// Gives the clocks fixed distances. The continuous clock is 2 s ahead of the absolute one, and the
// wall clock reads 1000 s plus abs once 978307200 s are taken off. A capture at 10 s thus reads
// 10, 12 and 1010.
telvar::CaptureHeader Header(std::uint64_t abs, std::int32_t pid = -1) {
  telvar::CaptureHeader header;
  header.captureFlags = 0x0DA1200B;
  header.machAbsoluteNs = abs;
  header.machContinuousNs = abs + 2 * kSecond;
  header.wallUnixNs = (978307200ull + 1000) * kSecond + abs;
  header.requestedPid = pid;
  return header;
}

// One container holding the given processes.
std::vector<std::uint8_t> Kestrom(std::uint64_t abs, const std::vector<ProcessSpec>& processes,
                                  const std::vector<std::uint64_t>& workerStack = {0x400200, 0x400100},
                                  bool workerUnchanged = false, bool mainUnchanged = false) {
  std::vector<std::uint8_t> bytes;
  // The writer appends to bytes, which therefore has to outlive it and is complete only after
  // endKestrom().
  telvar::Writer w(bytes);
  w.beginKestrom(Header(abs));
  for (const ProcessSpec& spec : processes)
    WriteProcess(w, spec, workerStack, workerUnchanged, mainUnchanged);
  w.endKestrom();
  return bytes;
}

// Joins containers end to end without anything between them, the form in which several captures
// arrive in one buffer.
std::vector<std::uint8_t> Concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// A missing stack compares like an empty one. Where the difference matters, tests check the
// pointer for null themselves.
std::vector<std::uint64_t> Frames(const std::shared_ptr<const KvStack>& stack) {
  return stack ? stack->frames : std::vector<std::uint64_t>{};
}

TEST(KvSampleStore, CaptureGivesTasksThreadsFramesAndImages) {
  auto store = KvSampleStore::createForFileParsing();
  ASSERT_TRUE(store->addTelvarKestroms(Kestrom(10 * kSecond, {ProcessSpec{}}), true).ok());
  ASSERT_EQ(store->numSamples(), 1u);
  // Compared exactly, as 10 and 12 s are whole numbers a double holds. The wall time below gets a
  // tolerance because it comes from a far larger nanosecond count.
  EXPECT_EQ(store->sampleTimestamps()[0]->machAbsTimeSeconds(), 10.0);
  EXPECT_EQ(store->sampleTimestamps()[0]->machContTimeSeconds(), 12.0);
  EXPECT_NEAR(store->sampleTimestamps()[0]->wallTime(), 1010.0, 1e-6);

  auto tasks = store->tasksByPid();
  ASSERT_EQ(tasks.size(), 1u);
  std::shared_ptr<KvTask> task = tasks.at(100);
  // The executable's base name, not the cut command name.
  EXPECT_EQ(task->name(), "a-long-command-name");
  EXPECT_EQ(task->debugDescription(), "a-long-command-name [100]");
  EXPECT_EQ(task->mainBinaryPath(), "/opt/tool/a-long-command-name");
  EXPECT_EQ(task->parentPid(), 1);
  EXPECT_EQ(task->uid(), 1000u);
  // The continuous clock read 12 s and the process started at 5 s, so the start is 1010 - (12 - 5)
  // = 1003.
  EXPECT_NEAR(task->startTime(), 1010.0 - 7.0, 1e-6);  // 7 s before the capture on the boot clock
  // The capture carries none of these, so each must read as its own "not known" value instead of
  // something made up.
  EXPECT_EQ(task->developerType(), -1);
  EXPECT_FALSE(task->isBeta());
  EXPECT_FALSE(task->cohortID().has_value());
  EXPECT_EQ(task->merekID(), 0u);
  EXPECT_FALSE(task->bundleIdentifier().has_value());

  auto images = task->images();
  // Sorted by load address: the executable at 0x400000 comes before libc.
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0]->name, "a-long-command-name");
  EXPECT_EQ(images[0]->loadAddress, 0x400000u);
  // End minus base: 0x480000 - 0x400000.
  EXPECT_EQ(images[0]->size, 0x80000u);
  EXPECT_EQ(images[1]->path, "/usr/lib/libc.so.6");
  ASSERT_NE(task->mainBinary(), nullptr);
  EXPECT_EQ(task->mainBinary()->uuid.UUIDString(), "AAAAAAAA-AAAA-AAAA-AAAA-AAAAAAAAAAAA");
  // The lookup gives back the same object that images() lists, not an equal copy.
  EXPECT_EQ(task->imageForAddress(0x400100), images[0]);
  EXPECT_EQ(task->imageForAddress(0x7f0000001000), images[1]);
  EXPECT_EQ(task->imageForAddress(0x480000), nullptr);  // one past the end
  EXPECT_EQ(task->imageForAddress(0x1000), nullptr);

  auto threads = task->threads();
  ASSERT_EQ(threads.size(), 2u);
  EXPECT_TRUE(threads[0]->isMainThread());
  EXPECT_EQ(threads[0]->name(), "main");
  EXPECT_FALSE(threads[1]->isMainThread());
  EXPECT_EQ(task->threadWithId(101), threads[1]);
  // An id that was not captured gives null; looking it up does not create a thread.
  EXPECT_EQ(task->threadWithId(999), nullptr);

  KvThreadState main;
  // Fills the state passed in and answers whether the thread has one at that sample index.
  ASSERT_TRUE(threads[0]->stateAtSampleIndex(0, main));
  // Comes from the state letter in the thread record: 'S' is sleeping, and the worker's 'R' below
  // is running.
  EXPECT_EQ(main.runState, KvThreadRunState::kSleeping);
  EXPECT_EQ(Frames(main.userStack), (std::vector<std::uint64_t>{0x7f0000001000, 0x400100, 0x400050}));
  ASSERT_NE(main.kernelStack, nullptr);
  EXPECT_EQ(main.kernelStack->frames, (std::vector<std::uint64_t>{0xffffffff81000010, 0xffffffff81000200}));
  EXPECT_EQ(main.kernelStack->symbols, (std::vector<std::string>{"do_select", "entry_SYSCALL_64"}));
  ASSERT_NE(main.waitChannel, nullptr);
  EXPECT_EQ(*main.waitChannel, "do_select");

  KvThreadState worker;
  ASSERT_TRUE(threads[1]->stateAtSampleIndex(0, worker));
  EXPECT_EQ(worker.runState, KvThreadRunState::kRunning);
  EXPECT_EQ(worker.userStackStop, KvUnwindStop::kTruncated);
  EXPECT_EQ(worker.userTimeNs, 7 * kSecond);
  EXPECT_EQ(worker.cpu, 3);
  // No kernel stack was written for the worker, so the pointer is null and not an empty stack.
  EXPECT_EQ(worker.kernelStack, nullptr);
  EXPECT_FALSE(worker.resolvedFromEarlierSample);
}

// Three captures: everything, then the main thread unchanged, then both unchanged. The worker's
// stack in the last one must be that of the second capture, its latest real one, and not that of
// the first.
TEST(KvSampleStore, DeltaCaptureResolvesUnchangedThreadsToTheirLastState) {
  auto store = KvSampleStore::createForLiveSampling();
  ASSERT_TRUE(store->addTelvarKestrom(Kestrom(1 * kSecond, {ProcessSpec{}}, {0x400300, 0x400100})).ok());
  // Worker ran (new stack); main did not.
  ASSERT_TRUE(store->addTelvarKestrom(Kestrom(2 * kSecond, {ProcessSpec{}}, {0x400400}, false, true)).ok());
  // Now neither ran.
  ASSERT_TRUE(store->addTelvarKestrom(Kestrom(3 * kSecond, {ProcessSpec{}}, {}, true, true)).ok());
  ASSERT_EQ(store->numSamples(), 3u);

  auto task = store->targetProcess();
  EXPECT_EQ(task, nullptr);  // no target yet
  task = store->tasksByPid().at(100);
  auto main = task->threadWithId(100);
  auto worker = task->threadWithId(101);
  // states() is read through references from here on, so the lock stays held to the end of the
  // test.
  auto lock = store->lock();
  ASSERT_EQ(main->states().size(), 3u);
  ASSERT_EQ(worker->states().size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(main->states()[i].sampleIndex, i);
    EXPECT_EQ(Frames(main->states()[i].userStack),
              (std::vector<std::uint64_t>{0x7f0000001000, 0x400100, 0x400050}));
    // Only sample 0 holds a real capture of the main thread; samples 1 and 2 are taken over and
    // must say so.
    EXPECT_EQ(main->states()[i].resolvedFromEarlierSample, i > 0);
  }
  // Equal stacks are one object.
  EXPECT_EQ(main->states()[0].userStack, main->states()[2].userStack);
  EXPECT_EQ(main->states()[2].kernelStack, main->states()[0].kernelStack);
  EXPECT_EQ(Frames(worker->states()[0].userStack), (std::vector<std::uint64_t>{0x400300, 0x400100}));
  EXPECT_EQ(Frames(worker->states()[1].userStack), (std::vector<std::uint64_t>{0x400400}));
  EXPECT_EQ(Frames(worker->states()[2].userStack), (std::vector<std::uint64_t>{0x400400}));
  // The third capture holds just the worker's id, so the CPU time too must have come from the
  // second.
  EXPECT_EQ(worker->states()[2].userTimeNs, 7 * kSecond);
  EXPECT_EQ(task->numSamples(), 3u);
  EXPECT_EQ(store->numUnresolvedUnchangedThreads(), 0u);
}

// A thread's states: a sample in which nothing of it changed shares the
// record before it, and a thread captured twice in one sample keeps the later
// capture, whether the earlier one had a record of its own or shared one.
// Saved and read back, the states and their sharing are the same.
TEST(KvSampleStore, EqualStatesShareARecordAndTheLaterCaptureOfASampleWins) {
  using Stack = std::vector<std::uint64_t>;
  const Stack a{0x400200, 0x400100};
  const Stack b{0x400300, 0x400100};
  const Stack c{0x400400};
  // An empty stack stands for "write this thread as unchanged"; the loop below turns it into that
  // flag through worker.empty().
  const Stack unchanged;
  struct Case {
    const char* name;
    std::vector<std::vector<Stack>> samples;  // the worker's stack in each container of a sample
    std::vector<Stack> stacks;                // the worker's stack in each state
    std::vector<bool> sharesPrevious;         // state i shares state i-1's record
  };
  // The first state taken over after a real capture gets a record of its own, because
  // resolvedFromEarlierSample turns from false to true. A second one in a row is equal to it and
  // shares: a, unchanged, unchanged gives false, false, true. A new capture with equal content
  // shares at once, as that flag stays false.
  const Case cases[] = {
      {"unchanged samples", {{a}, {unchanged}, {unchanged}}, {a, a, a}, {false, false, true}},
      {"an equal capture", {{a}, {a}, {b}}, {a, a, b}, {false, true, false}},
      {"a later capture replaces a record of its own",
       {{a}, {b, c}, {unchanged}, {unchanged}},
       {a, c, c, c},
       {false, false, false, true}},
      {"a later capture replaces a shared record",
       {{a}, {unchanged}, {unchanged, b}},
       {a, a, b},
       {false, false, false}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    auto store = KvSampleStore::createForFileParsing();
    for (std::size_t i = 0; i < test.samples.size(); ++i) {
      std::vector<std::uint8_t> sample;
      for (std::size_t k = 0; k < test.samples[i].size(); ++k) {
        const Stack& worker = test.samples[i][k];
        // Samples lie 1 s apart and containers of one sample 500 ns apart, so the second container
        // of sample 1 is at 2 s + 500 ns.
        auto container = Kestrom((i + 1) * kSecond + k * 500, {ProcessSpec{}}, worker, worker.empty());
        sample.insert(sample.end(), container.begin(), container.end());
      }
      // false joins the containers of the buffer into one sample, which is how a thread comes to
      // be captured twice in it.
      ASSERT_TRUE(store->addTelvarKestroms(sample, false).ok());
      // The whole records follow every sample added.
      auto lock = store->lock();
      EXPECT_EQ(store->tasksByPid().at(100)->threadWithId(101)->states().size(), i + 1);
    }
    // Encodes the store and reads it back, so that the checks below run on the original and on the
    // loaded store alike.
    auto loaded = KvBinaryFormat::Scan(KvBinaryFormat::Encode(*store));
    ASSERT_NE(loaded, nullptr);
    for (const auto& kept : {store, loaded}) {
      auto worker = kept->tasksByPid().at(100)->threadWithId(101);
      auto lock = kept->lock();
      // numStates(), sampleIndexAt() and factsAt() read the shared records, while states() gives
      // one whole state per sample; both views must agree.
      ASSERT_EQ(worker->numStates(), test.stacks.size());
      const std::vector<KvThreadState>& states = worker->states();
      for (std::size_t i = 0; i < test.stacks.size(); ++i) {
        EXPECT_EQ(worker->sampleIndexAt(i), i);
        EXPECT_EQ(Frames(worker->factsAt(i).userStack), test.stacks[i]) << "state " << i;
        EXPECT_EQ(Frames(states[i].userStack), test.stacks[i]) << "state " << i;
        EXPECT_EQ(states[i].sampleIndex, i);
        if (i > 0) {
          // Equal addresses mean one shared record; comparing contents would not tell sharing from
          // two equal copies.
          EXPECT_EQ(&worker->factsAt(i) == &worker->factsAt(i - 1), test.sharesPrevious[i]) << "state " << i;
        }
      }
    }
  }
}

// The worker is marked unchanged in the very first capture, so there is no state to take over. It
// gets no thread and is counted once, while the main thread of the same process is kept.
TEST(KvSampleStore, UnchangedThreadNeverSeenBeforeIsCountedNotInvented) {
  auto store = KvSampleStore::createForFileParsing();
  ASSERT_TRUE(store->addTelvarKestrom(Kestrom(kSecond, {ProcessSpec{}}, {}, true, false)).ok());
  auto task = store->tasksByPid().at(100);
  EXPECT_NE(task->threadWithId(100), nullptr);
  EXPECT_EQ(task->threadWithId(101), nullptr);
  EXPECT_EQ(store->numUnresolvedUnchangedThreads(), 1u);
}

TEST(KvSampleStore, ConcatenatedCapturesAreOneSampleOrOnePerContainer) {
  ProcessSpec a;
  ProcessSpec b;
  b.pid = 200;
  b.path = "/usr/bin/other";
  // The containers hold different processes 500 ns apart, so no task depends on both and only the
  // sample numbering can differ.
  auto both = Concat({Kestrom(1 * kSecond, {a}), Kestrom(1 * kSecond + 500, {b})});
  struct Case {
    bool separate;
    std::uint64_t samples;
    std::uint32_t lastIndexOfB;
  };
  // Joined, both tasks are in sample 0. Separated, pid 200 appears first in sample 1, the second
  // container.
  for (const Case& c : {Case{false, 1, 0}, Case{true, 2, 1}}) {
    SCOPED_TRACE(c.separate);
    auto store = KvSampleStore::createForFileParsing();
    ASSERT_TRUE(store->addTelvarKestroms(both, c.separate).ok());
    EXPECT_EQ(store->numSamples(), c.samples);
    auto tasks = store->tasksByPid();
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_EQ(tasks.at(100)->firstSampleIndex(), 0u);
    EXPECT_EQ(tasks.at(200)->lastSampleIndex(), c.lastIndexOfB);
    EXPECT_EQ(tasks.at(200)->name(), "other");
  }
}

// A pid alone does not identify a process; its start time decides whether a later capture
// continues the task or begins another.
TEST(KvSampleStore, APidKeepsItsTaskUntilAnotherProcessStartsUnderIt) {
  struct Case {
    const char* what;
    std::uint64_t secondStartNs;
    std::uint64_t clockSkewNs;  // the capture's wall and boot clocks read a little apart
    std::size_t tasks;
  };
  const Case cases[] = {
      {"same process, clocks read apart", 5 * kSecond, 3000, 1},
      {"same process", 5 * kSecond, 0, 1},
      {"pid reused by a later process", 9 * kSecond, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> bytes;
    telvar::Writer w(bytes);
    for (std::uint64_t start : {5 * kSecond, c.secondStartNs}) {
      // bytes is empty only before the first container is begun, which makes it the test for first
      // or second round: 10 s, then 20 s.
      telvar::CaptureHeader header = Header(bytes.empty() ? 10 * kSecond : 20 * kSecond);
      // Moves the wall clock alone. A start time derived from it shifts by 3 microseconds although
      // startTimeNs is the same, and that must not split the task.
      if (!bytes.empty()) header.wallUnixNs += c.clockSkewNs;
      w.beginKestrom(header);
      telvar::ProcessRecord process;
      process.pid = 100;
      // Follows the start time, so the path changes only in the case where a new process has taken
      // the pid.
      process.executablePath = start == 5 * kSecond ? "/usr/bin/first" : "/usr/bin/second";
      process.startTimeNs = start;
      w.addProcess(process);
      w.endKestrom();
    }
    auto store = KvSampleStore::createForFileParsing();
    ASSERT_TRUE(store->addTelvarKestroms(bytes, true).ok());
    auto all = store->allTasks();
    ASSERT_EQ(all.size(), c.tasks);
    // After reuse the pid leads to the newest task, while allTasks() still lists the earlier one.
    EXPECT_EQ(store->tasksByPid().at(100), all.back());
    EXPECT_EQ(all.back()->lastSampleIndex(), 1u);
    EXPECT_EQ(all.front()->firstSampleIndex(), 0u);
    // One task collects both samples; two tasks have one each.
    EXPECT_EQ(all.back()->numSamples(), c.tasks == 1 ? 2u : 1u);
  }
}

// The third input starts with a whole, valid container and is refused for the 3 bytes after it.
// Nothing of the valid part may stay, so the whole buffer has to be checked before any of it is
// added.
TEST(KvSampleStore, MalformedTelvarIsRefusedWithoutAddingAnything) {
  auto good = Kestrom(kSecond, {ProcessSpec{}});
  std::vector<std::vector<std::uint8_t>> bad = {
      {good.begin(), good.end() - 1},                      // end item cut short
      {good.begin(), good.begin() + 20},                   // inside the header item
      Concat({good, std::vector<std::uint8_t>{1, 2, 3}}),  // trailing bytes
      std::vector<std::uint8_t>(64, 0xFF),                 // noise
  };
  for (std::size_t i = 0; i < bad.size(); ++i) {
    SCOPED_TRACE(i);
    auto store = KvSampleStore::createForFileParsing();
    Status status = store->addTelvarKestroms(bad[i], true);
    EXPECT_FALSE(status.ok());
    EXPECT_EQ(store->numSamples(), 0u);
    EXPECT_TRUE(store->tasksByPid().empty());
  }
  auto store = KvSampleStore::createForFileParsing();
  // Empty input is no error: it holds zero containers and adds zero samples.
  EXPECT_TRUE(store->addTelvarKestroms({}, true).ok());
  EXPECT_EQ(store->numSamples(), 0u);
}

TEST(KvSampleStore, SampleIndexLookupsByTimestamp) {
  auto store = KvSampleStore::createForFileParsing();
  for (std::uint64_t s : {10, 20, 30})
    ASSERT_TRUE(store->addTelvarKestrom(Kestrom(s * kSecond, {ProcessSpec{}})).ok());
  // Makes a time point that sets only the absolute time, so lookups with it go by that clock; the
  // next one sets only wall time.
  auto abs = [](double s) { return KvTimestamp::timestampWithMachAbsTime(0, s, 0, 0, 0); };
  auto wall = [](double s) { return KvTimestamp::timestampWithWallTime(s); };
  const std::uint64_t none = kKvSampleIndexNotFound;
  struct Case {
    const char* what;
    std::shared_ptr<KvTimestamp> t;
    std::uint64_t firstOnOrAfter, lastOnOrBefore;
  };
  // Samples 0, 1 and 2 are at 10, 20 and 30 s. For 25 s the first on or after is index 2 and the
  // last on or before is index 1; an exact hit gives the same index both ways. Wall time 1020
  // belongs to the sample at 20 s.
  const Case cases[] = {
      {"before all", abs(5), 0, none},
      {"on the first", abs(10), 0, 0},
      {"between", abs(25), 2, 1},
      {"on the last", abs(30), 2, 2},
      {"after all", abs(31), none, 2},
      {"by wall time", wall(1020), 1, 1},
      {"no time point", nullptr, none, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(store->indexOfFirstSampleOnOrAfterTimestamp(c.t), c.firstOnOrAfter);
    EXPECT_EQ(store->indexOfLastSampleOnOrBeforeTimestamp(c.t), c.lastOnOrBefore);
  }
  // Pins the "not found" value to the largest signed 64-bit number. It is no small index, so it
  // has to be tested for before use.
  EXPECT_EQ(none, 0x7FFFFFFFFFFFFFFFull);
  EXPECT_EQ(store->startTime()->machAbsTimeSeconds(), 10);
  EXPECT_EQ(store->endTime()->machAbsTimeSeconds(), 30);
  // An empty store has no sample on either side and answers "not found" as well.
  EXPECT_EQ(KvSampleStore::createForFileParsing()->indexOfFirstSampleOnOrAfterTimestamp(abs(1)), none);
}

TEST(KvSampleStore, TaskStatesFollowSuspensionAndCountSamplesInARange) {
  auto store = KvSampleStore::createForFileParsing();
  ProcessSpec running;
  ProcessSpec suspended;
  suspended.suspended = true;
  // Samples 0-1 running, 2-4 suspended, 5 running.
  for (const ProcessSpec* spec : {&running, &running, &suspended, &suspended, &suspended, &running}) {
    // The time comes from the count so far, which puts sample i at i + 1 seconds.
    ASSERT_TRUE(store->addTelvarKestrom(Kestrom((store->numSamples() + 1) * kSecond, {*spec})).ok());
  }
  store->setTargetProcessId(100);
  auto task = store->targetProcess();
  ASSERT_NE(task, nullptr);
  auto states = task->taskStates();
  // Neighbouring samples with the same suspension are merged into runs, here 0-1, 2-4 and 5.
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[1].startSampleIndex(), 2u);
  EXPECT_EQ(states[1].endSampleIndex(), 4u);
  EXPECT_TRUE(states[1].isPidSuspended());
  // Samples 2 and 4, the inclusive ends of the suspended run, were taken at 3 s and 5 s.
  EXPECT_EQ(states[1].startTimestamp()->machAbsTimeSeconds(), 3.0);
  EXPECT_EQ(states[1].endTimestamp()->machAbsTimeSeconds(), 5.0);
  struct Case {
    std::uint64_t start, end, suspendedSamples;
  };
  // Expects the overlap with the suspended run 2-4, both ends included: 3-5 shares samples 3 and
  // 4, which makes 2. The reversed range 5-2 must give 0 and not wrap below zero.
  for (const Case& c : {Case{0, 5, 3}, Case{3, 5, 2}, Case{0, 1, 0}, Case{4, 4, 1}, Case{5, 2, 0}}) {
    std::uint64_t counted = 0;
    // The timestamps are null, so the range is set by the sample indexes alone.
    task->enumerateTaskStatesBetweenStartTime(
        nullptr, c.start, nullptr, c.end, [&](const KvTaskState& state) {
          // Running states may be handed over too; this picks the suspended ones, whichever of the
          // two signs marks them.
          if (state.suspendCount() != 0 || state.isPidSuspended()) {
            counted += state.sampleCountInSampleIndexRangeStart(c.start, c.end);
          }
        });
    EXPECT_EQ(counted, c.suspendedSamples) << c.start << "-" << c.end;
  }
}

TEST(KvSampleStore, TargetByHint) {
  auto store = KvSampleStore::createForFileParsing();
  ProcessSpec tool;  // "a-long-command-name", pid 100
  ProcessSpec shell;
  shell.pid = 300;
  shell.path = "/usr/bin/bash";
  ProcessSpec other;
  other.pid = 301;
  other.path = "/usr/bin/bashful";
  ASSERT_TRUE(store->addTelvarKestrom(Kestrom(kSecond, {tool, shell, other})).ok());
  // Gives "bashful" two samples against one for "bash", which decides the ambiguous hint "ash"
  // below.
  ASSERT_TRUE(store->addTelvarKestrom(Kestrom(2 * kSecond, {other})).ok());
  struct Case {
    std::optional<std::string> hint;
    bool accepted;
    pid_t target;
  };
  // The cases share one store and run in order. A refused hint leaves the target as it was, so
  // "12345" and "nothing" still show 301 from the case before. No hint at all is accepted and
  // clears the target to -1.
  const Case cases[] = {
      {"300", true, 300},       {"bash", true, 300},  // exact name wins over a longer match
      {"BASHF", true, 301},     {"command", true, 100},
      {"ash", true, 301},  // both contain it: the one with more samples
      {"12345", false, 301},    {"nothing", false, 301},
      {std::nullopt, true, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hint.value_or("(none)"));
    EXPECT_EQ(store->setTargetProcessWithHint(c.hint), c.accepted);
    EXPECT_EQ(store->targetProcessId(), c.target);
  }
}

TEST(KvSampleStore, MainThreadsOnlyAndOmittedStringsShapeWhatIsKept) {
  auto store = KvSampleStore::createForLiveSampling();
  // Both switches are set before the capture is added, since they act on what is taken in.
  store->setSampleOnlyMainThreads(true);
  store->setOmitSensitiveStrings(true);
  EXPECT_TRUE(store->sampleOnlyMainThreads());
  ASSERT_TRUE(store->addTelvarKestrom(Kestrom(kSecond, {ProcessSpec{}})).ok());
  auto task = store->tasksByPid().at(100);
  // The capture held threads 100 and 101; only the main one remains, and its name "main" was left
  // out.
  ASSERT_EQ(task->threads().size(), 1u);
  EXPECT_EQ(task->threads()[0]->threadId(), 100u);
  EXPECT_EQ(task->threads()[0]->name(), "");
}

TEST(KvSampleStore, ImagesOfEarlierCapturesStayKnown) {
  auto store = KvSampleStore::createForFileParsing();
  std::vector<std::uint8_t> bytes;
  telvar::Writer w(bytes);
  w.beginKestrom(Header(kSecond));
  WriteProcess(w, ProcessSpec{}, {0x400100});
  w.endKestrom();
  w.beginKestrom(Header(2 * kSecond));
  ProcessSpec later;
  later.images = false;
  telvar::ProcessRecord process;
  // The second capture brings only a plugin image and neither thread nor start time, yet it must
  // go to the same task and add to its images.
  process.pid = 100;
  process.executablePath = later.path;
  w.addProcess(process);
  w.addImage(Image(0x7e0000000000, 0x7e0000010000, 0xCC, "/usr/lib/libplugin.so"));
  w.endKestrom();
  ASSERT_TRUE(store->addTelvarKestroms(bytes, true).ok());
  auto images = store->tasksByPid().at(100)->images();
  // Merged and sorted by address, which puts the plugin at 0x7e0000000000 between the executable
  // and libc, although it was seen last.
  ASSERT_EQ(images.size(), 3u);
  EXPECT_EQ(images[0]->path, "/opt/tool/a-long-command-name");
  EXPECT_EQ(images[1]->path, "/usr/lib/libplugin.so");
  EXPECT_EQ(images[2]->path, "/usr/lib/libc.so.6");
}

TEST(KvSampleStore, EventAndTargetPropertiesReadBackWhatWasSet) {
  auto store = KvSampleStore::createForFileParsing();
  EXPECT_EQ(store->targetProcessId(), -1);
  EXPECT_FALSE(store->reason().has_value());
  // A store for files starts without any live bit, while one for live sampling starts with
  // kKvInspectLiveProcesses.
  EXPECT_EQ(store->dataGatheringOptions() & kKvLiveInspectionOptions, 0u);
  EXPECT_EQ(KvSampleStore::createForLiveSampling()->dataGatheringOptions() & kKvInspectLiveProcesses,
            kKvInspectLiveProcesses);
  store->setReason("Slow response to HID event");
  store->setEvent("hang");
  store->setStepsNote("5 steps");
  store->setTargetThreadId(77);
  store->setTargetHIDEventMachAbs(123);
  store->setBytesWritten(1u << 20);
  store->setAttemptedSamplingInterval(0.01);
  auto range = KvTimeRange::timeRangeStart(KvTimestamp::timestampWithWallTime(1),
                                           KvTimestamp::timestampWithWallTime(2));
  store->setEventTimeRange(range);
  EXPECT_EQ(store->reason(), "Slow response to HID event");
  EXPECT_EQ(store->event(), "hang");
  EXPECT_EQ(store->stepsNote(), "5 steps");
  EXPECT_EQ(store->targetThreadId(), 77u);
  EXPECT_EQ(store->targetHIDEventMachAbs(), 123u);
  EXPECT_EQ(store->bytesWritten(), 1u << 20);
  EXPECT_DOUBLE_EQ(store->attemptedSamplingInterval(), 0.01);
  // The range is held by pointer, so the same object comes back.
  EXPECT_EQ(store->eventTimeRange(), range);
  // Setting no value removes the earlier one, which is different from an empty text.
  store->setEvent(std::nullopt);
  EXPECT_FALSE(store->event().has_value());
}

TEST(KvSampleStore, LiveInspectionIsDecidedByTheOptionBits) {
  // A file store with the live bits may read this process; a live store without them may not.
  auto file = KvSampleStore::createForFileParsing();
  // Refused by the store's own options with EPERM, although a process may read its own maps.
  EXPECT_EQ(file->cacheLoadInfoForProcess(getpid()).error(), EPERM);
  file->setDataGatheringOptions(file->dataGatheringOptions() | kKvLiveInspectionOptions);
  EXPECT_TRUE(file->cacheLoadInfoForProcess(getpid()).ok());
  auto live = KvSampleStore::createForLiveSampling();
  live->setDataGatheringOptions(live->dataGatheringOptions() & ~kKvInspectLiveProcesses);
  EXPECT_EQ(live->cacheLoadInfoForProcess(getpid()).error(), EPERM);
  // The pid is above the highest Linux allows, so no such process can exist and the read itself
  // has to fail.
  EXPECT_FALSE(KvSampleStore::createForLiveSampling()->cacheLoadInfoForProcess(0x7ffffff0).ok());
}

TEST(KvSampleStore, CachedLoadInfoFillsCapturesWithoutImages) {
  auto store = KvSampleStore::createForLiveSampling();
  // Has to come before the capture, which takes the cached images because it has none of its own.
  ASSERT_TRUE(store->cacheLoadInfoForProcess(getpid()).ok());
  ProcessSpec self;
  // The made-up process borrows this test's pid, as the cache is looked up by pid.
  self.pid = getpid();
  self.images = false;
  std::vector<std::uint8_t> bytes;
  telvar::Writer w(bytes);
  telvar::CaptureHeader header = Header(kSecond);
  header.captureFlags &= ~std::uint64_t{0x2};  // no load info in this capture
  w.beginKestrom(header);
  WriteProcess(w, self, {0x1});
  w.endKestrom();
  ASSERT_TRUE(store->addTelvarKestrom(bytes).ok());
  auto task = store->tasksByPid().at(getpid());
  char exe[4096];
  // readlink does not end the text with a zero, hence the explicit length when the string is
  // built.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  std::string exePath(exe, static_cast<std::size_t>(n));
  bool found = false;
  for (const auto& image : task->images()) {
    if (image->path != exePath) continue;
    found = true;
    EXPECT_FALSE(image->uuid.isNull());
    // A function of this test must lie in its own image, which proves that the load address is
    // that of this very run and not just the one in the file.
    EXPECT_TRUE(image->containsAddress(reinterpret_cast<std::uintptr_t>(&Frames)));
  }
  EXPECT_TRUE(found) << exePath;
}

// A delta capture in which no thread of a process ran leaves its images out;
// the task keeps those of the earlier capture, or, seen first in such a
// capture, takes the load info cached for it.
TEST(KvSampleStore, DeltaCaptureWithImagesUnchangedKeepsTheEarlierImages) {
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  std::string self(exe, static_cast<std::size_t>(n));
  struct Case {
    const char* name;
    bool fullCaptureFirst;
    std::vector<std::string> expectedPaths;  // some of the task's images afterwards
  } cases[] = {
      {"after a full capture", true, {"/opt/tool/a-long-command-name", "/usr/lib/libc.so.6"}},
      {"first seen in the delta", false, {self}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = KvSampleStore::createForLiveSampling();
    // Cached in both cases, so the first one can show that known images are preferred to the
    // cache.
    ASSERT_TRUE(store->cacheLoadInfoForProcess(getpid()).ok());
    ProcessSpec spec;
    // The test's own pid, since only for that one is there cached load info.
    spec.pid = getpid();
    if (c.fullCaptureFirst) {
      ASSERT_TRUE(store->addTelvarKestrom(Kestrom(kSecond, {spec})).ok());
    }
    ProcessSpec delta = spec;
    delta.images = false;
    // Together with images = false: no image records, and the flag that says they are merely
    // unchanged.
    delta.imagesUnchanged = true;
    ASSERT_TRUE(store->addTelvarKestrom(Kestrom(2 * kSecond, {delta}, {}, true, true)).ok());
    auto task = store->tasksByPid().at(getpid());
    std::vector<std::string> paths;
    for (const auto& image : task->images()) paths.push_back(image->path);
    for (const std::string& path : c.expectedPaths)
      EXPECT_NE(std::find(paths.begin(), paths.end(), path), paths.end()) << path;
    // Only the earlier capture's images, not the cached ones beside them.
    if (c.fullCaptureFirst) {
      // Exactly the two images of the full capture; taking the cached ones as well would make it
      // more.
      EXPECT_EQ(paths.size(), 2u);
    }
  }
}

// Adds samples and auxiliary data on one thread while another walks the same task's states. It
// shows that reading under the lock is enough while the vectors grow.
TEST(KvSampleStore, ReadsWhileAnotherThreadFeeds) {
  auto store = KvSampleStore::createForLiveSampling();
  ASSERT_TRUE(store->addTelvarKestrom(Kestrom(kSecond, {ProcessSpec{}})).ok());
  std::thread feeder([&store] {
    for (int i = 0; i < 200; ++i) {
      (void)store->addTelvarKestrom(Kestrom((2 + i) * kSecond, {ProcessSpec{}}, {0x400000u + i}));
      // Of the two numbers given for pid 100, the second is what footprintBytes() returns at the
      // end.
      store->addAuxiliaryData(KvAuxiliaryData::create(nullptr, {{100, {1, 2}}}, std::nullopt));
    }
  });
  std::uint64_t seen = 0;
  for (int i = 0; i < 200; ++i) {
    auto task = store->tasksByPid().at(100);
    // Taken anew in each round and released at its end, so the feeder gets its turn between
    // rounds.
    auto lock = store->lock();
    for (const auto& thread : task->threads()) {
      for (const KvThreadState& state : thread->states()) seen += Frames(state.userStack).size();
    }
  }
  // The final counts hold only once the feeder is done: 1 sample from before and 200 from the
  // thread.
  feeder.join();
  EXPECT_GT(seen, 0u);
  EXPECT_EQ(store->numSamples(), 201u);
  EXPECT_EQ(store->tasksByPid().at(100)->footprintBytes(), 2u);
}

TEST(ReadLoadInfoForPid, UnprivilegedReaderFallsBackToTheSameFileByPath) {
  // Root is needed so that the child can give up its privileges and the parent's reading can serve
  // as the reference.
  HV_REQUIRE_ROOT();
  // One image of the project's own that the child surely reaches: a copy of
  // a fixture library in a directory anyone may pass through.
  testsupport::TrustedTempDir reachable;
  std::string library =
      testsupport::PlaceProgram(testsupport::BuiltProgram("libhv_symbols.so"), reachable.path());
  ASSERT_FALSE(library.empty());
  // Maps the library into this process, and by fork into the child. Declared after the directory,
  // it is closed before the directory object goes away.
  std::unique_ptr<void, int (*)(void*)> loaded(dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL), dlclose);
  ASSERT_TRUE(loaded) << dlerror();
  StatusOr<std::vector<KvLoadInfo>> privileged = ReadLoadInfoForPid(getpid());
  ASSERT_TRUE(privileged.ok()) << privileged.status().describe();
  // A child without privileges reads its own images: map_files is closed to
  // it, so the UUIDs come from the files by path, checked to be the mapped ones.
  // What it cannot reach by path (this test binary in a build tree under a
  // private home) it cannot compare; it says so, and those are left out.
  int pipe[2];
  // The child reports through this pipe, since its memory is separate from the parent's after
  // fork.
  ASSERT_EQ(::pipe(pipe), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipe[0]);
    // The group goes first: once the user id is dropped, the process may no longer change its
    // group. Exit codes 2 and 3 tell a failed drop from a failed read.
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(2);
    StatusOr<std::vector<KvLoadInfo>> images = ReadLoadInfoForPid(getpid());
    if (!images.ok()) _exit(3);
    std::string lines;
    for (const KvLoadInfo& image : *images) {
      // access() checks with the real user id, which setresuid changed along with the effective
      // one, so it answers for the unprivileged child.
      bool reachable = access(image.path.c_str(), R_OK) == 0;
      lines +=
          reachable ? image.path + " " + image.uuid.UUIDString() + "\n" : "unreachable " + image.path + "\n";
    }
    (void)!write(pipe[1], lines.data(), lines.size());
    // _exit ends the child without the parent's exit handlers or the rest of the test run.
    _exit(0);
  }
  // As long as the parent kept its write end open, the read loop below would not see the end of
  // the data.
  close(pipe[1]);
  std::string output;
  char buffer[4096];
  // Reads to the end before waiting. In the other order, a child blocked on a full pipe and a
  // parent in waitpid would wait for each other.
  for (ssize_t n; (n = read(pipe[0], buffer, sizeof buffer)) > 0;)
    output.append(buffer, static_cast<std::size_t>(n));
  close(pipe[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  std::size_t compared = 0;
  for (const KvLoadInfo& image : *privileged) {
    // Skips images without a file, such as the vdso, and files the parent cannot read either.
    if (image.path.front() != '/' || access(image.path.c_str(), R_OK) != 0) continue;
    if (output.find("unreachable " + image.path + "\n") != std::string::npos) continue;
    ++compared;
    // Path and UUID must stand on one line, so the same image must have got the same UUID in both
    // ways of reading.
    EXPECT_NE(output.find(image.path + " " + image.uuid.UUIDString() + "\n"), std::string::npos)
        << image.path;
  }
  // Keeps the loop from passing by skipping every image.
  EXPECT_GT(compared, 0u);
  // The blank after the path matters: an "unreachable" line ends right after it, so only a library
  // that was really read can match.
  EXPECT_NE(output.find(library + " "), std::string::npos) << output;
}

// The path is taken from the whole rest of the line, blanks included. No name is given for deleted
// files, whose path no longer leads to what is mapped, for memory without a file, or for an empty
// address range.
TEST(KvImagePathOfMapping, NamesFilesAndTheVdsoOnly) {
  struct Case {
    const char* line;
    std::optional<std::string> path;
  } cases[] = {
      {"00400000-00452000 r-xp 00000000 fd:01 1234                     /usr/bin/tool", "/usr/bin/tool"},
      {"7f3000000000-7f3000001000 r-xp 00000000 08:02 77               /opt/with space/lib.so",
       "/opt/with space/lib.so"},
      {"7ffd5a3e0000-7ffd5a3e2000 r-xp 00000000 00:00 0                [vdso]", "linux-vdso.so.1"},
      {"7f2000000000-7f2000001000 r-xp 00000000 08:02 99               /tmp/a file (deleted)", std::nullopt},
      {"7f4000000000-7f4000001000 r-xp 00000000 00:01 2048             /memfd:jit (deleted)", std::nullopt},
      {"01c2d000-01c4e000 rw-p 00000000 00:00 0                        [heap]", std::nullopt},
      {"7ffd5a3dc000-7ffd5a3e0000 r--p 00000000 00:00 0                [vvar]", std::nullopt},
      {"7f1000000000-7f1000021000 rw-p 00000000 00:00 0 ", std::nullopt},
      {"00400000-00400000 r-xp 00000000 fd:01 1234                     /usr/bin/tool", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<std::vector<kestrom::MapEntry>> maps = kestrom::ParseMaps(c.line);
    // Each line must parse into one entry, even the one with an empty range. A missing path is
    // thus the decision of KvImagePathOfMapping() and not a parse failure.
    ASSERT_TRUE(maps && maps->size() == 1) << c.line;
    EXPECT_EQ(KvImagePathOfMapping(maps->front()), c.path) << c.line;
  }
}

TEST(KvAuxiliaryData, ParsesTheProcTexts) {
  auto pressure = ParsePressureMemory(
      "some avg10=1.50 avg60=0.25 avg300=0.00 total=123456\n"
      "full avg10=0.50 avg60=0.00 avg300=0.00 total=789\n");
  ASSERT_TRUE(pressure.has_value());
  EXPECT_DOUBLE_EQ(pressure->someAvg10, 1.5);
  EXPECT_DOUBLE_EQ(pressure->someAvg60, 0.25);
  EXPECT_DOUBLE_EQ(pressure->fullAvg10, 0.5);
  EXPECT_EQ(pressure->someTotalUs, 123456u);
  EXPECT_EQ(pressure->fullTotalUs, 789u);
  // Nothing at all, an unknown line, a value that is no number, and a negative total: each refuses
  // the whole text instead of giving zeros.
  for (const char* bad : {"", "other avg10=1\n", "some avg10=x total=1\n", "some total=-1\n"}) {
    EXPECT_FALSE(ParsePressureMemory(bad).has_value()) << bad;
  }
  // A command name with blanks and parentheses.
  EXPECT_EQ(ParseProcStatCpuTicks("42 (a (b) c) S 1 42 42 0 -1 4194560 100 0 0 0 25 17 0 0 20 0 1 0 100"),
            42u);
  // Fields are counted after the last ')', and in the good line above the two tick values add up
  // to 25 + 17 = 42. A line that ends before those fields has no answer.
  EXPECT_FALSE(ParseProcStatCpuTicks("42 (x) S 1 2").has_value());
  EXPECT_FALSE(ParseProcStatCpuTicks("no parenthesis").has_value());
  // The second number minus the third, resident less shared pages: 300 - 100 = 200. When the
  // shared count is larger, the next line expects 0 and no wrap to a huge number.
  EXPECT_EQ(ParseStatmFootprintPages("1000 300 100 10 0 200 0\n"), 200u);
  EXPECT_EQ(ParseStatmFootprintPages("1000 100 300 10 0 200 0\n"), 0u);
  EXPECT_FALSE(ParseStatmFootprintPages("1000").has_value());

  // Without a timestamp the data still gets one, and it covers the running processes, this one
  // included.
  auto now = KvAuxiliaryData::auxiliaryDataForTimestamp(nullptr);
  ASSERT_NE(now->timestamp(), nullptr);
  ASSERT_EQ(now->usageByPid().count(getpid()), 1u);
  EXPECT_GT(now->usageByPid().at(getpid()).footprintBytes, 0u);
}

}  // namespace

namespace {

// A capture of this test process that lacks its path and images, as a file
// from another machine or an old kernel would.
std::vector<std::uint8_t> BareSelfCapture(double startTimeShiftSeconds) {
  std::vector<std::uint8_t> bytes;
  telvar::Writer w(bytes);
  telvar::CaptureHeader header;
  header.machAbsoluteNs = KvMachAbsTimeGetCurrent();
  header.machContinuousNs = KvMachContTimeGetCurrent();
  // The reverse of what the store does on reading: 978307200 s are added to its wall time to give
  // the Unix time a capture holds.
  header.wallUnixNs = static_cast<std::uint64_t>((KvWallTimeGetCurrent() + 978307200.0) * 1e9);
  w.beginKestrom(header);
  telvar::ProcessRecord process;
  process.pid = getpid();
  process.name = "unknown";
  std::string stat = testsupport::ReadFile("/proc/self/stat");
  // The last parenthesis is searched for, because the command name before it may contain some
  // itself.
  std::size_t close = stat.rfind(')');
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  // The text begins at field 3, so when the loop ends field holds number 22, the start time in
  // clock ticks since boot.
  for (int i = 3; i <= 22 && fields >> field; ++i) {
  }
  // Ticks become seconds, then the shift is added. At 100 ticks per second, 12345 ticks are 123.45
  // s, and a shift of -30 makes that 93.45 s.
  process.startTimeNs = static_cast<std::uint64_t>(
      (std::stod(field) / static_cast<double>(sysconf(_SC_CLK_TCK)) + startTimeShiftSeconds) * 1e9);
  w.addProcess(process);
  w.endKestrom();
  return bytes;
}

TEST(KvSampleStore, PostprocessFillsWhatCapturesLackOnlyFromTheSameLiveProcess) {
  struct Case {
    const char* what;
    std::uint64_t options;
    double startShift;
    bool filled;
  };
  // In the last case the capture claims a start 30 s before that of the live process. The pid then
  // seems to have passed to a later process, and its path and images must not be used for the
  // captured one.
  const Case cases[] = {
      {"live inspection, same process", kKvLiveInspectionOptions | kKvSymbolicate, 0, true},
      {"no live inspection", kKvSymbolicate, 0, false},
      {"pid now names a process started later", kKvLiveInspectionOptions | kKvSymbolicate, -30, false},
  };
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  std::string exePath(exe, static_cast<std::size_t>(n));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto store = KvSampleStore::createForFileParsing();
    // Replaces the option bits as a whole, so each case runs with exactly those listed.
    store->setDataGatheringOptions(c.options);
    ASSERT_TRUE(store->addTelvarKestrom(BareSelfCapture(c.startShift)).ok());
    store->postprocess();
    // A second run must neither fail nor change the result, so what was filled in must not be
    // added again.
    store->postprocess();  // may run twice
    auto task = store->tasksByPid().at(getpid());
    // Compares two truth values: the path must be this executable exactly when filling is
    // expected.
    EXPECT_EQ(task->mainBinaryPath() == exePath, c.filled) << task->mainBinaryPath();
    EXPECT_EQ(!task->images().empty(), c.filled);
    if (c.filled) {
      ASSERT_NE(task->mainBinary(), nullptr);
      EXPECT_NE(task->mainBinary()->binary, nullptr);  // symbolication attached its binary
      // Once the path is known, the name follows from its last part and replaces the captured
      // "unknown", which stays in the other cases.
      EXPECT_EQ(task->name(), KvLastPathComponent(exePath));
    } else {
      EXPECT_EQ(task->name(), "unknown");
    }
  }
}

}  // namespace
