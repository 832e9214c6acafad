// The wire side of the request service: what each request code carries,
// how every key is read and checked, and the entry points the checked
// values go to. Everything here runs on the service's one communication
// queue, one request at a time; nothing here waits.
//
// A request that fails a check is logged and dropped; its dictionary, and
// with it every descriptor it carried, is closed on return. The only reply
// sent from here is the refusal of a generate-report request; every other
// reply goes through the pending reply the handler is given.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/sys/ScopedFd.h"
#include "platform/zelq/Connection.h"
#include "platform/zelq/Transaction.h"

// The "message" codes served; any other value (0 for a key that is absent
// or not an int64) is refused.
enum class HvMessageType : std::int64_t {
  kCpuResource = 3,
  kWakeupsResource = 4,
  kDiskWritesResource = 5,
  kGenerateReport = 9,
  kFileDescriptorExhaustion = 11,
  kPortExhaustion = 12,
};

inline constexpr const char* kServiceName = "com.quennet.halvork";
inline constexpr const char* kGenerateReportEntitlement = "com.quennet.private.halvork.generatehalvork";
inline constexpr const char* kResourceEventsEntitlement = "com.quennet.private.halvork.resourceevents";

// What the service keeps of one client connection, fixed when it arrives:
// entitlements are read once, against the credentials the kernel recorded
// at connect, so a later change of either cannot widen what it may ask.
struct HvPeerRecord {
  pid_t requesterPid = -1;
  bool entitled = false;          // may ask for reports
  bool reportsResources = false;  // root, or entitled to send resource events
};

HvPeerRecord MakePeerRecord(const zelq::PeerRecord& peer);

// Arguments of the resource-limit entry points. Texts are none when absent;
// "action" arrives cleaned.
struct CpuResourceEvent {
  pid_t pid = 0;
  std::optional<std::string> pname;
  std::uint64_t tid = 0;
  std::uint64_t flags = 0;
  std::optional<std::string> action;
  double cpu = 0;
  double duration = 0;
  double endtime = 0;
  double cpuLimit = 0;
  double durationLimit = 0;
};

// What every counted event says: whose, and how many against what limit.
struct CountedEvent {
  pid_t pid = 0;
  std::optional<std::string> pname;
  std::uint64_t flags = 0;
  std::optional<std::string> action;
  std::int64_t count = 0;
  std::int64_t countLimit = 0;
};

// Wakeups (count: "wakeups") and disk writes (count: "io", in bytes).
struct CountedResourceEvent : CountedEvent {
  double duration = 0;
  double endtime = 0;
  double durationLimit = 0;
};

// File descriptor and port exhaustion. fatalPort is invalid when the
// message carried none; the handler owns it.
struct ExhaustionEvent : CountedEvent {
  ScopedFd fatalPort;
};

// The answer a waiting client gets to a generate-report request: the reply
// matched to its message, the connection held for it and the keep-alive
// transaction that keeps the service up until it is sent. complete() sends
// it once; later calls do nothing. Any thread.
class PendingReply {
 public:
  using Sender = std::function<void(const zelq::Reply&)>;
  PendingReply(zelq::Reply reply, Sender send, std::unique_ptr<zelq::Transaction> transaction);
  // errno 0 comes with the report's path; a failure never does.
  void complete(int error, const char* path);

 private:
  std::atomic<bool> completed_{false};
  zelq::Reply reply_;
  Sender send_;
  std::unique_ptr<zelq::Transaction> transaction_;
};

// The reply callback handed to the report code: errno and, on success, path.
using GenerateReportCallback = std::function<void(int error, const char* path)>;

// A checked generate-report request.
struct GenerateReportRequest {
  HvPeerRecord peer;
  pid_t targetPid = -1;  // -1: no target; 0: the kernel
  std::int64_t tid = 0;
  std::uint64_t flags = 0;
  std::optional<std::string> reason;     // as the client sent it
  std::optional<std::string> signature;  // cleaned
  std::optional<std::string> filename;   // a stem without control bytes
  GenerateReportCallback callback;       // empty: no reply wanted
  double duration = 0;                   // seconds, finite, not negative; 0: the default
  double interval = 0;                   // likewise
};

// The entry points of the request codes. Each runs on the communication
// queue and must return without waiting. The service's own set is
// ServiceHandlers (Service.h); tests record the calls.
class HvRequestHandlers {
 public:
  virtual ~HvRequestHandlers() = default;
  virtual void HandleCpuResource(CpuResourceEvent event) = 0;
  virtual void HandleWakeupsResource(CountedResourceEvent event) = 0;
  virtual void HandleDiskWritesResource(CountedResourceEvent event) = 0;
  virtual void HandleFileDescriptorExhaustion(ExhaustionEvent event) = 0;
  virtual void HandlePortExhaustion(ExhaustionEvent event) = 0;
  virtual void DoGenerateHalvork(GenerateReportRequest request) = 0;
};

// Reads, checks and hands on one request. sendReply sends a reply on the
// request's connection (from any thread); the pending reply keeps the copy
// it needs.
void HvHandleMessage(const HvPeerRecord& peer, zelq::Message message, const PendingReply::Sender& sendReply,
                     HvRequestHandlers& handlers);
