// A service's side of the messaging layer: the listening socket handed over
// by socket activation, the connections accepted on it, and the idle exit.
//
// Every connection is served on the listener's queue: the delegate is asked
// there whether to take each new connection (with the peer record captured
// at connect) and gets each of its messages there, in order. Replies may be
// sent from any queue. The listener and its connections live until
// activate() returns; the delegate is held until then.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>

#include "platform/dispatch/Queue.h"
#include "platform/sys/ScopedFd.h"
#include "platform/sys/Status.h"
#include "platform/sys/StatusOr.h"
#include "platform/zelq/Connection.h"

namespace dispatch {
class ReadSource;
}

namespace zelq {

// How many frames one connection may hand over before others get a turn.
inline constexpr int kFramesPerTurn = 32;

class PeerConnection;

class ListenerDelegate {
 public:
  virtual ~ListenerDelegate() = default;
  // False closes the connection unserved.
  virtual bool shouldAcceptConnection(const std::shared_ptr<PeerConnection>& connection) = 0;
  virtual void handleMessage(const std::shared_ptr<PeerConnection>& connection, Message message) = 0;
  // After the peer went away or the connection was closed; nothing of it is
  // delivered afterwards.
  virtual void connectionClosed(const std::shared_ptr<PeerConnection>& connection) { (void)connection; }
};

// One accepted client. Sending never blocks the queue: the socket is
// non-blocking, and a peer that leaves its replies unread until its socket
// buffer is full is dropped rather than waited for.
class PeerConnection : public std::enable_shared_from_this<PeerConnection> {
 public:
  const PeerRecord& peer() const { return peer_; }
  // EPIPE once the connection is closed; a full peer fails with EAGAIN and
  // is dropped.
  Status sendReply(const Reply& reply);
  Status send(const Dictionary& message);
  // Ends the connection; connectionClosed follows on the listener's queue.
  void close();

 private:
  friend class Listener;
  struct Private {};

 public:
  PeerConnection(Private, ScopedFd fd, PeerRecord peer) : fd_(std::move(fd)), peer_(std::move(peer)) {}

 private:
  Status sendFrame(const FrameHead& head, const Dictionary& body);
  void drain(ListenerDelegate& delegate);
  void closeDescriptor();

  std::mutex mutex_;  // guards fd_ against a send racing the close
  ScopedFd fd_;
  const PeerRecord peer_;
  std::shared_ptr<dispatch::ReadSource> source_;
};

class Listener {
 public:
  // The socket socket activation handed over: LISTEN_PID naming this process
  // and LISTEN_FDS=1, the SOCK_SEQPACKET listening socket at descriptor 3.
  // The variables (and LISTEN_FDNAMES) are removed from the environment
  // whatever the outcome, so no child inherits them. Fails with ENOENT when
  // the variables are missing, name another process or lookups are off for
  // this process (Bootstrap.h), EBADF for a count other than 1, ENOTSOCK or
  // EPROTOTYPE when descriptor 3 is not a listening SEQPACKET socket.
  static StatusOr<std::unique_ptr<Listener>> createFromActivation(std::shared_ptr<dispatch::Queue> queue);
  // A listening socket the caller made itself (tests).
  static StatusOr<std::unique_ptr<Listener>> create(ScopedFd listening,
                                                    std::shared_ptr<dispatch::Queue> queue);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  void setDelegate(std::shared_ptr<ListenerDelegate> delegate);
  // Makes activate() return once the process has been idle for delay: the
  // clean exit marked, no transaction held (Transaction.h), no connection
  // open and none waiting to be accepted, so no request is lost; the
  // activator keeps the listening socket and starts the service again.
  // Without it the listener serves until stop().
  void setIdleExit(std::chrono::nanoseconds delay);
  // Serves until the idle exit or stop(); blocks the calling thread, which
  // must not be the listener queue's. Needs a delegate.
  void activate();
  // Closes every connection and makes activate() return. Any thread.
  void stop();
  std::size_t connectionCount() const;

 private:
  struct State;
  explicit Listener(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace zelq
