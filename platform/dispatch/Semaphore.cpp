/*
 * Keeps a count of free units: signal() adds one and wakes one waiter, wait() takes one or gives
 * up at the deadline.
 */
#include "platform/dispatch/Semaphore.h"

#include "platform/dispatch/Threads.h"

namespace dispatch {

void Semaphore::signal() {
  std::lock_guard lock(mutex_);
  ++value_;
  available_.notify_one();
}

bool Semaphore::wait(Time deadline) {
  std::unique_lock lock(mutex_);
  if (!internal::WaitUntil(available_, lock, deadline, [this] { return value_ > 0; })) return false;
  --value_;
  return true;
}

}  // namespace dispatch
