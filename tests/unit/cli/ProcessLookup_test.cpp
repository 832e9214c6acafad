/*
 * Checks how a word naming a process is turned into a pid, by number through ParsePidWord and by
 * number or name through FindPidByName. The name tests look up live children: the fixture copies
 * /bin/sleep under a chosen name, starts it, waits until /proc shows that name, and kills the
 * children after each test. Leaving out the caller's own process needs a name nobody else has, so
 * one test copies the running test binary, starts the copy with an environment variable and a
 * filter, and takes its exit status as the result.
 */
#include "cli/ProcessLookup.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

TEST(ParsePidWord, ReadsOnlyWholeNumbersThatFitAPid) {
  struct Case {
    const char* word;
    std::optional<pid_t> pid;
  };
  // The prefix picks the base: 0x1f is 16 + 15 and 037 is 3 * 8 + 7, both 31. The large values
  // catch silent narrowing: cut to 32 bits, 4294967296 would turn into 0 and 4294967297 into pid
  // 1.
  const Case cases[] = {
      {"0", 0},
      {"31", 31},
      {"0x1f", 31},
      {"037", 31},
      {"2147483647", 2147483647},
      {"4294967296", {}},
      {"4294967297", {}},
      {"-5", {}},
      {"12abc", {}},
      {"", {}},
      {"2147483648", {}},
      {"99999999999999999999", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParsePidWord(c.word), c.pid) << c.word;
}

// Processes with known executable names, copies of sleep started by the test.
class ProcessLookupTest : public ::testing::Test {
 protected:
  pid_t StartNamed(const std::string& name) {
    std::string path = dir_.file(name);
    fs::copy_file("/bin/sleep", path, fs::copy_options::overwrite_existing);
    ::chmod(path.c_str(), 0755);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execl(path.c_str(), name.c_str(), "30", nullptr);
      ::_exit(127);
    }
    // Recorded before the wait below, so TearDown kills and reaps the child even if its name never
    // shows up.
    children_.push_back(pid);
    // Wait until the exec is visible in /proc.
    for (int i = 0; i < 1000; ++i) {
      // Until the exec happens the link still names the test binary, hence the comparison with
      // name. The wait gives up after 1000 tries of about 1 ms.
      std::error_code error;
      fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
      if (!error && exe.filename() == name) break;
      ::usleep(1000);
    }
    return pid;
  }
  void TearDown() override {
    for (pid_t child : children_) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
  }
  testsupport::TempDir dir_;
  std::vector<pid_t> children_;
};

TEST_F(ProcessLookupTest, MatchesNamesTierByTier) {
  pid_t foobar = StartNamed("HvLookupFoobar");  // listed first: started first, lower pid
  pid_t foo = StartNamed("hvlookupfoo");
  struct Case {
    const char* word;
    bool exact;
    pid_t expected;
  };
  // A better kind of match beats the earlier process: hvlookupf begins both names if case is
  // ignored, but only foo with case kept. lookupfoob is found inside HvLookupFoobar, and exact
  // turns off even the case-blind match.
  const Case cases[] = {
      {"hvlookupfoo", false, foo},     {"HVLOOKUPFOO", false, foo},      {"hvlookupf", false, foo},
      {"HvLookupFoob", false, foobar}, {"lookupfoob", false, foobar},    {"HVLOOKUPFOO", true, -1},
      {"hvlookupfoo", true, foo},      {"NoSuchProcessHere", false, -1},
  };
  for (const Case& c : cases) {
    std::optional<std::string> name;
    EXPECT_EQ(FindPidByName(c.word, c.exact, false, &name), c.expected) << c.word;
    if (c.expected > 0) {
      EXPECT_EQ(name.value_or(""), c.expected == foo ? "hvlookupfoo" : "HvLookupFoobar") << c.word;
    }
  }
}

TEST_F(ProcessLookupTest, APidAnswersWithItsExecutableName) {
  pid_t foo = StartNamed("hvlookupbypid");
  std::optional<std::string> name;
  EXPECT_EQ(FindPidByName(std::to_string(foo).c_str(), false, false, &name), foo);
  EXPECT_EQ(name.value_or(""), "hvlookupbypid");
  // Cleared so that the last check sees what the lookup of 0 leaves, not the name found before.
  name.reset();
  EXPECT_EQ(FindPidByName("0", false, false, &name), 0);
  EXPECT_FALSE(name.has_value());
}

TEST_F(ProcessLookupTest, AThreadIdIsNotAProcess) {
  pid_t tid = 0;
  bool stop = false;
  std::mutex lock;
  std::condition_variable changed;
  std::thread thread([&] {
    std::unique_lock<std::mutex> guard(lock);
    tid = ::gettid();
    changed.notify_all();
    // Keeps the thread, and so its tid, alive during the lookup. Linux answers for /proc/<tid>
    // even though listing /proc omits it, so a plain existence check would accept the tid.
    changed.wait(guard, [&] { return stop; });
  });
  {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [&] { return tid != 0; });
  }
  EXPECT_NE(FindPidByName(std::to_string(tid).c_str(), true, false, nullptr), tid);
  {
    std::lock_guard<std::mutex> guard(lock);
    stop = true;
  }
  changed.notify_all();
  thread.join();
}

// Run inside a copy of this binary under a name no other process has (the
// parent test below starts it); elsewhere it has nothing to check.
TEST(ProcessLookupInCopy, OwnProcessIsOnlyALastResort) {
  // In an ordinary run the variable is unset and the test skips.
  if (std::getenv("HV_LOOKUP_SELF_NAME") == nullptr) GTEST_SKIP() << "runs only in the renamed copy";
  const char* self = std::getenv("HV_LOOKUP_SELF_NAME");
  std::optional<std::string> name;
  EXPECT_EQ(FindPidByName(self, true, false, &name), -1);
  EXPECT_EQ(FindPidByName(self, true, true, &name), ::getpid());
  EXPECT_FALSE(name.has_value());
  // A missing word gives -2, distinct from the -1 of a name not found, even where the own process
  // is allowed.
  EXPECT_EQ(FindPidByName("", false, true, &name), -2);
  EXPECT_EQ(FindPidByName(nullptr, false, true, &name), -2);
}

TEST(ProcessLookup, OwnProcessIsOnlyALastResort) {
  testsupport::TempDir dir;
  std::string name = "hvself" + std::to_string(::getpid());
  std::string copy = dir.file(name);
  fs::copy_file("/proc/self/exe", copy);
  ::chmod(copy.c_str(), 0755);
  std::string command =
      "HV_LOOKUP_SELF_NAME=" + name + " " + copy + " --gtest_filter=ProcessLookupInCopy.* >/dev/null 2>&1";
  // A failed expectation in the copy makes its exit status nonzero. The filter also keeps the copy
  // from running this test and starting yet another copy.
  EXPECT_EQ(std::system(command.c_str()), 0);
}

}  // namespace
