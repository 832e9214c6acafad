/*
 * Checks who holds an entitlement, first from grant text in memory and then from files on disk.
 * ParseEntitlementGrants turns lines into grants and GrantsCover matches them to a peer;
 * LoadEntitlementGrants and HasEntitlement work from the entitlements directory, where owner, mode
 * and kind of file decide what counts. The disk test needs root and a private /etc/zelq, and it
 * alters one good directory step by step, so its steps depend on their order.
 */
#include "platform/zelq/Entitlements.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "tests/support/TestSupport.h"

namespace zelq {
namespace {

PeerRecord Peer(uid_t uid, gid_t gid, std::vector<gid_t> groups = {}) {
  PeerRecord peer;
  peer.pid = 4242;
  peer.uid = uid;
  peer.gid = gid;
  peer.groups = std::move(groups);
  return peer;
}

TEST(ZelqEntitlements, GrantsCoverUidsAndGroupsOnlyOfTheirOwnName) {
  // A bad line is dropped without losing the others. The six lines for d fail in different ways:
  // no id, a trailing letter, 4294967295, which is uid_t -1, an unknown group, an unknown key and
  // no grantee at all. Blanks and tabs around the line for b do no harm, and the group may be a
  // name, as for c.
  const std::vector<EntitlementGrant> grants = ParseEntitlementGrants(
      "# operators\n"
      "\n"
      "com.quennet.private.a uid=0\n"
      "  com.quennet.private.b\tgroup=4343  \n"
      "com.quennet.private.c group=root\n"
      "com.quennet.private.d uid=\n"
      "com.quennet.private.d uid=12x\n"
      "com.quennet.private.d uid=4294967295\n"
      "com.quennet.private.d group=no-such-group-here\n"
      "com.quennet.private.d exe=/usr/bin/true\n"
      "com.quennet.private.d\n",
      "test");
  // A group grant is met by the primary gid or by a supplementary one: 4343 counts as gid and also
  // in {27, 4343}. A uid grant looks at the uid alone, so uid 1000 with gid 0 does not get a.
  struct Case {
    PeerRecord peer;
    const char* entitlement;
    bool granted;
  };
  const Case cases[] = {
      {Peer(0, 0), "com.quennet.private.a", true},
      {Peer(1000, 0), "com.quennet.private.a", false},
      {Peer(0, 0), "com.quennet.private.b", false},
      {Peer(1000, 4343), "com.quennet.private.b", true},
      {Peer(1000, 100, {27, 4343}), "com.quennet.private.b", true},
      {Peer(1000, 100, {27}), "com.quennet.private.b", false},
      {Peer(1000, 0), "com.quennet.private.c", true},
      {Peer(0, 0), "com.quennet.private.d", false},       // every line of it is malformed
      {Peer(0, 0), "com.quennet.private.a.more", false},  // names match whole
      {Peer(static_cast<uid_t>(-1), 0), "com.quennet.private.d", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GrantsCover(grants, c.peer, c.entitlement), c.granted)
        << c.entitlement << " uid " << c.peer.uid << " gid " << c.peer.gid;
  }
  EXPECT_FALSE(GrantsCover({}, Peer(0, 0), "com.quennet.private.a")) << "nobody is entitled by default";
}

// The mode is set by chmod because the umask would cut it at creation: under 022 a file meant to
// be 0664 would be 0644 and no longer test group write.
bool Plant(const std::string& path, const std::string& text, mode_t mode, uid_t owner = 0) {
  return testsupport::WriteFile(path, text) && ::chmod(path.c_str(), mode) == 0 &&
         ::chown(path.c_str(), owner, 0) == 0;
}

// Which of the planted files' entitlements a root peer holds.
std::set<std::string> Granted(const std::vector<EntitlementGrant>& grants) {
  // Gathers the names as they stand, without looking at the uid or group of the grant.
  std::set<std::string> names;
  for (const EntitlementGrant& grant : grants) names.insert(grant.entitlement);
  return names;
}

TEST(ZelqEntitlements, OnlyRootsOwnFilesInRootsOwnDirectoryGrant) {
  HV_REQUIRE_ROOT();
  testsupport::ExpectChecksPassInPrivateMounts({"/etc/zelq"}, [] {
    const std::string dir = kEntitlementsDirectory;
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    ASSERT_TRUE(Plant(dir + "/good.conf", "good uid=0\n", 0644));
    ASSERT_TRUE(Plant(dir + "/readonly.conf", "readonly uid=0\n", 0400));
    ASSERT_TRUE(Plant(dir + "/group-writable.conf", "group-writable uid=0\n", 0664));
    ASSERT_TRUE(Plant(dir + "/other-writable.conf", "other-writable uid=0\n", 0646));
    ASSERT_TRUE(Plant(dir + "/not-roots.conf", "not-roots uid=0\n", 0644, 4040));
    // The target is a good file but for its name, which lacks .conf, so "linked" could come in
    // just through link.conf.
    ASSERT_TRUE(Plant(dir + "/target", "linked uid=0\n", 0644));
    ASSERT_EQ(::symlink("target", (dir + "/link.conf").c_str()), 0);
    ASSERT_TRUE(Plant(dir + "/other.txt", "not-conf uid=0\n", 0644));
    ASSERT_EQ(::mkdir((dir + "/dir.conf").c_str(), 0755), 0);
    // Opening a FIFO to read can block until a writer comes, and none does here, so the load must
    // get past it without waiting.
    ASSERT_EQ(::mkfifo((dir + "/fifo.conf").c_str(), 0644), 0);

    EXPECT_EQ(Granted(LoadEntitlementGrants()), (std::set<std::string>{"good", "readonly"}));
    EXPECT_TRUE(HasEntitlement(Peer(0, 0), "good"));
    EXPECT_FALSE(HasEntitlement(Peer(0, 0), "linked"));

    // An unsafe directory, or one above it, makes every file in it untrusted.
    struct Unsafe {
      const char* path;
      mode_t mode;
      uid_t owner;
    };
    const Unsafe unsafe[] = {
        {"/etc/zelq/entitlements.d", 0775, 0},
        {"/etc/zelq/entitlements.d", 0755, 4040},
        {"/etc/zelq", 0777, 0},
    };
    // Each change is undone before the next, so an empty result comes from that one change. The
    // last case leaves the directory itself alone and opens up its parent.
    for (const Unsafe& u : unsafe) {
      ASSERT_EQ(::chmod(u.path, u.mode), 0);
      ASSERT_EQ(::chown(u.path, u.owner, 0), 0);
      EXPECT_TRUE(LoadEntitlementGrants().empty()) << u.path << " mode " << std::oct << u.mode;
      ASSERT_EQ(::chmod(u.path, 0755), 0);
      ASSERT_EQ(::chown(u.path, 0, 0), 0);
    }
    // The renamed directory keeps its good files, so the link in its old place is the one thing
    // that can empty the result. Removing the link then leaves no directory, which gives no grants
    // either.
    ASSERT_EQ(::rename(dir.c_str(), "/etc/zelq/real"), 0);
    ASSERT_EQ(::symlink("real", dir.c_str()), 0);
    EXPECT_TRUE(LoadEntitlementGrants().empty()) << "a linked directory";
    ASSERT_EQ(::unlink(dir.c_str()), 0);
    EXPECT_TRUE(LoadEntitlementGrants().empty()) << "no directory";
  });
}

}  // namespace
}  // namespace zelq
