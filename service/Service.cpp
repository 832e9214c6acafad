/*
 * Ties the socket listener to the request handling. Startup makes the serial queue, takes over the
 * activation socket on it and leaves the blocking activate() call to the main queue. From then on
 * a connection's peer record is stored at accept, looked up for each message that goes to
 * HvHandleMessage, and dropped at close. The handler methods pass their events on to free
 * functions of the same names. The record map has no lock of its own and relies on the delegate
 * being called on one serial queue.
 */
#include "service/Service.h"

#include <utility>

#include "core/Log.h"
#include "core/ProcessExit.h"
#include "platform/dispatch/Queue.h"
#include "platform/lorntag/KxaSubmission.h"
#include "platform/sys/Check.h"
#include "platform/zelq/Transaction.h"
#include "service/GenerateReport.h"
#include "service/ResourceEvents.h"

namespace {

constexpr int kExitUnavailable = 69;

}  // namespace

// The leading :: picks the free function; without it the name would find this method again and
// call it without end. The same holds for the methods below.
void ServiceHandlers::HandleCpuResource(CpuResourceEvent event) {
  ::HandleCpuResource(std::move(event));
}
void ServiceHandlers::HandleWakeupsResource(CountedResourceEvent event) {
  ::HandleWakeupsResource(std::move(event));
}
void ServiceHandlers::HandleDiskWritesResource(CountedResourceEvent event) {
  ::HandleDiskWritesResource(std::move(event));
}
void ServiceHandlers::HandleFileDescriptorExhaustion(ExhaustionEvent event) {
  ::HandleFileDescriptorExhaustion(std::move(event));
}
void ServiceHandlers::HandlePortExhaustion(ExhaustionEvent event) {
  ::HandlePortExhaustion(std::move(event));
}
void ServiceHandlers::DoGenerateHalvork(GenerateReportRequest request) {
  ::DoGenerateHalvork(std::move(request));
}

bool ServiceDelegate::shouldAcceptConnection(const std::shared_ptr<zelq::PeerConnection>& connection) {
  // The key is the connection's address, which a later connection may get again. Assigning
  // replaces whatever is still stored under it, where an insert would keep the old peer's record.
  peers_[connection.get()] = MakePeerRecord(connection->peer());
  return true;
}

void ServiceDelegate::handleMessage(const std::shared_ptr<zelq::PeerConnection>& connection,
                                    zelq::Message message) {
  zelq::MarkCleanExit();
  auto known = peers_.find(connection.get());
  // The record is copied, so the request does not depend on the map entry staying in place. A
  // connection without one gets its pid with both flags off, and find() adds no entry for it.
  HvPeerRecord peer =
      known != peers_.end() ? known->second : HvPeerRecord{connection->peer().pid, false, false};
  // The reply holds the connection, so a report finishing after the client
  // went away still has somewhere to send to (the send then fails quietly).
  PendingReply::Sender send = [connection](const zelq::Reply& reply) {
    Status sent = connection->sendReply(reply);
    if (!sent.ok()) Log(LogLevel::kDebug, "Got zelq error for peer: %s", sent.describe().c_str());
  };
  HvHandleMessage(peer, std::move(message), send, *handlers_);
}

void ServiceDelegate::connectionClosed(const std::shared_ptr<zelq::PeerConnection>& connection) {
  zelq::MarkCleanExit();
  peers_.erase(connection.get());
  Log(LogLevel::kDebug, "Got zelq error message in libhalvork client connection: %s", "connection closed");
}

void startup_ports() {
  std::shared_ptr<dispatch::Queue> communication_queue =
      dispatch::Queue::createSerial("com.quennet.halvork.communication", dispatch::Qos::kUserInitiated);
  if (!communication_queue) {
    Log(LogLevel::kError, "%s: unable to allocate communication queue", "communication_queue");
    HV_FATAL("%s: unable to allocate communication queue", "communication_queue");
  }
  StatusOr<std::unique_ptr<zelq::Listener>> created =
      zelq::Listener::createFromActivation(communication_queue);
  if (!created.ok()) {
    Log(LogLevel::kFault, "Unable to listen for %s: %s", kServiceName, created.status().describe().c_str());
    ExitProcess(kExitUnavailable);
  }
  // Made now when missing, so the first request finds it; a failure here is
  // the first request's to answer with its errno.
  StatusOr<std::string> crashLogs = ResolveCrashLogDirectory(kKxaCrashLogDirectory);
  if (!crashLogs.ok()) {
    Log(LogLevel::kFault, "Crash-log directory unusable: %s", crashLogs.status().describe().c_str());
  }
  // Shared because the block queued below runs after this function has returned; its captured copy
  // keeps the listener alive while activate() runs.
  std::shared_ptr<zelq::Listener> listener = std::move(*created);
  listener->setDelegate(std::make_shared<ServiceDelegate>(std::make_unique<ServiceHandlers>()));
  listener->setIdleExit(kServiceIdleExit);
  // activate() blocks its thread: the main thread, once it runs the main
  // loop. It returns only at the idle exit.
  dispatch::Queue::Main()->async([listener] {
    listener->activate();
    Log(LogLevel::kInfo, "No requests for %lld seconds, exiting",
        static_cast<long long>(kServiceIdleExit.count()));
    // Without this the block would just return to the main loop, and the process would stay up
    // with its listener finished.
    ExitProcess(0);
  });
}
