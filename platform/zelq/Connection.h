// Connections of the messaging layer: SOCK_SEQPACKET sockets, one frame per
// packet (Codec.h), descriptors of send rights passed as SCM_RIGHTS. Every
// descriptor made or received here is close-on-exec.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sys/ScopedFd.h"
#include "platform/sys/Status.h"
#include "platform/sys/StatusOr.h"
#include "platform/zelq/Codec.h"
#include "platform/zelq/Value.h"

namespace zelq {

// Where the service NAME listens.
std::string ServicePath(std::string_view name);

// Who is at the other end, as the kernel recorded it when the connection was
// made (SO_PEERCRED, SO_PEERGROUPS): it does not follow later changes of
// the peer's credentials, nor what its pid comes to run.
struct PeerRecord {
  pid_t pid = -1;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  std::vector<gid_t> groups;  // supplementary groups
};

// Fails with the getsockopt errno.
StatusOr<PeerRecord> ReadPeerRecord(int fd);

// A request as a service sees it.
struct Message {
  std::uint64_t serial = 0;
  bool expectsReply = false;
  Dictionary body;
};

// The answer to one message, matched to it by serial.
struct Reply {
  std::uint64_t replyTo = 0;
  Dictionary body;
};

// A reply to message, or none when its sender waits for none: then logs
// "<who>: unable to create reply" and the caller goes on as if no reply
// had been asked for.
std::optional<Reply> CreateReply(const Message& message, std::string_view who);

// Sends one frame; with nonBlocking, EAGAIN says the peer's queue is full.
Status SendFrame(int fd, const FrameHead& head, const Dictionary& body, bool nonBlocking);

// Receives one frame. Fails with ECONNRESET at the end of the connection,
// EAGAIN when nothing is waiting (non-blocking sockets), EBADMSG for a
// malformed or truncated frame (its descriptors are closed; the connection
// stays usable), the recvmsg errno otherwise.
StatusOr<Frame> ReceiveFrame(int fd);

// The client end, used from one thread at a time. Blocking.
class Client {
 public:
  // Connects to /run/zelq/NAME; ENOENT when lookups are off for this process
  // (Bootstrap.h), the connect errno otherwise.
  static StatusOr<Client> connectToService(std::string_view name);
  static StatusOr<Client> connectToPath(const std::string& path);

  // A message that wants no reply.
  Status send(const Dictionary& message);
  // Waits for the reply to this message, dropping any other frame;
  // ECONNRESET when the service closes the connection first.
  StatusOr<Dictionary> sendWithReply(const Dictionary& message);
  int fd() const { return fd_.get(); }

 private:
  explicit Client(ScopedFd fd) : fd_(std::move(fd)) {}
  ScopedFd fd_;
  std::uint64_t nextSerial_ = 1;
};

}  // namespace zelq
