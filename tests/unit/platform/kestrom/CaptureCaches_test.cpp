// What the engine keeps between captures stays bounded in a program that
// samples for months, one process after another: the caches of a process go
// once it is gone or after a minute unused, and a minute after the last
// configuration is freed nothing is left open.
#include <atomic>
#include <chrono>
#include <thread>

#include "platform/kestrom/CaptureEngine.h"
#include "tests/support/TestSupport.h"
#include "tests/unit/platform/kestrom/FixtureProcess.h"
#include "tests/unit/platform/kestrom/LiveHelpers.h"

namespace kestromtest {
namespace {

// Time that moves only when told to.
class FakeClock final : public kestrom::CacheClock {
 public:
  std::uint64_t nowNs() override { return now_.load(); }
  void waitUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& lock, std::uint64_t) override {
    // Looks again soon: moving this clock notifies nobody.
    wake.wait_for(lock, std::chrono::milliseconds(1));
  }
  void advance(std::uint64_t ns) { now_ += ns; }

 private:
  std::atomic<std::uint64_t> now_{1'000'000'000};
};

constexpr std::uint64_t kSecondNs = 1'000'000'000;

std::unique_ptr<FixtureProcess> StartSleeper() {
  return FixtureProcess::start(testsupport::BuiltProgram("hv_fixture_waits"), {"pipe"});
}

std::string FilesOf(pid_t pid) {
  return "/proc/" + std::to_string(pid) + "/";
}

int CaptureOf(kestrom::CaptureEngine& engine, pid_t pid, std::uint64_t flags,
              kestrom::DeltaReference& reference) {
  kestrom::CaptureRequest request;
  request.flags = flags;
  request.pid = pid;
  request.deltaTimestamp = (flags & KESTROM_FLAG_DELTA) ? 1 : 0;
  request.configuration = &reference;
  request.reference = &reference;
  std::vector<std::uint8_t> out;
  return engine.capture(request, &out);
}

TEST(CaptureCaches, NothingIsLeftOpenAMinuteAfterTheLastConfigurationIsFreed) {
  HV_REQUIRE_ROOT();
  auto engine = std::dynamic_pointer_cast<kestrom::CaptureEngine>(kestrom::LiveKestromBackend());
  ASSERT_TRUE(engine);
  auto clock = std::make_shared<FakeClock>();
  engine->setCacheClock(clock);
  std::size_t baseline = OpenDescriptors();
  {
    auto fixture = StartSleeper();
    ASSERT_TRUE(fixture);
    Config config = NewConfig(kFullFlags);
    std::vector<std::uint8_t> bytes;
    ASSERT_EQ(CaptureInto(config.get(), fixture->pid(), &bytes), 0);
    (void)kestrom_config_set_flags(config.get(), kDeltaFlags);
    for (int i = 0; i < 2; ++i) ASSERT_EQ(CaptureInto(config.get(), fixture->pid(), &bytes, 1), 0);
    ASSERT_EQ(CaptureInto(config.get(), 0, &bytes), 0);
    EXPECT_GT(OpenDescriptors(FilesOf(fixture->pid())), 0u) << "the test shows nothing: no file kept open";
    bool logging = OpenDescriptors("anon_inode:[perf_event]") > 0;
    config.reset();
    // The context-switch log goes with the last configuration that used it.
    if (logging) {
      EXPECT_EQ(OpenDescriptors("anon_inode:[perf_event]"), 0u);
    }
  }
  EXPECT_TRUE(engine->holdsCaches());
  clock->advance(kestrom::kCacheIdleNs);
  // The engine lets them go on its own; allow it a bounded while to notice.
  for (int tries = 0; tries < 5000 && engine->holdsCaches(); ++tries)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(engine->holdsCaches());
  EXPECT_EQ(OpenDescriptors(), baseline);
  engine->setCacheClock(nullptr);
}

TEST(CaptureCaches, AProcessNoCaptureAsksForAnyMoreLosesItsCacheAfterAMinute) {
  HV_REQUIRE_ROOT();
  auto asked = StartSleeper();
  auto dropped = StartSleeper();
  ASSERT_TRUE(asked && dropped);
  kestrom::CaptureEngine engine;
  auto clock = std::make_shared<FakeClock>();
  engine.setCacheClock(clock);
  kestrom::DeltaReference askedReference, droppedReference;
  ASSERT_EQ(CaptureOf(engine, asked->pid(), kFullFlags, askedReference), 0);
  ASSERT_EQ(CaptureOf(engine, dropped->pid(), kFullFlags, droppedReference), 0);
  ASSERT_GT(OpenDescriptors(FilesOf(dropped->pid())), 0u);

  // Used within the minute, the one still asked for stays; the other goes.
  for (std::uint64_t step : {30 * kSecondNs, 31 * kSecondNs}) {
    clock->advance(step);
    ASSERT_EQ(CaptureOf(engine, asked->pid(), kFullFlags, askedReference), 0);
  }
  EXPECT_EQ(OpenDescriptors(FilesOf(dropped->pid())), 0u);
  EXPECT_GT(OpenDescriptors(FilesOf(asked->pid())), 0u);
}

TEST(CaptureCaches, AGoneProcessLosesItsCacheAtOnce) {
  HV_REQUIRE_ROOT();
  for (std::uint64_t flags : {kFullFlags, kDeltaFlags}) {
    SCOPED_TRACE(flags == kFullFlags ? "full captures" : "delta captures");
    auto fixture = StartSleeper();
    ASSERT_TRUE(fixture);
    pid_t pid = fixture->pid();
    kestrom::CaptureEngine engine;
    engine.setCacheClock(std::make_shared<FakeClock>());
    kestrom::DeltaReference reference;
    for (int i = 0; i < 2; ++i) ASSERT_EQ(CaptureOf(engine, pid, flags, reference), 0);
    ASSERT_GT(OpenDescriptors(FilesOf(pid)), 0u);
    fixture.reset();  // ends it and waits until it is reaped
    EXPECT_EQ(CaptureOf(engine, pid, flags, reference), ENOENT);
    EXPECT_EQ(OpenDescriptors(FilesOf(pid)), 0u);
  }
}

}  // namespace
}  // namespace kestromtest
