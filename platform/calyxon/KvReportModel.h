// The report model: what one text (or JSON) report shows of a sample store
// under a set of display options, decided once and apart from how it is
// written. Building it applies the sample range, the thread and stack
// omissions, the orderings and the call-tree merging; symbolicating it
// resolves every frame the trees hold to its image, offset and symbols.
//
// A model is built and used by one printer call on one thread. It keeps the
// store's tasks, threads and binaries alive through shared pointers and
// borrows strings from the store's stacks, so the store must outlive it.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/calyxon/KvBinary.h"
#include "platform/calyxon/KvCallTree.h"
#include "platform/calyxon/KvLoadInfo.h"
#include "platform/calyxon/KvSamplePrintOptions.h"
#include "platform/calyxon/KvSampleStore.h"
#include "platform/calyxon/KvSourceInfo.h"
#include "platform/calyxon/KvTask.h"
#include "platform/calyxon/KvTimestamp.h"

// The version the first header line carries; readers require 20 or more.
inline constexpr int kKvReportVersion = 20;

// Codes of KvCallTreeNode::state in reports.
enum KvReportThreadState : int {
  kKvReportStateUnknown = 0,
  kKvReportStateRunning = 1,
  kKvReportStateRunnable = 2,
  kKvReportStateBlocked = 3,
  kKvReportStateUninterruptible = 4,
  kKvReportStateStopped = 5,
  kKvReportStateZombie = 6,
  kKvReportStateIdle = 7,
};
// "running", "runnable", "blocked", ...
const char* KvReportStateName(int state);

// Which samples a report covers, in store indexes (0-based, inclusive); the
// printed indexes are these plus displayIndexBase.
struct KvReportRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  bool empty = true;
  std::uint64_t displayIndexBase = 1;
};

// The range of a store after the printer's filters: a display index range
// (1-based, 0 = open on that side) or a time range (either end may be
// absent), then renumbered from 1 when forceOneBased is set.
KvReportRange KvReportRangeForStore(const KvSampleStore& store, std::uint64_t displayStart,
                                    std::uint64_t displayEnd, const std::shared_ptr<KvTimestamp>& startTime,
                                    const std::shared_ptr<KvTimestamp>& endTime, bool useTimeFilter,
                                    bool forceOneBased);

struct KvReportSymbol {
  std::string name;
  std::uint64_t offsetIntoSymbol = 0;
  bool hasOffset = true;
  std::optional<KvSourceInfo> source;
};

struct KvReportImage {
  std::shared_ptr<KvLoadInfo> loadInfo;
  std::shared_ptr<KvBinary> binary;
  // The name as the image line and frames print it: ends in a word character
  // ("linux-vdso.so.1" for the vDSO), "???" when nothing is left.
  std::string displayName;
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // exclusive
  bool isKernel = false;
};

// What one frame prints as.
struct KvReportFrameInfo {
  int imageIndex = -1;  // into KvReportProcess::images; -1 when no image holds it
  std::uint64_t offsetIntoImage = 0;
  // Outermost first, inlined functions after; empty prints "???".
  std::vector<KvReportSymbol> symbols;
};

struct KvReportThread {
  std::shared_ptr<KvThread> thread;
  std::uint64_t tid = 0;
  std::string name;
  bool isMain = false;
  bool isTarget = false;
  std::uint64_t numSamples = 0;  // samples shown
  std::uint64_t firstIndex = 0;  // display indexes
  std::uint64_t lastIndex = 0;
  int highestBasePriority = 0;
  int highestPriority = 0;
  std::uint64_t cpuTimeNs = 0;  // user + system time spent within the range
  // Whether the samples recorded these (a trace file records no priorities).
  bool priorityKnown = false;
  bool cpuTimeKnown = false;
  std::uint64_t truncatedStacks = 0;
  std::uint64_t patchedStacks = 0;
  KvCallTree tree;
};

struct KvReportProcess {
  std::shared_ptr<KvTask> task;
  pid_t pid = 0;
  std::string name;
  std::string path;
  bool isTarget = false;
  std::uint64_t numSamples = 0;  // samples of the range that saw the task
  std::uint64_t firstIndex = 0;
  std::uint64_t lastIndex = 0;
  std::uint64_t suspendedSamples = 0;
  std::uint64_t cpuTimeNs = 0;
  bool cpuTimeKnown = false;  // for one of its threads at least
  std::uint64_t shownThreadSamples = 0;
  int highestBasePriority = 0;
  int highestPriority = 0;
  std::vector<KvReportThread> threads;
  // With call-tree aggregation by process: the one tree of all threads.
  std::optional<KvCallTree> processTree;
  // Microkestroms shown, by kind: interrupt, timer, I/O, PMI, MACF, other;
  // and the bytes the I/O ones stand for.
  std::array<std::uint64_t, 6> microkestromsByKind{};
  std::uint64_t microkestromIoBytes = 0;
  std::uint64_t threadsOmittedByFilters = 0;
  std::uint64_t idleWorkQueueThreadsOmitted = 0;
  // Ascending start address.
  std::vector<KvReportImage> images;
  std::map<std::tuple<std::uint64_t, bool, bool>, KvReportFrameInfo> frames;  // (address, kernel, return)

  const KvReportFrameInfo* frameInfo(const KvCallTreeFrame& frame) const;
};

struct KvReport {
  KvReportRange range;
  std::uint64_t numSamples = 0;
  std::shared_ptr<KvTimestamp> startTime;
  std::shared_ptr<KvTimestamp> endTime;
  std::vector<KvReportProcess> processes;
  std::uint64_t processesOmitted = 0;
  // Options this system has no data for, each as a sentence.
  std::vector<std::string> optionsWithoutEffect;
  bool symbolicated = false;
  // Paths have their user's home directory replaced (the store's sanitizePaths).
  bool sanitizePaths = false;
};

// Builds the model. Holds the store's lock while it reads thread states.
KvReport KvReportBuild(const KvSampleStore& store, const KvSamplePrintOptions& options,
                       const KvReportRange& range);

// Resolves the frames of every tree of the model to images and, when the
// store's options ask for symbolication (bit kKvSymbolicate; source
// positions with kKvSymbolicateSourceInfo), to symbols, one pass per binary
// from the files only. Frames of binaries without a usable file keep their
// image and offset. Chooses the images each process section lists.
void KvReportSymbolicate(KvReport& report, const KvSampleStore& store, bool listEveryImage);

// A path as a report may print it: made safe as below and, with sanitize,
// with the user's name in a home directory ("/home/NAME/...") replaced by
// "USER".
std::string KvReportPath(const std::string& path, bool sanitize);

// Text that came from outside (process and thread names, notes, custom
// output) made safe for one report line: control characters become '?', and
// the image-list marker is broken up so that only the printer writes it.
std::string KvReportSafeText(const std::string& text);
