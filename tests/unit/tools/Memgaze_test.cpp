// memgaze on fixed input: the expression, the refusal of mapped
// paths that are not the regular file mapped, and the output's layout.
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/TestSupport.h"
#include "tools/memgaze/MappedFile.h"
#include "tools/memgaze/Pattern.h"
#include "tools/memgaze/Report.h"

namespace {

// A row holds when the expression is found somewhere in the name, so transaction matches inside
// the mangled _ZN3app11transactionEv without wildcards. Anchors narrow that: ^commit$ takes commit
// but not commit2, and the empty expression is found in any name.
TEST(MemgazePattern, MatchesExtendedExpressionsAnywhereInAName) {
  struct Case {
    const char* expression;
    const char* name;
    bool matches;
  };
  // Repeats and escapes keep their extended meaning. (ab){2} needs two adjacent copies, so xxabab
  // matches on abab while abxab does not. The escaped dot takes only a real dot, which is why
  // libcXso is refused.
  const Case cases[] = {
      {".*transaction.*", "hv_fixture_transaction_commit", true},
      {".*transaction.*", "hv_fixture_commit", false},
      {"transaction", "_ZN3app11transactionEv", true},
      {"^commit$", "commit", true},
      {"^commit$", "commit2", false},
      {"open|close", "fclose", true},
      {"(ab){2}", "xxabab", true},
      {"(ab){2}", "abxab", false},
      {"a+b?c", "aac", true},
      {"\\.so", "libc.so.6", true},
      {"\\.so", "libcXso", false},
      {"[[:digit:]]+$", "pipe7", true},
      {"", "anything", true},
  };
  for (const Case& c : cases) {
    auto pattern = memgaze::Pattern::create(c.expression);
    ASSERT_TRUE(pattern) << c.expression;
    EXPECT_EQ(pattern->matches(c.name), c.matches) << c.expression << " on " << c.name;
  }
  // Refused expressions must come back as EINVAL with the expression itself in the status's
  // subject, so a message can show what was given. a{2,1} is refused because its upper bound lies
  // below its lower one.
  for (const char* bad : {"(", "[a", "a{2,1}", "x**{"}) {
    auto pattern = memgaze::Pattern::create(bad);
    ASSERT_FALSE(pattern) << bad;
    EXPECT_EQ(pattern.status().error(), EINVAL);
    EXPECT_NE(pattern.status().subject().find(bad), std::string::npos);
  }
}

// lstat does not follow a final symbolic link, so the identity is that of the path's own inode.
// info starts zeroed, and a failed lstat records a test failure but still returns an identity.
memgaze::FileIdentity IdentityOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return memgaze::FileIdentity{info.st_dev, info.st_ino};
}

// Each refused road returns without opening anything that could wait (the
// FIFO has no writer: an open without O_NONBLOCK would never return). Paths
// are resolved inside the root given, as a container's would be.
TEST(MemgazeMappedFile, OpensOnlyTheRegularFileThatWasMapped) {
  testsupport::TempDir root;
  ASSERT_TRUE(std::filesystem::create_directory(root.file("lib")));
  std::string library = root.file("lib/libx.so"), replaced = root.file("replaced.so");
  ASSERT_TRUE(testsupport::WriteFile(library, "data"));
  ASSERT_TRUE(testsupport::WriteFile(replaced, "old"));
  // The old identity has to be taken before the rename. The new file is written beside the old one
  // while both exist, so their inodes differ; rewriting replaced.so in place would keep its inode
  // and the stale case would vanish.
  memgaze::FileIdentity old = IdentityOf(replaced);
  ASSERT_TRUE(testsupport::WriteFile(replaced + ".new", "new"));
  std::filesystem::rename(replaced + ".new", replaced);
  ASSERT_EQ(::mkfifo(root.file("fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink(library, root.file("link.so"));
  std::filesystem::create_symlink("/lib", root.file("usr"));   // absolute: means <root>/lib here
  std::filesystem::create_symlink("/etc", root.file("host"));  // <root>/etc, which does not exist
  ScopedFd rootFd(::open(root.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(rootFd);

  struct Case {
    std::string path;  // inside the root
    memgaze::FileIdentity mapped;
    int error;  // 0: opened
    const char* refusal = "";
  };
  // The mapped identities are chosen so that a single rule decides each refusal. /fifo, /lib and
  // /link.so come with matching identities, leaving only their type to refuse. /host/passwd
  // carries the identity of the real /etc/passwd: if the link led out of the root, that open would
  // succeed, so ENOENT shows it stayed inside. /usr/libx.so and /link.so differ in where the link
  // stands: one in the middle of a path is followed, a final one is not.
  const Case cases[] = {
      {"/lib/libx.so", IdentityOf(library), 0},
      {"/usr/libx.so", IdentityOf(library), 0},
      {"/../../lib/libx.so", IdentityOf(library), 0},
      {"/replaced.so", old, ESTALE, "not the mapped file"},
      {"/fifo", IdentityOf(root.file("fifo")), ENOTSUP, "not a regular file"},
      {"/lib", IdentityOf(root.file("lib")), ENOTSUP, "not a regular file"},
      {"/link.so", IdentityOf(library), ENOTSUP, "not a regular file"},
      {"/host/passwd", IdentityOf("/etc/passwd"), ENOENT, "open: No such file or directory"},
      {"/absent", {}, ENOENT, "open: No such file or directory"},
  };
  for (const Case& c : cases) {
    auto fd = memgaze::OpenMappedFile(rootFd.get(), c.path, c.mapped);
    // Success counts as error 0, so one comparison covers both kinds of row.
    EXPECT_EQ(fd ? 0 : fd.status().error(), c.error) << c.path << ": " << fd.status().describe();
    if (!fd) {
      EXPECT_EQ(memgaze::RefusalText(fd.status()), c.refusal) << c.path;
      continue;
    }
    EXPECT_TRUE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC);
    // Reading all four bytes of the library tells a readable descriptor from an O_PATH one, on
    // which read fails.
    char data[4] = {};
    EXPECT_EQ(::read(fd->get(), data, sizeof data), 4) << c.path << " is open for reading";
  }
  // A character device is named, never opened.
  ScopedFd hostRoot(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  // The identity given is the device's own, so only its type can cause the refusal.
  auto device = memgaze::OpenMappedFile(hostRoot.get(), "/dev/null", IdentityOf("/dev/null"));
  EXPECT_EQ(device.status().error(), ENOTSUP);
}

TEST(MemgazeReport, ListsMatchingMappingsSymbolsAndFilesNotRead) {
  auto pattern = memgaze::Pattern::create("transaction");
  ASSERT_TRUE(pattern);
  memgaze::ReportInput input;
  input.pid = 77;
  input.command = "db";
  // The input holds a pointer to the pattern, which therefore has to outlive both RenderReport
  // calls.
  input.pattern = &*pattern;
  // The first two mappings match by path and both are listed, though they belong to one file.
  // /usr/bin/db does not match and the last mapping has no path, which leaves the total at 2.
  input.maps = {
      {0x1000, 0x2000, true, true, 0, 8, 1, 5, "/usr/lib/libtransaction.so"},
      {0x2000, 0x3000, true, false, 0x1000, 8, 1, 5, "/usr/lib/libtransaction.so"},
      {0x4000, 0x5000, true, true, 0, 8, 1, 6, "/usr/bin/db"},
      {0x6000, 0x7000, true, false, 0, 0, 0, 0, ""},
  };
  // The second symbol's name contains a line break followed by text shaped like another symbol
  // line. Quoted, the break becomes \x0a and the entry stays on one line.
  input.symbols.symbols = {
      {0x1100, 64, STT_FUNC, "transaction_begin", "/usr/lib/libtransaction.so"},
      {0x4010, 8, STT_OBJECT, "g_transaction\nsymbol 0x0 forged", "/usr/bin/db"},
  };
  input.symbols.notRead = {{"/dev/transaction\n(deleted)", "lstat: No such file or directory"}};
  EXPECT_EQ(
      memgaze::RenderReport(input),
      "memgaze 77 \"db\" addresses matching \"transaction\" (POSIX extended regular expression)\n"
      "mapping 0x0000000000001000-0x0000000000002000 offset 0x0000000000000000 "
      "\"/usr/lib/libtransaction.so\"\n"
      "mapping 0x0000000000002000-0x0000000000003000 offset 0x0000000000001000 "
      "\"/usr/lib/libtransaction.so\"\n"
      "symbol 0x0000000000001100 size 64 func \"transaction_begin\" in \"/usr/lib/libtransaction.so\"\n"
      "symbol 0x0000000000004010 size 8 object \"g_transaction\\x0asymbol 0x0 forged\" in \"/usr/bin/db\"\n"
      "not read \"/dev/transaction\\x0a(deleted)\": lstat: No such file or directory\n"
      "totals: mappings 2, symbols 2, files not read 1\n");

  // The same input is rendered again without findings: the totals line remains, with zeros, and
  // the exit line comes before it.
  input.maps.clear();
  input.symbols = {};
  input.exited = true;
  EXPECT_EQ(memgaze::RenderReport(input),
            "memgaze 77 \"db\" addresses matching \"transaction\" (POSIX extended regular expression)\n"
            "process 77 exited\n"
            "totals: mappings 0, symbols 0, files not read 0\n");
}

}  // namespace
