// The sharing choices and tasking values, read from files a test places in a
// private /var/db. Checks made there fail the test through the child's exit
// status; their messages are printed from the child.
#include "platform/lorntag/KxaSettings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

constexpr uid_t kSomeoneElse = 1234;
constexpr char kDirectory[] = "/var/db/lorntag";

void InPrivateDb(const std::function<void()>& body) {
  HV_REQUIRE_ROOT();
  int status = testsupport::RunInPrivateMounts({"/var/db"}, [&] {
    ::umask(022);
    // With the umask above, the directory comes out without write permission for group or others,
    // so only the case that changes its mode tests an open directory.
    fs::create_directories(kDirectory);
    body();
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(status, 0) << "checks in the private mount namespace failed (see above)";
}

// A failed ASSERT returns from Place alone and the caller carries on; InPrivateDb still sees the
// failure through HasFailure.
void Place(const std::string& path, const std::string& text, mode_t mode = 0644, uid_t owner = 0) {
  ASSERT_TRUE(testsupport::WriteFile(path, text, static_cast<int>(mode))) << path;
  ASSERT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
}

TEST(KxaSettings, ConsentIsYesOnlyWhenATrustedFileSaysSo) {
  constexpr char kBoth[] = "# sharing\nopt_in_3rd_party = 1\nshareback_enabled=true\n";
  struct Case {
    const char* name;
    std::function<void()> place;
    bool optIn3rdParty;
    bool shareback;
  };
  const Case cases[] = {
      {"absent", [] {}, false, false},
      {"both given", [&] { Place(kKxaSettingsPath, kBoth); }, true, true},
      {"one given", [] { Place(kKxaSettingsPath, "shareback_enabled=yes\n"); }, false, true},
      {"both refused", [] { Place(kKxaSettingsPath, "opt_in_3rd_party=0\nshareback_enabled=no\n"); }, false,
       false},
      {"a value that is not a yes", [] { Place(kKxaSettingsPath, "opt_in_3rd_party=YES please\n"); }, false,
       false},
      {"group-writable file", [&] { Place(kKxaSettingsPath, kBoth, 0664); }, false, false},
      {"file owned by a user", [&] { Place(kKxaSettingsPath, kBoth, 0644, kSomeoneElse); }, false, false},
      {"a link to a trusted file",
       [&] {
         // The target has the text, owner and mode that pass in "both given", so the link alone
         // accounts for the refusal.
         Place("/var/db/elsewhere", kBoth);
         ASSERT_EQ(::symlink("/var/db/elsewhere", kKxaSettingsPath), 0);
       },
       false, false},
      {"directory open to all",
       [&] {
         Place(kKxaSettingsPath, kBoth);
         // The file itself would pass; the mode of its directory is enough to turn both answers to
         // no.
         ASSERT_EQ(::chmod(kDirectory, 0777), 0);
       },
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs in a child of its own, so neither its files nor anything sharedInstance has
    // loaded reaches the next case.
    InPrivateDb([&] {
      c.place();
      EXPECT_EQ(KxaSystemConfiguration::sharedInstance().optIn3rdParty(), c.optIn3rdParty);
      EXPECT_EQ(SharebackEnabled(), c.shareback);
    });
  }
}

// Text that is not wholly a finite number comes back unchanged as a string: "12x" is not cut to
// 12, and "nan" and "inf" stay words. A key with nothing after the equals sign gives an empty
// string, while a missing key gives nullopt.
TEST(KxaSettings, ATaskingValueIsANumberOnlyWhenWhollyFinite) {
  struct Case {
    const char* key;
    std::optional<KxaTaskingValue> value;
  };
  const Case cases[] = {
      {"rate", 12.5},
      {"exponent", 1000.0},
      {"suffixed", std::string("12x")},
      {"nan", std::string("nan")},
      {"inf", std::string("inf")},
      {"empty", std::string()},
      {"absent", std::nullopt},
  };
  InPrivateDb([&] {
    Place(kKxaTaskingPath, "rate=12.5\nexponent=1e3\nsuffixed=12x\nnan=nan\ninf=inf\nempty=\n");
    for (const Case& c : cases) {
      SCOPED_TRACE(c.key);
      EXPECT_EQ(KxaGetQKTaskingValue(c.key), c.value);
    }
    // The same key gave 12.5 in the loop, so the nullopt comes from the mode change, and the
    // earlier answer must not be remembered.
    ASSERT_EQ(::chmod(kKxaTaskingPath, 0666), 0);
    EXPECT_EQ(KxaGetQKTaskingValue("rate"), std::nullopt) << "an untrusted file gives nothing";
  });
}

}  // namespace
