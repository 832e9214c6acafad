// The ring walk every perf ring reader here shares: records as the kernel
// lays them out in a ring, wrapped, cut short, or telling of lost ones.
#include "platform/kestrom/CpuEvents.h"

#include <linux/perf_event.h>

#include <cstring>
#include <vector>

#include "tests/support/TestSupport.h"

namespace kestromtest {
namespace {

// A ring of the given size, records written from byte `at` on, wrapping.
class Ring {
 public:
  // Head and tail start at the same position, so the ring begins empty. Both are running positions
  // that are never reduced; the modulo is applied only when a byte is stored.
  Ring(std::size_t size, std::uint64_t at) : bytes_(size), head_(at), tail_(at) {}
  // A record of that type whose body is `size - 8` bytes counting up from
  // seed, or, when body is given, those words.
  void put(std::uint32_t type, std::uint16_t size, std::uint8_t seed = 0,
           std::vector<std::uint64_t> body = {}) {
    // At least 8 bytes are allocated so the header fits even when the size is 0 or 4. The header
    // still carries the size asked for, which is how malformed records are made; head then moves
    // by 8.
    std::vector<std::uint8_t> record(std::max<std::size_t>(size, 8));
    kestrom::PerfRecordHeader header{type, 0, size};
    std::memcpy(record.data(), &header, sizeof header);
    // The pattern depends on the offset in the record, not in the ring, so a wrapped record put
    // together wrongly shows up as a broken sequence.
    for (std::size_t i = 8; i < record.size(); ++i) record[i] = static_cast<std::uint8_t>(seed + i);
    if (!body.empty())
      std::memcpy(record.data() + 8, body.data(), std::min(record.size() - 8, body.size() * 8));
    // Stored byte by byte, so a record may cross the end at any point, even inside its header.
    for (std::size_t i = 0; i < record.size(); ++i) bytes_[(head_ + i) % bytes_.size()] = record[i];
    head_ += record.size();
  }
  // The records the walk hands on, as (type, whether the body is intact).
  kestrom::RingWalk walk(std::vector<std::pair<std::uint32_t, bool>>* seen, std::uint64_t head = 0) const {
    // A head of 0 stands for the ring's own head; other values let a test claim an end that does
    // not match what was put.
    return kestrom::WalkRingRecords(
        bytes_.data(), bytes_.size(), tail_, head ? head : head_, [&](std::span<const std::uint8_t> record) {
          kestrom::PerfRecordHeader header;
          std::memcpy(&header, record.data(), sizeof header);
          bool intact = record.size() == header.size;
          // Recovers the seed from the first body byte: with seed 3, put stored 3 + 8 = 11 at
          // index 8, and 11 - 8 gives 3 again. Lost records are left out of the pattern check
          // below because their bodies hold counts.
          std::uint8_t seed = record.size() > 8 ? record[8] - 8 : 0;
          for (std::size_t i = 8; i < record.size() && header.type != PERF_RECORD_LOST &&
                                  header.type != PERF_RECORD_LOST_SAMPLES;
               ++i)
            intact = intact && record[i] == static_cast<std::uint8_t>(seed + i);
          seen->emplace_back(header.type, intact);
        });
  }
  std::uint64_t head() const { return head_; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::uint64_t head_;
  std::uint64_t tail_;
};

using Seen = std::vector<std::pair<std::uint32_t, bool>>;

// Every case fills a 128-byte ring from its own start position, then checks the verdict, both loss
// counts and the exact records handed on. Starting at 100, a 48-byte record has 28 bytes before
// the end and 20 at the front; starting at 124, a header is split 4 and 4.
TEST(CpuEvents, WalksWrappedRingsWholeAndStopsAtWhatItCannotTrust) {
  struct Case {
    const char* name;
    std::uint64_t start;
    void (*fill)(Ring&);
    bool wellFormed;
    // Reports counts the loss records themselves; events sums the losses they tell of.
    std::uint64_t lostReports;
    std::uint64_t lostEvents;
    Seen seen;
  } cases[] = {
      {"records in a row", 0,
       [](Ring& ring) {
         ring.put(PERF_RECORD_SAMPLE, 24, 1);
         ring.put(PERF_RECORD_COMM, 40, 2);
       },
       true, 0, 0, Seen{{PERF_RECORD_SAMPLE, true}, {PERF_RECORD_COMM, true}}},
      {"a record across the end comes out whole", 100,
       [](Ring& ring) { ring.put(PERF_RECORD_SAMPLE, 48, 3); }, true, 0, 0, Seen{{PERF_RECORD_SAMPLE, true}}},
      {"a header split by the end", 124,
       [](Ring& ring) {
         ring.put(PERF_RECORD_MMAP2, 32, 4);
         ring.put(PERF_RECORD_SAMPLE, 16, 5);
       },
       true, 0, 0, Seen{{PERF_RECORD_MMAP2, true}, {PERF_RECORD_SAMPLE, true}}},
      {"lost reports are counted and handed on", 64,
       [](Ring& ring) {
         ring.put(PERF_RECORD_SAMPLE, 16, 6);
         // The second word is the number lost, the first an id. These 5 and the 3 of the next
         // record make the 8 events expected from 2 reports.
         ring.put(PERF_RECORD_LOST, 24, 0, {77, 5});
         ring.put(PERF_RECORD_LOST_SAMPLES, 16, 0, {3});
       },
       true, 2, 8,
       Seen{{PERF_RECORD_SAMPLE, true}, {PERF_RECORD_LOST, true}, {PERF_RECORD_LOST_SAMPLES, true}}},
      {"a record of size zero", 0,
       [](Ring& ring) {
         ring.put(PERF_RECORD_SAMPLE, 16, 7);
         // A size of zero would never move the walk forward, so it must stop here. The intact
         // record after it is not handed on, and only the first one is seen.
         ring.put(PERF_RECORD_SAMPLE, 0);
         ring.put(PERF_RECORD_SAMPLE, 16, 8);
       },
       false, 0, 0, Seen{{PERF_RECORD_SAMPLE, true}}},
      {"a record shorter than its header", 0, [](Ring& ring) { ring.put(PERF_RECORD_SAMPLE, 4); }, false, 0,
       0, Seen{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ring ring(128, c.start);
    c.fill(ring);
    Seen seen;
    kestrom::RingWalk walk = ring.walk(&seen);
    EXPECT_EQ(walk.wellFormed, c.wellFormed);
    EXPECT_EQ(walk.lostReports, c.lostReports);
    EXPECT_EQ(walk.lostEvents, c.lostEvents);
    EXPECT_EQ(seen, c.seen);
  }
}

// Two 64-byte records end at position 128, and each case claims a different head. At 100 only 36
// bytes remain for the second record; at 132 the 4 bytes left cannot hold a header; 264 exceeds
// the 256-byte ring, so nothing is handed on.
TEST(CpuEvents, RefusesSpansTheKernelCannotHaveWritten) {
  Ring ring(256, 0);
  ring.put(PERF_RECORD_SAMPLE, 64, 1);
  ring.put(PERF_RECORD_SAMPLE, 64, 2);
  struct Case {
    const char* name;
    std::uint64_t head;
    bool wellFormed;
    std::size_t records;
  } cases[] = {
      {"head cuts the last record short", 100, false, 1},
      {"head four bytes past the last record", 132, false, 2},
      {"head more than a ring ahead of the tail", 264, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen;
    EXPECT_EQ(ring.walk(&seen, c.head).wellFormed, c.wellFormed);
    EXPECT_EQ(seen.size(), c.records);
  }
  std::vector<std::uint8_t> bytes(128), odd(96);
  // Fails the test if it is called: spans refused outright must not yield a single record.
  auto none = [](std::span<const std::uint8_t>) { ADD_FAILURE() << "a record of nothing"; };
  // With unsigned positions, 8 - 16 wraps to a huge length, so a head behind the tail has to be
  // refused before any byte is read.
  EXPECT_FALSE(kestrom::WalkRingRecords(bytes.data(), bytes.size(), 16, 8, none).wellFormed)
      << "head behind tail";
  // The span of 8 bytes would fit, so the size of 96 alone is the reason for refusal.
  EXPECT_FALSE(kestrom::WalkRingRecords(odd.data(), odd.size(), 0, 8, none).wellFormed)
      << "size not a power of two";
}

}  // namespace
}  // namespace kestromtest
