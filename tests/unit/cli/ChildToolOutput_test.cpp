/*
 * Checks ReadChildOutput against real forked children whose output arrives over two pipes, and
 * GetMaxProcs against the kernel's own figure. StartChild hands back the read ends, and
 * ReadChildOutput takes them over: the tests probe the descriptors afterwards to see that they
 * were closed, and do not close them themselves.
 */
#include "cli/ChildToolOutput.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

namespace {

// Forks a child running body with its standard output and error on pipes.
struct Child {
  pid_t pid;
  int out;
  int err;
};

// The parent drops its copies of the write ends, since a reader meets end of file only when no
// process holds one open. The child leaves through _exit, so it never returns into the test
// runner.
Child StartChild(const std::function<void()>& body) {
  int out[2], err[2];
  EXPECT_EQ(::pipe(out), 0);
  EXPECT_EQ(::pipe(err), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::close(out[0]);
    ::close(err[0]);
    ::close(out[1]);
    ::close(err[1]);
    body();
    ::_exit(0);
  }
  ::close(out[1]);
  ::close(err[1]);
  return {pid, out[0], err[0]};
}

// A pipe may take only part of a large text, so this goes on from where the last write stopped and
// gives up on an error.
void WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

TEST(ReadChildOutput, CollectsBothStreams) {
  struct Case {
    const char* name;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"5000 bytes on standard output", std::string(5000, 'o'), ""},
      {"standard error only", "", "only errors\n"},
      {"no output", "", ""},
  };
  for (const Case& c : cases) {
    Child child = StartChild([&] {
      WriteAll(1, c.out);
      WriteAll(2, c.err);
    });
    std::string output;
    EXPECT_EQ(ReadChildOutput(child.pid, child.out, child.err, output),
              static_cast<std::int64_t>(c.out.size() + c.err.size()))
        << c.name;
    EXPECT_EQ(output, c.out + c.err) << c.name;
    // F_GETFD fails with -1 on a closed descriptor, which shows that the reader closed the pipe.
    EXPECT_EQ(::fcntl(child.out, F_GETFD), -1) << "descriptor left open: " << c.name;
  }
}

TEST(ReadChildOutput, KeepsANulByteAsText) {
  // The explicit length keeps the text after the NUL: 6 + 1 + 5 = 12 bytes.
  Child child = StartChild([] { WriteAll(1, std::string("before\0after", 12)); });
  std::string output;
  // The result counts the 12 bytes read, while the text has 13 characters, as the NUL becomes a
  // backslash and a 0.
  EXPECT_EQ(ReadChildOutput(child.pid, child.out, child.err, output), 12);
  EXPECT_EQ(output, "before\\0after");
}

TEST(ReadChildOutput, ABackgroundGrandchildHoldingThePipeDoesNotHangIt) {
  int grandchildPipe[2];
  ASSERT_EQ(::pipe(grandchildPipe), 0);
  Child child = StartChild([&] {
    WriteAll(1, "parent done\n");
    pid_t grandchild = ::fork();
    if (grandchild == 0) {
      ::close(grandchildPipe[0]);
      ::sleep(20);  // keeps standard output and error open
      ::_exit(0);
    }
    // The grandchild's pid travels over a pipe of its own, so the test can kill the sleeper
    // without mixing the number into the output under test.
    WriteAll(grandchildPipe[1], std::to_string(grandchild));
  });
  ::close(grandchildPipe[1]);
  std::string output;
  EXPECT_EQ(ReadChildOutput(child.pid, child.out, child.err, output), 12);
  EXPECT_EQ(output, "parent done\n");
  char buffer[32] = {};
  ASSERT_GT(::read(grandchildPipe[0], buffer, sizeof buffer - 1), 0);
  ::kill(std::atoi(buffer), SIGKILL);
  ::close(grandchildPipe[0]);
}

TEST(ReadChildOutput, RefusesAPidThatIsNotAChild) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string output;
  // The pid is refused with a count of 0, yet both descriptors are still closed.
  EXPECT_EQ(ReadChildOutput(0, fds[0], fds[1], output), 0);
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);
  EXPECT_EQ(::fcntl(fds[1], F_GETFD), -1);
}

TEST(GetMaxProcs, ReadsTheKernelLimit) {
  std::ifstream limit("/proc/sys/kernel/pid_max");
  std::int32_t expected = 0;
  limit >> expected;
  EXPECT_EQ(GetMaxProcs(), expected);
}

}  // namespace
