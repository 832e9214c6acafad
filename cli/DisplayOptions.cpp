#include "cli/DisplayOptions.h"

#include <cctype>
#include <cinttypes>
#include <climits>
#include <cstring>

#include "core/Log.h"

namespace {

using A = OptionArgument;

void _Heavy(OptionCall& call) {
  call.printOptions.setPrintHeavyStacks(true);
}
void _Timeline(OptionCall& call) {
  call.printOptions.setPrintHeavyStacks(false);
}
void _Json(OptionCall& call) {
  call.printOptions.setPrintJson(true);
}
void _NoPatchTruncatedStacks(OptionCall& call) {
  call.printOptions.setPatchTruncatedStacks(false);
}

void _Verbose(OptionCall& call) {
  call.printOptions.setVerbose(true);
  Log(LogLevel::kDebug, "Verbose");
}

void _DisplayIdleWorkQueueThreads(OptionCall& call) {
  call.printOptions.setDisplayIdleWorkQueueThreads(true);
  Log(LogLevel::kDebug, "Displaying Idle Work Queue Threads");
}

void _IdleBatteryInStacks(OptionCall& call) {
  call.printOptions.setIncludeUserIdleAndBatteryStateInStacks(true);
  Log(LogLevel::kDebug, "Including User Idle and Battery state in stacks");
}

void _OmitFramesBelowSampleCount(OptionCall& call) {
  call.printOptions.setOmitFramesBelowSampleCount(call.unsignedNumber);
  Log(LogLevel::kDebug, "omitFramesBelowSampleCount %llu",
      static_cast<unsigned long long>(call.printOptions.omitFramesBelowSampleCount()));
}

void _OnlyRunnable(OptionCall& call) {
  if (!call.printOptions.displayRunnableThreads()) {
    Refuse(kExitUsage, "Cannot specify both -onlyRunnable and -onlyBlocked!");
  }
  call.printOptions.setDisplayBlockedThreads(false);
  Log(LogLevel::kDebug, "Only displaying (non-idle) runnable threads");
}

void _OnlyBlocked(OptionCall& call) {
  if (!call.printOptions.displayBlockedThreads()) {
    Refuse(kExitUsage, "Cannot specify both -onlyRunnable and -onlyBlocked!");
  }
  call.printOptions.setDisplayRunnableThreads(false);
  call.printOptions.setDisplayRunningThreads(false);
  Log(LogLevel::kDebug, "Only displaying blocked threads");
}

void _NoRunnable(OptionCall& call) {
  call.printOptions.setDisplayRunnableThreads(false);
  Log(LogLevel::kDebug, "Omitting runnable stacks");
}

void _NoRunning(OptionCall& call) {
  call.printOptions.setDisplayRunningThreads(false);
  Log(LogLevel::kDebug, "Omitting running stacks");
}

void _NoBlocked(OptionCall& call) {
  call.printOptions.setDisplayBlockedThreads(false);
  Log(LogLevel::kDebug, "Omitting blocked stacks");
}

// A maximum that is set must not lie below the minimum, whichever of the two
// was given last (the background-threads marker's minimum included).
void _CheckPriorityThresholds(const KvSamplePrintOptions& options) {
  std::int32_t max = options.omitStacksAboveBasePriority();
  std::int32_t min = options.omitStacksBelowBasePriority();
  if (max >= 1 && max < min) {
    Refuse(kExitUsage, "Cannot set max priority theshold (%d) below min priority threshold (%d)", max, min);
  }
}

void _ThreadPriorityThreshold(OptionCall& call) {
  auto value = static_cast<std::int32_t>(call.number);
  if (value == 0) RefuseArgument(call);
  if (value > 0) {
    call.printOptions.setOmitStacksBelowBasePriority(value);
    Log(LogLevel::kDebug, "Thread priority min threshold is %d",
        call.printOptions.omitStacksBelowBasePriority());
  } else {
    call.printOptions.setOmitStacksAboveBasePriority(-value);
    Log(LogLevel::kDebug, "Thread priority max threshold is %d",
        call.printOptions.omitStacksAboveBasePriority());
  }
  _CheckPriorityThresholds(call.printOptions);
}

void _ThreadPriorityMin(OptionCall& call) {
  call.printOptions.setOmitStacksBelowBasePriority(static_cast<std::int32_t>(call.number));
  Log(LogLevel::kDebug, "Thread priority min threshold is %d",
      call.printOptions.omitStacksBelowBasePriority());
  _CheckPriorityThresholds(call.printOptions);
}

void _ThreadPriorityMax(OptionCall& call) {
  call.printOptions.setOmitStacksAboveBasePriority(static_cast<std::int32_t>(call.number));
  Log(LogLevel::kDebug, "Thread priority max threshold is %d",
      call.printOptions.omitStacksAboveBasePriority());
  _CheckPriorityThresholds(call.printOptions);
}

void _BatteryOnly(OptionCall& call) {
  call.printOptions.setOmitStacksOnAC(true);
  Log(LogLevel::kDebug, "battery only");
}
void _AcOnly(OptionCall& call) {
  call.printOptions.setOmitStacksOnBattery(true);
  Log(LogLevel::kDebug, "AC only");
}
void _UserIdleOnly(OptionCall& call) {
  call.printOptions.setOmitStacksWithUserActive(true);
  Log(LogLevel::kDebug, "user idle only");
}
void _UserActiveOnly(OptionCall& call) {
  call.printOptions.setOmitStacksWithUserIdle(true);
  Log(LogLevel::kDebug, "user active only");
}

void _AggregateByThread(OptionCall& call) {
  if (call.printOptions.callTreeAggregation() == kKvCallTreeAggregationByProcess) {
    Refuse(kExitUsage, "Cannot specify both -aggregateCallTreesByThread and -aggregateCallTreesByProcess!");
  }
  call.printOptions.setCallTreeAggregation(kKvCallTreeAggregationByThread);
  Log(LogLevel::kDebug, "Aggregating stacks by thread");
}

void _AggregateByProcess(OptionCall& call) {
  if (call.printOptions.callTreeAggregation() == kKvCallTreeAggregationByThread) {
    Refuse(kExitUsage, "Cannot specify both -aggregateCallTreesByThread and -aggregateCallTreesByProcess!");
  }
  call.printOptions.setCallTreeAggregation(kKvCallTreeAggregationByProcess);
  Log(LogLevel::kDebug, "Aggregating stacks by process");
}

struct AsyncAggregation {
  const char* option;
  int code;
  const char* message;
};

constexpr AsyncAggregation kAsyncAggregations[] = {
    {"-aggregateCorvaneAsyncTogetherWithOtherCallTrees", kKvCorvaneAsyncAggregationTogetherWithOtherCallTrees,
     "Aggregating corvane async callstacks together with other call trees"},
    {"-aggregateCorvaneAsyncCallTreesByBaseFunction", kKvCorvaneAsyncAggregationByBaseFunction,
     "Aggregating corvane async callstacks by base function"},
    {"-aggregateCorvaneAsyncCallTreesByThread", kKvCorvaneAsyncAggregationByThread,
     "Aggregating corvane async callstacks by thread"},
    {"-aggregateCorvaneAsyncCallTreesByProcess", kKvCorvaneAsyncAggregationByProcess,
     "Aggregating corvane async callstacks by process"},
    {"-aggregateCorvaneAsyncCallTreesByCorvaneTask", kKvCorvaneAsyncAggregationByCorvaneTask,
     "Aggregating corvane async callstacks by corvane task"},
};

void _AsyncAggregation(OptionCall& call) {
  if (call.printOptions.corvaneAsyncCallTreeAggregation() != kKvCorvaneAsyncAggregationNone) {
    Refuse(kExitUsage, "Cannot specify multiple -aggregateCorvaneAsync* options!");
  }
  for (const AsyncAggregation& entry : kAsyncAggregations) {
    if (std::strcmp(call.row.names[0], entry.option) == 0) {
      call.printOptions.setCorvaneAsyncCallTreeAggregation(entry.code);
      Log(LogLevel::kDebug, "%s", entry.message);
      return;
    }
  }
}

void _DisplayCRoot(OptionCall& call) {
  call.printOptions.setCorvaneAsyncDisplayCRootCallstacks(true);
  Log(LogLevel::kDebug, "Displaying C root frames for corvane async callstacks");
}

void _LeafyOnAsync(OptionCall& call) {
  call.printOptions.setCorvaneAsyncPrintLeafyCCallstackOnTopOfCorvaneAsyncCallstacksAlways(true);
  Log(LogLevel::kDebug, "Displaying leafy C frames on top of corvane async callstacks always");
}

void _LeafyOnCRoot(OptionCall& call) {
  call.printOptions.setCorvaneAsyncPrintLeafyCCallstackOnTopOfCRootCallstacksAlways(true);
  Log(LogLevel::kDebug,
      "Displaying leafy C frames on top of C root frames always (not on top of corvane async callstacks)");
}

constexpr const char* kProcessSortWords[] = {
    "Name",
    "ID",
    "HighestBasePriority",
    "HighestScheduledPriority",
    "LargestFootprint",
    "CpuTime",
    "InstructionsRetired",
    "Cycles",
    "CyclesPerInstruction",
    "KernelLast",
    "SampleCount",
    "ExecTimestamp",
};

constexpr const char* kCallTreeSortWords[] = {
    "MainThreadFirst",          "SampleCount", "DispatchQueue",       "Thread", "HighestBasePriority",
    "HighestScheduledPriority", "CpuTime",     "InstructionsRetired", "Cycles", "CyclesPerInstruction",
};

// The element of a sort attribute word: its 1-based code in the table, plus
// the reverse flag when the word begins "Reverse" (once, any case); 0 when
// the word names no attribute.
std::uint64_t _SortElement(const char* word, std::span<const char* const> attributes) {
  std::uint64_t reverse = 0;
  if (::strncasecmp(word, "Reverse", 7) == 0) {
    reverse = kKvSortReverseFlag;
    word += 7;
  }
  for (std::size_t i = 0; i < attributes.size(); ++i) {
    if (::strcasecmp(word, attributes[i]) == 0) return (i + 1) | reverse;
  }
  return 0;
}

void _SortProcessesBy(OptionCall& call) {
  std::uint64_t element = _SortElement(call.arg, kProcessSortWords);
  if (element == 0) Refuse(kExitUsage, "Invalid sortProcess attribute %s", call.arg);
  call.printOptions.processSortAttributes().push_back(element);
  Log(LogLevel::kDebug, "process sort order %s",
      DescribeSortAttributes(call.printOptions.processSortAttributes()).c_str());
}

void _SortCallTreesBy(OptionCall& call) {
  std::uint64_t element = _SortElement(call.arg, kCallTreeSortWords);
  if (element == 0) Refuse(kExitUsage, "Invalid sortCallTree attribute %s", call.arg);
  call.printOptions.callTreeSortAttributes().push_back(element);
  Log(LogLevel::kDebug, "callTree sort order %s",
      DescribeSortAttributes(call.printOptions.callTreeSortAttributes()).c_str());
}

constexpr std::int64_t kInt32Max = INT32_MAX;
constexpr std::int64_t kInt32Min = INT32_MIN;

constexpr OptionRow kRows[] = {
    {{"-heavy"}, A::kNone, nullptr, nullptr, 0, 0, nullptr, _Heavy},
    {{"-timeline"}, A::kNone, nullptr, nullptr, 0, 0, nullptr, _Timeline},
    {{"-json"}, A::kNone, nullptr, nullptr, 0, 0, nullptr, _Json},
    {{"-noPatchTruncatedStacks"}, A::kNone, nullptr, nullptr, 0, 0, nullptr, _NoPatchTruncatedStacks},
    {{"-displayIdleWorkQueueThreads"},
     A::kNone,
     nullptr,
     nullptr,
     0,
     0,
     nullptr,
     _DisplayIdleWorkQueueThreads},
    {{"-verbose"}, A::kNone, nullptr, nullptr, 0, 0, nullptr, _Verbose},
    {{"-idlebattery_in_stacks"}, A::kNone, nullptr, nullptr, 0, 0, nullptr, _IdleBatteryInStacks},
    {{"-onlyRunnable"}, A::kNone, nullptr, nullptr, 0, 0, nullptr, _OnlyRunnable},
    {{"-onlyBlocked"}, A::kNone, nullptr, nullptr, 0, 0, nullptr, _OnlyBlocked},
    {{"-noRunnable"}, A::kNone, nullptr, nullptr, 0, 0, nullptr, _NoRunnable},
    {{"-noRunning"}, A::kNone, nullptr, nullptr, 0, 0, nullptr, _NoRunning},
    {{"-noBlocked"}, A::kNone, nullptr, nullptr, 0, 0, nullptr, _NoBlocked},
    // The negation of the most negative 32-bit value does not exist, so that
    // one is refused with the rest of the out-of-range values.
    {{"-threadprioritythreshold"},
     A::kSigned,
     "No priority specified after -threadprioritythreshold",
     "%s is not a valid priority",
     kInt32Min + 1,
     kInt32Max,
     nullptr,
     _ThreadPriorityThreshold},
    {{"-threadpriority_min"},
     A::kSigned,
     "No priority specified after -threadpriority_min",
     "%s is not a valid priority",
     0,
     kInt32Max,
     nullptr,
     _ThreadPriorityMin},
    {{"-threadpriority_max"},
     A::kSigned,
     "No priority specified after -threadpriority_max",
     "%s is not a valid priority",
     0,
     kInt32Max,
     nullptr,
     _ThreadPriorityMax},
    {{"-omitFramesBelowSampleCount"},
     A::kUnsigned,
     "No count specified after -omitFramesBelowSampleCount",
     "%s is not a valid sample number",
     0,
     UINT64_MAX,
     nullptr,
     _OmitFramesBelowSampleCount},
    {{"-batteryonly"}, A::kNone, nullptr, nullptr, 0, 0, nullptr, _BatteryOnly},
    {{"-aconly"}, A::kNone, nullptr, nullptr, 0, 0, nullptr, _AcOnly},
    {{"-useridleonly"}, A::kNone, nullptr, nullptr, 0, 0, nullptr, _UserIdleOnly},
    {{"-useractiveonly"}, A::kNone, nullptr, nullptr, 0, 0, nullptr, _UserActiveOnly},
    {{"-aggregateCallTreesByThread", "-aggregateStacksByThread"},
     A::kNone,
     nullptr,
     nullptr,
     0,
     0,
     nullptr,
     _AggregateByThread},
    {{"-aggregateCallTreesByProcess", "-aggregateStacksByProcess"},
     A::kNone,
     nullptr,
     nullptr,
     0,
     0,
     nullptr,
     _AggregateByProcess},
    {{kAsyncAggregations[0].option}, A::kNone, nullptr, nullptr, 0, 0, nullptr, _AsyncAggregation},
    {{kAsyncAggregations[1].option}, A::kNone, nullptr, nullptr, 0, 0, nullptr, _AsyncAggregation},
    {{kAsyncAggregations[2].option}, A::kNone, nullptr, nullptr, 0, 0, nullptr, _AsyncAggregation},
    {{kAsyncAggregations[3].option}, A::kNone, nullptr, nullptr, 0, 0, nullptr, _AsyncAggregation},
    {{kAsyncAggregations[4].option}, A::kNone, nullptr, nullptr, 0, 0, nullptr, _AsyncAggregation},
    {{"-corvaneAsyncDisplayCRootCallstacks"}, A::kNone, nullptr, nullptr, 0, 0, nullptr, _DisplayCRoot},
    {{"-corvaneAsyncPrintLeafyCCallstackOnTopOfCorvaneAsyncCallstacksAlways"},
     A::kNone,
     nullptr,
     nullptr,
     0,
     0,
     nullptr,
     _LeafyOnAsync},
    {{"-corvaneAsyncPrintLeafyCCallstackOnTopOfCRootCallstacksAlways"},
     A::kNone,
     nullptr,
     nullptr,
     0,
     0,
     nullptr,
     _LeafyOnCRoot},
    {{"-sortProcessesBy"},
     A::kText,
     "No attribute specified after %s",
     nullptr,
     0,
     0,
     nullptr,
     _SortProcessesBy},
    {{"-sortCallTreesBy"},
     A::kText,
     "No attribute specified after %s",
     nullptr,
     0,
     0,
     nullptr,
     _SortCallTreesBy},
};

}  // namespace

std::span<const OptionRow> DisplayOptionRows() {
  return kRows;
}

std::string DescribeSortAttributes(const std::vector<std::uint64_t>& attributes) {
  std::string text = "(";
  for (std::size_t i = 0; i < attributes.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(attributes[i]);
  }
  text += ")";
  return text;
}
