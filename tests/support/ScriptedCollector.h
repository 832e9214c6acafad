// A statistics collector that plays a script, behind a socket pair, for the
// client's and the live reader's tests: presence requests are answered at
// once; a delivery or a copy plays the script's steps in order. Each
// connection is served on a thread of its own, joined when the collector goes.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/qorrin/QorrinClient.h"
#include "platform/qorrin/QorrinFrames.h"

namespace testing_microkestroms {

struct CollectorStep {
  enum Kind {
    kChunk,      // a chunk frame of bytes
    kFinal,      // the final frame with status
    kPause,      // waits pause before the next step
    kRaw,        // bytes as they are (a partial head, a bad magic, a length over the cap)
    kClose,      // ends the connection
    kReset,      // ends it with the request unread, so the client sees a reset
    kWriteCopy,  // a copy: writes bytes gzip-compressed into the passed file
  };
  Kind kind;
  std::vector<std::uint8_t> bytes;
  std::uint32_t status = 0;
  std::chrono::milliseconds pause{0};

  static CollectorStep Chunk(std::vector<std::uint8_t> b) { return {kChunk, std::move(b), 0, {}}; }
  static CollectorStep Final(std::uint32_t s = 0) { return {kFinal, {}, s, {}}; }
  static CollectorStep Pause(std::chrono::milliseconds p) { return {kPause, {}, 0, p}; }
  static CollectorStep Raw(std::vector<std::uint8_t> b) { return {kRaw, std::move(b), 0, {}}; }
  static CollectorStep Close() { return {kClose, {}, 0, {}}; }
  static CollectorStep Reset() { return {kReset, {}, 0, {}}; }
  static CollectorStep WriteCopy(std::vector<std::uint8_t> b) { return {kWriteCopy, std::move(b), 0, {}}; }
};

class ScriptedCollector {
 public:
  explicit ScriptedCollector(std::vector<CollectorStep> script, bool answersPresence = true)
      : state_(std::make_shared<State>()) {
    state_->script = std::move(script);
    state_->answersPresence = answersPresence;
  }
  ~ScriptedCollector() {
    std::vector<std::thread> threads;
    {
      std::lock_guard guard(state_->lock);
      threads.swap(state_->threads);
    }
    for (std::thread& thread : threads) thread.join();
  }
  ScriptedCollector(const ScriptedCollector&) = delete;
  ScriptedCollector& operator=(const ScriptedCollector&) = delete;

  std::shared_ptr<qorrin::Library> library(qorrin::ClientBounds bounds = {}) {
    std::shared_ptr<State> state = state_;
    return qorrin::Library::createWithConnector(
        [state]() -> StatusOr<ScopedFd> {
          int ends[2];
          if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
            return Status::FromErrno("socketpair");
          auto served = std::make_shared<ScopedFd>(ends[1]);
          std::lock_guard guard(state->lock);
          state->threads.emplace_back([state, served] { Serve(*state, served->get()); });
          return ScopedFd(ends[0]);
        },
        bounds);
  }

  // The requests of deliveries and copies, in the order they came.
  std::vector<zelq::Dictionary> requests() const {
    std::lock_guard guard(state_->lock);
    std::vector<zelq::Dictionary> copies;
    for (const auto& request : state_->requests) {
      zelq::Dictionary copy;
      for (const auto& [key, value] : request.entries()) {
        if (const auto* number = std::get_if<std::uint64_t>(&value)) copy.setUint64(key, *number);
      }
      copies.push_back(std::move(copy));
    }
    return copies;
  }

 private:
  struct State {
    std::mutex lock;
    std::vector<CollectorStep> script;
    bool answersPresence = true;
    std::vector<std::thread> threads;
    std::vector<zelq::Dictionary> requests;
  };

  static void WriteAll(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
      ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += static_cast<std::size_t>(n);
    }
  }

  // Reads one request frame and the descriptor passed with it.
  static bool ReadRequest(int fd, qorrin::Frame& frame, ScopedFd& passed) {
    qorrin::FrameSplitter splitter;
    for (;;) {
      StatusOr<std::optional<qorrin::Frame>> next = splitter.next();
      if (!next.ok()) return false;
      if (*next) {
        frame = std::move(**next);
        return true;
      }
      std::uint8_t buffer[4096];
      iovec iov{buffer, sizeof buffer};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
      msghdr message{};
      message.msg_iov = &iov;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      ssize_t n = recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
      if (n <= 0) return false;
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
          int received = -1;
          std::memcpy(&received, CMSG_DATA(c), sizeof received);
          passed.reset(received);
        }
      }
      splitter.feed(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n)));
    }
  }

  static void Serve(State& state, int fd) {
    std::vector<CollectorStep> script;
    {
      std::lock_guard guard(state.lock);
      script = state.script;
    }
    if (!script.empty() && script.front().kind == CollectorStep::kReset) {
      std::uint8_t head[qorrin::kFrameHeadBytes] = {};
      ssize_t n = recv(fd, head, sizeof head, MSG_PEEK | MSG_WAITALL);
      // Closing with the request unread resets the connection.
      if (n == static_cast<ssize_t>(sizeof head) &&
          head[6] != static_cast<std::uint8_t>(qorrin::FrameType::kPresence))
        return;
    }
    qorrin::Frame request;
    ScopedFd passed;
    if (!ReadRequest(fd, request, passed)) return;
    if (request.type == qorrin::FrameType::kPresence) {
      if (state.answersPresence) WriteAll(fd, qorrin::EncodeFrame(qorrin::FrameType::kFinal, 0, {}));
      return;
    }
    if (StatusOr<zelq::Dictionary> body = qorrin::DecodeRequest(request.payload); body.ok()) {
      std::lock_guard guard(state.lock);
      state.requests.push_back(std::move(*body));
    }
    for (const CollectorStep& step : script) {
      switch (step.kind) {
        case CollectorStep::kChunk:
          WriteAll(fd, qorrin::EncodeFrame(qorrin::FrameType::kChunk, 0, step.bytes));
          break;
        case CollectorStep::kFinal:
          WriteAll(fd, qorrin::EncodeFrame(qorrin::FrameType::kFinal, step.status, {}));
          break;
        case CollectorStep::kPause:
          std::this_thread::sleep_for(step.pause);
          break;
        case CollectorStep::kRaw:
          WriteAll(fd, step.bytes);
          break;
        case CollectorStep::kClose:
        case CollectorStep::kReset:
          return;
        case CollectorStep::kWriteCopy:
          if (passed.valid()) {
            gzFile gz = gzdopen(dup(passed.get()), "wb");
            if (gz) {
              gzwrite(gz, step.bytes.data(), static_cast<unsigned>(step.bytes.size()));
              gzclose(gz);
            }
          }
          break;
      }
    }
  }

  std::shared_ptr<State> state_;
};

// Makes library the one the microkestrom reader uses while it lives.
class CurrentLibraryScope {
 public:
  explicit CurrentLibraryScope(std::shared_ptr<qorrin::Library> library) {
    qorrin::Library::setCurrent(std::move(library));
  }
  ~CurrentLibraryScope() { qorrin::Library::setCurrent(nullptr); }
  CurrentLibraryScope(const CurrentLibraryScope&) = delete;
  CurrentLibraryScope& operator=(const CurrentLibraryScope&) = delete;
};

}  // namespace testing_microkestroms
