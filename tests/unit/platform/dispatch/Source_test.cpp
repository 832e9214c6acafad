/*
 * Drives timer, process-exit and pipe-read sources through the life they share: create, set
 * handlers, resume, receive events, cancel. A source delivers nothing before resume(), runs its
 * event handler on its target queue, and runs its cancel handler once after cancel(), behind any
 * event handler still running. Handlers report through semaphores, usually held by shared pointer
 * so that they stay valid for as long as a handler does. Checks that something does not happen
 * wait briefly and expect a timeout.
 */
#include "platform/dispatch/Source.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/sys/ScopedFd.h"

namespace dispatch {
namespace {

using namespace std::chrono_literals;

// Generous bound for things that must happen; only reached when they never do.
Time Soon() {
  return After(5s);
}
// How long to watch for something that must not happen.
Time Briefly() {
  // Each such check costs this much time even when the test passes, so it is kept far shorter than
  // Soon().
  return After(50ms);
}

// Owns both ends, so a test can close either one early with reset() and the rest are closed on
// scope exit.
struct Pipe {
  ScopedFd read, write;
  static Pipe Make() {
    int fds[2];
    // Non-blocking ends let a read handler drain the pipe until read() fails, instead of getting
    // stuck on its queue.
    EXPECT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    return Pipe{ScopedFd(fds[0]), ScopedFd(fds[1])};
  }
};

TEST(TimerSource, FiresOnceOnItsQueueAtItsTime) {
  auto queue = Queue::createSerial("test.timer", Qos::kDefault);
  // Fixed before the timer exists, so the handler's own clock reading can be compared with it.
  Time when = After(15ms);
  auto timer = TimerSource::createOneShot(queue, when);
  ASSERT_TRUE(timer);
  Semaphore fired(0);
  Time firedAt = 0;
  bool onQueue = false;
  // The locals are written on the queue and read here only after fired has been waited for.
  timer->setEventHandler([&] {
    firedAt = Now();
    onQueue = queue->isCurrent();
    fired.signal();
  });
  EXPECT_FALSE(fired.wait(After(5ms))) << "a suspended timer fired";
  timer->resume();
  ASSERT_TRUE(fired.wait(Soon()));
  EXPECT_GE(firedAt, when);
  EXPECT_TRUE(onQueue);
  EXPECT_FALSE(fired.wait(Briefly())) << "a one-shot timer fired twice";
  timer->cancel();
}

// A time that has already come fires as soon as the timer is resumed, while kForever and a distant
// time stay silent.
TEST(TimerSource, DueTimesThatFireAndThatDoNot) {
  struct Case {
    const char* name;
    Time when;
    bool fires;
  };
  // Time counts nanoseconds, so the "past" row lies one millisecond back.
  for (const auto& c : {Case{"now", kNow, true}, Case{"past", Now() - 1'000'000, true},
                        Case{"forever", kForever, false}, Case{"later", After(1h), false}}) {
    auto timer = TimerSource::createOneShot(Queue::Global(Qos::kDefault), c.when);
    ASSERT_TRUE(timer) << c.name;
    auto fired = Semaphore::create(0);
    timer->setEventHandler([fired] { fired->signal(); });
    timer->resume();
    // The wait's result must equal the row's flag. Rows that should stay silent use the short
    // bound, so a pass does not take the full five seconds.
    EXPECT_EQ(fired->wait(c.fires ? Soon() : Briefly()), c.fires) << c.name;
    timer->cancel();
  }
}

// setTime() works in all three situations: it replaces a time still pending, arms a one-shot timer
// again after it fired, and can move the next event out of reach.
TEST(TimerSource, SetTimeRearms) {
  auto timer = TimerSource::createOneShot(Queue::Global(Qos::kUtility), After(1h));
  auto fired = Semaphore::create(0);
  timer->setEventHandler([fired] { fired->signal(); });
  timer->resume();
  timer->setTime(After(10ms));  // sooner than before: the hour no longer counts
  ASSERT_TRUE(fired->wait(Soon()));
  timer->setTime(After(10ms));  // fired already: arms once more
  ASSERT_TRUE(fired->wait(Soon()));
  timer->setTime(After(1h));
  EXPECT_FALSE(fired->wait(Briefly()));
  timer->cancel();
}

// The timer's handler goes to the same queue that the blockers fill, and only that handler
// releases them, so the queue must find a thread for it beyond the 64 that are stuck.
TEST(TimerSource, FiresWhileManyGlobalHandlersBlock) {
  constexpr int kBlockers = 64;
  auto& queue = Queue::Global(Qos::kUserInitiated, true);
  auto started = Semaphore::create(0);
  auto release = Semaphore::create(0);
  for (int i = 0; i < kBlockers; ++i) {
    queue->async([=] {
      started->signal();
      release->wait(After(10s));  // blocks until the timer's handler ends it
    });
  }
  // All blockers must be running before the timer is made, or the handler might simply be served
  // by a free thread.
  for (int i = 0; i < kBlockers; ++i) ASSERT_TRUE(started->wait(Soon()));
  auto timer = TimerSource::createOneShot(queue, After(10ms));
  auto fired = Semaphore::create(0);
  timer->setEventHandler([=] {
    fired->signal();
    for (int i = 0; i < kBlockers; ++i) release->signal();
  });
  timer->resume();
  EXPECT_TRUE(fired->wait(Soon()));
  timer->cancel();
}

// Holds the first event at the gate while five more are requested. Those five must lead to a
// single further call once the first returns, two calls in total.
TEST(Source, EventsDuringAHandlerCoalesceIntoOneMore) {
  // On a concurrent queue, so only the source itself can keep two events apart.
  auto timer = TimerSource::createOneShot(Queue::Global(Qos::kDefault), kForever);
  auto entered = Semaphore::create(0);
  auto gate = Semaphore::create(0);
  auto running = std::make_shared<std::atomic<int>>(0);
  auto events = std::make_shared<std::atomic<int>>(0);
  auto overlapped = std::make_shared<std::atomic<bool>>(false);
  timer->setEventHandler([=] {
    if (running->fetch_add(1) != 0) *overlapped = true;
    // fetch_add() returns the old count, so n is 1 for the first event, and only that one stops at
    // the gate.
    int n = events->fetch_add(1) + 1;
    entered->signal();
    if (n == 1) gate->wait(Soon());
    running->fetch_sub(1);
  });
  timer->resume();
  // The timer was created with kForever, so this call causes the first event and the test decides
  // when it starts.
  timer->setTime(kNow);
  ASSERT_TRUE(entered->wait(Soon()));
  for (int i = 0; i < 5; ++i) timer->setTime(kNow);  // all while the first event runs
  EXPECT_FALSE(entered->wait(Briefly())) << "a second event ran while the first was running";
  gate->signal();
  ASSERT_TRUE(entered->wait(Soon()));
  // The second event passes the gate freely, so a third would show up within this wait.
  EXPECT_FALSE(entered->wait(Briefly())) << "the events were not coalesced into one";
  EXPECT_EQ(events->load(), 2);
  EXPECT_FALSE(overlapped->load());
  timer->cancel();
}

// Keeps the event handler blocked across cancel() to show the order: cancel() returns at once, the
// running handler finishes, and then the cancel handler runs.
TEST(Source, CancelDoesNotWaitAndItsHandlerRunsAfterQueuedWork) {
  auto queue = Queue::Global(Qos::kDefault);
  auto timer = TimerSource::createOneShot(queue, kNow);
  auto entered = Semaphore::create(0);
  auto gate = Semaphore::create(0);
  auto handlerDone = std::make_shared<std::atomic<bool>>(false);
  // Three values tell the outcomes apart: -1 if the cancel handler never ran, 0 if it ran before
  // the event handler finished, 1 if it ran after.
  auto cancelSawHandlerDone = std::make_shared<std::atomic<int>>(-1);
  auto cancelled = Semaphore::create(0);
  timer->setEventHandler([=] {
    entered->signal();
    gate->wait(Soon());
    *handlerDone = true;
  });
  timer->setCancelHandler([=] {
    *cancelSawHandlerDone = handlerDone->load() ? 1 : 0;
    cancelled->signal();
  });
  timer->resume();
  ASSERT_TRUE(entered->wait(Soon()));
  timer->cancel();  // returns although the handler is still blocked
  EXPECT_TRUE(timer->isCancelled());
  // The last check of the test relies on this request being ignored: entered must not be signalled
  // again.
  timer->setTime(kNow);  // no events after cancel
  EXPECT_FALSE(cancelled->wait(Briefly())) << "the cancel handler overtook the running handler";
  gate->signal();
  ASSERT_TRUE(cancelled->wait(Soon()));
  EXPECT_EQ(cancelSawHandlerDone->load(), 1);
  EXPECT_FALSE(entered->wait(Briefly()));
}

// The source and its event handler refer to each other, so plain reference counting would never
// free them. The token's count reveals whether cancelling drops both handlers.
TEST(Source, ReleasesItsHandlersAfterCancelAndLivesUntilThen) {
  auto queue = Queue::createSerial("test.lifetime", Qos::kDefault);
  auto fired = Semaphore::create(0);
  auto cancelled = Semaphore::create(0);
  // Naming token in a handler is what makes [=] copy it. With both handlers set, the count is
  // three: this variable and one copy in each.
  auto token = std::make_shared<int>(0);  // held by the handlers only
  {
    auto timer = TimerSource::createOneShot(queue, After(10ms));
    // The handler holds its own source, the usual way a handler cancels it.
    timer->setEventHandler([=] {
      (void)token;
      fired->signal();
      // The handler's copy of the pointer is the only one the test still has by then, since the
      // block that declared timer has ended.
      timer->cancel();
    });
    timer->setCancelHandler([=] {
      (void)token;
      cancelled->signal();
    });
    timer->resume();
  }
  ASSERT_TRUE(fired->wait(Soon())) << "a resumed source died with its owner's reference";
  ASSERT_TRUE(cancelled->wait(Soon()));
  // The cancel handler signals while it is still running. An empty sync() on the same serial queue
  // waits for that piece of work to end before the count is read.
  queue->sync([] {});
  // Released handlers break the cycle through the source they hold.
  EXPECT_EQ(token.use_count(), 1) << "the handlers were kept after cancel";
}

// The timer is due the moment it is resumed, yet the earlier cancel() wins: only the cancel
// handler runs.
TEST(Source, CancelBeforeResumeStillRunsTheCancelHandler) {
  auto timer = TimerSource::createOneShot(Queue::Global(Qos::kDefault), kNow);
  auto fired = Semaphore::create(0);
  auto cancelled = Semaphore::create(0);
  timer->setEventHandler([=] { fired->signal(); });
  timer->setCancelHandler([=] { cancelled->signal(); });
  timer->cancel();
  timer->resume();
  EXPECT_TRUE(cancelled->wait(Soon()));
  EXPECT_FALSE(fired->wait(Briefly()));
}

// A child that exits when its end of the pipe is closed.
pid_t StartChildWaitingFor(Pipe& pipe) {
  // Returns the child's pid to the parent, or -1 if the fork failed, which the caller has to
  // check.
  pid_t pid = fork();
  if (pid == 0) {
    char byte;
    // The child inherited the write end as well. End of file comes only when every copy is closed,
    // so with its own still open it would wait for ever.
    pipe.write.reset();
    // Clears O_NONBLOCK, so the read below blocks until the parent closes its end instead of
    // failing at once.
    fcntl(pipe.read.get(), F_SETFL, 0);
    (void)!read(pipe.read.get(), &byte, 1);
    // _exit() skips the exit handlers and buffered output copied from the test runner. The status
    // 7 is what the parent looks for later.
    _exit(7);
  }
  return pid;
}

// The exit is under the test's control: the child lives until the parent's write end closes. This
// allows one check for silence before the exit and one for the event after it.
TEST(ProcessExitSource, FiresWhenTheProcessExitsAndNeverReaps) {
  Pipe pipe = Pipe::Make();
  pid_t child = StartChildWaitingFor(pipe);
  ASSERT_GT(child, 0);
  pipe.read.reset();
  auto source = ProcessExitSource::create(child, Queue::Global(Qos::kUserInitiated, true));
  ASSERT_TRUE(source);
  EXPECT_EQ(source->pid(), child);
  auto fired = Semaphore::create(0);
  source->setEventHandler([fired] { fired->signal(); });
  source->resume();
  EXPECT_FALSE(fired->wait(Briefly())) << "fired while the child lives";
  // Closes the last write end, so the child's read() returns and the child exits.
  pipe.write.reset();
  ASSERT_TRUE(fired->wait(Soon()));
  int status = 0;
  // waitpid() can return the pid only if nobody has collected the exit status yet.
  EXPECT_EQ(waitpid(child, &status, 0), child) << "the source reaped the child";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7);
  EXPECT_FALSE(fired->wait(Briefly())) << "fired twice";
  source->cancel();
}

// Covers a pid whose process is a zombie and one that has already been reaped. Creation succeeds
// in both cases, and the event arrives right after resume().
TEST(ProcessExitSource, AProcessAlreadyGoneFiresAtOnce) {
  for (bool reaped : {false, true}) {
    pid_t child = fork();
    if (child == 0) _exit(0);
    ASSERT_GT(child, 0);
    siginfo_t info{};
    // Either way the child has exited; only the zombie case leaves it to be reaped.
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | (reaped ? 0 : WNOWAIT)), 0);
    auto source = ProcessExitSource::create(child, Queue::Global(Qos::kDefault));
    ASSERT_TRUE(source) << "reaped " << reaped;
    auto fired = Semaphore::create(0);
    source->setEventHandler([fired] { fired->signal(); });
    source->resume();
    EXPECT_TRUE(fired->wait(Soon())) << "reaped " << reaped;
    source->cancel();
    if (!reaped) {
      // WNOWAIT left the zombie in place, so it is collected here, which also shows that the
      // source did not take it.
      EXPECT_EQ(waitpid(child, nullptr, 0), child);
    }
  }
}

// Zero and negative numbers address process groups or sets of processes in calls such as kill(),
// so neither can stand for one process to watch.
TEST(ProcessExitSource, RefusesPidsThatNameNoProcess) {
  for (pid_t pid : {0, -1}) {
    // Cleared for each pid, so an error left over from the round before can't satisfy the check.
    errno = 0;
    EXPECT_FALSE(ProcessExitSource::create(pid, Queue::Global(Qos::kDefault))) << pid;
    EXPECT_EQ(errno, EINVAL) << pid;
  }
}

// Reads everything the pipe has; records end of file.
struct Reader {
  std::string text;
  int calls = 0;
  int callsAfterEof = 0;
  bool eof = false;
  long estimated = 0;
};

// Sends two chunks through a pipe and then hangs up. The handler must collect every byte in order,
// notice end of file and then be left in peace.
TEST(ReadSource, DeliversAllDataThenStopsAtEndOfFile) {
  Pipe pipe = Pipe::Make();
  auto queue = Queue::createSerial("test.read", Qos::kDefault);
  auto source = ReadSource::create(pipe.read.get(), queue);
  ASSERT_TRUE(source);
  auto reader = std::make_shared<Reader>();  // touched only on queue
  auto gotData = Semaphore::create(0);
  auto gotEof = Semaphore::create(0);
  auto closed = Semaphore::create(0);
  // A plain pointer, because a shared one captured by the handler would make the source own itself
  // until it is cancelled.
  ReadSource* raw = source.get();
  int fd = pipe.read.get();
  source->setEventHandler([=] {
    ++reader->calls;
    if (reader->eof) ++reader->callsAfterEof;
    // Asked before the loop below empties the pipe. The largest answer is kept, since a call that
    // brings only end of file may report nothing.
    reader->estimated = std::max(reader->estimated, raw->estimatedBytes());
    char buffer[7];  // small, so one event takes several reads
    for (;;) {
      // The first chunk of 20 bytes takes reads of 7, 7 and 6, and then read() fails because the
      // non-blocking pipe is empty, which ends the loop. A result of 0 means that the write end is
      // closed.
      ssize_t got = read(fd, buffer, sizeof buffer);
      if (got > 0) {
        reader->text.append(buffer, static_cast<std::size_t>(got));
        continue;
      }
      if (got == 0) {
        reader->eof = true;
        gotEof->signal();
      }
      break;
    }
    // Signalled once for each call of the handler, whether it brought data or only end of file.
    gotData->signal();
  });
  // Holds pipe by reference, so the test must wait for closed before it returns.
  source->setCancelHandler([&pipe, closed] {
    pipe.read.reset();  // the descriptor may go only now
    closed->signal();
  });
  source->resume();
  EXPECT_FALSE(gotData->wait(Briefly())) << "called with nothing to read";

  std::string first = "first chunk of text\n";
  ASSERT_EQ(write(pipe.write.get(), first.data(), first.size()), static_cast<ssize_t>(first.size()));
  ASSERT_TRUE(gotData->wait(Soon()));
  std::string second(5000, 'x');
  // The first chunk has been read by now, and 5000 bytes fit in a pipe of the default size, so the
  // non-blocking write can take them all at once.
  ASSERT_EQ(write(pipe.write.get(), second.data(), second.size()), static_cast<ssize_t>(second.size()));
  pipe.write.reset();
  ASSERT_TRUE(gotEof->wait(Soon()));
  // The handler may meet end of file before the hang-up is reported, and then
  // be called once more for the hang-up; a source that kept watching a
  // descriptor at end of file would call it without end.
  (void)gotEof->wait(Briefly());
  EXPECT_FALSE(gotEof->wait(Briefly())) << "still called after end of file";

  source->cancel();
  ASSERT_TRUE(closed->wait(Soon()));
  auto result = std::make_shared<Reader>();
  // Copies the record on the queue that owns it, behind any handler call still queued there.
  queue->sync([&] { *result = *reader; });
  EXPECT_EQ(result->text, first + second);
  EXPECT_LE(result->callsAfterEof, 1);
  EXPECT_GT(result->estimated, 0);
  EXPECT_FALSE(pipe.read.valid());
}

// The open file has a valid descriptor of a kind that epoll rejects, while -1 is no descriptor at
// all. The two errno values keep these reasons apart for the caller.
TEST(ReadSource, RefusesDescriptorsEpollCannotWatch) {
  ScopedFd file(open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(file);
  struct Case {
    const char* name;
    int fd;
    int error;
  };
  for (const auto& c : {Case{"regular file", file.get(), EPERM}, Case{"negative", -1, EBADF}}) {
    errno = 0;
    EXPECT_FALSE(ReadSource::create(c.fd, Queue::Global(Qos::kDefault))) << c.name;
    EXPECT_EQ(errno, c.error) << c.name;
  }
}

}  // namespace
}  // namespace dispatch
