/*
 * One thread waits in epoll_wait and turns each ready descriptor into calls on the sources behind
 * it. The number stored with each epoll entry tells the timerfd, the signalfd and the watched
 * descriptors apart. Other threads change the registration maps under mutex_, and the maps hold
 * weak pointers, so registering does not keep a source alive. The event thread collects its
 * targets under the lock and calls them after releasing it, because the mutex is not recursive and
 * a source may call back into the loop.
 */
#include "platform/dispatch/EventLoop.h"

#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/dispatch/Threads.h"
#include "platform/sys/Check.h"

namespace dispatch {

// The static initializer runs once even with concurrent first callers. The saved error is put back
// on each failing call, since errno belongs to the calling thread and changes in between.
EventLoop* EventLoop::Instance() {
  static int startError = 0;
  static EventLoop* instance = [] {
    auto* loop = new EventLoop();
    if (loop->start()) return loop;
    // Copied before the delete, whose closing of descriptors may change errno.
    startError = errno;
    delete loop;
    return static_cast<EventLoop*>(nullptr);
  }();
  if (instance == nullptr) errno = startError;
  return instance;
}

bool EventLoop::start() {
  sigemptyset(&signalMask_);
  epoll_.reset(epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_) return false;
  timerFd_.reset(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  if (!timerFd_) return false;
  epoll_event event{};
  event.events = EPOLLIN;
  // Ids 1 and 2 cannot clash with registrations, which count up from 16; 0 stays free to mean
  // failure in watch().
  event.data.u64 = kTimerFdId;
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, timerFd_.get(), &event) != 0) return false;
  // Made up front with an empty set, so the event thread never sees it change;
  // sources only widen its set.
  signalFd_.reset(signalfd(-1, &signalMask_, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!signalFd_) return false;
  event.data.u64 = kSignalFdId;
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, signalFd_.get(), &event) != 0) return false;
  // Started last, because run() uses all three descriptors at once.
  return internal::StartThread("hv-events", Qos::kUserInteractive, [this] { run(); });
}

void EventLoop::run() {
  epoll_event events[64];
  for (;;) {
    int count = epoll_wait(epoll_.get(), events, 64, -1);
    if (count < 0) {
      if (errno == EINTR) continue;
      HV_FATAL("dispatch: epoll_wait: %s", std::strerror(errno));
    }
    for (int i = 0; i < count; ++i) {
      std::uint64_t id = events[i].data.u64;
      if (id == kTimerFdId) {
        fireTimers();
      } else if (id == kSignalFdId) {
        readSignals();
      } else {
        // The lookup goes by id, not descriptor: a number closed and reused gets a new id, so a
        // late event cannot reach the wrong source. The shared pointer keeps the source alive
        // through onReady().
        std::shared_ptr<Source> source;
        {
          std::lock_guard lock(mutex_);
          auto found = watched_.find(id);
          if (found != watched_.end()) source = found->second.lock();
        }
        // A registration removed meanwhile reports nothing.
        if (source) source->onReady(events[i].events);
      }
    }
  }
}

std::uint64_t EventLoop::watch(int fd, std::uint32_t events, std::weak_ptr<Source> source) {
  std::lock_guard lock(mutex_);
  std::uint64_t id = nextId_++;
  epoll_event event{};
  event.events = events;
  event.data.u64 = id;
  // The lock is held across this call and the insertion, so an event that arrives at once cannot
  // be looked up before its id is in the map.
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0) return 0;
  watched_.emplace(id, std::move(source));
  return id;
}

void EventLoop::rewatch(int fd, std::uint32_t events, std::uint64_t id) {
  epoll_event event{};
  event.events = events;
  // EPOLL_CTL_MOD replaces the stored data as well as the events, so the id must be given again.
  event.data.u64 = id;
  (void)epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &event);
}

void EventLoop::unwatch(int fd, std::uint64_t id) {
  std::lock_guard lock(mutex_);
  // A repeated call stops here and so cannot remove a later registration that reuses the same
  // descriptor number.
  if (watched_.erase(id) == 0) return;
  (void)epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
}

std::uint64_t EventLoop::addTimer(Time when, std::weak_ptr<TimerSource> timer) {
  std::lock_guard lock(mutex_);
  std::uint64_t id = nextId_++;
  // The id in the key keeps timers with equal times apart, while the order by time puts the next
  // one first. timerDue_ leads from an id back to that key for removal.
  timers_.emplace(std::make_pair(when, id), std::move(timer));
  timerDue_.emplace(id, when);
  armTimerFd();
  return id;
}

void EventLoop::removeTimer(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto due = timerDue_.find(id);
  if (due == timerDue_.end()) return;
  timers_.erase(std::make_pair(due->second, id));
  timerDue_.erase(due);
  armTimerFd();
}

void EventLoop::armTimerFd() {
  // With no timers left this stays all zero, which disarms the timerfd.
  itimerspec spec{};
  if (!timers_.empty()) {
    // An it_value of zero would disarm; a time already past fires at once.
    Time when = timers_.begin()->first.first;
    if (when < 1) when = 1;
    // Time counts nanoseconds: 2'500'000'000 becomes 2 s and 500'000'000 ns.
    spec.it_value.tv_sec = when / 1'000'000'000;
    spec.it_value.tv_nsec = when % 1'000'000'000;
  }
  (void)timerfd_settime(timerFd_.get(), TFD_TIMER_ABSTIME, &spec, nullptr);
}

void EventLoop::fireTimers() {
  // The count is not used; timers_ decides what is due. The descriptor does not block, so a timer
  // rearmed in the meantime does no harm.
  std::uint64_t expirations;
  (void)!read(timerFd_.get(), &expirations, sizeof expirations);
  std::vector<std::pair<std::uint64_t, std::weak_ptr<TimerSource>>> due;
  {
    std::lock_guard lock(mutex_);
    Time now = Now();
    while (!timers_.empty() && timers_.begin()->first.first <= now) {
      auto first = timers_.begin();
      due.emplace_back(first->first.second, std::move(first->second));
      // The id is read through first, so this must come before first is erased.
      timerDue_.erase(first->first.second);
      timers_.erase(first);
    }
    armTimerFd();
  }
  for (auto& [id, weak] : due) {
    // Each entry is already gone from the maps, so a timer fires once per addTimer(). A
    // removeTimer() arriving now finds nothing and does not hold this call back.
    if (auto timer = weak.lock()) timer->fire(id);
  }
}

bool EventLoop::addSignal(int signo, std::weak_ptr<SignalSource> source) {
  std::lock_guard lock(mutex_);
  // The signalfd's set only grows: a signal stays blocked after its last
  // source goes, and a later source should still find it.
  if (!sigismember(&signalMask_, signo)) {
    // Changed in a copy, so signalMask_ still matches the signalfd if the call fails.
    sigset_t mask = signalMask_;
    sigaddset(&mask, signo);
    if (signalfd(signalFd_.get(), &mask, 0) < 0) return false;
    signalMask_ = mask;
  }
  signals_.emplace(signo, std::move(source));
  return true;
}

void EventLoop::removeSignal(int signo, const SignalSource* source) {
  std::lock_guard lock(mutex_);
  auto [begin, end] = signals_.equal_range(signo);
  for (auto it = begin; it != end;) {
    auto held = it->second.lock();
    // Expired entries go too; a source already being destroyed can no longer be locked, so this is
    // how its own entry is found.
    if (!held || held.get() == source) {
      it = signals_.erase(it);
    } else {
      ++it;
    }
  }
}

void EventLoop::readSignals() {
  signalfd_siginfo infos[16];
  // One read takes at most 16 records, so reading goes on until nothing is left.
  for (;;) {
    std::vector<std::shared_ptr<SignalSource>> targets;
    {
      // Under the lock that also guards changes of the signalfd's set.
      std::lock_guard lock(mutex_);
      ssize_t got = read(signalFd_.get(), infos, sizeof infos);
      if (got <= 0) return;  // EAGAIN: all read
      for (std::size_t i = 0; i < static_cast<std::size_t>(got) / sizeof infos[0]; ++i) {
        auto [begin, end] = signals_.equal_range(static_cast<int>(infos[i].ssi_signo));
        for (auto it = begin; it != end; ++it) {
          // A source is added once per record and registration, and is held until its trigger()
          // below has run.
          if (auto source = it->second.lock()) targets.push_back(std::move(source));
        }
      }
    }
    for (auto& source : targets) source->trigger();
  }
}

}  // namespace dispatch
