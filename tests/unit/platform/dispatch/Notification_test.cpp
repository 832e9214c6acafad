// Handlers of named notifications, in a private /run. Each case runs in a
// forked child, which starts the layer's threads only after the fork.
#include "platform/dispatch/Notification.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/sys/Notifications.h"
#include "tests/support/TestSupport.h"

namespace dispatch {
namespace {

using namespace std::chrono_literals;

constexpr char kName[] = "com.quennet.test.changed";

// Generous bound for things that must happen; only reached when they never do.
Time Soon() {
  return After(60s);
}

void InPrivateRun(const std::function<void()>& body) {
  testsupport::ExpectChecksPassInPrivateMounts({"/run"}, [&] {
    ::umask(022);
    body();
  });
}

// Every post runs the handler on the registration's queue; after cancel()
// posts run nothing.
TEST(Notification, EachPostRunsTheHandlerOnItsQueue) {
  InPrivateRun([] {
    auto queue = Queue::createSerial("test.notification", Qos::kDefault);
    auto ran = std::make_shared<Semaphore>(0);
    auto runs = std::make_shared<std::atomic<int>>(0);
    auto onQueue = std::make_shared<std::atomic<bool>>(true);
    StatusOr<NotificationRegistration> registration = RegisterNotificationHandler(kName, queue, [=] {
      if (!queue->isCurrent()) *onQueue = false;
      ++*runs;
      ran->signal();
    });
    ASSERT_TRUE(registration.ok()) << registration.status().describe();
    for (int post = 1; post <= 2; ++post) {
      ASSERT_TRUE(sys::PostNotification(kName).ok());
      ASSERT_TRUE(ran->wait(Soon())) << "post " << post;
      queue->sync([] {});
      EXPECT_EQ(runs->load(), post);
    }
    EXPECT_TRUE(onQueue->load());

    registration->cancel();
    ASSERT_TRUE(sys::PostNotification(kName).ok());
    queue->sync([] {});
    EXPECT_EQ(runs->load(), 2);
  });
}

TEST(Notification, RegistrationRefusals) {
  InPrivateRun([] {
    auto queue = Queue::createSerial("test.notification", Qos::kDefault);
    EXPECT_EQ(RegisterNotificationHandler("a/b", queue, [] {}).status().error(), EINVAL);
    EXPECT_EQ(RegisterNotificationHandler(kName, nullptr, [] {}).status().error(), EINVAL);
    std::filesystem::create_directories(sys::kNotificationDirectory);
    ASSERT_EQ(::chmod(sys::kNotificationDirectory, 0777), 0);
    EXPECT_EQ(RegisterNotificationHandler(kName, queue, [] {}).status().error(), EPERM);
  });
}

}  // namespace
}  // namespace dispatch
