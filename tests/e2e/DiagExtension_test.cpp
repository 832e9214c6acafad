// The diagnostics host run as root on the built export extension, for a user
// who exists only in this test's private mount namespace: copies of
// /etc/passwd and /etc/group with the user's entries bound over the real
// ones, and a home directory in a test directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"
#include "tests/unit/diagext/DiagTestSupport.h"

namespace {

constexpr char kUser[] = "hvdiagtest";
constexpr char kSqliteCommand[] = "/usr/bin/sqlite3";

// A user's home with the automation database in it, the extension where the
// user can load it, and the host's collection directory.
struct HostPlace {
  testsupport::TrustedTempDir dir;
  unsigned id = diagtest::SpareId();
  std::string home = dir.file("home");
  std::string database = home + "/Library/Rellix/Rellix.sqlite";
  std::string collected = dir.file("collected");
  std::string extension;

  HostPlace() {
    std::filesystem::create_directories(home + "/Library/Rellix");
    for (const char* sub : {"", "/Library", "/Library/Rellix"}) {
      std::string path = home + sub;
      EXPECT_EQ(::chown(path.c_str(), id, id), 0) << path;
      ::chmod(path.c_str(), 0700);
    }
    ::mkdir(collected.c_str(), 0700);
    extension = testsupport::PlaceProgram(RELLIX_EXTENSION, dir.path());
  }

  std::string sqlite(const std::string& database, const std::string& sql) const {
    return diagtest::RunProgram({kSqliteCommand, database, sql}).out;
  }

  // Runs checks where the user exists and the host's work directory is
  // fresh; the host itself comes last in checks.
  void inNamespace(const std::function<void()>& checks) const {
    std::string passwd = std::string(kUser) + ":x:" + std::to_string(id) + ":" + std::to_string(id) +
                         "::" + home + ":/usr/sbin/nologin";
    std::string group = std::string(kUser) + ":x:" + std::to_string(id) + ":";
    testsupport::ExpectChecksPassInPrivateMounts({"/run"}, [&] {
      ASSERT_TRUE(diagtest::BindAccounts(dir.path(), {passwd}, {group}));
      checks();
    });
  }

  diagtest::ProgramRun host() const {
    return diagtest::RunProgram({CAVELLE_HOST, kUser, extension, collected});
  }
};

constexpr char kRows[] = "SELECT id, name FROM shortcut ORDER BY id;";

TEST(DiagExtensionEndToEnd, TheHostCollectsTheUsersDatabaseAsOneGzipFile) {
  HV_REQUIRE_ROOT();
  HostPlace place;
  ASSERT_FALSE(place.extension.empty());
  place.sqlite(place.database,
               "PRAGMA journal_mode = WAL; PRAGMA user_version = 1;"
               "CREATE TABLE shortcut (id INTEGER PRIMARY KEY, name TEXT);"
               "INSERT INTO shortcut (name) VALUES ('morning'), ('commute'), ('evening');");
  ASSERT_EQ(::chown(place.database.c_str(), place.id, place.id), 0);
  std::string rows = place.sqlite(place.database, kRows);
  ASSERT_EQ(rows, "1|morning\n2|commute\n3|evening\n");

  place.inNamespace([&] {
    diagtest::ProgramRun run = place.host();
    ASSERT_EQ(run.status, 0);
    std::string gz = place.collected + "/Rellix.sqlite.gz";
    EXPECT_EQ(run.out, gz + "\n");
    struct stat st {};
    ASSERT_EQ(::stat(gz.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
    std::string copy = place.dir.file("copy.sqlite");
    ASSERT_TRUE(testsupport::WriteFile(copy, diagtest::Gunzip(gz), 0600));
    EXPECT_EQ(place.sqlite(copy, kRows), rows);
    EXPECT_EQ(place.sqlite(copy, "PRAGMA journal_mode;"), "delete\n");
    // The original went with the run's private directory.
    EXPECT_EQ(diagtest::Entries("/run/cavelle-host"), std::vector<std::string>{});
  });
  EXPECT_EQ(place.sqlite(place.database, kRows), rows);
}

// The extension runs as the user, with the user's groups only: a database at
// the user's path that only root's user or group may read stays where it is.
TEST(DiagExtensionEndToEnd, ADatabaseOnlyRootMayReadIsNotExported) {
  HV_REQUIRE_ROOT();
  struct Case {
    const char* name;
    mode_t mode;
  };
  const Case cases[] = {{"root's alone", 0600}, {"root's group may read", 0640}};
  for (const Case& c : cases) {
    HostPlace place;
    ASSERT_FALSE(place.extension.empty());
    place.sqlite(place.database, "CREATE TABLE shortcut (id INTEGER PRIMARY KEY, name TEXT);");
    ASSERT_EQ(::chown(place.database.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(place.database.c_str(), c.mode), 0);

    place.inNamespace([&] {
      diagtest::ProgramRun run = place.host();
      EXPECT_EQ(run.status, 0) << c.name;
      EXPECT_EQ(run.out, "") << c.name;
      EXPECT_EQ(diagtest::Entries(place.collected), std::vector<std::string>{}) << c.name;
      EXPECT_EQ(diagtest::Entries("/run/cavelle-host"), std::vector<std::string>{}) << c.name;
    });
  }
}

// What the host refuses before it runs anything, each with its own exit
// status and nothing collected.
TEST(DiagExtensionEndToEnd, TheHostRefusesWhatItCannotRunAsAskedBeforeRunningAnything) {
  HV_REQUIRE_ROOT();
  HostPlace place;
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    int status;
  };
  const Case cases[] = {
      {"too few words", {kUser, place.extension}, 64},
      {"a parameter without a name", {kUser, place.extension, place.collected, "=value"}, 64},
      {"a bound of no time", {"-t", "0", kUser, place.extension, place.collected}, 64},
      {"an unknown user", {"hvdiag-nobody-at-all", place.extension, place.collected}, 67},
      {"root", {"root", place.extension, place.collected}, 77},
      {"no extension there", {kUser, place.dir.file("none.so"), place.collected}, 64},
      {"no collection directory", {kUser, place.extension, place.dir.file("none")}, 73},
  };
  place.inNamespace([&] {
    for (const Case& c : cases) {
      std::vector<std::string> words = {CAVELLE_HOST};
      words.insert(words.end(), c.arguments.begin(), c.arguments.end());
      diagtest::ProgramRun run = diagtest::RunProgram(words);
      EXPECT_EQ(run.status, c.status) << c.name;
      EXPECT_EQ(run.out, "") << c.name;
    }
    EXPECT_EQ(diagtest::Entries(place.collected), std::vector<std::string>{});
    EXPECT_EQ(diagtest::Entries("/run/cavelle-host"), std::vector<std::string>{});
  });
}

}  // namespace
