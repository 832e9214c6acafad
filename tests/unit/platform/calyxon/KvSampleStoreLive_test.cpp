// Real captures of a fixture process, through the kestrom interface, fed to a
// live store: what the store makes of them must match the fixture.
#include <elfutils/libdwfl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/calyxon/KvMachTime.h"
#include "platform/calyxon/KvSampleStore.h"
#include "platform/kestrom/ElfFiles.h"
#include "platform/kestrom/Kestrom.h"
#include "tests/support/TestSupport.h"
#include "tests/unit/platform/kestrom/FixtureProcess.h"

namespace {

// Frees a config on each way out of a test, also when a failed ASSERT returns early. The result
// code is dropped because a deleter has nobody to hand it to.
struct ConfigDeleter {
  void operator()(kestrom_config* config) const { (void)kestrom_config_dealloc(config); }
};
using Config = std::unique_ptr<kestrom_config, ConfigDeleter>;

constexpr std::uint64_t kFullFlags = 0x0DA1200B;
// Equal to kFullFlags but for the bit 0x40000, so both kinds of capture ask for the same data
// apart from that one bit.
constexpr std::uint64_t kDeltaFlags = 0x0DA5200B;

// One capture of pid added to the store; the buffer is freed right after, as
// the sampling thread does.
void CaptureInto(KvSampleStore& store, kestrom_config* config, pid_t pid, std::uint64_t deltaTimestamp = 0) {
  // A failed ASSERT returns from this helper only, not from the test that called it, so the tests
  // check numSamples() afterwards.
  ASSERT_EQ(kestrom_config_set_pid(config, pid), 0);
  // Set on each call because the config is reused: a full capture passes 0, a delta capture its
  // reference time.
  ASSERT_EQ(kestrom_config_set_delta_timestamp(config, deltaTimestamp), 0);
  ASSERT_EQ(kestrom_capture_with_config(config), 0);
  auto* data = static_cast<const std::uint8_t*>(kestrom_config_get_kestrom_buffer(config));
  Status status = store.addTelvarKestrom({data, kestrom_config_get_kestrom_size(config)});
  // The status is judged only after this call, so a refused capture still gives its buffer back.
  // The order matters the other way too: data points into that buffer until the store has read it.
  ASSERT_EQ(kestrom_config_dealloc_buffer(config), 0);
  ASSERT_TRUE(status.ok()) << status.describe();
}

// Names frames from the store's images alone (path and load bias), so a lost
// or wrong image record shows up as wrong names.
class ImageSymbolizer {
 public:
  explicit ImageSymbolizer(const KvTask& task) {
    // Static because libdwfl keeps the pointer to the callbacks for as long as the session lives.
    static const Dwfl_Callbacks callbacks = {dwfl_build_id_find_elf, dwfl_standard_find_debuginfo,
                                             dwfl_offline_section_address, nullptr};
    dwfl_.reset(dwfl_begin(&callbacks));
    dwfl_report_begin(dwfl_.get());
    for (const auto& image : task.images()) {
      // An image such as linux-vdso.so.1 has no absolute path and so no file to open; its frames
      // come out as "?".
      if (image->path.empty() || image->path[0] != '/') continue;
      dwfl_report_elf(dwfl_.get(), image->path.c_str(), image->path.c_str(), -1, image->loadBias, false);
    }
    dwfl_report_end(dwfl_.get(), nullptr, nullptr);
  }
  // Gives one name per frame, innermost first. A frame that cannot be named still takes its place
  // as "?", so positions match those of the stack.
  std::vector<std::string> names(const KvStack& stack) const {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < stack.frames.size(); ++i) {
      // Frame 0 is the address being executed; the others are return addresses, which point just
      // past a call. One byte less lands inside the call, so 0x400100 is looked up as 0x4000ff.
      // Without this, a call that ends its function would be named after the next function.
      Dwarf_Addr address = i == 0 ? stack.frames[i] : stack.frames[i] - 1;
      Dwfl_Module* module = dwfl_addrmodule(dwfl_.get(), address);
      const char* name = module ? dwfl_module_addrname(module, address) : nullptr;
      out.push_back(name ? name : "?");
    }
    return out;
  }

 private:
  kestrom::DwflPtr dwfl_;
};

// Matches a subsequence: other frames may lie between the wanted ones, but the order must hold.
// For names a, x, b and want a, b, next goes 1, 1, 2 and the answer is true. A name wanted twice
// needs two frames.
bool HasInOrder(const std::vector<std::string>& names, const std::vector<std::string>& want) {
  std::size_t next = 0;
  for (const auto& name : names) {
    if (next < want.size() && name == want[next]) ++next;
  }
  return next == want.size();
}

std::unique_ptr<kestromtest::FixtureProcess> StartFixture() {
  std::string program = testsupport::BuiltProgram("hv_fixture_chain");
  return kestromtest::FixtureProcess::start(program);
}

TEST(KvSampleStoreLive, FixtureCaptureGivesItsTaskThreadsFramesAndImages) {
  HV_REQUIRE_ROOT();
  auto fixture = StartFixture();
  if (!fixture) HV_SKIP_OR_FAIL("fixture hv_fixture_chain not built or not started");
  pid_t pid = fixture->pid();
  auto store = KvSampleStore::createForLiveSampling();
  Config config(kestrom_config_create());
  ASSERT_EQ(kestrom_config_set_flags(config.get(), kFullFlags), 0);
  CaptureInto(*store, config.get(), pid);
  ASSERT_EQ(store->numSamples(), 1u);

  // The hint is the pid in decimal, which selects the fixture even if other processes share its
  // name.
  ASSERT_TRUE(store->setTargetProcessWithHint(std::to_string(pid)));
  std::shared_ptr<KvTask> task = store->targetProcess();
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(task->name(), "hv_fixture_chain");
  EXPECT_EQ(task->debugDescription(), "hv_fixture_chain [" + std::to_string(pid) + "]");
  EXPECT_EQ(task->mainBinaryPath(), testsupport::BuiltProgram("hv_fixture_chain"));

  // Images: the fixture's own, with the UUID its mapped file's build-id gives.
  StatusOr<std::vector<KvLoadInfo>> expected = ReadLoadInfoForPid(pid);
  ASSERT_TRUE(expected.ok()) << expected.status().describe();
  std::shared_ptr<KvLoadInfo> main = task->mainBinary();
  ASSERT_NE(main, nullptr);
  // Guards the loop below: if no path agreed, its comparisons would not run and the test would
  // pass without having checked an image.
  bool matched = false;
  for (const KvLoadInfo& image : *expected) {
    if (image.path != main->path) continue;
    matched = true;
    EXPECT_EQ(image.uuid, main->uuid);
    EXPECT_EQ(image.loadAddress, main->loadAddress);
  }
  EXPECT_TRUE(matched);
  EXPECT_FALSE(main->uuid.isNull());

  auto threads = task->threads();
  ASSERT_EQ(threads.size(), 3u);
  EXPECT_TRUE(threads[0]->isMainThread());
  // On Linux the main thread's id equals the process id.
  EXPECT_EQ(threads[0]->threadId(), static_cast<std::uint64_t>(pid));
  std::shared_ptr<KvThread> chain;
  for (const auto& thread : threads) {
    if (thread->name() == "hv_chain") chain = thread;
  }
  ASSERT_NE(chain, nullptr);
  KvThreadState state;
  ASSERT_TRUE(chain->stateAtSampleIndex(0, state));
  ASSERT_NE(state.userStack, nullptr);
  ImageSymbolizer symbolizer(*task);
  std::vector<std::string> names = symbolizer.names(*state.userStack);
  // fixture_middle is listed twice, so two separate frames must carry that name; an unwinder that
  // loses one of them fails here.
  EXPECT_TRUE(HasInOrder(names, {"fixture_hot_leaf", "fixture_middle", "fixture_middle", "fixture_outer"}));
  for (std::uint64_t frame : state.userStack->frames) {
    // A zero entry is no code address, so no image can be expected for it.
    if (frame == 0) continue;
    EXPECT_NE(task->imageForAddress(frame), nullptr) << std::hex << frame;
  }
  fixture->finish();
}

TEST(KvSampleStoreLive, DeltaCaptureResolvesIdleThreadsToTheirEarlierStacks) {
  HV_REQUIRE_ROOT();
  auto fixture = StartFixture();
  if (!fixture) HV_SKIP_OR_FAIL("fixture hv_fixture_chain not built or not started");
  pid_t pid = fixture->pid();
  auto store = KvSampleStore::createForLiveSampling();
  Config config(kestrom_config_create());
  ASSERT_EQ(kestrom_config_set_flags(config.get(), kFullFlags), 0);
  CaptureInto(*store, config.get(), pid);
  // A few delta captures, as the sampling thread takes them: the blocked
  // threads are not stopped again once the engine sees they did not run.
  // (Another tracer capturing the machine meanwhile makes them run, so not
  // every delta finds them unchanged; more are taken until one does.)
  constexpr std::uint32_t kDeltas = 5;
  // Bounds the wait on a busy machine. At least kDeltas captures are taken, then more until a
  // resolved state turns up or 40 are reached.
  constexpr std::uint32_t kMaxDeltas = 40;
  // Tells whether some state of the fixture was taken over from an earlier sample. The store's
  // lock is held while the states are walked and released on return, before the next capture is
  // added.
  auto anyResolved = [&] {
    auto tasks = store->tasksByPid();
    auto found = tasks.find(pid);
    if (found == tasks.end()) return false;
    auto lock = store->lock();
    for (const auto& thread : found->second->threads())
      for (const KvThreadState& state : thread->states())
        if (state.resolvedFromEarlierSample) return true;
    return false;
  };
  ASSERT_EQ(kestrom_config_set_flags(config.get(), kDeltaFlags), 0);
  std::uint32_t deltas = 0;
  while (deltas < kDeltas || (deltas < kMaxDeltas && !anyResolved())) {
    // Read before the sleep, so the reference lies at least 2 ms before the capture that is
    // measured against it.
    std::uint64_t reference = KvMachAbsTimeGetCurrent();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    CaptureInto(*store, config.get(), pid, reference);
    ++deltas;
  }
  // The full capture counts too: 5 deltas make 6 samples.
  ASSERT_EQ(store->numSamples(), deltas + 1);

  auto task = store->tasksByPid().at(pid);
  std::size_t resolved = 0;
  auto lock = store->lock();
  ASSERT_EQ(task->threads().size(), 3u);
  for (const auto& thread : task->threads()) {
    const std::vector<KvThreadState>& states = thread->states();
    ASSERT_EQ(states.size(), deltas + 1) << thread->name();
    // Starts at 1 because sample 0 is the full capture, which has no earlier state to resolve to.
    for (std::uint32_t i = 1; i < states.size(); ++i) {
      EXPECT_EQ(states[i].sampleIndex, i);
      if (!states[i].resolvedFromEarlierSample) continue;
      EXPECT_NE(thread->name(), "hv_chain") << "the spinning thread always runs";
      // Not run since: the same stacks and state as the sample before.
      ++resolved;
      // Compares pointers, not frames: a resolved state must hold the very stack objects of the
      // state before it.
      EXPECT_EQ(states[i].userStack, states[i - 1].userStack);
      EXPECT_EQ(states[i].kernelStack, states[i - 1].kernelStack);
      EXPECT_EQ(states[i].runState, states[i - 1].runState);
      EXPECT_NE(states[i].userStack, nullptr);
    }
  }
  // Without a resolved state the checks in the loop would have been passed over, so at least one
  // is required.
  EXPECT_GE(resolved, 1u);
  EXPECT_EQ(store->numUnresolvedUnchangedThreads(), 0u);
  fixture->finish();
}

}  // namespace
