// Queues of work items: serial queues that run one item at a time in order,
// elastic concurrent global queues per quality-of-service class, and the main
// queue that the main thread serves in MainLoop().
//
// Queues are held as std::shared_ptr<Queue>; a queue with work pending keeps
// itself alive until that work has run. The global queues and the main queue
// live for the whole process and are never destroyed, so work may still be
// parked on them when the process exits.
//
// The layer's threads do not survive fork(): a child forked after the layer
// has started threads must exec (or _exit) without using it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/dispatch/Time.h"

namespace dispatch {

// Scheduling class of the threads that run a queue's work. Background threads
// run under SCHED_IDLE; the others at nice levels around the process's own
// (raising above it needs privilege and is skipped when refused).
enum class Qos { kBackground, kUtility, kDefault, kUserInitiated, kUserInteractive };

// The class of the work the calling thread runs: that of the innermost queue
// whose work it is running, kDefault on a thread running none (the main
// thread outside its loop, a thread of its own).
Qos CurrentQos();

class Queue : public std::enable_shared_from_this<Queue> {
 public:
  virtual ~Queue() = default;
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // A new serial queue whose work runs on threads of the global queue of qos.
  static std::shared_ptr<Queue> createSerial(std::string label, Qos qos);
  // The concurrent queue of a class. It starts a thread whenever work arrives
  // and no thread of it is idle, so work that blocks (for minutes, if need be)
  // never holds back other work or a source's handler; threads idle for a few
  // seconds retire. Both flag values behave alike; they are distinct queues.
  static const std::shared_ptr<Queue>& Global(Qos qos, bool overcommit = false);
  // Work run by the main thread once it calls MainLoop().
  static const std::shared_ptr<Queue>& Main();

  // Runs fn later. Never blocks.
  virtual void async(std::function<void()> fn) = 0;
  // Runs fn on the calling thread and returns when it is done. On a serial
  // queue (and the main queue) it first waits until all earlier work of the
  // queue has run and the queue is not suspended, and no other work of the queue
  // runs meanwhile. Safe from inside work of another queue. Calling it for the
  // queue whose work the calling thread is running deadlocks: a caller bug.
  virtual void sync(std::function<void()> fn) = 0;
  // Runs fn asynchronously once the CLOCK_MONOTONIC time when has come.
  // Aborts when no timer can be had (the event thread could not start).
  void asyncAfter(Time when, std::function<void()> fn);
  // Counted: work already running finishes, later work waits until as many
  // resume() calls as suspend() calls have been made. More resumes than
  // suspends is a caller bug and aborts. No effect on the global queues.
  virtual void suspend() = 0;
  virtual void resume() = 0;

  const std::string& label() const { return label_; }
  Qos qos() const { return qos_; }
  // Whether the calling thread is running work of this queue (including work
  // that called sync() onto another queue and is waiting for it).
  bool isCurrent() const;

 protected:
  Queue(std::string label, Qos qos) : label_(std::move(label)), qos_(qos) {}

 private:
  std::string label_;
  Qos qos_;
};

// Hands the calling thread, which must be the main thread, to the main queue
// for good: runs its work as it arrives, forever.
[[noreturn]] void MainLoop();

}  // namespace dispatch
