/*
 * Runs a real CollectorServer on a socket in a temporary directory and drives it with the client
 * library, with raw frames and from a forked process of another user. Behind the server stands a
 * fake store: its chunks go through the server's frames to the client's callback, where
 * DeliveryWait joins them for the test. The fake also notes the queries and can hold a delivery
 * open, which lets tests see what the server does while its workers are busy. Tests set up the
 * fake before the request that reads it, then wait for the delivery to end.
 */
#include "platform/qorrin/CollectorServer.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "platform/qorrin/QorrinClient.h"
#include "platform/qorrin/QorrinFrames.h"
#include "tests/support/TestSupport.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using OnChunk = std::function<bool(std::span<const std::uint8_t>)>;

// A store that hands out fixed chunks, remembers the queries and can be
// held inside a delivery until released.
class FakeStore {
 public:
  // The server's threads read these fields and a test sets them without the lock, so set them only
  // while no delivery is running.
  std::vector<Bytes> chunks;
  Status outcome;
  bool holds = false;
  std::chrono::milliseconds quietFor{0};  // empty spans only, this long, before the chunks

  qorrin::StoreReader reader() {
    // The reader holds this, so the store has to outlive the server that was given it.
    return [this](const qorrin::StoreQuery& query, const OnChunk& onChunk) { return read(query, onChunk); };
  }
  // Waits until count deliveries are inside the reader.
  void waitForInside(std::size_t count) {
    // inside_ counts reads begun and never goes down, so count has to include deliveries that have
    // already ended.
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] { return inside_ >= count; });
  }
  void release() {
    std::lock_guard guard(lock_);
    // Never set back, so reads that begin after release() are not held even though holds is still
    // true.
    released_ = true;
    changed_.notify_all();
  }
  std::vector<qorrin::StoreQuery> queries() {
    std::lock_guard guard(lock_);
    return queries_;
  }

 private:
  Status read(const qorrin::StoreQuery& query, const OnChunk& onChunk) {
    {
      std::lock_guard guard(lock_);
      queries_.push_back(query);
      ++inside_;
      changed_.notify_all();
    }
    // A real store calls back at least once a second of work, empty or not.
    auto tick = std::chrono::milliseconds(100);
    for (auto quiet = std::chrono::milliseconds(0); quiet < quietFor; quiet += tick) {
      std::this_thread::sleep_for(tick);
      // False from the callback means that the server wants no more; the read then ends with
      // ECANCELED.
      if (!onChunk({})) return Status::Error("read", "", ECANCELED);
    }
    for (;;) {
      // The lock is taken anew in each round and dropped before the callback, so release() and a
      // second reader are not blocked by it. The timed wait makes the callback run about every 100
      // ms, which is how a held read learns that the server is stopping.
      std::unique_lock guard(lock_);
      if (!holds || released_) break;
      changed_.wait_for(guard, tick);
      guard.unlock();
      if (!onChunk({})) return Status::Error("read", "", ECANCELED);
    }
    for (const Bytes& chunk : chunks) {
      if (!onChunk(chunk)) return Status::Error("read", "", ECANCELED);
    }
    // Reached after all chunks were passed on, so a failing outcome comes behind delivered data.
    return outcome;
  }

  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<qorrin::StoreQuery> queries_;
  std::size_t inside_ = 0;
  bool released_ = false;
};

struct Delivered {
  Bytes records;
  std::size_t chunks = 0;
  int error = -1;
};

// Collects one delivery; wait() returns once its last call came.
class DeliveryWait {
 public:
  // The callback holds this, so call wait() before the object goes away. The last call may bring a
  // chunk as well, so the chunk is stored before done_ is set. Empty chunks add to the count but
  // not to the records.
  qorrin::Delivery delivery() {
    return [this](bool finished, const zelq::Data* chunk, int error) {
      std::lock_guard guard(lock_);
      if (chunk) {
        result_.records.insert(result_.records.end(), chunk->begin(), chunk->end());
        ++result_.chunks;
      }
      if (finished) {
        result_.error = error;
        done_ = true;
        // Notified under the lock, so wait() cannot return and let the object be destroyed while
        // notify_all is still running.
        changed_.notify_all();
      }
    };
  }
  Delivered wait() {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [this] { return done_; });
    return result_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  Delivered result_;
  bool done_ = false;
};

class CollectorServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) HV_SKIP_OR_FAIL("the collector's client trusts only a root collector");
    socketPath_ = dir_.file("quennet/qorrin/collector");
  }

  void start(std::size_t maxDeliveries = 2) {
    StatusOr<std::unique_ptr<qorrin::CollectorServer>> started =
        qorrin::CollectorServer::start(socketPath_, maxDeliveries, store_.reader());
    ASSERT_TRUE(started.ok()) << started.status().describe();
    server_ = std::move(*started);
  }

  std::shared_ptr<qorrin::Library> library(qorrin::ClientBounds bounds = {}) {
    std::string path = socketPath_;
    return qorrin::Library::createWithConnector([path] { return qorrin::ConnectToCollector(path); }, bounds);
  }

  Delivered get(const zelq::Dictionary& request, std::uint32_t types, qorrin::ClientBounds bounds = {}) {
    DeliveryWait wait;
    // The library is dropped at the end of this line, so a delivery has to reach its last call
    // without the caller keeping it.
    library(bounds)->getMicrokestroms(request, types, wait.delivery());
    return wait.wait();
  }

  // Sends bytes as the request and reads the answer: the final frame's
  // status, or -1 when the connection ends without one.
  int rawRequest(const Bytes& bytes) {
    StatusOr<ScopedFd> fd = qorrin::ConnectToCollector(socketPath_);
    if (!fd.ok()) {
      ADD_FAILURE() << fd.status().describe();
      // -2 stands for a failed connect or send or a malformed answer, so it equals none of the
      // expected results.
      return -2;
    }
    if (send(fd->get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
      return -2;
    qorrin::FrameSplitter splitter;
    for (;;) {
      StatusOr<std::optional<qorrin::Frame>> frame = splitter.next();
      if (!frame.ok()) return -2;
      if (*frame && (*frame)->type == qorrin::FrameType::kFinal) return static_cast<int>((*frame)->status);
      if (*frame) continue;
      std::uint8_t buffer[4096];
      ssize_t n = read(fd->get(), buffer, sizeof buffer);
      // An orderly close gives 0 and a reset gives an error; both count as closed without an
      // answer.
      if (n <= 0) return -1;
      splitter.feed(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n)));
    }
  }

  // Members are destroyed from the last to the first: the server goes before the store it reads
  // from and before the directory that holds its socket.
  testsupport::TempDir dir_;
  std::string socketPath_;
  FakeStore store_;
  std::unique_ptr<qorrin::CollectorServer> server_;
};

Bytes Gunzip(const Bytes& compressed) {
  z_stream z{};
  // 15 is the largest window, and adding 16 makes zlib accept the gzip format alone.
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  Bytes out;
  std::uint8_t buffer[4096];
  z.next_in = const_cast<Bytef*>(compressed.data());
  z.avail_in = static_cast<uInt>(compressed.size());
  int result = Z_OK;
  // Input that is cut short leaves inflate without progress and gives Z_BUF_ERROR, so the loop
  // ends then too.
  while (result == Z_OK) {
    z.next_out = buffer;
    z.avail_out = sizeof buffer;
    result = inflate(&z, Z_NO_FLUSH);
    out.insert(out.end(), buffer, buffer + (sizeof buffer - z.avail_out));
  }
  EXPECT_EQ(result, Z_STREAM_END) << "the copy is not one whole gzip member";
  EXPECT_EQ(z.avail_in, 0u) << "bytes after the gzip member";
  inflateEnd(&z);
  return out;
}

TEST_F(CollectorServerTest, MakesARootOnlyRendezvousAndReplacesAStaleSocket) {
  start();
  struct stat st {};
  ASSERT_EQ(lstat(dir_.file("quennet").c_str(), &st), 0);
  // The outer directory may be entered by other users, the inner one that holds the socket by root
  // alone.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(lstat(dir_.file("quennet/qorrin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(lstat(socketPath_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0077, 0u);

  // The threads are all there when start returns, each one the server's.
  std::vector<pid_t> threads = server_->threadIds();
  // start() allows two deliveries by default, and three threads are expected for it.
  EXPECT_EQ(threads.size(), 3u);
  EXPECT_EQ(std::set<pid_t>(threads.begin(), threads.end()).size(), threads.size());
  for (pid_t tid : threads) EXPECT_EQ(access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK), 0);

  // A server killed without stopping leaves its socket behind; the next
  // one takes the name over, and a looser directory is tightened.
  server_.reset();
  ASSERT_EQ(chmod(dir_.file("quennet/qorrin").c_str(), 0755), 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socketPath_.c_str());
  // Bound but never listening, this leaves a name in the directory that nobody answers, as after a
  // kill.
  ScopedFd stale(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(bind(stale.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  start();
  ASSERT_EQ(lstat(dir_.file("quennet/qorrin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(library()->present());
}

TEST_F(CollectorServerTest, RefusesARendezvousItCannotTrust) {
  struct Case {
    const char* name;
    std::function<void(const std::string& directory)> place;
    int error;
  };
  const Case cases[] = {
      {"owned by another user",
       [](const std::string& d) {
         ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
         ASSERT_EQ(chown(d.c_str(), 65534, 65534), 0);
       },
       EPERM},
      {"a link to a good directory",
       [](const std::string& d) {
         // The target itself would pass, so the refusal has to come from the link.
         ASSERT_EQ(mkdir((d + ".real").c_str(), 0700), 0);
         ASSERT_EQ(symlink((d + ".real").c_str(), d.c_str()), 0);
       },
       EPERM},
      {"a file",
       [](const std::string& d) { ScopedFd f(open(d.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)); },
       EPERM},
      {"a file holding the socket's name",
       [](const std::string& d) {
         // Here the directory is good. A stale socket under the name is replaced, but a regular
         // file has to be refused with EEXIST.
         ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
         ScopedFd f(open((d + "/collector").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
       },
       EEXIST},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    c.place(dir.file("qorrin"));
    StatusOr<std::unique_ptr<qorrin::CollectorServer>> started =
        qorrin::CollectorServer::start(dir.file("qorrin/collector"), 1, store_.reader());
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.status().error(), c.error) << started.status().describe();
  }
}

TEST_F(CollectorServerTest, DeliversTheStoresChunksForTheAskedQuery) {
  store_.chunks = {{1, 2, 3}, {}, {4, 5}};
  start();
  EXPECT_TRUE(library()->present());

  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::uint64_t>> keys;
    std::uint32_t types;
    Status outcome;
    qorrin::StoreQuery query;
  };
  // onePid tells a filter from none: pid 4242 sets it, while pid 0 is treated like no pid at all.
  const Case cases[] = {
      {"everything", {}, 0, Status::Ok(), {0, 0, false, 0}},
      {"one pid since a time",
       {{"time", 1700000000}, {"pid", 4242}},
       2,
       Status::Ok(),
       {1700000000, 4242, true, 2}},
      {"pid 0 is every pid", {{"pid", 0}}, 1, Status::Ok(), {0, 0, false, 1}},
      {"the store's failure ends it", {}, 0, Status::Error("read", "", ENOSPC), {0, 0, false, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_.outcome = c.outcome;
    std::size_t before = store_.queries().size();
    zelq::Dictionary request;
    for (const auto& [key, value] : c.keys) request.setUint64(key, value);
    Delivered delivered = get(request, c.types);
    EXPECT_EQ(delivered.error, c.outcome.error());
    // The empty span of a busy store sends nothing.
    EXPECT_EQ(delivered.chunks, 2u);
    // In the failing case too, the data sent before the error arrives in full.
    EXPECT_EQ(delivered.records, (Bytes{1, 2, 3, 4, 5}));
    std::vector<qorrin::StoreQuery> queries = store_.queries();
    ASSERT_EQ(queries.size(), before + 1);
    EXPECT_EQ(queries.back().fromUnixSeconds, c.query.fromUnixSeconds);
    EXPECT_EQ(queries.back().pid, c.query.pid);
    EXPECT_EQ(queries.back().onePid, c.query.onePid);
    EXPECT_EQ(queries.back().types, c.query.types);
  }
}

TEST_F(CollectorServerTest, AnswersBadRequestsWithoutReadingTheStore) {
  start();
  auto encoded = [](std::function<void(zelq::Dictionary&)> fill) {
    zelq::Dictionary request;
    fill(request);
    return qorrin::EncodeRequest(request);
  };
  auto frame = [](qorrin::FrameType type, const Bytes& payload) {
    return qorrin::EncodeFrame(type, 0, payload);
  };
  struct Case {
    const char* name;
    Bytes bytes;
    int answer;  // the final frame's status, or -1: closed unanswered
  };
  // A well-formed frame with a bad payload gets an error status; a broken frame or a wrong type is
  // closed without one. Both oversized numbers have 32 zero low bits, so cutting them to 32 bits
  // would give 0, which asks for every pid or every type.
  const Case cases[] = {
      {"not a dictionary", frame(qorrin::FrameType::kGet, {1, 2, 3, 4}), EINVAL},
      {"time as text", frame(qorrin::FrameType::kGet, encoded([](auto& r) { r.setString("time", "now"); })),
       EINVAL},
      {"pid out of range",
       frame(qorrin::FrameType::kGet, encoded([](auto& r) { r.setUint64("pid", 1ull << 40); })), EINVAL},
      {"types out of range",
       frame(qorrin::FrameType::kGet, encoded([](auto& r) { r.setUint64("types", 1ull << 33); })), EINVAL},
      {"a copy without a descriptor", frame(qorrin::FrameType::kCopy, encoded([](auto&) {})), EBADF},
      {"an answer sent as a request", frame(qorrin::FrameType::kChunk, {}), -1},
      {"a bad magic", Bytes(qorrin::kFrameHeadBytes, 0xee), -1},
      {"half a head, then silence", Bytes{0x51, 0x52}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The last case sends two bytes and keeps its end open, so the read returns when the server
    // gives up waiting.
    EXPECT_EQ(rawRequest(c.bytes), c.answer);
  }
  EXPECT_TRUE(store_.queries().empty());
  EXPECT_TRUE(library()->present());
}

TEST_F(CollectorServerTest, AQuietStoreKeepsTheReaderAlive) {
  // The store finds nothing for longer than the client waits in silence;
  // the empty chunks between keep the delivery going to its end.
  store_.quietFor = std::chrono::seconds(5);
  store_.chunks = {{7, 8, 9}};
  start();
  qorrin::ClientBounds bounds;
  bounds.readTimeout = std::chrono::seconds(3);
  Delivered delivered = get({}, 0, bounds);
  EXPECT_EQ(delivered.error, 0);
  EXPECT_EQ(delivered.records, (Bytes{7, 8, 9}));
  // The data makes one chunk, so a second has to be an empty one. With 5 seconds of quiet and a
  // timeout of 3, at least one is needed to keep the client from giving up.
  EXPECT_GE(delivered.chunks, 2u) << "no empty chunk came while the store was quiet";
}

TEST_F(CollectorServerTest, BoundsDeliveriesAndStillAnswersPresence) {
  store_.holds = true;
  store_.chunks = {{1}};
  start(2);
  DeliveryWait first, second;
  library()->getMicrokestroms({}, 0, first.delivery());
  library()->getMicrokestroms({}, 0, second.delivery());
  // Without this wait the third request could take a place before the first two do.
  store_.waitForInside(2);

  EXPECT_TRUE(library()->present());
  Delivered refused = get({}, 0);
  EXPECT_EQ(refused.error, EBUSY);
  EXPECT_EQ(refused.chunks, 0u);
  zelq::Dictionary request;
  request.setUint64("time", 1);
  EXPECT_EQ(library()->copyMicrokestromsToFile(request, STDOUT_FILENO), EBUSY);

  store_.release();
  for (DeliveryWait* held : {&first, &second}) {
    Delivered delivered = held->wait();
    EXPECT_EQ(delivered.error, 0);
    EXPECT_EQ(delivered.records, Bytes{1});
  }
  // A worker is free again once its delivery ended.
  EXPECT_EQ(get({}, 0).error, 0);
}

TEST_F(CollectorServerTest, StopEndsADeliveryThatIsRunning) {
  store_.holds = true;
  start(1);
  DeliveryWait held;
  library()->getMicrokestroms({}, 0, held.delivery());
  store_.waitForInside(1);
  // The store is never released here, so the delivery can end only through stop(). The server is
  // destroyed later, after it was already stopped.
  server_->stop();
  EXPECT_NE(held.wait().error, 0);
  struct stat st {};
  EXPECT_NE(lstat(socketPath_.c_str(), &st), 0) << "a stopped server leaves its socket";
}

TEST_F(CollectorServerTest, CopiesGzipIntoARegularFileOnly) {
  store_.chunks = {{1, 2, 3}, {}, Bytes(100000, 0x5a), {4}};
  start();
  zelq::Dictionary request;
  request.setUint64("time", 1700000000);

  // At the file's position: what was written before stays.
  const std::string path = dir_.file("copy.gz");
  ScopedFd file(open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_EQ(write(file.get(), "head", 4), 4);
  // The position after the four bytes belongs to the open file, so whoever writes through this
  // descriptor goes on at byte 4.
  EXPECT_EQ(library()->copyMicrokestromsToFile(request, file.get()), 0);
  ASSERT_EQ(store_.queries().size(), 1u);
  EXPECT_EQ(store_.queries()[0].fromUnixSeconds, 1700000000u);

  Bytes all;
  {
    ScopedFd reread(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::uint8_t buffer[65536];
    ssize_t n;
    while ((n = read(reread.get(), buffer, sizeof buffer)) > 0) all.insert(all.end(), buffer, buffer + n);
  }
  ASSERT_GT(all.size(), 4u);
  EXPECT_EQ(std::string(all.begin(), all.begin() + 4), "head");
  Bytes expected = {1, 2, 3};
  expected.insert(expected.end(), 100000, 0x5a);
  expected.push_back(4);
  EXPECT_EQ(Gunzip(Bytes(all.begin() + 4, all.end())), expected);

  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  ScopedFd readEnd(ends[0]), writeEnd(ends[1]);
  EXPECT_EQ(library()->copyMicrokestromsToFile(request, writeEnd.get()), EINVAL);
  EXPECT_EQ(store_.queries().size(), 1u) << "the store was read for a pipe";
}

// In the child: connects as uid 65534 (keeping only the right to pass the
// root-only directory, so the server alone decides) and asks for presence.
// Exit 0 when the connection ended unanswered.
int ConnectAsNobody(const std::string& socketPath) {
  // Changing from root to another uid would clear the permitted capabilities, so they are kept
  // across it. The groups go first, while there is still the right to change them.
  if (prctl(PR_SET_KEEPCAPS, 1) != 0 || setresgid(65534, 65534, 65534) != 0 ||
      setresuid(65534, 65534, 65534) != 0)
    return 10;
  __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct caps[2] = {};
  // Keeping capabilities saves the permitted set but not the effective one, so the one still
  // needed is raised again and the others are dropped.
  caps[0].effective = caps[0].permitted = 1u << CAP_DAC_OVERRIDE;
  if (syscall(SYS_capset, &head, caps) != 0) return 11;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socketPath.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return 12;
  Bytes presence = qorrin::EncodeFrame(qorrin::FrameType::kPresence, 0, {});
  (void)!send(fd, presence.data(), presence.size(), MSG_NOSIGNAL);
  std::uint8_t answer[qorrin::kFrameHeadBytes];
  ssize_t n = read(fd, answer, sizeof answer);
  return n > 0 ? 1 : 0;
}

TEST_F(CollectorServerTest, ClosesOnAPeerThatIsNotRoot) {
  start();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // _exit skips destructors and exit handlers; otherwise the child would tear down its copy of the
  // fixture and could remove the parent's socket and directory.
  if (child == 0) _exit(ConnectAsNobody(socketPath_));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: answered; 10-12: the child could not connect as another user";
  EXPECT_TRUE(library()->present());
}

}  // namespace
