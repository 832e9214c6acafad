/*
 * Runs a service's end of its connections on one dispatch queue. A read source on the listening
 * socket leads to acceptAll and take, which give each accepted client a source of its own; that
 * source calls drain, which hands messages to the delegate. Connections end by cancelling their
 * source, whose cancel handler closes the descriptor and reports to ended. The delegate and idle
 * delay must be set before activate, which blocks its thread until finish has run. The set of
 * connections belongs to the queue; a mutex guards what other threads read.
 */
#include "platform/zelq/Listener.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "platform/dispatch/Source.h"
#include "platform/dispatch/Time.h"
#include "platform/oslog/SystemLog.h"
#include "platform/sys/Check.h"
#include "platform/zelq/Bootstrap.h"
#include "platform/zelq/Transaction.h"

namespace zelq {

namespace {

constexpr int kActivatedFd = 3;  // SD_LISTEN_FDS_START
constexpr const char* kActivationVariables[] = {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"};

oslog::SystemLog& Log() {
  return oslog::SystemLog::forCategory("com.quennet.zelq", "listener");
}

// The whole text must be a number: "1x" stops at the x and fails. Overflow shows only in errno,
// which is why it is cleared first.
bool ParseLong(const char* text, long& value) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  value = std::strtol(text, &end, 10);
  return errno == 0 && *end == '\0';
}

// Whether a connection waits in the backlog, so exiting now would leave it
// to the next start rather than lose it; still, an idle exit waits for it.
bool ConnectionWaiting(int listening) {
  struct pollfd poller {};
  poller.fd = listening;
  poller.events = POLLIN;
  // A timeout of 0 asks without waiting. A failed poll counts as nothing waiting.
  return ::poll(&poller, 1, 0) > 0;
}

// SO_ACCEPTCONN is nonzero only after listen(), so a connected or merely bound socket is refused.
// A descriptor that is no socket fails with ENOTSOCK, which createFromActivation passes on.
Status CheckListeningSeqpacket(int fd) {
  int type = 0, accepting = 0;
  socklen_t length = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0)
    return Status::FromErrno("getsockopt(SO_TYPE)");
  length = sizeof accepting;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &length) != 0) {
    return Status::FromErrno("getsockopt(SO_ACCEPTCONN)");
  }
  if (type != SOCK_SEQPACKET || !accepting) return Status::Error("listening socket", "type", EPROTOTYPE);
  return Status::Ok();
}

}  // namespace

// What the listener shares with its queued handlers. They hold it weakly and do nothing once it is
// gone, so a late event cannot touch a destroyed listener.
struct Listener::State : std::enable_shared_from_this<Listener::State> {
  std::shared_ptr<dispatch::Queue> queue;
  ScopedFd listening;
  std::shared_ptr<dispatch::ReadSource> acceptSource;
  std::shared_ptr<ListenerDelegate> delegate;
  std::chrono::nanoseconds idleDelay{0};
  // Separate from the delay because a delay of zero is a valid request to exit as soon as nothing
  // is going on.
  bool idleExit = false;

  // On the queue only.
  std::set<std::shared_ptr<PeerConnection>> connections;
  // When the listener was last known to be busy; the idle delay is measured from here.
  dispatch::Time idleSince = 0;

  mutable std::mutex mutex;  // guards stopped and the count
  std::condition_variable stoppedChanged;
  bool stopped = false;
  // A copy of connections.size(), so that connectionCount() need not touch the queue's set from
  // another thread.
  std::size_t connectionCount = 0;

  void acceptAll();
  void take(ScopedFd fd);
  void ended(const std::shared_ptr<PeerConnection>& connection);
  void checkIdle();
  void finish();
};

// Empties the backlog in one turn. This relies on create() having made the socket non-blocking:
// EAGAIN is the normal way out, and a blocking accept4 would hold up the queue.
void Listener::State::acceptAll() {
  for (;;) {
    ScopedFd fd(::accept4(listening.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd) {
      // ECONNABORTED concerns one client that gave up while waiting; others may still be behind
      // it.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        Log().send(oslog::LogType::kError, Status::FromErrno("accept4").describe());
      }
      return;
    }
    take(std::move(fd));
  }
}

void Listener::State::take(ScopedFd fd) {
  StatusOr<PeerRecord> peer = ReadPeerRecord(fd.get());
  if (!peer) {
    Log().send(oslog::LogType::kError, peer.status().describe());
    return;
  }
  // Read before fd is moved into the connection, since the source needs the number afterwards.
  int raw = fd.get();
  auto connection =
      std::make_shared<PeerConnection>(PeerConnection::Private{}, std::move(fd), std::move(*peer));
  // Asked before the connection is watched or counted. A refused one never enters the set, and
  // connectionClosed is not called for it.
  if (!delegate->shouldAcceptConnection(connection)) return;
  auto source = dispatch::ReadSource::create(raw, queue);
  if (!source) {
    Log().send(oslog::LogType::kError, Status::FromErrno("watch connection").describe());
    return;
  }
  connection->source_ = source;
  std::weak_ptr<PeerConnection> weak = connection;
  std::weak_ptr<State> self = weak_from_this();
  // Holds the connection weakly, so the event handler alone does not keep it alive.
  source->setEventHandler([weak, self] {
    auto state = self.lock();
    if (auto held = weak.lock(); held && state) held->drain(*state->delegate);
  });
  // Holds the connection strongly, so it lasts until its descriptor is closed. Closing waits for
  // the cancel because the number could be reused while the source still watched it. The
  // descriptor is closed even if the listener's state has gone.
  source->setCancelHandler([connection, self] {
    connection->closeDescriptor();
    if (auto state = self.lock()) state->ended(connection);
  });
  connections.insert(connection);
  {
    std::lock_guard lock(mutex);
    connectionCount = connections.size();
  }
  source->resume();
}

void Listener::State::ended(const std::shared_ptr<PeerConnection>& connection) {
  // The erase decides whether this is news: a second call for the same connection finds nothing,
  // and the delegate is told once.
  if (connections.erase(connection) == 0) return;
  {
    std::lock_guard lock(mutex);
    connectionCount = connections.size();
  }
  idleSince = dispatch::Now();
  delegate->connectionClosed(connection);
}

// Either finishes or schedules its own next run. With a delay of 10, a last connection ending at
// 100 makes 110 due: a check at 105 comes back at 110 and finishes. Had 105 found work, idleSince
// would become 105 and the next check would be at 115.
void Listener::State::checkIdle() {
  {
    // The lock must be gone before finish(), which takes the same mutex.
    std::lock_guard lock(mutex);
    if (stopped) return;
  }
  dispatch::Time now = dispatch::Now();
  bool busy = !connections.empty() || OpenTransactionCount() != 0 || !CleanExitMarked() ||
              ConnectionWaiting(listening.get());
  if (busy) idleSince = now;
  dispatch::Time due = idleSince + static_cast<dispatch::Time>(idleDelay.count());
  if (!busy && now >= due) {
    finish();
    return;
  }
  std::weak_ptr<State> self = weak_from_this();
  queue->asyncAfter(busy ? dispatch::After(idleDelay) : due, [self] {
    if (auto state = self.lock()) state->checkIdle();
  });
}

// Runs on the queue. The loop depends on cancel handlers running later and not inside close(),
// because ended() erases from the set being walked. activate() can therefore return before those
// handlers have run.
void Listener::State::finish() {
  if (acceptSource) acceptSource->cancel();
  for (const auto& connection : connections) connection->close();
  std::lock_guard lock(mutex);
  stopped = true;
  stoppedChanged.notify_all();
}

StatusOr<std::unique_ptr<Listener>> Listener::createFromActivation(std::shared_ptr<dispatch::Queue> queue) {
  long pid = 0, count = 0;
  bool forUs = ParseLong(std::getenv("LISTEN_PID"), pid) && pid == static_cast<long>(::getpid());
  bool counted = ParseLong(std::getenv("LISTEN_FDS"), count);
  // Cleared on every path, after both values have been parsed, so that a child process does not
  // inherit them.
  for (const char* name : kActivationVariables) ::unsetenv(name);
  // LISTEN_PID naming another process means the variables were inherited and descriptor 3 is not a
  // socket meant for this one. ENOENT then says there was no activation.
  if (!forUs || !counted) return Status::Error("socket activation", "LISTEN_PID", ENOENT);
  if (!BootstrapAvailable()) return Status::Error("socket activation", "bootstrap", ENOENT);
  if (count != 1) return Status::Error("socket activation", "LISTEN_FDS=" + std::to_string(count), EBADF);
  // Fails with EBADF if descriptor 3 is not open, before ScopedFd takes charge of the number.
  if (::fcntl(kActivatedFd, F_SETFD, FD_CLOEXEC) != 0) return Status::FromErrno("fcntl(F_SETFD)", "fd 3");
  ScopedFd listening(kActivatedFd);
  Status kind = CheckListeningSeqpacket(listening.get());
  if (!kind) {
    (void)listening.release();  // not ours to close: whatever it is, the caller handed it
    return kind.error() == ENOTSOCK ? kind : Status::Error("socket activation", "fd 3", EPROTOTYPE);
  }
  return create(std::move(listening), std::move(queue));
}

StatusOr<std::unique_ptr<Listener>> Listener::create(ScopedFd listening,
                                                     std::shared_ptr<dispatch::Queue> queue) {
  Status kind = CheckListeningSeqpacket(listening.get());
  if (!kind) return kind;
  int flags = ::fcntl(listening.get(), F_GETFL);
  // The existing flags are kept and O_NONBLOCK added, as acceptAll() needs it.
  if (flags < 0 || ::fcntl(listening.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return Status::FromErrno("fcntl(O_NONBLOCK)", "listening socket");
  }
  auto state = std::make_shared<State>();
  state->queue = std::move(queue);
  state->listening = std::move(listening);
  return std::unique_ptr<Listener>(new Listener(std::move(state)));
}

Listener::~Listener() {
  stop();
}

void Listener::setDelegate(std::shared_ptr<ListenerDelegate> delegate) {
  state_->delegate = std::move(delegate);
}

void Listener::setIdleExit(std::chrono::nanoseconds delay) {
  state_->idleExit = true;
  state_->idleDelay = delay;
}

void Listener::activate() {
  HV_CHECK(state_->delegate != nullptr, "listener activated without a delegate");
  // On its own queue the sync below would wait for itself, and the wait after it would block the
  // queue that has to run finish().
  HV_CHECK(!state_->queue->isCurrent(), "listener activated from its own queue");
  auto source = dispatch::ReadSource::create(state_->listening.get(), state_->queue);
  HV_CHECK(source != nullptr, "no source for the listening socket: %s", std::strerror(errno));
  std::weak_ptr<State> self = state_;
  source->setEventHandler([self] {
    if (auto state = self.lock()) state->acceptAll();
  });
  state_->queue->sync([this, source] {
    state_->acceptSource = source;
    state_->idleSince = dispatch::Now();
    source->resume();
    if (state_->idleExit) state_->checkIdle();
  });
  std::unique_lock lock(state_->mutex);
  // An idle exit may already have finished inside the sync above; testing stopped first means that
  // wakeup is not missed.
  state_->stoppedChanged.wait(lock, [this] { return state_->stopped; });
}

void Listener::stop() {
  // A sync onto the queue one is already running on would deadlock, so a delegate calling stop()
  // from a handler gets finish() directly.
  if (state_->queue->isCurrent()) {
    state_->finish();
    return;
  }
  state_->queue->sync([this] { state_->finish(); });
}

std::size_t Listener::connectionCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->connectionCount;
}

// Handles at most kFramesPerTurn frames, counting malformed and ignored ones, so a busy client
// cannot keep the queue from the others.
void PeerConnection::drain(ListenerDelegate& delegate) {
  for (int i = 0; i < kFramesPerTurn; ++i) {
    StatusOr<Frame> frame = [this]() -> StatusOr<Frame> {
      // Held for the receive only. handleMessage below may answer at once, and sendFrame takes
      // this same mutex. The accepted socket is non-blocking, so the lock is not held waiting for
      // data.
      std::lock_guard lock(mutex_);
      if (!fd_) return Status::Error("recvmsg", "closed connection", ECONNRESET);
      return ReceiveFrame(fd_.get());
    }();
    if (!frame) {
      int error = frame.status().error();
      if (error == EAGAIN || error == EWOULDBLOCK) return;
      if (error == EBADMSG) {
        Log().send(oslog::LogType::kError,
                   "dropped a malformed frame from [" + std::to_string(peer_.pid) + "]");
        continue;
      }
      close();
      return;
    }
    if ((frame->flags & kFrameIsReply) != 0) continue;  // a service asks nothing of its clients
    Message message;
    message.serial = frame->serial;
    message.expectsReply = (frame->flags & kFrameExpectsReply) != 0;
    message.body = std::move(frame->body);
    delegate.handleMessage(shared_from_this(), std::move(message));
  }
}

// Does not wait for the peer: a full queue ends the connection, so a client that stops reading
// cannot stall the service.
Status PeerConnection::sendFrame(const FrameHead& head, const Dictionary& body) {
  std::unique_lock lock(mutex_);
  if (!fd_) return Status::Error("send", "closed connection", EPIPE);
  Status sent = SendFrame(fd_.get(), head, body, true);
  // Released before close(), since the cancel leads to closeDescriptor(), which locks this mutex.
  lock.unlock();
  if (!sent && (sent.error() == EAGAIN || sent.error() == EWOULDBLOCK)) {
    Log().send(oslog::LogType::kError,
               "dropped the connection of [" + std::to_string(peer_.pid) + "]: it takes no more frames");
  }
  // EMSGSIZE and EINVAL are about the message, not the connection, which stays open for the next
  // one.
  if (!sent && sent.error() != EMSGSIZE && sent.error() != EINVAL) close();
  return sent;
}

Status PeerConnection::sendReply(const Reply& reply) {
  FrameHead head;
  head.flags = kFrameIsReply;
  head.replyTo = reply.replyTo;
  return sendFrame(head, reply.body);
}

// Flags and serial stay 0: this is neither a request nor a reply, and a Client waiting in
// sendWithReply drops it.
Status PeerConnection::send(const Dictionary& message) {
  FrameHead head;
  return sendFrame(head, message);
}

// Only asks for the end; the descriptor is closed by the cancel handler. Before take() has set
// source_ there is nothing to cancel.
void PeerConnection::close() {
  if (source_) source_->cancel();
}

// The mutex keeps this from falling in the middle of a send on another thread, which would
// otherwise risk writing to a reused descriptor number. Later sends find no descriptor and get
// EPIPE.
void PeerConnection::closeDescriptor() {
  std::lock_guard lock(mutex_);
  fd_.reset();
}

}  // namespace zelq
