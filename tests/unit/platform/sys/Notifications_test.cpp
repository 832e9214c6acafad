// Named notifications in a private /run: their states, what a watch hears,
// and what is refused.
#include "platform/sys/Notifications.h"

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

constexpr char kName[] = "com.quennet.test.changed";
constexpr uid_t kSomeoneElse = 1234;

std::string StatePath(const std::string& name) {
  return std::string(sys::kNotificationDirectory) + "/" + name;
}

// Gives the body a /run of its own, so posts reach neither the host nor another test. The strict
// umask would take the group and other bits away from any mode that is merely requested at
// creation.
void InPrivateRun(const std::function<void()>& body) {
  testsupport::ExpectChecksPassInPrivateMounts({"/run"}, [&] {
    ::umask(077);  // the directory is made 0755 and states 0644 whatever the umask
    body();
  });
}

// A name that was never posted reads as 0 and not as an error. Each post adds one to its own name
// alone.
TEST(Notifications, EachPostBumpsTheStateOfItsName) {
  InPrivateRun([] {
    StatusOr<std::uint64_t> never = sys::NotificationState(kName);
    ASSERT_TRUE(never.ok()) << never.status().describe();
    EXPECT_EQ(*never, 0u);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(sys::PostNotification(kName).ok());
    ASSERT_TRUE(sys::PostNotification("com.quennet.test.other").ok());
    EXPECT_EQ(*sys::NotificationState(kName), 3u);
    EXPECT_EQ(*sys::NotificationState("com.quennet.test.other"), 1u);
    struct stat st;
    ASSERT_EQ(::stat(sys::kNotificationDirectory, &st), 0);
    // Under the umask of 077 this would be 0700 had the mode not been set explicitly.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat(StatePath(kName).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // Only the states are left in the directory, no staging file.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(sys::kNotificationDirectory)) ++entries;
    // One state for each of the two names, however often they were posted.
    EXPECT_EQ(entries, 2u);
  });
}

// Several processes posting at once: every post counts.
TEST(Notifications, ConcurrentPostsLoseNoBump) {
  constexpr int kPosters = 4;
  constexpr int kPostsEach = 50;
  InPrivateRun([] {
    std::vector<pid_t> posters;
    for (int i = 0; i < kPosters; ++i) {
      pid_t child = ::fork();
      if (child == 0) {
        // The posters share one name, so a bump that reads the old number and writes the new one
        // without excluding the others would lose counts.
        for (int post = 0; post < kPostsEach; ++post) {
          // A child leaves through _exit, so it never runs the rest of the test or the exit
          // handlers copied from its parent.
          if (!sys::PostNotification(kName).ok()) ::_exit(1);
        }
        ::_exit(0);
      }
      posters.push_back(child);
    }
    for (pid_t child : posters) {
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // Four posters with 50 posts each must give 200.
    EXPECT_EQ(*sys::NotificationState(kName), static_cast<std::uint64_t>(kPosters * kPostsEach));
  });
}

// A watch hears the posts of its name, not those of another, and reading
// leaves nothing behind.
TEST(Notifications, WatchHearsItsNameOnly) {
  // Follows one watch through a series of posts and drains. A drain answers whether the name was
  // posted since the last one, and it uses up what it read.
  InPrivateRun([] {
    StatusOr<ScopedFd> watch = sys::OpenNotificationWatch();
    ASSERT_TRUE(watch.ok()) << watch.status().describe();
    EXPECT_FALSE(*sys::DrainNotificationWatch(watch->get(), kName));
    ASSERT_TRUE(sys::PostNotification("com.quennet.test.other").ok());
    // This drain also consumes the event of the other name, so that event cannot show up in a
    // later answer.
    EXPECT_FALSE(*sys::DrainNotificationWatch(watch->get(), kName));
    ASSERT_TRUE(sys::PostNotification(kName).ok());
    ASSERT_TRUE(sys::PostNotification(kName).ok());
    // Two posts are heard as a single yes, and the next drain finds nothing left.
    EXPECT_TRUE(*sys::DrainNotificationWatch(watch->get(), kName));
    EXPECT_FALSE(*sys::DrainNotificationWatch(watch->get(), kName));
    // A file put in the directory without a post is no post.
    ASSERT_TRUE(testsupport::WriteFile(StatePath(kName), "state=9\n"));
    EXPECT_FALSE(*sys::DrainNotificationWatch(watch->get(), kName));
  });
}

// Reading and posting have separate expectations because they differ on a spoiled state: the
// reader has to refuse it, while a post may start over. A bad name or a bad directory stops both.
TEST(Notifications, RefusesBadNamesAndUntrustedPlaces) {
  struct Case {
    const char* name;
    std::function<void()> place;
    std::string notification;
    // An errno, where 0 means that the post succeeds.
    int postError;
    int stateError;
  };
  const Case cases[] = {
      {"empty name", [] {}, "", EINVAL, EINVAL},
      {"name with a slash", [] {}, "a/b", EINVAL, EINVAL},
      {"name of a staging file", [] {}, ".hidden", EINVAL, EINVAL},
      {"directory anyone may write",
       [] {
         fs::create_directories(sys::kNotificationDirectory);
         ASSERT_EQ(::chmod(sys::kNotificationDirectory, 0777), 0);
       },
       kName, EPERM, EPERM},
      {"directory owned by a user",
       [] {
         fs::create_directories(sys::kNotificationDirectory);
         ASSERT_EQ(::chown(sys::kNotificationDirectory, kSomeoneElse, kSomeoneElse), 0);
       },
       kName, EPERM, EPERM},
      // A state root did not write is not believed, but a post replaces it.
      {"state owned by a user",
       [] {
         // A real post comes first, so the directory and the state are in order and only the
         // change that follows spoils them.
         ASSERT_TRUE(sys::PostNotification(kName).ok());
         ASSERT_EQ(::chown(StatePath(kName).c_str(), kSomeoneElse, kSomeoneElse), 0);
       },
       kName, 0, EPERM},
      {"state that holds no number",
       [] {
         ASSERT_TRUE(sys::PostNotification(kName).ok());
         ASSERT_TRUE(testsupport::WriteFile(StatePath(kName), "state=many\n"));
       },
       kName, 0, EBADMSG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the umask of 077 that InPrivateRun sets. Directories the cases create start at
    // 0755, and the chmod or chown after it is their only fault.
    InPrivateRun([&] {
      ::umask(022);
      c.place();
      // Has to come before the post, which would replace the spoiled state and hide the error.
      EXPECT_EQ(sys::NotificationState(c.notification).status().error(), c.stateError);
      EXPECT_EQ(sys::PostNotification(c.notification).error(), c.postError);
      if (c.postError == 0) {
        // The spoiled state counts for nothing: the earlier post had made it 1, and the new one
        // gives 1 again, not 2.
        EXPECT_EQ(*sys::NotificationState(c.notification), 1u);
      }
      // Of the cases in the table, only those with a bad directory fail a post with EPERM. A watch
      // takes no name, so the bad names do not concern it.
      if (c.postError == EPERM) {
        EXPECT_EQ(sys::OpenNotificationWatch().status().error(), EPERM);
      }
    });
  }
}

}  // namespace
