// The telvar container pinned by golden files (tests/fixtures/golden): a raw
// capture file of a full and a delta capture is decoded and every field
// compared with the value written out here, so a change that the writer and
// the reader make together still fails; and the reports printed from it, as
// from any raw capture file, must not change unseen.
#include "platform/kestrom/Telvar.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/fixtures/golden/GoldenReports.h"
#include "tests/support/GoldenReportCheck.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace telvar;

// The golden files are read from the directory the build names in this macro, and the reports are
// looked for there too.
const std::string kGoldenDir = std::string(HALVORK_SOURCE_FIXTURES) + "/golden";

// The field test asks for version 2 by number, so it stays with that file when the format moves
// on; the report test passes kFormatVersion.
std::string GoldenPath(std::uint32_t version) {
  return kGoldenDir + "/" + golden::FileName(golden::kTelvarPrefix, version, golden::kTelvarSuffix);
}

// Two digits make one byte, so "a0a1" gives 0xa0 and 0xa1. An empty text gives no bytes, and an
// odd last digit is dropped by the loop's bound.
std::vector<std::uint8_t> Hex(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoul(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

// Builds an expected image with the UUID and build-id written as hex. The build-id's size is given
// on its own and not taken from the text, so the two have to be kept in step by hand.
ImageRecord Image(std::uint64_t base, std::uint64_t end, std::uint64_t bias, std::uint64_t text,
                  std::uint64_t textSize, std::uint64_t device, std::uint64_t inode, std::string_view uuid,
                  std::uint32_t flags, std::uint32_t buildIdSize, std::string_view buildId,
                  const char* path) {
  // The two byte arrays are not named here, so they start out zero and are filled below.
  ImageRecord image{.baseAddress = base,
                    .endAddress = end,
                    .loadBias = bias,
                    .textAddress = text,
                    .textSize = textSize,
                    .device = device,
                    .inode = inode,
                    .flags = flags,
                    .buildIdSize = buildIdSize,
                    .path = path};
  std::vector<std::uint8_t> uuidBytes = Hex(uuid);
  std::vector<std::uint8_t> buildIdBytes = Hex(buildId);
  // Nothing bounds these copies: the texts may give at most 16 bytes of UUID and 20 of build-id. A
  // shorter one fills the front and leaves zeros behind it, as the 8-byte build-id does with its
  // last 12 bytes.
  std::copy(uuidBytes.begin(), uuidBytes.end(), image.uuid);
  std::copy(buildIdBytes.begin(), buildIdBytes.end(), image.buildId);
  return image;
}

// The UUID is the first 16 bytes of the build-id. Text starts at the base and takes 0x1000000 of
// the 0x1400000 bytes between base and end, so a reader that mixes up the two extents is caught.
const ImageRecord kKernelImage =
    Image(0xffffffff81000000, 0xffffffff82400000, 0x1000000, 0xffffffff81000000, 0x1000000, 0, 0,
          "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf", kImageIsKernel | kImageHasBuildId, 20,
          "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3", "kernel");
// Here the text starts 0x1000 above the base and the bias is 0, unlike the kernel's, so base, text
// address and bias cannot stand in for one another. Neither of the two has a device or inode.
const ImageRecord kModuleImage =
    Image(0xffffffffc0100000, 0xffffffffc0130000, 0, 0xffffffffc0101000, 0x20000, 0, 0,
          "c0c1c2c3c4c5c6c7c8c9cacbcccdcecf", kImageIsModule | kImageHasBuildId, 20,
          "c0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3", "nvme");
// The frames expected in this image lie in its text, from 0x555500001000 up to 0x555500004000.
// Less the bias, 0x555500001234 becomes 0x1234, the address within the file.
const ImageRecord kAppImage =
    Image(0x555500000000, 0x555500006000, 0x555500000000, 0x555500001000, 0x3000, 0x803, 1001,
          "101112131415161718191a1b1c1d1e1f", kImageHasBuildId | kImageIsMainExecutable, 20,
          "101112131415161718191a1b1c1d1e1f20212223", "/nonexistent/golden/bin/golden-app");
// No build-id: the UUID is the file identity's.
const ImageRecord kPlainImage =
    Image(0x7f1000000000, 0x7f1000022000, 0x7f1000000000, 0x7f1000004000, 0x8000, 0x803, 1002,
          "176cf841bd34495915806771868b00ad", 0, 0, "", "/nonexistent/golden/lib/libplain.so");
// An 8-byte build-id, zero-padded.
const ImageRecord kShortIdImage =
    Image(0x7f2000000000, 0x7f2000003000, 0x7f2000000000, 0x7f2000001000, 0x1000, 0x803, 1004,
          "30313233343536370000000000000000", kImageHasBuildId, 8, "3031323334353637",
          "/nonexistent/golden/lib/libshort.so");
// Loaded with a bias of 0, so the addresses in its stack, such as 0x401234, are the file's own.
const ImageRecord kStoppedToolImage =
    Image(0x400000, 0x410000, 0, 0x401000, 0x8000, 0x803, 1003, "404142434445464748494a4b4c4d4e4f",
          kImageHasBuildId | kImageIsMainExecutable, 20, "404142434445464748494a4b4c4d4e4f50515253",
          "/nonexistent/golden/bin/stopped-tool");

// Both sets say that the user stack is absent, but they go with different shapes. Kernel threads
// have no user stack item at all, while the threads marked kNotWalked do have one, empty, whose
// stop gives the reason.
constexpr std::uint32_t kKernelIdle = kThreadIsKernel | kThreadIdle | kThreadUserStackAbsent;
constexpr std::uint32_t kNotWalked = kThreadIsMain | kThreadIdle | kThreadUserStackAbsent;

// Rows of the tables below, in the records' field order.
ProcessRecord Record(std::int32_t pid, std::int32_t parentPid, std::uint32_t uid, std::uint32_t flags,
                     std::uint64_t startTimeNs, std::uint64_t coalitionId, std::uint32_t threadCount,
                     std::uint32_t execCount, const char* name, const char* executablePath) {
  // The arguments are matched by position, and neighbours of like type can be swapped without a
  // complaint from the compiler, so a row must follow the field order exactly.
  return {.pid = pid,
          .parentPid = parentPid,
          .uid = uid,
          .flags = flags,
          .startTimeNs = startTimeNs,
          .coalitionId = coalitionId,
          .threadCount = threadCount,
          .execCount = execCount,
          .name = name,
          .executablePath = executablePath};
}

// Told apart from the process overload by its arguments, fifteen against ten. For the SCHED_OTHER
// and SCHED_BATCH rows the expected priority is 31 less the nice value: 26 for nice 5, 36 for nice
// -5. The SCHED_FIFO and SCHED_IDLE rows do not follow that rule.
ThreadRecord Record(std::uint64_t tid, std::uint32_t flags, char state, std::int32_t policy,
                    std::int32_t nice, std::uint32_t rtPriority, std::uint32_t priority,
                    std::uint64_t userTimeNs, std::uint64_t systemTimeNs, std::uint64_t runTimeNs,
                    std::uint64_t voluntarySwitches, std::uint64_t involuntarySwitches, std::int32_t lastCpu,
                    const char* name, const char* waitChannel) {
  // The run time is a value of its own and not the sum of user and system time: thread 4242 has
  // 1'250'000 where the other two add up to 1'200'000.
  return {.tid = tid,
          .flags = flags,
          .state = state,
          .policy = policy,
          .nice = nice,
          .rtPriority = rtPriority,
          .priority = priority,
          .userTimeNs = userTimeNs,
          .systemTimeNs = systemTimeNs,
          .runTimeNs = runTimeNs,
          .voluntarySwitches = voluntarySwitches,
          .involuntarySwitches = involuntarySwitches,
          .lastCpu = lastCpu,
          .name = name,
          .waitChannel = waitChannel};
}

// A thread with a user stack item (frames may be none: the stop says why)
// and, where given, a kernel stack.
Thread Walked(ThreadRecord record, UnwindStop stop, std::vector<std::uint64_t> user,
              std::vector<KernelFrame> kernel = {}) {
  // The stack item is marked present even when the frames are empty, as for thread 4245. Without
  // that mark its kVanished stop would have nothing to belong to.
  return {.record = std::move(record),
          .unchanged = false,
          .hasUserStack = true,
          .userStackStop = stop,
          .userStack = std::move(user),
          .kernelStack = std::move(kernel)};
}

// A kernel thread: no user stack item at all.
Thread KernelOnly(ThreadRecord record, std::vector<KernelFrame> kernel) {
  // With no item there is no stop to read, yet ExpectThread still compares the field, so kComplete
  // here is the value a decoded thread must hold when nothing set it.
  return {.record = std::move(record),
          .unchanged = false,
          .hasUserStack = false,
          .userStackStop = UnwindStop::kComplete,
          .userStack = {},
          .kernelStack = std::move(kernel)};
}

// Everything but the tid and the mark keeps its default, and ExpectThread compares those fields
// too. A decoder that gave an unchanged thread a name, a time or a stack would fail.
Thread Unchanged(std::uint64_t tid) {
  Thread thread;
  thread.record.tid = tid;
  thread.unchanged = true;
  return thread;
}

// An absent io differs from one full of zeros: the kernel's process passes nullopt, and the
// comparison insists that the decoded one has none either.
Process ProcessOf(ProcessRecord record, std::optional<IoStats> io, std::vector<ImageRecord> images,
                  std::vector<Thread> threads) {
  return {.record = std::move(record), .io = io, .images = std::move(images), .threads = std::move(threads)};
}

// Several rows use consecutive numbers, such as 11 to 17, so two counters exchanged in the decoder
// show up as a mismatch.
IoStats Io(std::uint64_t readChars, std::uint64_t writtenChars, std::uint64_t readSyscalls,
           std::uint64_t writeSyscalls, std::uint64_t readBytes, std::uint64_t writtenBytes,
           std::uint64_t cancelledWriteBytes) {
  return {.readChars = readChars,
          .writtenChars = writtenChars,
          .readSyscalls = readSyscalls,
          .writeSyscalls = writeSyscalls,
          .readBytes = readBytes,
          .writtenBytes = writtenBytes,
          .cancelledWriteBytes = cancelledWriteBytes};
}

// Each frame is address, offset and symbol, with the innermost function first and the system call
// entry last. The order is part of what is compared.
const std::vector<KernelFrame> kSelectFrames = {{0xffffffff81000110, 0x10, "do_select"},
                                                {0xffffffff81000200, 0x20, "entry_SYSCALL_64"}};
// Serves two threads: 77 in the full capture and 4244 in the delta, which was in io_schedule
// before.
const std::vector<KernelFrame> kPipeFrames = {{0xffffffff81000440, 0x40, "pipe_read"},
                                              {0xffffffff81000200, 0x20, "entry_SYSCALL_64"}};

// Every process kind and every user-stack ending.
//   process: pid, parent, uid, flags, start ns, coalition, threads, execs, name, path
//   thread:  tid, flags, state, policy, nice, rt priority, priority, user ns, system ns, run ns,
//            voluntary and involuntary switches, last cpu, name, wait channel
Kestrom FullCapture() {
  Kestrom k;
  // The three clocks hold different values, so one read in place of another is noticed. A
  // deltaTimestampNs of 0 goes with the full capture; the delta's names the moment it is measured
  // from.
  k.header = {.formatVersion = 2,
              .captureFlags = 0x0D21200B,
              .machAbsoluteNs = 100'000'000'000,
              .machContinuousNs = 110'000'000'000,
              .wallUnixNs = 1'788'307'200'000'000'000,
              .deltaTimestampNs = 0,
              .requestedPid = -1};
  // The full capture is the one with kernel images; the delta leaves the list empty, and the
  // comparison then requires that none were decoded.
  k.kernelImages = {kKernelImage, kModuleImage};
  // Compared by position, so processes and threads must stand in the order of the file. User
  // stacks run from the innermost frame outwards: thread 4242 starts at 0x7f1000004321 in
  // libplain.so and continues with two addresses in golden-app. The first kernel frame of thread 2
  // has address 0 and keeps just its offset and symbol.
  k.processes = {
      ProcessOf(Record(0, 0, 0, kProcessIsKernel, 0, 0, 2, 0, "kernel", ""), std::nullopt, {},
                {KernelOnly(Record(2, kKernelIdle, 'S', SCHED_OTHER, 0, 0, 31, 0, 1'200'000, 1'300'000, 40, 2,
                                   7, "kthreadd", "kthreadd"),
                            {{0, 0x3d, "kthreadd"}, {0xffffffff810a0000, 0x10, "ret_from_fork"}}),
                 KernelOnly(Record(12, kKernelIdle, 'I', SCHED_OTHER, 0, 0, 31, 0, 2'400'000, 2'500'000, 80,
                                   1, 0, "kworker/0:1", "worker_thread"),
                            {{0xffffffff81000550, 0x50, "worker_thread"}})}),
      ProcessOf(
          Record(4242, 1, 1000, kProcessHasCoalition, 95'000'000'000, 0x51, 5, 0, "golden-app",
                 "/nonexistent/golden/bin/golden-app"),
          Io(40960, 20480, 17, 9, 8192, 4096, 512), {kAppImage, kPlainImage, kShortIdImage},
          {Walked(Record(4242, kThreadIsMain | kThreadIdle, 'S', SCHED_OTHER, 0, 0, 31, 1'000'000, 200'000,
                         1'250'000, 12, 3, 1, "main", "do_select"),
                  UnwindStop::kComplete, {0x7f1000004321, 0x555500001234, 0x555500001100}, kSelectFrames),
           Walked(Record(4243, 0, 'R', SCHED_FIFO, 0, 50, 95, 5'000'000, 7'000, 5'100'000, 1, 30, 3, "worker",
                         ""),
                  UnwindStop::kTruncated, {0x555500002000, 0x555500001500}),
           Walked(Record(4244, kThreadIdle, 'D', SCHED_OTHER, 5, 0, 26, 300'000, 900'000, 1'200'000, 50, 4, 2,
                         "io", "io_schedule"),
                  UnwindStop::kUnwindError, {0x7f1000005000, 0x7f2000001010},
                  {{0xffffffff81000660, 0x60, "io_schedule"}}),
           Walked(Record(4245, kThreadVanished, 'X', SCHED_OTHER, 0, 0, 31, 10'000, 1'000, 11'000, 2, 0, 4,
                         "leaving", ""),
                  UnwindStop::kVanished, {}),
           Walked(Record(4246, kThreadIdle, 'S', SCHED_BATCH, -5, 0, 36, 20'000, 3'000, 23'000, 6, 1, 5,
                         "refused", "futex_wait_queue"),
                  UnwindStop::kNotStopped, {}, {{0xffffffff81000770, 0x70, "futex_wait_queue"}})}),
      ProcessOf(Record(77, 4242, 0, kProcessTraced | kProcessNotStopped, 80'000'000'000, 0, 1, 0,
                       "traced-tool", "/nonexistent/golden/bin/traced-tool"),
                Io(11, 12, 13, 14, 15, 16, 17), {},
                {Walked(Record(77, kNotWalked, 'S', SCHED_OTHER, 0, 0, 31, 70'000, 9'000, 79'000, 8, 0, 6,
                               "traced-tool", "pipe_read"),
                        UnwindStop::kTraced, {}, kPipeFrames)}),
      ProcessOf(Record(78, 1, 1000, kProcessSuspended, 81'000'000'000, 0, 1, 0, "stopped-tool",
                       "/nonexistent/golden/bin/stopped-tool"),
                Io(21, 22, 23, 24, 25, 26, 27), {kStoppedToolImage},
                {Walked(Record(78, kThreadIsMain | kThreadSuspended | kThreadIdle, 'T', SCHED_IDLE, 0, 0, 4,
                               30'000, 4'000, 34'000, 3, 1, 0, "stopped-tool", "do_signal_stop"),
                        UnwindStop::kComplete, {0x401234, 0x401100},
                        {{0xffffffff81000330, 0x30, "do_signal_stop"}})}),
      ProcessOf(Record(98, 4242, 1000, kProcessNotStopped, 96'000'000'000, 0, 1, 0, "golden-child",
                       "/nonexistent/golden/bin/golden-child"),
                Io(31, 32, 33, 34, 35, 36, 37), {},
                {Walked(Record(98, kNotWalked, 'S', SCHED_OTHER, 0, 0, 31, 5'000, 600, 5'600, 1, 0, 1,
                               "golden-child", "do_wait"),
                        UnwindStop::kSelf, {}, {{0xffffffff81000880, 0x80, "do_wait"}})}),
      ProcessOf(Record(99, 1, 0, kProcessNotStopped, 90'000'000'000, 0, 1, 0, "other-sampler",
                       "/nonexistent/golden/bin/other-sampler"),
                Io(41, 42, 43, 44, 45, 46, 47), {},
                {Walked(Record(99, kNotWalked, 'S', SCHED_OTHER, 0, 0, 31, 6'000, 700, 6'700, 2, 0, 2,
                               "other-sampler", "ptrace_stop"),
                        UnwindStop::kSampler, {}, {{0xffffffff81000990, 0x90, "ptrace_stop"}})})};
  return k;
}

// 100 ms later: threads that have not run are unchanged, the stopped process
// keeps its images, the traced one has executed another program.
Kestrom DeltaCapture() {
  Kestrom k;
  // The deltaTimestampNs equals the full capture's machAbsoluteNs, which ties the two together,
  // and each clock is 100'000'000 ns further on. The capture flags differ from the full capture's
  // in the single bit 0x40000.
  k.header = {.formatVersion = 2,
              .captureFlags = 0x0D25200B,
              .machAbsoluteNs = 100'100'000'000,
              .machContinuousNs = 110'100'000'000,
              .wallUnixNs = 1'788'307'200'100'000'000,
              .deltaTimestampNs = 100'000'000'000,
              .requestedPid = -1};
  // Processes 98 and 99 have no record here, and thread 4245, vanished in the full capture, is
  // gone, which brings golden-app from five threads to four. Process 77 keeps its pid and start
  // time while its execCount goes from 0 to 1. An empty image list has two readings: for 78 the
  // flag kProcessImagesUnchanged says to use the earlier ones, while 77 has no such flag and none
  // were recorded.
  k.processes = {
      ProcessOf(Record(0, 0, 0, kProcessIsKernel, 0, 0, 2, 0, "kernel", ""), std::nullopt, {},
                {Unchanged(2), KernelOnly(Record(12, kKernelIdle, 'I', SCHED_OTHER, 0, 0, 31, 0, 2'450'000,
                                                 2'550'000, 81, 1, 3, "kworker/0:1", "worker_thread"),
                                          {{0xffffffff81000550, 0x50, "worker_thread"}})}),
      ProcessOf(Record(4242, 1, 1000, kProcessHasCoalition, 95'000'000'000, 0x51, 4, 0, "golden-app",
                       "/nonexistent/golden/bin/golden-app"),
                Io(49152, 24576, 21, 11, 12288, 8192, 1024), {kAppImage, kPlainImage, kShortIdImage},
                {Unchanged(4242),
                 Walked(Record(4243, 0, 'R', SCHED_FIFO, 0, 50, 95, 5'090'000, 7'500, 5'190'000, 1, 33, 3,
                               "worker", ""),
                        UnwindStop::kComplete, {0x555500002100, 0x555500001500}),
                 Walked(Record(4244, kThreadIdle, 'S', SCHED_OTHER, 5, 0, 26, 310'000, 905'000, 1'215'000, 52,
                               4, 2, "io", "pipe_read"),
                        UnwindStop::kComplete, {0x7f1000005040, 0x7f2000001010}, kPipeFrames),
                 Unchanged(4246)}),
      ProcessOf(Record(77, 4242, 0, kProcessTraced | kProcessNotStopped, 80'000'000'000, 0, 1, 1,
                       "traced-next", "/nonexistent/golden/bin/traced-next"),
                Io(51, 52, 53, 54, 55, 56, 57), {},
                {Walked(Record(77, kNotWalked, 'S', SCHED_OTHER, -2, 0, 33, 1'000, 2'000, 3'000, 1, 1, 6,
                               "traced-next", "do_nanosleep"),
                        UnwindStop::kTraced, {},
                        {{0xffffffff81000aa0, 0xa0, "do_nanosleep"},
                         {0xffffffff81000200, 0x20, "entry_SYSCALL_64"}})}),
      ProcessOf(Record(78, 1, 1000, kProcessSuspended | kProcessImagesUnchanged, 81'000'000'000, 0, 1, 0,
                       "stopped-tool", "/nonexistent/golden/bin/stopped-tool"),
                Io(21, 22, 23, 24, 25, 26, 27), {}, {Unchanged(78)})};
  return k;
}

// Takes the decoded value first and the expected one second, as the helpers below do. The fields
// are compared one at a time so that a failure names the field, and the trace adds the path of the
// expected image.
void ExpectImage(const ImageRecord& a, const ImageRecord& e) {
  SCOPED_TRACE(e.path);
  EXPECT_EQ(a.baseAddress, e.baseAddress);
  EXPECT_EQ(a.endAddress, e.endAddress);
  EXPECT_EQ(a.loadBias, e.loadBias);
  EXPECT_EQ(a.textAddress, e.textAddress);
  EXPECT_EQ(a.textSize, e.textSize);
  EXPECT_EQ(a.device, e.device);
  EXPECT_EQ(a.inode, e.inode);
  // Copied into vectors because the arrays would otherwise decay and be compared as pointers,
  // which always differ.
  EXPECT_EQ(std::vector<std::uint8_t>(a.uuid, a.uuid + 16), std::vector<std::uint8_t>(e.uuid, e.uuid + 16));
  EXPECT_EQ(a.flags, e.flags);
  EXPECT_EQ(a.buildIdSize, e.buildIdSize);
  // The full 20 bytes are compared whatever buildIdSize says, so the padding after a short
  // build-id must be zero, and so must the whole array of an image without one.
  EXPECT_EQ(std::vector<std::uint8_t>(a.buildId, a.buildId + 20),
            std::vector<std::uint8_t>(e.buildId, e.buildId + 20));
  EXPECT_EQ(a.path, e.path);
}

// The size is asserted because the loop indexes both lists by the first one's length. A failed
// assertion leaves this helper alone; the caller carries on with its other checks.
void ExpectImages(const std::vector<ImageRecord>& actual, const std::vector<ImageRecord>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) ExpectImage(actual[i], expected[i]);
}

// An empty expected list is a check as well: it requires that no kernel stack was decoded, as for
// the running thread 4243.
void ExpectKernelFrames(const std::vector<KernelFrame>& actual, const std::vector<KernelFrame>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    EXPECT_EQ(actual[i].address, expected[i].address);
    EXPECT_EQ(actual[i].offset, expected[i].offset);
    EXPECT_EQ(actual[i].symbol, expected[i].symbol);
  }
}

// The fields are listed by hand, so one added to the record goes unchecked until it gets a line
// here. The trace uses the expected tid, which stays right even when the decoded one is wrong.
void ExpectThread(const Thread& a, const Thread& e) {
  SCOPED_TRACE("thread " + std::to_string(e.record.tid));
  const ThreadRecord& ar = a.record;
  const ThreadRecord& er = e.record;
  EXPECT_EQ(ar.tid, er.tid);
  EXPECT_EQ(ar.flags, er.flags);
  EXPECT_EQ(ar.state, er.state);
  EXPECT_EQ(ar.policy, er.policy);
  EXPECT_EQ(ar.nice, er.nice);
  EXPECT_EQ(ar.rtPriority, er.rtPriority);
  EXPECT_EQ(ar.priority, er.priority);
  EXPECT_EQ(ar.userTimeNs, er.userTimeNs);
  EXPECT_EQ(ar.systemTimeNs, er.systemTimeNs);
  EXPECT_EQ(ar.runTimeNs, er.runTimeNs);
  EXPECT_EQ(ar.voluntarySwitches, er.voluntarySwitches);
  EXPECT_EQ(ar.involuntarySwitches, er.involuntarySwitches);
  EXPECT_EQ(ar.lastCpu, er.lastCpu);
  EXPECT_EQ(ar.name, er.name);
  EXPECT_EQ(ar.waitChannel, er.waitChannel);
  EXPECT_EQ(a.unchanged, e.unchanged);
  EXPECT_EQ(a.hasUserStack, e.hasUserStack);
  // Compared even where there is no user stack, so a stop left over from the thread decoded before
  // would be caught.
  EXPECT_EQ(a.userStackStop, e.userStackStop);
  EXPECT_EQ(a.userStack, e.userStack);
  ExpectKernelFrames(a.kernelStack, e.kernelStack);
}

// The trace nests inside the one for the capture, and the threads' traces inside this one, so a
// failure tells capture, pid and tid.
void ExpectProcess(const Process& a, const Process& e) {
  SCOPED_TRACE("pid " + std::to_string(e.record.pid));
  const ProcessRecord& ar = a.record;
  const ProcessRecord& er = e.record;
  EXPECT_EQ(ar.pid, er.pid);
  EXPECT_EQ(ar.parentPid, er.parentPid);
  EXPECT_EQ(ar.uid, er.uid);
  EXPECT_EQ(ar.flags, er.flags);
  EXPECT_EQ(ar.startTimeNs, er.startTimeNs);
  EXPECT_EQ(ar.coalitionId, er.coalitionId);
  EXPECT_EQ(ar.threadCount, er.threadCount);
  EXPECT_EQ(ar.execCount, er.execCount);
  EXPECT_EQ(ar.name, er.name);
  EXPECT_EQ(ar.executablePath, er.executablePath);
  // Must come before the counters are read: with io expected but not decoded, a.io below would be
  // dereferenced while empty. A mismatch ends the check of this process, images and threads
  // included.
  ASSERT_EQ(a.io.has_value(), e.io.has_value());
  if (e.io) {
    EXPECT_EQ(a.io->readChars, e.io->readChars);
    EXPECT_EQ(a.io->writtenChars, e.io->writtenChars);
    EXPECT_EQ(a.io->readSyscalls, e.io->readSyscalls);
    EXPECT_EQ(a.io->writeSyscalls, e.io->writeSyscalls);
    EXPECT_EQ(a.io->readBytes, e.io->readBytes);
    EXPECT_EQ(a.io->writtenBytes, e.io->writtenBytes);
    EXPECT_EQ(a.io->cancelledWriteBytes, e.io->cancelledWriteBytes);
  }
  ExpectImages(a.images, e.images);
  // A missing or extra thread stops here, because from that point on the pairs would no longer
  // match and each would report false differences.
  ASSERT_EQ(a.threads.size(), e.threads.size());
  for (std::size_t i = 0; i < a.threads.size(); ++i) ExpectThread(a.threads[i], e.threads[i]);
}

// Compares one capture from the header down. The header is checked first and without stopping, so
// its differences are reported even when the number of processes is wrong.
void ExpectKestrom(const Kestrom& a, const Kestrom& e) {
  EXPECT_EQ(a.header.formatVersion, e.header.formatVersion);
  EXPECT_EQ(a.header.captureFlags, e.header.captureFlags);
  EXPECT_EQ(a.header.machAbsoluteNs, e.header.machAbsoluteNs);
  EXPECT_EQ(a.header.machContinuousNs, e.header.machContinuousNs);
  EXPECT_EQ(a.header.wallUnixNs, e.header.wallUnixNs);
  EXPECT_EQ(a.header.deltaTimestampNs, e.header.deltaTimestampNs);
  EXPECT_EQ(a.header.requestedPid, e.header.requestedPid);
  ExpectImages(a.kernelImages, e.kernelImages);
  ASSERT_EQ(a.processes.size(), e.processes.size());
  for (std::size_t i = 0; i < a.processes.size(); ++i) ExpectProcess(a.processes[i], e.processes[i]);
}

// Decodes the stored file in one go and holds the result against the two captures built above. The
// expected values do not pass through the writer, so they cannot shift along with it.
TEST(GoldenTelvar, Version2DecodesFieldByField) {
  const std::vector<std::uint8_t> bytes = golden::ReadBytes(GoldenPath(2));
  // An empty result ends the test here, rather than as a decoding error that would hide the cause.
  ASSERT_FALSE(bytes.empty());
  // The file starts as every raw capture file does, which is how readers know it.
  std::uint32_t type = 0;
  ASSERT_TRUE(PeekFirstItem(bytes.data(), bytes.size(), &type));
  // Written as a number and not as the format's own constant, since a changed constant would
  // otherwise agree with itself.
  EXPECT_EQ(type, 0x59A25807u);

  // One buffer holds both captures back to back, and decoding returns them in file order.
  StatusOr<std::vector<Kestrom>> kestroms = DecodeKestroms(bytes.data(), bytes.size());
  // The value may be used only once the status is known to be good; on failure the description of
  // the error is printed.
  ASSERT_TRUE(kestroms.ok()) << kestroms.status().describe();
  // Both entries are indexed below, the full capture as 0 and the delta as 1, so the count has to
  // be settled first.
  ASSERT_EQ(kestroms->size(), 2u);
  {
    SCOPED_TRACE("full capture");
    ExpectKestrom((*kestroms)[0], FullCapture());
  }
  {
    SCOPED_TRACE("delta capture");
    ExpectKestrom((*kestroms)[1], DeltaCapture());
  }
}

// The reports a raw capture file gives today are the ones committed beside
// it. A deliberate change of the printer or of how captures become samples
// is reviewed as the diff of those texts, rewritten with
// hv_write_golden_files.
TEST(GoldenTelvar, EveryGoldenFilePrintsItsExpectedReports) {
  // The directory, prefix and suffix describe the golden files of any version, while the last
  // argument is the path for the current one. Raising kFormatVersion therefore changes the file
  // name asked for here.
  testsupport::ExpectGoldenFilesPrintTheirReports(kGoldenDir, golden::kTelvarPrefix, golden::kTelvarSuffix,
                                                  GoldenPath(kFormatVersion));
}

}  // namespace
