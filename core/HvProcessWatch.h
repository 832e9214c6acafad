// A watch that fires once when a process exits or executes another program.
// The exit comes from a pidfd; the exec from the kernel's process-events
// connector (netlink, needs CAP_NET_ADMIN), or, where that is refused, from a
// check of /proc/PID/exe at each poll interval. A process already gone when
// the watch is made fires at once.
//
// The handler runs on the given queue, at most once. cancel() stops the
// watching and releases the handler (with everything it holds), so an owner
// breaks any reference cycle through the handler by cancelling.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/dispatch/Dispatch.h"
#include "platform/sys/ScopedFd.h"

class HvProcessWatch : public std::enable_shared_from_this<HvProcessWatch> {
 public:
  enum class ExecDetection { kConnector, kPolling };

  // Nothing, with errno set, when not even the exit watch can be made.
  static std::shared_ptr<HvProcessWatch> create(pid_t pid, std::shared_ptr<dispatch::Queue> queue,
                                                std::chrono::nanoseconds pollInterval,
                                                std::function<void()> handler);
  ~HvProcessWatch();
  void cancel();
  pid_t pid() const { return pid_; }
  ExecDetection execDetection() const { return execDetection_; }

 private:
  HvProcessWatch(pid_t pid, std::shared_ptr<dispatch::Queue> queue) : pid_(pid), queue_(std::move(queue)) {}
  void fire();
  bool startConnector();
  void startPolling(std::chrono::nanoseconds interval);
  void readConnector(int fd);
  bool executableChanged() const;

  const pid_t pid_;
  std::shared_ptr<dispatch::Queue> queue_;
  ExecDetection execDetection_ = ExecDetection::kPolling;
  std::mutex mutex_;
  std::function<void()> handler_;
  bool fired_ = false;
  std::shared_ptr<dispatch::ProcessExitSource> exitSource_;
  std::shared_ptr<dispatch::ReadSource> connectorSource_;
  std::shared_ptr<dispatch::TimerSource> pollTimer_;
  std::shared_ptr<ScopedFd> connectorFd_;
  // Identity of the executable when the watch began.
  dev_t exeDevice_ = 0;
  ino_t exeInode_ = 0;
  bool haveExe_ = false;
};
