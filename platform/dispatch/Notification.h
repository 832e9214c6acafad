// Handlers for named notifications (platform/sys/Notifications.h): each post
// of the name runs the handler once on the registration's queue. Posts that
// arrive while the handler is queued or running are folded into one more run,
// so a handler reads the current state of what it watches rather than
// counting posts.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/sys/StatusOr.h"

namespace dispatch {

class Queue;
class ReadSource;

// One registration. It watches until cancel(), whether or not the handle is
// kept: a registration meant for the life of the process may drop it.
// Copies share the one registration; cancel() is safe from any thread, and
// the handler does not run once cancel() has returned, unless it had already
// begun.
class NotificationRegistration {
 public:
  void cancel();

 private:
  friend StatusOr<NotificationRegistration> RegisterNotificationHandler(const std::string&,
                                                                        std::shared_ptr<Queue>,
                                                                        std::function<void()>);
  explicit NotificationRegistration(std::shared_ptr<ReadSource> source) : source_(std::move(source)) {}
  std::shared_ptr<ReadSource> source_;
};

// Runs handler on queue after every post of name from now on. Fails with
// EINVAL for a bad name or no queue, and as sys::OpenNotificationWatch or the
// creation of a read source does.
StatusOr<NotificationRegistration> RegisterNotificationHandler(const std::string& name,
                                                               std::shared_ptr<Queue> queue,
                                                               std::function<void()> handler);

}  // namespace dispatch
