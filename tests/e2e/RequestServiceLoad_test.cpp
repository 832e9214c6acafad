// The request service under load: sixteen clients at once, each with a
// fixture of its own and several requests in flight on its connection, a
// mix of both roads, requests without a callback, malformed frames, bad
// pids, resource events and unentitled clients. Every request that asked
// for a reply gets exactly one, nothing else is answered, the one service
// serves it all, and once the fixtures are gone and the capture engine's
// idle caches have expired it holds no more descriptors than before.
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/zelq/Codec.h"
#include "platform/zelq/Connection.h"
#include "tests/e2e/ServiceSupport.h"

namespace {

using namespace servicetest;
namespace fs = std::filesystem;

constexpr int kClients = 16;
constexpr int kRequestsPerClient = 62;
constexpr int kUnentitled = 16;  // 16 * 62 + 16 = 1008 requests
constexpr std::size_t kInFlight = 4;

enum class Kind { kInProcess, kChild, kNoCallback, kMalformed, kBadPid, kResourceEvent };

Kind KindOf(int index) {
  // Children take a second each (their command line counts whole
  // seconds): one request in twenty.
  if (index % 20 == 1) return Kind::kChild;
  static constexpr Kind kCycle[] = {Kind::kInProcess,     Kind::kInProcess, Kind::kInProcess,
                                    Kind::kNoCallback,    Kind::kInProcess, Kind::kMalformed,
                                    Kind::kInProcess,     Kind::kBadPid,    Kind::kInProcess,
                                    Kind::kResourceEvent, Kind::kInProcess, Kind::kNoCallback};
  return kCycle[index % std::size(kCycle)];
}

// What every client saw, checked once all are done.
struct Tally {
  std::mutex mutex;
  std::set<std::string> paths;
  std::map<std::string, int> outcomes;  // "in process 0", "child 0", "in process 114", ...
  std::vector<std::string> problems;

  void note(const std::string& outcome) {
    std::lock_guard<std::mutex> lock(mutex);
    ++outcomes[outcome];
  }
  void problem(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    problems.push_back(text);
  }
  bool newPath(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex);
    return paths.insert(path).second;
  }
};

zelq::Dictionary RequestFor(Kind kind, pid_t target) {
  zelq::Dictionary body;
  body.setInt64("message", kind == Kind::kResourceEvent ? 3 : 9);
  body.setInt64("pid", kind == Kind::kBadPid ? -2 : target);
  body.setDouble("duration", 0.02);
  body.setDouble("interval", 0.005);
  body.setUint64("flags", kind == Kind::kChild ? 0xa0 : 0x20);
  if (kind != Kind::kNoCallback) body.setBool("callback", true);
  if (kind == Kind::kResourceEvent) {
    for (const char* key : {"cpu", "endtime", "cpu_limit", "duration_limit"}) body.setDouble(key, 1.0);
  }
  return body;
}

bool Answers(Kind kind) {
  return kind == Kind::kInProcess || kind == Kind::kChild || kind == Kind::kBadPid;
}

void CheckReply(Kind kind, const zelq::Dictionary& body, Tally& tally) {
  std::int64_t error = body.int64("errno").value_or(-1);
  const std::string* path = body.string("path");
  const char* road = kind == Kind::kChild ? "child" : kind == Kind::kBadPid ? "bad pid" : "in process";
  tally.note(std::string(road) + " " + std::to_string(error));
  bool expected =
      kind == Kind::kBadPid ? error == EINVAL : error == 0 || (kind == Kind::kInProcess && error == EALREADY);
  if (!expected) tally.problem(std::string(road) + ": errno " + std::to_string(error));
  if (error != 0) {
    if (path != nullptr) tally.problem(std::string(road) + ": a failure with a path");
    return;
  }
  if (path == nullptr || !fs::exists(*path)) {
    tally.problem(std::string(road) + ": no file at " + (path ? *path : "(none)"));
  } else if (!tally.newPath(*path)) {
    tally.problem(std::string(road) + ": path given twice: " + *path);
  }
}

// One client: its requests pipelined, kInFlight at most awaiting replies,
// every frame it receives checked against what it still waits for.
void RunClient(pid_t target, Tally& tally) {
  StatusOr<zelq::Client> client = zelq::Client::connectToPath(kSocket);
  if (!client.ok()) return tally.problem("connect: " + client.status().describe());
  int fd = client->fd();
  std::map<std::uint64_t, Kind> waiting;
  auto receiveOne = [&] {
    StatusOr<zelq::Frame> frame = zelq::ReceiveFrame(fd);
    if (!frame.ok()) return tally.problem("receive: " + frame.status().describe()), false;
    auto found = waiting.find(frame->replyTo);
    if ((frame->flags & zelq::kFrameIsReply) == 0 || found == waiting.end()) {
      tally.problem("a frame answering nothing awaited (reply to " + std::to_string(frame->replyTo) + ")");
      return true;
    }
    CheckReply(found->second, frame->body, tally);
    waiting.erase(found);
    return true;
  };
  for (int i = 0; i < kRequestsPerClient; ++i) {
    Kind kind = KindOf(i);
    std::uint64_t serial = static_cast<std::uint64_t>(i) + 1;
    if (kind == Kind::kMalformed) {
      const char garbage[] = "\x07not a frame";
      if (::send(fd, garbage, sizeof garbage, MSG_NOSIGNAL) < 0) tally.problem("send garbage failed");
      continue;
    }
    zelq::FrameHead head;
    head.serial = serial;
    if (kind != Kind::kNoCallback && kind != Kind::kResourceEvent) head.flags = zelq::kFrameExpectsReply;
    Status sent = zelq::SendFrame(fd, head, RequestFor(kind, target), false);
    if (!sent.ok()) return tally.problem("send: " + sent.describe());
    if (Answers(kind)) waiting[serial] = kind;
    while (waiting.size() >= kInFlight && receiveOne()) {
    }
  }
  while (!waiting.empty() && receiveOne()) {
  }
}

std::size_t DescriptorCount(pid_t pid) {
  std::error_code error;
  std::size_t count = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
       !error && it != fs::directory_iterator(); it.increment(error))
    ++count;
  return count;
}

TEST(RequestServiceLoad, EveryCallbackGetsOneReplyAndDescriptorsComeBack) {
  HV_REQUIRE_ROOT();
  Programs programs;
  testsupport::SystemLogMessages log = InServiceNamespaces({}, [&] {
    Service service(programs);
    // Held open all along, so the service stays up through the idle time
    // the caches need to expire.
    StatusOr<zelq::Client> keeper = zelq::Client::connectToPath(kSocket);
    ASSERT_TRUE(keeper.ok()) << keeper.status().describe();
    pid_t servicePid = service.servicePid();
    ASSERT_GT(servicePid, 0);
    std::size_t baseline = 0;
    {
      // Both roads once, so what stays for the service's life is in place
      // before the count is taken.
      e2e::Fixture warmUp("hv_load_warmup");
      ASSERT_TRUE(warmUp.ready());
      for (const char* flags : {"flags=uint64:32", "flags=uint64:160"}) {
        EXPECT_EQ(
            Request(programs, {"pid=int64:" + warmUp.pidText(), "duration=double:0.02", flags}).errnoValue,
            "0");
      }
      baseline = DescriptorCount(servicePid);
    }
    Tally tally;
    {
      std::vector<std::unique_ptr<e2e::Fixture>> targets;
      for (int i = 0; i < kClients; ++i) {
        // The targets outlive every request (on a busy machine the requests
        // take longer than the fixture's usual minute, and a target that has
        // ended is refused) and sleep rather than spin, so sixteen of them
        // leave the service the CPU it needs.
        targets.push_back(
            std::make_unique<e2e::Fixture>("hv_load_" + std::string(1, static_cast<char>('a' + i)),
                                           std::vector<std::string>{"--idle", "--lifetime", "900"}));
        ASSERT_TRUE(targets.back()->ready());
      }
      std::vector<std::thread> clients;
      for (int i = 0; i < kClients; ++i) clients.emplace_back(RunClient, targets[i]->pid(), std::ref(tally));
      for (int i = 0; i < kUnentitled; ++i) {
        Reply refused = Request(programs, {"pid=int64:" + targets[0]->pidText()}, kStranger);
        if (refused.errnoValue != "1" || !refused.path.empty())
          tally.problem("unentitled: errno " + refused.errnoValue);
      }
      for (std::thread& client : clients) client.join();
    }
    for (const std::string& problem : tally.problems) ADD_FAILURE() << problem;
    EXPECT_GT(tally.outcomes["in process 0"], 0);
    EXPECT_GT(tally.outcomes["child 0"], 0);
    EXPECT_EQ(tally.outcomes["bad pid 22"], kClients * 5);
    for (const auto& [outcome, count] : tally.outcomes) std::printf("%s: %d\n", outcome.c_str(), count);
    // The same service served everything, and still does.
    EXPECT_EQ(::kill(servicePid, 0), 0);
    EXPECT_EQ(Request(programs, {"pid=int64:-2"}).errnoValue, "22");
    // Waits, however long the machine takes, for what the fixtures and the
    // requests left to be let go; a descriptor kept per request never is.
    std::size_t count = DescriptorCount(servicePid);
    while (count > baseline) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      count = DescriptorCount(servicePid);
    }
    EXPECT_LE(count, baseline);
  });
  if (log.status == -1 || log.status == 77) HV_SKIP_OR_FAIL("no private pid and mount namespaces");
  ASSERT_EQ(log.status, 0);
  EXPECT_TRUE(Logged(log, "dropped a malformed frame from [")) << AllOf(log).substr(0, 4000);
}

}  // namespace
