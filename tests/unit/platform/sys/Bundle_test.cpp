// Which executables belong to a bundle, over a small tree made for each case
// with the owners and modes it needs.
#include "platform/sys/Bundle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

constexpr uid_t kSomeoneElse = 1234;
// Covers the forms the parser has to take: a comment line, one fact with spaces around its equals
// sign and others without. Those spaces must not end up in the name, which is expected as plain
// "Tool".
constexpr char kInfo[] =
    "# written by the installer\n"
    "name = Tool\n"
    "identifier=com.quennet.tool\n"
    "version=412.7\n"
    "short_version=4.1\n"
    "developer_type=1\n";

const sys::Bundle kTool{.name = "Tool",
                        .identifier = "com.quennet.tool",
                        .version = "412.7",
                        .shortVersion = "4.1",
                        .developerType = 1};

// What is left of the case with bad facts: the later of the two names wins, while the empty
// identifier and the developer type that is no number stay at their defaults.
const sys::Bundle kNameOnly = [] {
  sys::Bundle bundle;
  bundle.name = "Tool";
  return bundle;
}();

// Sets the mode with chmod after creation, so the umask has no say in it. The directory may exist
// already, and one case uses that to hand a finished app directory to another owner. Parents
// created along the way keep the default mode and owner.
std::string Directory(const std::string& path, mode_t mode = 0755, uid_t owner = 0) {
  fs::create_directories(path);
  EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
  EXPECT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
  return path;
}

// base/Tool.app with a BundleInfo of the given text and mode; answers the
// path of an executable inside it.
std::string App(const std::string& base, const std::string& info = kInfo, mode_t mode = 0644) {
  std::string app = Directory(base + "/Tool.app");
  EXPECT_TRUE(testsupport::WriteFile(app + "/BundleInfo", info, static_cast<int>(mode)));
  // The executable and its bin directory are never created: the lookup goes by the path alone.
  return app + "/bin/tool";
}

// Builds one tree per case and asks for the bundle of an executable in it. A refusal is an empty
// optional with no reason attached, so every refused case is kept to one fault, or it could pass
// on account of another.
TEST(Bundle, OnlyARootOnlyBundleInfoInTheNearestAppDirectoryCounts) {
  // Giving files to another user takes root.
  HV_REQUIRE_ROOT();
  // The directories above a bundle are judged too, so a base below a directory open to others
  // would turn the accepted cases into refusals.
  testsupport::TrustedTempDir dir;
  ASSERT_FALSE(dir.path().empty());
  struct Case {
    const char* name;
    std::function<std::string(const std::string& base)> make;  // answers the executable's path
    std::optional<sys::Bundle> bundle;
  };
  // The climbing path shows why ".." cannot be taken as written:
  // base/Tool.app/bin/tool/../../../elsewhere/tool names Tool.app, yet it leads to
  // base/elsewhere/tool, outside the bundle.
  const Case cases[] = {
      {"trusted bundle", [](auto& base) { return App(base); }, kTool},
      {"bundle below a root-owned sticky directory",
       [](auto& base) { return App(Directory(base + "/t", 01777)); }, kTool},
      {"empty, unreadable and repeated facts",
       [](auto& base) { return App(base, "name=Old\nname=Tool\nidentifier=\ndeveloper_type=one\n"); },
       kNameOnly},
      {"BundleInfo of exactly the largest size",
       [](auto& base) {
         std::string info = kInfo;
         // The 2 stands for the '#' and the newline. With a limit of 100 and 60 bytes of info, 38
         // filler bytes give 60 + 1 + 38 + 1 = 100, exactly the limit.
         return App(base, info + "#" + std::string(sys::kBundleInfoMaxBytes - info.size() - 2, 'x') + "\n");
       },
       kTool},
      {"BundleInfo one byte over",
       [](auto& base) {
         std::string info = kInfo;
         // One filler byte more than in the case above, so the file ends up one byte past the
         // limit.
         return App(base, info + "#" + std::string(sys::kBundleInfoMaxBytes - info.size() - 1, 'x') + "\n");
       },
       std::nullopt},
      {"group-writable BundleInfo", [](auto& base) { return App(base, kInfo, 0664); }, std::nullopt},
      {"BundleInfo owned by a user",
       [](auto& base) {
         std::string tool = App(base);
         EXPECT_EQ(::chown((base + "/Tool.app/BundleInfo").c_str(), kSomeoneElse, kSomeoneElse), 0);
         return tool;
       },
       std::nullopt},
      {"BundleInfo a link to a trusted one",
       [](auto& base) {
         App(base + "/real");
         // A proper app directory, so that the linked BundleInfo inside it is the only thing out
         // of order.
         Directory(base + "/Tool.app");
         fs::create_symlink(base + "/real/Tool.app/BundleInfo", base + "/Tool.app/BundleInfo");
         return base + "/Tool.app/bin/tool";
       },
       std::nullopt},
      {"BundleInfo a FIFO",
       [](auto& base) {
         std::string app = Directory(base + "/Tool.app");
         // Opening a FIFO to read normally waits for a writer. None ever comes here, so a lookup
         // that opened it that way would hang the test.
         EXPECT_EQ(::mkfifo((app + "/BundleInfo").c_str(), 0644), 0);
         return app + "/bin/tool";
       },
       std::nullopt},
      {"BundleInfo a directory",
       [](auto& base) {
         Directory(base + "/Tool.app/BundleInfo");
         return base + "/Tool.app/bin/tool";
       },
       std::nullopt},
      {"no BundleInfo", [](auto& base) { return Directory(base + "/Tool.app") + "/tool"; }, std::nullopt},
      {"app directory owned by a user",
       [](auto& base) {
         std::string tool = App(base);
         // The directory exists by now; this call only changes its owner. The BundleInfo inside
         // still belongs to root.
         Directory(base + "/Tool.app", 0755, kSomeoneElse);
         return tool;
       },
       std::nullopt},
      {"app directory a link to a trusted one",
       [](auto& base) {
         App(base + "/real");
         fs::create_directory_symlink(base + "/real/Tool.app", base + "/Link.app");
         return base + "/Link.app/bin/tool";
       },
       std::nullopt},
      {"other-writable parent", [](auto& base) { return App(Directory(base + "/open", 0777)); },
       std::nullopt},
      {"only a farther app directory has one",
       [](auto& base) {
         // The outer app has a valid BundleInfo and the inner one has none. The search must stop
         // at the nearest app directory and not go on to the outer one.
         App(base);
         return Directory(base + "/Tool.app/Inner.app") + "/tool";
       },
       std::nullopt},
      {"a path that climbs out of the app directory",
       [](auto& base) { return App(base) + "/../../../elsewhere/tool"; }, std::nullopt},
      {"a relative path", [](auto&) { return std::string("Tool.app/bin/tool"); }, std::nullopt},
      {"no app directory", [](auto& base) { return Directory(base + "/bin") + "/tool"; }, std::nullopt},
      {"a directory named just .app",
       [](auto& base) {
         // The BundleInfo is valid, so only the missing name before ".app" can be the reason for
         // the refusal.
         std::string app = Directory(base + "/.app");
         EXPECT_TRUE(testsupport::WriteFile(app + "/BundleInfo", kInfo));
         return app + "/tool";
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The index of the case names its directory, "0", "1" and so on, so no case finds what an
    // earlier one left.
    std::string base = Directory(dir.path() + "/" + std::to_string(&c - cases));
    std::string executable = c.make(base);
    EXPECT_EQ(sys::BundleForExecutable(executable), c.bundle) << executable;
  }
}

}  // namespace
