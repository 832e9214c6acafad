#include "platform/dispatch/Queue.h"

#include <pthread.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include "platform/dispatch/Source.h"
#include "platform/dispatch/Threads.h"
#include "platform/sys/Check.h"

namespace dispatch {
namespace {

using internal::CurrentScope;

// A thread without work for this long leaves its pool.
constexpr auto kIdleRetirement = std::chrono::seconds(5);
// A bound against runaway thread creation only; far above what blocking work
// of this system needs at once. Past it, work waits for a thread to free up.
constexpr int kMaxThreadsPerPool = 512;

constexpr std::size_t kQosCount = 5;

const char* QosName(Qos qos) {
  switch (qos) {
    case Qos::kBackground:
      return "background";
    case Qos::kUtility:
      return "utility";
    case Qos::kDefault:
      return "default";
    case Qos::kUserInitiated:
      return "user-initiated";
    case Qos::kUserInteractive:
      return "user-interactive";
  }
  return "default";
}

// The threads of one global queue. A thread is started whenever work arrives
// and no thread is idle, so blocked work never starves other work.
class Pool {
 public:
  Pool(Qos qos, std::string threadName) : qos_(qos), threadName_(std::move(threadName)) {}

  // markAs is the queue recorded as current while fn runs (none for the
  // drains of serial queues, which record themselves).
  void push(std::function<void()> fn, const Queue* markAs) {
    std::unique_lock lock(mutex_);
    items_.push_back(Item{std::move(fn), markAs});
    if (idle_ > 0) {
      // Hand the item to one idle thread; the token makes sure each wake-up
      // is claimed by exactly one of them.
      --idle_;
      ++wakeups_;
      available_.notify_one();
      return;
    }
    if (threads_ >= kMaxThreadsPerPool) return;
    ++threads_;
    lock.unlock();
    if (internal::StartThread(threadName_.c_str(), qos_, [this] { work(); })) return;
    int error = errno;
    lock.lock();
    if (--threads_ == 0) {
      HV_FATAL("dispatch: no thread for queue work (%s): %s", threadName_.c_str(), std::strerror(error));
    }
    // The running threads take the item when they are done.
  }

 private:
  struct Item {
    std::function<void()> fn;
    const Queue* markAs;
  };

  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!items_.empty()) {
        Item item = std::move(items_.front());
        items_.pop_front();
        lock.unlock();
        {
          CurrentScope scope(item.markAs);
          item.fn();
        }
        // What the work captured goes before the lock is taken again: its
        // destructors may queue more work.
        item.fn = nullptr;
        lock.lock();
        continue;
      }
      ++idle_;
      auto until = std::chrono::steady_clock::now() + kIdleRetirement;
      if (available_.wait_until(lock, until, [this] { return wakeups_ > 0; })) {
        --wakeups_;
        continue;
      }
      --idle_;
      --threads_;
      return;
    }
  }

  const Qos qos_;
  const std::string threadName_;
  std::mutex mutex_;
  std::condition_variable available_;
  std::deque<Item> items_;
  int threads_ = 0;
  int idle_ = 0;     // threads waiting for work and not yet handed any
  int wakeups_ = 0;  // hand-overs not yet claimed by a waiting thread
};

class GlobalQueue final : public Queue {
 public:
  GlobalQueue(std::string label, Qos qos, Pool* pool) : Queue(std::move(label), qos), pool_(pool) {}

  void async(std::function<void()> fn) override { pool_->push(std::move(fn), this); }
  void sync(std::function<void()> fn) override {
    CurrentScope scope(this);
    fn();
  }
  void suspend() override {}
  void resume() override {}

 private:
  Pool* const pool_;
};

Pool& PoolFor(Qos qos) {
  // Never destroyed: workers may still be parked in them at exit.
  static auto* pools = [] {
    auto* made = new std::array<Pool*, kQosCount>();
    for (std::size_t i = 0; i < kQosCount; ++i) {
      Qos qos = static_cast<Qos>(i);
      (*made)[i] = new Pool(qos, std::string("hv-") + QosName(qos));
    }
    return made;
  }();
  return *(*pools)[static_cast<std::size_t>(qos)];
}

// A serial queue: at most one item at a time, in order. Its work runs as a
// drain on its class's pool, or on the main thread for the main queue. A
// sync() caller waits for its turn in the line and then owns the queue while
// its function runs on its own thread.
class SerialQueue final : public Queue {
 public:
  SerialQueue(std::string label, Qos qos, bool mainThread)
      : Queue(std::move(label), qos), mainThread_(mainThread) {}

  void async(std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    items_.push_back(Item{std::move(fn), nullptr});
    startIfIdle();
  }

  void sync(std::function<void()> fn) override {
    {
      std::unique_lock lock(mutex_);
      if (busy_ || suspendCount_ > 0 || !items_.empty()) {
        Turn turn;
        items_.push_back(Item{nullptr, &turn});
        startIfIdle();
        turn.granted_.wait(lock, [&] { return turn.granted; });
      } else {
        busy_ = true;
      }
    }
    {
      CurrentScope scope(this);
      fn();
    }
    fn = nullptr;
    std::lock_guard lock(mutex_);
    busy_ = false;
    startIfIdle();
  }

  void suspend() override {
    std::lock_guard lock(mutex_);
    ++suspendCount_;
  }

  void resume() override {
    std::lock_guard lock(mutex_);
    if (suspendCount_ == 0)
      HV_FATAL("dispatch: queue \"%s\" resumed more often than suspended", label().c_str());
    --suspendCount_;
    startIfIdle();
  }

  // Runs items until the queue is empty, suspended or handed to a sync()
  // caller.
  void drain() {
    std::unique_lock lock(mutex_);
    while (!items_.empty() && suspendCount_ == 0) {
      Item item = std::move(items_.front());
      items_.pop_front();
      if (item.turn != nullptr) {
        // The caller now owns the queue and starts it again when done.
        item.turn->granted = true;
        item.turn->granted_.notify_one();
        return;
      }
      lock.unlock();
      {
        CurrentScope scope(this);
        item.fn();
      }
      item.fn = nullptr;
      lock.lock();
    }
    busy_ = false;
  }

  // The main loop's side: waits until the queue has work for the main thread.
  void waitForMainWork() {
    std::unique_lock lock(mutex_);
    mainWork_.wait(lock, [this] { return mainDrainRequested_; });
    mainDrainRequested_ = false;
  }

 private:
  struct Turn {
    std::condition_variable granted_;
    bool granted = false;
  };
  struct Item {
    std::function<void()> fn;
    Turn* turn;  // a sync() caller waiting for its turn
  };

  // With mutex_ held.
  void startIfIdle() {
    if (busy_ || suspendCount_ > 0 || items_.empty()) return;
    busy_ = true;
    if (mainThread_) {
      mainDrainRequested_ = true;
      mainWork_.notify_one();
      return;
    }
    auto self = std::static_pointer_cast<SerialQueue>(shared_from_this());
    PoolFor(qos()).push([self] { self->drain(); }, nullptr);
  }

  const bool mainThread_;
  std::mutex mutex_;
  std::deque<Item> items_;
  bool busy_ = false;  // a drain is scheduled or running, or a sync() caller owns the queue
  int suspendCount_ = 0;
  std::condition_variable mainWork_;
  bool mainDrainRequested_ = false;
};

SerialQueue& MainQueue() {
  return static_cast<SerialQueue&>(*Queue::Main());
}

}  // namespace

std::shared_ptr<Queue> Queue::createSerial(std::string label, Qos qos) {
  return std::make_shared<SerialQueue>(std::move(label), qos, false);
}

const std::shared_ptr<Queue>& Queue::Global(Qos qos, bool overcommit) {
  // Never destroyed, like the pools they run on.
  static auto* queues = [] {
    auto* made = new std::array<std::shared_ptr<Queue>, kQosCount * 2>();
    for (std::size_t i = 0; i < kQosCount; ++i) {
      Qos qos = static_cast<Qos>(i);
      std::string label = std::string("global.") + QosName(qos);
      (*made)[i * 2] = std::make_shared<GlobalQueue>(label, qos, &PoolFor(qos));
      (*made)[i * 2 + 1] = std::make_shared<GlobalQueue>(label + ".overcommit", qos, &PoolFor(qos));
    }
    return made;
  }();
  return (*queues)[static_cast<std::size_t>(qos) * 2 + (overcommit ? 1 : 0)];
}

const std::shared_ptr<Queue>& Queue::Main() {
  static auto* queue =
      new std::shared_ptr<Queue>(std::make_shared<SerialQueue>("main", Qos::kUserInteractive, true));
  return *queue;
}

void Queue::asyncAfter(Time when, std::function<void()> fn) {
  if (when <= Now()) {
    async(std::move(fn));
    return;
  }
  auto timer = TimerSource::createOneShot(shared_from_this(), when);
  if (!timer)
    HV_FATAL("dispatch: no timer for delayed work on \"%s\": %s", label().c_str(), std::strerror(errno));
  // The source keeps itself alive until cancelled, and it outlives its own
  // handler, so the handler may refer to it plainly.
  TimerSource* raw = timer.get();
  timer->setEventHandler([raw, fn = std::move(fn)] {
    fn();
    raw->cancel();
  });
  timer->resume();
}

bool Queue::isCurrent() const {
  return CurrentScope::IsCurrent(this);
}

void MainLoop() {
  SerialQueue& queue = MainQueue();
  for (;;) {
    queue.waitForMainWork();
    queue.drain();
  }
}

}  // namespace dispatch
