/*
 * Drives the shared sampling provider with scripted capture replies and a clock that moves only
 * when granted, so capture counts, flags and start times can be checked exactly. StartAll
 * registers a client and returns its start snapshot; Stop unregisters it and blocks until the end
 * snapshot arrives. The first capture needs no grant, so granting n ticks usually makes n + 1
 * captures, and tests wait for the clock to park before they look at results. Overlapping clients
 * share one provider, so a test has to stop each client it started, or a later test could join its
 * run.
 */
#include "core/HvSampleProvider.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "core/CaptureKestrom.h"
#include "core/GlobalPreferences.h"
#include "core/Log.h"
#include "platform/calyxon/KvSampleStore.h"
#include "tests/support/LogGlobalsGuard.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TestSystemRoots.h"
#include "tests/unit/core/SamplingTestSupport.h"

namespace {

using samplingtest::Container;
using samplingtest::DeterministicSampling;

// In microseconds, while the start times recorded by the backend are in nanoseconds: one interval
// is 10'000'000 there.
constexpr std::uint32_t k10ms = 10000;

// Starts a client without a pid set, which makes the provider ask for pid -1, and without the
// limit to main threads. The result is null when the provider refuses the client.
std::shared_ptr<HvKestromProviderSnapshot> StartAll(std::uint32_t intervalUs = k10ms,
                                                    std::uint32_t occasional = 0, bool omit = false) {
  return HvKestromProvider::snapshotWithSamplingIntervalUs(intervalUs, occasional, std::nullopt, false, omit);
}

// Stops one client and answers its end snapshot.
std::shared_ptr<HvKestromProviderSnapshot> Stop(const std::shared_ptr<HvKestromProviderSnapshot>& start,
                                                bool waitForAll = false) {
  // The callback runs on another queue. It may capture this local by reference because the
  // function does not return until the value has been delivered.
  std::promise<std::shared_ptr<HvKestromProviderSnapshot>> delivered;
  start->kestromProvider()->stopAndWaitForAllSamplingToComplete(
      waitForAll, dispatch::Queue::Global(dispatch::Qos::kDefault),
      [&](std::shared_ptr<HvKestromProviderSnapshot> end) { delivered.set_value(std::move(end)); });
  return delivered.get_future().get();
}

TEST(HvKestromProvider, FirstCaptureIsFullThenDeltasAgainstThePreviousAttempt) {
  DeterministicSampling sampling;
  sampling.backend->replay.setFallback(-1, {0, Container(-1), 0});
  auto start = StartAll();
  ASSERT_TRUE(start);
  // Two ticks after the initial capture make the three requests expected below.
  sampling.clock->grant(2);
  sampling.clock->waitUntilParked();
  Stop(start);

  auto requests = sampling.backend->replay.requests();
  auto times = sampling.backend->startTimes();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].flags, kKestromFlagsFullCapture);
  EXPECT_EQ(requests[0].deltaTimestamp, 0u);
  for (std::size_t i = 1; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].flags, kKestromFlagsDeltaCapture) << i;
    // The reference is the start of the attempt just before, not its end and not the first full
    // capture.
    EXPECT_EQ(requests[i].deltaTimestamp, times[i - 1]) << i;
    EXPECT_EQ(requests[i].pid, -1);
  }
}

TEST(HvKestromProvider, WideningThePidSetForcesOneFullCapture) {
  DeterministicSampling sampling;
  sampling.backend->replay.setFallback(100, {0, Container(100), 0});
  sampling.backend->replay.setFallback(101, {0, Container(101), 0});
  auto start = HvKestromProvider::snapshotWithSamplingIntervalUs(k10ms, 0, HvPidSet{100}, false, false);
  ASSERT_TRUE(start);
  sampling.clock->grant(1);
  sampling.clock->waitUntilParked();
  // Pid 101 has no earlier capture to compare with, so the next round takes a full capture of the
  // whole widened set, 100 included.
  start->kestromProvider()->sampleProcesses(HvPidSet{101}, false);
  EXPECT_EQ(start->kestromProvider()->sampleOnlyPids(), (HvPidSet{100, 101}));
  sampling.clock->grant(2);
  sampling.clock->waitUntilParked();
  Stop(start);

  struct Expected {
    int pid;
    std::uint64_t flags;
  };
  // The first two rows are the rounds with pid 100 alone. The other four are two rounds over both
  // pids: one full, then one with deltas.
  const Expected expected[] = {
      {100, kKestromFlagsFullCapture}, {100, kKestromFlagsDeltaCapture}, {100, kKestromFlagsFullCapture},
      {101, kKestromFlagsFullCapture}, {100, kKestromFlagsDeltaCapture}, {101, kKestromFlagsDeltaCapture},
  };
  auto requests = sampling.backend->replay.requests();
  ASSERT_EQ(requests.size(), std::size(expected));
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].pid, expected[i].pid) << i;
    EXPECT_EQ(requests[i].flags, expected[i].flags) << i;
    // A zero reference time and the full-capture flags must go together, in both directions.
    EXPECT_EQ(requests[i].deltaTimestamp == 0, expected[i].flags == kKestromFlagsFullCapture) << i;
  }
}

TEST(HvKestromProvider, SizeHintGrowsFromThePreviousCaptureAndStaysBelow4GiB) {
  struct Case {
    std::uint32_t previous;
    std::uint32_t hint;
  };
  const Case cases[] = {
      {0x200000, 2621440},       // the first capture: 2 MiB × 1.2, rounded up to 256 KiB
      {3000000, 3670016},        //
      {2621440, 3145728},        // already a multiple of 256 KiB
      {0xE0000000, 0xFFFC0000},  // 1.2 × this passes 2^32
      {0xFFFFFFFE, 0xFFFC0000},
  };
  // The hint is 1.2 times the previous size, rounded up to 256 KiB: 3,000,000 gives 3,600,000,
  // which becomes 14 × 262,144 = 3,670,016. The ceiling 0xFFFC0000 is the largest multiple of 256
  // KiB that fits in 32 bits.
  for (const Case& c : cases) EXPECT_EQ(HvNextCaptureSizeHint(c.previous), c.hint) << c.previous;

  DeterministicSampling sampling;
  auto& replay = sampling.backend->replay;
  // Each reply's size sets the hint of the request after it, so the sizes queued here appear one
  // place later in the checks below.
  replay.enqueue(-1, {0, std::vector<std::uint8_t>(3000000), 0});
  replay.enqueue(-1, {0, std::vector<std::uint8_t>(2621440), 0});
  replay.enqueue(-1, {EIO, {}, 0});  // a failed capture keeps the previous size
  replay.setFallback(-1, {0, Container(-1), 0});
  auto start = StartAll();
  sampling.clock->grant(3);
  sampling.clock->waitUntilParked();
  Stop(start);
  auto requests = replay.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].sizeHint, 2621440u);
  EXPECT_EQ(requests[1].sizeHint, 3670016u);
  EXPECT_EQ(requests[2].sizeHint, 3145728u);
  // The third attempt failed and returned no size, so the hint still comes from the 2,621,440
  // bytes of the second.
  EXPECT_EQ(requests[3].sizeHint, 3145728u);
  // The failed attempt still counts as a sample and as the delta reference.
  EXPECT_EQ(requests[3].flags, kKestromFlagsDeltaCapture);
}

TEST(HvKestromProvider, ALateCaptureRestartsTheScheduleWithoutABurst) {
  DeterministicSampling sampling;
  sampling.backend->replay.setFallback(-1, {0, Container(-1), 0});
  sampling.backend->setDuration(0, 25'000'000);  // 25 ms in a 10 ms interval
  auto start = StartAll();
  sampling.clock->grant(3);
  sampling.clock->waitUntilParked();
  Stop(start);
  auto times = sampling.backend->startTimes();
  ASSERT_EQ(times.size(), 4u);
  // The second capture starts as soon as the slow one ends, at 25 ms. The ticks missed at 10 and
  // 20 ms are not made up, and the next start is 10 ms after this one, not at 30 ms.
  EXPECT_EQ(times[1] - times[0], 25'000'000u);
  EXPECT_EQ(times[2] - times[1], 10'000'000u);
  EXPECT_EQ(times[3] - times[2], 10'000'000u);
}

TEST(HvKestromProvider, OverlappingClientsShareOneStoreAndCountFromTheirJoin) {
  DeterministicSampling sampling;
  sampling.backend->replay.setFallback(-1, {0, Container(-1), 0});
  auto first = StartAll();
  sampling.clock->grant(39);
  sampling.clock->waitUntilParked();
  auto second = StartAll();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->kestromProvider(), first->kestromProvider());
  // The initial capture plus 39 ticks. The start snapshot holds the run's count at the join, so
  // the second client's own share is 50 - 40 = 10.
  EXPECT_EQ(second->numSamples(), 40);
  EXPECT_EQ(HvKestromProvider::sharedInstanceReferenceCount(), 2);
  sampling.clock->grant(10);
  sampling.clock->waitUntilParked();

  auto secondEnd = Stop(second);
  ASSERT_TRUE(secondEnd);
  // Stopping one of two clients leaves the provider running for the other.
  EXPECT_EQ(secondEnd->numSamples(), 50);
  EXPECT_EQ(secondEnd->kestromProvider(), first->kestromProvider());

  // Waiting for all sampling is needed here, since the store's count is checked right afterwards
  // and parsing runs on its own queue.
  auto firstEnd = Stop(first, true);
  ASSERT_TRUE(firstEnd);
  EXPECT_EQ(firstEnd->numSamples(), 50);
  EXPECT_EQ(HvKestromProvider::sharedInstanceReferenceCount(), 0);
  // Every capture of the run was parsed into the one store before the end.
  EXPECT_EQ(first->kestromProvider()->sampleStore()->numSamples(), 50u);
}

TEST(HvKestromProvider, AJoinIsRefusedOnMismatchAndTheCountRestored) {
  struct Case {
    std::uint32_t providerOccasional;
    bool providerOmits;
    std::uint32_t clientInterval;
    std::uint32_t clientOccasional;
    bool clientOmits;
    bool accepted;
    std::uint32_t occasionalAfter;
  };
  // A client's 0 for occasional data accepts whatever the run has, and a run at 0 takes over the
  // newcomer's value. Two different nonzero values, such as 2 and 5, are refused, and so is a
  // different sampling interval.
  const Case cases[] = {
      {2, false, k10ms, 0, false, true, 2},       //
      {0, false, k10ms, 5, false, true, 5},       // adopted from the newcomer
      {2, false, k10ms, 5, false, false, 2},      //
      {0, false, k10ms, 0, false, true, 0},       //
      {0, false, 2 * k10ms, 0, false, false, 0},  // another interval
      {0, false, k10ms, 0, true, false, 0},       // wants what the run keeps omitted
      {0, true, k10ms, 0, false, true, 0},        // keeps strings on a run that omits them
  };
  for (const Case& c : cases) {
    DeterministicSampling sampling;
    sampling.backend->replay.setFallback(-1, {0, Container(-1), 0});
    auto first = StartAll(k10ms, c.providerOccasional, c.providerOmits);
    ASSERT_TRUE(first);
    auto second = StartAll(c.clientInterval, c.clientOccasional, c.clientOmits);
    EXPECT_EQ(second != nullptr, c.accepted) << c.providerOccasional << "/" << c.clientOccasional;
    // A refused client must not leave its reference behind, or the provider would never get back
    // to zero.
    EXPECT_EQ(HvKestromProvider::sharedInstanceReferenceCount(), c.accepted ? 2 : 1);
    EXPECT_EQ(first->kestromProvider()->occasionalDataIntervalSec(), c.occasionalAfter);
    if (second) Stop(second);
    // The first client samples on either way.
    std::size_t before = sampling.backend->startTimes().size();
    // One more tick must still produce a capture, which shows that neither a refusal nor the
    // second client's stop ended the run.
    sampling.clock->grant(1);
    sampling.backend->waitForCaptures(before + 1);
    Stop(first);
  }
}

TEST(HvKestromProvider, PidSetsOnlyWiden) {
  DeterministicSampling sampling;
  for (int pid : {1, 2, 3}) sampling.backend->replay.setFallback(pid, {0, Container(pid), 0});
  auto first = HvKestromProvider::snapshotWithSamplingIntervalUs(k10ms, 0, HvPidSet{1, 2}, true, false);
  auto provider = first->kestromProvider();
  EXPECT_TRUE(provider->sampleStore()->sampleOnlyMainThreads());
  // A request for a subset changes nothing: the run still serves pids 1 and 2 for the first
  // client.
  auto narrower = HvKestromProvider::snapshotWithSamplingIntervalUs(k10ms, 0, HvPidSet{2}, true, false);
  EXPECT_EQ(provider->sampleOnlyPids(), (HvPidSet{1, 2}));
  auto wider = HvKestromProvider::snapshotWithSamplingIntervalUs(k10ms, 0, HvPidSet{3}, true, false);
  EXPECT_EQ(provider->sampleOnlyPids(), (HvPidSet{1, 2, 3}));
  EXPECT_TRUE(provider->sampleStore()->sampleOnlyMainThreads());
  auto everything = StartAll();
  // A client without a pid set lifts the restriction altogether. As it also wants more than main
  // threads, that limit goes too.
  EXPECT_EQ(provider->sampleOnlyPids(), std::nullopt);
  EXPECT_FALSE(provider->sampleStore()->sampleOnlyMainThreads());
  for (auto& client : {everything, wider, narrower, first}) Stop(client);
}

TEST(HvKestromProvider, AProviderSamplesOnceAndTheNextStartsFromZero) {
  DeterministicSampling sampling;
  sampling.backend->replay.setFallback(-1, {0, Container(-1), 0});
  // An interval of zero is refused, and the reference count must be back at zero afterwards.
  EXPECT_EQ(StartAll(0), nullptr);
  EXPECT_EQ(HvKestromProvider::sharedInstanceReferenceCount(), 0);

  auto first = StartAll();
  sampling.clock->grant(4);
  sampling.clock->waitUntilParked();
  auto firstEnd = Stop(first);
  EXPECT_EQ(firstEnd->numSamples(), 5);
  // A provider that has finished cannot be started again; a new run needs a new instance.
  EXPECT_FALSE(first->kestromProvider()->startWithSamplingIntervalUs(k10ms, 0, std::nullopt, false, false));
  // A stop without a registered client answers none.
  EXPECT_EQ(Stop(first), nullptr);

  auto next = StartAll();
  ASSERT_TRUE(next);
  // The old snapshot still holds its provider, so the new one cannot have been given the same
  // address.
  EXPECT_NE(next->kestromProvider(), first->kestromProvider());
  // The start snapshot is taken before the run's first capture is counted.
  EXPECT_EQ(next->numSamples(), 0);
  Stop(next);
}

// While audio plays, a provider that is to avoid affecting it takes no
// kestrom and its store inspects no live process; the sound card here is one
// the test lays out in place of /proc/asound.
TEST(HvKestromProvider, WhileAudioPlaysAnAvoidingProviderTakesNoKestromAndInspectsNoLiveProcess) {
  struct Case {
    const char* name;
    const char* substreamState;
    bool avoidAffectingAudio;
    bool avoided;
  };
  // Avoidance needs both a running substream and the preference; either one alone leaves sampling
  // as usual.
  const Case kCases[] = {
      {"audio playing, avoiding it", "state: RUNNING\n", true, true},
      {"audio playing, not avoiding it", "state: RUNNING\n", false, false},
      {"audio stopped, avoiding it", "state: SETUP\n", true, false},
  };
  testsupport::TempDir dir;
  std::filesystem::path status = dir.file("asound/card0/pcm0p/sub0/status");
  std::filesystem::create_directories(status.parent_path());
  // The status file is laid out like ALSA's card, device and substream tree, with this directory
  // taking the place of /proc/asound.
  testsupport::ScopedSystemRoot sound(sys::SystemTree::kSound, dir.file("asound"));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(testsupport::WriteFile(status.string(), c.substreamState));
    testsupport::LogGlobalsGuard globals;
    // Set before the client starts, because the store's inspection flag is already read right
    // after the start.
    global_preferences.set(kPrefAvoidAffectingAudio, c.avoidAffectingAudio);
    DeterministicSampling sampling;
    sampling.backend->replay.setFallback(-1, {0, Container(-1), 0});
    auto start = StartAll();
    ASSERT_TRUE(start);
    bool inspects =
        (start->kestromProvider()->sampleStore()->dataGatheringOptions() & kKvInspectLiveProcesses) != 0;
    sampling.clock->grant(2);
    sampling.clock->waitUntilParked();
    auto end = Stop(start);
    ASSERT_TRUE(end);

    EXPECT_EQ(inspects, !c.avoided);
    // The initial attempt and two ticks make three. When avoided, none reaches the backend, but
    // all three are counted as avoided.
    EXPECT_EQ(sampling.backend->replay.requests().size(), c.avoided ? 0u : 3u);
    EXPECT_EQ(end->numSamplesAvoidedDueToAudio(), c.avoided ? 3 : 0);

    // The provider's last reference goes on one of its queues, where it still
    // logs; the logging settings are put back only once it is gone.
    std::weak_ptr<HvKestromProvider> provider = start->kestromProvider();
    // Both snapshots refer to the provider, so both have to be dropped before the weak pointer can
    // expire.
    start.reset();
    end.reset();
    // Polls for up to 10000 sleeps of at least 1 ms each, so a provider that never goes away fails
    // the test instead of hanging it.
    for (int waited = 0; !provider.expired() && waited < 10000; ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(provider.expired()) << "the provider outlived its snapshots";
  }
}

TEST(HvKestromProvider, ThrottlesAboveTheBoundResumesBelowItAndWarnsOnce) {
  DeterministicSampling sampling;
  constexpr std::size_t k16MiB = 0x1000000;
  sampling.backend->replay.setFallback(-1, {0, std::vector<std::uint8_t>(k16MiB), 0});
  testsupport::TempDir dir;
  FILE* log = fopen(dir.file("log").c_str(), "w+");
  ASSERT_NE(log, nullptr);
  gLogFile = log;
  gLogToStderr = 1;
  gLogLevel = static_cast<int>(LogLevel::kError);

  // Holds the first capture in flight until the parsing queue is suspended. Otherwise its data
  // could be parsed at once and would not count as outstanding.
  sampling.backend->holdCapture(0);
  auto start = StartAll();
  sampling.backend->waitForCaptures(1);
  auto parsing = start->kestromProvider()->kestromParsingQueue();
  parsing->suspend();
  sampling.backend->release();

  for (int episode = 0; episode < 2; ++episode) {
    std::size_t before = sampling.backend->startTimes().size();
    // 16 MiB queued is below the bound; the next 16 MiB lifts it above.
    sampling.clock->grant(5);
    // Two captures, 32 MiB in all, must be queued to pass the bound. In the first episode the held
    // capture is already in `before`, so only one more is needed: 1 + 2 - 1 = 2.
    const std::size_t lifting = before + 2 - (episode == 0 ? 1 : 0);
    sampling.backend->waitForFinished(lifting);
    // Gives an unwanted further capture time to start, as ticks are still available. Only the
    // throttle keeps the count at `lifting`.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(sampling.backend->startTimes().size(), lifting) << "not throttled";
    parsing->resume();
    // One capture beyond the throttled count proves that sampling picks up again once parsing has
    // drained the queue.
    sampling.backend->waitForCaptures(before + 3 - (episode == 0 ? 1 : 0));
    sampling.clock->waitUntilParked();
    // Start the next episode with nothing outstanding.
    parsing->sync([] {});
    parsing->suspend();
  }
  // Undoes the suspension left by the last pass, so the queue can run again before the client
  // stops.
  parsing->resume();
  Stop(start);

  // The global is cleared before the file is closed, so later log calls do not write to a closed
  // stream.
  gLogFile = nullptr;
  gLogToStderr = 0;
  gLogLevel = static_cast<int>(LogLevel::kDefault);
  fclose(log);
  // Once per process: a repeated run of this test sees no further warning.
  static bool warnedBefore = false;
  std::string text = testsupport::ReadFile(dir.file("log"));
  std::size_t count = 0;
  for (std::size_t at = text.find("throttling sampling rate"); at != std::string::npos;
       at = text.find("throttling sampling rate", at + 1)) {
    ++count;
  }
  // Two throttled episodes in the loop must still give a single warning.
  EXPECT_EQ(count, warnedBefore ? 0u : 1u) << text;
  warnedBefore = true;
}

TEST(HvKestromProvider, AStopDuringACaptureStillParsesEveryCapture) {
  DeterministicSampling sampling;
  sampling.backend->replay.setFallback(-1, {0, Container(-1), 0});
  // Captures are numbered from 0, so this holds the third one, the last that the two ticks allow.
  sampling.backend->holdCapture(2);
  auto start = StartAll();
  sampling.clock->grant(2);
  sampling.backend->waitForCaptures(3);
  auto provider = start->kestromProvider();
  // This stop waits for all sampling, which cannot finish while the capture is held. On the test's
  // own thread it would block and the release below would never be reached.
  std::thread stopper([&] { Stop(start, true); });
  // Gives the stop time to begin while the capture is still in progress.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  sampling.backend->release();
  stopper.join();
  EXPECT_EQ(sampling.backend->startTimes().size(), 3u);
  EXPECT_EQ(provider->numSamples(), 3);
  // The held capture finishes after the stop was requested, yet it has to be counted and parsed
  // before the stop returns.
  EXPECT_EQ(provider->sampleStore()->numSamples(), 3u);
}

}  // namespace
