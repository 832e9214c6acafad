// The binary report format pinned by golden files (tests/fixtures/golden):
// each committed file is decoded and every field compared with the value
// written out here, so a change that the writer and the reader make together
// still fails; and the reports printed from it must not change unseen.
#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "platform/calyxon/KvBinaryFormat.h"
#include "platform/calyxon/KvSampleStore.h"
#include "tests/fixtures/golden/GoldenReports.h"
#include "tests/support/GoldenReportCheck.h"
#include "tests/support/TestSupport.h"

namespace {

const std::string kGoldenDir = std::string(HALVORK_SOURCE_FIXTURES) + "/golden";

std::string GoldenPath(std::uint32_t version) {
  return kGoldenDir + "/" +
         golden::FileName(golden::kBinaryFormatPrefix, version, golden::kBinaryFormatSuffix);
}

// Every time stamp of the golden store is in ticks of 125/3 ns.
struct Time {
  // At 125/3 ns a tick, 24'000'000 ticks make a second: 2'400'000'000 * 125 / 3 = 100'000'000'000
  // ns, so absSeconds is 100.0.
  std::uint64_t absTicks;
  double absSeconds;
  // Runs 240'000'000 ticks, or 10 s, ahead of absTicks in each time expected here, so a reader
  // that took one clock for the other would fail.
  std::uint64_t contTicks;
  double contSeconds;
  double wall;
};

void ExpectTime(const std::shared_ptr<KvTimestamp>& actual, const Time& expected) {
  // A fatal failure leaves just this helper; the calling test goes on with its next check.
  ASSERT_NE(actual, nullptr);
  EXPECT_EQ(actual->machAbsTime(), expected.absTicks);
  EXPECT_DOUBLE_EQ(actual->machAbsTimeSeconds(), expected.absSeconds);
  EXPECT_EQ(actual->machContTime(), expected.contTicks);
  EXPECT_DOUBLE_EQ(actual->machContTimeSeconds(), expected.contSeconds);
  EXPECT_DOUBLE_EQ(actual->wallTime(), expected.wall);
  EXPECT_EQ(actual->machTimebase().numer, 125u);
  EXPECT_EQ(actual->machTimebase().denom, 3u);
}

struct Image {
  const char* uuid;
  const char* path;
  const char* name;
  std::uint64_t load;
  std::uint64_t size;
  // Equals load for the three user images, but is 0 for the module and 0x1e00000 for the kernel,
  // so a bias worked out from the load address instead of read from the file would fail.
  std::uint64_t bias;
  std::uint64_t text;
  std::uint64_t textSize;
  bool isKernel;
};

void ExpectImages(const std::vector<std::shared_ptr<KvLoadInfo>>& actual,
                  const std::vector<Image>& expected) {
  // Stops before the loop, which indexes both lists by the expected size.
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].path);
    const KvLoadInfo& a = *actual[i];
    const Image& e = expected[i];
    EXPECT_EQ(a.uuid.UUIDString(), e.uuid);
    EXPECT_EQ(a.path, e.path);
    EXPECT_EQ(a.name, e.name);
    EXPECT_EQ(a.loadAddress, e.load);
    EXPECT_EQ(a.size, e.size);
    EXPECT_EQ(a.loadBias, e.bias);
    EXPECT_EQ(a.textAddress, e.text);
    EXPECT_EQ(a.textSize, e.textSize);
    EXPECT_EQ(a.isKernel, e.isKernel);
  }
}

const Image kKernelImage{"CAFEF00D-0000-4000-8000-000000000001",
                         "kernel",
                         "kernel",
                         0xffffffff81000000,
                         0x1400000,
                         0x1e00000,
                         0xffffffff81000000,
                         0x1000000,
                         true};
const Image kModuleImage{"CAFEF00D-0000-4000-8000-000000000002",
                         "nvme",
                         "nvme",
                         0xffffffffc0100000,
                         0x30000,
                         0,
                         0xffffffffc0101000,
                         0x20000,
                         true};
const Image kAppImage{"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9",
                      "/nonexistent/golden/bin/golden-app",
                      "golden-app",
                      0x555500000000,
                      0x6000,
                      0x555500000000,
                      0x555500001000,
                      0x3000,
                      false};
// No build-id: the UUID is the file identity's.
const Image kPlainImage{"176CF841-BD34-4959-1580-6771868B00AD",
                        "/nonexistent/golden/lib/libplain.so",
                        "libplain.so",
                        0x7f1000000000,
                        0x22000,
                        0x7f1000000000,
                        0x7f1000004000,
                        0x8000,
                        false};
const Image kNextImage{"1B2C3D4E-5F60-7182-93A4-B5C6D7E8F90A",
                       "/nonexistent/golden/bin/golden-next",
                       "golden-next",
                       0x555600000000,
                       0x4000,
                       0x555600000000,
                       0x555600001000,
                       0x2000,
                       false};

const KvStack kMainUser{{0x7f1000004321, 0x555500001234, 0x555500001100}, {}, {}};
// Kernel stacks carry one symbol and one offset per frame, matched by position: frame
// 0xffffffff81000110 at offset 0x10 puts the start of do_select at 0xffffffff81000100.
const KvStack kSelectKernel{
    {0xffffffff81000110, 0xffffffff81000200}, {"do_select", "entry_SYSCALL_64"}, {0x10, 0x20}};
const KvStack kStopKernel{{0xffffffff81000330}, {"do_signal_stop"}, {0x30}};
const KvStack kWorkerUser{{0x555500002000, 0x555500001500}, {}, {}};
const KvStack kWorkerRunnableUser{{0x7f1000005000}, {}, {}};
// These addresses lie in none of the images above, and the task that uses them expects no images.
const KvStack kIdleUser{{0x401000, 0x400100}, {}, {}};
const KvStack kPipeKernel{
    {0xffffffff81000440, 0xffffffff81000200}, {"pipe_read", "entry_SYSCALL_64"}, {0x40, 0x20}};
const KvStack kKthreaddKernel{{0xffffffff81000550}, {"kthreadd"}, {0x50}};
const KvStack kNextUser{{0x555600001800, 0x555600001100}, {}, {}};

struct ThreadState {
  std::uint32_t sample;
  KvThreadRunState run;
  KvUnwindStop stop;
  std::uint8_t policy;
  std::uint8_t priority;
  std::uint8_t basePriority;
  bool resolved;
  std::int32_t cpu;
  std::uint64_t userTimeNs;
  std::uint64_t systemTimeNs;
  const char* wait;  // null: none
  // Null means no stack at all, which is not the same as an empty one: ExpectStack compares the
  // null state before the contents.
  const KvStack* user;
  const KvStack* kernel;
};

struct Thread {
  std::uint64_t tid;
  // True in the expected data just where tid equals the task's pid: for 4242 and 77, but not for
  // the worker 4243 or for thread 2 of pid 0.
  bool isMain;
  const char* name;
  std::vector<ThreadState> states;
};

struct TaskState {
  // Both ends are sample indexes and both are included, so {0, 1} covers two samples and {2, 2}
  // one. The lengths add up to the task's numSamples: 2 + 1 = 3 for the first golden task.
  std::uint32_t start;
  std::uint32_t end;
  bool suspended;
};

struct Task {
  pid_t pid;
  bool latest;  // the task tasksByPid gives for its pid
  pid_t parentPid;
  uid_t uid;
  const char* commandName;
  const char* path;
  double startTime;
  // This and the footprint match the auxiliary usage records rather than the thread times: pid 77
  // expects the 79'000 ns of its record, while its last thread state adds up to 71'000 + 9'500 =
  // 80'500. Of the two tasks of pid 4242, the later one has the figures of the last record and the
  // earlier one has zeros.
  std::uint64_t cpuTimeNs;
  std::uint64_t footprintBytes;
  std::uint64_t coalitionId;
  std::uint64_t numSamples;
  std::vector<Image> images;
  std::vector<TaskState> states;
  std::vector<Thread> threads;
};

Task Facts(pid_t pid, bool latest, pid_t parentPid, uid_t uid, const char* commandName, const char* path,
           double startTime, std::uint64_t cpuTimeNs, std::uint64_t footprintBytes, std::uint64_t coalitionId,
           std::uint64_t numSamples) {
  // Filled by position, so the order must follow the fields of Task. Images, states and threads
  // start empty and are set by name afterwards.
  return {pid,       latest,         parentPid,   uid,        commandName, path, startTime,
          cpuTimeNs, footprintBytes, coalitionId, numSamples, {},          {},   {}};
}

// The golden store's tasks in the order first seen.
//   thread state: sample, run state, user stack stop, policy, priority, base priority, repeated from the
//                 sample before, cpu, user ns, system ns, wait channel, user stack, kernel stack
std::vector<Task> ExpectedTasks() {
  using enum KvThreadRunState;
  using enum KvUnwindStop;
  // pid 4242 until its exec: blocked, then left unchanged, then suspended.
  Task before = Facts(4242, false, 1, 1000, "golden-app", "/nonexistent/golden/bin/golden-app", 809999000.25,
                      0, 0, 0x51, 3);
  before.images = {kAppImage, kPlainImage};
  // The suspension in sample 2 starts a new span, although the task was seen in three samples
  // running.
  before.states = {{0, 1, false}, {2, 2, true}};
  // The main thread's sample 1 repeats each value of sample 0 and differs in the repeated flag
  // alone. A null user stack goes with kNotStopped, as in sample 2. The worker is missing from
  // sample 2, so its list ends sooner than the task does. Its sample 1 is the one golden state
  // whose priority (96) and base priority (95) differ, which shows up a swap of the two.
  before.threads = {{4242,
                     true,
                     "main",
                     {{0, kSleeping, kComplete, SCHED_OTHER, 31, 31, false, 1, 1'000'000, 200'000,
                       "do_select", &kMainUser, &kSelectKernel},
                      {1, kSleeping, kComplete, SCHED_OTHER, 31, 31, true, 1, 1'000'000, 200'000, "do_select",
                       &kMainUser, &kSelectKernel},
                      {2, kStopped, kNotStopped, SCHED_OTHER, 31, 31, false, 1, 1'100'000, 210'000,
                       "do_signal_stop", nullptr, &kStopKernel}}},
                    {4243,
                     false,
                     "worker",
                     {{0, kRunning, kTruncated, SCHED_FIFO, 95, 95, false, 3, 5'000'000, 7'000, nullptr,
                       &kWorkerUser, nullptr},
                      {1, kRunnable, kError, SCHED_FIFO, 96, 95, false, 2, 5'500'000, 8'000, nullptr,
                       &kWorkerRunnableUser, nullptr}}}};
  // A background process without path or images, missing from sample 2.
  Task idle = Facts(77, true, 4242, 0, "idle-tool", "", 809000000.5, 79'000, 1'048'576, 0, 3);
  // A gap splits the span even though nothing else changed: the task is absent from sample 2, so
  // sample 3 cannot extend {0, 1}.
  idle.states = {{0, 1, false}, {3, 3, false}};
  // The third state belongs to sample 3, not 2, so positions in this list are not sample indexes.
  // It has the stacks of sample 0 but new times and another cpu, and is therefore not marked as
  // repeated.
  idle.threads = {{77,
                   true,
                   "idle-tool",
                   {{0, kSleeping, kComplete, SCHED_IDLE, 4, 4, false, 5, 70'000, 9'000, "pipe_read",
                     &kIdleUser, &kPipeKernel},
                    {1, kSleeping, kComplete, SCHED_IDLE, 4, 4, true, 5, 70'000, 9'000, "pipe_read",
                     &kIdleUser, &kPipeKernel},
                    {3, kSleeping, kComplete, SCHED_IDLE, 4, 4, false, 6, 71'000, 9'500, "pipe_read",
                     &kIdleUser, &kPipeKernel}}}};
  Task kernel = Facts(0, true, 0, 0, "kernel", "", 0, 0, 0, 0, 2);
  kernel.images = {kKernelImage, kModuleImage};
  // Two separate spans, as the kernel task was seen in samples 0 and 2 but not in 1 or 3.
  kernel.states = {{0, 0, false}, {2, 2, false}};
  kernel.threads = {{2,
                     false,
                     "kthreadd",
                     {{0, kIdle, kNotStopped, SCHED_OTHER, 31, 31, false, 7, 0, 12'000'000, "kthreadd",
                       nullptr, &kKthreaddKernel},
                      {2, kSleeping, kNotStopped, SCHED_OTHER, 31, 31, false, 7, 0, 12'500'000, "kthreadd",
                       nullptr, &kKthreaddKernel}}}};
  // pid 4242 after its exec: a task of its own, the pid's latest.
  Task after = Facts(4242, true, 1, 1000, "golden-next", "/nonexistent/golden/bin/golden-next", 809999000.25,
                     7'000'000, 4'194'304, 0x51, 1);
  // The images of the old program do not carry over, although pid, parent, uid, start time and
  // coalition are the same as before the exec.
  after.images = {kNextImage};
  after.states = {{3, 3, false}};
  after.threads = {{4242,
                    true,
                    "next-main",
                    {{3, kRunning, kComplete, SCHED_OTHER, 29, 29, false, 0, 300'000, 40'000, nullptr,
                      &kNextUser, nullptr}}}};
  // The tasks are compared by index, so this order is itself checked: the first three appear in
  // sample 0, the last in sample 3.
  return {before, idle, kernel, after};
}

void ExpectStack(const std::shared_ptr<const KvStack>& actual, const KvStack* expected) {
  // Fails when just one side is null. After it both are null or neither is, so testing expected
  // alone is enough to protect the dereferences below.
  ASSERT_EQ(actual == nullptr, expected == nullptr);
  if (!expected) return;
  EXPECT_EQ(actual->frames, expected->frames);
  EXPECT_EQ(actual->symbols, expected->symbols);
  EXPECT_EQ(actual->symbolOffsets, expected->symbolOffsets);
}

void ExpectThread(const KvSampleStore& store, const KvThread& actual, const Thread& expected) {
  SCOPED_TRACE("thread " + std::to_string(expected.tid));
  EXPECT_EQ(actual.isMainThread(), expected.isMain);
  EXPECT_EQ(actual.name(), expected.name);
  // Held to the end of the function, because states is a reference into the thread and not a copy.
  auto lock = store.lock();
  const std::vector<KvThreadState>& states = actual.states();
  ASSERT_EQ(states.size(), expected.states.size());
  for (std::size_t i = 0; i < states.size(); ++i) {
    const KvThreadState& a = states[i];
    const ThreadState& e = expected.states[i];
    SCOPED_TRACE("sample " + std::to_string(e.sample));
    EXPECT_EQ(a.sampleIndex, e.sample);
    EXPECT_EQ(a.runState, e.run);
    EXPECT_EQ(a.userStackStop, e.stop);
    EXPECT_EQ(a.schedPolicy, e.policy);
    EXPECT_EQ(a.priority, e.priority);
    EXPECT_EQ(a.basePriority, e.basePriority);
    EXPECT_EQ(a.resolvedFromEarlierSample, e.resolved);
    EXPECT_EQ(a.cpu, e.cpu);
    EXPECT_EQ(a.userTimeNs, e.userTimeNs);
    EXPECT_EQ(a.systemTimeNs, e.systemTimeNs);
    // Null on either side becomes the same text, so two nulls match, a null against a name fails,
    // and neither is dereferenced. The names are compared by content, not by address.
    EXPECT_EQ(a.waitChannel ? *a.waitChannel : "(none)", e.wait ? e.wait : "(none)");
    ExpectStack(a.userStack, e.user);
    ExpectStack(a.kernelStack, e.kernel);
  }
}

// The command name shows only where the path is unknown; the path is put
// back at once.
std::string CommandNameOf(KvTask& task) {
  // Taken as a value, so that clearing the path on the next line cannot change what is put back.
  std::string path = task.mainBinaryPath();
  task.setMainBinaryPath("");
  std::string name = task.name();
  task.setMainBinaryPath(path);
  return name;
}

// The task is not const because reading its command name means changing its path for a moment.
void ExpectTask(const KvSampleStore& store, KvTask& actual, const Task& expected) {
  SCOPED_TRACE("task of pid " + std::to_string(expected.pid) + " " + expected.commandName);
  EXPECT_EQ(actual.pid(), expected.pid);
  // Compares addresses: two tasks have pid 4242 but the map holds one task per pid, so this tells
  // whether it is the one after the exec. A pid missing from the map makes at() throw.
  EXPECT_EQ(store.tasksByPid().at(expected.pid).get() == &actual, expected.latest);
  EXPECT_EQ(actual.parentPid(), expected.parentPid);
  EXPECT_EQ(actual.uid(), expected.uid);
  if (expected.pid != 0) {
    EXPECT_EQ(CommandNameOf(actual), expected.commandName);
  }
  // Coming after CommandNameOf, this also shows that the path was put back.
  EXPECT_EQ(actual.mainBinaryPath(), expected.path);
  EXPECT_DOUBLE_EQ(actual.startTime(), expected.startTime);
  EXPECT_EQ(actual.coalitionId(), expected.coalitionId);
  EXPECT_EQ(actual.cpuTimeNs(), expected.cpuTimeNs);
  EXPECT_EQ(actual.footprintBytes(), expected.footprintBytes);
  EXPECT_EQ(actual.numSamples(), expected.numSamples);
  ExpectImages(actual.images(), expected.images);
  std::vector<KvTaskState> states = actual.taskStates();
  ASSERT_EQ(states.size(), expected.states.size());
  for (std::size_t i = 0; i < states.size(); ++i) {
    EXPECT_EQ(states[i].startSampleIndex(), expected.states[i].start);
    EXPECT_EQ(states[i].endSampleIndex(), expected.states[i].end);
    EXPECT_EQ(states[i].suspendCount(), 0u);  // captures carry no suspend count
    EXPECT_EQ(states[i].isPidSuspended(), expected.states[i].suspended);
  }
  std::vector<std::shared_ptr<KvThread>> threads = actual.threads();
  // The threads are matched by position, so a wrong count has to stop before the loop indexes the
  // expected list.
  ASSERT_EQ(threads.size(), expected.threads.size());
  for (std::size_t i = 0; i < threads.size(); ++i) {
    EXPECT_EQ(threads[i]->threadId(), expected.threads[i].tid);
    ExpectThread(store, *threads[i], expected.threads[i]);
  }
}

// The store keeps a task's boot-clock start to tell a reused pid apart: a
// later capture of the pid with that start joins the task, one with another
// start begins a new task. Asked on a store of its own, as it adds a sample.
bool CaptureWithStartJoinsTask(const std::vector<std::uint8_t>& golden, pid_t pid,
                               std::uint64_t startBootTimeNs) {
  std::shared_ptr<KvSampleStore> store = KvBinaryFormat::DecodeBlock(golden, nullptr);
  if (!store) return false;
  KvSampleCapture capture;
  // At 125/3 ns a tick this is 125 s, later than the last golden sample at 100.3 s.
  capture.machAbsTime = 3'000'000'000;
  KvCapturedTask task;
  task.pid = pid;
  task.startBootTimeNs = startBootTimeNs;
  capture.tasks = {task};
  std::size_t before = store->allTasks().size();
  EXPECT_TRUE(store->addSampleCaptures({capture}, true).ok());
  // The capture holds one task, so the count either stays as it was, when the task joined one
  // already there, or grows by one.
  return store->allTasks().size() == before;
}

std::uint64_t LittleEndian(const std::vector<std::uint8_t>& bytes, std::size_t offset, int size) {
  std::uint64_t value = 0;
  // Starts at the highest byte and shifts it up as the lower ones follow: the bytes 28 00 00 00
  // (hex) give 0, 0, 0 and then 0x28 = 40. Nothing checks the range, so offset + size must stay
  // within bytes, and size must be at most 8 to fit the result.
  for (int i = size - 1; i >= 0; --i) value = (value << 8) | bytes[offset + i];
  return value;
}

TEST(GoldenBinaryFormat, Version1DecodesFieldByField) {
  const std::vector<std::uint8_t> bytes = golden::ReadBytes(GoldenPath(1));
  // Has to come first: the header fields below are read at fixed offsets without a range check.
  ASSERT_GT(bytes.size(), kKvBinaryFormatHeaderSize);

  const std::uint8_t marker[] = {0xFF, 0xC1, 0x48, 0x56, 0x4B, 0x42, 0x46, 0xFE};
  EXPECT_EQ(std::memcmp(bytes.data(), marker, sizeof marker), 0);
  // The expected numbers are literals and not the format's own constants, so changing a constant
  // cannot change the expectation with it.
  EXPECT_EQ(LittleEndian(bytes, 8, 4), 1u);                  // version
  EXPECT_EQ(LittleEndian(bytes, 12, 4), 40u);                // header size
  // Nothing follows the payload: the file is the 40 header bytes and the compressed data.
  EXPECT_EQ(LittleEndian(bytes, 16, 8), bytes.size() - 40);  // compressed payload
  EXPECT_EQ(LittleEndian(bytes, 24, 8), 2103u);              // inflated payload
  std::size_t length = 0;
  std::shared_ptr<KvSampleStore> store = KvBinaryFormat::DecodeBlock(bytes, &length);
  ASSERT_NE(store, nullptr);
  // The decoder reports how many bytes the block took, here the whole file.
  EXPECT_EQ(length, bytes.size());

  // The event and the machine.
  EXPECT_EQ(store->dataGatheringOptions(), 0x78u);  // written 0x17B; live inspection is not read back
  EXPECT_EQ(store->targetProcessId(), 4242);
  EXPECT_EQ(store->targetThreadId(), 4243u);
  // The same tick as the HID event further down, and the end on the next line is the tick of that
  // event's last step.
  EXPECT_EQ(store->targetHIDEventMachAbs(), 2'400'600'000u);
  EXPECT_EQ(store->targetHIDEventEndMachAbs(), 2'402'400'000u);
  EXPECT_EQ(store->reason(), "golden reason");
  EXPECT_EQ(store->event(), "hang");
  EXPECT_EQ(store->eventNote(), "golden note");
  ASSERT_NE(store->eventTimeRange(), nullptr);
  ExpectTime(store->eventTimeRange()->startTime(),
             {2'401'200'000, 100.05, 2'641'200'000, 110.05, 810000000.05});
  ExpectTime(store->eventTimeRange()->endTime(),
             {2'406'000'000, 100.25, 2'646'000'000, 110.25, 810000000.25});
  EXPECT_EQ(store->signature(), "golden-signature");
  EXPECT_DOUBLE_EQ(store->extraDuration(), 0.75);
  EXPECT_EQ(store->durationNote(), "plus 0.75s before the first sample");
  EXPECT_EQ(store->stepsNote(), "4 steps");
  EXPECT_TRUE(store->sanitizePaths());
  EXPECT_EQ(store->customOutput(), "tool said\nsecond line");
  EXPECT_EQ(store->actionTaken(), "none taken");
  // From here to the report threshold each number differs from the others, so two fields exchanged
  // between writer and reader cannot go unnoticed.
  EXPECT_DOUBLE_EQ(store->cpuUsed(), 1.5);
  EXPECT_DOUBLE_EQ(store->cpuLimit(), 2.5);
  EXPECT_DOUBLE_EQ(store->cpuDuration(), 3.5);
  EXPECT_DOUBLE_EQ(store->cpuLimitDuration(), 4.5);
  EXPECT_EQ(store->numWakeups(), 11u);
  EXPECT_EQ(store->numWakeupsLimit(), 22u);
  EXPECT_DOUBLE_EQ(store->wakeupsDuration(), 5.5);
  EXPECT_DOUBLE_EQ(store->wakeupsLimitDuration(), 6.5);
  EXPECT_EQ(store->bytesWritten(), 33u);
  EXPECT_EQ(store->bytesWrittenLimit(), 44u);
  EXPECT_DOUBLE_EQ(store->writeDuration(), 7.5);
  EXPECT_DOUBLE_EQ(store->writeLimitDuration(), 8.5);
  EXPECT_DOUBLE_EQ(store->attemptedSamplingInterval(), 0.1);
  EXPECT_DOUBLE_EQ(store->reportTimeThreshold(), 9.5);
  EXPECT_TRUE(store->shouldGatherModrelStat());
  EXPECT_FALSE(store->omitSensitiveStrings());
  EXPECT_TRUE(store->sampleOnlyMainThreads());
  EXPECT_FALSE(store->kestromsOnlyIncludeSpecificProcesses());
  EXPECT_EQ(store->hardwareModel(), "Golden Board 1");
  EXPECT_EQ(store->machineArchitecture(), "x86_64");
  EXPECT_EQ(store->osVersion(), "Golden OS 1.0");
  EXPECT_EQ(store->machTimebase().numer, 125u);
  EXPECT_EQ(store->machTimebase().denom, 3u);
  EXPECT_EQ(store->hwPageSize(), 4096u);
  EXPECT_EQ(store->vmPageSize(), 16384u);
  EXPECT_EQ(store->vexonRequests(),
            (std::vector<std::string>{"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9", "libplain.so"}));
  EXPECT_EQ(store->numUnresolvedUnchangedThreads(), 1u);

  // Samples, 0.1 s apart; the store was not sampled live, so the data spans
  // its first to its last sample.
  const Time samples[] = {{2'400'000'000, 100.0, 2'640'000'000, 110.0, 810000000.0},
                          {2'402'400'000, 100.1, 2'642'400'000, 110.1, 810000000.1},
                          {2'404'800'000, 100.2, 2'644'800'000, 110.2, 810000000.2},
                          {2'407'200'000, 100.3, 2'647'200'000, 110.3, 810000000.3}};
  // Fatal, because the loop and the lookup of index 3 below rely on there being four samples.
  ASSERT_EQ(store->numSamples(), std::size(samples));
  for (std::size_t i = 0; i < std::size(samples); ++i)
    ExpectTime(store->sampleTimestampAtIndex(i), samples[i]);
  EXPECT_EQ(store->startTime(), store->sampleTimestampAtIndex(0));
  EXPECT_EQ(store->endTime(), store->sampleTimestampAtIndex(3));

  std::vector<KvHIDEvent> hid = store->hidEvents();
  ASSERT_EQ(hid.size(), 1u);
  ExpectTime(hid[0].hidEventTimestamp, {2'400'600'000, 100.025, 2'640'600'000, 110.025, 810000000.025});
  ASSERT_EQ(hid[0].steps.size(), 2u);
  EXPECT_EQ(hid[0].steps[0].pid, 4242);
  ExpectTime(hid[0].steps[0].timestamp, {2'401'800'000, 100.075, 2'641'800'000, 110.075, 810000000.075});
  EXPECT_EQ(hid[0].steps[1].pid, 77);
  ExpectTime(hid[0].steps[1].timestamp, {2'402'400'000, 100.1, 2'642'400'000, 110.1, 810000000.1});

  std::vector<std::shared_ptr<KvAuxiliaryData>> aux = store->auxiliaryData();
  ASSERT_EQ(aux.size(), 2u);
  ExpectTime(aux[0]->timestamp(), {2'401'920'000, 100.08, 2'641'920'000, 110.08, 810000000.08});
  EXPECT_EQ(aux[0]->usageByPid(),
            (std::map<pid_t, KvProcessUsage>{{77, {79'000, 1'048'576}}, {4242, {6'500'000, 3'145'728}}}));
  // Has to be fatal, as reading through an empty optional is undefined behaviour.
  ASSERT_TRUE(aux[0]->memoryPressure().has_value());
  EXPECT_DOUBLE_EQ(aux[0]->memoryPressure()->someAvg10, 0.25);
  EXPECT_DOUBLE_EQ(aux[0]->memoryPressure()->someAvg60, 0.5);
  EXPECT_DOUBLE_EQ(aux[0]->memoryPressure()->fullAvg10, 0.125);
  EXPECT_DOUBLE_EQ(aux[0]->memoryPressure()->fullAvg60, 0.0625);
  EXPECT_EQ(aux[0]->memoryPressure()->someTotalUs, 123456u);
  EXPECT_EQ(aux[0]->memoryPressure()->fullTotalUs, 65432u);
  ExpectTime(aux[1]->timestamp(), {2'406'960'000, 100.29, 2'646'960'000, 110.29, 810000000.29});
  EXPECT_EQ(aux[1]->usageByPid(), (std::map<pid_t, KvProcessUsage>{{4242, {7'000'000, 4'194'304}}}));
  // A record without memory pressure must come back as an empty optional and not as a set of
  // zeros.
  EXPECT_FALSE(aux[1]->memoryPressure().has_value());

  ExpectImages(store->kernelImages(), {kKernelImage, kModuleImage});

  // Tasks in the order first seen: pid 4242 before and after its exec, a
  // background process with no path or images, the kernel.
  const std::vector<Task> tasks = ExpectedTasks();
  std::vector<std::shared_ptr<KvTask>> all = store->allTasks();
  ASSERT_EQ(all.size(), tasks.size());
  for (std::size_t i = 0; i < all.size(); ++i) ExpectTask(*store, *all[i], tasks[i]);
  // Four tasks but three pids, since both tasks of 4242 share one entry.
  EXPECT_EQ(store->tasksByPid().size(), 3u);
  {
    // Equal stacks are one entry of the stack table, shared again when read.
    auto lock = store->lock();
    // Thread 77 has states for samples 0, 1 and 3, so states[2] is sample 3. It was captured anew
    // rather than repeated, which makes it the one that shows whether equal stacks are shared.
    const auto& states = store->tasksByPid().at(77)->threadWithId(77)->states();
    // Compares the pointers, where ExpectStack has already compared the contents.
    EXPECT_EQ(states[0].userStack, states[2].userStack);
    EXPECT_EQ(states[0].waitChannel, states[2].waitChannel);
  }

  // The boot-clock starts, which the store shows only by telling processes apart.
  EXPECT_TRUE(CaptureWithStartJoinsTask(bytes, 4242, 95'000'000'000));
  // One nanosecond more already makes another process, so the pair of checks pins the stored start
  // exactly. Each call decodes the bytes again, so the tasks added by one check are not seen by
  // the next.
  EXPECT_FALSE(CaptureWithStartJoinsTask(bytes, 4242, 95'000'000'001));
  EXPECT_TRUE(CaptureWithStartJoinsTask(bytes, 77, 80'000'000'000));
  EXPECT_FALSE(CaptureWithStartJoinsTask(bytes, 77, 80'000'000'001));
}

// Version 2 holds what version 1 holds, and with each thread state the facts
// its capture did not record: the kernel thread's priority here.
TEST(GoldenBinaryFormat, Version2AddsTheUnknownFactsOfEachState) {
  const std::vector<std::uint8_t> bytes = golden::ReadBytes(GoldenPath(2));
  ASSERT_GT(bytes.size(), kKvBinaryFormatHeaderSize);
  EXPECT_EQ(LittleEndian(bytes, 8, 4), 2u);  // version
  std::size_t length = 0;
  std::shared_ptr<KvSampleStore> store = KvBinaryFormat::DecodeBlock(bytes, &length);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(length, bytes.size());
  // The version 1 file serves as the reference, its own values being pinned by the test above.
  std::shared_ptr<KvSampleStore> older =
      KvBinaryFormat::DecodeBlock(golden::ReadBytes(GoldenPath(1)), nullptr);
  ASSERT_NE(older, nullptr);

  // Both stores stay locked to the end of the test, as the loop holds references to the states of
  // both.
  auto lock = store->lock();
  auto olderLock = older->lock();
  ASSERT_EQ(store->numSamples(), older->numSamples());
  std::size_t statesWithUnknowns = 0;
  // The map gives the latest task of each pid, so the states of 4242 from before its exec are not
  // compared here.
  for (const auto& [pid, task] : store->tasksByPid()) {
    for (const auto& thread : task->threads()) {
      SCOPED_TRACE(std::to_string(pid) + "/" + std::to_string(thread->threadId()));
      const auto& states = thread->states();
      // Found by pid and thread id rather than by position, so the order of tasks and threads does
      // not matter to this comparison.
      const auto& olderStates = older->tasksByPid().at(pid)->threadWithId(thread->threadId())->states();
      ASSERT_EQ(states.size(), olderStates.size());
      for (std::size_t i = 0; i < states.size(); ++i) {
        EXPECT_EQ(olderStates[i].unknownFacts, 0u);
        EXPECT_EQ(states[i].unknownFacts, thread->threadId() == 2 ? kKvUnknownPriority : 0u);
        // The flag marks the priority as unknown without changing the stored value: thread 2 still
        // has the 31 of version 1.
        EXPECT_EQ(states[i].priority, olderStates[i].priority);
        EXPECT_EQ(states[i].userTimeNs, olderStates[i].userTimeNs);
        statesWithUnknowns += states[i].unknownFacts != 0 ? 1 : 0;
      }
    }
  }
  // Makes sure that the loop really met the flagged states: without the count, a store that lost
  // the kernel task would pass.
  EXPECT_EQ(statesWithUnknowns, 2u);  // the kernel thread's two samples
}

// The report a golden file gives today is the one committed beside it. A
// deliberate change of the printer is reviewed as the diff of those texts,
// rewritten with hv_write_golden_files.
TEST(GoldenBinaryFormat, EveryGoldenFilePrintsItsExpectedReports) {
  // The last argument names the file of the current format version, so raising
  // kKvBinaryFormatVersion calls for a golden file of the new version.
  testsupport::ExpectGoldenFilesPrintTheirReports(kGoldenDir, golden::kBinaryFormatPrefix,
                                                  golden::kBinaryFormatSuffix,
                                                  GoldenPath(kKvBinaryFormatVersion));
}

}  // namespace
