/*
 * Watches one process and calls a handler once, when it exits or executes another file. create()
 * records the executable's device and inode, sets up the exit source, then tries the connector and
 * falls back to a poll timer. The callbacks of these sources hold a weak reference and end in
 * fire(), which takes the handler under mutex_ so that later events find nothing to run. cancel()
 * empties the same state under the same mutex and then stops the sources.
 */
#include "core/HvProcessWatch.h"

#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

// stat() follows this link, so callers get the device and inode of the executable itself, not
// those of the link.
std::string ExePath(pid_t pid) {
  return "/proc/" + std::to_string(pid) + "/exe";
}

// Sends one multicast-control message to the process-events connector.
bool SendConnectorOp(int fd, proc_cn_mcast_op op) {
  // Holds the netlink header, the connector header and the operation back to back: 16 + 20 + 4 =
  // 40 bytes. Zeroing matters because the sequence, flag and port fields are not set below.
  alignas(nlmsghdr) char buffer[NLMSG_SPACE(sizeof(cn_msg) + sizeof(proc_cn_mcast_op))] = {};
  auto* header = reinterpret_cast<nlmsghdr*>(buffer);
  header->nlmsg_len = NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_cn_mcast_op));
  header->nlmsg_type = NLMSG_DONE;
  auto* message = static_cast<cn_msg*>(NLMSG_DATA(header));
  message->id.idx = CN_IDX_PROC;
  message->id.val = CN_VAL_PROC;
  message->len = sizeof(proc_cn_mcast_op);
  std::memcpy(message->data, &op, sizeof op);
  return send(fd, buffer, header->nlmsg_len, 0) == static_cast<ssize_t>(header->nlmsg_len);
}

}  // namespace

std::shared_ptr<HvProcessWatch> HvProcessWatch::create(pid_t pid, std::shared_ptr<dispatch::Queue> queue,
                                                       std::chrono::nanoseconds pollInterval,
                                                       std::function<void()> handler) {
  if (pid <= 0 || !queue || !handler) {
    errno = EINVAL;
    return nullptr;
  }
  // The shared_ptr must exist before startConnector() and startPolling() run, since both call
  // weak_from_this(). On an early return its release runs the destructor, and cancel() copes with
  // sources not yet made.
  std::shared_ptr<HvProcessWatch> watch(new HvProcessWatch(pid, queue));
  watch->handler_ = std::move(handler);
  struct stat exe {};
  // A failed stat leaves haveExe_ false; executableChanged() then answers false for good, and
  // polling cannot report an exec.
  if (stat(ExePath(pid).c_str(), &exe) == 0) {
    watch->exeDevice_ = exe.st_dev;
    watch->exeInode_ = exe.st_ino;
    watch->haveExe_ = true;
  }

  watch->exitSource_ = dispatch::ProcessExitSource::create(pid, queue);
  if (!watch->exitSource_) return nullptr;
  // Weak, because the watch owns the source and the source owns this callback; a strong reference
  // would keep both alive.
  std::weak_ptr<HvProcessWatch> weak = watch;
  watch->exitSource_->setEventHandler([weak] {
    if (auto self = weak.lock()) self->fire();
  });

  if (watch->startConnector()) {
    watch->execDetection_ = ExecDetection::kConnector;
  } else {
    watch->startPolling(pollInterval);
  }
  watch->exitSource_->resume();
  // An exec between the caller's look at the process and the start of the
  // watching would otherwise go unseen.
  if (watch->executableChanged())
    watch->queue_->async([weak] {
      // Queued, not called directly, so the handler runs on the given queue and not inside
      // create().
      if (auto self = weak.lock()) self->fire();
    });
  return watch;
}

HvProcessWatch::~HvProcessWatch() {
  cancel();
}

bool HvProcessWatch::startConnector() {
  ScopedFd fd(socket(PF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_CONNECTOR));
  if (!fd) return false;
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = CN_IDX_PROC;
  // Binding comes before the LISTEN request, so this socket is already in the group when the
  // acknowledgement is sent.
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
  if (!SendConnectorOp(fd.get(), PROC_CN_MCAST_LISTEN)) return false;
  // The connector answers the request at once; a refusal (no CAP_NET_ADMIN)
  // or no answer at all means the events will not come.
  alignas(nlmsghdr) char buffer[4096];
  ssize_t got = recv(fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
  if (got <= 0) return false;
  bool acknowledged = false;
  auto* header = reinterpret_cast<nlmsghdr*>(buffer);
  for (int left = static_cast<int>(got); NLMSG_OK(header, left); header = NLMSG_NEXT(header, left)) {
    auto* message = static_cast<cn_msg*>(NLMSG_DATA(header));
    if (message->len < sizeof(proc_event)) continue;
    proc_event event;
    std::memcpy(&event, message->data, sizeof event);
    // The acknowledgement comes as PROC_EVENT_NONE, with err 0 for success; other events in the
    // datagram leave the flag as it is.
    if (event.what == proc_event::PROC_EVENT_NONE) acknowledged = event.event_data.ack.err == 0;
  }
  if (!acknowledged) return false;

  connectorSource_ = dispatch::ReadSource::create(fd.get(), queue_);
  if (!connectorSource_) return false;
  // The handlers own the descriptor: it stays open until the cancel handler
  // has run and the handlers are released.
  auto owned = std::make_shared<ScopedFd>(std::move(fd));
  connectorFd_ = owned;
  std::weak_ptr<HvProcessWatch> weak = weak_from_this();
  connectorSource_->setEventHandler([weak, owned] {
    if (auto self = weak.lock()) self->readConnector(owned->get());
  });
  connectorSource_->setCancelHandler([owned] {});
  connectorSource_->resume();
  return true;
}

void HvProcessWatch::readConnector(int fd) {
  alignas(nlmsghdr) char buffer[16384];
  for (;;) {
    ssize_t got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0) {
      // Saved at once, as executableChanged() and fire() can overwrite errno.
      int error = errno;
      // Events were dropped: the exec may be among them.
      if (error == ENOBUFS && executableChanged()) fire();
      if (error == EINTR || error == ENOBUFS) continue;
      return;
    }
    if (got == 0) return;
    auto* header = reinterpret_cast<nlmsghdr*>(buffer);
    for (int left = static_cast<int>(got); NLMSG_OK(header, left); header = NLMSG_NEXT(header, left)) {
      auto* message = static_cast<cn_msg*>(NLMSG_DATA(header));
      // The header length is tested first: message->len may be read only when the netlink message
      // covers a whole cn_msg.
      if (header->nlmsg_len < NLMSG_LENGTH(sizeof(cn_msg)) || message->len < sizeof(proc_event)) continue;
      proc_event event;
      std::memcpy(&event, message->data, sizeof event);
      // The connector reports execs of the whole system, so the thread-group id picks out the
      // watched process.
      if (event.what == proc_event::PROC_EVENT_EXEC && event.event_data.exec.process_tgid == pid_) fire();
    }
  }
}

void HvProcessWatch::startPolling(std::chrono::nanoseconds interval) {
  if (interval <= std::chrono::nanoseconds::zero()) interval = std::chrono::milliseconds(10);
  // One-shot and re-armed after a check that found no change, so checks do not pile up when one is
  // slow.
  pollTimer_ = dispatch::TimerSource::createOneShot(queue_, dispatch::After(interval));
  if (!pollTimer_) return;
  std::weak_ptr<HvProcessWatch> weak = weak_from_this();
  pollTimer_->setEventHandler([weak, interval] {
    auto self = weak.lock();
    if (!self) return;
    if (self->executableChanged()) {
      self->fire();
      return;
    }
    // Locked only after the fire() branch, because fire() takes mutex_ itself. cancel() may have
    // moved the timer out meanwhile, hence the null test.
    std::lock_guard guard(self->mutex_);
    if (self->pollTimer_ && !self->fired_) self->pollTimer_->setTime(dispatch::After(interval));
  });
  pollTimer_->resume();
}

// Compares file identity, not path. An exec of the same file keeps both numbers and counts as no
// change here, while the connector does report it.
bool HvProcessWatch::executableChanged() const {
  if (!haveExe_) return false;
  struct stat exe {};
  if (stat(ExePath(pid_).c_str(), &exe) != 0) return false;  // gone: the exit watch answers
  return exe.st_dev != exeDevice_ || exe.st_ino != exeInode_;
}

// The handler is claimed under the lock but called outside it, so it may call cancel() without
// deadlock. What it captured is released when this call returns.
void HvProcessWatch::fire() {
  std::function<void()> handler;
  {
    std::lock_guard guard(mutex_);
    if (fired_ || !handler_) return;
    fired_ = true;
    handler = std::move(handler_);
    handler_ = nullptr;
  }
  handler();
}

// Everything is moved into locals first, so sources are cancelled and captured objects destroyed
// with mutex_ free. Setting fired_ silences callbacks already queued, and a second call finds
// nothing left to stop. A handler that fire() has already taken is not waited for.
void HvProcessWatch::cancel() {
  std::shared_ptr<dispatch::ProcessExitSource> exitSource;
  std::shared_ptr<dispatch::ReadSource> connectorSource;
  std::shared_ptr<dispatch::TimerSource> pollTimer;
  std::shared_ptr<ScopedFd> connectorFd;
  std::function<void()> handler;
  {
    std::lock_guard guard(mutex_);
    connectorFd = std::move(connectorFd_);
    exitSource = std::move(exitSource_);
    connectorSource = std::move(connectorSource_);
    pollTimer = std::move(pollTimer_);
    handler = std::move(handler_);
    handler_ = nullptr;
    fired_ = true;
  }
  if (exitSource) exitSource->cancel();
  if (pollTimer) pollTimer->cancel();
  // The descriptor is closed only after the watching has stopped (whichever
  // of this reference and the handlers' goes last).
  if (connectorSource) connectorSource->cancel();
  connectorFd.reset();
}
