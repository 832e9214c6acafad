#include "platform/qorrin/ClockOffsets.h"

#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/calyxon/KvMachTime.h"

namespace qorrin {

namespace {

constexpr std::int64_t kNsPerSecond = 1000000000;
constexpr std::uint64_t kRemeasureNs = 1000000000;
// Two measurements of boot-monotonic differ by their own jitter; a resume
// moves it by far more than this.
constexpr std::int64_t kResumeThresholdNs = 1000000;
constexpr std::int64_t kWallEpochNs = static_cast<std::int64_t>(kKvWallTimeEpochOffset) * kNsPerSecond;
constexpr time_t kFarFutureSeconds = time_t{20} * 365 * 24 * 3600;

std::int64_t ReadClock(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * kNsPerSecond + ts.tv_nsec;
}

// other - monotonic, read between two monotonic reads so the error is at
// most half the time the reads took; the midpoint goes to at.
std::int64_t OffsetFromMonotonic(clockid_t other, std::int64_t& at) {
  std::int64_t before = ReadClock(CLOCK_MONOTONIC);
  std::int64_t value = ReadClock(other);
  std::int64_t after = ReadClock(CLOCK_MONOTONIC);
  at = before + (after - before) / 2;
  return value - at;
}

}  // namespace

ClockOffsets::ClockOffsets() : wallStep_(timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC)) {
  armWallStep();
  measure();
}

void ClockOffsets::measure() {
  ClockSample sample;
  std::int64_t at = 0;
  sample.bootOffsetNs = OffsetFromMonotonic(CLOCK_BOOTTIME, at);
  sample.monotonicNs = static_cast<std::uint64_t>(at);
  sample.wallOffsetNs = OffsetFromMonotonic(CLOCK_REALTIME, at);
  add(sample);
}

void ClockOffsets::add(const ClockSample& sample) {
  std::lock_guard guard(lock_);
  while (!history_.empty() && history_.back().monotonicNs > sample.monotonicNs) history_.pop_back();
  history_.push_back(sample);
  while (history_.size() > kHistory) history_.pop_front();
}

bool ClockOffsets::due() {
  // Read the timer first: a step must re-arm it whatever else is due.
  bool stepped = wallStepped();
  ClockSample last;
  {
    std::lock_guard guard(lock_);
    if (history_.empty()) return true;
    last = history_.back();
  }
  std::int64_t at = 0;
  std::int64_t bootOffset = OffsetFromMonotonic(CLOCK_BOOTTIME, at);
  std::int64_t drift = bootOffset - last.bootOffsetNs;
  return stepped || static_cast<std::uint64_t>(at) >= last.monotonicNs + kRemeasureNs ||
         drift > kResumeThresholdNs || drift < -kResumeThresholdNs;
}

bool ClockOffsets::wallStepped() {
  if (!wallStep_.valid()) return false;
  std::uint64_t expirations = 0;
  ssize_t n = read(wallStep_.get(), &expirations, sizeof expirations);
  if (n < 0 && errno == EAGAIN) return false;
  // ECANCELED: the wall clock was set. An expiry (the far future came) or
  // any other failure also leaves the timer disarmed; arm it again.
  armWallStep();
  return true;
}

void ClockOffsets::armWallStep() {
  if (!wallStep_.valid()) return;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  itimerspec arming{};
  arming.it_value.tv_sec = now.tv_sec + kFarFutureSeconds;
  timerfd_settime(wallStep_.get(), TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &arming, nullptr);
}

ClockSample ClockOffsets::sampleAt(std::uint64_t monotonicNs) const {
  std::lock_guard guard(lock_);
  if (history_.empty()) return ClockSample{};
  auto after = std::upper_bound(history_.begin(), history_.end(), monotonicNs,
                                [](std::uint64_t t, const ClockSample& s) { return t < s.monotonicNs; });
  return after == history_.begin() ? history_.front() : *(after - 1);
}

std::uint64_t ClockOffsets::continuousAt(std::uint64_t monotonicNs) const {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(monotonicNs) +
                                    sampleAt(monotonicNs).bootOffsetNs);
}

double ClockOffsets::wallAt(std::uint64_t monotonicNs) const {
  // Kept in integers until the end: ns since 1970 need more bits than a
  // double's mantissa has.
  std::int64_t since2001 =
      static_cast<std::int64_t>(monotonicNs) + sampleAt(monotonicNs).wallOffsetNs - kWallEpochNs;
  return static_cast<double>(since2001 / kNsPerSecond) +
         static_cast<double>(since2001 % kNsPerSecond) / static_cast<double>(kNsPerSecond);
}

}  // namespace qorrin
