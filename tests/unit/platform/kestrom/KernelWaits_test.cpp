// Where a sleeping thread waits, capture after capture. Stopping a thread to
// unwind it sends some waits back into the kernel another way (a sleep with
// a timeout through restart_syscall), after which /proc no longer shows
// where it waits; the captures must show it all the same.
#include <algorithm>

#include "tests/support/TestSupport.h"
#include "tests/unit/platform/kestrom/FixtureProcess.h"
#include "tests/unit/platform/kestrom/LiveHelpers.h"

namespace kestromtest {
namespace {

// Kernel functions differ between versions; any frame naming one of these
// shows the wait.
struct Wait {
  const char* mode;  // of hv_fixture_waits
  std::vector<std::string> functions;
};

const Wait kWaits[] = {
    {"nanosleep", {"nanosleep"}},
    {"pipe", {"pipe_read"}},
    {"futex", {"futex_wait"}},
    {"epoll", {"ep_poll", "epoll_wait"}},
    {"poll", {"do_poll", "do_sys_poll"}},
};

constexpr int kCaptures = 6;
// A sampler running outside this test stops the fixture too; its stops
// show in the thread's switch count, and the run is then made again.
constexpr int kAttempts = 3;
constexpr std::uint64_t kSwitchesPerStop = 2;

template <typename Frames>
bool ShowsWait(const Frames& frames, const Wait& wait) {
  return std::any_of(frames.begin(), frames.end(), [&](const auto& frame) {
    return std::any_of(wait.functions.begin(), wait.functions.end(),
                       [&](const std::string& name) { return frame.symbol.find(name) != std::string::npos; });
  });
}

std::string Names(const std::vector<telvar::KernelFrame>& frames) {
  std::string text;
  for (const auto& frame : frames) text += (text.empty() ? "" : " <- ") + frame.symbol;
  return text.empty() ? "(none)" : text;
}

enum class Outcome { kShown, kNotShown, kDisturbed, kNoKernelStacks };

// One fixture, kCaptures full captures of it; failures go to *failures.
Outcome CaptureWaits(const Wait& wait, std::string* failures) {
  auto fixture = FixtureProcess::start(testsupport::BuiltProgram("hv_fixture_waits"), {wait.mode});
  if (!fixture) {
    *failures = "fixture did not start";
    return Outcome::kNotShown;
  }
  pid_t pid = fixture->pid();
  pid_t tid = TidNamed(pid, "hv_wait");
  if (tid == 0 || !AwaitState(pid, tid, "S")) {
    *failures = "no sleeping hv_wait thread";
    return Outcome::kNotShown;
  }
  auto before = kestrom::ReadKernelStack(pid, tid);
  if (!before || before->empty()) return Outcome::kNoKernelStacks;
  // Someone else stopped it before this test could look.
  if (!ShowsWait(*before, wait)) return Outcome::kDisturbed;
  auto startSched = kestrom::ReadSchedstat(pid, tid);

  Config config = NewConfig(kFullFlags);
  std::uint64_t stops = 0;
  bool shown = true;
  for (int i = 0; i < kCaptures; ++i) {
    // Back in its sleep after the previous capture let it go.
    if (!AwaitState(pid, tid, "S")) return Outcome::kDisturbed;
    std::vector<std::uint8_t> bytes;
    if (CaptureInto(config.get(), pid, &bytes) != 0) {
      *failures = "capture failed";
      return Outcome::kNotShown;
    }
    auto kestrom = DecodeOne(bytes);
    const telvar::Process* process = kestrom ? FindProcess(*kestrom, pid) : nullptr;
    const telvar::Thread* thread = process ? FindThread(*process, "hv_wait") : nullptr;
    if (!thread) {
      *failures = "no hv_wait thread in capture " + std::to_string(i);
      return Outcome::kNotShown;
    }
    // Held by another tracer as the capture looked.
    if ((process->record.flags & telvar::kProcessTraced) || thread->record.state == 't')
      return Outcome::kDisturbed;
    bool atRest = (thread->record.flags & telvar::kThreadUserStackAtRest) != 0;
    if (!atRest && thread->userStackStop != telvar::UnwindStop::kNotStopped) ++stops;
    if (!ShowsWait(thread->kernelStack, wait)) {
      shown = false;
      *failures += "capture " + std::to_string(i) + ": " + Names(thread->kernelStack) + "\n";
    }
  }
  if (stops == 0) *failures += "no capture stopped the thread\n";
  // Every switch-in is one of the captures' stops, or someone else woke it.
  if (!AwaitState(pid, tid, "S")) return Outcome::kDisturbed;
  auto endSched = kestrom::ReadSchedstat(pid, tid);
  if (!startSched || !endSched || endSched->timeslices != startSched->timeslices + kSwitchesPerStop * stops)
    return Outcome::kDisturbed;
  return shown && stops > 0 ? Outcome::kShown : Outcome::kNotShown;
}

TEST(KernelWaits, EverySampleShowsWhereASleepingThreadWaits) {
  HV_REQUIRE_ROOT();
  for (const Wait& wait : kWaits) {
    SCOPED_TRACE(wait.mode);
    Outcome run = Outcome::kDisturbed;
    std::string failures;
    for (int attempt = 0; attempt < kAttempts && run == Outcome::kDisturbed; ++attempt) {
      failures.clear();
      run = CaptureWaits(wait, &failures);
    }
    if (run == Outcome::kNoKernelStacks) HV_SKIP_OR_FAIL("no kernel stacks in /proc/PID/task/TID/stack");
    EXPECT_NE(run, Outcome::kDisturbed) << "disturbed by another tracer in every attempt";
    EXPECT_EQ(failures, "");
  }
}

}  // namespace
}  // namespace kestromtest
