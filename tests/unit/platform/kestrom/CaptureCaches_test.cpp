// What the engine keeps between captures stays bounded in a program that
// samples for months, one process after another: the caches of a process go
// once it is gone or after a minute unused, and a minute after the last
// configuration is freed nothing is left open. And a file kept open answers
// only for the task it was opened on: a thread that ended, or a process
// whose pid another one took, is never read through it.
#include <pthread.h>
#include <sys/prctl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "platform/kestrom/CaptureEngine.h"
#include "platform/sys/ScopedFd.h"
#include "tests/support/TestSupport.h"
#include "tests/unit/platform/kestrom/FixtureProcess.h"
#include "tests/unit/platform/kestrom/LiveHelpers.h"

namespace kestromtest {
namespace {

// Time that moves only when told to.
class FakeClock final : public kestrom::CacheClock {
 public:
  std::uint64_t nowNs() override { return now_.load(); }
  void waitUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& lock, std::uint64_t) override {
    // Looks again soon: moving this clock notifies nobody.
    wake.wait_for(lock, std::chrono::milliseconds(1));
  }
  void advance(std::uint64_t ns) { now_ += ns; }

 private:
  std::atomic<std::uint64_t> now_{1'000'000'000};
};

constexpr std::uint64_t kSecondNs = 1'000'000'000;

std::unique_ptr<FixtureProcess> StartSleeper() {
  return FixtureProcess::start(testsupport::BuiltProgram("hv_fixture_waits"), {"pipe"});
}

std::string FilesOf(pid_t pid) {
  return "/proc/" + std::to_string(pid) + "/";
}

int CaptureOf(kestrom::CaptureEngine& engine, pid_t pid, std::uint64_t flags,
              kestrom::DeltaReference& reference, std::vector<std::uint8_t>* bytes = nullptr) {
  kestrom::CaptureRequest request;
  request.flags = flags;
  request.pid = pid;
  request.deltaTimestamp = (flags & KESTROM_FLAG_DELTA) ? 1 : 0;
  request.configuration = &reference;
  request.reference = &reference;
  std::vector<std::uint8_t> out;
  if (bytes) bytes->clear();
  return engine.capture(request, bytes ? bytes : &out);
}

// A process the test forks (it runs no other program) whose threads come and
// go as told: each byte on its command pipe, '+' or '-', starts one more
// thread or ends the newest one, and is answered once done. It and its
// threads carry the name given; it ends when the test lets it go.
class ThreadedChild {
 public:
  static std::unique_ptr<ThreadedChild> start(const char* name, int threads) {
    int commands[2], answers[2];
    if (::pipe2(commands, O_CLOEXEC) != 0) return nullptr;
    if (::pipe2(answers, O_CLOEXEC) != 0) {
      ::close(commands[0]);
      ::close(commands[1]);
      return nullptr;
    }
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(commands[1]);
      ::close(answers[0]);
      Run(name, threads, commands[0], answers[1]);
    }
    ::close(commands[0]);
    ::close(answers[1]);
    std::unique_ptr<ThreadedChild> child(new ThreadedChild(pid, commands[1], answers[0]));
    if (pid < 0 || !child->answered()) return nullptr;
    return child;
  }
  ~ThreadedChild() {
    ::close(commands_);
    ::close(answers_);
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
  }
  pid_t pid() const { return pid_; }
  bool tell(char command) { return ::write(commands_, &command, 1) == 1 && answered(); }

 private:
  ThreadedChild(pid_t pid, int commands, int answers) : pid_(pid), commands_(commands), answers_(answers) {}
  bool answered() {
    char byte = 0;
    return ::read(answers_, &byte, 1) == 1;
  }

  // Each thread waits on a pipe of its own and returns once it is closed.
  [[noreturn]] static void Run(const char* name, int threads, int commands, int answers) {
    ::prctl(PR_SET_NAME, name);
    std::vector<std::pair<pthread_t, int>> running;
    auto startOne = [&] {
      int wait[2];
      if (::pipe(wait) != 0) ::_exit(1);
      pthread_t thread;
      auto body = [](void* fd) -> void* {
        char byte;
        while (::read(static_cast<int>(reinterpret_cast<std::intptr_t>(fd)), &byte, 1) != 0) {
        }
        return nullptr;
      };
      if (::pthread_create(&thread, nullptr, body, reinterpret_cast<void*>(std::intptr_t{wait[0]})) != 0)
        ::_exit(1);
      ::pthread_setname_np(thread, name);
      running.emplace_back(thread, wait[1]);
    };
    for (int i = 0; i < threads; ++i) startOne();
    // Until the test lets it go; a stop by another sampler may interrupt a read.
    for (char command = '!';;) {
      if (command == '+') startOne();
      if (command == '-' && !running.empty()) {
        ::close(running.back().second);
        ::pthread_join(running.back().first, nullptr);
        running.pop_back();
      }
      if (::write(answers, &command, 1) != 1) ::_exit(1);
      ssize_t n = 0;
      while ((n = ::read(commands, &command, 1)) < 0 && errno == EINTR) {
      }
      if (n != 1) ::_exit(0);
    }
  }

  pid_t pid_;
  int commands_;
  int answers_;
};

// The tids a capture recorded for pid, ascending, and the names of those
// it recorded in full (not as unchanged).
struct Recorded {
  bool found = false;
  std::string processName;
  std::uint64_t startTimeNs = 0;
  std::vector<pid_t> tids;
  std::map<pid_t, std::string> inFull;
};

Recorded RecordedOf(const std::vector<std::uint8_t>& bytes, pid_t pid) {
  Recorded recorded;
  auto kestrom = DecodeOne(bytes);
  const telvar::Process* process = kestrom ? FindProcess(*kestrom, pid) : nullptr;
  if (!process) return recorded;
  recorded.found = true;
  recorded.processName = process->record.name;
  recorded.startTimeNs = process->record.startTimeNs;
  for (const telvar::Thread& thread : process->threads) {
    recorded.tids.push_back(static_cast<pid_t>(thread.record.tid));
    if (!thread.unchanged) recorded.inFull[static_cast<pid_t>(thread.record.tid)] = thread.record.name;
  }
  std::sort(recorded.tids.begin(), recorded.tids.end());
  return recorded;
}

std::string TaskFiles(pid_t pid, pid_t tid) {
  return FilesOf(pid) + "task/" + std::to_string(tid) + "/";
}

TEST(CaptureCaches, NothingIsLeftOpenAMinuteAfterTheLastConfigurationIsFreed) {
  HV_REQUIRE_ROOT();
  auto engine = std::dynamic_pointer_cast<kestrom::CaptureEngine>(kestrom::LiveKestromBackend());
  ASSERT_TRUE(engine);
  auto clock = std::make_shared<FakeClock>();
  engine->setCacheClock(clock);
  std::size_t baseline = OpenDescriptors();
  {
    auto fixture = StartSleeper();
    ASSERT_TRUE(fixture);
    Config config = NewConfig(kFullFlags);
    std::vector<std::uint8_t> bytes;
    ASSERT_EQ(CaptureInto(config.get(), fixture->pid(), &bytes), 0);
    (void)kestrom_config_set_flags(config.get(), kDeltaFlags);
    for (int i = 0; i < 2; ++i) ASSERT_EQ(CaptureInto(config.get(), fixture->pid(), &bytes, 1), 0);
    ASSERT_EQ(CaptureInto(config.get(), 0, &bytes), 0);
    EXPECT_GT(OpenDescriptors(FilesOf(fixture->pid())), 0u) << "the test shows nothing: no file kept open";
    bool logging = OpenDescriptors("anon_inode:[perf_event]") > 0;
    config.reset();
    // The context-switch log goes with the last configuration that used it.
    if (logging) {
      EXPECT_EQ(OpenDescriptors("anon_inode:[perf_event]"), 0u);
    }
  }
  EXPECT_TRUE(engine->holdsCaches());
  clock->advance(kestrom::kCacheIdleNs);
  // The engine lets them go on its own; allow it a bounded while to notice.
  for (int tries = 0; tries < 5000 && engine->holdsCaches(); ++tries)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(engine->holdsCaches());
  EXPECT_EQ(OpenDescriptors(), baseline);
  engine->setCacheClock(nullptr);
}

TEST(CaptureCaches, AProcessNoCaptureAsksForAnyMoreLosesItsCacheAfterAMinute) {
  HV_REQUIRE_ROOT();
  auto asked = StartSleeper();
  auto dropped = StartSleeper();
  ASSERT_TRUE(asked && dropped);
  kestrom::CaptureEngine engine;
  auto clock = std::make_shared<FakeClock>();
  engine.setCacheClock(clock);
  kestrom::DeltaReference askedReference, droppedReference;
  ASSERT_EQ(CaptureOf(engine, asked->pid(), kFullFlags, askedReference), 0);
  ASSERT_EQ(CaptureOf(engine, dropped->pid(), kFullFlags, droppedReference), 0);
  ASSERT_GT(OpenDescriptors(FilesOf(dropped->pid())), 0u);

  // Used within the minute, the one still asked for stays; the other goes.
  for (std::uint64_t step : {30 * kSecondNs, 31 * kSecondNs}) {
    clock->advance(step);
    ASSERT_EQ(CaptureOf(engine, asked->pid(), kFullFlags, askedReference), 0);
  }
  EXPECT_EQ(OpenDescriptors(FilesOf(dropped->pid())), 0u);
  EXPECT_GT(OpenDescriptors(FilesOf(asked->pid())), 0u);
}

TEST(CaptureCaches, AGoneProcessLosesItsCacheAtOnce) {
  HV_REQUIRE_ROOT();
  for (std::uint64_t flags : {kFullFlags, kDeltaFlags}) {
    SCOPED_TRACE(flags == kFullFlags ? "full captures" : "delta captures");
    auto fixture = StartSleeper();
    ASSERT_TRUE(fixture);
    pid_t pid = fixture->pid();
    kestrom::CaptureEngine engine;
    engine.setCacheClock(std::make_shared<FakeClock>());
    kestrom::DeltaReference reference;
    for (int i = 0; i < 2; ++i) ASSERT_EQ(CaptureOf(engine, pid, flags, reference), 0);
    ASSERT_GT(OpenDescriptors(FilesOf(pid)), 0u);
    fixture.reset();  // ends it and waits until it is reaped
    EXPECT_EQ(CaptureOf(engine, pid, flags, reference), ENOENT);
    EXPECT_EQ(OpenDescriptors(FilesOf(pid)), 0u);
  }
}

TEST(CaptureCaches, AThreadThatEndedBetweenCapturesIsNotReadThroughItsKeptFiles) {
  HV_REQUIRE_ROOT();
  struct Case {
    const char* what;
    std::uint64_t flags;
    bool another;  // a new thread takes its place, so the count stays
  };
  const Case cases[] = {
      {"full capture, one thread fewer", kFullFlags, false},
      {"full capture, as many threads", kFullFlags, true},
      {"delta capture, one thread fewer", kDeltaFlags, false},
      {"delta capture, as many threads", kDeltaFlags, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto child = ThreadedChild::start("hv_comings", 3);
    ASSERT_TRUE(child);
    pid_t pid = child->pid();
    kestrom::CaptureEngine engine;
    engine.setCacheClock(std::make_shared<FakeClock>());
    kestrom::DeltaReference reference;
    std::vector<std::uint8_t> bytes;
    ASSERT_EQ(CaptureOf(engine, pid, c.flags, reference, &bytes), 0);
    auto before = kestrom::ListThreads(pid);
    ASSERT_TRUE(before && before->size() == 4);
    ASSERT_EQ(RecordedOf(bytes, pid).tids, *before);
    for (pid_t tid : *before)
      ASSERT_GT(OpenDescriptors(TaskFiles(pid, tid)), 0u) << "the test shows nothing: no file kept open";

    ASSERT_TRUE(child->tell('-'));
    auto fewer = kestrom::ListThreads(pid);
    ASSERT_TRUE(fewer && fewer->size() == 3);
    pid_t ended = 0;
    for (pid_t tid : *before) {
      if (std::count(fewer->begin(), fewer->end(), tid) == 0) ended = tid;
    }
    if (c.another) {
      ASSERT_TRUE(child->tell('+'));
    }
    auto after = kestrom::ListThreads(pid);
    ASSERT_TRUE(after && after->size() == (c.another ? 4u : 3u));
    ASSERT_EQ(std::count(after->begin(), after->end(), ended), 0) << "its tid was taken again at once";
    ASSERT_EQ(CaptureOf(engine, pid, c.flags, reference, &bytes), 0);
    Recorded recorded = RecordedOf(bytes, pid);
    EXPECT_EQ(recorded.tids, *after);
    for (pid_t tid : *after) {
      if (std::count(before->begin(), before->end(), tid) == 0) {
        EXPECT_EQ(recorded.inFull[tid], "hv_comings") << "a new thread " << tid << " is recorded in full";
      }
    }
    EXPECT_EQ(OpenDescriptors(TaskFiles(pid, ended)), 0u);
  }
}

// A pid taken again by a new process (with the same thread count, and in a
// pid namespace of its own the same tids; perhaps even the same start tick)
// is that process: nothing of the one before is read through the files kept
// for it.
TEST(CaptureCaches, APidTakenAgainIsTheNewProcess) {
  HV_REQUIRE_ROOT();
  OutsideStops outside;
  RunInPrivatePidNamespace(outside, [](OutsideStops&) {
    for (std::uint64_t flags : {kFullFlags, kDeltaFlags}) {
      SCOPED_TRACE(flags == kFullFlags ? "full captures" : "delta captures");
      kestrom::CaptureEngine engine;
      engine.setCacheClock(std::make_shared<FakeClock>());
      kestrom::DeltaReference reference;
      std::vector<std::uint8_t> bytes;
      auto old = ThreadedChild::start("hv_old", 2);
      ASSERT_TRUE(old);
      pid_t pid = old->pid();
      ASSERT_EQ(CaptureOf(engine, pid, flags, reference, &bytes), 0);
      ASSERT_EQ(RecordedOf(bytes, pid).processName, "hv_old");
      ASSERT_EQ(CaptureOf(engine, pid, flags, reference, &bytes), 0);
      ASSERT_GT(OpenDescriptors(FilesOf(pid)), 0u) << "the test shows nothing: no file kept open";
      old.reset();  // ends and reaps it

      // The next process this namespace makes gets the pid after ns_last_pid.
      {
        ScopedFd last(::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC));
        std::string previous = std::to_string(pid - 1);
        if (!last || ::write(last.get(), previous.data(), previous.size()) < 0)
          GTEST_SKIP() << "the next pid cannot be chosen here";
      }
      auto again = ThreadedChild::start("hv_new", 2);
      ASSERT_TRUE(again);
      if (again->pid() != pid) GTEST_SKIP() << "pid " << pid << " was not given again";
      auto newTids = kestrom::ListThreads(pid);
      ASSERT_TRUE(newTids);
      auto newStat = kestrom::ReadStat(pid, 0);
      ASSERT_TRUE(newStat);

      ASSERT_EQ(CaptureOf(engine, pid, flags, reference, &bytes), 0);
      Recorded recorded = RecordedOf(bytes, pid);
      ASSERT_TRUE(recorded.found);
      EXPECT_EQ(recorded.processName, "hv_new");
      EXPECT_EQ(recorded.startTimeNs, kestrom::TicksToNs(newStat->startTicks));
      EXPECT_EQ(recorded.tids, *newTids);
      // Every thread recorded in full, under the new process's names.
      for (pid_t tid : *newTids) {
        EXPECT_EQ(recorded.inFull[tid], "hv_new") << "thread " << tid;
      }
    }
  });
}

}  // namespace
}  // namespace kestromtest
