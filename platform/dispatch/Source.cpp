/*
 * Turns timers, signals, process exits and readable descriptors into handler calls on a queue.
 * Timer and descriptor reports enter through fire() and onReady(), which call trigger(); that
 * queues deliver() unless one is already in flight. deliver() runs the event handler, consults
 * afterEvent(), then queues itself again or clears inFlight_. Cancelling stops the watching first,
 * and the cancel handler is queued only when no delivery is left. Subclass mutexes are released
 * before trigger() takes mutex_.
 */
#include "platform/dispatch/Source.h"

#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <signal.h>
#include <cerrno>

#include "platform/dispatch/EventLoop.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Signals.h"

namespace dispatch {

// --- Source ---------------------------------------------------------------

void Source::setEventHandler(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  if (!cancelled_) eventHandler_ = std::move(handler);
}

void Source::setCancelHandler(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  if (!cancelQueued_) cancelHandler_ = std::move(handler);
}

void Source::resume() {
  // Held across startWatching() too, so a concurrent cancel() cannot run stopWatching() before the
  // registration exists and leave it behind.
  std::lock_guard order(lifecycleMutex_);
  {
    std::lock_guard lock(mutex_);
    if (resumed_ || cancelled_) return;
    resumed_ = true;
    self_ = shared_from_this();
    if (pending_) {
      pending_ = false;
      inFlight_ = true;
      queue_->async([self = self_] { self->deliver(); });
    }
  }
  startWatching();
}

void Source::cancel() {
  std::lock_guard order(lifecycleMutex_);
  bool wasResumed;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    cancelled_ = true;
    pending_ = false;
    wasResumed = resumed_;
  }
  if (wasResumed) stopWatching();
  std::lock_guard lock(mutex_);
  // Only now may the cancel handler run: it may release the watched object,
  // which stopWatching() was still using.
  watchStopped_ = true;
  // With a delivery in flight, deliver() queues the cancel handler instead, which keeps it behind
  // the event handler even on a concurrent queue.
  if (!inFlight_ && !cancelQueued_) queueCancelHandler();
}

bool Source::isCancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

void Source::trigger() {
  std::lock_guard lock(mutex_);
  if (cancelled_) return;
  if (!resumed_ || inFlight_) {
    // A flag, not a count: five events during one handler run lead to one further run.
    pending_ = true;
    return;
  }
  inFlight_ = true;
  queue_->async([self = shared_from_this()] { self->deliver(); });
}

void Source::deliver() {
  std::function<void()> handler;
  {
    std::lock_guard lock(mutex_);
    // Copied, because later events need it again, and called without mutex_ so that the handler
    // may itself call cancel() or setEventHandler().
    if (!cancelled_) handler = eventHandler_;
  }
  if (handler) handler();
  handler = nullptr;
  // inFlight_ is still true here, so an event that arrives as soon as afterEvent() re-arms the
  // descriptor lands in pending_ and is seen below.
  bool again = !isCancelled() && afterEvent();
  std::lock_guard lock(mutex_);
  if (cancelled_) {
    inFlight_ = false;
    // Still inside cancel(): it queues the cancel handler itself once the
    // watching has stopped.
    if (watchStopped_ && !cancelQueued_) queueCancelHandler();
    return;
  }
  // inFlight_ stays true across the requeue, so trigger() cannot queue a second delivery beside
  // this one. Queueing again instead of looping lets other work on a serial queue take its turn.
  if (pending_ || again) {
    pending_ = false;
    queue_->async([self = shared_from_this()] { self->deliver(); });
    return;
  }
  inFlight_ = false;
}

void Source::queueCancelHandler() {
  cancelQueued_ = true;
  queue_->async([self = shared_from_this()] {
    std::function<void()> cancelHandler;
    std::function<void()> eventHandler;
    std::shared_ptr<Source> keptAlive;
    {
      // Moving self_ and both handlers out breaks the reference cycles that keep the source alive.
      std::lock_guard lock(self->mutex_);
      cancelHandler = std::move(self->cancelHandler_);
      eventHandler = std::move(self->eventHandler_);
      keptAlive = std::move(self->self_);
    }
    if (cancelHandler) cancelHandler();
    // The handlers (and whatever they hold, the source included) go here,
    // outside the lock.
  });
}

// --- TimerSource ------------------------------------------------------------

std::shared_ptr<TimerSource> TimerSource::createOneShot(std::shared_ptr<Queue> queue, Time when) {
  if (!queue) {
    errno = EINVAL;
    return nullptr;
  }
  // Later code dereferences Instance() without a test and relies on this check.
  if (EventLoop::Instance() == nullptr) return nullptr;
  return std::shared_ptr<TimerSource>(new TimerSource(std::move(queue), when));
}

// Leaves armedId_ at 0 unless the time lies ahead. On true the caller must call trigger() itself,
// after releasing timerMutex_.
bool TimerSource::arm() {
  if (when_ == kForever) return false;
  if (when_ <= Now()) return true;
  armedId_ =
      EventLoop::Instance()->addTimer(when_, std::static_pointer_cast<TimerSource>(shared_from_this()));
  return false;
}

void TimerSource::startWatching() {
  bool due;
  {
    std::lock_guard lock(timerMutex_);
    watching_ = true;
    due = arm();
  }
  if (due) trigger();
}

void TimerSource::stopWatching() {
  std::lock_guard lock(timerMutex_);
  watching_ = false;
  if (armedId_ != 0) EventLoop::Instance()->removeTimer(armedId_);
  armedId_ = 0;
}

void TimerSource::setTime(Time when) {
  bool due;
  {
    std::lock_guard lock(timerMutex_);
    // Stored even when not watching, so a later resume() arms with the new time.
    when_ = when;
    if (!watching_) return;  // not resumed yet, or cancelled
    if (armedId_ != 0) EventLoop::Instance()->removeTimer(armedId_);
    armedId_ = 0;
    due = arm();
  }
  if (due) trigger();
}

void TimerSource::fire(std::uint64_t id) {
  {
    std::lock_guard lock(timerMutex_);
    // If the timer was armed as 7 and setTime() re-armed it as 8, a late fire(7) stops here and 8
    // stays armed.
    if (armedId_ != id) return;  // re-armed or stopped after the event thread took it
    armedId_ = 0;
  }
  trigger();
}

// --- SignalSource -----------------------------------------------------------

std::shared_ptr<SignalSource> SignalSource::create(int signo, std::shared_ptr<Queue> queue) {
  if (!queue) {
    errno = EINVAL;
    return nullptr;
  }
  // Blocking comes before the change of disposition: with SIG_DFL in place, an unblocked signal
  // could end the process.
  if (!BlockSignal(signo)) return nullptr;
  struct sigaction current {};
  if (sigaction(signo, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    if (sigaction(signo, &fallback, nullptr) != 0) return nullptr;
  }
  EventLoop* loop = EventLoop::Instance();
  if (loop == nullptr) return nullptr;
  auto source = std::shared_ptr<SignalSource>(new SignalSource(signo, std::move(queue)));
  // Registered at once, so a signal that comes before resume() is kept.
  if (!loop->addSignal(signo, source)) return nullptr;
  return source;
}

// Nothing to start, since create() has registered the signal; earlier events wait in pending_
// until resume().
void SignalSource::startWatching() {}

void SignalSource::stopWatching() {
  EventLoop::Instance()->removeSignal(signo_, this);
}

// --- ProcessExitSource ------------------------------------------------------

std::shared_ptr<ProcessExitSource> ProcessExitSource::create(pid_t pid, std::shared_ptr<Queue> queue) {
  if (!queue || pid <= 0) {
    errno = EINVAL;
    return nullptr;
  }
  if (EventLoop::Instance() == nullptr) return nullptr;
  // A pidfd is close-on-exec from the start.
  ScopedFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  // ESRCH is not a failure: the source is made with an invalid pidfd, and startWatching() triggers
  // it at once.
  if (!pidfd && errno != ESRCH) return nullptr;
  return std::shared_ptr<ProcessExitSource>(new ProcessExitSource(pid, std::move(pidfd), std::move(queue)));
}

void ProcessExitSource::startWatching() {
  if (!pidfd_) {
    trigger();  // gone before we looked
    return;
  }
  // Held until id_ is stored: a report arriving straight after registration then waits in
  // onReady() instead of finding id_ zero and being dropped, which one-shot watching would not
  // repeat.
  std::lock_guard lock(watchMutex_);
  // A pidfd turns readable once the process has exited, zombie or reaped.
  id_ = EventLoop::Instance()->watch(pidfd_.get(), EPOLLIN | EPOLLONESHOT, weak_from_this());
}

void ProcessExitSource::stopWatching() {
  std::lock_guard lock(watchMutex_);
  if (id_ != 0) EventLoop::Instance()->unwatch(pidfd_.get(), id_);
  id_ = 0;
}

void ProcessExitSource::onReady(std::uint32_t) {
  {
    std::lock_guard lock(watchMutex_);
    if (id_ == 0) return;
  }
  trigger();
}

// --- ReadSource -------------------------------------------------------------

namespace {
// One-shot, so a descriptor that stays readable is not reported over and over while the handler is
// queued or running; afterEvent() arms it again.
constexpr std::uint32_t kReadEvents = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
}

std::shared_ptr<ReadSource> ReadSource::create(int fd, std::shared_ptr<Queue> queue) {
  if (!queue) {
    errno = EINVAL;
    return nullptr;
  }
  if (fd < 0) {
    errno = EBADF;
    return nullptr;
  }
  EventLoop* loop = EventLoop::Instance();
  if (loop == nullptr) return nullptr;
  // Ask epoll now whether it can watch the descriptor at all, so the caller
  // learns it here rather than from a source that never fires.
  std::uint64_t probe = loop->watch(fd, 0, std::weak_ptr<Source>());
  if (probe == 0) return nullptr;
  loop->unwatch(fd, probe);
  return std::shared_ptr<ReadSource>(new ReadSource(fd, std::move(queue)));
}

long ReadSource::estimatedBytes() const {
  int available = 0;
  // Returning 0 on failure also ends the repeat calls in afterEvent() after a hang-up.
  if (ioctl(fd_, FIONREAD, &available) != 0 || available < 0) return 0;
  return available;
}

void ReadSource::startWatching() {
  std::lock_guard lock(watchMutex_);
  id_ = EventLoop::Instance()->watch(fd_, kReadEvents, weak_from_this());
}

void ReadSource::stopWatching() {
  std::lock_guard lock(watchMutex_);
  if (id_ != 0) EventLoop::Instance()->unwatch(fd_, id_);
  id_ = 0;
}

void ReadSource::onReady(std::uint32_t events) {
  {
    std::lock_guard lock(watchMutex_);
    if (id_ == 0) return;
    // Stays set once seen, so afterEvent() no longer re-arms the descriptor.
    if (events & (EPOLLHUP | EPOLLRDHUP | EPOLLERR)) hungUp_ = true;
  }
  trigger();
}

bool ReadSource::afterEvent() {
  std::lock_guard lock(watchMutex_);
  if (id_ == 0) return false;
  // With 300 bytes left and a handler reading 100 per call, the first two runs return true here
  // with 200 and 100 remaining; after the third nothing is left and the watch is removed.
  if (hungUp_) {
    // Nothing more will come; call the handler while data is left, then stop.
    if (estimatedBytes() > 0) return true;
    EventLoop::Instance()->unwatch(fd_, id_);
    id_ = 0;
    return false;
  }
  EventLoop::Instance()->rewatch(fd_, kReadEvents, id_);
  return false;
}

}  // namespace dispatch
