// Sample stores built by hand for the report tests and the golden files:
// frozen, so that a report printed from one holds the same frames, states
// and times on every machine and every run. The pieces of a capture are
// spelled once here; each user says only what its samples hold. Header
// only, without GoogleTest, for the tests and the golden writer alike; for
// targets that link the calyxon layer.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/calyxon/KvSampleCapture.h"
#include "platform/calyxon/KvSampleStore.h"
#include "platform/calyxon/KvSymbolication.h"
#include "platform/calyxon/KvUuid.h"
#include "platform/sys/StatusOr.h"

namespace testsupport {

// An image as a capture records it: its identity, path and address range.
inline KvCapturedImage CapturedImage(const std::string& path, std::uint64_t loadAddress, std::uint64_t size,
                                     const KvUuid& uuid = KvUuid()) {
  KvCapturedImage image;
  image.uuid = uuid;
  image.path = path;
  image.loadAddress = loadAddress;
  image.size = size;
  return image;
}

// An image of a file of this machine, named by its build-id as a capture
// names it; withoutBuildId names one whose file is missing or has none.
inline KvCapturedImage CapturedImageOfFile(const std::string& path, std::uint64_t loadAddress,
                                           std::uint64_t size, const KvUuid& withoutBuildId = KvUuid()) {
  return CapturedImage(path, loadAddress, size, KvUuidOfFile(path).value_or(withoutBuildId));
}

// A thread in a run state with its user frames, innermost first; its base
// and current priority alike.
inline KvCapturedThread CapturedThread(std::uint64_t tid, std::string name, KvThreadRunState state,
                                       std::vector<std::uint64_t> userFrames, std::uint8_t priority = 20) {
  KvCapturedThread thread;
  thread.tid = tid;
  thread.name = std::move(name);
  thread.runState = state;
  thread.basePriority = priority;
  thread.priority = priority;
  thread.userFrames = std::move(userFrames);
  return thread;
}

// Where the symbol fixture (hv_symbols_fixture) lies in its own process: its
// program and library with their lowest addresses, and a return address in
// each, so that a frozen store can place frames the symbolicator resolves.
struct SymbolFixtureFacts {
  std::string exe;
  std::string lib;
  std::uint64_t exeLow = 0;
  std::uint64_t libLow = 0;
  std::uint64_t pcLeaf = 0;   // inside fixture_leaf
  std::uint64_t pcOuter = 0;  // inside hv_symbols_outer, with middle and inner inlined
};

// Runs the fixture at program and reads what it says; nothing when it cannot
// run or leaves a fact out.
inline std::optional<SymbolFixtureFacts> ReadSymbolFixtureFacts(const std::string& program) {
  if (program.empty()) return std::nullopt;
  std::FILE* pipe = ::popen((program + " addresses").c_str(), "r");
  if (!pipe) return std::nullopt;
  SymbolFixtureFacts facts;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe)) {
    std::istringstream line(buffer);
    std::string kind, tag, hex, path;
    line >> kind >> tag >> hex >> path;
    if (hex.empty()) continue;
    std::uint64_t value = std::stoull(hex, nullptr, 16);
    if (kind == "image" && tag == "exe") facts.exe = path, facts.exeLow = value;
    if (kind == "image" && tag == "lib") facts.lib = path, facts.libLow = value;
    if (kind == "pc" && tag == "leaf") facts.pcLeaf = value;
    if (kind == "pc" && tag == "outer") facts.pcOuter = value;
  }
  ::pclose(pipe);
  if (facts.exe.empty() || facts.lib.empty() || facts.pcLeaf == 0 || facts.pcOuter == 0) return std::nullopt;
  return facts;
}

// Collects samples and hands them to a store for file parsing in one go, as
// a run hands over its captures, one sample per capture.
class FrozenStoreBuilder {
 public:
  FrozenStoreBuilder() : store_(KvSampleStore::createForFileParsing()) {}

  // The store before the samples go in, for what must precede them (the time
  // base).
  KvSampleStore& store() { return *store_; }

  // The next sample, at these times; its tasks and images are the caller's
  // to fill. Valid until the next call.
  KvSampleCapture& addSample(std::uint64_t machAbsTime, std::uint64_t machContTime, double wallTime) {
    KvSampleCapture& sample = samples_.emplace_back();
    sample.machAbsTime = machAbsTime;
    sample.machContTime = machContTime;
    sample.wallTime = wallTime;
    return sample;
  }

  // The samples go in and nothing more, for a store whose other facts the
  // caller sets afterwards; the store's refusal when it takes them not.
  StatusOr<std::shared_ptr<KvSampleStore>> takeSamples() {
    Status added = store_->addSampleCaptures(samples_, true);
    if (!added.ok()) return added;
    return store_;
  }

  // The store as a reader leaves it: the samples in, the target and the
  // interval set, post-processed. Fails as takeSamples does.
  StatusOr<std::shared_ptr<KvSampleStore>> freeze(pid_t targetPid, double attemptedSamplingInterval) {
    StatusOr<std::shared_ptr<KvSampleStore>> store = takeSamples();
    if (!store.ok()) return store;
    store_->setTargetProcessId(targetPid);
    store_->setAttemptedSamplingInterval(attemptedSamplingInterval);
    store_->postprocess();
    return store;
  }

 private:
  std::shared_ptr<KvSampleStore> store_;
  std::vector<KvSampleCapture> samples_;
};

}  // namespace testsupport
