#include "platform/qorrin/CollectorServer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <optional>

#include "platform/qorrin/QorrinClient.h"
#include "platform/sys/Check.h"

namespace qorrin {

namespace {

using Clock = std::chrono::steady_clock;

// A root peer has this long to send its request; the accept thread holds at
// most kMaxPending unanswered connections, each at most kMaxRequestBytes.
constexpr std::chrono::milliseconds kRequestWait{2000};
constexpr std::size_t kMaxPending = 64;
constexpr std::size_t kMaxRequestBytes = 64 * 1024;
// Room for a few descriptors, so that a peer passing more than one has the
// extras closed rather than silently left in flight.
constexpr std::size_t kMaxPassed = 8;
// The client gives up after its read time-out of silence (30-60 s at the
// least); a chunk, empty when need be, goes well within it.
constexpr std::chrono::seconds kKeepAlive{2};
// A reader that stops reading holds a worker no longer than this.
constexpr std::chrono::seconds kSendTimeout{30};
constexpr std::size_t kCopyBufferBytes = 64 * 1024;
// Out of descriptors or memory, a connection cannot be taken off the
// backlog and the listener stays readable: it rests this long instead of
// spinning.
constexpr std::chrono::milliseconds kAcceptRest{100};

std::string DirectoryOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

Status MakeDirectory(const std::string& path, mode_t mode) {
  if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return Status::FromErrno("mkdir", path);
  return Status::Ok();
}

// The socket's directory: made root 0700 when missing (its parent 0755 when
// that is missing too), tightened to 0700 when looser, refused when it is not
// root's own real directory.
Status PrepareDirectory(const std::string& directory) {
  struct stat st {};
  if (lstat(directory.c_str(), &st) != 0) {
    if (errno != ENOENT) return Status::FromErrno("stat", directory);
    std::string parent = DirectoryOf(directory);
    if (lstat(parent.c_str(), &st) != 0) {
      if (errno != ENOENT) return Status::FromErrno("stat", parent);
      if (Status made = MakeDirectory(parent, 0755); !made.ok()) return made;
      // mkdir's mode goes through the umask.
      if (chmod(parent.c_str(), 0755) != 0) return Status::FromErrno("chmod", parent);
    }
    if (Status made = MakeDirectory(directory, 0700); !made.ok()) return made;
  }
  ScopedFd fd(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ELOOP || errno == ENOTDIR) return Status::Error("trust socket directory", directory, EPERM);
    return Status::FromErrno("open", directory);
  }
  if (fstat(fd.get(), &st) != 0) return Status::FromErrno("fstat", directory);
  if (!S_ISDIR(st.st_mode) || st.st_uid != 0)
    return Status::Error("trust socket directory", directory, EPERM);
  if ((st.st_mode & 07777) != 0700 && fchmod(fd.get(), 0700) != 0)
    return Status::FromErrno("chmod", directory);
  return Status::Ok();
}

// A socket left by an earlier run goes; anything else under that name is
// not the collector's to remove.
Status RemoveStaleSocket(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? Status::Ok() : Status::FromErrno("stat", path);
  if (!S_ISSOCK(st.st_mode)) return Status::Error("replace socket", path, EEXIST);
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return Status::FromErrno("unlink", path);
  return Status::Ok();
}

StatusOr<ScopedFd> Listen(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return Status::Error("bind", path, ENAMETOOLONG);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ScopedFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return Status::FromErrno("socket");
  // The socket is born 0600: a chmod after bind would leave it open to
  // everyone for a moment.
  mode_t old = umask(0177);
  int bound = bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  int bindErrno = errno;
  umask(old);
  if (bound != 0) return Status::Error("bind", path, bindErrno);
  if (listen(fd.get(), SOMAXCONN) != 0) return Status::FromErrno("listen", path);
  return fd;
}

bool SendAll(int fd, std::span<const std::uint8_t> bytes, int flags = 0) {
  while (!bytes.empty()) {
    ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | flags);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(sent));
  }
  return true;
}

bool SendFrame(int fd, FrameType type, std::uint32_t status, std::span<const std::uint8_t> payload,
               int flags = 0) {
  return SendAll(fd, EncodeFrame(type, status, payload), flags);
}

// Written from the accept thread, which must never wait on a peer: the head
// alone always fits a fresh socket's buffer.
void SendFinalNow(int fd, int status) {
  (void)SendFrame(fd, FrameType::kFinal, static_cast<std::uint32_t>(status), {}, MSG_DONTWAIT);
}

bool PeerGone(int fd) {
  pollfd pfd{fd, POLLRDHUP, 0};
  return poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

Status WriteAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::FromErrno("write copy");
    if (n == 0) return Status::Error("write copy", "", EIO);
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return Status::Ok();
}

// One gzip member written through a descriptor at its position.
class GzipWriter {
 public:
  explicit GzipWriter(int fd) : fd_(fd) {
    // 15 + 16: the largest window, with the gzip wrapper.
    ready_ =
        deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~GzipWriter() {
    if (ready_) deflateEnd(&stream_);
  }
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  Status write(std::span<const std::uint8_t> bytes) { return pump(bytes, Z_NO_FLUSH); }
  Status finish() { return pump({}, Z_FINISH); }

 private:
  Status pump(std::span<const std::uint8_t> bytes, int flush) {
    if (!ready_) return Status::Error("deflate", "init", ENOMEM);
    stream_.next_in = const_cast<Bytef*>(bytes.data());
    stream_.avail_in = static_cast<uInt>(bytes.size());
    for (;;) {
      stream_.next_out = buffer_;
      stream_.avail_out = sizeof buffer_;
      int result = deflate(&stream_, flush);
      if (result == Z_STREAM_ERROR) return Status::Error("deflate", "", EIO);
      if (Status written = WriteAll(fd_, buffer_, sizeof buffer_ - stream_.avail_out); !written.ok())
        return written;
      bool drained = flush == Z_FINISH ? result == Z_STREAM_END : stream_.avail_out != 0;
      if (drained) return Status::Ok();
    }
  }

  int fd_;
  bool ready_ = false;
  z_stream stream_{};
  std::uint8_t buffer_[kCopyBufferBytes];
};

// The request's keys, each an unsigned number when present; anything else
// is EINVAL.
StatusOr<StoreQuery> ParseQuery(std::span<const std::uint8_t> payload) {
  StatusOr<zelq::Dictionary> request = DecodeRequest(payload);
  if (!request.ok()) return Status::Error("decode request", request.status().describe(), EINVAL);
  struct Key {
    const char* name;
    std::uint64_t max;
  };
  const Key keys[] = {{"time", UINT64_MAX}, {"pid", INT_MAX}, {"types", UINT32_MAX}};
  for (const Key& key : keys) {
    if (!request->contains(key.name)) continue;
    std::optional<std::uint64_t> value = request->uint64(key.name);
    if (!value || *value > key.max) return Status::Error("decode request", key.name, EINVAL);
  }
  StoreQuery query;
  query.fromUnixSeconds = request->uint64("time").value_or(0);
  query.pid = static_cast<pid_t>(request->uint64("pid").value_or(0));
  query.onePid = query.pid != 0;
  query.types = static_cast<std::uint32_t>(request->uint64("types").value_or(0));
  return query;
}

}  // namespace

struct CollectorServer::Pending {
  ScopedFd connection;
  FrameSplitter splitter;
  std::vector<ScopedFd> passed;
  Clock::time_point deadline;
};

StatusOr<std::unique_ptr<CollectorServer>> CollectorServer::start(const std::string& socketPath,
                                                                  std::size_t maxDeliveries,
                                                                  StoreReader reader) {
  HV_CHECK(reader != nullptr, "a collector server needs a store reader");
  if (Status directory = PrepareDirectory(DirectoryOf(socketPath)); !directory.ok()) return directory;
  if (Status stale = RemoveStaleSocket(socketPath); !stale.ok()) return stale;
  StatusOr<ScopedFd> listener = Listen(socketPath);
  if (!listener.ok()) return listener.status();
  ScopedFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return Status::FromErrno("eventfd");
  std::unique_ptr<CollectorServer> server(
      new CollectorServer(socketPath, std::move(*listener), std::move(wake),
                          std::max<std::size_t>(maxDeliveries, 1), std::move(reader)));
  server->startThreads();
  return server;
}

CollectorServer::CollectorServer(std::string socketPath, ScopedFd listener, ScopedFd wake,
                                 std::size_t maxDeliveries, StoreReader reader)
    : socketPath_(std::move(socketPath)),
      listener_(std::move(listener)),
      wake_(std::move(wake)),
      maxDeliveries_(maxDeliveries),
      reader_(std::move(reader)) {
  struct stat st {};
  if (lstat(socketPath_.c_str(), &st) == 0) {
    socketDevice_ = st.st_dev;
    socketInode_ = st.st_ino;
  }
}

CollectorServer::~CollectorServer() {
  stop();
}

void CollectorServer::startThreads() {
  threads_.emplace_back([this] {
    noteThread();
    acceptLoop();
  });
  for (std::size_t i = 0; i < maxDeliveries_; ++i) {
    threads_.emplace_back([this] {
      noteThread();
      workerLoop();
    });
  }
  std::unique_lock guard(lock_);
  changed_.wait(guard, [this] { return threadIds_.size() == threads_.size(); });
}

void CollectorServer::noteThread() {
  std::lock_guard guard(lock_);
  threadIds_.push_back(gettid());
  changed_.notify_all();
}

std::vector<pid_t> CollectorServer::threadIds() const {
  std::lock_guard guard(lock_);
  return threadIds_;
}

void CollectorServer::stop() {
  {
    std::lock_guard guard(lock_);
    if (joined_) return;
    joined_ = true;
    stopping_ = true;
    // A worker blocked in a send, or a reader between chunks, sees the
    // connection end now.
    for (int fd : delivering_) shutdown(fd, SHUT_RDWR);
  }
  changed_.notify_all();
  std::uint64_t one = 1;
  (void)!write(wake_.get(), &one, sizeof one);
  for (std::thread& thread : threads_) thread.join();
  // The name goes only while it is still this server's socket.
  struct stat st {};
  if (lstat(socketPath_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == socketDevice_ &&
      st.st_ino == socketInode_)
    unlink(socketPath_.c_str());
}

void CollectorServer::acceptLoop() {
  std::vector<Pending> pending;
  std::vector<pollfd> fds;
  while (!stopping()) {
    Clock::time_point now = Clock::now();
    bool resting = now < acceptRestsUntil_;
    fds.assign({{resting ? -1 : listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}});
    int timeout = resting ? static_cast<int>(kAcceptRest.count()) : -1;
    for (const Pending& connection : pending) {
      fds.push_back({connection.connection.get(), POLLIN, 0});
      auto left = std::chrono::ceil<std::chrono::milliseconds>(connection.deadline - now).count();
      int wait = static_cast<int>(std::max<decltype(left)>(left, 0));
      timeout = timeout < 0 ? wait : std::min(timeout, wait);
    }
    if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR)
      HV_FATAL("poll: %s", std::strerror(errno));
    if (stopping()) break;
    now = Clock::now();
    std::vector<Pending> kept;
    for (std::size_t i = 0; i < pending.size(); ++i) {
      // The deadline holds for a peer that trickles its request, too.
      bool open = fds[i + 2].revents == 0 || readRequest(pending[i]);
      if (open && pending[i].deadline > now) kept.push_back(std::move(pending[i]));
    }
    pending.swap(kept);
    if (fds[0].revents != 0) acceptNew(pending);
  }
}

void CollectorServer::acceptNew(std::vector<Pending>& pending) {
  // A handful per turn, so a flood of connections cannot starve the ones
  // already waiting for their answer.
  for (int turn = 0; turn < 16; ++turn) {
    ScopedFd connection(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!connection.valid()) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        acceptRestsUntil_ = Clock::now() + kAcceptRest;
      return;
    }
    // Anyone but root has the connection closed without a word; so has
    // root past the bound of waiting connections.
    if (!CheckCollectorPeer(connection.get()).ok() || pending.size() >= kMaxPending) continue;
    pending.push_back(Pending{std::move(connection), FrameSplitter(), {}, Clock::now() + kRequestWait});
  }
}

bool CollectorServer::readRequest(Pending& connection) {
  std::uint8_t buffer[4096];
  iovec iov{buffer, sizeof buffer};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxPassed)];
  msghdr message{};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t n = recvmsg(connection.connection.get(), &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
  if (n < 0) return errno == EAGAIN || errno == EINTR;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int received = -1;
      std::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof received);
      connection.passed.emplace_back(received);
    }
  }
  // Descriptors cut off for want of room were never installed; a copy that
  // lost some is refused below for passing more than one.
  if ((message.msg_flags & MSG_CTRUNC) != 0) connection.passed.emplace_back();
  if (n == 0) return false;
  connection.splitter.feed(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n)));
  StatusOr<std::optional<Frame>> frame = connection.splitter.next();
  if (!frame.ok()) return false;
  if (!*frame) return connection.splitter.pending() <= kMaxRequestBytes;
  answer(connection, std::move(**frame));
  return false;
}

void CollectorServer::answer(Pending& connection, Frame request) {
  int fd = connection.connection.get();
  switch (request.type) {
    case FrameType::kPresence:
      SendFinalNow(fd, 0);
      return;
    case FrameType::kGet:
    case FrameType::kCopy:
      break;
    default:
      return;  // an answer's type sent as a request breaks the framing
  }
  std::lock_guard guard(lock_);
  if (busy_ >= maxDeliveries_) {
    SendFinalNow(fd, EBUSY);
    return;
  }
  ++busy_;
  queue_.push_back(Job{std::move(connection.connection), std::move(request), std::move(connection.passed)});
  changed_.notify_all();
}

void CollectorServer::workerLoop() {
  for (;;) {
    Job job;
    {
      std::unique_lock guard(lock_);
      changed_.wait(guard, [this] { return stopping() || !queue_.empty(); });
      if (stopping()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
      delivering_.insert(job.connection.get());
    }
    deliver(job);
    std::lock_guard guard(lock_);
    delivering_.erase(job.connection.get());
    --busy_;
  }
}

void CollectorServer::deliver(Job& job) {
  int fd = job.connection.get();
  int flags = fcntl(fd, F_GETFL);
  timeval timeout{static_cast<time_t>(kSendTimeout.count()), 0};
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0)
    return;
  StatusOr<StoreQuery> query = ParseQuery(job.request.payload);
  Status outcome = !query.ok()                           ? query.status()
                   : job.request.type == FrameType::kGet ? deliverGet(fd, *query)
                                                         : deliverCopy(fd, *query, job.passed);
  (void)SendFrame(fd, FrameType::kFinal, static_cast<std::uint32_t>(outcome.error()), {});
}

Status CollectorServer::deliverGet(int fd, const StoreQuery& query) {
  Clock::time_point lastSent = Clock::now();
  return reader_(query, [&](std::span<const std::uint8_t> records) {
    HV_CHECK(records.size() <= kMaxPayloadBytes, "store chunk of %zu bytes is over the frame cap",
             records.size());
    if (stopping() || PeerGone(fd)) return false;
    Clock::time_point now = Clock::now();
    if (records.empty() && now - lastSent < kKeepAlive) return true;
    if (!SendFrame(fd, FrameType::kChunk, 0, records)) return false;
    lastSent = now;
    return true;
  });
}

Status CollectorServer::deliverCopy(int fd, const StoreQuery& query, std::vector<ScopedFd>& passed) {
  if (passed.empty()) return Status::Error("copy", "no descriptor", EBADF);
  if (passed.size() > 1) return Status::Error("copy", "more than one descriptor", EINVAL);
  struct stat st {};
  if (fstat(passed.front().get(), &st) != 0) return Status::FromErrno("fstat", "copy destination");
  if (!S_ISREG(st.st_mode)) return Status::Error("copy", "not a regular file", EINVAL);
  GzipWriter gzip(passed.front().get());
  Status written;
  Status delivered = reader_(query, [&](std::span<const std::uint8_t> records) {
    if (stopping() || PeerGone(fd)) return false;
    written = gzip.write(records);
    return written.ok();
  });
  if (!written.ok()) return written;
  if (!delivered.ok()) return delivered;
  return gzip.finish();
}

}  // namespace qorrin
