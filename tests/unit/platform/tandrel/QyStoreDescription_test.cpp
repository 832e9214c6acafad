// Where the automation database of the effective user lies, from password
// files bound over /etc/passwd in a private mount namespace.
#include "platform/tandrel/QyStoreDescription.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tests/support/TestSupport.h"
#include "tests/unit/diagext/DiagTestSupport.h"

namespace {

TEST(QyStoreDescription, TheAutomationDatabaseLiesUnderTheEffectiveUsersHomeFromThePasswordDatabase) {
  HV_REQUIRE_ROOT();
  unsigned spare = diagtest::SpareId();
  struct Case {
    const char* name;
    std::string passwd;  // the entry bound for the effective user
    bool asSpare;        // effective uid the spare id instead of root
    std::string path;    // empty: fails
    int error;
  };
  const Case cases[] = {
      {"root", "root:x:0:0:root:/srv/roothome:/bin/sh", false, "/srv/roothome/Library/Rellix/Rellix.sqlite",
       0},
      {"another user",
       "hvdiag:x:" + std::to_string(spare) + ":" + std::to_string(spare) + "::/srv/home/:/bin/sh", true,
       "/srv/home/Library/Rellix/Rellix.sqlite", 0},
      {"a relative home", "root:x:0:0:root:srv/roothome:/bin/sh", false, "", EINVAL},
      {"no entry", "", true, "", ENOENT},
  };
  for (const Case& c : cases) {
    testsupport::TempDir dir;
    int status = testsupport::RunInPrivateMounts({}, [&] {
      std::vector<std::string> lines;
      if (!c.passwd.empty()) lines.push_back(c.passwd);
      if (!diagtest::BindAccounts(dir.path(), lines, {})) return 90;
      ::setenv("HOME", "/not/the/home", 1);
      if (c.asSpare && ::seteuid(spare) != 0) return 91;
      StatusOr<tandrel::QyStoreDescription> description =
          tandrel::QyStoreDescription::qy_rellixConfiguration();
      if (c.path.empty()) return description.ok() ? 92 : description.status().error() == c.error ? 0 : 93;
      return description.ok() && description->url().path() == c.path ? 0 : 94;
    });
    EXPECT_EQ(status, 0) << c.name;
  }
}

}  // namespace
