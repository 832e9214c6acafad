/*
 * Checks how a client decides whether to deal with a collector and how the collector's answers
 * come back as errno values. The first two tests work out the expected result from the effective
 * user, so they hold both for root and for other users. The third swaps the connection for a
 * scripted collector or a failing connector.
 */
#include "platform/qorrin/QorrinClient.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/ScriptedCollector.h"
#include "tests/support/TestSupport.h"

namespace {

using testing_microkestroms::CollectorStep;
using testing_microkestroms::ScriptedCollector;

TEST(QorrinClient, TheRendezvousDirectoryMustBeRootsAlone) {
  struct Case {
    const char* name;
    mode_t mode;
    bool symlink;
  };
  // Made by the test's own user: only root running the test owns them, and
  // then only the 0700 real directory passes.
  const Case cases[] = {
      {"0700", 0700, false}, {"0755", 0755, false}, {"0770", 0770, false}, {"a link to 0700", 0700, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const std::string real = dir.file("real");
    ASSERT_EQ(mkdir(real.c_str(), c.mode), 0);
    // mkdir's mode is reduced by the umask: 0770 under a umask of 022 would become 0750. chmod
    // sets the exact mode the case names.
    ASSERT_EQ(chmod(real.c_str(), c.mode), 0);
    std::string rendezvous = real;
    if (c.symlink) {
      rendezvous = dir.file("link");
      ASSERT_EQ(symlink(real.c_str(), rendezvous.c_str()), 0);
    }
    // The argument is the path of the collector's socket, and it is the directory holding it that
    // is checked.
    Status checked = qorrin::CheckRendezvousDirectory(rendezvous + "/collector");
    const bool trusted = geteuid() == 0 && c.mode == 0700 && !c.symlink;
    EXPECT_EQ(checked.ok(), trusted) << checked.describe();
    if (!trusted) {
      EXPECT_EQ(checked.error(), EPERM);
    }
    // Connecting checks the directory first: nothing listens there anyway.
    EXPECT_FALSE(qorrin::ConnectToCollector(rendezvous + "/collector").ok());
  }
}

// Both ends of the pair belong to this process, so the peer's user is the one running the test.
TEST(QorrinClient, OnlyARootPeerIsTrusted) {
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  ScopedFd a(ends[0]), b(ends[1]);
  Status checked = qorrin::CheckCollectorPeer(a.get());
  EXPECT_EQ(checked.ok(), geteuid() == 0) << checked.describe();
  EXPECT_FALSE(qorrin::CheckCollectorPeer(-1).ok());
}

TEST(QorrinClient, PresenceAndCopyFollowTheCollectorsAnswers) {
  struct Case {
    const char* name;
    std::vector<CollectorStep> script;
    bool answers;
    bool present;
    int copied;
  };
  // A collector that closes after a chunk without a final step yields EIO, while an error in the
  // final step is passed on as it is.
  const Case cases[] = {
      {"answers and copies", {CollectorStep::Final()}, true, true, 0},
      {"answers, copy fails", {CollectorStep::Final(ENOSPC)}, true, true, ENOSPC},
      {"silent", {CollectorStep::Final()}, false, false, 0},
      {"dies mid-copy", {CollectorStep::Chunk({1, 2}), CollectorStep::Close()}, true, true, EIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedCollector collector(c.script, c.answers);
    auto library = collector.library();
    EXPECT_EQ(library->present(), c.present);
    // A silent collector is tested for presence alone, so its copied value is not compared.
    if (!c.answers) continue;
    testsupport::TempDir dir;
    ScopedFd file(open(dir.file("copy").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    zelq::Dictionary request;
    request.setUint64("time", 5);
    EXPECT_EQ(library->copyMicrokestromsToFile(request, file.get()), c.copied);
    // The copy shows up as the single recorded request, although present() was called before it.
    ASSERT_EQ(collector.requests().size(), 1u);
    EXPECT_EQ(collector.requests()[0].uint64("time"), 5u);
  }
  // No collector at all.
  auto nobody = qorrin::Library::createWithConnector(
      [] { return StatusOr<ScopedFd>(Status::Error("connect", "", ENOENT)); });
  // The connector fails on every call. Presence turns that into false, and the copy hands on the
  // connector's own ENOENT.
  EXPECT_FALSE(nobody->present());
  EXPECT_EQ(nobody->copyMicrokestromsToFile({}, 1), ENOENT);
}

}  // namespace
