#include "platform/dispatch/Notification.h"

#include <cerrno>

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Source.h"
#include "platform/sys/Notifications.h"

namespace dispatch {

void NotificationRegistration::cancel() {
  source_->cancel();
}

StatusOr<NotificationRegistration> RegisterNotificationHandler(const std::string& name,
                                                               std::shared_ptr<Queue> queue,
                                                               std::function<void()> handler) {
  if (!sys::ValidNotificationName(name)) return Status::Error("notification name", name, EINVAL);
  if (!queue) return Status::Error("notification queue", name, EINVAL);
  StatusOr<ScopedFd> watch = sys::OpenNotificationWatch();
  if (!watch) return watch.status();
  // The source's handlers own the descriptor; the cancel handler closes it
  // once nothing reads it any more.
  auto fd = std::make_shared<ScopedFd>(std::move(*watch));
  std::shared_ptr<ReadSource> source = ReadSource::create(fd->get(), std::move(queue));
  if (!source) return Status::FromErrno("notification source", name);
  // A watch that can no longer be read may have missed a post: run the
  // handler, which only reads the current state, rather than drop one.
  source->setEventHandler([fd, name, handler = std::move(handler)] {
    StatusOr<bool> posted = sys::DrainNotificationWatch(fd->get(), name);
    if (!posted || *posted) handler();
  });
  source->setCancelHandler([fd] { fd->reset(); });
  source->resume();
  return NotificationRegistration(std::move(source));
}

}  // namespace dispatch
