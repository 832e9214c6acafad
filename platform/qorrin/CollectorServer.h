// The collector's side of the rendezvous socket: answers presence, delivers
// the store's records in chunks and copies them into a passed file as gzip.
//
// Only root peers are served (SO_PEERCRED); anyone else has the connection
// closed unanswered. The work is bounded: one accept thread reads each new
// connection's request (briefly, and a bounded number at once) and answers
// presence itself, so presence is answered however busy the deliveries are;
// a fixed pool of workers runs the deliveries, and a delivery asked for
// while every worker is taken is refused with EBUSY at once. A reader that
// stops reading stalls a worker for at most the send time-out.
//
// Thread use: start() and stop() from one owning thread; the reader is called
// on the workers, several at once.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/qorrin/CollectorStore.h"
#include "platform/qorrin/QorrinFrames.h"
#include "platform/sys/ScopedFd.h"
#include "platform/sys/StatusOr.h"

namespace qorrin {

// Delivers the records a query keeps, in spans of whole records of at most
// kMaxPayloadBytes, and an empty span at least every second of work; stops
// when the callback returns false.
using StoreReader =
    std::function<Status(const StoreQuery&, const std::function<bool(std::span<const std::uint8_t>)>&)>;

class CollectorServer {
 public:
  // Creates the socket's directory (root 0700; its parent /run/quennet root
  // 0755 when missing), replaces a stale socket, listens. Starts all its
  // threads now (a fixed pool: an accept loop and maxDeliveries workers), so
  // threadIds() is final when this returns. Fails with EPERM when the
  // directory is not a root-owned real directory, EEXIST when something
  // other than a socket holds the socket's name, or the failing call's errno.
  static StatusOr<std::unique_ptr<CollectorServer>> start(const std::string& socketPath,
                                                          std::size_t maxDeliveries, StoreReader reader);
  ~CollectorServer();
  CollectorServer(const CollectorServer&) = delete;
  CollectorServer& operator=(const CollectorServer&) = delete;

  // Every thread of the server (gettid), for the collector to leave out of
  // what it samples.
  std::vector<pid_t> threadIds() const;
  void stop();  // ends every connection and joins the threads

 private:
  struct Job {
    ScopedFd connection;
    Frame request;
    std::vector<ScopedFd> passed;
  };
  struct Pending;

  CollectorServer(std::string socketPath, ScopedFd listener, ScopedFd wake, std::size_t maxDeliveries,
                  StoreReader reader);
  void startThreads();
  void noteThread();
  void acceptLoop();
  void acceptNew(std::vector<Pending>& pending);
  // false once the connection is done with (answered, handed on or closed).
  bool readRequest(Pending& connection);
  void answer(Pending& connection, Frame request);
  void workerLoop();
  void deliver(Job& job);
  Status deliverGet(int fd, const StoreQuery& query);
  Status deliverCopy(int fd, const StoreQuery& query, std::vector<ScopedFd>& passed);
  bool stopping() const { return stopping_.load(std::memory_order_relaxed); }

  const std::string socketPath_;
  const ScopedFd listener_;
  const ScopedFd wake_;
  const std::size_t maxDeliveries_;
  const StoreReader reader_;
  dev_t socketDevice_ = 0;
  ino_t socketInode_ = 0;

  std::chrono::steady_clock::time_point acceptRestsUntil_;  // the accept thread's own

  std::atomic<bool> stopping_{false};
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::deque<Job> queue_;
  std::size_t busy_ = 0;  // deliveries queued or running; never more than maxDeliveries_
  std::set<int> delivering_;
  std::vector<pid_t> threadIds_;
  std::vector<std::thread> threads_;
  bool joined_ = false;
};

}  // namespace qorrin
