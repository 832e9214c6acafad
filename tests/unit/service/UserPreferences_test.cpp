// The per-user records. Each case runs in a forked child, since records live
// for the life of the process and the assertion aborts it.
#include "service/UserPreferences.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "core/Assert.h"
#include "core/GlobalPreferences.h"
#include "core/Log.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

namespace {

// Runs body in a forked child with every log line captured; answers how the
// child ended (128 + the signal for a killed one) and what it logged.
struct ChildRun {
  int status = -1;
  std::string log;
};

ChildRun InChild(const std::function<void()>& body) {
  testsupport::LogCapture capture(testsupport::LogCapture::Levels::kEvery);
  std::fflush(nullptr);
  pid_t child = ::fork();
  if (child == 0) {
    // Unbuffered, so what an aborting child logged is not lost with it.
    std::setvbuf(gLogFile, nullptr, _IONBF, 0);
    body();
    std::fflush(nullptr);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
  }
  ChildRun run;
  run.status = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
  run.log = capture.printed();
  return run;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A new record is made once per user from the service's preferences: server
// mode and nothing else, since this platform gathers neither spins nor hangs.
TEST(UserPreferences, RecordIsMadeOncePerUser) {
  ChildRun run = InChild([] {
    global_preferences.settings = kPrefInternal | kPrefSubmitQorrin;
    UserPreferences* first = get_user_preferences(501);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->uid, 501u);
    EXPECT_EQ(first->user_value, -1);
    EXPECT_EQ(first->flags, kUserServerMode);
    EXPECT_EQ(get_user_preferences(501), first);
    EXPECT_NE(get_user_preferences(502), first);
  });
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.log.find("Initializing prefs for user 501"),
            run.log.rfind("Initializing prefs for user 501"));
  for (const char* line :
       {"UID 501: Present UI:0 due to server mode:1 admin:0",
        "UID 501: Gather samples for hangs:0 due to present:0 submit:0 user requested:0",
        "UID 501: Gather samples for stuck apps:0 due to internal:1 submit:0 user requested:0",
        "Initializing prefs for user 502"}) {
    EXPECT_TRUE(Contains(run.log, line)) << line << "\n" << run.log;
  }
}

// A value of 0 makes no record; any other is stored, in a new record or an
// existing one.
TEST(UserPreferences, SetValueOfZeroChangesNothing) {
  ChildRun run = InChild([] {
    SetUserPreferencesValue(600, 0);
    SetUserPreferencesValue(601, 7);
    EXPECT_EQ(get_user_preferences(601)->user_value, 7);
    SetUserPreferencesValue(601, -3);
    EXPECT_EQ(get_user_preferences(601)->user_value, -3);
  });
  EXPECT_EQ(run.status, 0);
  EXPECT_FALSE(Contains(run.log, "Initializing prefs for user 600")) << run.log;
}

// Records belong to the service role: asking for one on the command line is
// a broken invariant.
TEST(UserPreferences, CommandLineRunAborts) {
  ChildRun run = InChild([] {
    global_preferences.set(kPrefCommandLine, true);
    (void)get_user_preferences(501);
  });
  EXPECT_EQ(run.status, 128 + SIGABRT);
  EXPECT_TRUE(
      Contains(run.log, "!global_preferences.command_line: Getting prefs for user 501 as command-line"))
      << run.log;
}

TEST(UserPreferences, UidForPidIsTheEffectiveUser) {
  EXPECT_EQ(UidForPid(::getpid()), static_cast<std::uint32_t>(::geteuid()));
  if (::geteuid() == 0) {
    ChildRun run = InChild([] {
      // Real and effective ids apart, so the right one is seen to be read.
      ASSERT_EQ(::setresuid(0, 4321, 0), 0);
      EXPECT_EQ(UidForPid(::getpid()), 4321u);
    });
    EXPECT_EQ(run.status, 0);
  }
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  testsupport::LogCapture capture(testsupport::LogCapture::Levels::kEvery);
  EXPECT_EQ(UidForPid(gone), 0xFFFFFFFFu);
  EXPECT_TRUE(Contains(capture.printed(), "Unable to get uid: 2 (No such file or directory)"))
      << capture.printed();
}

}  // namespace
