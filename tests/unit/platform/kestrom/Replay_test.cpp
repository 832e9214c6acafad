// The replay backend answers recorded captures through the same interface.
#include "platform/kestrom/ReplayBackend.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "tests/unit/platform/kestrom/LiveHelpers.h"

namespace kestromtest {
namespace {

// Pid -1 goes through a success, an error and then its fallback, while pid 42 has one queued
// answer and no fallback.
TEST(Replay, AnswersInOrderThenFallsBack) {
  auto replay = std::make_shared<kestrom::ReplayBackend>();
  auto previous = kestrom::SetKestromBackend(replay);
  replay->enqueue(-1, {0, {1, 2, 3}, 0});
  replay->enqueue(-1, {EAGAIN, {}, 0});
  replay->setFallback(-1, {0, {9}, 0});
  replay->enqueue(42, {0, {4}, 1000000});

  Config config = NewConfig(kFullFlags);
  (void)kestrom_config_set_size_hint(config.get(), 4096);
  std::vector<std::uint8_t> bytes;
  EXPECT_EQ(CaptureInto(config.get(), -1, &bytes), 0);
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(CaptureInto(config.get(), -1, &bytes), EAGAIN);
  // The failed capture leaves no buffer on the config, so the bytes 1, 2, 3 of the capture before
  // it cannot be taken for a new result.
  EXPECT_EQ(kestrom_config_get_kestrom_buffer(config.get()), nullptr);
  EXPECT_EQ(CaptureInto(config.get(), -1, &bytes), 0);
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{9}));
  EXPECT_EQ(CaptureInto(config.get(), 42, &bytes), 0);
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{4}));
  // The fallback was set for pid -1 alone, so a drained queue for 42 ends in ENOENT, not in the 9.
  EXPECT_EQ(CaptureInto(config.get(), 42, &bytes), ENOENT);

  // Failed captures are recorded too: three for -1 and two for 42 make five, and index 3 is the
  // first for 42.
  auto requests = replay->requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].flags, kFullFlags);
  EXPECT_EQ(requests[0].sizeHint, 4096u);
  EXPECT_EQ(requests[3].pid, 42);
  EXPECT_EQ(requests[3].configuration, config.get());

  EXPECT_EQ(kestrom::SetKestromBackend(nullptr), replay);
  (void)previous;
}

}  // namespace
}  // namespace kestromtest
