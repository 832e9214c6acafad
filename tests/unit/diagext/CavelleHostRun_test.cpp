// The host's run of a plug-in, against a plug-in built to report what it was
// left with and to misbehave: the child it runs in is the user's alone, and
// whatever it sends or leaves behind is bounded and cleared away.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"
#include "tests/unit/diagext/DiagTestSupport.h"
#include "tools/cavelle-host/ExtensionRun.h"
#include "tools/cavelle-host/PrivateDirectory.h"

namespace {

using cavellehost::ExtensionRun;
using cavellehost::HostAccount;
using cavellehost::PrivateDirectory;

// A user that exists only as numbers, a plug-in the user may load, and the
// host's work directory.
struct RunPlace {
  // Members are initialised in the order they are declared. account reads id, and extension and
  // work read dir, so these two have to stay ahead of them.
  testsupport::TrustedTempDir dir;
  unsigned id = diagtest::SpareId();
  // The group list holds id and id + 1, so the run can be checked for the supplementary group as
  // well as for the user's own.
  HostAccount account{"hvdiag", id, id, {id, id + 1}, "/nonexistent"};
  std::string extension = testsupport::PlaceProgram(HOSTILE_EXTENSION, dir.path());
  std::string work = dir.file("work");

  // The run uses the directory's open descriptor, and the directory is removed along with its
  // object, so the PrivateDirectory must stay alive until RunExtension returns. The "do" parameter
  // tells the plug-in how to behave.
  ExtensionRun run(const PrivateDirectory& directory, const std::string& what) const {
    ExtensionRun run{account,        extension,      directory.path(),
                     directory.fd(), {{"do", what}}, std::chrono::seconds(60)};
    return run;
  }
};

// The value of the line beginning with key, without the blanks around it.
std::string Field(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // rfind from position 0 can match only at the start of the line, so a key in the middle of a
    // line is passed over.
    if (line.rfind(key, 0) != 0) continue;
    std::string value = line.substr(key.size());
    // Blanks inside the value stay, which is why the id checks expect tabs between numbers. For a
    // value of blanks alone this erases everything, and the next line then computes npos + 1 = 0
    // and erases nothing more.
    value.erase(0, value.find_first_not_of(" \t"));
    value.erase(value.find_last_not_of(" \t") + 1);
    return value;
  }
  // Differs from an empty value, so a line missing from the report fails its check instead of
  // passing as blank.
  return "(none)";
}

TEST(CavelleHostRun, ThePlugInRunsAsTheUserAloneWithNothingOfTheHostsLeft) {
  HV_REQUIRE_ROOT();
  RunPlace place;
  StatusOr<PrivateDirectory> directory = PrivateDirectory::create(place.work, place.id, place.id);
  ASSERT_TRUE(directory.ok()) << directory.status().describe();
  struct stat st {};
  ASSERT_EQ(::stat(directory->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, place.id);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so a stray one of
  // those would fail too.
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // What a host may hold when it forks: a descriptor without close-on-exec,
  // a blocked and an ignored signal.
  ScopedFd held(::open("/dev/null", O_RDONLY));
  // A blocked signal mask and ignored signals both survive fork and exec, so the child has to
  // reset them itself. The old mask and action are saved to be put back after the run.
  sigset_t blocked, before;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  ::sigprocmask(SIG_BLOCK, &blocked, &before);
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGUSR2, &ignore, &previous);
  // The result is only stored here and checked after the signal state is restored: a failing
  // ASSERT returns from the test at once and would leave SIGUSR1 blocked for later tests.
  StatusOr<std::vector<cavelle::CvAttachmentItem>> answer =
      cavellehost::RunExtension(place.run(*directory, "identity"));
  ::sigaction(SIGUSR2, &previous, nullptr);
  ::sigprocmask(SIG_SETMASK, &before, nullptr);

  ASSERT_TRUE(answer.ok()) << answer.status().describe();
  ASSERT_EQ(answer->size(), 1u);
  // The report can be read here because the attachment stays in the private directory until that
  // directory's object is destroyed.
  std::string reported = testsupport::ReadFile((*answer)[0].pathURL().path());
  std::string id = std::to_string(place.id);
  // The four numbers are the real, effective, saved and file system ids, as Linux lists them in a
  // process's status. All must be the user's, since a saved id of 0 would let the plug-in become
  // root again.
  EXPECT_EQ(Field(reported, "Uid:"), id + "\t" + id + "\t" + id + "\t" + id) << reported;
  EXPECT_EQ(Field(reported, "Gid:"), id + "\t" + id + "\t" + id + "\t" + id) << reported;
  EXPECT_EQ(Field(reported, "Groups:"), id + " " + std::to_string(place.id + 1)) << reported;
  EXPECT_EQ(Field(reported, "CapEff:"), "0000000000000000") << reported;
  EXPECT_EQ(Field(reported, "CapPrm:"), "0000000000000000") << reported;
  EXPECT_EQ(Field(reported, "NoNewPrivs:"), "1") << reported;
  EXPECT_EQ(Field(reported, "SigBlk:"), "0000000000000000") << reported;
  EXPECT_EQ(Field(reported, "SigIgn:"), "0000000000000000") << reported;
  // The descriptor opened above has no close-on-exec flag and would lengthen this list if the
  // child did not close it.
  EXPECT_EQ(Field(reported, "fds:"), "0 1 2 3") << reported;
  EXPECT_EQ(Field(reported, "tmpdir:"), directory->path()) << reported;
  EXPECT_EQ(Field(reported, "cwd:"), directory->path()) << reported;
}

TEST(CavelleHostRun, AMisbehavingPlugInEndsTheRunWithoutAnAnswer) {
  HV_REQUIRE_ROOT();
  // Only the plug-in that hangs meets its bound, so the others get one that
  // no slow machine reaches.
  struct Case {
    const char* what;
    int error;
    std::chrono::seconds timeLimit;
  };
  // An error of 0 marks the run that succeeds: a plug-in sending nothing gives an empty list, not
  // a failure.
  const Case cases[] = {
      {"hang", ETIMEDOUT, std::chrono::seconds(1)},   {"flood", EMSGSIZE, std::chrono::seconds(300)},
      {"garbage", EINVAL, std::chrono::seconds(300)}, {"crash", ECHILD, std::chrono::seconds(300)},
      {"nothing", 0, std::chrono::seconds(300)},
  };
  RunPlace place;
  for (const Case& c : cases) {
    // Made afresh for each case, and removed at the end of each pass, so nothing a plug-in leaves
    // behind reaches the next.
    StatusOr<PrivateDirectory> directory = PrivateDirectory::create(place.work, place.id, place.id);
    ASSERT_TRUE(directory.ok()) << directory.status().describe();
    ExtensionRun run = place.run(*directory, c.what);
    run.timeLimit = c.timeLimit;
    StatusOr<std::vector<cavelle::CvAttachmentItem>> answer = cavellehost::RunExtension(run);
    if (c.error == 0) {
      ASSERT_TRUE(answer.ok()) << c.what << ": " << answer.status().describe();
      EXPECT_TRUE(answer->empty()) << c.what;
    } else {
      ASSERT_FALSE(answer.ok()) << c.what;
      EXPECT_EQ(answer.status().error(), c.error) << c.what << ": " << answer.status().describe();
    }
  }
}

TEST(CavelleHostRun, ThePrivateDirectoryGoesWithWhatWasLeftInItButNothingOutsideIt) {
  HV_REQUIRE_ROOT();
  RunPlace place;
  std::string outside = place.dir.file("outside");
  ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  ASSERT_TRUE(testsupport::WriteFile(outside + "/kept", "kept"));
  // Kept outside the block because the directory object, and its path with it, is gone when the
  // removal is checked.
  std::string path;
  {
    StatusOr<PrivateDirectory> directory = PrivateDirectory::create(place.work, place.id, place.id);
    ASSERT_TRUE(directory.ok()) << directory.status().describe();
    path = directory->path();
    ExtensionRun run = place.run(*directory, "litter");
    run.parameters["outside"] = outside;
    StatusOr<std::vector<cavelle::CvAttachmentItem>> answer = cavellehost::RunExtension(run);
    ASSERT_TRUE(answer.ok()) << answer.status().describe();
    // Makes sure there is a nested file to clear, so that the check after the block does not pass
    // merely because nothing was left.
    ASSERT_TRUE(diagtest::Exists(path + "/a/b/file"));
  }
  EXPECT_FALSE(diagtest::Exists(path));
  EXPECT_EQ(testsupport::ReadFile(outside + "/kept"), "kept");
  // The work directory itself stays and has to be empty, so a leftover under another name would be
  // noticed too.
  EXPECT_TRUE(std::filesystem::is_empty(place.work));
}

}  // namespace
