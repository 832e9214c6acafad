#include "platform/oslog/SystemLog.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sys/ScopedFd.h"
#include "tests/support/TestSupport.h"

namespace {

using oslog::RenderSignpostMessage;
using oslog::SignpostArgument;

struct RenderCase {
  const char* format;
  std::vector<SignpostArgument> arguments;
  const char* expected;
};

TEST(RenderSignpostMessage, DropsAnnotationsAndFormatsLikePrintf) {
  const std::optional<std::string> bundle = "com.quennet.app";
  const std::optional<std::string> none;
  const RenderCase cases[] = {
      {"BundleIdOverride=%{public, signpost.description:attribute}@ end",
       {bundle},
       "BundleIdOverride=com.quennet.app end"},
      {"BundleIdOverride=%{public,signpost.description:attribute}@ end",
       {none},
       "BundleIdOverride=(null) end"},
      {"pid=%{public,name=pid}u", {std::uint32_t{4242}}, "pid=4242"},
      {"c=%{public,name=c}#llx o=%{public,name=o}#llx",
       {std::uint64_t{0}, std::uint64_t{0x1f}},
       "c=0 o=0x1f"},
      {"%{public}llu", {std::numeric_limits<std::uint64_t>::max()}, "18446744073709551615"},
      // The format rounds halves to even; callers that want halves away from
      // zero round first.
      {"cpuUsed=%{public,name=cpuUsed}.0f/%.0f", {2.5, 3.0}, "cpuUsed=2/3"},
      {"fatal=%{public,name=fatal}d %i", {1, -7}, "fatal=1 -7"},
      {"100%% %{public}s", {std::string_view("done")}, "100% done"},
      {"no placeholders", {}, "no placeholders"},
  };
  for (const RenderCase& c : cases) {
    EXPECT_EQ(RenderSignpostMessage(c.format, c.arguments), c.expected) << c.format;
  }
}

TEST(RenderSignpostMessageDeathTest, ArgumentsThatDoNotFitTheFormatAreABug) {
  const RenderCase cases[] = {
      {"%llu %llu", {std::uint64_t{1}}, "wants more"},
      {"%llu", {std::uint64_t{1}, std::uint64_t{2}}, "takes 1 arguments, given 2"},
      {"%s", {7}, "takes a string"},
      {"%.0f", {std::uint64_t{3}}, "takes a double"},
      {"%{public", {std::uint64_t{3}}, "unclosed annotation"},
      {"%n", {std::uint64_t{3}}, "not one signposts use"},
  };
  for (const RenderCase& c : cases) {
    EXPECT_DEATH(RenderSignpostMessage(c.format, c.arguments), c.expected) << c.format;
  }
}

constexpr char kSubsystem[] = "com.quennet.test";

struct ConfigCase {
  const char* name;
  const char* contents;  // nullptr: no settings file
  uid_t owner;
  bool firstEnabled;
  bool secondEnabled;
};

// The settings are read once per process: each case asks in a fresh child.
TEST(SystemLogSignposts, EnabledUnlessRootsSettingsDisableThem) {
  HV_REQUIRE_ROOT();
  const ConfigCase cases[] = {
      {"no settings", nullptr, 0, true, true},
      {"one category", "disable_signposts = com.quennet.test:First\n", 0, false, true},
      {"a list", "disable_signposts=other:Thing,\tcom.quennet.test:Second other\n", 0, true, false},
      {"the whole subsystem", "disable_signposts = com.quennet.test\n", 0, false, false},
      {"another key", "# disable_signposts = com.quennet.test\nsignposts = com.quennet.test\n", 0, true,
       true},
      {"not root's", "disable_signposts = com.quennet.test\n", 65534, true, true},
  };
  for (const ConfigCase& c : cases) {
    int status = testsupport::RunInPrivateMounts({"/etc/quennet"}, [&] {
      if (c.contents != nullptr) {
        if (!testsupport::WriteFile(oslog::kLogConfigPath, c.contents)) return 100;
        if (::chown(oslog::kLogConfigPath, c.owner, c.owner) != 0) return 101;
      }
      int first = oslog::SystemLog::forCategory(kSubsystem, "First").signpostsEnabled() ? 1 : 0;
      int second = oslog::SystemLog::forCategory(kSubsystem, "Second").signpostsEnabled() ? 2 : 0;
      return first | second;
    });
    EXPECT_EQ(status, (c.firstEnabled ? 1 : 0) | (c.secondEnabled ? 2 : 0)) << c.name;
  }
}

bool AnyEndsWith(const std::vector<std::string>& lines, const std::string& text) {
  for (const std::string& line : lines) {
    if (line.ends_with(text)) return true;
  }
  return false;
}

TEST(SystemLogSignposts, EachIsOneLineWithTypeNameIdAndMessage) {
  HV_REQUIRE_ROOT();
  auto [status, lines] = testsupport::SystemLogMessagesOf([] {
    const oslog::SystemLog& log = oslog::SystemLog::forCategory(kSubsystem, "Lines");
    const std::optional<std::string> none;
    const SignpostArgument begin[] = {none, std::uint64_t{77}};
    const SignpostArgument end[] = {std::uint64_t{99}};
    const SignpostArgument once[] = {std::uint32_t{5}};
    log.sendSignpost(oslog::SignpostType::kBegin, "Interval", oslog::kSignpostIdExclusive,
                     "id=%{public}@ cid=%{public,name=cid}llu ", begin);
    log.sendSignpost(oslog::SignpostType::kEnd, "Interval", oslog::kSignpostIdExclusive,
                     "%{public, signpost.description:end_time}llu", end);
    log.sendSignpost(oslog::SignpostType::kEvent, "Once", 12, "n=%{public}u", once);
    return 0;
  });
  ASSERT_EQ(status, 0);
  EXPECT_TRUE(AnyEndsWith(
      lines, "[com.quennet.test:Lines] signpost begin name=Interval id=exclusive id=(null) cid=77 "));
  EXPECT_TRUE(AnyEndsWith(lines, "[com.quennet.test:Lines] signpost end name=Interval id=exclusive 99"));
  EXPECT_TRUE(AnyEndsWith(lines, "[com.quennet.test:Lines] signpost event name=Once id=12 n=5"));
}

std::set<std::string> DirectoryNames(const char* path) {
  std::set<std::string> names;
  DIR* dir = ::opendir(path);
  if (dir == nullptr) return names;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.insert(name);
  }
  ::closedir(dir);
  return names;
}

// The devices behave as themselves, nothing else of the host's /dev shows,
// and the host's own log socket is left as it was.
TEST(SystemLogMessagesOf, StagesDevicesAndKeepsTheHostsLogSocket) {
  HV_REQUIRE_ROOT();
  struct stat before {};
  bool hadLog = ::lstat("/dev/log", &before) == 0;
  auto [status, lines] = testsupport::SystemLogMessagesOf([] {
    if (DirectoryNames("/dev") != std::set<std::string>{"full", "log", "null", "urandom", "zero"}) return 10;
    ScopedFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    ScopedFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    ScopedFd zero(::open("/dev/zero", O_RDONLY | O_CLOEXEC));
    ScopedFd random(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
    char byte = 'x';
    if (!null || ::write(null.get(), &byte, 1) != 1) return 11;
    if (!full || ::write(full.get(), &byte, 1) != -1 || errno != ENOSPC) return 12;
    if (!zero || ::read(zero.get(), &byte, 1) != 1 || byte != 0) return 13;
    char bytes[8];
    if (!random || ::read(random.get(), bytes, sizeof bytes) != sizeof bytes) return 14;
    oslog::SystemLog::forCategory(kSubsystem, "Staging").send(oslog::LogType::kDefault, "staged");
    return 0;
  });
  ASSERT_EQ(status, 0);
  EXPECT_TRUE(AnyEndsWith(lines, "[com.quennet.test:Staging] staged"));
  struct stat after {};
  bool hasLog = ::lstat("/dev/log", &after) == 0;
  ASSERT_EQ(hasLog, hadLog);
  if (hadLog) {
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_dev, before.st_dev);
  }
}

}  // namespace
