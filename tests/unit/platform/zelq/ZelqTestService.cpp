// A tiny service on the messaging layer's listener, for the tests: started
// by socket activation, it answers by "message" code and takes the idle exit
// after argv[1] milliseconds when that is more than 0.
//   1 describe: the peer record and this service's pid
//   2 read: the text that can be read from the send right "fd"
//   3 hold / 4 release: takes or ends a keep-alive transaction
// Requests with "callback" true are answered; others are not.
#include <sysexits.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/zelq/Entitlements.h"
#include "platform/zelq/Listener.h"
#include "platform/zelq/Transaction.h"

namespace {

std::string Groups(const zelq::PeerRecord& peer) {
  std::string text;
  for (gid_t group : peer.groups) text += (text.empty() ? "" : ",") + std::to_string(group);
  return text;
}

std::string ReadAll(int fd) {
  std::string text;
  char buffer[256];
  ssize_t got;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(got));
  return text;
}

class TestService : public zelq::ListenerDelegate {
 public:
  bool shouldAcceptConnection(const std::shared_ptr<zelq::PeerConnection>&) override { return true; }

  void handleMessage(const std::shared_ptr<zelq::PeerConnection>& connection,
                     zelq::Message message) override {
    zelq::MarkCleanExit();
    std::optional<zelq::Reply> reply;
    if (message.body.getBool("callback").value_or(false))
      reply = zelq::CreateReply(message, "zelq_test_service");
    zelq::Dictionary answer;
    const zelq::PeerRecord& peer = connection->peer();
    switch (message.body.int64("message").value_or(0)) {
      case 1:
        answer.setInt64("service_pid", ::getpid());
        answer.setInt64("pid", peer.pid);
        answer.setInt64("uid", peer.uid);
        answer.setInt64("gid", peer.gid);
        answer.setString("groups", Groups(peer));
        if (const std::string* name = message.body.string("entitlement")) {
          answer.setBool("entitled", zelq::HasEntitlement(peer, *name));
        }
        break;
      case 2: {
        ScopedFd fd = message.body.takeSendRight("fd");
        answer.setString("contents", fd ? ReadAll(fd.get()) : std::string("(none)"));
        break;
      }
      case 3:
        held_ = std::make_unique<zelq::Transaction>("held by a test client");
        break;
      case 4:
        held_.reset();
        break;
      default:
        answer.setInt64("errno", 22);
        break;
    }
    if (!reply) return;
    reply->body = std::move(answer);
    (void)connection->sendReply(*reply);
  }

 private:
  std::unique_ptr<zelq::Transaction> held_;
};

}  // namespace

int main(int argc, char** argv) {
  auto queue = dispatch::Queue::createSerial("com.quennet.zelq.test-service", dispatch::Qos::kUserInitiated);
  StatusOr<std::unique_ptr<zelq::Listener>> listener = zelq::Listener::createFromActivation(queue);
  if (!listener) {
    std::fprintf(stderr, "zelq_test_service: %s\n", listener.status().describe().c_str());
    return EX_UNAVAILABLE;
  }
  (*listener)->setDelegate(std::make_shared<TestService>());
  long idle = argc > 1 ? std::atol(argv[1]) : 0;
  if (idle > 0) (*listener)->setIdleExit(std::chrono::milliseconds(idle));
  (*listener)->activate();
  return EX_OK;
}
