/*
 * Supplies the table of options that shape how a report is displayed, along with the handlers
 * behind its less simple rows. Plain rows name a setter on the print options; rows whose effect
 * depends on earlier options or on a word list name a handler instead. Handlers keep no state of
 * their own: they check for conflicts by reading back what earlier options left in the shared
 * print options, so the order on the command line matters. A conflict ends in Refuse with the
 * usage status, and an accepted option is echoed to the debug log.
 */
#include "cli/DisplayOptions.h"

#include <cctype>
#include <cinttypes>
#include <climits>
#include <cstring>

#include "core/Log.h"

namespace {

using A = OptionArgument;
using P = KvSamplePrintOptions;

// Each of -onlyRunnable and -onlyBlocked hides the threads the other shows,
// so neither may follow anything that hid its own.
void _RefuseIfHidden(bool shown) {
  // The test looks at the display flag, not at which option cleared it, so -noRunnable followed by
  // -onlyRunnable is refused with this same message.
  if (!shown) Refuse(kExitUsage, "Cannot specify both -onlyRunnable and -onlyBlocked!");
}

// Leaves the running-threads flag alone, so running threads stay as they were. Giving the option
// twice is harmless, since it never clears the flag it checks.
void _OnlyRunnable(OptionCall& call) {
  _RefuseIfHidden(call.printOptions.displayRunnableThreads());
  call.printOptions.setDisplayBlockedThreads(false);
  Log(LogLevel::kDebug, "Only displaying (non-idle) runnable threads");
}

// Clears both the runnable and the running flag, which is what makes a later -onlyRunnable fail
// its check.
void _OnlyBlocked(OptionCall& call) {
  _RefuseIfHidden(call.printOptions.displayBlockedThreads());
  call.printOptions.setDisplayRunnableThreads(false);
  call.printOptions.setDisplayRunningThreads(false);
  Log(LogLevel::kDebug, "Only displaying blocked threads");
}

// A maximum that is set must not lie below the minimum, whichever of the two
// was given last (the background-threads marker's minimum included).
void _CheckPriorityThresholds(const KvSamplePrintOptions& options) {
  // A maximum below 1 counts as not set and skips the comparison. Equal bounds pass: with a
  // minimum of 5, a maximum of 5 is accepted and 3 is refused.
  std::int32_t max = options.omitStacksAboveBasePriority();
  std::int32_t min = options.omitStacksBelowBasePriority();
  if (max >= 1 && max < min) {
    Refuse(kExitUsage, "Cannot set max priority theshold (%d) below min priority threshold (%d)", max, min);
  }
}

// One bound of the priority window, echoed as set and then checked against
// the other.
void _SetPriorityBound(KvSamplePrintOptions& options, bool maximum, std::int32_t value) {
  // The value is stored before the check, because the check reads both bounds back from the
  // options and would otherwise compare the old one.
  if (maximum) {
    options.setOmitStacksAboveBasePriority(value);
  } else {
    options.setOmitStacksBelowBasePriority(value);
  }
  Log(LogLevel::kDebug, "Thread priority %s threshold is %d", maximum ? "max" : "min", value);
  _CheckPriorityThresholds(options);
}

// A positive priority is the minimum, a negative one the maximum.
void _ThreadPriorityThreshold(OptionCall& call) {
  // The row limits the number to the 32-bit range without its lowest value, so neither this cast
  // nor the negation below can overflow.
  auto value = static_cast<std::int32_t>(call.number);
  // Zero lies inside the row's range but has no sign to choose a bound by, so it has to be refused
  // here.
  if (value == 0) RefuseArgument(call);
  // For example, 20 sets the minimum to 20, and -20 sets the maximum to 20.
  _SetPriorityBound(call.printOptions, value < 0, value < 0 ? -value : value);
}

// Unlike the signed threshold option, this accepts 0, as its row allows 0 up to the 32-bit
// maximum.
void _ThreadPriorityMin(OptionCall& call) {
  _SetPriorityBound(call.printOptions, false, static_cast<std::int32_t>(call.number));
}

void _ThreadPriorityMax(OptionCall& call) {
  _SetPriorityBound(call.printOptions, true, static_cast<std::int32_t>(call.number));
}

// Grouping by thread and by process exclude each other; either may repeat.
void _AggregateCallTrees(OptionCall& call, int code, int excluded, const char* message) {
  // Only the opposite grouping is compared, so repeating the same option passes and stores the
  // same code again.
  if (call.printOptions.callTreeAggregation() == excluded) {
    Refuse(kExitUsage, "Cannot specify both -aggregateCallTreesByThread and -aggregateCallTreesByProcess!");
  }
  call.printOptions.setCallTreeAggregation(code);
  Log(LogLevel::kDebug, "%s", message);
}

void _AggregateByThread(OptionCall& call) {
  _AggregateCallTrees(call, kKvCallTreeAggregationByThread, kKvCallTreeAggregationByProcess,
                      "Aggregating stacks by thread");
}

void _AggregateByProcess(OptionCall& call) {
  _AggregateCallTrees(call, kKvCallTreeAggregationByProcess, kKvCallTreeAggregationByThread,
                      "Aggregating stacks by process");
}

// Ties an option's spelling to the aggregation code it stores and the debug line it echoes, so
// that one handler can serve the whole family.
struct AsyncAggregation {
  const char* option;
  int code;
  const char* message;
};

// The rows in kRows take their names from these entries by index, so an entry added here also
// needs a row there before it can be used.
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

// Stricter than the thread and process grouping above: any earlier choice blocks a second one,
// even the same option repeated. This relies on the setting being kKvCorvaneAsyncAggregationNone
// until an option changes it.
void _AsyncAggregation(OptionCall& call) {
  if (call.printOptions.corvaneAsyncCallTreeAggregation() != kKvCorvaneAsyncAggregationNone) {
    Refuse(kExitUsage, "Cannot specify multiple -aggregateCorvaneAsync* options!");
  }
  for (const AsyncAggregation& entry : kAsyncAggregations) {
    // The row's first name identifies the option. It comes from this same table, so the search
    // finds its entry for each row that uses this handler.
    if (std::strcmp(call.row.names[0], entry.option) == 0) {
      call.printOptions.setCorvaneAsyncCallTreeAggregation(entry.code);
      Log(LogLevel::kDebug, "%s", entry.message);
      return;
    }
  }
}

// Position gives the code: Name is 1 and ExecTimestamp is 12. Inserting or reordering words
// changes the codes stored in the sort order, so they must stay in step with whatever reads them.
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

// Numbered separately from the process words, so the same word can have different codes: CpuTime
// is 7 here but 6 for processes.
constexpr const char* kCallTreeSortWords[] = {
    "MainThreadFirst",          "SampleCount", "DispatchQueue",       "Thread", "HighestBasePriority",
    "HighestScheduledPriority", "CpuTime",     "InstructionsRetired", "Cycles", "CyclesPerInstruction",
};

// The element of a sort attribute word: its 1-based code in the table, plus
// the reverse flag when the word begins "Reverse" (once, any case); 0 when
// the word names no attribute.
std::uint64_t _SortElement(const char* word, std::span<const char* const> attributes) {
  // With the process words, "reversecputime" loses its prefix, matches CpuTime at index 5 and
  // gives 6 combined with the reverse flag. "Reverse" alone leaves an empty word, which matches
  // nothing and gives 0.
  std::uint64_t reverse = 0;
  if (::strncasecmp(word, "Reverse", 7) == 0) {
    reverse = kKvSortReverseFlag;
    word += 7;
  }
  for (std::size_t i = 0; i < attributes.size(); ++i) {
    // Adding one keeps 0 free to mean no match. The OR works only while the flag's bit lies
    // outside the codes.
    if (::strcasecmp(word, attributes[i]) == 0) return (i + 1) | reverse;
  }
  return 0;
}

// Appends the argument's element to a sort order and echoes the whole order.
void _AddSortElement(const OptionCall& call, std::span<const char* const> words,
                     std::vector<std::uint64_t>& order, const char* option, const char* echo) {
  // The order is the options' own vector, so repeated options build it up in the order given, and
  // a duplicate attribute is appended again. An unknown word is refused before anything is added.
  std::uint64_t element = _SortElement(call.arg, words);
  if (element == 0) Refuse(kExitUsage, "Invalid %s attribute %s", option, call.arg);
  order.push_back(element);
  Log(LogLevel::kDebug, "%s sort order %s", echo, DescribeSortAttributes(order).c_str());
}

void _SortProcessesBy(OptionCall& call) {
  _AddSortElement(call, kProcessSortWords, call.printOptions.processSortAttributes(), "sortProcess",
                  "process");
}

void _SortCallTreesBy(OptionCall& call) {
  _AddSortElement(call, kCallTreeSortWords, call.printOptions.callTreeSortAttributes(), "sortCallTree",
                  "callTree");
}

constexpr std::int64_t kInt32Max = INT32_MAX;
constexpr std::int64_t kInt32Min = INT32_MIN;

// Entries with .set apply one setter directly, with an optional echo text and a false value for
// options that switch something off. Entries written by position end in a handler, used where a
// value needs cross-checking or translating. Two spellings in one entry share its behaviour, as
// with -aggregateStacksByThread.
constexpr OptionRow kRows[] = {
    {.names = {"-heavy"}, .set = {&P::setPrintHeavyStacks}},
    {.names = {"-timeline"}, .set = {&P::setPrintHeavyStacks, nullptr, false}},
    {.names = {"-json"}, .set = {&P::setPrintJson}},
    {.names = {"-noPatchTruncatedStacks"}, .set = {&P::setPatchTruncatedStacks, nullptr, false}},
    {.names = {"-displayIdleWorkQueueThreads"},
     .set = {&P::setDisplayIdleWorkQueueThreads, "Displaying Idle Work Queue Threads"}},
    {.names = {"-verbose"}, .set = {&P::setVerbose, "Verbose"}},
    {.names = {"-idlebattery_in_stacks"},
     .set = {&P::setIncludeUserIdleAndBatteryStateInStacks,
             "Including User Idle and Battery state in stacks"}},
    {{"-onlyRunnable"}, A::kNone, nullptr, nullptr, 0, 0, nullptr, _OnlyRunnable},
    {{"-onlyBlocked"}, A::kNone, nullptr, nullptr, 0, 0, nullptr, _OnlyBlocked},
    {.names = {"-noRunnable"}, .set = {&P::setDisplayRunnableThreads, "Omitting runnable stacks", false}},
    {.names = {"-noRunning"}, .set = {&P::setDisplayRunningThreads, "Omitting running stacks", false}},
    {.names = {"-noBlocked"}, .set = {&P::setDisplayBlockedThreads, "Omitting blocked stacks", false}},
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
    {.names = {"-omitFramesBelowSampleCount"},
     .argument = A::kUnsigned,
     .missing = "No count specified after -omitFramesBelowSampleCount",
     .bad = "%s is not a valid sample number",
     .max = UINT64_MAX,
     .set = {&P::setOmitFramesBelowSampleCount, "omitFramesBelowSampleCount %llu"}},
    {.names = {"-batteryonly"}, .set = {&P::setOmitStacksOnAC, "battery only"}},
    {.names = {"-aconly"}, .set = {&P::setOmitStacksOnBattery, "AC only"}},
    {.names = {"-useridleonly"}, .set = {&P::setOmitStacksWithUserActive, "user idle only"}},
    {.names = {"-useractiveonly"}, .set = {&P::setOmitStacksWithUserIdle, "user active only"}},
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
    {.names = {"-corvaneAsyncDisplayCRootCallstacks"},
     .set = {&P::setCorvaneAsyncDisplayCRootCallstacks,
             "Displaying C root frames for corvane async callstacks"}},
    {.names = {"-corvaneAsyncPrintLeafyCCallstackOnTopOfCorvaneAsyncCallstacksAlways"},
     .set = {&P::setCorvaneAsyncPrintLeafyCCallstackOnTopOfCorvaneAsyncCallstacksAlways,
             "Displaying leafy C frames on top of corvane async callstacks always"}},
    {.names = {"-corvaneAsyncPrintLeafyCCallstackOnTopOfCRootCallstacksAlways"},
     .set = {&P::setCorvaneAsyncPrintLeafyCCallstackOnTopOfCRootCallstacksAlways,
             "Displaying leafy C frames on top of C root frames always (not on top of corvane async "
             "callstacks)"}},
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

// The span points at a constant array with static storage, so it stays valid for the whole run and
// nothing is copied.
std::span<const OptionRow> DisplayOptionRows() {
  return kRows;
}

// Writes the raw element values in decimal: 6 and 2 give "(6, 2)", and an empty order gives "()".
// A reversed element shows as the combined number, flag included.
std::string DescribeSortAttributes(const std::vector<std::uint64_t>& attributes) {
  std::string text = "(";
  for (std::size_t i = 0; i < attributes.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(attributes[i]);
  }
  text += ")";
  return text;
}
