// End to end: the test service started by the socket-activation launcher,
// zelq-send and the client as its peers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/zelq/Connection.h"
#include "tests/support/SocketActivationLauncher.h"
#include "tests/support/TestSupport.h"

namespace zelq {
namespace {

// A status of -1 means that the program did not exit normally, for instance because a signal ended
// it.
struct ProgramRun {
  int status = -1;
  std::string output;
};

// Starts a program with its standard output on out (closed here).
pid_t Spawn(const std::vector<std::string>& command, int out) {
  pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out, 1);
    // execv needs a null-terminated array of pointers; the strings stay owned by command. If execv
    // fails, _exit ends the child with 127 without running the exit handlers it inherited from the
    // test program.
    std::vector<char*> argv;
    for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out);
  return child;
}

// Runs a program to its end, its standard output captured.
ProgramRun RunProgram(const std::vector<std::string>& command) {
  int out[2];
  // Close-on-exec keeps both pipe ends out of the started program, while the copy that dup2 makes
  // at descriptor 1 has the flag clear and survives.
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  pid_t child = Spawn(command, out[1]);
  ProgramRun run;
  char buffer[512];
  ssize_t got;
  // End of file comes once the write ends are closed, which is why Spawn closes the parent's copy.
  // Reading before waitpid matters too: a child with more output than the pipe holds would block,
  // and waiting for it first would never end.
  while ((got = ::read(out[0], buffer, sizeof buffer)) > 0)
    run.output.append(buffer, static_cast<std::size_t>(got));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// The value printed for key in zelq-send's reply, "" when absent.
std::string ReplyValue(const std::string& output, const std::string& key) {
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    // rfind with position 0 is a prefix test. With key "pid", the line "pid=int64:7" gives
    // "int64:7", while "service_pid=int64:7" does not match.
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  }
  return {};
}

// hv_socket_activate running the test service, its progress lines readable.
class Launcher : public testsupport::SocketActivationLauncher {
 public:
  // Waiting for the "listening" line means that a test can connect as soon as the constructor
  // returns. idleMilliseconds reaches the service as its argv[1], where "0" leaves the idle exit
  // off.
  Launcher(const std::string& socket, const std::string& idleMilliseconds)
      : SocketActivationLauncher({HV_SOCKET_ACTIVATE, socket, ZELQ_TEST_SERVICE, idleMilliseconds}) {
    EXPECT_EQ(nextLine(), "listening " + socket);
  }
};

// A set makes the comparison independent of the order in which groups are listed; empty text gives
// an empty set.
std::set<std::string> Split(const std::string& text) {
  std::set<std::string> items;
  std::istringstream in(text);
  for (std::string item; std::getline(in, item, ',');) items.insert(item);
  return items;
}

std::set<std::string> OwnGroups() {
  // A size of 0 only asks for the number of groups; the second call fills the vector.
  std::vector<gid_t> groups(::getgroups(0, nullptr));
  groups.resize(::getgroups(static_cast<int>(groups.size()), groups.data()));
  std::set<std::string> names;
  for (gid_t group : groups) names.insert(std::to_string(group));
  return names;
}

// Code 1 asks for the peer record and the service's pid. Without "callback" the service would
// handle the request but send no reply.
Dictionary Describe() {
  Dictionary message;
  message.setInt64("message", 1);
  message.setBool("callback", true);
  return message;
}

// Returns -1 when the reply fails or lacks the pid. Tests compare the result between calls to tell
// whether the same service process is still running.
std::int64_t ServicePid(Client& client) {
  StatusOr<Dictionary> reply = client.sendWithReply(Describe());
  EXPECT_TRUE(reply.ok()) << reply.status().describe();
  return reply.ok() ? reply->int64("service_pid").value_or(-1) : -1;
}

TEST(ZelqService, ZelqSendGetsTheReplyWithThePeerRecordAndPassesSendRights) {
  testsupport::TempDir dir;
  Launcher launcher(dir.file("service"), "0");
  ProgramRun described = RunProgram(
      {ZELQ_SEND, "--socket", dir.file("service"), "--reply", "message=int64:1", "callback=bool:true"});
  ASSERT_EQ(described.status, 0);
  // zelq-send is a child of this process and inherits its ids, so the service must report the
  // test's own.
  EXPECT_EQ(ReplyValue(described.output, "uid"), "int64:" + std::to_string(::getuid()));
  EXPECT_EQ(ReplyValue(described.output, "gid"), "int64:" + std::to_string(::getgid()));
  std::string groups = ReplyValue(described.output, "groups");
  ASSERT_EQ(groups.rfind("string:", 0), 0u) << described.output;
  // Skips the 7 characters of "string:", whose presence was asserted just above.
  EXPECT_EQ(Split(groups.substr(7)), OwnGroups());

  ProgramRun read = RunProgram({ZELQ_SEND, "--socket", dir.file("service"), "--reply", "message=int64:2",
                                "fd=fd-pipe:through the pipe", "callback=bool:true"});
  ASSERT_EQ(read.status, 0);
  EXPECT_EQ(ReplyValue(read.output, "contents"), "string:through the pipe");

  // Asked as uint64, "message" is no code the service knows.
  ProgramRun mistyped = RunProgram(
      {ZELQ_SEND, "--socket", dir.file("service"), "--reply", "message=uint64:1", "callback=bool:true"});
  // int64() finds nothing under a uint64 value, so the code falls back to 0 and the default branch
  // answers. Comparing the whole output also shows that no other key was sent.
  EXPECT_EQ(mistyped.output, "errno=int64:22\n");
}

// setpriv changes the ids and then executes the sender, so the service must see 4040, 4141 and the
// two groups instead of root's.
TEST(ZelqService, PeerRecordIsTheCredentialsOfTheConnectingProcess) {
  HV_REQUIRE_ROOT();
  testsupport::TrustedTempDir dir;
  std::string send = testsupport::PlaceProgram(ZELQ_SEND, dir.path());
  Launcher launcher(dir.file("service"), "0");
  ProgramRun run =
      RunProgram({"/usr/bin/setpriv", "--reuid=4040", "--regid=4141", "--groups=4242,4343", send, "--socket",
                  dir.file("service"), "--reply", "message=int64:1", "callback=bool:true"});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(ReplyValue(run.output, "uid"), "int64:4040");
  EXPECT_EQ(ReplyValue(run.output, "gid"), "int64:4141");
  EXPECT_EQ(Split(ReplyValue(run.output, "groups").substr(7)), (std::set<std::string>{"4242", "4343"}));
}

TEST(ZelqService, MalformedFrameIsDroppedWithItsDescriptorsAndServingGoesOn) {
  testsupport::TempDir dir;
  Launcher launcher(dir.file("service"), "0");
  StatusOr<Client> client = Client::connectToPath(dir.file("service"));
  ASSERT_TRUE(client.ok()) << client.status().describe();
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ScopedFd writeEnd(ends[1]);
  {
    // Closed at the end of this block, which leaves the descriptor travelling with the message as
    // the last read end of the pipe.
    ScopedFd readEnd(ends[0]);
    const char garbage[] = "not a frame at all, though it carries a descriptor";
    struct iovec iov = {const_cast<char*>(garbage), sizeof garbage};
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    struct msghdr header {};
    header.msg_iov = &iov;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    struct cmsghdr* cmsg = CMSG_FIRSTHDR(&header);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    // CMSG_LEN counts the header and the data without trailing padding; the buffer above is sized
    // with CMSG_SPACE, which includes the padding.
    cmsg->cmsg_len = CMSG_LEN(sizeof(int));
    int fd = readEnd.get();
    std::memcpy(CMSG_DATA(cmsg), &fd, sizeof fd);
    ASSERT_GT(::sendmsg(client->fd(), &header, MSG_NOSIGNAL), 0);
  }
  // Frames of one connection are taken in order: once this is answered the
  // garbage before it has been dropped, and its descriptor closed.
  EXPECT_GT(ServicePid(*client), 0);
  ::signal(SIGPIPE, SIG_IGN);
  // A pipe write fails with EPIPE once no read end is open in any process, so this shows that the
  // service closed the one it received. SIGPIPE is ignored because it would otherwise end the test
  // instead of letting write return.
  EXPECT_EQ(::write(writeEnd.get(), "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
}

// The idle delay is 50 ms and each pause 300 ms, so a service that nothing holds would exit during
// a pause. An unchanged pid shows that it lived on, since a restarted one would report its own.
TEST(ZelqService, IdleExitWaitsForTheLastConnectionAndTransaction) {
  testsupport::TempDir dir;
  const std::string socket = dir.file("service");
  Launcher launcher(socket, "50");
  auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); };

  std::int64_t first;
  {
    StatusOr<Client> a = Client::connectToPath(socket);
    ASSERT_TRUE(a.ok());
    first = ServicePid(*a);
    // The launcher's lines are read in sequence, so each expected line has to be taken at its
    // point in the story: listening, started, exited, started.
    EXPECT_EQ(launcher.nextLine(), "started " + std::to_string(first));
    pause();  // many idle delays: the open connection holds the service
    EXPECT_EQ(ServicePid(*a), first);
    // Code 3 makes the service store a transaction in its delegate, not in the connection, so it
    // outlasts the closing of a.
    Dictionary hold;
    hold.setInt64("message", 3);
    hold.setBool("callback", true);
    ASSERT_TRUE(a->sendWithReply(hold).ok());
  }
  pause();  // no connection now, but the transaction holds it
  {
    StatusOr<Client> b = Client::connectToPath(socket);
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(ServicePid(*b), first);
    Dictionary release;
    release.setInt64("message", 4);
    release.setBool("callback", true);
    ASSERT_TRUE(b->sendWithReply(release).ok());
  }
  // Code 4 dropped the transaction and b closed at the end of its block, so nothing holds the
  // service any longer and the idle exit can happen.
  EXPECT_EQ(launcher.nextLine(), "exited 0");
  // The next connection starts it again, and is served.
  StatusOr<Client> c = Client::connectToPath(socket);
  ASSERT_TRUE(c.ok());
  std::int64_t second = ServicePid(*c);
  EXPECT_EQ(launcher.nextLine(), "started " + std::to_string(second));
  EXPECT_NE(second, first);
}

}  // namespace
}  // namespace zelq
