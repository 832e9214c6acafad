// The display options of one text report: which threads and stacks appear,
// how call trees are grouped and ordered, and which parts of the report are
// written. The command line and the request paths fill one object and hand it
// to the sample printer, which reads it while printing. Shared by reference
// (std::shared_ptr); it has no lock, so it is filled before it is handed over
// and only read afterwards.
//
// Linux meanings: a running thread was on a CPU at the capture, a runnable
// one was ready but not on a CPU, a blocked one was sleeping or in an
// uninterruptible wait; an idle work-queue thread is a pool thread parked in
// its wait. Only microkestroms carry the power source (so -batteryonly and
// -aconly act on them alone); user activity and the corvane async grouping
// are recorded by nothing here: those options are kept and read back, and
// the printer states in the header where they had no effect.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

// Codes of callTreeAggregation.
enum KvCallTreeAggregation : int {
  kKvCallTreeAggregationByDispatchQueue = 1,  // the default
  kKvCallTreeAggregationByThread = 2,
  kKvCallTreeAggregationByProcess = 3,
};

// Codes of corvaneAsyncCallTreeAggregation; 0 = not chosen.
enum KvCorvaneAsyncCallTreeAggregation : int {
  kKvCorvaneAsyncAggregationNone = 0,
  kKvCorvaneAsyncAggregationTogetherWithOtherCallTrees = 1,
  kKvCorvaneAsyncAggregationByBaseFunction = 2,
  kKvCorvaneAsyncAggregationByThread = 3,
  kKvCorvaneAsyncAggregationByProcess = 4,
  kKvCorvaneAsyncAggregationByCorvaneTask = 5,
};

// Codes of the process sort attributes.
enum KvProcessSortAttribute : std::uint64_t {
  kKvProcessSortName = 1,
  kKvProcessSortId = 2,
  kKvProcessSortHighestBasePriority = 3,
  kKvProcessSortHighestScheduledPriority = 4,
  kKvProcessSortLargestFootprint = 5,
  kKvProcessSortCpuTime = 6,
  kKvProcessSortInstructionsRetired = 7,
  kKvProcessSortCycles = 8,
  kKvProcessSortCyclesPerInstruction = 9,
  kKvProcessSortKernelLast = 10,
  kKvProcessSortSampleCount = 11,
  kKvProcessSortExecTimestamp = 12,
};

// Codes of the call-tree sort attributes.
enum KvCallTreeSortAttribute : std::uint64_t {
  kKvCallTreeSortMainThreadFirst = 1,
  kKvCallTreeSortSampleCount = 2,
  kKvCallTreeSortDispatchQueue = 3,
  kKvCallTreeSortThread = 4,
  kKvCallTreeSortHighestBasePriority = 5,
  kKvCallTreeSortHighestScheduledPriority = 6,
  kKvCallTreeSortCpuTime = 7,
  kKvCallTreeSortInstructionsRetired = 8,
  kKvCallTreeSortCycles = 9,
  kKvCallTreeSortCyclesPerInstruction = 10,
};

// A sort element holds its attribute code in the low bits; this bit reverses
// the attribute's default order.
inline constexpr std::uint64_t kKvSortReverseFlag = std::uint64_t{1} << 63;

class KvSamplePrintOptions {
 public:
  static std::shared_ptr<KvSamplePrintOptions> create() { return std::make_shared<KvSamplePrintOptions>(); }

  // Order and form.
  bool printHeavyStacks() const { return printHeavyStacks_; }  // default NO: timeline
  void setPrintHeavyStacks(bool v) { printHeavyStacks_ = v; }
  bool printJson() const { return printJson_; }
  void setPrintJson(bool v) { printJson_ = v; }
  bool printTargetThreadOnly() const { return printTargetThreadOnly_; }
  void setPrintTargetThreadOnly(bool v) { printTargetThreadOnly_ = v; }
  bool displayHeader() const { return displayHeader_; }
  void setDisplayHeader(bool v) { displayHeader_ = v; }
  bool displayBody() const { return displayBody_; }
  void setDisplayBody(bool v) { displayBody_ = v; }
  bool displayFooter() const { return displayFooter_; }
  void setDisplayFooter(bool v) { displayFooter_ = v; }
  bool forceOneBasedTimeIndexes() const { return forceOneBasedTimeIndexes_; }
  void setForceOneBasedTimeIndexes(bool v) { forceOneBasedTimeIndexes_ = v; }
  bool patchTruncatedStacks() const { return patchTruncatedStacks_; }
  void setPatchTruncatedStacks(bool v) { patchTruncatedStacks_ = v; }
  bool verbose() const { return verbose_; }
  void setVerbose(bool v) { verbose_ = v; }
  bool displayIdleWorkQueueThreads() const { return displayIdleWorkQueueThreads_; }
  void setDisplayIdleWorkQueueThreads(bool v) { displayIdleWorkQueueThreads_ = v; }
  bool includeUserIdleAndBatteryStateInStacks() const { return includeUserIdleAndBatteryStateInStacks_; }
  void setIncludeUserIdleAndBatteryStateInStacks(bool v) { includeUserIdleAndBatteryStateInStacks_ = v; }
  // The target's heaviest stack before its call tree (resource reports).
  bool printSpinSignatureStack() const { return printSpinSignatureStack_; }
  void setPrintSpinSignatureStack(bool v) { printSpinSignatureStack_ = v; }

  // Report kinds.
  bool qorrinFormat() const { return qorrinFormat_; }
  void setQorrinFormat(bool v) { qorrinFormat_ = v; }
  // Each process as a "Voltrum for:" section with its microkestroms by kind.
  bool microkestromsFormat() const { return microkestromsFormat_; }
  void setMicrokestromsFormat(bool v) { microkestromsFormat_ = v; }
  int omitTasksBelowPercentOfTotalSamples() const { return omitTasksBelowPercentOfTotalSamples_; }
  void setOmitTasksBelowPercentOfTotalSamples(int v) { omitTasksBelowPercentOfTotalSamples_ = v; }

  // Thread states shown (all YES by default).
  bool displayRunnableThreads() const { return displayRunnableThreads_; }
  void setDisplayRunnableThreads(bool v) { displayRunnableThreads_ = v; }
  bool displayRunningThreads() const { return displayRunningThreads_; }
  void setDisplayRunningThreads(bool v) { displayRunningThreads_ = v; }
  bool displayBlockedThreads() const { return displayBlockedThreads_; }
  void setDisplayBlockedThreads(bool v) { displayBlockedThreads_ = v; }

  // Omissions; 0 turns each off.
  std::int32_t omitStacksBelowBasePriority() const { return omitStacksBelowBasePriority_; }
  void setOmitStacksBelowBasePriority(std::int32_t v) { omitStacksBelowBasePriority_ = v; }
  std::int32_t omitStacksAboveBasePriority() const { return omitStacksAboveBasePriority_; }
  void setOmitStacksAboveBasePriority(std::int32_t v) { omitStacksAboveBasePriority_ = v; }
  std::uint64_t omitFramesBelowSampleCount() const { return omitFramesBelowSampleCount_; }
  void setOmitFramesBelowSampleCount(std::uint64_t v) { omitFramesBelowSampleCount_ = v; }
  bool omitStacksOnAC() const { return omitStacksOnAC_; }
  void setOmitStacksOnAC(bool v) { omitStacksOnAC_ = v; }
  bool omitStacksOnBattery() const { return omitStacksOnBattery_; }
  void setOmitStacksOnBattery(bool v) { omitStacksOnBattery_ = v; }
  bool omitStacksWithUserActive() const { return omitStacksWithUserActive_; }
  void setOmitStacksWithUserActive(bool v) { omitStacksWithUserActive_ = v; }
  bool omitStacksWithUserIdle() const { return omitStacksWithUserIdle_; }
  void setOmitStacksWithUserIdle(bool v) { omitStacksWithUserIdle_ = v; }

  // Grouping of call trees.
  int callTreeAggregation() const { return callTreeAggregation_; }
  void setCallTreeAggregation(int v) { callTreeAggregation_ = v; }
  int corvaneAsyncCallTreeAggregation() const { return corvaneAsyncCallTreeAggregation_; }
  void setCorvaneAsyncCallTreeAggregation(int v) { corvaneAsyncCallTreeAggregation_ = v; }
  bool corvaneAsyncDisplayCRootCallstacks() const { return corvaneAsyncDisplayCRootCallstacks_; }
  void setCorvaneAsyncDisplayCRootCallstacks(bool v) { corvaneAsyncDisplayCRootCallstacks_ = v; }
  bool corvaneAsyncPrintLeafyCCallstackOnTopOfCorvaneAsyncCallstacksAlways() const {
    return corvaneAsyncPrintLeafyCCallstackOnTopOfCorvaneAsyncCallstacksAlways_;
  }
  void setCorvaneAsyncPrintLeafyCCallstackOnTopOfCorvaneAsyncCallstacksAlways(bool v) {
    corvaneAsyncPrintLeafyCCallstackOnTopOfCorvaneAsyncCallstacksAlways_ = v;
  }
  bool corvaneAsyncPrintLeafyCCallstackOnTopOfCRootCallstacksAlways() const {
    return corvaneAsyncPrintLeafyCCallstackOnTopOfCRootCallstacksAlways_;
  }
  void setCorvaneAsyncPrintLeafyCCallstackOnTopOfCRootCallstacksAlways(bool v) {
    corvaneAsyncPrintLeafyCCallstackOnTopOfCRootCallstacksAlways_ = v;
  }

  // Sort orders: the first element is the primary order, each later one
  // orders what the earlier ones leave equal. Owned by the options; callers
  // append to the array they are given.
  std::vector<std::uint64_t>& processSortAttributes() { return processSortAttributes_; }
  const std::vector<std::uint64_t>& processSortAttributes() const { return processSortAttributes_; }
  std::vector<std::uint64_t>& callTreeSortAttributes() { return callTreeSortAttributes_; }
  const std::vector<std::uint64_t>& callTreeSortAttributes() const { return callTreeSortAttributes_; }

 private:
  bool printHeavyStacks_ = false;
  bool printJson_ = false;
  bool printTargetThreadOnly_ = false;
  bool displayHeader_ = true;
  bool displayBody_ = true;
  bool displayFooter_ = true;
  bool forceOneBasedTimeIndexes_ = false;
  bool patchTruncatedStacks_ = true;
  bool verbose_ = false;
  bool displayIdleWorkQueueThreads_ = false;
  bool includeUserIdleAndBatteryStateInStacks_ = false;
  bool printSpinSignatureStack_ = false;
  bool qorrinFormat_ = false;
  bool microkestromsFormat_ = false;
  int omitTasksBelowPercentOfTotalSamples_ = 0;
  bool displayRunnableThreads_ = true;
  bool displayRunningThreads_ = true;
  bool displayBlockedThreads_ = true;
  std::int32_t omitStacksBelowBasePriority_ = 0;
  std::int32_t omitStacksAboveBasePriority_ = 0;
  std::uint64_t omitFramesBelowSampleCount_ = 0;
  bool omitStacksOnAC_ = false;
  bool omitStacksOnBattery_ = false;
  bool omitStacksWithUserActive_ = false;
  bool omitStacksWithUserIdle_ = false;
  int callTreeAggregation_ = kKvCallTreeAggregationByDispatchQueue;
  int corvaneAsyncCallTreeAggregation_ = kKvCorvaneAsyncAggregationNone;
  bool corvaneAsyncDisplayCRootCallstacks_ = false;
  bool corvaneAsyncPrintLeafyCCallstackOnTopOfCorvaneAsyncCallstacksAlways_ = false;
  bool corvaneAsyncPrintLeafyCCallstackOnTopOfCRootCallstacksAlways_ = false;
  std::vector<std::uint64_t> processSortAttributes_;
  std::vector<std::uint64_t> callTreeSortAttributes_;
};
