/*
 * Checks what a failed assertion leaves behind: the formatted message, the annotation record that
 * holds its address, the log line and the SIGABRT. The first two tests call SetAssertionMessage in
 * this process and read the text back, so they leave the process-wide message filled. The death
 * test and the fork test run HV_ASSERT for real in a child process. In the fork test two pipes tie
 * the processes together: one holds the child back until it is traced, the other carries its
 * stderr to the parent.
 */
#include "core/Assert.h"

#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/sys/CrashAnnotation.h"
#include "tests/support/TestSupport.h"

namespace {

TEST(Assert, RecordsTheMessageInTheCrashAnnotation) {
  SetAssertionMessage("Function", "File.cpp", 12, "%s: nil sampleStore", "sampleStore");
  const sys::CrashAnnotation& record = sys::TheCrashAnnotation();
  EXPECT_EQ(record.words[0], sys::kCrashAnnotationVersion);
  ASSERT_NE(record.words[1], 0u);
  EXPECT_STREQ(reinterpret_cast<const char*>(record.words[1]),
               "Assertion Failed Function File.cpp:12 sampleStore: nil sampleStore");
  for (int i = 2; i < 8; ++i) EXPECT_EQ(record.words[i], 0u);
}

TEST(Assert, CutsALongReasonToTheBuffer) {
  std::string reason(3000, 'r');
  SetAssertionMessage("F", "f.cpp", 1, "%s", reason.c_str());
  std::string recorded = AssertionMessage();
  // The buffer also holds the terminating NUL, so of the 3000 letters only what fits in
  // kAssertionMessageSize - 1 characters after the prefix is kept.
  EXPECT_EQ(recorded.size(), kAssertionMessageSize - 1);
  EXPECT_EQ(recorded.rfind("Assertion Failed F f.cpp:1 r", 0), 0u);
}

TEST(AssertDeathTest, AbortsAfterLoggingTheReason) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        gLogToStderr = 1;
        HV_ASSERT(1 + 1 == 3, "%s: arithmetic broke", "1 + 1 == 3");
      },
      ::testing::KilledBySignal(SIGABRT), "1 \\+ 1 == 3: arithmetic broke");
}

}  // namespace

namespace {

// Reads count bytes at address in another process.
bool ReadRemote(pid_t pid, std::uintptr_t address, void* out, std::size_t count) {
  struct iovec local = {out, count};
  struct iovec remote = {reinterpret_cast<void*>(address), count};
  // A partial transfer returns fewer bytes than asked for and counts as a failure.
  return ::process_vm_readv(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(count);
}

// The crash collector's view: a traced child that fails an assertion is held
// at its SIGABRT, and its annotation record is read from its memory.
TEST(Assert, ADyingProcessCarriesItsAnnotation) {
  if (::geteuid() != 0) HV_SKIP_OR_FAIL("reading another process's memory needs ptrace");
  int go[2], err[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(err), 0);
  std::fflush(nullptr);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(err[1], 2);
    // The child waits here until the parent has seized it. Without this gate it could abort before
    // the trace is in place and leave nothing to read.
    char byte;
    (void)!::read(go[0], &byte, 1);
    gLogToStderr = 1;
    std::string reason(2000, 'z');
    HV_ASSERT(false, "%s: %s", "false", reason.c_str());
  }
  ::close(err[1]);
  ASSERT_EQ(::ptrace(PTRACE_SEIZE, child, nullptr, nullptr), 0) << std::strerror(errno);
  ASSERT_EQ(::write(go[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSTOPPED(status));
  EXPECT_EQ(WSTOPSIG(status), SIGABRT);

  sys::CrashAnnotation record{};
  // The record's address in this process is also right for the child, because fork copies the
  // address space layout.
  ASSERT_TRUE(ReadRemote(child, reinterpret_cast<std::uintptr_t>(&sys::TheCrashAnnotation()), &record,
                         sizeof record));
  EXPECT_EQ(record.words[0], sys::kCrashAnnotationVersion);
  std::string message(kAssertionMessageSize, '\0');
  ASSERT_TRUE(
      ReadRemote(child, static_cast<std::uintptr_t>(record.words[1]), message.data(), message.size()));
  message.resize(std::strlen(message.c_str()));
  EXPECT_EQ(message.rfind("Assertion Failed ", 0), 0u) << message.substr(0, 80);
  EXPECT_EQ(message.size(), kAssertionMessageSize - 1);

  // The signal passed to the detach is delivered to the child. With 0 here the held SIGABRT would
  // be dropped.
  ASSERT_EQ(::ptrace(PTRACE_DETACH, child, nullptr, reinterpret_cast<void*>(SIGABRT)), 0);
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT);
  std::string logged;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(err[0], buffer, sizeof buffer)) > 0) logged.append(buffer, static_cast<std::size_t>(n));
  EXPECT_NE(logged.find("false: zzzz"), std::string::npos) << logged.substr(0, 200);
  ::close(err[0]);
  ::close(go[0]);
  ::close(go[1]);
}

}  // namespace
