// A count of outstanding work that others can wait on or be notified about
// when it drops to zero. Held as std::shared_ptr<Group> (async() keeps the
// group alive through its work); usable from any thread, reusable once empty.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/dispatch/Time.h"

namespace dispatch {

class Queue;

class Group : public std::enable_shared_from_this<Group> {
 public:
  Group() = default;
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;
  static std::shared_ptr<Group> create() { return std::make_shared<Group>(); }

  void enter();
  // A leave() without a matching enter() is a caller bug and aborts.
  void leave();
  // Waits until the group is empty or the deadline passes; true when it is
  // empty. kNow only tests, kForever waits without limit.
  bool wait(Time deadline);
  // Enters, runs fn asynchronously on queue, then leaves.
  void async(const std::shared_ptr<Queue>& queue, std::function<void()> fn);
  // Runs fn asynchronously on queue once the group is empty (at once when it
  // already is). Each call is delivered once.
  void notify(const std::shared_ptr<Queue>& queue, std::function<void()> fn);

 private:
  std::mutex mutex_;
  std::condition_variable emptied_;
  long count_ = 0;
  std::vector<std::pair<std::shared_ptr<Queue>, std::function<void()>>> notifications_;
};

}  // namespace dispatch
