// The request service of halvork's service role: the one serial
// communication queue, the listener on the socket the service manager
// handed over, and the peer record of each client connection. Every
// request of every client is read and checked on that queue, in arrival
// order (Reading.h); what takes time runs on global queues.
#pragma once

#include <chrono>
#include <memory>
#include <unordered_map>

#include "platform/zelq/Listener.h"
#include "service/Reading.h"

// How long the service stays up with nothing to do before it leaves the
// socket to the service manager, which starts it again on the next
// connection.
inline constexpr std::chrono::seconds kServiceIdleExit{30};

// Called once at the service start, on the main thread, which then runs the
// main loop. Without a socket handed over (no activation variables, or
// LISTEN_FDS other than 1) it logs a fault and ends the process with
// status 69; the idle exit ends it with status 0.
void startup_ports();

// The entry points the service really calls.
class ServiceHandlers : public HvRequestHandlers {
 public:
  void HandleCpuResource(CpuResourceEvent event) override;
  void HandleWakeupsResource(CountedResourceEvent event) override;
  void HandleDiskWritesResource(CountedResourceEvent event) override;
  void HandleFileDescriptorExhaustion(ExhaustionEvent event) override;
  void HandlePortExhaustion(ExhaustionEvent event) override;
  void DoGenerateHalvork(GenerateReportRequest request) override;
};

// The listener's delegate: the peer record taken at accept, the clean-exit
// marking for every event, and each message handed to HvHandleMessage. All
// of it runs on the listener's queue.
class ServiceDelegate : public zelq::ListenerDelegate {
 public:
  explicit ServiceDelegate(std::unique_ptr<HvRequestHandlers> handlers) : handlers_(std::move(handlers)) {}
  bool shouldAcceptConnection(const std::shared_ptr<zelq::PeerConnection>& connection) override;
  void handleMessage(const std::shared_ptr<zelq::PeerConnection>& connection, zelq::Message message) override;
  void connectionClosed(const std::shared_ptr<zelq::PeerConnection>& connection) override;

 private:
  std::unique_ptr<HvRequestHandlers> handlers_;
  // Entitlements read once, at accept, against the credentials the kernel
  // recorded at connect.
  std::unordered_map<const zelq::PeerConnection*, HvPeerRecord> peers_;
};
