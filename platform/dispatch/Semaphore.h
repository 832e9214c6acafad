// A counting semaphore with CLOCK_MONOTONIC deadlines. Held as
// std::shared_ptr<Semaphore> where it is shared; usable from any thread.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/dispatch/Time.h"

namespace dispatch {

class Semaphore {
 public:
  explicit Semaphore(long value) : value_(value) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;
  static std::shared_ptr<Semaphore> create(long value) { return std::make_shared<Semaphore>(value); }

  void signal();
  // Takes one unit, waiting for it until the absolute deadline; false when
  // the deadline passed first. kNow only tests, kForever waits without limit.
  bool wait(Time deadline);
  bool tryWait() { return wait(kNow); }

 private:
  std::mutex mutex_;
  std::condition_variable available_;
  long value_;
};

}  // namespace dispatch
