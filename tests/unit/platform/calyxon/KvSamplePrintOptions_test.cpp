/*
 * Pins down the starting values of a printing options object and checks that its setters and
 * getters agree. The on/off settings go through one table of getter and setter pairs, and each is
 * flipped on a new object while all the other entries are compared with an untouched one. Numeric
 * settings and the two sort lists are written through the object and read back through a const
 * reference. Some expectations use plain numbers instead of the named constants, so a change to a
 * constant's value fails here too.
 */
#include "platform/calyxon/KvSamplePrintOptions.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// The option handlers of the command line rely on these starting values.
TEST(KvSamplePrintOptions, NewObjectShowsEverythingUngroupedAndUnsorted) {
  auto options = KvSamplePrintOptions::create();
  EXPECT_FALSE(options->printHeavyStacks());
  EXPECT_TRUE(options->displayRunnableThreads());
  EXPECT_TRUE(options->displayRunningThreads());
  EXPECT_TRUE(options->displayBlockedThreads());
  EXPECT_TRUE(options->displayHeader());
  EXPECT_TRUE(options->displayBody());
  EXPECT_TRUE(options->displayFooter());
  EXPECT_TRUE(options->patchTruncatedStacks());
  EXPECT_EQ(options->corvaneAsyncCallTreeAggregation(), 0);
  // The starting aggregation is pinned only as neither of these two, so its exact value may change
  // without failing this test.
  EXPECT_NE(options->callTreeAggregation(), kKvCallTreeAggregationByThread);
  EXPECT_NE(options->callTreeAggregation(), kKvCallTreeAggregationByProcess);
  EXPECT_TRUE(options->processSortAttributes().empty());
  EXPECT_TRUE(options->callTreeSortAttributes().empty());
  EXPECT_EQ(options->omitStacksBelowBasePriority(), 0);
  EXPECT_EQ(options->omitStacksAboveBasePriority(), 0);
  EXPECT_EQ(options->omitFramesBelowSampleCount(), 0u);
  EXPECT_FALSE(options->qorrinFormat());
  EXPECT_FALSE(options->microkestromsFormat());
}

// Each switch reads back what was set and leaves every other switch alone.
TEST(KvSamplePrintOptions, EachSwitchIsIndependent) {
  using Getter = std::function<bool(const KvSamplePrintOptions&)>;
  using Setter = std::function<void(KvSamplePrintOptions&, bool)>;
  struct Switch {
    const char* name;
    Getter get;
    Setter set;
  };
// Takes both spellings because the preprocessor cannot change the case of a letter: Name is pasted
// onto set, while name is the getter and, as a string, the label in failure messages. For
// DisplayBody and displayBody this gives setDisplayBody, displayBody and "displayBody".
#define HV_SWITCH(Name, name)                                                                     \
  Switch {                                                                                        \
#name, [](const KvSamplePrintOptions& o) { return o.name(); }, [](KvSamplePrintOptions & o,   \
                                                                      bool v) { o.set##Name(v); } \
  }
  // A switch missing from this table is neither flipped nor watched for side effects, so a new
  // on/off option needs a row here.
  const Switch switches[] = {
      HV_SWITCH(PrintHeavyStacks, printHeavyStacks),
      HV_SWITCH(PrintJson, printJson),
      HV_SWITCH(PrintTargetThreadOnly, printTargetThreadOnly),
      HV_SWITCH(DisplayHeader, displayHeader),
      HV_SWITCH(DisplayBody, displayBody),
      HV_SWITCH(DisplayFooter, displayFooter),
      HV_SWITCH(ForceOneBasedTimeIndexes, forceOneBasedTimeIndexes),
      HV_SWITCH(PatchTruncatedStacks, patchTruncatedStacks),
      HV_SWITCH(Verbose, verbose),
      HV_SWITCH(DisplayIdleWorkQueueThreads, displayIdleWorkQueueThreads),
      HV_SWITCH(IncludeUserIdleAndBatteryStateInStacks, includeUserIdleAndBatteryStateInStacks),
      HV_SWITCH(PrintSpinSignatureStack, printSpinSignatureStack),
      HV_SWITCH(QorrinFormat, qorrinFormat),
      HV_SWITCH(MicrokestromsFormat, microkestromsFormat),
      HV_SWITCH(DisplayRunnableThreads, displayRunnableThreads),
      HV_SWITCH(DisplayRunningThreads, displayRunningThreads),
      HV_SWITCH(DisplayBlockedThreads, displayBlockedThreads),
      HV_SWITCH(OmitStacksOnAC, omitStacksOnAC),
      HV_SWITCH(OmitStacksOnBattery, omitStacksOnBattery),
      HV_SWITCH(OmitStacksWithUserActive, omitStacksWithUserActive),
      HV_SWITCH(OmitStacksWithUserIdle, omitStacksWithUserIdle),
      HV_SWITCH(CorvaneAsyncDisplayCRootCallstacks, corvaneAsyncDisplayCRootCallstacks),
      HV_SWITCH(CorvaneAsyncPrintLeafyCCallstackOnTopOfCorvaneAsyncCallstacksAlways,
                corvaneAsyncPrintLeafyCCallstackOnTopOfCorvaneAsyncCallstacksAlways),
      HV_SWITCH(CorvaneAsyncPrintLeafyCCallstackOnTopOfCRootCallstacksAlways,
                corvaneAsyncPrintLeafyCCallstackOnTopOfCRootCallstacksAlways),
  };
#undef HV_SWITCH
  // Both objects are made anew in each round, so a flip cannot carry over into the next one.
  for (const Switch& flipped : switches) {
    SCOPED_TRACE(flipped.name);
    KvSamplePrintOptions fresh;
    KvSamplePrintOptions options;
    // The new value is the opposite of the starting one, because the defaults differ: setting
    // displayHeader to true would change nothing and prove nothing.
    bool before = flipped.get(options);
    flipped.set(options, !before);
    EXPECT_EQ(flipped.get(options), !before);
    for (const Switch& other : switches) {
      // Entries are told apart by their address in the array, so just the flipped one is left out.
      // Two switches sharing a field would show up here under the other one's name.
      if (&other != &flipped) {
        EXPECT_EQ(other.get(options), other.get(fresh)) << other.name;
      }
    }
  }
}

TEST(KvSamplePrintOptions, NumbersAndSortArraysReadBack) {
  auto options = KvSamplePrintOptions::create();
  options->setOmitStacksBelowBasePriority(31);
  options->setOmitStacksAboveBasePriority(47);
  // The largest 64-bit value shows that nothing narrower sits between setter and getter; a 32-bit
  // field would give back 4294967295.
  options->setOmitFramesBelowSampleCount(UINT64_MAX);
  options->setCallTreeAggregation(kKvCallTreeAggregationByProcess);
  options->setCorvaneAsyncCallTreeAggregation(kKvCorvaneAsyncAggregationByCorvaneTask);
  options->setOmitTasksBelowPercentOfTotalSamples(5);
  // The key and the reverse flag share one integer, so a single list entry carries both what to
  // sort by and the direction.
  options->processSortAttributes().push_back(kKvProcessSortCpuTime | kKvSortReverseFlag);
  options->processSortAttributes().push_back(kKvProcessSortName);
  options->callTreeSortAttributes().push_back(kKvCallTreeSortSampleCount);

  // Reading through a const reference uses the const accessors, while the push_back calls above
  // need ones that hand out the object's own lists.
  const KvSamplePrintOptions& read = *options;
  EXPECT_EQ(read.omitStacksBelowBasePriority(), 31);
  EXPECT_EQ(read.omitStacksAboveBasePriority(), 47);
  EXPECT_EQ(read.omitFramesBelowSampleCount(), UINT64_MAX);
  // The literals here and below fix the numeric values of the constants set above, not just the
  // round trip.
  EXPECT_EQ(read.callTreeAggregation(), 3);
  EXPECT_EQ(read.corvaneAsyncCallTreeAggregation(), 5);
  EXPECT_EQ(read.omitTasksBelowPercentOfTotalSamples(), 5);
  ASSERT_EQ(read.processSortAttributes().size(), 2u);
  // The reverse flag is the top bit, 2^63, added to the key 6, so it cannot collide with small
  // keys.
  EXPECT_EQ(read.processSortAttributes()[0], 6u + (std::uint64_t{1} << 63));
  EXPECT_EQ(read.processSortAttributes()[1], 1u);
  ASSERT_EQ(read.callTreeSortAttributes().size(), 1u);
  EXPECT_EQ(read.callTreeSortAttributes()[0], 2u);
}

}  // namespace
