/*
 * Each capture records its request and picks its step under mutex_, then sleeps and answers with
 * only captureMutex_ held, so steps can be queued and requests read during a delay.
 */
#include "platform/kestrom/ReplayBackend.h"

#include <time.h>

#include <cerrno>

namespace kestrom {

void ReplayBackend::enqueue(int pid, Step step) {
  std::lock_guard<std::mutex> lock(mutex_);
  queued_[pid].push_back(std::move(step));
}

void ReplayBackend::setFallback(int pid, Step step) {
  std::lock_guard<std::mutex> lock(mutex_);
  fallback_[pid] = std::move(step);
}

std::vector<CaptureRequest> ReplayBackend::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

int ReplayBackend::capture(const CaptureRequest& request, std::vector<std::uint8_t>* out) {
  std::lock_guard<std::mutex> serial(captureMutex_);
  Step step;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    CaptureRequest recorded = request;
    recorded.reference = nullptr;  // the configuration may be gone when it is read
    requests_.push_back(recorded);
    auto queue = queued_.find(request.pid);
    if (queue != queued_.end() && !queue->second.empty()) {
      // A queued step is used up here, while the fallback is copied and can answer again.
      step = std::move(queue->second.front());
      queue->second.pop_front();
    } else if (auto fallback = fallback_.find(request.pid); fallback != fallback_.end()) {
      step = fallback->second;
    } else {
      step.error = request.pid == -1 ? EIO : ENOENT;
    }
  }
  if (step.delayNs > 0) {
    // A delay of 1500000000 ns becomes 1 s and 500000000 ns.
    timespec pause{static_cast<time_t>(step.delayNs / 1000000000ull),
                   static_cast<long>(step.delayNs % 1000000000ull)};
    // An interrupted sleep leaves the remaining time in pause, so the retry sleeps only the rest.
    while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
  }
  if (step.error != 0) return step.error;
  // Appends after whatever out already holds; an error step returns earlier and leaves out
  // untouched.
  out->insert(out->end(), step.bytes.begin(), step.bytes.end());
  return 0;
}

}  // namespace kestrom
