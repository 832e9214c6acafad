/*
 * Opens report files under names nobody else holds and checks which name was chosen.
 * OpenUniqueReportFile builds the name from a process name and a pid, while OpenNumberedReportFile
 * is given base and suffix. Both report the chosen path through their last argument. The tests
 * leave the files they open in place, so a repeated call finds the plain name taken and has to
 * move on to a number, starting at 2. The racing test does the same from many processes at once.
 */
#include "core/ReportFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

namespace {

using testsupport::TempDir;

constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC;

// Returns the bare file name by cutting off the directory and the slash after it. The chosen path
// must be at least that long, or substr throws.
std::string OpenAndClose(const std::string& dir, const char* name, pid_t pid) {
  std::string chosen;
  int fd = OpenUniqueReportFile(dir.c_str(), name, pid, kFlags, ::geteuid(), 0644, &chosen);
  EXPECT_GE(fd, 0) << chosen << ": " << std::strerror(errno);
  if (fd >= 0) ::close(fd);
  return chosen.substr(dir.size() + 1);
}

struct NameCase {
  const char* process;
  pid_t pid;
  const char* first;
  const char* second;
};

class ReportFileNames : public ::testing::TestWithParam<NameCase> {};

// The first file is still there when the second call asks for the same name, which forces the
// number.
TEST_P(ReportFileNames, FollowTheNamingRule) {
  TempDir dir;
  EXPECT_EQ(OpenAndClose(dir.path(), GetParam().process, GetParam().pid), GetParam().first);
  EXPECT_EQ(OpenAndClose(dir.path(), GetParam().process, GetParam().pid), GetParam().second);
}

// Spaces, slashes, control characters and a leading dot each become an underscore, while a colon
// stays. "tab\there\n" with pid 4 ends in two underscores, one for the newline and one before the
// pid. A pid of -1 is left out, and a null or empty name drops the pid as well.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReportFileNames,
    ::testing::Values(NameCase{"Foo Bar", 123, "Foo_Bar_123.halvork.txt", "Foo_Bar_123.2.halvork.txt"},
                      NameCase{"A B C", -1, "A_B_C.halvork.txt", "A_B_C.2.halvork.txt"},
                      NameCase{nullptr, 77, "halvork.txt", "halvork.2.txt"},
                      NameCase{"kworker/0:1", 9, "kworker_0:1_9.halvork.txt", "kworker_0:1_9.2.halvork.txt"},
                      NameCase{".hidden", 3, "_hidden_3.halvork.txt", "_hidden_3.2.halvork.txt"},
                      NameCase{"tab\there\n", 4, "tab_here__4.halvork.txt", "tab_here__4.2.halvork.txt"},
                      NameCase{"", 5, "halvork.txt", "halvork.2.txt"}));

TEST(ReportFile, SkipsTakenNamesAndDanglingLinks) {
  TempDir dir;
  testsupport::WriteFile(dir.file("X_5.halvork.txt"), "", 0644);
  // A link to nothing still occupies its name, so with the plain name and number 2 both taken the
  // next free one is 3.
  ASSERT_EQ(::symlink("/nonexistent", dir.file("X_5.2.halvork.txt").c_str()), 0);
  EXPECT_EQ(OpenAndClose(dir.path(), "X", 5), "X_5.3.halvork.txt");
}

TEST(ReportFile, LongNamesFitAFileName) {
  TempDir dir;
  std::string longName(400, 'n');
  std::string chosen = OpenAndClose(dir.path(), longName.c_str(), 99999);
  EXPECT_LE(chosen.size(), 255u);
  // The second name differs only by the added ".2", so the long name is cut at the same place both
  // times.
  EXPECT_EQ(OpenAndClose(dir.path(), longName.c_str(), 99999).size(), chosen.size() + 2);
}

// Neither the process name nor the pid enters the path here, and O_TRUNC empties the old contents.
TEST(ReportFile, APathThatIsNotADirectoryIsOpenedAsItStands) {
  TempDir dir;
  std::string path = dir.file("chosen.txt");
  testsupport::WriteFile(path, "old", 0644);
  std::string chosen;
  int fd = OpenUniqueReportFile(path.c_str(), "Name", 1, kFlags, ::geteuid(), 0644, &chosen);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(chosen, path);
  EXPECT_EQ(testsupport::ReadFile(path), "");
}

// Many processes racing for names in one directory: every file is new and
// holds only its creator's token.
TEST(ReportFile, ConcurrentProcessesNeverShareAFile) {
  TempDir dir;
  constexpr int kProcesses = 16;
  constexpr int kFilesEach = 50;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves only through _exit, with a code for the step that failed, so it never
    // returns into the test runner.
    if (child == 0) {
      for (int i = 0; i < kFilesEach; ++i) {
        std::string chosen;
        int fd = OpenUniqueReportFile(dir.path().c_str(), "Racer", 1, kFlags, ::geteuid(), 0644, &chosen);
        if (fd < 0) ::_exit(1);
        // Pids stay distinct because no child is reaped before all have been started, so every
        // token is unique.
        std::string token = std::to_string(::getpid()) + ":" + std::to_string(i);
        if (::write(fd, token.data(), token.size()) != static_cast<ssize_t>(token.size())) ::_exit(2);
        ::close(fd);
      }
      ::_exit(0);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::set<std::string> tokens;
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    ++files;
    std::string token = testsupport::ReadFile(entry.path());
    EXPECT_NE(token.find(':'), std::string::npos) << entry.path();
    tokens.insert(token);
  }
  EXPECT_EQ(files, kProcesses * kFilesEach);
  // Two processes sharing a file would leave fewer than 16 * 50 = 800 files or distinct tokens.
  EXPECT_EQ(tokens.size(), static_cast<std::size_t>(kProcesses * kFilesEach));
}

}  // namespace

// Base and suffix are taken as given, so a base with dots of its own gets
// its number between it and the suffix, never inside it.
TEST(NumberedReportFile, NumbersGoBetweenBaseAndSuffix) {
  TempDir dir;
  // The dangling link holds number 2, so the three calls yield the plain name, then 3 and 4.
  std::filesystem::create_symlink(dir.file("gone"), dir.file("stem.2026-12-27-01:02:03.2.halvork.txt"));
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i) {
    std::string chosen;
    // The flags carry no O_CREAT, yet each call must produce a new file.
    int fd = OpenNumberedReportFile(dir.path(), "stem.2026-12-27-01:02:03", ".halvork.txt", O_WRONLY,
                                    ::geteuid(), 0644, &chosen);
    ASSERT_GE(fd, 0) << chosen << ": " << std::strerror(errno);
    ::close(fd);
    names.push_back(chosen.substr(dir.path().size() + 1));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"stem.2026-12-27-01:02:03.halvork.txt",
                                             "stem.2026-12-27-01:02:03.3.halvork.txt",
                                             "stem.2026-12-27-01:02:03.4.halvork.txt"}));
}
