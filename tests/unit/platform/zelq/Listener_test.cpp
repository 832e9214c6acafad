/*
 * Checks how a listener takes over an activation socket, when a message may be answered, and what
 * happens to a peer that leaves its replies unread. The activation cases fork because they change
 * descriptor 3 and the environment of the whole process. The last test runs a listener on its own
 * thread with BigReplies as delegate: one client sends requests until it is dropped, the
 * delegate's promise reports that its connection ended, and a second client must then get its
 * reply before the listener is stopped.
 */
#include "platform/zelq/Listener.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <thread>

#include "tests/support/TestSupport.h"

namespace zelq {
namespace {

// The socket already listens when it is returned, so a client may connect before the listener is
// activated. The zeroed address and the copy limit of one byte less than sun_path keep the path
// terminated.
ScopedFd Listening(int type, const std::string& path) {
  ScopedFd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<struct sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(fd.get(), 16), 0);
  return fd;
}

// Each case runs in a child, whose descriptor 3 and environment it sets up.
TEST(ZelqListener, ActivationTakesOnlyItsOwnSeqpacketSocketAndClearsTheVariables) {
  testsupport::TempDir dir;
  struct Case {
    const char* name;
    std::function<void()> setUp;
    int error;  // 0: made
  };
  // Raised in the parent before each fork, so the child sees its own number. A bound path stays on
  // disk after its socket closes, and a second bind to it would fail.
  int made = 0;  // each child binds a socket of its own
  // Returns a function to be run in the child. If the new socket already is descriptor 3 it is
  // released, or ScopedFd would close it on return; otherwise dup2 puts a copy there and the first
  // one closes.
  auto socketAt3 = [&](int type) {
    return [&dir, &made, type] {
      ScopedFd fd = Listening(type, dir.file("s" + std::to_string(made)));
      if (fd.get() == 3)
        (void)fd.release();
      else
        ::dup2(fd.get(), 3);
    };
  };
  // Must run after the fork, since getpid has to give the child's own id.
  auto forUs = [](const char* count) {
    ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
    ::setenv("LISTEN_FDS", count, 1);
    ::setenv("LISTEN_FDNAMES", "service", 1);
  };
  const Case cases[] = {
      {"activated", [&] { socketAt3(SOCK_SEQPACKET)(), forUs("1"); }, 0},
      {"no variables", [&] { socketAt3(SOCK_SEQPACKET)(); }, ENOENT},
      {"another process's",
       [&] {
         socketAt3(SOCK_SEQPACKET)();
         forUs("1");
         ::setenv("LISTEN_PID", "1", 1);
       },
       ENOENT},
      {"no sockets", [&] { socketAt3(SOCK_SEQPACKET)(), forUs("0"); }, EBADF},
      {"two sockets", [&] { socketAt3(SOCK_SEQPACKET)(), forUs("2"); }, EBADF},
      {"a stream socket", [&] { socketAt3(SOCK_STREAM)(), forUs("1"); }, EPROTOTYPE},
      {"a pipe",
       [&] {
         int ends[2];
         (void)::pipe(ends);
         if (ends[0] != 3) ::dup2(ends[0], 3);
         forUs("1");
       },
       ENOTSOCK},
      {"lookups off",
       [&] {
         socketAt3(SOCK_SEQPACKET)();
         forUs("1");
         ::setenv("ZELQ_NULL_BOOTSTRAP", "1", 1);
       },
       ENOENT},
  };
  for (const Case& c : cases) {
    ++made;
    pid_t child = ::fork();
    if (child == 0) {
      ::close(3);
      // The variables must be gone even when activation is refused, so they are checked before the
      // result. The exit status then carries the errno, which on Linux lies below 200 and cannot
      // be taken for 200 or 201. _exit skips the exit handlers and stdio buffers inherited from
      // the parent.
      c.setUp();
      auto queue = dispatch::Queue::createSerial("test", dispatch::Qos::kDefault);
      StatusOr<std::unique_ptr<Listener>> listener = Listener::createFromActivation(queue);
      if (std::getenv("LISTEN_PID") || std::getenv("LISTEN_FDS") || std::getenv("LISTEN_FDNAMES"))
        ::_exit(200);
      if (listener.ok() && ::fcntl(3, F_GETFD) != FD_CLOEXEC) ::_exit(201);
      ::_exit(listener.ok() ? 0 : listener.status().error());
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << c.name;
    EXPECT_EQ(WEXITSTATUS(status), c.error)
        << c.name << " (200: variables left, 201: descriptor inheritable)";
  }
}

TEST(ZelqListener, ReplyToAMessageThatWaitsForNoneIsRefusedAndLogged) {
  Message waits;
  waits.serial = 77;
  waits.expectsReply = true;
  std::optional<Reply> reply = CreateReply(waits, "HandleRequest");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->replyTo, 77u);

  // The part above needs no root and has run by now; just the look at the system log does.
  HV_REQUIRE_ROOT();
  auto [status, lines] = testsupport::SystemLogMessagesOf([] {
    Message oneWay;
    oneWay.serial = 78;
    return CreateReply(oneWay, "HandleRequest").has_value() ? 1 : 0;
  });
  ASSERT_EQ(status, 0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("HandleRequest: unable to create reply"), std::string::npos) << lines[0];
}

// Answers every message with a reply near the frame limit.
class BigReplies : public ListenerDelegate {
 public:
  bool shouldAcceptConnection(const std::shared_ptr<PeerConnection>&) override { return true; }
  void handleMessage(const std::shared_ptr<PeerConnection>& connection, Message message) override {
    std::optional<Reply> reply = CreateReply(message, "BigReplies");
    if (!reply) return;
    // The 64 bytes left over take the frame header and the tag, key and lengths of the entry, so
    // the reply still fits in one frame.
    reply->body.setData("blob", Data(kMaxFrameBytes - 64));
    (void)connection->sendReply(*reply);
  }
  // The first connection to end is the stalled one.
  void connectionClosed(const std::shared_ptr<PeerConnection>&) override {
    // A promise may be set once and throws the second time. The second client's connection ends
    // too, so exchange lets just the first call through.
    if (!ended_.exchange(true)) closed.set_value();
  }
  std::promise<void> closed;

 private:
  std::atomic<bool> ended_{false};
};

TEST(ZelqListener, APeerThatReadsNoRepliesIsDroppedAndOthersAreStillServed) {
  testsupport::TempDir dir;
  auto queue = dispatch::Queue::createSerial("test", dispatch::Qos::kDefault);
  StatusOr<std::unique_ptr<Listener>> listener =
      Listener::create(Listening(SOCK_SEQPACKET, dir.file("s")), queue);
  ASSERT_TRUE(listener.ok()) << listener.status().describe();
  auto delegate = std::make_shared<BigReplies>();
  (*listener)->setDelegate(delegate);
  // The listener serves on this thread until stop is called, which leaves the test free to act as
  // its clients.
  std::thread serving([&] { (*listener)->activate(); });

  StatusOr<Client> stalled = Client::connectToPath(dir.file("s"));
  ASSERT_TRUE(stalled.ok());
  Dictionary request;
  request.setInt64("message", 1);
  FrameHead head;
  head.flags = kFrameExpectsReply;
  // Starts out as success, which lets the loop below begin.
  Status sent;
  // Sends block while the service is busy, and fail once it has dropped us;
  // no socket buffer holds this many replies.
  for (int i = 0; i < 10000 && sent.ok(); ++i) {
    head.serial = static_cast<std::uint64_t>(i + 1);
    // Sends the frame directly because sendWithReply would read the reply, and this client must
    // leave its replies unread for the service to get stuck on it.
    sent = SendFrame(stalled->fd(), head, request, false);
  }
  EXPECT_FALSE(sent.ok()) << "never dropped";
  // Waits until the service has reported the end of the first connection, so the second client
  // meets a listener that has already dropped the stalled one.
  delegate->closed.get_future().wait();

  StatusOr<Client> other = Client::connectToPath(dir.file("s"));
  ASSERT_TRUE(other.ok());
  StatusOr<Dictionary> reply = other->sendWithReply(request);
  ASSERT_TRUE(reply.ok()) << reply.status().describe();
  EXPECT_EQ(reply->data("blob")->size(), kMaxFrameBytes - 64);
  (*listener)->stop();
  // Must come after stop, or the join would wait for a listener that is still serving.
  serving.join();
}

}  // namespace
}  // namespace zelq
