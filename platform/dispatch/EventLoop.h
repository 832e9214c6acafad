// Internal to the concurrency layer: the one thread that watches for the
// events of all sources (epoll over descriptors, a timerfd for the timers,
// one signalfd for the signals) and reports them to the sources, which hand
// them to their queues. It never runs a handler itself, so no handler can
// delay another source's events. Created on first use, never destroyed.
#pragma once

#include <signal.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "platform/dispatch/Source.h"
#include "platform/dispatch/Time.h"
#include "platform/sys/ScopedFd.h"

namespace dispatch {

class EventLoop {
 public:
  // The instance, started on first call; nullptr with errno when it cannot
  // be started (then every later call fails alike).
  static EventLoop* Instance();

  // Watches fd for epoll events; returns the registration's id, or 0 with
  // errno. Events go to source->onReady() while the source exists.
  std::uint64_t watch(int fd, std::uint32_t events, std::weak_ptr<Source> source);
  // Arms a registration again (after an EPOLLONESHOT event).
  void rewatch(int fd, std::uint32_t events, std::uint64_t id);
  void unwatch(int fd, std::uint64_t id);

  // Calls timer->fire(id) once when is reached; returns the id.
  std::uint64_t addTimer(Time when, std::weak_ptr<TimerSource> timer);
  void removeTimer(std::uint64_t id);

  // Delivers signo to the source from now on; false with errno when the
  // signalfd cannot be made or changed.
  bool addSignal(int signo, std::weak_ptr<SignalSource> source);
  void removeSignal(int signo, const SignalSource* source);

 private:
  EventLoop() = default;
  bool start();
  void run();
  void fireTimers();
  void readSignals();
  void armTimerFd();  // with mutex_ held

  ScopedFd epoll_;
  ScopedFd timerFd_;
  ScopedFd signalFd_;
  std::mutex mutex_;
  std::uint64_t nextId_ = kFirstWatchId;
  std::unordered_map<std::uint64_t, std::weak_ptr<Source>> watched_;
  std::map<std::pair<Time, std::uint64_t>, std::weak_ptr<TimerSource>> timers_;
  std::unordered_map<std::uint64_t, Time> timerDue_;
  std::multimap<int, std::weak_ptr<SignalSource>> signals_;
  sigset_t signalMask_{};

  static constexpr std::uint64_t kTimerFdId = 1;
  static constexpr std::uint64_t kSignalFdId = 2;
  static constexpr std::uint64_t kFirstWatchId = 16;
};

}  // namespace dispatch
