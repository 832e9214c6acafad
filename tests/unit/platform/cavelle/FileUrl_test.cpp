// File URLs as messages show them, removal that never takes a tree, and the
// rule for a temporary directory private enough for a user's data.
#include "platform/cavelle/FileUrl.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "tests/support/TestSupport.h"

namespace {

using cavelle::FileUrl;

TEST(FileUrl, AppendsComponentsAndPrintsPercentEncoded) {
  struct Case {
    std::string path;
    std::string component;
    std::string appended;
    std::string description;
  };
  // The three bases differ in how they end: no slash, a trailing slash, and the root alone. Each
  // result has exactly one slash before the component. A literal % is encoded too, as %25, so a
  // reader of the URL can't mistake it for the start of an escape.
  const Case cases[] = {
      {"/tmp/x", "Rellix.sqlite", "/tmp/x/Rellix.sqlite", "file:///tmp/x/Rellix.sqlite"},
      {"/tmp/x/", "a b", "/tmp/x/a b", "file:///tmp/x/a%20b"},
      {"/", "caf\xc3\xa9%#?", "/caf\xc3\xa9%#?", "file:///caf%C3%A9%25%23%3F"},
  };
  for (const Case& c : cases) {
    FileUrl url = FileUrl::fileURLWithPath(c.path).URLByAppendingPathComponent(c.component);
    EXPECT_EQ(url.path(), c.appended);
    EXPECT_EQ(url.description(), c.description);
  }
}

// The same directory holds a link, the file it points to and a directory with something in it, so
// the test can tell removal of an entry from removal of what lies behind or below it.
TEST(FileUrl, RemovalUnlinksOneEntryAndNeverADirectory) {
  testsupport::TempDir dir;
  ASSERT_TRUE(testsupport::WriteFile(dir.file("target"), "kept"));
  ASSERT_EQ(::symlink(dir.file("target").c_str(), dir.file("link").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.file("tree").c_str(), 0700), 0);
  ASSERT_TRUE(testsupport::WriteFile(dir.file("tree/leaf"), "kept"));

  FileUrl link = FileUrl::fileURLWithPath(dir.file("link"));
  EXPECT_TRUE(link.checkResourceIsReachable());
  EXPECT_TRUE(cavelle::RemoveItemAtURL(link).ok());
  // The target still exists here, so the link turns unreachable because its own entry is gone.
  EXPECT_FALSE(link.checkResourceIsReachable());
  EXPECT_EQ(testsupport::ReadFile(dir.file("target")), "kept");

  Status tree = cavelle::RemoveItemAtURL(FileUrl::fileURLWithPath(dir.file("tree")));
  // The refusal comes as an error in the Status. The leaf read on the next line shows that nothing
  // below the directory was deleted before it.
  EXPECT_EQ(tree.error(), EISDIR);
  EXPECT_EQ(testsupport::ReadFile(dir.file("tree/leaf")), "kept");
  // A name that does not exist is an error as well, not a removal that silently succeeds.
  EXPECT_EQ(cavelle::RemoveItemAtURL(FileUrl::fileURLWithPath(dir.file("gone"))).error(), ENOENT);
}

// Restores TMPDIR when the test is done with it.
class ScopedTmpdir {
 public:
  // An empty optional unsets TMPDIR, whereas an optional holding "" sets it to the empty string;
  // the cases below need both. The old value is copied into saved_ first, because the pointer from
  // getenv() may go stale once the environment changes.
  explicit ScopedTmpdir(const std::optional<std::string>& value) {
    if (const char* now = std::getenv("TMPDIR")) saved_ = now;
    if (value) {
      ::setenv("TMPDIR", value->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  // A variable that was unset before is unset again rather than left behind as an empty string.
  ~ScopedTmpdir() {
    if (saved_) {
      ::setenv("TMPDIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  // Empty when TMPDIR was not set at construction.
  std::optional<std::string> saved_;
};

// Each row starts from a fresh directory with a "private" subdirectory of mode 0700, spoils one
// thing about it or about TMPDIR, and names the errno expected for that. The first row spoils
// nothing and is the one accepted.
TEST(PrivateTemporaryDirectory, OnlyADirectoryOfTheUsersAloneWillDo) {
  struct Case {
    const char* name;
    // Prepares the row's files inside the given directory and returns the value for TMPDIR, or
    // nothing to have it unset.
    std::function<std::optional<std::string>(const testsupport::TempDir&)> tmpdir;
    int error;  // 0: accepted
  };
  const Case cases[] = {
      {"the user's, mode 0700",
       [](const testsupport::TempDir& d) { return std::optional<std::string>(d.file("private")); }, 0},
      {"unset", [](const testsupport::TempDir&) { return std::optional<std::string>(); }, ENOENT},
      {"empty", [](const testsupport::TempDir&) { return std::optional<std::string>(""); }, ENOENT},
      {"relative", [](const testsupport::TempDir&) { return std::optional<std::string>("private"); }, EINVAL},
      {"missing", [](const testsupport::TempDir& d) { return std::optional<std::string>(d.file("none")); },
       ENOENT},
      {"a link to the private one",
       [](const testsupport::TempDir& d) {
         (void)::symlink(d.file("private").c_str(), d.file("link").c_str());
         // The link leads to the directory that the first row accepts, so ENOTDIR means the link
         // itself is judged and not what it points to.
         return std::optional<std::string>(d.file("link"));
       },
       ENOTDIR},
      {"a file",
       [](const testsupport::TempDir& d) {
         // Mode 0700 leaves the file type as the only thing wrong.
         testsupport::WriteFile(d.file("file"), "", 0700);
         return std::optional<std::string>(d.file("file"));
       },
       ENOTDIR},
      {"mode 0755",
       [](const testsupport::TempDir& d) {
         ::chmod(d.file("private").c_str(), 0755);
         // Group and others may list and enter the directory.
         return std::optional<std::string>(d.file("private"));
       },
       EPERM},
      {"mode 0710",
       [](const testsupport::TempDir& d) {
         ::chmod(d.file("private").c_str(), 0710);
         // Only the group's search bit is added to 0700, so a single permission beyond the user's
         // own is enough for a refusal.
         return std::optional<std::string>(d.file("private"));
       },
       EPERM},
  };
  for (const Case& c : cases) {
    testsupport::TempDir dir;
    ASSERT_EQ(::mkdir(dir.file("private").c_str(), 0700), 0);
    // The argument is evaluated first, so the row's files exist before TMPDIR changes. Declared
    // after dir, this object is destroyed before it, and TMPDIR is back to its old value before
    // the next row makes its directory.
    ScopedTmpdir tmpdir(c.tmpdir(dir));
    StatusOr<FileUrl> found = cavelle::PrivateTemporaryDirectory();
    if (c.error == 0) {
      // An assertion rather than an expectation, since found-> below needs a value.
      ASSERT_TRUE(found.ok()) << c.name << ": " << found.status().describe();
      EXPECT_EQ(found->path(), dir.file("private")) << c.name;
    } else {
      ASSERT_FALSE(found.ok()) << c.name;
      EXPECT_EQ(found.status().error(), c.error) << c.name << ": " << found.status().describe();
    }
  }
}

}  // namespace
