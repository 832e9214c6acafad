// Internal to the concurrency layer: its threads, the record of which
// queue's work a thread runs and deadline waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Time.h"

namespace dispatch::internal {

// Starts a detached thread that runs body with every asynchronous signal
// blocked from its first instruction and its scheduling set for qos. False
// with errno when the thread cannot be created.
bool StartThread(const char* name, Qos qos, std::function<void()> body);

// Marks the calling thread as running work of queue for the scope's life;
// scopes nest (work that calls sync() onto another queue).
class CurrentScope {
 public:
  explicit CurrentScope(const Queue* queue);
  ~CurrentScope();
  CurrentScope(const CurrentScope&) = delete;
  CurrentScope& operator=(const CurrentScope&) = delete;
  static bool IsCurrent(const Queue* queue);
  // The scope the calling thread entered last; none outside every queue's work.
  static const CurrentScope* Innermost();
  const Queue* queue() const { return queue_; }

 private:
  const Queue* queue_;
  CurrentScope* outer_;
};

// Waits on cv until ready() or the CLOCK_MONOTONIC deadline; returns ready().
// steady_clock is CLOCK_MONOTONIC here, so the wait is immune to wall-clock
// changes.
template <typename Ready>
bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Time deadline, Ready ready) {
  if (deadline == kForever) {
    cv.wait(lock, ready);
    return true;
  }
  auto until = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadline));
  return cv.wait_until(lock, until, ready);
}

}  // namespace dispatch::internal
