/*
 * Keeps a count under one mutex; when it drops to zero, waiters are woken and the stored callbacks
 * go to their queues.
 */
#include "platform/dispatch/Group.h"

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Threads.h"
#include "platform/sys/Check.h"

namespace dispatch {

void Group::enter() {
  std::lock_guard lock(mutex_);
  ++count_;
}

void Group::leave() {
  std::vector<std::pair<std::shared_ptr<Queue>, std::function<void()>>> due;
  {
    std::lock_guard lock(mutex_);
    HV_CHECK(count_ != 0, "dispatch: group left more often than entered");
    if (--count_ > 0) return;
    // Emptying the list delivers each callback once, and queueing them after the lock is released
    // lets them use the group.
    due.swap(notifications_);
    emptied_.notify_all();
  }
  for (auto& [queue, fn] : due) queue->async(std::move(fn));
}

bool Group::wait(Time deadline) {
  std::unique_lock lock(mutex_);
  return internal::WaitUntil(emptied_, lock, deadline, [this] { return count_ == 0; });
}

void Group::async(const std::shared_ptr<Queue>& queue, std::function<void()> fn) {
  // Entered before queueing, so a wait() right after async() cannot find the group empty.
  enter();
  queue->async([self = shared_from_this(), fn = std::move(fn)] {
    fn();
    self->leave();
  });
}

void Group::notify(const std::shared_ptr<Queue>& queue, std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    // Testing and storing under one lock keeps leave() from emptying the group in between and
    // missing the callback.
    if (count_ > 0) {
      notifications_.emplace_back(queue, std::move(fn));
      return;
    }
  }
  queue->async(std::move(fn));
}

}  // namespace dispatch
