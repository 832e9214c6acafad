/*
 * Checks the telvar container format by writing containers in memory and reading them back with
 * the decoding functions. SampleContainer supplies the well-formed bytes: one test compares the
 * decoded fields with what was written, one joins two containers and splits them again, and one
 * cuts, extends and corrupts them, beside small containers whose items are in a wrong order or
 * have a wrong payload. Order matters because a stack belongs to the thread before it and a thread
 * to the process before it. The priority table at the end stands apart and needs no container.
 */
#include "platform/kestrom/Telvar.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace telvar;

// One container with every record kind, the way a capture writes it.
std::vector<std::uint8_t> SampleContainer(int pid) {
  std::vector<std::uint8_t> bytes;
  Writer writer(bytes);
  CaptureHeader header;
  header.captureFlags = 0x0DA1200B;
  header.machAbsoluteNs = 111;
  header.machContinuousNs = 222;
  // 978307200 is the Unix time in seconds of 1 January 2001 UTC, so this lies half a second past
  // it and WallSeconds2001 must give 0.5.
  header.wallUnixNs = 978307200ull * 1000000000ull + 500000000ull;
  header.deltaTimestampNs = 99;
  header.requestedPid = pid;
  writer.beginKestrom(header);
  ImageRecord kernel;
  kernel.flags = kImageIsKernel | kImageHasBuildId;
  kernel.path = "kernel";
  kernel.buildIdSize = 20;
  // Each byte holds its own index, so a build id that was shifted or cut short shows up when byte
  // 19 is compared with 19.
  for (int i = 0; i < 20; ++i) kernel.buildId[i] = static_cast<std::uint8_t>(i);
  writer.addKernelImage(kernel);
  ProcessRecord process;
  process.pid = pid;
  process.parentPid = 1;
  process.uid = 1000;
  process.flags = kProcessSuspended;
  process.startTimeNs = 5;
  // Matches the two thread items below: one full record and one marked unchanged.
  process.threadCount = 2;
  process.execCount = 3;
  process.name = "with space";
  process.executablePath = "/usr/bin/x";
  writer.addProcess(process);
  IoStats io;
  io.readBytes = 4096;
  writer.addProcessIo(io);
  ImageRecord image;
  image.baseAddress = 0x1000;
  image.loadBias = 0x1000;
  image.uuid[15] = 0xEE;
  image.path = "/usr/lib/libx.so";
  writer.addImage(image);
  ThreadRecord thread;
  thread.tid = static_cast<std::uint64_t>(pid);
  thread.flags = kThreadIsMain;
  thread.state = 'S';
  thread.policy = SCHED_OTHER;
  thread.priority = 31;
  thread.name = "main";
  thread.waitChannel = "pipe_read";
  writer.addThread(thread);
  // Both stacks attach to the thread just added, so they have to be written before
  // addThreadUnchanged; a stack following an unchanged thread is refused.
  writer.addUserStack({0x1010, 0x1020, 0x1030}, UnwindStop::kUnwindError);
  writer.addKernelStack({{0, 0x3d, "do_sys_poll"}, {0xffffffff81000000ull, 4, "entry"}});
  writer.addThreadUnchanged(static_cast<std::uint64_t>(pid) + 1);
  // The decoder must step over a type it does not know: the round trip still has to succeed and
  // consume the whole buffer.
  writer.addItem(0x7777, 0, "future", 6);  // a later writer's item type
  writer.endKestrom();
  return bytes;
}

TEST(Telvar, RoundTripsEveryRecord) {
  auto bytes = SampleContainer(42);
  std::size_t consumed = 0;
  auto kestrom = DecodeKestrom(bytes.data(), bytes.size(), &consumed);
  ASSERT_TRUE(kestrom) << kestrom.status().describe();
  EXPECT_EQ(consumed, bytes.size());
  EXPECT_EQ(kestrom->header.captureFlags, 0x0DA1200Bu);
  EXPECT_EQ(kestrom->header.machAbsoluteNs, 111u);
  EXPECT_EQ(kestrom->header.machContinuousNs, 222u);
  EXPECT_EQ(kestrom->header.deltaTimestampNs, 99u);
  EXPECT_EQ(kestrom->header.requestedPid, 42);
  EXPECT_DOUBLE_EQ(WallSeconds2001(kestrom->header.wallUnixNs), 0.5);
  ASSERT_EQ(kestrom->kernelImages.size(), 1u);
  EXPECT_EQ(kestrom->kernelImages[0].buildId[19], 19);
  ASSERT_EQ(kestrom->processes.size(), 1u);
  const Process& p = kestrom->processes[0];
  EXPECT_EQ(p.record.name, "with space");
  EXPECT_EQ(p.record.executablePath, "/usr/bin/x");
  EXPECT_EQ(p.record.uid, 1000u);
  EXPECT_EQ(p.record.threadCount, 2u);
  EXPECT_EQ(p.record.execCount, 3u);
  // Where version 1 wrote a reserved 0, so its files read as "not counted".
  Reader reader(bytes.data(), bytes.size());
  // The decoded struct cannot show where a field lies in the bytes, so the raw items are walked up
  // to the process.
  Item item;
  while (reader.next(item) && item.type != kProcess) {
  }
  ASSERT_EQ(item.type, kProcess);
  std::uint32_t execCount = 0;
  // Offset 36 is part of the stored format. If Writer and decoder both moved the field, the round
  // trip would still pass and only this check would fail. The memcpy avoids assuming that the
  // payload is aligned.
  std::memcpy(&execCount, item.payload + 36, sizeof execCount);
  EXPECT_EQ(execCount, 3u);
  ASSERT_TRUE(p.io);
  EXPECT_EQ(p.io->readBytes, 4096u);
  ASSERT_EQ(p.images.size(), 1u);
  EXPECT_EQ(p.images[0].uuid[15], 0xEE);
  EXPECT_EQ(p.images[0].path, "/usr/lib/libx.so");
  ASSERT_EQ(p.threads.size(), 2u);
  const Thread& t = p.threads[0];
  EXPECT_EQ(t.record.state, 'S');
  EXPECT_EQ(t.record.waitChannel, "pipe_read");
  EXPECT_EQ(t.userStack, (std::vector<std::uint64_t>{0x1010, 0x1020, 0x1030}));
  EXPECT_EQ(t.userStackStop, UnwindStop::kUnwindError);
  ASSERT_EQ(t.kernelStack.size(), 2u);
  EXPECT_EQ(t.kernelStack[0].symbol, "do_sys_poll");
  EXPECT_EQ(t.kernelStack[0].offset, 0x3du);
  EXPECT_TRUE(p.threads[1].unchanged);
  // An unchanged thread still carries its tid, here 42 + 1.
  EXPECT_EQ(p.threads[1].record.tid, 43u);
}

TEST(Telvar, BackToBackContainersSplitAndDecode) {
  auto bytes = SampleContainer(1);
  auto second = SampleContainer(2);
  bytes.insert(bytes.end(), second.begin(), second.end());
  auto all = DecodeKestroms(bytes.data(), bytes.size());
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[1].processes.at(0).record.pid, 2);
  auto extents = SplitKestroms(bytes.data(), bytes.size());
  ASSERT_TRUE(extents) << extents.status().describe();
  ASSERT_EQ(extents->size(), 2u);
  // An extent is an offset into the buffer and a length, so the second one starts where the first
  // container ends.
  EXPECT_EQ((*extents)[1].first, bytes.size() - second.size());
  EXPECT_EQ((*extents)[1].second, second.size());
}

// Damaged input is refused, never read past: every cut of a container and a
// table of wrong structures.
TEST(Telvar, RefusesMalformedContainers) {
  auto good = SampleContainer(9);
  // Cuts at each length from 0 to one byte short of whole. Cut 0 is exempt from the refusal, since
  // an empty buffer holds no damaged container; the calls are still made on it.
  for (std::size_t cut = 0; cut < good.size(); ++cut) {
    std::vector<std::uint8_t> truncated(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut));
    EXPECT_FALSE(DecodeKestroms(truncated.data(), truncated.size()) && cut > 0) << "cut at " << cut;
    EXPECT_FALSE(SplitKestroms(truncated.data(), truncated.size()) && cut > 0) << "cut at " << cut;
  }

  auto build = [](auto&& fill) {
    std::vector<std::uint8_t> bytes;
    Writer writer(bytes);
    fill(writer);
    return bytes;
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"no begin item", build([](Writer& w) {
         w.addProcess({});
         w.endKestrom();
       })},
      {"thread outside a process", build([](Writer& w) {
         w.beginKestrom({});
         w.addThread({});
         w.endKestrom();
       })},
      {"stack outside a thread", build([](Writer& w) {
         w.beginKestrom({});
         w.addProcess({});
         w.addUserStack({1}, UnwindStop::kComplete);
         w.endKestrom();
       })},
      {"stack after an unchanged thread", build([](Writer& w) {
         w.beginKestrom({});
         w.addProcess({});
         w.addThreadUnchanged(3);
         w.addKernelStack({});
         w.endKestrom();
       })},
      {"nested begin", build([](Writer& w) {
         w.beginKestrom({});
         w.beginKestrom({});
         w.endKestrom();
         w.endKestrom();
       })},
      {"short process payload", build([](Writer& w) {
         w.beginKestrom({});
         w.addItem(kProcess, 0, "abc", 3);
         w.endKestrom();
       })},
      {"user stack not in words", build([](Writer& w) {
         w.beginKestrom({});
         w.addProcess({});
         w.addThread({});
         // User stack entries are 8-byte addresses, and five bytes do not make a whole number of
         // them.
         w.addItem(kUserStack, 0, "12345", 5);
         w.endKestrom();
       })},
      {"string length past payload", build([](Writer& w) {
         ProcessRecord p;
         p.name = "abcdef";
         std::vector<std::uint8_t> payload;
         Writer inner(payload);
         inner.addProcess(p);
         // Only the payload is kept: the inner item's header goes, then the last two bytes.
         // addItem wraps the rest with its true size, so the outer item is well formed and the
         // fault lies in the lengths stored inside the payload.
         payload.erase(payload.begin(), payload.begin() + kItemHeaderSize);
         payload.resize(payload.size() - 2);
         w.beginKestrom({});
         w.addItem(kProcess, 0, payload.data(), payload.size());
         w.endKestrom();
       })},
      {"trailing garbage",
       [] {
         auto b = SampleContainer(1);
         b.push_back(0);
         return b;
       }()},
  };
  for (const Case& c : cases) {
    auto decoded = DecodeKestroms(c.bytes.data(), c.bytes.size());
    EXPECT_FALSE(decoded) << c.name;
    EXPECT_EQ(decoded.status().error(), EINVAL) << c.name;
    EXPECT_FALSE(decoded.status().subject().empty()) << c.name;
  }

  // The reason names the container and the place in it, as readers print it.
  auto second = SampleContainer(1);
  // Ten bytes are too few for an item header, so the second container breaks off at its very
  // start.
  second.insert(second.end(), good.begin(), good.begin() + 10);
  auto decoded = DecodeKestroms(second.data(), second.size());
  ASSERT_FALSE(decoded);
  // Decoding gives two offsets: where the container starts in the buffer, and the place within it,
  // here 0.
  EXPECT_EQ(decoded.status().describe(), "parse telvar kestroms container at offset " +
                                             std::to_string(second.size() - 10) +
                                             ": truncated item header at offset 0: " + std::strerror(EINVAL));
  auto split = SplitKestroms(second.data(), second.size());
  ASSERT_FALSE(split);
  // Splitting counts from the start of the buffer instead, so the same break is reported at size -
  // 10.
  EXPECT_EQ(split.status().subject(),
            "truncated item header at offset " + std::to_string(second.size() - 10));

  // A payload size that runs past the end of the buffer.
  auto bytes = SampleContainer(3);
  std::uint32_t huge = 0xFFFFFFF0u;
  // Bytes 4 to 7 of an item header hold the payload size. This value is so near the 32-bit maximum
  // that adding a header size to it in 32 bits could wrap round to a small number and pass a
  // bounds check.
  std::memcpy(bytes.data() + 4, &huge, 4);
  Reader reader(bytes.data(), bytes.size());
  Item item;
  EXPECT_FALSE(reader.next(item));
  EXPECT_FALSE(reader.error().empty());
  std::uint32_t type = 0;
  EXPECT_FALSE(PeekFirstItem(bytes.data(), bytes.size(), &type));
  // Peeking needs the first item only, so a buffer that ends long before the container does is
  // enough.
  EXPECT_TRUE(PeekFirstItem(good.data(), kItemHeaderSize + 56, &type));
  EXPECT_EQ(type, kKestromBegin);
}

// Normal policies give 31 - nice: 19 gives 12 and -20 gives 51. SCHED_IDLE stays at 4 whatever the
// nice value. The real-time rows fit 64 + rt * 63 / 99 in whole-number division: 50 gives 64 + 31
// = 95, and -1 rounds to 64. Results are held to 0..127, so nice 40 gives 0 rather than -9. The
// reset-on-fork bit must be masked off before the policy is compared.
TEST(Telvar, PriorityMapping) {
  struct Case {
    int policy, nice, rt, expected;
  } cases[] = {
      {SCHED_IDLE, 0, 0, 4},
      {SCHED_IDLE, -20, 0, 4},
      {SCHED_OTHER, 0, 0, 31},
      {SCHED_OTHER, 19, 0, 12},
      {SCHED_OTHER, -20, 0, 51},
      {SCHED_BATCH, 5, 0, 26},
      {SCHED_FIFO, 0, 1, 64},
      {SCHED_FIFO, 0, 99, 127},
      {SCHED_RR, 0, 50, 95},
      {SCHED_OTHER | SCHED_RESET_ON_FORK, 0, 0, 31},
      // Out of the kernel's ranges (a damaged record): clamped, never overflowing.
      {SCHED_OTHER, INT_MIN, 0, 127},
      {SCHED_OTHER, INT_MAX, 0, 0},
      {SCHED_OTHER, 40, 0, 0},
      {SCHED_FIFO, 0, INT_MAX, 127},
      {SCHED_RR, 0, INT_MIN, 0},
      {SCHED_FIFO, 0, -1, 64},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PriorityFromScheduling(c.policy, c.nice, c.rt), c.expected)
        << "policy " << c.policy << " nice " << c.nice << " rt " << c.rt;
  }
}

}  // namespace
