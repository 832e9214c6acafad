// Deterministic sampling for tests: a clock that the sampling thread reads
// and waits on, which only moves when a wait times out or a capture "takes
// time", and a capture backend on top of the replay backend that records
// when each capture began on that clock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/HvSampleProvider.h"
#include "platform/kestrom/ReplayBackend.h"
#include "platform/kestrom/Telvar.h"

namespace samplingtest {

// Time only advances through waits (to the deadline) and advance(). Each
// timed-out wait uses one unit of the budget; with none left the sampling
// thread parks until stop is signalled or more budget is granted.
class FakeSamplingClock final : public HvSamplingClock {
 public:
  std::uint64_t machAbsTime() override {
    std::lock_guard guard(mutex_);
    return now_;
  }
  bool waitForStop(dispatch::Semaphore& stop, std::uint64_t deadline) override {
    for (;;) {
      if (stop.tryWait()) return true;
      {
        std::unique_lock lock(mutex_);
        if (budget_ > 0) {
          --budget_;
          if (deadline > now_) now_ = deadline;
          ++waits_;
          changed_.notify_all();
          return false;
        }
        parked_ = true;
        changed_.notify_all();
      }
      if (stop.wait(dispatch::After(std::chrono::milliseconds(2)))) {
        std::lock_guard guard(mutex_);
        parked_ = false;
        return true;
      }
      std::lock_guard guard(mutex_);
      parked_ = false;
    }
  }
  void advance(std::uint64_t ns) {
    std::lock_guard guard(mutex_);
    now_ += ns;
  }
  void grant(int waits) {
    std::lock_guard guard(mutex_);
    budget_ += waits;
    changed_.notify_all();
  }
  // Blocks until the thread has used its whole budget and parked.
  void waitUntilParked() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return budget_ == 0 && parked_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t now_ = 1'000'000'000'000ull;  // well after the clock's zero
  int budget_ = 0;
  int waits_ = 0;
  bool parked_ = false;
};

// A replay backend that notes the fake time of each capture, can make a
// capture "take" fake time, and can hold a capture until released.
class ClockedBackend final : public kestrom::KestromBackend {
 public:
  explicit ClockedBackend(std::shared_ptr<FakeSamplingClock> clock) : clock_(std::move(clock)) {}
  kestrom::ReplayBackend replay;

  int capture(const kestrom::CaptureRequest& request, std::vector<std::uint8_t>* out) override {
    std::size_t index;
    {
      std::lock_guard guard(mutex_);
      index = startTimes_.size();
      startTimes_.push_back(clock_->machAbsTime());
      changed_.notify_all();
    }
    {
      std::unique_lock lock(mutex_);
      if (index < durations_.size()) clock_->advance(durations_[index]);
      changed_.wait(lock, [&] { return holdAt_ != static_cast<long>(index); });
    }
    int result = replay.capture(request, out);
    std::lock_guard guard(mutex_);
    ++finished_;
    changed_.notify_all();
    return result;
  }

  // Capture number index (0-based) takes ns of fake time.
  void setDuration(std::size_t index, std::uint64_t ns) {
    std::lock_guard guard(mutex_);
    if (durations_.size() <= index) durations_.resize(index + 1, 0);
    durations_[index] = ns;
  }
  // Capture number index waits until release().
  void holdCapture(long index) {
    std::lock_guard guard(mutex_);
    holdAt_ = index;
  }
  void release() {
    std::lock_guard guard(mutex_);
    holdAt_ = -1;
    changed_.notify_all();
  }
  void waitForCaptures(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return startTimes_.size() >= count; });
  }
  // Blocks until count captures have handed over their bytes.
  void waitForFinished(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return finished_ >= count; });
  }
  std::vector<std::uint64_t> startTimes() {
    std::lock_guard guard(mutex_);
    return startTimes_;
  }

 private:
  std::shared_ptr<FakeSamplingClock> clock_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::uint64_t> startTimes_;
  std::vector<std::uint64_t> durations_;
  long holdAt_ = -1;
  std::size_t finished_ = 0;
};

// One well-formed container holding one process with one thread.
inline std::vector<std::uint8_t> Container(int pid) {
  std::vector<std::uint8_t> bytes;
  telvar::Writer writer(bytes);
  telvar::CaptureHeader header;
  header.requestedPid = pid;
  header.machAbsoluteNs = 1;
  writer.beginKestrom(header);
  telvar::ProcessRecord process;
  process.pid = pid < 0 ? 4242 : pid;
  process.name = "replayed";
  process.threadCount = 1;
  writer.addProcess(process);
  telvar::ThreadRecord thread;
  thread.tid = static_cast<std::uint64_t>(process.pid);
  thread.state = 'R';
  writer.addThread(thread);
  writer.addUserStack({0x1000, 0x2000}, telvar::UnwindStop::kComplete);
  writer.endKestrom();
  return bytes;
}

// Installs a fake clock and a clocked replay backend for the test's life.
class DeterministicSampling {
 public:
  DeterministicSampling()
      : clock(std::make_shared<FakeSamplingClock>()), backend(std::make_shared<ClockedBackend>(clock)) {
    HvKestromProvider::setSamplingClock(clock);
    previous_ = kestrom::SetKestromBackend(backend);
  }
  ~DeterministicSampling() {
    kestrom::SetKestromBackend(previous_);
    HvKestromProvider::setSamplingClock(nullptr);
  }
  std::shared_ptr<FakeSamplingClock> clock;
  std::shared_ptr<ClockedBackend> backend;

 private:
  std::shared_ptr<kestrom::KestromBackend> previous_;
};

}  // namespace samplingtest
