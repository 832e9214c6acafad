// Sources: deliver events of the outside world (a time, a signal, a process
// exit, readable data) as calls of an event handler on a target queue.
//
// A source is created suspended; set its handlers, then resume() it once to
// start watching. From then on the layer keeps it alive until cancel(), so an
// owner may drop its reference to a source that should live for good; a
// handler may hold its own source without leaking, because the handlers are
// released once the cancel handler has run.
//
// One source never runs two events at once: events that arrive while its
// handler is queued or running are coalesced into one further event. cancel()
// stops the watching at once and never waits for a running handler; the cancel
// handler runs on the target queue after the handler work already queued has
// finished, and no event handler runs after it. The watched object (a
// descriptor, say) may be released in the cancel handler.
//
// The watching itself is done by one internal thread for all sources (epoll
// over timerfd, signalfd, pidfds and read descriptors); it never runs handlers.
//
// Create functions return nullptr with errno set when the source cannot be
// made (for instance EMFILE, EINVAL for a bad argument).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/dispatch/Time.h"
#include "platform/sys/ScopedFd.h"

namespace dispatch {

class Queue;
class EventLoop;

class Source : public std::enable_shared_from_this<Source> {
 public:
  virtual ~Source() = default;
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  void setEventHandler(std::function<void()> handler);
  void setCancelHandler(std::function<void()> handler);
  // Starts watching; later calls have no effect.
  void resume();
  void cancel();
  bool isCancelled() const;
  const std::shared_ptr<Queue>& queue() const { return queue_; }

 protected:
  explicit Source(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}

  // Reports one event; coalesced while a delivery is queued or running. An
  // event before resume() is kept and delivered by it.
  void trigger();
  // Called once by resume() and by cancel() (only after a resume), outside the
  // source's lock.
  virtual void startWatching() = 0;
  virtual void stopWatching() = 0;
  // Called after each run of the event handler, before the next event can
  // be delivered; true asks for one more delivery.
  virtual bool afterEvent() { return false; }
  // A readiness report of the event thread (epoll event bits).
  virtual void onReady(std::uint32_t events) { (void)events; }

 private:
  friend class EventLoop;
  void deliver();
  void queueCancelHandler();  // with mutex_ held

  const std::shared_ptr<Queue> queue_;
  std::mutex lifecycleMutex_;  // orders startWatching() before stopWatching()
  mutable std::mutex mutex_;
  std::function<void()> eventHandler_;
  std::function<void()> cancelHandler_;
  std::shared_ptr<Source> self_;  // keeps an active source alive until its cancel handler ran
  bool resumed_ = false;
  bool cancelled_ = false;
  bool inFlight_ = false;  // a delivery is queued or running
  bool pending_ = false;   // an event arrived during that delivery, or before resume()
  bool cancelQueued_ = false;
  bool watchStopped_ = false;  // cancel() has finished stopWatching()
};

// Fires once at an absolute CLOCK_MONOTONIC time; setTime() arms it again.
// A time that has already come fires at once; kForever never fires.
class TimerSource : public Source {
 public:
  static std::shared_ptr<TimerSource> createOneShot(std::shared_ptr<Queue> queue, Time when);
  // Replaces the due time; the timer then fires once more, at when.
  void setTime(Time when);

 private:
  friend class EventLoop;
  TimerSource(std::shared_ptr<Queue> queue, Time when) : Source(std::move(queue)), when_(when) {}
  void startWatching() override;
  void stopWatching() override;
  bool arm();                   // with timerMutex_ held; true: due already
  void fire(std::uint64_t id);  // from the event thread

  std::mutex timerMutex_;
  Time when_;
  bool watching_ = false;
  std::uint64_t armedId_ = 0;  // non-zero while registered with the event thread
};

// Delivers a signal sent to the process. Create blocks the signal in the
// calling thread; every thread this layer starts has all asynchronous signals
// blocked already. Any other thread of the process must block it too, or the
// kernel hands the signal to that thread's disposition instead: call
// BlockSignal() on the main thread before any thread exists. An ignored
// signal is discarded by the kernel before it could be delivered here, so
// Create sets a SIG_IGN disposition back to SIG_DFL (harmless while the signal
// is blocked); setting SIG_IGN later silences the source.
class SignalSource : public Source {
 public:
  static std::shared_ptr<SignalSource> create(int signo, std::shared_ptr<Queue> queue);
  // The signal number.
  unsigned long handle() const { return static_cast<unsigned long>(signo_); }

 private:
  friend class EventLoop;
  SignalSource(int signo, std::shared_ptr<Queue> queue) : Source(std::move(queue)), signo_(signo) {}
  void startWatching() override;
  void stopWatching() override;

  const int signo_;
};

// Fires once when a process has exited (it need not be a child). It never
// reaps: a child must still be waited for. A process already gone when the
// source is created fires as soon as the source is resumed.
class ProcessExitSource : public Source {
 public:
  static std::shared_ptr<ProcessExitSource> create(pid_t pid, std::shared_ptr<Queue> queue);
  pid_t pid() const { return pid_; }

 private:
  ProcessExitSource(pid_t pid, ScopedFd pidfd, std::shared_ptr<Queue> queue)
      : Source(std::move(queue)), pid_(pid), pidfd_(std::move(pidfd)) {}
  void startWatching() override;
  void stopWatching() override;
  void onReady(std::uint32_t events) override;

  const pid_t pid_;
  ScopedFd pidfd_;  // invalid when the process was already gone
  std::mutex watchMutex_;
  std::uint64_t id_ = 0;
};

// Calls the handler while the descriptor has data to read; the handler should
// read until the read would block (a handler that leaves data unread is called
// again at once). After end of file or a hang-up, once nothing is left to read,
// the source stops watching; it stays alive until cancelled. The descriptor
// stays the caller's; it must stay open until the cancel handler runs (close
// it there). Descriptors epoll cannot watch (regular files) give EPERM.
class ReadSource : public Source {
 public:
  static std::shared_ptr<ReadSource> create(int fd, std::shared_ptr<Queue> queue);
  int fd() const { return fd_; }
  // Bytes ready to read now (FIONREAD), 0 when unknown.
  long estimatedBytes() const;

 private:
  ReadSource(int fd, std::shared_ptr<Queue> queue) : Source(std::move(queue)), fd_(fd) {}
  void startWatching() override;
  void stopWatching() override;
  bool afterEvent() override;
  void onReady(std::uint32_t events) override;

  const int fd_;
  std::mutex watchMutex_;
  std::uint64_t id_ = 0;  // non-zero while registered
  bool hungUp_ = false;
};

}  // namespace dispatch
