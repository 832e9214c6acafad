// What root may rely on in the file system, on real files and directories
// made with the owners and modes of each case.
#include "platform/sys/TrustedPath.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

constexpr uid_t kSomeoneElse = 1234;

// A directory below base with the given mode and owner; answers its path.
std::string Directory(const std::string& base, const std::string& name, mode_t mode, uid_t owner = 0) {
  std::string path = base + "/" + name;
  // Missing parents are created with the default mode; only the last directory gets the mode and
  // owner asked for. The chmod comes after creation, so the umask cannot weaken a case such as
  // 0777.
  fs::create_directories(path);
  EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
  EXPECT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
  return path;
}

// A file in dir with the given mode and owner; answers its path.
std::string File(const std::string& dir, mode_t mode, uid_t owner = 0) {
  // The name is fixed, which lets a case reach the same file by another way, as the link case does
  // with "/link/entry".
  std::string path = dir + "/entry";
  EXPECT_TRUE(testsupport::WriteFile(path, "x", mode)) << path;
  EXPECT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
  return path;
}

// Asks two separate questions about each path: whether the directories above it can be relied on,
// and whether the entry itself can. An entry of root's in a bad directory therefore still passes
// the second one.
TEST(TrustedPath, AcceptsOnlyWhatNoOneButRootCanChangeOrSwap) {
  // The cases hand files and directories to another user, which takes root.
  HV_REQUIRE_ROOT();
  testsupport::TrustedTempDir dir;
  ASSERT_FALSE(dir.path().empty());
  struct Case {
    const char* name;
    std::function<std::string(const std::string& base)> make;  // answers the entry's path
    int parentsErrno;                                          // 0: the directories above it are trusted
    bool entryTrusted;
  };
  // The sticky bit lets only the owner of an entry, the owner of the directory or root rename or
  // remove it. That makes a root-owned parent acceptable even at 01777, while a sticky parent of
  // someone else's is not, since its owner may still swap entries. As the entry itself a 01777
  // directory fails, because anyone can add files to it.
  const Case cases[] = {
      {"root's file in root's directory", [](auto& base) { return File(Directory(base, "d", 0755), 0644); },
       0, true},
      {"root-owned sticky parent open to all",
       [](auto& base) { return File(Directory(base, "d", 01777), 0644); }, 0, true},
      {"root-owned sticky parent open to its group",
       [](auto& base) { return File(Directory(base, "d", 01775), 0644); }, 0, true},
      {"world-writable parent without the sticky bit",
       [](auto& base) { return File(Directory(base, "d", 0777), 0644); }, EPERM, true},
      {"group-writable parent without the sticky bit",
       [](auto& base) { return File(Directory(base, "d", 0775), 0644); }, EPERM, true},
      {"parent owned by someone else",
       [](auto& base) { return File(Directory(base, "d", 0755, kSomeoneElse), 0644); }, EPERM, true},
      {"sticky parent owned by someone else",
       [](auto& base) { return File(Directory(base, "d", 01777, kSomeoneElse), 0644); }, EPERM, true},
      {"untrusted directory further up",
       [](auto& base) { return File(Directory(Directory(base, "up", 0777), "d", 0755), 0644); }, EPERM, true},
      {"a symbolic link on the way",
       [](auto& base) {
         // The real directory and its file are both in order, so the parents can only be refused
         // for the link.
         std::string real = Directory(base, "real", 0755);
         File(real, 0644);
         fs::create_directory_symlink(real, base + "/link");
         return base + "/link/entry";
       },
       EPERM, true},
      {"a file on the way", [](auto& base) { return File(base, 0644) + "/below"; }, EPERM, false},
      {"a missing directory on the way", [](auto& base) { return base + "/missing/entry"; }, ENOENT, false},
      {"group-writable file", [](auto& base) { return File(Directory(base, "d", 0755), 0664); }, 0, false},
      {"world-writable file in a sticky parent",
       [](auto& base) { return File(Directory(base, "d", 01777), 0646); }, 0, false},
      {"file owned by someone else",
       [](auto& base) { return File(Directory(base, "d", 0755), 0644, kSomeoneElse); }, 0, false},
      {"a sticky directory open to all as the entry itself",
       [](auto& base) { return Directory(base, "d/entry", 01777); }, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a directory named by its index, with a mode that passes, so a refusal comes
    // from what the case adds below it.
    std::string base = Directory(dir.path(), std::to_string(&c - cases), 0755);
    std::string path = c.make(base);
    Status parents = sys::CheckTrustedParents(path);
    EXPECT_EQ(parents.error(), c.parentsErrno) << parents.describe();
    struct stat st {};
    // lstat looks at the entry itself and does not follow a final link. Where it fails, as for a
    // path below a plain file or a missing directory, the entry counts as not trusted and st is
    // never judged.
    EXPECT_EQ(::lstat(path.c_str(), &st) == 0 && sys::TrustedEntry(st), c.entryTrusted);
  }
}

// Several processes making one missing directory at once (a service and a
// command-line run filing at the same moment) all succeed: the ones that lose
// the race to mkdir check what the winner made.
TEST(TrustedPath, ProcessesMakingOneDirectoryAtOnceAllSucceed) {
  HV_REQUIRE_ROOT();
  // One round may happen to run without a collision; repeating it with new paths makes one more
  // likely.
  constexpr int kRounds = 20;
  constexpr int kMakers = 4;
  testsupport::TrustedTempDir dir;
  ASSERT_FALSE(dir.path().empty());
  for (int round = 0; round < kRounds; ++round) {
    // No part of this path exists yet, so the makers can collide at each of its three levels.
    const std::string target = dir.file("round" + std::to_string(round)) + "/a/b";
    std::vector<pid_t> makers;
    for (int i = 0; i < kMakers; ++i) {
      pid_t child = ::fork();
      // The result travels in the exit code, and _exit keeps the child from running on into the
      // loop or the rest of the test.
      if (child == 0) ::_exit(sys::EnsureTrustedDirectory(target, nullptr).ok() ? 0 : 1);
      makers.push_back(child);
    }
    // All makers of a round are reaped before the next one starts.
    for (pid_t child : makers) {
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << target;
    }
  }
}

// Without a leading slash the answer would hang on the working directory, so such a path is
// refused before anything is looked up. The root directory has nothing above it and passes.
TEST(TrustedPath, ARelativePathIsRefused) {
  EXPECT_EQ(sys::CheckTrustedParents("etc/passwd").error(), EINVAL);
  EXPECT_EQ(sys::CheckTrustedParents("").error(), EINVAL);
  EXPECT_TRUE(sys::CheckTrustedParents("/").ok());
}

}  // namespace
