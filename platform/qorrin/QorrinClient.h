// The client of the statistics collector: the library the microkestrom
// reader calls for live microkestroms and for copies into a datastore. The
// library counts as present when the collector's rendezvous socket exists
// and answers, asked afresh (and silently) on each call.
//
// The collector is trusted only behind a root-owned 0700 directory and with
// a peer of uid 0 (SO_PEERCRED): both are checked before any request is
// sent, above all before a writable descriptor is passed.
//
// Thread use: every call may come from any thread. A delivery runs on a
// thread of its own and calls its callback there, once per chunk, the last
// time with finished set; the library keeps the callback (and what it holds)
// until then.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/sys/ScopedFd.h"
#include "platform/sys/StatusOr.h"
#include "platform/zelq/Value.h"

namespace qorrin {

inline constexpr const char* kCollectorSocketPath = "/run/quennet/qorrin/collector";

struct ClientBounds {
  // Silence on a delivery after which it ends with ETIMEDOUT.
  std::chrono::milliseconds readTimeout{std::chrono::minutes(2)};
  // How long a copy waits for its final frame.
  std::chrono::milliseconds copyTimeout{std::chrono::minutes(10)};
  // How long the presence check waits for its answer.
  std::chrono::milliseconds presenceTimeout{std::chrono::seconds(2)};
};

// A connected stream socket to a collector that passed the trust checks.
using Connector = std::function<StatusOr<ScopedFd>()>;

// finished: the last call; chunk: the chunk's records (may be null); error:
// 0, or the errno the delivery ended with (EIO when the connection ended
// before the final frame, ECONNRESET when it was reset, ETIMEDOUT, EBADMSG
// or EMSGSIZE for a stream that broke the framing).
using Delivery = std::function<void(bool finished, const zelq::Data* chunk, int error)>;

class Library {
 public:
  static std::shared_ptr<Library> createWithConnector(Connector connector, ClientBounds bounds = {});
  // The collector of this machine at kCollectorSocketPath.
  static std::shared_ptr<Library> createForSystem();
  // The library the microkestrom reader uses: the system's unless another
  // was set (a scripted collector, in tests).
  static std::shared_ptr<Library> current();
  static void setCurrent(std::shared_ptr<Library> library);

  // The collector passes the checks and answers a presence request.
  bool present() const;
  // Delivers the microkestroms the request asks for ("time": from Unix
  // seconds, "pid"), of the kinds in types (0 = all), in chunks of whole
  // records. Never blocks.
  void getMicrokestroms(const zelq::Dictionary& request, std::uint32_t types, Delivery delivery) const;
  // Has the collector write its microkestroms from "time" on as gzip into fd
  // at its position, and waits (bounded) for the outcome: 0 or an errno.
  int copyMicrokestromsToFile(const zelq::Dictionary& request, int fd) const;

 private:
  Library(Connector connector, ClientBounds bounds) : connector_(std::move(connector)), bounds_(bounds) {}
  Connector connector_;
  ClientBounds bounds_;
};

// Connects to the collector at socketPath after checking its directory (a
// real directory, root-owned, mode 0700), then checks the peer. EPERM when a
// check refuses, or the failing call's errno.
StatusOr<ScopedFd> ConnectToCollector(const std::string& socketPath);
// The peer of a connected socket is root. EPERM otherwise.
Status CheckCollectorPeer(int fd);
// The directory holding the socket is a root-owned 0700 directory. EPERM otherwise.
Status CheckRendezvousDirectory(const std::string& socketPath);

}  // namespace qorrin
