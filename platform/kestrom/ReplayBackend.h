// A capture backend that answers from recorded containers, so the provider
// and the sampling thread can be tested without live processes. Steps are
// answered in order; each may carry a delay and an error instead of bytes.
// Like the live engine it answers one capture at a time (a delayed capture
// holds back the others). Thread-safe; install it with SetKestromBackend.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/kestrom/Kestrom.h"

namespace kestrom {

class ReplayBackend final : public KestromBackend {
 public:
  struct Step {
    int error = 0;                    // answered instead of bytes when not 0
    std::vector<std::uint8_t> bytes;  // one or more containers
    std::uint64_t delayNs = 0;        // slept before answering
  };

  // The next answer of a capture of pid (-1 = the all-process capture).
  // When a pid's queue is empty its fallback answers, else ENOENT for a
  // pid and EIO for all processes.
  void enqueue(int pid, Step step);
  void setFallback(int pid, Step step);

  // What was asked, in order.
  std::vector<CaptureRequest> requests() const;

  int capture(const CaptureRequest& request, std::vector<std::uint8_t>* out) override;

 private:
  std::mutex captureMutex_;  // held for a whole capture, delay included
  mutable std::mutex mutex_;
  std::map<int, std::deque<Step>> queued_;
  std::map<int, Step> fallback_;
  std::vector<CaptureRequest> requests_;
};

}  // namespace kestrom
