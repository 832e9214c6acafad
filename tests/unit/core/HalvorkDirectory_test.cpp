/*
 * Checks that missing directories are created with fixed permissions and that a parent which
 * another user could control is refused. The first two tests call sys::EnsureTrustedDirectory on
 * paths below a fresh temporary base. The last two call MakeHalvorkDirectory, which takes no path,
 * so a child first mounts an empty tmpfs over the base and makes it its root. The child reports
 * through its exit status, and the parent compares that.
 */
#include "core/HalvorkDirectory.h"

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/sys/TrustedPath.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

class TrustedDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) HV_SKIP_OR_FAIL("the data directory must be root-owned: needs root");
    // A root-owned base that no one else may write, whose parents the rule
    // accepts wherever the build tree lies.
    dir_ = std::make_unique<testsupport::TrustedTempDir>();
    base_ = dir_->path();
    ASSERT_FALSE(base_.empty());
  }
  std::unique_ptr<testsupport::TrustedTempDir> dir_;
  std::string base_;
};

TEST_F(TrustedDirectory, CreatesMissingParentsWithMode0755) {
  // This umask would cut a plain mkdir with 0755 down to 0700, so finding 0755 below shows that
  // the mode does not depend on it. It belongs to the whole process and is put back right after
  // the call.
  mode_t old = ::umask(077);
  std::string target = base_ + "/private/var/db/halvork";
  int statErrno = -1;
  EXPECT_TRUE(sys::EnsureTrustedDirectory(target, &statErrno).ok());
  ::umask(old);
  // The out parameter tells what the first look at the target found, so it is ENOENT even though
  // the call succeeded.
  EXPECT_EQ(statErrno, ENOENT);
  for (const std::string& dir : {base_ + "/private", base_ + "/private/var/db", target}) {
    struct stat st;
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0) << dir;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0755u) << dir;
  }
  // Present now: nothing to make, nothing to report.
  EXPECT_TRUE(sys::EnsureTrustedDirectory(target, &statErrno).ok());
  EXPECT_EQ(statErrno, 0);
}

TEST_F(TrustedDirectory, RefusesWhatCouldBeSomeoneElses) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> prepare;
    int expectedErrno;
  };
  const Case cases[] = {
      {"link to a directory",
       [this](const std::string& path) {
         // The link leads to an ordinary directory, so ENOTDIR shows that the link itself is
         // judged and not what it points to.
         fs::create_directory(base_ + "/elsewhere");
         ::symlink((base_ + "/elsewhere").c_str(), path.c_str());
       },
       ENOTDIR},
      {"regular file", [](const std::string& path) { testsupport::WriteFile(path, "", 0644); }, ENOTDIR},
      {"other owner",
       [](const std::string& path) {
         ::mkdir(path.c_str(), 0755);
         ::chown(path.c_str(), 1234, 1234);
       },
       EPERM},
      {"group writable",
       [](const std::string& path) {
         ::mkdir(path.c_str(), 0755);
         ::chmod(path.c_str(), 0775);
       },
       EPERM},
  };
  for (const Case& c : cases) {
    // The pointer difference is the index of the case, 0 to 3, which gives each one a path of its
    // own.
    std::string path = base_ + "/" + std::to_string(&c - cases);
    c.prepare(path);
    // The prepared path is the parent of the requested directory, so the refusal must come from
    // checking the parents too.
    Status status = sys::EnsureTrustedDirectory(path + "/halvork", nullptr);
    EXPECT_FALSE(status.ok()) << c.name;
    EXPECT_EQ(status.error(), c.expectedErrno) << c.name;
    EXPECT_FALSE(fs::exists(path + "/halvork")) << c.name;
  }
}

// The real path, inside a private root so the machine keeps no trace.
TEST_F(TrustedDirectory, MakeHalvorkDirectoryCreatesTheDataDirectory) {
  std::string root = base_;
  int status = testsupport::RunInPrivateMounts({}, [&] {
    if (::mount("tmpfs", root.c_str(), "tmpfs", 0, "mode=0755") != 0) return 2;
    // chroot leaves the working directory where it was, outside the new root, so the chdir has to
    // follow.
    if (::chroot(root.c_str()) != 0 || ::chdir("/") != 0) return 3;
    MakeHalvorkDirectory();
    MakeHalvorkDirectory();  // the second call looks at nothing
    struct stat st;
    if (::lstat("/private/var/db/halvork", &st) != 0 || !S_ISDIR(st.st_mode)) return 4;
    return (st.st_mode & 07777) == 0755 ? 0 : 5;
  });
  EXPECT_EQ(status, 0);
}

TEST_F(TrustedDirectory, MakeHalvorkDirectoryAbortsOverANonDirectory) {
  std::string root = base_;
  int status = testsupport::RunInPrivateMounts({}, [&] {
    if (::mount("tmpfs", root.c_str(), "tmpfs", 0, "mode=0755") != 0) return 2;
    if (::chroot(root.c_str()) != 0 || ::chdir("/") != 0) return 3;
    fs::create_directories("/private/var/db");
    testsupport::WriteFile("/private/var/db/halvork", "", 0644);
    MakeHalvorkDirectory();
    return 0;
  });
  // SIGABRT is 6, so 134 is expected. A return from MakeHalvorkDirectory would give 0 and fail the
  // test.
  EXPECT_EQ(status, 128 + SIGABRT);
}

}  // namespace
