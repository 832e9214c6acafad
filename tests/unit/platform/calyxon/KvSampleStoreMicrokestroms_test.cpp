/*
 * Builds microkestrom streams in memory, feeds them to a file-parsing store and checks what is
 * kept, what is counted and how many bytes are taken. Parse() does one feed into a fresh store and
 * returns the store, the statistics and the consumed count together, so that each case starts from
 * nothing. A kept record shows up as a sample of its task, while filtered, duplicate, out-of-order
 * and image-less ones appear in the statistics alone. The last test keeps one store over many
 * calls instead, since it is about carrying unconsumed bytes forward.
 */
#include <gtest/gtest.h>

#include "platform/calyxon/KvSampleStore.h"
#include "tests/support/MicrokestromDatastore.h"

namespace {

using namespace testing_microkestroms;

struct Parsed {
  std::shared_ptr<KvSampleStore> store = KvSampleStore::createForFileParsing();
  KvMicrokestromStatistics statistics;
  // Bytes taken from the front of the input, or one of the kKvMicrokestroms codes when the input
  // is refused.
  std::int64_t consumed = 0;
};

// The defaults switch each filter off: types 0 lets the kinds through, 0 as start or end leaves
// that side open, pid -1 and tid 0 match everyone.
Parsed Parse(const std::vector<std::uint8_t>& bytes, std::uint32_t types = 0, double start = 0,
             double end = 0, pid_t pid = -1, std::uint64_t tid = 0) {
  Parsed parsed;
  parsed.consumed =
      parsed.store->addMicrokestromsFromData(bytes, types, start, end, pid, tid, &parsed.statistics);
  return parsed;
}

// A pid without a task counts as 0, so a process whose records were all filtered out compares like
// one with no samples.
std::uint64_t SamplesOf(const KvSampleStore& store, pid_t pid) {
  auto tasks = store.tasksByPid();
  auto it = tasks.find(pid);
  return it == tasks.end() ? 0 : it->second->numSamples();
}

TEST(KvSampleStoreMicrokestroms, FiltersSelectTheRightRecords) {
  const std::vector<std::uint8_t> bytes = TwoProcessStream().bytes();
  struct Case {
    const char* name;
    std::uint32_t types;
    double start, end;
    pid_t pid;
    std::uint64_t tid;
    std::uint64_t editor, indexer;
  };
  const double t0 = kWallBase;
  // The last two columns are the samples expected for the editor and the indexer, out of 5 each.
  // Complementary filters add up: 4 ordinary and 1 I/O make 5, and 2 up to 2 s with 3 from 2.5 s
  // make 5 again.
  const Case cases[] = {
      {"everything", 0, 0, 0, -1, 0, 5, 5},
      {"ordinary kinds", kKvMicrokestromOrdinaryTypes, 0, 0, -1, 0, 4, 4},
      {"I/O only", kKvMicrokestromIoTypes, 0, 0, -1, 0, 1, 1},
      {"interrupts only", kKvMicrokestromInterrupt, 0, 0, -1, 0, 3, 3},
      {"PMI finds nothing", kKvMicrokestromPmi, 0, 0, -1, 0, 0, 0},
      {"one pid", 0, 0, 0, kIndexerPid, 0, 0, 5},
      {"one thread", 0, 0, 0, -1, kEditorTid, 5, 0},
      {"from 2.5 s", 0, t0 + 2.5, 0, -1, 0, 3, 3},
      {"up to 2 s", 0, 0, t0 + 2, -1, 0, 2, 2},
      {"between 2 and 4 s", 0, t0 + 2, t0 + 4, -1, 0, 3, 3},
      {"pid and kind", kKvMicrokestromTimer, 0, 0, kEditorPid, 0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed parsed = Parse(bytes, c.types, c.start, c.end, c.pid, c.tid);
    // Filtered records are still consumed; otherwise a caller would feed them again.
    EXPECT_EQ(parsed.consumed, static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(SamplesOf(*parsed.store, kEditorPid), c.editor);
    EXPECT_EQ(SamplesOf(*parsed.store, kIndexerPid), c.indexer);
    EXPECT_EQ(parsed.statistics.total().count, c.editor + c.indexer);
    // What is not kept must be counted as filtered. For "one pid" that is 10 - 0 - 5 = 5.
    EXPECT_EQ(parsed.statistics.num_microkestroms_filtered_out(), 10 - c.editor - c.indexer);
  }
}

TEST(KvSampleStoreMicrokestroms, StatisticsCountKindsApartWithPmiAndMacfZero) {
  Parsed parsed = Parse(TwoProcessStream().bytes());
  const KvMicrokestromStatistics& s = parsed.statistics;
  // The kinds add up to the whole stream: 6 + 2 + 2 = 10 records, each with 4 frames, hence the 40
  // frames below.
  EXPECT_EQ(s.interrupt().count, 6u);
  EXPECT_EQ(s.timer().count, 2u);
  EXPECT_EQ(s.io().count, 2u);
  EXPECT_EQ(s.pmi().count, 0u);
  EXPECT_EQ(s.macf().count, 0u);
  EXPECT_EQ(s.unknown_type().count, 0u);
  EXPECT_EQ(s.total().num_frames, 10u * 4);
  EXPECT_EQ(s.total().num_load_infos, 3u);
  EXPECT_GT(s.interrupt().bytes, 0u);
  // Every byte of the stream is accounted for somewhere.
  EXPECT_EQ(s.total().bytes, TwoProcessStream().bytes().size());
  EXPECT_EQ(parsed.store->machineArchitecture(), "x86_64");
  // Kernel frames resolve against the kernel's images, user frames against the task's.
  auto editor = parsed.store->tasksByPid().at(kEditorPid);
  EXPECT_EQ(editor->name(), "editor");
  ASSERT_NE(editor->imageForAddress(kEditorBase + 0x100), nullptr);
  EXPECT_FALSE(parsed.store->kernelImages().empty());
  // Held while facts, a reference into the store, is in use.
  auto guard = parsed.store->lock();
  const auto& facts = parsed.store->microkestromFacts();
  ASSERT_EQ(facts.size(), 10u);
  EXPECT_EQ(facts[4].kind, kKvMicrokestromIo);
  // 10 shifted left by 20 is 10 MiB, or 10485760 bytes.
  EXPECT_EQ(facts[4].ioBytes, 10u << 20);
  EXPECT_EQ(facts[9].powerSource, KvPowerSource::kBattery);
}

TEST(KvSampleStoreMicrokestroms, DuplicatesOutOfOrderAndMissingLoadInfosAreCountedNotKept) {
  MicrokestromStream stream;
  stream.streamInfo().loadInfos();
  stream.sample(kEditorPid, kKvMicrokestromInterrupt, 2);
  stream.sample(kEditorPid, kKvMicrokestromInterrupt, 2);   // duplicate
  stream.sample(kEditorPid, kKvMicrokestromTimer, 2);       // same time, other kind: kept
  stream.sample(kEditorPid, kKvMicrokestromInterrupt, 1);   // out of order
  stream.sample(kIndexerPid, kKvMicrokestromInterrupt, 1);  // other thread: its own order
  KvMicrokestromSample stray = MicrokestromStream::Sample(kEditorPid, kKvMicrokestromInterrupt, 3);
  stray.userFrames.push_back(0x900000);  // in no image
  stream.add(stray);
  KvMicrokestromSample stranger = MicrokestromStream::Sample(300, kKvMicrokestromInterrupt, 3);
  stream.add(stranger);  // a task with no load infos at all
  // After new stream information, order starts again.
  stream.streamInfo().sample(kEditorPid, kKvMicrokestromInterrupt, 1);
  // Of the editor's six records three stay: the first interrupt, the timer at the same time, and
  // the interrupt after the new stream information. The duplicate, the late one and the stray are
  // dropped, and pid 300 gets no task.
  Parsed parsed = Parse(stream.bytes());
  const KvMicrokestromStatistics& s = parsed.statistics;
  EXPECT_EQ(s.total().num_duplicate, 1u);
  EXPECT_EQ(s.total().num_out_of_order, 1u);
  EXPECT_EQ(s.total().num_missing_load_info, 2u);
  EXPECT_EQ(s.interrupt().num_missing_load_info, 2u);
  EXPECT_GT(s.total().bytes_duplicate, 0u);
  EXPECT_EQ(SamplesOf(*parsed.store, kEditorPid), 3u);
  EXPECT_EQ(SamplesOf(*parsed.store, kIndexerPid), 1u);
  EXPECT_EQ(SamplesOf(*parsed.store, 300), 0u);
}

TEST(KvSampleStoreMicrokestroms, PiecesAndRefusalsAnswerWhatWasConsumed) {
  const std::vector<std::uint8_t> bytes = TwoProcessStream().bytes();
  // Fed in pieces of 7 bytes with the unconsumed rest carried over, the
  // stream gives the same samples as in one piece.
  auto store = KvSampleStore::createForFileParsing();
  KvMicrokestromStatistics statistics;
  std::vector<std::uint8_t> pending;
  for (std::size_t at = 0; at < bytes.size(); at += 7) {
    pending.insert(pending.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                   bytes.begin() + static_cast<std::ptrdiff_t>(std::min(at + 7, bytes.size())));
    // Answers 0 while pending holds no whole record yet; the bytes then stay and the next piece is
    // appended to them.
    std::int64_t used = store->addMicrokestromsFromData(pending, 0, 0, 0, -1, 0, &statistics);
    ASSERT_GE(used, 0);
    pending.erase(pending.begin(), pending.begin() + used);
  }
  EXPECT_TRUE(pending.empty());
  EXPECT_EQ(store->numSamples(), 10u);
  // The same statistics object goes into each call, so its counts add up over the pieces.
  EXPECT_EQ(statistics.total().count, 10u);

  std::vector<std::uint8_t> corrupt = bytes;
  std::vector<std::uint8_t> garbage(64, 0);
  garbage[0] = 20;  // a length no record has
  corrupt.insert(corrupt.end(), garbage.begin(), garbage.end());
  // Good records before the damage are kept and counted as consumed. Garbage right at the front
  // gives a code of its own, which a caller can tell from the plain 0 of empty input.
  EXPECT_EQ(Parse(corrupt).consumed, static_cast<std::int64_t>(bytes.size()));
  EXPECT_EQ(Parse(garbage).consumed, kKvMicrokestromsNone);
  std::vector<std::uint8_t> huge(16, 0);
  // Byte 2 of a little-endian length weighs 65536, and 32 times that is 2097152.
  huge[2] = 0x20;  // 2 MiB
  EXPECT_EQ(Parse(huge).consumed, kKvMicrokestromsOverCap);
  EXPECT_EQ(Parse({}).consumed, 0);
  EXPECT_FALSE(Parse({}).store->hasMicrokestroms());
}

}  // namespace
