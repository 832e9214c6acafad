/*
 * Moves whole frames over Unix-domain packet sockets, encoding before a send and decoding after a
 * receive. Client and the service side share SendFrame and ReceiveFrame, which carry bytes and
 * descriptors in a single packet. A client connects, numbers its messages and, when it wants an
 * answer, reads frames until one names its serial. ReadPeerRecord and CreateReply serve the other
 * end: who connected, and what an answer must refer to.
 */
#include "platform/zelq/Connection.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "platform/oslog/SystemLog.h"
#include "platform/zelq/Bootstrap.h"

namespace zelq {

namespace {

// Room for the peer's supplementary groups. For a longer list the kernel fails the query with
// ERANGE, so the caller gets an error and not a shortened list.
constexpr std::size_t kMaxGroups = 256;

oslog::SystemLog& Log() {
  return oslog::SystemLog::forCategory("com.quennet.zelq", "connection");
}

}  // namespace

std::string ServicePath(std::string_view name) {
  return "/run/zelq/" + std::string(name);
}

StatusOr<PeerRecord> ReadPeerRecord(int fd) {
  struct ucred credentials {};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    return Status::FromErrno("getsockopt(SO_PEERCRED)");
  }
  PeerRecord peer;
  peer.pid = credentials.pid;
  peer.uid = credentials.uid;
  peer.gid = credentials.gid;
  std::vector<gid_t> groups(kMaxGroups);
  length = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) != 0) {
    return Status::FromErrno("getsockopt(SO_PEERGROUPS)");
  }
  // The kernel has set length to the bytes it wrote: 12 bytes of four-byte gids leave 3 groups,
  // and 0 leaves an empty list.
  groups.resize(length / sizeof(gid_t));
  peer.groups = std::move(groups);
  return peer;
}

std::optional<Reply> CreateReply(const Message& message, std::string_view who) {
  if (!message.expectsReply) {
    Log().send(oslog::LogType::kError, std::string(who) + ": unable to create reply");
    return std::nullopt;
  }
  Reply reply;
  reply.replyTo = message.serial;
  return reply;
}

// A packet socket takes the frame whole or not at all, so there is no loop for a partial write.
// The kernel makes its own references to the descriptors; body still owns the originals
// afterwards.
Status SendFrame(int fd, const FrameHead& head, const Dictionary& body, bool nonBlocking) {
  StatusOr<EncodedFrame> encoded = EncodeFrame(head, body);
  if (!encoded) return encoded.status();
  struct iovec iov {};
  iov.iov_base = encoded->bytes.data();
  iov.iov_len = encoded->bytes.size();
  struct msghdr header {};
  header.msg_iov = &iov;
  header.msg_iovlen = 1;
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFrameDescriptors)] = {};
  const std::vector<int>& fds = encoded->descriptors;
  if (!fds.empty()) {
    header.msg_control = control;
    // msg_controllen counts the padding after the data, cmsg_len below does not. With one
    // descriptor on a 64-bit system that is 24 bytes against 20. EncodeFrame's descriptor limit is
    // what keeps the copy inside control.
    header.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    struct cmsghdr* cmsg = CMSG_FIRSTHDR(&header);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(cmsg), fds.data(), sizeof(int) * fds.size());
  }
  // Without MSG_NOSIGNAL, a peer that has gone would raise SIGPIPE and could end the process; this
  // way the caller sees EPIPE.
  int flags = MSG_NOSIGNAL | (nonBlocking ? MSG_DONTWAIT : 0);
  ssize_t sent;
  do {
    sent = ::sendmsg(fd, &header, flags);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return Status::FromErrno("sendmsg");
  return Status::Ok();
}

StatusOr<Frame> ReceiveFrame(int fd) {
  // One byte more than the largest frame, so an over-long packet shows.
  std::vector<std::uint8_t> bytes(kMaxFrameBytes + 1);
  struct iovec iov {};
  iov.iov_base = bytes.data();
  iov.iov_len = bytes.size();
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFrameDescriptors)];
  struct msghdr header {};
  header.msg_iov = &iov;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = sizeof control;
  ssize_t got;
  do {
    got = ::recvmsg(fd, &header, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return Status::FromErrno("recvmsg");
  // Take every descriptor first, so each is closed whatever follows.
  std::vector<ScopedFd> descriptors;
  bool foreign = false;
  for (struct cmsghdr* cmsg = CMSG_FIRSTHDR(&header); cmsg != nullptr; cmsg = CMSG_NXTHDR(&header, cmsg)) {
    if (cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS) {
      foreign = true;
      continue;
    }
    // The length includes the aligned header: 24 bytes, less 16 for the header on a 64-bit system,
    // hold 2 descriptors.
    std::size_t count = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int received;
      std::memcpy(&received, CMSG_DATA(cmsg) + i * sizeof(int), sizeof received);
      descriptors.emplace_back(received);
    }
  }
  // Zero bytes without descriptors is read as the end of the connection. Zero bytes with
  // descriptors goes on to DecodeFrame, which has no header to read and closes them.
  if (got == 0 && descriptors.empty()) return Status::Error("recvmsg", "connection", ECONNRESET);
  if (foreign || (header.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) {
    return Status::Error("decode frame", "truncated", EBADMSG);
  }
  bytes.resize(static_cast<std::size_t>(got));
  return DecodeFrame(bytes, std::move(descriptors));
}

StatusOr<Client> Client::connectToService(std::string_view name) {
  if (!BootstrapAvailable()) return Status::Error("zelq lookup", std::string(name), ENOENT);
  return connectToPath(ServicePath(name));
}

StatusOr<Client> Client::connectToPath(const std::string& path) {
  struct sockaddr_un address {};
  // The path needs a byte for its NUL, hence >= here and size() + 1 in the copy: a 108-byte
  // sun_path takes at most 107 characters.
  if (path.size() >= sizeof address.sun_path) return Status::Error("connect", path, ENAMETOOLONG);
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ScopedFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd) return Status::FromErrno("socket", path);
  if (::connect(fd.get(), reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
    return Status::FromErrno("connect", path);
  }
  return Client(std::move(fd));
}

Status Client::send(const Dictionary& message) {
  FrameHead head;
  // The serial is used up even if the send fails, so a later message does not share it.
  head.serial = nextSerial_++;
  return SendFrame(fd_.get(), head, message, false);
}

StatusOr<Dictionary> Client::sendWithReply(const Dictionary& message) {
  FrameHead head;
  head.flags = kFrameExpectsReply;
  head.serial = nextSerial_++;
  Status sent = SendFrame(fd_.get(), head, message, false);
  if (!sent) return sent;
  for (;;) {
    StatusOr<Frame> frame = ReceiveFrame(fd_.get());
    if (!frame) {
      if (frame.status().error() == EBADMSG) continue;
      return frame.status();
    }
    // If this request has serial 5, a late reply to 4 or a message the service sent unasked is
    // discarded, and the wait goes on.
    if ((frame->flags & kFrameIsReply) != 0 && frame->replyTo == head.serial) return std::move(frame->body);
  }
}

}  // namespace zelq
