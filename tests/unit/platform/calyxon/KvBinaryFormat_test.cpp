/*
 * Checks that a KvSampleStore written as a binary block reads back equal, and that damaged, cut or
 * wrongly sized blocks give no store. FrozenStore builds the sample data, Save appends its block
 * to text in a temporary file, and ExpectSameStore compares the original with the decoded store.
 * PayloadOf and BlockOf work one layer deeper: one inflates a block's payload, the other wraps an
 * altered payload in a header whose checksums hold, so that DecodeBlock has to judge the contents
 * themselves. Reseal writes that header and so spells out its layout, bytes 0 to 39. No state is
 * shared between the tests.
 */
#include "platform/calyxon/KvBinaryFormat.h"

#include <gtest/gtest.h>

#include <zlib.h>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/calyxon/KvSampleStore.h"
#include "tests/support/TestSupport.h"

namespace {

// Captures are placed at whole multiples of this, so sample times rise by one equal step from each
// capture to the next.
constexpr std::uint64_t kSecond = 1000000000ull;

// Several values are derived from the tid, so that threads swapped or mixed up by the format
// compare unequal: 4243 is odd and gives kRunning, 4243000 ns of user time and 42430 ns of system
// time, while 4242 and 2 give kUninterruptible.
KvCapturedThread Thread(std::uint64_t tid, std::vector<std::uint64_t> user, bool unchanged = false) {
  KvCapturedThread thread;
  thread.tid = tid;
  thread.unchanged = unchanged;
  thread.name = "thread-" + std::to_string(tid);
  thread.runState = tid % 2 ? KvThreadRunState::kRunning : KvThreadRunState::kUninterruptible;
  thread.userStackStop = KvUnwindStop::kError;
  thread.schedPolicy = 1;
  thread.priority = 70;
  thread.basePriority = 64;
  thread.cpu = 2;
  thread.userTimeNs = tid * 1000;
  thread.systemTimeNs = tid * 10;
  thread.waitChannel = "futex_wait";
  thread.userFrames = std::move(user);
  thread.kernelFrames = {0xffffffff81001000, 0xffffffff81002000};
  // Symbols and offsets run parallel to kernelFrames, so the three lists must keep the same
  // length: entry 0 is futex_wait + 0x10 for 0xffffffff81001000.
  thread.kernelSymbols = {"futex_wait", "do_syscall_64"};
  thread.kernelSymbolOffsets = {0x10, 0x20};
  return thread;
}

// A store with two samples of two processes, a delta thread, occasional data,
// a HID event and every event field set.
std::shared_ptr<KvSampleStore> FrozenStore(int captureCount = 2) {
  auto store = KvSampleStore::createForLiveSampling();
  std::vector<KvSampleCapture> captures(static_cast<std::size_t>(captureCount));
  for (int i = 0; i < captureCount; ++i) {
    KvSampleCapture& c = captures[i];
    c.machAbsTime = (10 + i) * kSecond;
    c.machContTime = (12 + i) * kSecond;
    c.wallTime = 1000.25 + i;
    KvCapturedImage kernel;
    kernel.path = "vmlinux";
    kernel.loadAddress = 0xffffffff81000000;
    kernel.size = 0x1000000;
    kernel.isKernel = true;
    c.kernelImages = {kernel};
    KvCapturedTask task;
    task.pid = 4242;
    task.parentPid = 1;
    task.uid = 1000;
    task.commandName = "fixture";
    task.executablePath = "/opt/fixture/bin/fixture";
    task.startTime = 900;
    // Only the second capture is suspended, so the task's states differ between samples and the
    // comparison of isPidSuspended has a change to find.
    task.suspended = i == 1;
    task.coalitionId = 77;
    task.hasLoadInfo = true;
    KvCapturedImage exe;
    exe.uuid = *KvUuid::FromString("0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9");
    exe.path = task.executablePath;
    exe.loadAddress = 0x555555554000;
    exe.size = 0x3000;
    exe.loadBias = 0x555555554000;
    exe.textAddress = 0x555555555000;
    exe.textSize = 0x1000;
    // Unlike exe, this image gets neither a uuid nor a load bias, so images with and without them
    // both go through the format.
    KvCapturedImage lib;
    lib.path = "/usr/lib/libfixture.so";
    lib.loadAddress = 0x7f0000000000;
    lib.size = 0x2000;
    lib.textAddress = 0x7f0000001000;
    lib.textSize = 0x800;
    task.images = {exe, lib};
    // In the second capture thread 4243 is marked unchanged, which makes its state there one
    // resolved from the earlier sample. RoundTripAfterTextGivesTheSameStore depends on this. With
    // a larger captureCount it is still only index 1 that is marked.
    task.threads = {Thread(4242, {0x555555555100, 0x555555555200}), Thread(4243, {0x555555555300}, i == 1)};
    c.tasks.push_back(task);
    // A task with pid 0, no images and a thread without user frames covers the empty lists of the
    // format.
    KvCapturedTask kernelTask;
    kernelTask.pid = 0;
    kernelTask.threads = {Thread(2, {})};
    c.tasks.push_back(kernelTask);
  }
  // EXPECT and not ASSERT, because a fatal gtest assertion returns without a value and does not
  // compile in a function that returns one.
  EXPECT_TRUE(store->addSampleCaptures(captures, true).ok());
  store->setTargetProcessId(4242);
  store->setTargetThreadId(4243);
  store->setTargetHIDEventMachAbs(11);
  store->setTargetHIDEventEndMachAbs(12);
  store->setReason("Slow response to HID event");
  store->setEvent("hang");
  store->setEventNote("note");
  // The range starts at a wall time and ends at a mach time, so timestamps that carry only one
  // kind of clock are stored as well.
  store->setEventTimeRange(KvTimeRange::timeRangeStart(
      KvTimestamp::timestampWithWallTime(1000), KvTimestamp::timestampWithMachAbsTime(0, 11, 0, 0, 0)));
  store->setSignature("sig");
  store->setExtraDuration(1.5);
  store->setDurationNote("dur");
  store->setStepsNote("10 MiB/step");
  store->setSanitizePaths(true);
  // The text holds the marker bytes and bytes that are not valid UTF-8, so it must be stored byte
  // for byte. In the literal, the H ends the \xC1 escape; a hex digit in its place would be taken
  // into the escape.
  store->setCustomOutput("custom\n\xFF\xC1HVKBF\xFE not a header");
  store->setActionTaken("none");
  store->setCpuUsed(1.25);
  store->setNumWakeups(9);
  store->setBytesWrittenLimit(1u << 30);
  store->setWriteLimitDuration(86400);
  store->setAttemptedSamplingInterval(0.01);
  store->setKestromsOnlyIncludeSpecificProcesses(true);
  store->setMachineArchitecture("x86_64");
  store->setHardwareModel("Test Machine");
  // The two page sizes differ on purpose of the comparison: were they equal, an encoder that
  // swapped the fields would still pass.
  store->setHwPageSize(4096);
  store->setVmPageSize(16384);
  store->setMachTimebase({125, 3});
  store->useVexonForUUIDFor("0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9");
  store->addAuxiliaryData(KvAuxiliaryData::create(KvTimestamp::timestampWithWallTime(1001), {{4242, {5, 6}}},
                                                  KvMemoryPressure{1, 2, 3, 4, 5, 6}));
  KvHIDEvent hid;
  hid.hidEventTimestamp = KvTimestamp::timestampWithMachAbsTime(0, 10.5, 0, 0, 0);
  hid.steps = {{4242, KvTimestamp::timestampWithMachAbsTime(0, 10.75, 0, 0, 0)}};
  store->addHIDEvent(hid);
  return store;
}

// Both pointers must be null or neither; two nulls count as equal. Times are compared exactly,
// without a tolerance, so a format that rounded them would fail. A failed ASSERT leaves only this
// helper, and the caller carries on.
void ExpectSameTimestamp(const std::shared_ptr<KvTimestamp>& a, const std::shared_ptr<KvTimestamp>& b) {
  ASSERT_EQ(a == nullptr, b == nullptr);
  if (!a) return;
  EXPECT_EQ(a->machAbsTime(), b->machAbsTime());
  EXPECT_EQ(a->machAbsTimeSeconds(), b->machAbsTimeSeconds());
  EXPECT_EQ(a->machContTime(), b->machContTime());
  EXPECT_EQ(a->wallTime(), b->wallTime());
  EXPECT_EQ(a->machTimebase(), b->machTimebase());
}

// Stacks are compared by value, since the two stores hold separate objects. Whether a stack is
// shared within one store is not seen here; the round-trip test checks that by pointer.
void ExpectSameStack(const std::shared_ptr<const KvStack>& a, const std::shared_ptr<const KvStack>& b) {
  ASSERT_EQ(a == nullptr, b == nullptr);
  if (a) {
    EXPECT_EQ(*a, *b);
  }
}

// Size checks that guard an index are ASSERTs, so a mismatch ends this comparison before an
// element out of range is read. The calling test goes on after that, with the failure recorded.
void ExpectSameStore(const KvSampleStore& a, const KvSampleStore& b) {
  EXPECT_EQ(a.numSamples(), b.numSamples());
  for (std::uint64_t i = 0; i < a.numSamples(); ++i)
    ExpectSameTimestamp(a.sampleTimestampAtIndex(i), b.sampleTimestampAtIndex(i));
  ExpectSameTimestamp(a.startTime(), b.startTime());
  ExpectSameTimestamp(a.endTime(), b.endTime());
  EXPECT_EQ(a.targetProcessId(), b.targetProcessId());
  EXPECT_EQ(a.targetThreadId(), b.targetThreadId());
  EXPECT_EQ(a.targetHIDEventMachAbs(), b.targetHIDEventMachAbs());
  EXPECT_EQ(a.targetHIDEventEndMachAbs(), b.targetHIDEventEndMachAbs());
  EXPECT_EQ(a.reason(), b.reason());
  EXPECT_EQ(a.event(), b.event());
  EXPECT_EQ(a.eventNote(), b.eventNote());
  // After this either both ranges exist or neither does, so testing only a's range below is enough
  // before both are dereferenced.
  ASSERT_EQ(a.eventTimeRange() == nullptr, b.eventTimeRange() == nullptr);
  if (a.eventTimeRange() != nullptr) {
    ExpectSameTimestamp(a.eventTimeRange()->startTime(), b.eventTimeRange()->startTime());
    ExpectSameTimestamp(a.eventTimeRange()->endTime(), b.eventTimeRange()->endTime());
  }
  EXPECT_EQ(a.signature(), b.signature());
  EXPECT_EQ(a.extraDuration(), b.extraDuration());
  EXPECT_EQ(a.durationNote(), b.durationNote());
  EXPECT_EQ(a.stepsNote(), b.stepsNote());
  EXPECT_EQ(a.sanitizePaths(), b.sanitizePaths());
  EXPECT_EQ(a.customOutput(), b.customOutput());
  EXPECT_EQ(a.actionTaken(), b.actionTaken());
  EXPECT_EQ(a.cpuUsed(), b.cpuUsed());
  EXPECT_EQ(a.numWakeups(), b.numWakeups());
  EXPECT_EQ(a.bytesWrittenLimit(), b.bytesWrittenLimit());
  EXPECT_EQ(a.writeLimitDuration(), b.writeLimitDuration());
  EXPECT_EQ(a.attemptedSamplingInterval(), b.attemptedSamplingInterval());
  EXPECT_EQ(a.kestromsOnlyIncludeSpecificProcesses(), b.kestromsOnlyIncludeSpecificProcesses());
  EXPECT_EQ(a.machineArchitecture(), b.machineArchitecture());
  EXPECT_EQ(a.hardwareModel(), b.hardwareModel());
  EXPECT_EQ(a.hwPageSize(), b.hwPageSize());
  EXPECT_EQ(a.vmPageSize(), b.vmPageSize());
  EXPECT_EQ(a.machTimebase(), b.machTimebase());
  EXPECT_EQ(a.vexonRequests(), b.vexonRequests());
  EXPECT_EQ(a.numUnresolvedUnchangedThreads(), b.numUnresolvedUnchangedThreads());

  ASSERT_EQ(a.hidEvents().size(), b.hidEvents().size());
  for (std::size_t i = 0; i < a.hidEvents().size(); ++i) {
    ExpectSameTimestamp(a.hidEvents()[i].hidEventTimestamp, b.hidEvents()[i].hidEventTimestamp);
    ASSERT_EQ(a.hidEvents()[i].steps.size(), b.hidEvents()[i].steps.size());
    EXPECT_EQ(a.hidEvents()[i].steps[0].pid, b.hidEvents()[i].steps[0].pid);
  }
  ASSERT_EQ(a.auxiliaryData().size(), b.auxiliaryData().size());
  for (std::size_t i = 0; i < a.auxiliaryData().size(); ++i) {
    EXPECT_EQ(a.auxiliaryData()[i]->usageByPid(), b.auxiliaryData()[i]->usageByPid());
    EXPECT_EQ(a.auxiliaryData()[i]->memoryPressure(), b.auxiliaryData()[i]->memoryPressure());
  }
  ASSERT_EQ(a.kernelImages().size(), b.kernelImages().size());

  auto tasksA = a.tasksByPid();
  auto tasksB = b.tasksByPid();
  // Equal sizes, together with finding each pid of a in b, mean that both stores hold exactly the
  // same pids.
  ASSERT_EQ(tasksA.size(), tasksB.size());
  for (const auto& [pid, ta] : tasksA) {
    // Adds the pid to the messages of failures in this iteration, which would otherwise not tell
    // which task differed.
    SCOPED_TRACE(pid);
    ASSERT_EQ(tasksB.count(pid), 1u);
    const auto& tb = tasksB.at(pid);
    EXPECT_EQ(ta->name(), tb->name());
    EXPECT_EQ(ta->mainBinaryPath(), tb->mainBinaryPath());
    EXPECT_EQ(ta->parentPid(), tb->parentPid());
    EXPECT_EQ(ta->uid(), tb->uid());
    EXPECT_EQ(ta->startTime(), tb->startTime());
    EXPECT_EQ(ta->coalitionId(), tb->coalitionId());
    EXPECT_EQ(ta->footprintBytes(), tb->footprintBytes());
    EXPECT_EQ(ta->numSamples(), tb->numSamples());
    auto imagesA = ta->images();
    auto imagesB = tb->images();
    ASSERT_EQ(imagesA.size(), imagesB.size());
    for (std::size_t i = 0; i < imagesA.size(); ++i) {
      EXPECT_EQ(imagesA[i]->uuid, imagesB[i]->uuid);
      EXPECT_EQ(imagesA[i]->path, imagesB[i]->path);
      EXPECT_EQ(imagesA[i]->name, imagesB[i]->name);
      EXPECT_EQ(imagesA[i]->loadAddress, imagesB[i]->loadAddress);
      EXPECT_EQ(imagesA[i]->size, imagesB[i]->size);
      EXPECT_EQ(imagesA[i]->loadBias, imagesB[i]->loadBias);
      EXPECT_EQ(imagesA[i]->textAddress, imagesB[i]->textAddress);
      EXPECT_EQ(imagesA[i]->isKernel, imagesB[i]->isKernel);
    }
    auto statesA = ta->taskStates();
    auto statesB = tb->taskStates();
    ASSERT_EQ(statesA.size(), statesB.size());
    for (std::size_t i = 0; i < statesA.size(); ++i) {
      EXPECT_EQ(statesA[i].startSampleIndex(), statesB[i].startSampleIndex());
      EXPECT_EQ(statesA[i].endSampleIndex(), statesB[i].endSampleIndex());
      EXPECT_EQ(statesA[i].isPidSuspended(), statesB[i].isPidSuspended());
    }
    auto threadsA = ta->threads();
    auto threadsB = tb->threads();
    ASSERT_EQ(threadsA.size(), threadsB.size());
    // Both stores stay locked while the threads' state lists are read. The locks end with this
    // iteration and are taken again for the next task.
    auto lockA = a.lock();
    auto lockB = b.lock();
    for (std::size_t i = 0; i < threadsA.size(); ++i) {
      EXPECT_EQ(threadsA[i]->threadId(), threadsB[i]->threadId());
      EXPECT_EQ(threadsA[i]->name(), threadsB[i]->name());
      EXPECT_EQ(threadsA[i]->isMainThread(), threadsB[i]->isMainThread());
      const auto& sa = threadsA[i]->states();
      const auto& sb = threadsB[i]->states();
      ASSERT_EQ(sa.size(), sb.size());
      for (std::size_t j = 0; j < sa.size(); ++j) {
        EXPECT_EQ(sa[j].sampleIndex, sb[j].sampleIndex);
        EXPECT_EQ(sa[j].runState, sb[j].runState);
        EXPECT_EQ(sa[j].userStackStop, sb[j].userStackStop);
        EXPECT_EQ(sa[j].schedPolicy, sb[j].schedPolicy);
        EXPECT_EQ(sa[j].priority, sb[j].priority);
        EXPECT_EQ(sa[j].basePriority, sb[j].basePriority);
        EXPECT_EQ(sa[j].resolvedFromEarlierSample, sb[j].resolvedFromEarlierSample);
        EXPECT_EQ(sa[j].cpu, sb[j].cpu);
        EXPECT_EQ(sa[j].userTimeNs, sb[j].userTimeNs);
        EXPECT_EQ(sa[j].systemTimeNs, sb[j].systemTimeNs);
        EXPECT_EQ(sa[j].waitChannel == nullptr, sb[j].waitChannel == nullptr);
        // The line above has already compared presence, so when a has a wait channel and b has
        // none the failure is recorded there. The pointers belong to different stores, hence the
        // comparison of the texts they point to.
        if (sa[j].waitChannel) {
          EXPECT_EQ(*sa[j].waitChannel, *sb[j].waitChannel);
        }
        ExpectSameStack(sa[j].userStack, sb[j].userStack);
        ExpectSameStack(sa[j].kernelStack, sb[j].kernelStack);
      }
    }
  }
}

// Copies by iterator and not as a C string, so zero bytes inside a block are kept and do not end
// the copy.
std::vector<std::uint8_t> Bytes(const std::string& text) {
  return {text.begin(), text.end()};
}

// Returns the file's contents, so the temporary directory can go away with this call. The block is
// written to the same open stream as the text, which is the way a report gets its block appended.
std::string Save(const KvSampleStore& store, const std::string& before) {
  testsupport::TempDir dir;
  std::string path = dir.file("report.txt");
  std::FILE* stream = std::fopen(path.c_str(), "w");
  EXPECT_NE(stream, nullptr);
  std::fputs(before.c_str(), stream);
  EXPECT_TRUE(store.saveBinaryFormatToStream(stream));
  // Closing must come before reading back: until then stdio may still hold the end of the block in
  // its buffer, and the file would look cut.
  std::fclose(stream);
  return testsupport::ReadFile(path);
}

// Contains the marker followed by plain words where a header would have its version and sizes, so
// finding the marker alone must not count as finding a block. It has no zero byte, so strlen
// covers all of it.
const char kReportText[] =
    "Report Version:     40\n"
    "Command:            fixture\n"
    "Custom output:      tool text \xFF\xC1HVKBF\xFE with a forged marker\n\n";

TEST(KvBinaryFormat, RoundTripAfterTextGivesTheSameStore) {
  auto store = FrozenStore();
  std::string file = Save(*store, kReportText);
  ASSERT_EQ(file.compare(0, std::strlen(kReportText), kReportText), 0);  // appended, text untouched

  testsupport::TempDir dir;
  ASSERT_TRUE(testsupport::WriteFile(dir.file("r.txt"), file));
  auto loaded = KvSampleStore::sampleStoreForHalvorkFile(dir.file("r.txt").c_str());
  ASSERT_NE(loaded, nullptr);
  ExpectSameStore(*store, *loaded);
  // The delta thread's repeated stack is still one object after loading.
  auto thread = loaded->tasksByPid().at(4242)->threadWithId(4243);
  auto lock = loaded->lock();
  ASSERT_EQ(thread->states().size(), 2u);
  EXPECT_TRUE(thread->states()[1].resolvedFromEarlierSample);
  // Comparing the shared pointers compares addresses, which is stricter than ExpectSameStack: two
  // equal but separate stacks would fail here.
  EXPECT_EQ(thread->states()[0].userStack, thread->states()[1].userStack);
  // A loaded store is a file store: it does not inspect live processes.
  EXPECT_EQ(loaded->dataGatheringOptions() & kKvLiveInspectionOptions, 0u);
  EXPECT_EQ(loaded->dataGatheringOptions() & kKvSymbolicationOptions,
            store->dataGatheringOptions() & kKvSymbolicationOptions);
  // Saving the loaded store again gives the same bytes.
  loaded->setDataGatheringOptions(store->dataGatheringOptions());
  // Loading drops the live inspection options, so the original's options are copied over first and
  // cannot be a reason for the bytes to differ.
  EXPECT_EQ(KvBinaryFormat::Encode(*loaded), KvBinaryFormat::Encode(*store));
}

// A store keeps a state per thread and sample: read back, those lists hold
// exactly their states, with no room left over from growing them.
TEST(KvBinaryFormat, LoadedThreadStatesHoldNoGrowthSlack) {
  // 300 is not a power of two, so a list grown by doubling would end with room for 512 states and
  // fail the capacity check.
  auto store = FrozenStore(300);
  auto loaded = KvBinaryFormat::Scan(Bytes(Save(*store, "")));
  ASSERT_NE(loaded, nullptr);
  ExpectSameStore(*store, *loaded);
  auto lock = loaded->lock();
  std::size_t states = 0;
  for (const auto& [pid, task] : loaded->tasksByPid()) {
    for (const auto& thread : task->threads()) {
      states += thread->states().size();
      EXPECT_EQ(thread->states().capacity(), thread->states().size()) << "thread " << thread->threadId();
    }
  }
  // Without this the test would also pass if the loops had found no threads or states to look at.
  EXPECT_GE(states, 300u);
}

TEST(KvBinaryFormat, EmptyStoreRoundTrips) {
  auto store = KvSampleStore::createForFileParsing();
  std::string file = Save(*store, "");
  auto loaded = KvBinaryFormat::Scan(Bytes(file));
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->numSamples(), 0u);
  // A store with no samples must come back with its unset values intact: -1 for the target process
  // and no start time, not a zero in their place.
  EXPECT_EQ(loaded->targetProcessId(), -1);
  EXPECT_EQ(loaded->startTime(), nullptr);
}

TEST(KvBinaryFormat, ForgedMarkersAndPlantedCopiesInTheTextAreSkipped) {
  auto store = FrozenStore();
  // A whole intact block of another store planted in the text before the real one.
  auto planted = KvSampleStore::createForFileParsing();
  planted->setEvent("planted");
  std::vector<std::uint8_t> plantedBlock = KvBinaryFormat::Encode(*planted);
  // The 60 filler bytes reach past the 40 bytes that the header fields take, so this marker has to
  // be refused for what follows it, not because the data ends too soon.
  std::string text = std::string(kReportText) + "\xFF\xC1HVKBF\xFE" + std::string(60, 'x') + "\n" +
                     std::string(plantedBlock.begin(), plantedBlock.end()) + "\n";
  std::string file = Save(*store, text);
  auto loaded = KvBinaryFormat::Scan(Bytes(file));
  ASSERT_NE(loaded, nullptr);
  // FrozenStore sets the event to "hang" and the other store to "planted", so the event tells
  // which block was decoded.
  EXPECT_EQ(loaded->event(), "hang");
  EXPECT_EQ(loaded->numSamples(), 2u);
  // Only the planted block and text around it: that one is what the file holds.
  auto onlyPlanted = KvBinaryFormat::Scan(Bytes(text));
  ASSERT_NE(onlyPlanted, nullptr);
  EXPECT_EQ(onlyPlanted->event(), "planted");
}

TEST(KvBinaryFormat, DamagedCopiesAreRefused) {
  auto store = FrozenStore();
  std::vector<std::uint8_t> block = KvBinaryFormat::Encode(*store);
  // The offsets below go up to header size + 7, so the block has to be longer than that for each
  // of them to exist.
  ASSERT_GT(block.size(), kKvBinaryFormatHeaderSize + 16);
  auto refuse = [](std::vector<std::uint8_t> bytes, const std::string& what) {
    EXPECT_EQ(KvBinaryFormat::Scan(bytes), nullptr) << what;
  };
  // A flipped bit anywhere: marker, version, sizes, checksums, payload.
  for (std::size_t offset : {std::size_t{0}, std::size_t{8}, std::size_t{12}, std::size_t{16},
                             std::size_t{24}, std::size_t{32}, std::size_t{36}, kKvBinaryFormatHeaderSize,
                             kKvBinaryFormatHeaderSize + 7, block.size() / 2, block.size() - 1}) {
    auto bytes = block;
    // XOR with a single bit always changes the byte, whatever it held. The checksums are left as
    // they were, so they no longer match. By Reseal's layout the offsets 8, 12, 16, 24, 32 and 36
    // are the first bytes of the header's fields.
    bytes[offset] ^= 0x04;
    refuse(bytes, "flipped byte at " + std::to_string(offset));
  }
  // 0 and 7 are shorter than the 8-byte marker, header size - 1 breaks off inside the header, the
  // full header size leaves no compressed bytes, and the last case lacks a single byte.
  for (std::size_t length : {std::size_t{0}, std::size_t{7}, kKvBinaryFormatHeaderSize - 1,
                             kKvBinaryFormatHeaderSize, block.size() / 2, block.size() - 1}) {
    refuse({block.begin(), block.begin() + static_cast<std::ptrdiff_t>(length)},
           "cut at " + std::to_string(length));
  }
  // A later version, or none, with a header whose own checksum is right.
  for (std::uint8_t version : {static_cast<std::uint8_t>(kKvBinaryFormatVersion + 1), std::uint8_t{0}}) {
    auto bytes = block;
    // The version is stored low byte first at offset 8, so changing this one byte is enough for
    // these small numbers.
    bytes[8] = version;
    // The header checksum covers bytes 0 to 35 and is stored behind them. It is computed again so
    // that the refusal comes from the version and not from a checksum that no longer fits.
    std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, bytes.data(), 36));
    for (int i = 0; i < 4; ++i) bytes[36 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
    refuse(bytes, "version " + std::to_string(version));
  }
  // An intact copy is still found after the damaged ones.
  auto damaged = block;
  damaged[block.size() / 2] ^= 1;
  damaged.insert(damaged.end(), block.begin(), block.end());
  // The scan must not give up at the first marker: the copy it belongs to is refused, and the
  // intact one starts right behind it.
  EXPECT_NE(KvBinaryFormat::Scan(damaged), nullptr);
}

// The payload of a block, inflated.
std::vector<std::uint8_t> PayloadOf(const std::vector<std::uint8_t>& block) {
  uLongf size = 0;
  // Reads the payload size from bytes 24 to 31, low byte first, by starting at the highest byte: a
  // field of 10 27 00 00 00 00 00 00 ends as 0x27, then 0x2710, which is 10000.
  for (int i = 7; i >= 0; --i) size = (size << 8) | block[24 + i];
  std::vector<std::uint8_t> payload(size);
  // On entry size is the room in the buffer, and uncompress sets it to the bytes produced. A block
  // whose header claims too little fails here with an error and does not overrun the buffer.
  EXPECT_EQ(uncompress(payload.data(), &size, block.data() + kKvBinaryFormatHeaderSize,
                       static_cast<uLong>(block.size() - kKvBinaryFormatHeaderSize)),
            Z_OK);
  return payload;
}

// Fills in a block's header for its compressed bytes and a claimed payload
// size, with checksums that hold.
void Reseal(std::vector<std::uint8_t>& block, std::uint64_t claimedPayloadSize) {
  // The block must already have room for the header, with the compressed bytes behind it. On a
  // shorter one this unsigned subtraction would wrap to a huge size.
  const std::uint64_t compressedSize = block.size() - kKvBinaryFormatHeaderSize;
  // Writes a number low byte first: 0x0102 in 4 bytes becomes 02 01 00 00.
  auto put = [&block](std::size_t offset, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) block[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
  };
  std::memcpy(block.data(), kKvBinaryFormatMarker, sizeof kKvBinaryFormatMarker);
  put(8, kKvBinaryFormatVersion, 4);
  put(12, kKvBinaryFormatHeaderSize, 4);
  put(16, compressedSize, 8);
  put(24, claimedPayloadSize, 8);
  put(32, crc32(0, block.data() + kKvBinaryFormatHeaderSize, static_cast<uInt>(compressedSize)), 4);
  // Must stay the last write: it covers bytes 0 to 35, which include the sizes and the checksum of
  // the compressed bytes written just above.
  put(36, crc32(0, block.data(), 36), 4);
}

// A block around any payload, with a header and checksums that hold.
std::vector<std::uint8_t> BlockOf(const std::vector<std::uint8_t>& payload) {
  uLongf compressedSize = compressBound(static_cast<uLong>(payload.size()));
  std::vector<std::uint8_t> block(kKvBinaryFormatHeaderSize + compressedSize);
  EXPECT_EQ(compress(block.data() + kKvBinaryFormatHeaderSize, &compressedSize, payload.data(),
                     static_cast<uLong>(payload.size())),
            Z_OK);
  // compressBound gave only an upper limit, and compress has set the real length. The spare room
  // has to go before Reseal, which takes the compressed size from the block's length and would
  // count the slack as data.
  block.resize(kKvBinaryFormatHeaderSize + compressedSize);
  Reseal(block, payload.size());
  return block;
}

// The compressed stream must hold exactly the payload its header claims and
// end with the compressed bytes, though the payload read so far makes a
// whole store and every checksum holds.
TEST(KvBinaryFormat, AStreamThatIsNotExactlyTheClaimedPayloadIsRefused) {
  const std::vector<std::uint8_t> payload = PayloadOf(KvBinaryFormat::Encode(*FrozenStore()));
  // The payload wrapped again without a change must decode, so the refusals below are due to the
  // changes and not to BlockOf.
  ASSERT_NE(KvBinaryFormat::DecodeBlock(BlockOf(payload), nullptr), nullptr);
  std::vector<std::uint8_t> longer = payload;
  longer.push_back(0);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> block;
    std::uint64_t claimed;
  };
  // With a payload of N bytes, the first case inflates to N + 1 and claims N, the second inflates
  // to N and claims N + 1, and the third has the right payload with one byte added after the
  // stream.
  std::vector<Case> cases = {
      {"a byte more inflates than claimed", BlockOf(longer), payload.size()},
      {"a byte less inflates than claimed", BlockOf(payload), payload.size() + 1},
      {"a byte follows the stream", BlockOf(payload), payload.size()},
  };
  cases[2].block.push_back(0);
  for (Case& c : cases) {
    // Runs after the extra byte is added, so the third case's compressed size and checksum include
    // that byte and only the end of the stream gives it away.
    Reseal(c.block, c.claimed);
    EXPECT_EQ(KvBinaryFormat::DecodeBlock(c.block, nullptr), nullptr) << c.what;
  }
}

// A payload cut anywhere, though intact as a block, gives no store: each
// record that breaks off leaves nothing half-read behind.
TEST(KvBinaryFormat, EveryCutOfThePayloadIsRefused) {
  std::vector<std::uint8_t> payload = PayloadOf(KvBinaryFormat::Encode(*FrozenStore()));
  ASSERT_NE(KvBinaryFormat::DecodeBlock(BlockOf(payload), nullptr), nullptr);
  // Cut 0 is an empty payload, and the last cut lacks one byte. BlockOf claims the shortened size
  // each time, so sizes and checksums agree and only the decoding of the records can refuse it.
  for (std::size_t cut = 0; cut < payload.size(); ++cut) {
    std::vector<std::uint8_t> part(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(cut));
    EXPECT_EQ(KvBinaryFormat::DecodeBlock(BlockOf(part), nullptr), nullptr) << "cut at " << cut;
  }
}

// The payload goes to the compressor in pieces as it is encoded; the block
// must be the one that compressing the whole payload at once gives, so that
// a saved report does not depend on where the pieces were cut. Read back a
// window at a time, it gives the same store, a text longer than a window
// among it.
TEST(KvBinaryFormat, APayloadCompressedInPiecesIsThePayloadCompressedWhole) {
  auto store = KvSampleStore::createForFileParsing();
  store->setCustomOutput(std::string(3u << 20, 'x'));
  std::vector<KvSampleCapture> captures(1500);
  std::uint64_t address = 0x7f0000000000;
  for (std::size_t i = 0; i < captures.size(); ++i) {
    captures[i].machAbsTime = (10 + i) * kSecond;
    captures[i].wallTime = 1000.0 + static_cast<double>(i);
    KvCapturedTask task;
    task.pid = 4242;
    for (std::uint64_t tid = 4242; tid < 4246; ++tid) {
      std::vector<std::uint64_t> frames(64);
      // The address carries on across threads and captures: 1500 * 4 * 64 = 384000 steps of about
      // 2.65e9 add up to about 1.02e15, far below 2^64, so no address comes up twice. Repeated
      // stacks could be shared and would leave the payload smaller.
      for (std::uint64_t& frame : frames) frame = address += 0x9E3779B1;  // a distinct stack each time
      task.threads.push_back(Thread(tid, std::move(frames)));
    }
    captures[i].tasks.push_back(std::move(task));
  }
  ASSERT_TRUE(store->addSampleCaptures(captures, true).ok());
  const std::vector<std::uint8_t> block = KvBinaryFormat::Encode(*store);
  const std::vector<std::uint8_t> payload = PayloadOf(block);
  ASSERT_GT(payload.size(), 1u << 20);  // a few pieces
  // BlockOf compresses in one call at zlib's default level. Another level, or a flush between
  // pieces, could change the compressed bytes even though they inflate to the same payload.
  EXPECT_TRUE(BlockOf(payload) == block);
  auto loaded = KvBinaryFormat::DecodeBlock(block, nullptr);
  ASSERT_NE(loaded, nullptr);
  ExpectSameStore(*store, *loaded);
}

// A step so large that adding it wraps around (2^64 - 1, one back) must not
// pass for a small one: whatever one-byte number of the payload it takes the
// place of, a store that still decodes has each thread's states in rising
// order. (Three samples, so a third state has an index to wrap back to.)
TEST(KvBinaryFormat, HugeStepsCannotWrapAThreadStateBack) {
  std::vector<std::uint8_t> payload = PayloadOf(KvBinaryFormat::Encode(*FrozenStore(3)));
  // Seven bits to a byte, lowest first, with the high bit meaning that more follows: nine times
  // 0xFF gives 63 one bits, and the final 0x01 adds bit 63. Added to index 1, the number wraps to
  // 0.
  const std::vector<std::uint8_t> wrapsBackOne = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
  for (std::size_t at = 0; at < payload.size(); ++at) {
    // A byte below 0x80 can also be a character of a text or the last byte of a longer number.
    // Those are replaced too, which only adds more malformed payloads to try.
    if (payload[at] >= 0x80) continue;  // not a one-byte number
    std::vector<std::uint8_t> forged(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(at));
    forged.insert(forged.end(), wrapsBackOne.begin(), wrapsBackOne.end());
    // The + 1 leaves out the replaced byte, so each forged payload is 9 bytes longer than the
    // original.
    forged.insert(forged.end(), payload.begin() + static_cast<std::ptrdiff_t>(at) + 1, payload.end());
    std::shared_ptr<KvSampleStore> store = KvBinaryFormat::DecodeBlock(BlockOf(forged), nullptr);
    // Refusing the payload is a right answer as well; only a store that was accepted has to prove
    // its order.
    if (!store) continue;
    for (const std::shared_ptr<KvTask>& task : store->allTasks()) {
      for (const std::shared_ptr<KvThread>& thread : task->threads()) {
        const std::vector<KvThreadState>& states = thread->states();
        for (std::size_t i = 1; i < states.size(); ++i) {
          // Strictly less, so two states of one thread for the same sample fail as well as a step
          // back.
          EXPECT_LT(states[i - 1].sampleIndex, states[i].sampleIndex) << "number at " << at;
        }
      }
    }
  }
}

TEST(KvBinaryFormat, FilesWithoutABlockGiveNoStore) {
  testsupport::TempDir dir;
  // This text contains the marker bytes, so the lookup through a file has to pass over them too
  // and still find no block.
  ASSERT_TRUE(testsupport::WriteFile(dir.file("text.txt"), kReportText));
  ASSERT_TRUE(testsupport::WriteFile(dir.file("empty.txt"), ""));
  for (const std::string& path :
       {dir.file("text.txt"), dir.file("empty.txt"), dir.file("missing"), dir.path()}) {
    EXPECT_EQ(KvSampleStore::sampleStoreForHalvorkFile(path.c_str()), nullptr) << path;
  }
  // A null path is answered with a null store, like a file that cannot be read.
  EXPECT_EQ(KvSampleStore::sampleStoreForHalvorkFile(nullptr), nullptr);
}

TEST(KvBinaryFormat, WriteFailureAnswersFalse) {
  auto store = FrozenStore();
  // On Linux /dev/full can be opened, but writes to it fail for lack of space. As stdio buffers,
  // the error may show only when the buffer is flushed, so a save that did not look that far would
  // wrongly answer true.
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  EXPECT_FALSE(store->saveBinaryFormatToStream(full));
  // The save leaves the stream open even when it fails; closing it is up to the caller, here as in
  // Save.
  std::fclose(full);
  // Here the device would take the data, but the stream is open for reading only, so the write
  // fails in stdio itself.
  std::FILE* readOnly = std::fopen("/dev/null", "r");
  ASSERT_NE(readOnly, nullptr);
  EXPECT_FALSE(store->saveBinaryFormatToStream(readOnly));
  std::fclose(readOnly);
  EXPECT_FALSE(store->saveBinaryFormatToStream(nullptr));
}

}  // namespace
