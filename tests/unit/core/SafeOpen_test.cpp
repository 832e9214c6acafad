/*
 * Checks that SafeOpen opens or creates only a plain file with the expected owner and mode, and
 * that StreamOwningFd passes a descriptor on without leaking it. Most refusals are run with
 * O_TRUNC set, so contents that survive show that nothing was emptied before the checks were done.
 * Results are read from the descriptor and errno, and then from the file itself. One test races a
 * second thread that keeps replacing the file under the same name.
 */
#include "core/SafeOpen.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

namespace {

using testsupport::TempDir;

constexpr int kWriteCreate = O_WRONLY | O_CREAT | O_TRUNC;

TEST(SafeOpen, CreatesAMissingFileWithTheMode) {
  TempDir dir;
  // The umask is fixed so that 0644 comes out whole. One of 077, for instance, could cut it to
  // 0600. It is put back before the first assertion that could leave the test.
  mode_t old = ::umask(022);
  int fd = SafeOpen(dir.file("new").c_str(), O_WRONLY | O_CREAT, ::geteuid(), 0644);
  ::umask(old);
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(::fstat(fd, &st), 0);
  // The mask drops the file type bits and keeps the permissions together with the setuid, setgid
  // and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_FALSE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
  ::close(fd);
}

TEST(SafeOpen, TruncatesAnExistingFileOnlyWhenAsked) {
  TempDir dir;
  std::string path = dir.file("report");
  ASSERT_TRUE(testsupport::WriteFile(path, "old contents", 0644));
  int fd = SafeOpen(path.c_str(), O_WRONLY | O_CREAT, ::geteuid(), 0644);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(testsupport::ReadFile(path), "old contents");
  fd = SafeOpen(path.c_str(), kWriteCreate, ::geteuid(), 0644);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(testsupport::ReadFile(path), "");
}

// One obstacle: prepare builds it at the path to be opened, and the open must then fail with
// exactly expectedErrno.
struct Refusal {
  const char* name;
  std::function<void(const TempDir&, const std::string& path)> prepare;
  int flags;
  int expectedErrno;
};

class SafeOpenRefuses : public ::testing::TestWithParam<Refusal> {};

TEST_P(SafeOpenRefuses, LeavesTheFileAlone) {
  TempDir dir;
  std::string path = dir.file("target");
  GetParam().prepare(dir, path);
  errno = 0;
  int fd = SafeOpen(path.c_str(), GetParam().flags, ::geteuid(), 0644);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(errno, GetParam().expectedErrno);
  if (fd >= 0) ::close(fd);
  // Only the cases that link to another file create the victim. Its text must survive, as an open
  // that followed the link with O_TRUNC would have emptied it.
  if (::access(dir.file("victim").c_str(), F_OK) == 0) {
    EXPECT_EQ(testsupport::ReadFile(dir.file("victim")), "keep");
  }
}

void MakeVictim(const TempDir& dir) {
  testsupport::WriteFile(dir.file("victim"), "keep", 0644);
}

// Links in the last component give ELOOP. An existing entry that fails a check gives EPERM: a
// second hard link, mode 0600 where 0644 is asked for, or a directory. The last two cases end in
// the ordinary errors for O_EXCL and for a missing file.
INSTANTIATE_TEST_SUITE_P(
    Cases, SafeOpenRefuses,
    ::testing::Values(
        Refusal{"SymbolicLink",
                [](const TempDir& dir, const std::string& path) {
                  MakeVictim(dir);
                  ASSERT_EQ(::symlink(dir.file("victim").c_str(), path.c_str()), 0);
                },
                kWriteCreate, ELOOP},
        Refusal{"DanglingLink",
                [](const TempDir& dir, const std::string& path) {
                  ASSERT_EQ(::symlink(dir.file("nowhere").c_str(), path.c_str()), 0);
                },
                kWriteCreate, ELOOP},
        Refusal{"HardLink",
                [](const TempDir& dir, const std::string& path) {
                  MakeVictim(dir);
                  ASSERT_EQ(::link(dir.file("victim").c_str(), path.c_str()), 0);
                },
                kWriteCreate, EPERM},
        Refusal{"WrongMode",
                [](const TempDir&, const std::string& path) { testsupport::WriteFile(path, "keep", 0600); },
                kWriteCreate, EPERM},
        Refusal{"Directory", [](const TempDir&, const std::string& path) { ::mkdir(path.c_str(), 0755); },
                kWriteCreate, EPERM},
        Refusal{"ExclusiveOnExisting",
                [](const TempDir&, const std::string& path) { testsupport::WriteFile(path, "keep", 0644); },
                kWriteCreate | O_EXCL, EEXIST},
        Refusal{"MissingWithoutCreate", [](const TempDir&, const std::string&) {}, O_WRONLY, ENOENT}),

    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

// The report itself is a plain file that would pass, so the refusal comes from the linked
// directory alone.
TEST(SafeOpen, NoLinksFlagRefusesALinkedParentDirectory) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("real").c_str(), 0755), 0);
  ASSERT_TRUE(testsupport::WriteFile(dir.file("real/report"), "keep", 0644));
  ASSERT_EQ(::symlink(dir.file("real").c_str(), dir.file("linked").c_str()), 0);
  std::string throughLink = dir.file("linked/report");
  int fd = SafeOpen(throughLink.c_str(), kWriteCreate | kOpenNoSymlinksInPath, ::geteuid(), 0644);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(testsupport::ReadFile(dir.file("real/report")), "keep");
  // Without the flag a link in a parent is allowed; only the last component matters.
  fd = SafeOpen(throughLink.c_str(), O_WRONLY, ::geteuid(), 0644);
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
}

// Root is needed to give the file away. Owner 1234 is then checked against the expected owner 0.
TEST(SafeOpen, RefusesAnotherOwner) {
  HV_REQUIRE_ROOT();
  TempDir dir;
  std::string path = dir.file("owned");
  ASSERT_TRUE(testsupport::WriteFile(path, "keep", 0644));
  ASSERT_EQ(::chown(path.c_str(), 1234, 1234), 0);
  EXPECT_EQ(SafeOpen(path.c_str(), kWriteCreate, 0, 0644), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(testsupport::ReadFile(path), "keep");
}

// A racing thread keeps swapping a FIFO and a regular file over the name: no
// call may block on the FIFO or hand it back.
TEST(SafeOpen, NeverBlocksOnOrReturnsASwappedInFifo) {
  TempDir dir;
  std::string path = dir.file("report");
  std::string fifo = dir.file("fifo");
  std::string file = dir.file("file");
  std::atomic<bool> stop{false};
  // Each rename replaces the name in one step, so after the first one the name always holds either
  // a FIFO or a file. The chmod undoes the umask, leaving the FIFO with the mode SafeOpen expects,
  // so its type is what must get it refused. Nothing ever reads the FIFO, so a blocking open for
  // writing would hang the test.
  std::thread swapper([&] {
    while (!stop.load()) {
      ::mkfifo(fifo.c_str(), 0644);
      ::chmod(fifo.c_str(), 0644);
      ::rename(fifo.c_str(), path.c_str());
      testsupport::WriteFile(file, "", 0644);
      ::rename(file.c_str(), path.c_str());
    }
  });
  int opened = 0;
  for (int i = 0; i < 3000; ++i) {
    int fd = SafeOpen(path.c_str(), kWriteCreate, ::geteuid(), 0644);
    // A refusal is a valid outcome of the race. Only a descriptor that was handed back has to be a
    // regular file.
    if (fd < 0) continue;
    struct stat st;
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    ++opened;
    ::close(fd);
  }
  stop = true;
  // The thread must be finished before the same two names are used again below.
  swapper.join();
  // How many of the racing calls won is up to the scheduler; once the name
  // holds a plain file again it opens.
  (void)opened;
  testsupport::WriteFile(file, "", 0644);
  ASSERT_EQ(::rename(file.c_str(), path.c_str()), 0);
  int fd = SafeOpen(path.c_str(), kWriteCreate, ::geteuid(), 0644);
  EXPECT_GE(fd, 0) << std::strerror(errno);
  if (fd >= 0) ::close(fd);
}

// The stream takes the descriptor over; when fdopen refuses it, the
// descriptor must not leak and the caller must still see why.
TEST(StreamOwningFd, OwnsTheDescriptorOrClosesIt) {
  TempDir dir;
  std::string path = dir.file("stream");
  ASSERT_TRUE(testsupport::WriteFile(path, "", 0644));

  int readOnly = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(readOnly, 0);
  errno = 0;
  // fdopen rejects "w" on a read-only descriptor with EINVAL, and closing the descriptor must not
  // overwrite that errno.
  ScopedFile refused = StreamOwningFd(ScopedFd(readOnly), "w");
  EXPECT_FALSE(refused.valid());
  EXPECT_EQ(errno, EINVAL);
  // The call fails only if the number is closed. Nothing may open a descriptor in between, as it
  // could be given the same number.
  EXPECT_EQ(::fcntl(readOnly, F_GETFD), -1);

  int writable = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writable, 0);
  {
    ScopedFile stream = StreamOwningFd(ScopedFd(writable), "w");
    ASSERT_TRUE(stream.valid());
    // The stream uses the very descriptor it was given and not a duplicate, so closing the stream
    // closes it.
    EXPECT_EQ(::fileno(stream.get()), writable);
    EXPECT_GE(std::fputs("kept", stream.get()), 0);
  }
  EXPECT_EQ(::fcntl(writable, F_GETFD), -1);
  // The text may sit in the stream's buffer until the scope ends, so finding it in the file shows
  // that it was flushed on closing.
  EXPECT_EQ(testsupport::ReadFile(path), "kept");

  // An empty descriptor gives an empty stream and leaves errno alone, so the error of a failed
  // open can be passed straight through.
  errno = ENOENT;
  EXPECT_FALSE(StreamOwningFd(ScopedFd(), "w").valid());
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
