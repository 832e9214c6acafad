// The steps of a generate-report request that decide names, command lines
// and outcomes, each driven on its own: the child's words and environment,
// what its output must say, the report file reserved for a stem, and the
// crash-log directory itself.
#include "service/GenerateReport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/wait.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

// One argument with spaces in it. It is also what GenerateReportReasonText gives for "client" and
// 12 with no further text.
constexpr const char* kReason = "Requested by client [12]";

// Joins with single spaces so a whole command line compares as one string. Order and spelling
// count, while the boundaries between words do not show.
std::string Words(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

// Zero duration and interval stand for the defaults, 10 s and 10000 µs. A zero tid leaves out
// -targetThreadID, and the table's flags without 0x1 are the ones that give -timeline.
TEST(GenerateReportChild, CommandLineFollowsTheRequest) {
  struct Case {
    const char* name;
    pid_t pid;
    std::int64_t tid;
    std::uint64_t flags;
    double duration;
    double interval;
    std::optional<std::string> signature;
    const char* words;  // between "-noIPC" and "-reason"
  };
  // Intervals are given in seconds and handed on in whole microseconds: 0.001 becomes 1000u.
  // Halves round up, so 2.5 s is 3 where rounding to even would give 2, and anything that would
  // round to 0 becomes 1, as 0.3 s and 0.4 µs do. A pid of 0 is a real target; -1 is the one
  // replaced by -notarget.
  const Case cases[] = {
      {"defaults", 42, 0, 0, 0, 0, std::nullopt, "42 10 10000u -timeline"},
      {"heavy, thread", 42, 0x1f, 0x1, 2, 0.001, std::nullopt, "42 -targetThreadID 31 2 1000u"},
      {"a third of a second is one", 42, 0, 0x1, 0.3, 0.0000004, std::nullopt, "42 1 1u"},
      {"halves round up, never to 0", 42, 0, 0x1, 0.5, 0.0000005, std::nullopt, "42 1 1u"},
      {"2.5 s is 3", 42, 0, 0x1, 2.5, 0.0000025, std::nullopt, "42 3 3u"},
      {"the kernel", 0, 0, 0x1, 1, 0.01, std::nullopt, "0 1 10000u"},
      {"no target", -1, 0, 0x1, 1, 0.01, std::nullopt, "-notarget 1 10000u"},
      {"0x8 wins over 0x10", 42, 0, 0x18 | 0x1, 1, 0.01, std::nullopt, "42 1 10000u -noSymbolicate"},
      {"0x10 alone gives the child nothing", 42, 0, 0x90 | 0x1, 1, 0.01, std::nullopt, "42 1 10000u"},
      {"every option", 42, 0, 0x7e, 1, 0.01, "sig",
       "42 1 10000u -timeline -noText -noBinary -noSymbolicate -onlyTarget -sampleWithoutTarget"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GenerateReportRequest request;
    request.targetPid = c.pid;
    request.tid = c.tid;
    request.flags = c.flags;
    request.duration = c.duration;
    request.interval = c.interval;
    request.signature = c.signature;
    // The tail has a fixed order: the reason, then the signature if there is one, then the output
    // file last.
    std::string expected = std::string("/usr/sbin/halvork -noIPC ") + c.words + " -reason " + kReason +
                           (c.signature ? " -signature " + *c.signature : "") + " -o /crash/x.halvork.txt";
    EXPECT_EQ(Words(GenerateReportChildArguments(request, kReason, "/crash/x.halvork.txt")), expected);
  }
}

// Both inherited ZELQ_NULL_BOOTSTRAP entries go, whatever their value, and a single "=1" is added
// at the end. Names are matched whole: LISTEN_PID is dropped, yet LISTEN_PIDS, which merely starts
// with it, stays.
TEST(GenerateReportChild, EnvironmentHasOneNullBootstrapAndNoActivation) {
  const char* inherited[] = {"PATH=/usr/bin",
                             "ZELQ_NULL_BOOTSTRAP=0",
                             "LISTEN_PID=1",
                             "LISTEN_FDS=1",
                             "LISTEN_FDNAMES=halvork",
                             "NOTIFY_SOCKET=/run/notify",
                             "LISTEN_PIDS=kept",
                             "ZELQ_NULL_BOOTSTRAP=1",
                             "HOME=/root",
                             nullptr};
  EXPECT_EQ(
      GenerateReportChildEnvironment(const_cast<char* const*>(inherited)),
      (std::vector<std::string>{"PATH=/usr/bin", "LISTEN_PIDS=kept", "HOME=/root", "ZELQ_NULL_BOOTSTRAP=1"}));
}

TEST(GenerateReportChild, OutputMustNameTheFileAskedForAndThatFileMustExist) {
  testsupport::TempDir dir;
  const std::string asked = dir.file("asked.halvork.txt");
  ASSERT_TRUE(testsupport::WriteFile(asked, "report"));
  const std::string marker(kChildReportMarker);
  struct Case {
    const char* name;
    std::string output;
    int error;
    const char* logged;
  };
  // The reason is printed before the real marker line, so taking the first marker would read
  // "/etc/passwd x" as the path and fail a good report. A marker line without its newline may be
  // cut short, so its path is not accepted even when it looks complete.
  const Case cases[] = {
      {"written", "sampling...\n" + marker + asked + "\n", 0, ""},
      {"a reason quoting the marker comes before the real line",
       "reason " + marker + "/etc/passwd x\n" + marker + asked + "\n", 0, ""},
      {"no marker", "sampling failed\n", ECHILD,
       "Halvork output doesn't contain output path: sampling failed"},
      {"no newline", marker + asked, ECHILD, "No newline in halvork output: "},
      {"another file", marker + dir.file("other.txt") + "\n", ECHILD, "not the file asked for"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LogCapture log(testsupport::LogCapture::Levels::kEvery);
    ChildReport report = ReportFromChildOutput(c.output, asked);
    EXPECT_EQ(report.error, c.error);
    // A failure carries no path, so a caller cannot pick up a name that was not confirmed.
    EXPECT_EQ(report.path, c.error == 0 ? asked : "");
    EXPECT_NE(log.printed().find(c.logged), std::string::npos) << log.printed();
  }
  // The name matches here but nothing was ever written under it; a correct marker line alone is
  // not enough.
  testsupport::LogCapture log(testsupport::LogCapture::Levels::kEvery);
  const std::string gone = dir.file("gone.halvork.txt");
  EXPECT_EQ(ReportFromChildOutput(marker + gone + "\n", gone).error, ECHILD);
  EXPECT_NE(log.printed().find("Halvork output file doesn't exist: " + gone), std::string::npos);
}

// With a limit of 4, the first call gets more than fits and keeps "cdef". Adding "gh" makes
// "cdefgh", cut to "efgh", and one more letter pushes out exactly one from the front.
TEST(GenerateReportChild, KeptOutputIsItsTail) {
  std::string kept;
  AppendKeepingTail(kept, "abcdef", 4);
  EXPECT_EQ(kept, "cdef");
  AppendKeepingTail(kept, "gh", 4);
  EXPECT_EQ(kept, "efgh");
  AppendKeepingTail(kept, "i", 4);
  EXPECT_EQ(kept, "fghi");
}

// A child writing far more than a pipe holds ends, and what it wrote last
// (where its marker line is) is what is kept. Were the pipe read only after
// the exit, the child would wait for room for good.
TEST(GenerateReportChild, OutputIsDrainedWhileTheChildRuns) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  // Output still buffered at the fork would exist in both processes, so it is written out first.
  std::fflush(nullptr);
  pid_t child = ::fork();
  if (child == 0) {
    std::string chunk(65536, 'x');
    // 32 chunks of 64 KiB are 2 MiB, which a pipe cannot hold at once. The child therefore gets to
    // its marker only if the parent keeps reading.
    for (int i = 0; i < 32; ++i) {
      if (::write(ends[1], chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) ::_exit(1);
    }
    const char marker[] = "Halvork analysis written to file /here\n";
    ::_exit(::write(ends[1], marker, sizeof marker - 1) > 0 ? 0 : 1);
  }
  ::close(ends[1]);
  // The parent's write end had to be closed first: while it is open, the reader never sees end of
  // file. The lock and condition let the callback deliver from another thread.
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::string> kept;
  CollectChildOutput(child, ScopedFd(ends[0]), 4096, [&](std::string output) {
    std::lock_guard<std::mutex> lock(mutex);
    kept = std::move(output);
    changed.notify_all();
  });
  std::unique_lock<std::mutex> lock(mutex);
  changed.wait(lock, [&] { return kept.has_value(); });
  // The marker line is 39 bytes, newline included, so 4096 kept bytes are 4057 of 'x' followed by
  // the whole line.
  ASSERT_EQ(kept->size(), 4096u);
  EXPECT_EQ(kept->substr(kept->size() - 39), "Halvork analysis written to file /here\n");
  EXPECT_EQ(kept->find_first_not_of('x'), 4096u - 39);
  // -1 means there is no such child left to wait for. A child still running would give 0, and one
  // that ended but was not collected would give its pid.
  EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), -1) << "the child is reaped";
}

// An empty stem counts as none, and the client's name is used instead, made fit for a file name: a
// leading dot, slashes and spaces become underscores. "../.evil/x" thus turns into "_._.evil_x",
// whose inner dots stay. In the reason, tab and newline each become a space, keeping it on one
// line.
TEST(GenerateReportNames, StemAndReason) {
  EXPECT_EQ(GenerateReportStem(std::string("mine"), "client"), "mine");
  EXPECT_EQ(GenerateReportStem(std::string(""), "my client"), "my_client");
  EXPECT_EQ(GenerateReportStem(std::nullopt, "../.evil/x"), "_._.evil_x");
  EXPECT_EQ(GenerateReportStem(std::nullopt, ""), "halvork");
  EXPECT_EQ(GenerateReportReasonText("client", 12, std::nullopt), "Requested by client [12]");
  EXPECT_EQ(GenerateReportReasonText("client", 12, std::string("slow\tscroll\n")),
            "Requested by client [12] - slow scroll ");
}

// A crash-log directory of the test's own: the reservation's rules do not
// depend on where it is.
class ReserveReportFileTest : public ::testing::Test {
 protected:
  // Resolved, as the service names it: a temporary directory may lie
  // behind a link.
  std::string crashLogs() const { return root_ + "/Lorntag"; }
  // root_ has to be set first, since crashLogs() is built from it.
  void SetUp() override {
    root_ = fs::canonical(dir_.path());
    fs::create_directory(crashLogs());
  }
  // The time is fixed, so two calls with one stem always collide as if made in the same second.
  // logged_ holds the latest call's output only and must be checked before the next call.
  StatusOr<std::string> reserve(const std::string& stem) {
    testsupport::LogCapture log(testsupport::LogCapture::Levels::kEvery);
    StatusOr<std::string> reserved = ReserveReportFile(crashLogs(), crashLogs(), stem, "2026-12-27-01:02:03");
    logged_ = log.printed();
    return reserved;
  }
  testsupport::TempDir dir_;
  std::string root_;
  std::string logged_;
};

TEST_F(ReserveReportFileTest, SameStemInOneSecondGetsDistinctFilesOfExactlyMode0644) {
  // Under this umask a plain create with 0644 would end up as 0600, so the mode must be set
  // regardless of it. The old umask is put back before the assertions, which may leave the test
  // early.
  mode_t umask = ::umask(077);
  StatusOr<std::string> first = reserve("stem");
  // This path leads out and straight back in, so it is accepted and names the same file as the
  // first call. The clash is settled with ".2" before the extension.
  StatusOr<std::string> second = reserve("../Lorntag/stem");
  ::umask(umask);
  ASSERT_TRUE(first.ok()) << first.status().describe();
  ASSERT_TRUE(second.ok()) << second.status().describe();
  EXPECT_EQ(*first, crashLogs() + "/stem.2026-12-27-01:02:03.halvork.txt");
  EXPECT_EQ(*second, crashLogs() + "/stem.2026-12-27-01:02:03.2.halvork.txt");
  for (const std::string& path : {*first, *second}) {
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_size, 0);
  }
}

TEST_F(ReserveReportFileTest, StemsLeavingTheDirectoryAreRefused) {
  fs::create_directory(crashLogs() + "/sub");
  struct Case {
    std::string stem;
    const char* logged;
  };
  // "sub" exists, but a file must lie directly in the crash-log directory, not below it. "missing"
  // cannot be resolved at all and so fails with a different message. The logged directory is fixed
  // text, not the test's own path.
  const Case cases[] = {
      {"../stem", "not in /var/ruvane/Library/Logs/Lorntag"},
      {"sub/stem", "not in /var/ruvane/Library/Logs/Lorntag"},
      {"missing/stem", "NULL realDir (dir "},
      {std::string(1100, 's'), "too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stem.substr(0, 20));
    StatusOr<std::string> reserved = reserve(c.stem);
    ASSERT_FALSE(reserved.ok());
    EXPECT_EQ(reserved.status().error(), EINVAL);
    EXPECT_NE(logged_.find(c.logged), std::string::npos) << logged_;
  }
  // The one entry is "sub", made above: no refused stem left a file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(crashLogs()), fs::directory_iterator()), 1);
}

// The crash-log directory is made, resolved and trusted: root's own.
TEST(CrashLogDirectory, MadeWhenMissingResolvedThroughLinksAndNeverTheRoot) {
  HV_REQUIRE_ROOT();
  testsupport::TrustedTempDir dir;
  // Neither "a" nor "b" exists yet, so missing parents are made as well.
  StatusOr<std::string> made = ResolveCrashLogDirectory(dir.file("a/b/Lorntag"));
  ASSERT_TRUE(made.ok()) << made.status().describe();
  EXPECT_EQ(*made, dir.file("a/b/Lorntag"));
  struct stat st;
  ASSERT_EQ(::stat(made->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  // The link sits in the middle of the path, and the result names the real directory in its place.
  fs::create_directory_symlink(dir.file("a"), dir.file("link"));
  StatusOr<std::string> linked = ResolveCrashLogDirectory(dir.file("link/b/Lorntag"));
  ASSERT_TRUE(linked.ok()) << linked.status().describe();
  EXPECT_EQ(*linked, dir.file("a/b/Lorntag"));

  fs::create_directory_symlink("/", dir.file("root"));
  StatusOr<std::string> root = ResolveCrashLogDirectory(dir.file("root"));
  ASSERT_FALSE(root.ok());
  EXPECT_EQ(root.status().error(), EINVAL);

  ::chmod(dir.file("a/b/Lorntag").c_str(), 0777);
  // The directory exists and resolves, but it is now writable by everyone, which is enough to
  // refuse it.
  EXPECT_FALSE(ResolveCrashLogDirectory(dir.file("a/b/Lorntag")).ok());
}

}  // namespace
