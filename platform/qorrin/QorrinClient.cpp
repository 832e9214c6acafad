/*
 * Sends one request frame per fresh connection to the collector and reads the answer until its
 * final frame. Each Library call gets its socket from the connector, writes with SendFrame and
 * hands the socket to ReadFrames, whose result is 0 or an errno. Presence and copy requests do
 * this on the caller's thread, while getMicrokestroms does it in a block on a global queue. For
 * the system's library the connector is ConnectToCollector, which checks directory and peer before
 * it gives the socket out.
 */
#include "platform/qorrin/QorrinClient.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Time.h"
#include "platform/qorrin/QorrinFrames.h"

namespace qorrin {

namespace {

std::mutex gCurrentLock;
std::shared_ptr<Library> gCurrent;

// Sends the whole frame, going on after partial sends. A passFd of -1 passes no descriptor.
Status SendFrame(int fd, FrameType type, std::span<const std::uint8_t> payload, int passFd) {
  std::vector<std::uint8_t> bytes = EncodeFrame(type, 0, payload);
  std::size_t at = 0;
  while (at < bytes.size()) {
    iovec iov{bytes.data() + at, bytes.size() - at};
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    // The descriptor rides with the first bytes only. Attached to a later part as well, it would
    // reach the peer twice; after EINTR nothing was sent, so at is still 0 and it is attached
    // again.
    if (passFd >= 0 && at == 0) {
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      cmsghdr* cmsg = CMSG_FIRSTHDR(&message);
      cmsg->cmsg_level = SOL_SOCKET;
      cmsg->cmsg_type = SCM_RIGHTS;
      cmsg->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(cmsg), &passFd, sizeof(int));
    }
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that could end the
    // process.
    ssize_t sent = sendmsg(fd, &message, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return Status::FromErrno("send qorrin request");
    }
    at += static_cast<std::size_t>(sent);
  }
  return Status::Ok();
}

// Reads frames until the final one, handing each chunk on. Ends with the
// final frame's status, or the errno of what ended the stream before it.
int ReadFrames(int fd, std::chrono::milliseconds silence, dispatch::Time deadline,
               const std::function<void(const Frame&)>& onChunk) {
  FrameSplitter splitter;
  std::vector<std::uint8_t> buffer(64 * 1024);
  for (;;) {
    // One read may bring several frames, so the splitter is emptied before the next poll;
    // otherwise a final frame already buffered would wait for bytes that never come.
    for (;;) {
      StatusOr<std::optional<Frame>> frame = splitter.next();
      if (!frame.ok()) return frame.status().error();
      if (!*frame) break;
      if ((*frame)->type == FrameType::kFinal) return static_cast<int>((*frame)->status);
      if ((*frame)->type != FrameType::kChunk) return EBADMSG;
      onChunk(**frame);
    }
    // The silence limit starts anew with each poll, while the deadline bounds the whole exchange.
    int wait = static_cast<int>(silence.count());
    if (deadline != dispatch::kForever) {
      dispatch::Time left = deadline - dispatch::Now();
      if (left <= 0) return ETIMEDOUT;
      // Nanoseconds become milliseconds, rounded up so that the poll doesn't end before the
      // deadline: 400,000 ns left gives 0 + 1 = 1 ms, where 0 would time out at once.
      wait = static_cast<int>(std::min<dispatch::Time>(wait, left / 1000000 + 1));
    }
    pollfd pfd{fd, POLLIN, 0};
    int ready = poll(&pfd, 1, wait);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return errno;
    if (ready == 0) return ETIMEDOUT;
    ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // The connection ended before the final frame: the collector is gone.
    if (n == 0) return EIO;
    splitter.feed(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
  }
}

}  // namespace

std::shared_ptr<Library> Library::createWithConnector(Connector connector, ClientBounds bounds) {
  // The constructor is private, so std::make_shared can't be used here.
  return std::shared_ptr<Library>(new Library(std::move(connector), bounds));
}

std::shared_ptr<Library> Library::createForSystem() {
  return createWithConnector([] { return ConnectToCollector(kCollectorSocketPath); });
}

std::shared_ptr<Library> Library::current() {
  // The lock is held across the creation, so two first callers get the same library.
  std::lock_guard guard(gCurrentLock);
  if (!gCurrent) gCurrent = createForSystem();
  return gCurrent;
}

void Library::setCurrent(std::shared_ptr<Library> library) {
  std::lock_guard guard(gCurrentLock);
  // Setting null makes the next current() create the system's library again. Callers that already
  // hold the old one keep it alive.
  gCurrent = std::move(library);
}

bool Library::present() const {
  StatusOr<ScopedFd> fd = connector_();
  if (!fd.ok()) return false;
  if (!SendFrame(fd->get(), FrameType::kPresence, {}, -1).ok()) return false;
  dispatch::Time deadline = dispatch::After(bounds_.presenceTimeout);
  return ReadFrames(fd->get(), bounds_.presenceTimeout, deadline, [](const Frame&) {}) == 0;
}

void Library::getMicrokestroms(const zelq::Dictionary& request, std::uint32_t types,
                               Delivery delivery) const {
  zelq::Dictionary wire;
  for (const auto& [key, value] : request.entries()) {
    // Only unsigned 64-bit entries go on the wire; entries of other kinds are left out.
    if (const auto* number = std::get_if<std::uint64_t>(&value)) wire.setUint64(key, *number);
  }
  wire.setUint64("types", types);
  std::vector<std::uint8_t> payload = EncodeRequest(wire);
  // The block takes copies of the connector and the timeout rather than this, so the Library may
  // be destroyed before the delivery has run.
  Connector connector = connector_;
  std::chrono::milliseconds silence = bounds_.readTimeout;
  dispatch::Queue::Global(dispatch::Qos::kUtility)
      ->async([connector, silence, payload = std::move(payload), delivery = std::move(delivery)]() mutable {
        StatusOr<ScopedFd> fd = connector();
        int error = 0;
        if (!fd.ok()) {
          error = fd.status().error();
        } else if (Status sent = SendFrame(fd->get(), FrameType::kGet, payload, -1); !sent.ok()) {
          error = sent.error();
        } else {
          // With no deadline a long delivery may go on as long as data keeps arriving; only
          // silence ends it.
          error = ReadFrames(fd->get(), silence, dispatch::kForever, [&delivery](const Frame& frame) {
            zelq::Data chunk(frame.payload.begin(), frame.payload.end());
            delivery(false, &chunk, 0);
          });
        }
        // Moved into a local, the callback and what it holds are released when this run ends, not
        // when the queue gets round to destroying the block. The last call is made on failure too,
        // even when no connection came about.
        Delivery last = std::move(delivery);
        last(true, nullptr, error);
      });
}

int Library::copyMicrokestromsToFile(const zelq::Dictionary& request, int fd) const {
  zelq::Dictionary wire;
  if (std::optional<std::uint64_t> time = request.uint64("time")) wire.setUint64("time", *time);
  StatusOr<ScopedFd> socket = connector_();
  if (!socket.ok()) return socket.status().error();
  // The kernel gives the collector its own duplicate of fd, so the caller still owns this one and
  // closes it.
  if (Status sent = SendFrame(socket->get(), FrameType::kCopy, EncodeRequest(wire), fd); !sent.ok())
    return sent.error();
  return ReadFrames(socket->get(), bounds_.copyTimeout, dispatch::After(bounds_.copyTimeout),
                    [](const Frame&) {});
}

Status CheckRendezvousDirectory(const std::string& socketPath) {
  std::size_t slash = socketPath.rfind('/');
  // "/run/quennet/qorrin/collector" gives "/run/quennet/qorrin"; a slash at index 0 gives "/"
  // instead of an empty path.
  std::string directory = slash == std::string::npos || slash == 0 ? "/" : socketPath.substr(0, slash);
  struct stat st {};
  // With lstat a symbolic link in the directory's place is seen as a link and refused, even if it
  // leads to a good directory.
  if (lstat(directory.c_str(), &st) != 0) return Status::FromErrno("stat", directory);
  // The mask includes the setuid, setgid and sticky bits, so 01700 is refused as well.
  if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 07777) != 0700)
    return Status::Error("trust collector directory", directory, EPERM);
  return Status::Ok();
}

Status CheckCollectorPeer(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  // The kernel supplies these credentials, so the peer can't claim another uid.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return Status::FromErrno("SO_PEERCRED");
  if (peer.uid != 0) return Status::Error("trust collector", "uid " + std::to_string(peer.uid), EPERM);
  return Status::Ok();
}

StatusOr<ScopedFd> ConnectToCollector(const std::string& socketPath) {
  if (Status directory = CheckRendezvousDirectory(socketPath); !directory.ok()) return directory;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path needs room for its terminating zero: with Linux's 108-byte sun_path, 107 characters
  // fit and 108 are refused.
  if (socketPath.size() >= sizeof address.sun_path) return Status::Error("connect", socketPath, ENAMETOOLONG);
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  ScopedFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Status::FromErrno("socket");
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return Status::FromErrno("connect", socketPath);
  // On refusal fd goes out of scope and closes the connection, so no caller gets to send on it.
  if (Status peer = CheckCollectorPeer(fd.get()); !peer.ok()) return peer;
  return fd;
}

}  // namespace qorrin
