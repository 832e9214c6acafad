// A process as the sample store saw it: its facts, its images, its threads and
// its task states (runs of consecutive samples with the same suspension). Owned
// by the KvSampleStore; shares the store's lock, so a report may read it while
// the store is still fed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/calyxon/KvLoadInfo.h"
#include "platform/calyxon/KvThread.h"
#include "platform/calyxon/KvTimestamp.h"
#include "platform/sys/Bundle.h"

class KvTaskState {
 public:
  std::uint32_t startSampleIndex() const { return startSampleIndex_; }
  std::uint32_t endSampleIndex() const { return endSampleIndex_; }  // inclusive
  const std::shared_ptr<KvTimestamp>& startTimestamp() const { return startTimestamp_; }
  const std::shared_ptr<KvTimestamp>& endTimestamp() const { return endTimestamp_; }
  std::uint32_t suspendCount() const { return suspendCount_; }
  bool isPidSuspended() const { return isPidSuspended_; }
  // How many of this state's samples lie in the index range start..end
  // (inclusive); 0 for a range that does not overlap or is reversed.
  std::uint64_t sampleCountInSampleIndexRangeStart(std::uint64_t start, std::uint64_t end) const;

 private:
  friend class KvSampleStore;
  friend class KvBinaryFormat;
  std::uint32_t startSampleIndex_ = 0;
  std::uint32_t endSampleIndex_ = 0;
  std::shared_ptr<KvTimestamp> startTimestamp_;
  std::shared_ptr<KvTimestamp> endTimestamp_;
  std::uint32_t suspendCount_ = 0;
  bool isPidSuspended_ = false;
};

class KvTask {
 public:
  KvTask(pid_t pid, std::shared_ptr<std::recursive_mutex> lock) : pid_(pid), lock_(std::move(lock)) {}

  pid_t pid() const { return pid_; }
  pid_t parentPid() const;
  uid_t uid() const;
  // The executable's base name (the kernel's 15-character command name only
  // when the executable path is unknown); "kernel" for pid 0.
  std::string name() const;
  // "name [pid]".
  std::string debugDescription() const;
  // The executable's path as the capture or the caller gave it; may be
  // relative or empty.
  std::string mainBinaryPath() const;
  void setMainBinaryPath(const std::string& path);
  // The image of the main binary (the image at mainBinaryPath); none when the
  // load information does not hold it.
  std::shared_ptr<KvLoadInfo> mainBinary() const;

  // Bundle facts, from the trusted bundle the main binary lies in
  // (sys::BundleForExecutable at the main binary's path as it is now, looked
  // up again only when that path changes); none without one. Looking is a
  // live inspection of this machine, so only a task whose store may inspect
  // live processes has them: a report read back from a file has none (they
  // are not part of the binary format).
  std::optional<std::string> bundleName() const { return bundleFact(&sys::Bundle::name, {}); }
  std::optional<std::string> bundleIdentifier() const { return bundleFact(&sys::Bundle::identifier, {}); }
  std::optional<std::string> bundleShortVersion() const { return bundleFact(&sys::Bundle::shortVersion, {}); }
  std::optional<std::string> bundleVersion() const { return bundleFact(&sys::Bundle::version, {}); }
  // −1: undetermined (no bundle says otherwise).
  int developerType() const { return bundleFact(&sys::Bundle::developerType, -1); }
  // The platform keeps no beta programme or store identities.
  bool isBeta() const { return false; }
  std::optional<std::string> cohortID() const { return std::nullopt; }
  std::uint64_t merekID() const { return 0; }
  // Linux has no notion of an application's responsiveness.
  bool isUnresponsive() const { return false; }
  double timeOfLastResponse() const { return 0; }

  // When the process started (wall time, seconds since 2001-01-01); 0 unknown.
  double startTime() const;
  // The cgroup the capture named as the task's coalition; 0 unknown.
  std::uint64_t coalitionId() const;

  // Images sorted by load address.
  std::vector<std::shared_ptr<KvLoadInfo>> images() const;
  std::shared_ptr<KvLoadInfo> imageForAddress(std::uint64_t address) const;

  // Threads sorted by id.
  std::vector<std::shared_ptr<KvThread>> threads() const;
  std::shared_ptr<KvThread> threadWithId(std::uint64_t tid) const;

  std::vector<KvTaskState> taskStates() const;
  // Calls the callback, in forward order, with each task state that overlaps
  // the sample index range start..end (inclusive). The time stamps name the
  // same bounds for callers that hold them; the indexes decide.
  void enumerateTaskStatesBetweenStartTime(const std::shared_ptr<KvTimestamp>& startTime,
                                           std::uint64_t startIndex,
                                           const std::shared_ptr<KvTimestamp>& endTime,
                                           std::uint64_t endIndex,
                                           const std::function<void(const KvTaskState&)>& callback) const;
  // Samples in which the task was seen.
  std::uint64_t numSamples() const;
  // The index of the first and last sample that saw it (both 0 when none).
  std::uint32_t firstSampleIndex() const;
  std::uint32_t lastSampleIndex() const;

  // The latest occasional-data facts of the task, 0 when none were gathered.
  std::uint64_t cpuTimeNs() const;
  std::uint64_t footprintBytes() const;

 private:
  friend class KvSampleStore;
  friend class KvBinaryFormat;
  std::optional<sys::Bundle> bundle() const;
  template <typename Fact>
  Fact bundleFact(Fact sys::Bundle::*fact, Fact none) const {
    std::optional<sys::Bundle> found = bundle();
    return found ? (*found).*fact : none;
  }

  pid_t pid_;
  std::shared_ptr<std::recursive_mutex> lock_;
  pid_t parentPid_ = 0;
  uid_t uid_ = 0;
  std::string commandName_;
  std::string mainBinaryPath_;
  double startTime_ = 0;
  std::uint64_t startBootTimeNs_ = 0;
  std::uint32_t execCount_ = 0;  // of the captures it was made from
  std::uint64_t coalitionId_ = 0;
  std::uint64_t cpuTimeNs_ = 0;
  std::uint64_t footprintBytes_ = 0;
  std::vector<std::shared_ptr<KvLoadInfo>> images_;
  std::map<std::uint64_t, std::shared_ptr<KvThread>> threads_;
  std::vector<KvTaskState> states_;
  std::uint64_t numSamples_ = 0;
  std::uint64_t lastImagesHash_ = 0;
  // The bundle looked up for bundlePath_; guarded by lock_ but looked up
  // outside it, so the look-up's file reads never hold up the store.
  bool bundleLookupAllowed_ = false;  // set by the store, under lock_
  mutable std::optional<std::string> bundlePath_;
  mutable std::optional<sys::Bundle> bundle_;
};
