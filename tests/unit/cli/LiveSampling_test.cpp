// The rules of the live road that need no live process: the extra targets'
// resolution, the combination rules, the start options and the
// announcement's process list and interval.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "cli/LiveSampling.h"
#include "cli/Options.h"
#include "core/Log.h"
#include "core/StartSampling.h"
#include "tests/support/ThrowingExitGuard.h"

namespace {

using testsupport::ExitCalled;

// Swaps the exit hook for one that throws and silences the log.
class Harness {
 public:
  // Both members are fully built before this body runs, so sink_ already has its file when the log
  // is pointed at it.
  Harness() { gLogFile = sink_.file(); }

 private:
  // Members are destroyed in reverse order, so declaring sink_ first makes it outlive globals_.
  testsupport::CaptureFile sink_;
  testsupport::ThrowingExitGuard globals_;
};

// Extra targets from words; the storage outlives the settings.
struct Extras {
  // settings stores raw pointers into these strings. Changing words, or copying an Extras and
  // dropping the source, would leave the hints pointing at the wrong storage.
  std::vector<std::string> words;
  CommandLineSettings settings;
  explicit Extras(std::vector<std::string> w, bool sampleWithoutTarget) : words(std::move(w)) {
    for (std::string& word : words) {
      settings.extra_target_hints.push_back(word.data());
      // Hints and flags are pushed as a pair, so the two lists start with equal length; the
      // resolver has to keep them that way.
      settings.extra_target_exact_matches.push_back(word == "exact" ? 1 : 0);
    }
    settings.extra_target_count = static_cast<int>(words.size());
    settings.sampleWithoutTarget = sampleWithoutTarget;
  }
};

// Known processes by hint; anything else is not found.
LivePidLookup FakeLookup(std::map<std::string, pid_t> known, std::vector<std::string>* asked = nullptr) {
  // known is captured by value and lives as long as the lookup, but asked is only a pointer, so
  // the caller's vector must outlive it.
  return
      [known, asked](const char* hint, bool, bool allowOwn, std::optional<std::string>* fullName) -> pid_t {
        EXPECT_TRUE(allowOwn) << "extra targets may name halvork itself";
        if (asked != nullptr) asked->push_back(hint);
        auto found = known.find(hint);
        // A miss returns -1 and leaves fullName as it was.
        if (found == known.end()) return -1;
        *fullName = std::string("full_") + hint;
        return found->second;
      };
}

// Five hints go in and only b and c resolve. gone2 and gone3 are neighbours on purpose: a removal
// loop that steps past the element sliding into the freed slot would leave gone3 behind.
TEST(ResolveExtraTargets, DropsMissingTargetsAndKeepsTheListsAligned) {
  Harness harness;
  Extras extras({"gone1", "b", "gone2", "gone3", "c"}, true);
  std::vector<std::string> asked;
  LiveExtraTargets found = ResolveExtraTargets(extras.settings, FakeLookup({{"b", 20}, {"c", 30}}, &asked));
  // Each hint is looked up once and in its original order, even after earlier entries have been
  // dropped.
  EXPECT_EQ(asked, (std::vector<std::string>{"gone1", "b", "gone2", "gone3", "c"}));
  EXPECT_EQ(extras.settings.extra_target_count, 2);
  ASSERT_EQ(extras.settings.extra_target_hints.size(), 2u);
  EXPECT_STREQ(extras.settings.extra_target_hints[0], "b");
  EXPECT_STREQ(extras.settings.extra_target_hints[1], "c");
  EXPECT_EQ(extras.settings.extra_target_exact_matches.size(), 2u);
  EXPECT_EQ(found.pids, (std::vector<pid_t>{20, 30}));
  EXPECT_EQ(found.fullNames, (std::vector<std::optional<std::string>>{"full_b", "full_c"}));
}

// b resolves before gone fails, so one good target does not save the run. Status 69 is
// EX_UNAVAILABLE in sysexits.h.
TEST(ResolveExtraTargets, AMissingTargetEndsTheRunWithoutSampleWithoutTarget) {
  Harness harness;
  Extras extras({"b", "gone"}, false);
  try {
    ResolveExtraTargets(extras.settings, FakeLookup({{"b", 20}}));
    FAIL() << "no exit";
  } catch (const ExitCalled& exit) {
    EXPECT_EQ(exit.status, 69);
  }
}

// The rows amount to three rules. onlyTarget needs at least one target of either kind. With
// sampleWithoutTarget as well it needs two, so one target plus one extra, or two extras, pass.
// Extras without onlyTarget are refused with 64, the usage status.
TEST(CheckLiveCombinations, RefusesTheCombinationsThatCannotWork) {
  struct Case {
    bool target;
    int extras;
    bool onlyTarget;
    bool sampleWithoutTarget;
    int status;  // 0: accepted
  };
  const Case cases[] = {
      {false, 0, false, false, 0}, {true, 0, false, false, 0},  {true, 0, true, false, 0},
      {false, 0, true, false, 64}, {false, 1, true, false, 0},  {true, 0, true, true, 64},
      {false, 1, true, true, 64},  {false, 2, true, true, 0},   {true, 1, true, true, 0},
      {true, 1, false, false, 64}, {false, 1, false, true, 64},
  };
  Harness harness;
  char target[] = "t";
  for (const Case& c : cases) {
    CommandLineSettings s;
    s.targetHint = c.target ? target : nullptr;
    s.extra_target_count = c.extras;
    s.onlyTarget = c.onlyTarget;
    s.sampleWithoutTarget = c.sampleWithoutTarget;
    // Stays 0 when the check returns normally; only the throwing exit hook changes it.
    int status = 0;
    try {
      CheckLiveCombinations(s);
    } catch (const ExitCalled& exit) {
      status = exit.status;
    }
    EXPECT_EQ(status, c.status) << "target " << c.target << " extras " << c.extras << " onlyTarget "
                                << c.onlyTarget << " sampleWithoutTarget " << c.sampleWithoutTarget;
  }
}

// The expected values differ only in the lowest bit: 0xb has it and 0xa does not. Pids -1 and 0 do
// not count as a real target, so they get 0xa even without sampleWithoutTarget.
TEST(LiveStartOptions, TheTargetMustLiveOnlyForARealTargetWithoutSampleWithoutTarget) {
  struct Case {
    pid_t pid;
    bool sampleWithoutTarget;
    std::uint32_t options;
  };
  const Case cases[] = {
      {-1, false, 0xa}, {0, false, 0xa}, {1, false, 0xb}, {4242, false, 0xb}, {4242, true, 0xa}};
  for (const Case& c : cases) {
    EXPECT_EQ(LiveStartOptions(c.pid, c.sampleWithoutTarget), c.options)
        << c.pid << " " << c.sampleWithoutTarget;
  }
}

TEST(LiveProcessList, JoinsTheProcessesAndCutsALongList) {
  struct Case {
    const char* target;
    std::vector<std::string> names;
    std::string expected;
  };
  const Case cases[] = {
      {"a", {}, " a [1]"},
      {"a", {"b"}, " a [1] and b [2]"},
      {"a", {"b", "c"}, " a [1], b [2], and c [3]"},
      {nullptr, {"b"}, " b [2]"},
      {nullptr, {"b", "c"}, " b [2] and c [3]"},
      {nullptr, {"b", "c", "d"}, " b [2], c [3], and d [4]"},
  };
  for (const Case& c : cases) {
    std::vector<pid_t> pids;
    // The target always takes pid 1 here, so the other processes count up from 2.
    for (std::size_t i = 0; i < c.names.size(); ++i) pids.push_back(static_cast<pid_t>(i + 2));
    EXPECT_EQ(LiveProcessList(c.target, 1, c.names, pids), c.expected);
  }
  std::string longName(100, 'n');
  // Uncut, the four entries would take 105 + 106 + 106 + 110 = 427 characters. The limit of 255
  // falls inside the third name, after 42 of its letters.
  std::string cut = LiveProcessList(longName.c_str(), 1, {longName, longName, longName}, {2, 3, 4});
  EXPECT_EQ(cut.size(), 255u);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(cut.rfind(" " + longName + " [1], " + longName, 0), 0u);
}

TEST(LiveIntervalForAnnouncement, WholeMillisecondsOrMicroseconds) {
  struct Case {
    std::uint32_t us;
    int value;
    std::string unit;
  };
  // 20000 and 2000 divide evenly by 1000 and become milliseconds. 1500 would lose its half, so it
  // stays in microseconds.
  const Case cases[] = {{20000, 20, "milli"}, {2000, 2, "milli"}, {1500, 1500, "micro"}, {1, 1, "micro"}};
  for (const Case& c : cases) {
    int value = 0;
    const char* unit = nullptr;
    LiveIntervalForAnnouncement(c.us, &value, &unit);
    EXPECT_EQ(value, c.value) << c.us;
    // c.unit is a std::string, which makes this compare the text and not two pointers.
    EXPECT_EQ(unit, c.unit) << c.us;
  }
}

}  // namespace
