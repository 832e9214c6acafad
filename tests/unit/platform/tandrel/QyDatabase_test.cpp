// Opening the automation database for an export and writing its store to a
// new file, on databases made in test directories.
#include "platform/tandrel/QyDatabase.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"
#include "tests/unit/diagext/DiagTestSupport.h"

namespace {

using cavelle::FileUrl;
using tandrel::QyDatabase;
using tandrel::QyStoreDescription;

// A lock wait of zero makes an opener that finds the lock taken fail at once instead of holding up
// the test.
QyStoreDescription DescriptionOf(const std::string& path) {
  QyStoreDescription description = QyStoreDescription::create(FileUrl::fileURLWithPath(path));
  description.setLockWait(std::chrono::milliseconds(0));
  return description;
}

// Runs each case in a new directory and checks both the result of the opening and what it leaves
// on disk. Versions 0 and 1 open; a higher or a negative one is ENOTSUP, so that a schema the code
// does not know is not read as if it were a known one.
TEST(QyDatabase, OpensOnlyAnExistingDatabaseOfAKnownSchemaVersion) {
  struct Case {
    const char* name;
    std::function<void(const std::string&, const std::string&)> make;  // dir, database
    int error;                                                         // 0: opens
    int schemaVersion;
  };
  const Case cases[] = {
      {"version 0", [](const std::string&, const std::string& db) { diagtest::MakeDatabase(db, 0); }, 0, 0},
      {"version 1", [](const std::string&, const std::string& db) { diagtest::MakeDatabase(db, 1); }, 0, 1},
      {"a newer version", [](const std::string&, const std::string& db) { diagtest::MakeDatabase(db, 2); },
       ENOTSUP, 0},
      {"a negative version",
       [](const std::string&, const std::string& db) { diagtest::MakeDatabase(db, -1); }, ENOTSUP, 0},
      {"not a database",
       [](const std::string&, const std::string& db) { testsupport::WriteFile(db, std::string(4096, 'x')); },
       EINVAL, 0},
      {"no database", [](const std::string&, const std::string&) {}, ENOENT, 0},
      {"a link to a database",
       [](const std::string& dir, const std::string& db) {
         // The database behind the link would open by itself, so ELOOP can only come from the
         // link.
         diagtest::MakeDatabase(dir + "/elsewhere.sqlite", 1);
         ::symlink((dir + "/elsewhere.sqlite").c_str(), db.c_str());
       },
       ELOOP, 0},
  };
  for (const Case& c : cases) {
    testsupport::TempDir dir;
    std::string db = dir.file("Rellix.sqlite");
    c.make(dir.path(), db);
    // Listed after the case has built its files and before the opening, so any difference later is
    // the opener's doing.
    std::vector<std::string> before = diagtest::Entries(dir.path());
    StatusOr<std::unique_ptr<QyDatabase>> opened =
        QyDatabase::createWithStoreDescription(DescriptionOf(db), true, true);
    if (c.error == 0) {
      ASSERT_TRUE(opened.ok()) << c.name << ": " << opened.status().describe();
      EXPECT_EQ((*opened)->schemaVersion(), c.schemaVersion) << c.name;
      std::vector<tandrel::QyPersistentStore*> stores =
          (*opened)->context().persistentStoreCoordinator()->persistentStores();
      ASSERT_EQ(stores.size(), 1u) << c.name;
      EXPECT_EQ(stores[0]->URL().path(), db) << c.name;
      // Closes the database before the directory is listed again, so files that exist only while
      // it is open are not counted.
      opened->reset();
    } else {
      ASSERT_FALSE(opened.ok()) << c.name;
      EXPECT_EQ(opened.status().error(), c.error) << c.name << ": " << opened.status().describe();
    }
    // Nothing but the lock file is made, and only beside a file that is there.
    bool locked = c.error == 0 || c.error == ENOTSUP || c.error == EINVAL;
    if (locked) before.push_back("Rellix.sqlite.lock");
    // The name was added at the end and has to move to its sorted place before the lists are
    // compared.
    std::sort(before.begin(), before.end());
    EXPECT_EQ(diagtest::Entries(dir.path()), before) << c.name;
  }
}

// The lock is held for as long as the database is open, and another holder
// keeps an opener out once the wait is over.
TEST(QyDatabase, TheLockFileBesideTheDatabaseIsHeldWhileItIsOpen) {
  testsupport::TempDir dir;
  std::string db = dir.file("Rellix.sqlite");
  ASSERT_TRUE(diagtest::MakeDatabase(db));
  std::string lockPath = db + ".lock";
  {
    StatusOr<std::unique_ptr<QyDatabase>> opened =
        QyDatabase::createWithStoreDescription(DescriptionOf(db), true, true);
    ASSERT_TRUE(opened.ok()) << opened.status().describe();
    // flock belongs to the open file description, so a second open in the same process competes
    // for the lock just as another process would.
    ScopedFd other(::open(lockPath.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(other.valid());
    EXPECT_NE(::flock(other.get(), LOCK_EX | LOCK_NB), 0) << "the lock is not held while open";
    StatusOr<std::unique_ptr<QyDatabase>> second =
        QyDatabase::createWithStoreDescription(DescriptionOf(db), true, true);
    ASSERT_FALSE(second.ok());
    // The wait is zero, so the second opener gives up immediately and reports the held lock.
    EXPECT_EQ(second.status().error(), EWOULDBLOCK);
    // The last argument decides whether the lock file is used. With false the same database opens
    // although the first opener still holds the lock.
    StatusOr<std::unique_ptr<QyDatabase>> unlocked =
        QyDatabase::createWithStoreDescription(DescriptionOf(db), true, false);
    EXPECT_TRUE(unlocked.ok()) << "without the lock file the lock does not matter";
  }
  // The inner scope has closed every opener, so the lock must be free again while its file stays
  // behind.
  ScopedFd after(::open(lockPath.c_str(), O_RDWR | O_CLOEXEC));
  EXPECT_EQ(::flock(after.get(), LOCK_EX | LOCK_NB), 0) << "the lock outlived the database";
}

// A database opened in a directory of its own, along with the path it is to be copied to. The
// order of the members matters: source and target are built from dir, and database comes last so
// that it is closed before the directory is destroyed.
struct Migration {
  testsupport::TempDir dir;
  std::string source = dir.file("Rellix.sqlite");
  std::string target = dir.file("copy.sqlite");
  std::unique_ptr<QyDatabase> database;

  // Has to succeed before the other two methods are called, since they go through database, which
  // is null until then.
  bool open() {
    if (!diagtest::MakeDatabase(source, 1, 4)) return false;
    StatusOr<std::unique_ptr<QyDatabase>> opened =
        QyDatabase::createWithStoreDescription(DescriptionOf(source), true, true);
    if (!opened) return false;
    database = std::move(*opened);
    return true;
  }
  tandrel::QyPersistentStoreCoordinator& coordinator() {
    return *database->context().persistentStoreCoordinator();
  }
  // Migrates whichever store the coordinator lists first. After a success that is the copy, so a
  // second call would start from the copy and not from the source.
  StatusOr<tandrel::QyPersistentStore*> migrate(const tandrel::QyStoreOptions& options) {
    return coordinator().migratePersistentStore(*coordinator().persistentStores().front(),
                                                FileUrl::fileURLWithPath(target), options,
                                                tandrel::QyStoreType::kSQLite);
  }
};

// Checks the copy twice: through its open handle for settings that belong to the connection, then
// as a file once everything is closed.
TEST(QyDatabase, MigrationWritesTheStoreToANewFileAndRunsThePragmasOfTheOptions) {
  struct Case {
    tandrel::QyPragmas pragmas;
    const char* journalMode;
  };
  const Case cases[] = {
      {{{"journal_mode", "DELETE"}}, "delete"},
      {{{"journal_mode", "truncate"}, {"synchronous", "off"}}, "truncate"},
      {{}, "delete"},
  };
  for (const Case& c : cases) {
    Migration m;
    ASSERT_TRUE(m.open());
    // Kept to show at the end that the migration did not change a single byte of the source.
    std::string sourceBytes = testsupport::ReadFile(m.source);
    StatusOr<tandrel::QyPersistentStore*> copy = m.migrate({{tandrel::kQySQLitePragmasOption, c.pragmas}});
    ASSERT_TRUE(copy.ok()) << copy.status().describe();
    EXPECT_EQ((*copy)->URL().path(), m.target);
    EXPECT_EQ(m.coordinator().persistentStores(), std::vector<tandrel::QyPersistentStore*>{*copy})
        << "the migrated store takes the source's place";
    // Asked through the store's own handle, because a mode such as truncate lasts only as long as
    // the connection. A new connection to the file would report the default.
    EXPECT_EQ(diagtest::Query((*copy)->handle(), "PRAGMA journal_mode"),
              std::vector<std::string>{c.journalMode});
    // Closes the store before the files are read. The copy pointer is not used after this.
    m.database.reset();
    EXPECT_EQ(diagtest::QueryFile(m.target, diagtest::kShortcuts),
              diagtest::QueryFile(m.source, diagtest::kShortcuts));
    // The schema version has to come along, since an opener decides by it whether it knows the
    // database.
    EXPECT_EQ(diagtest::QueryFile(m.target, "PRAGMA user_version"), std::vector<std::string>{"1"});
    EXPECT_EQ(testsupport::ReadFile(m.source), sourceBytes);
    struct stat st {};
    ASSERT_EQ(::stat(m.target.c_str(), &st), 0);
    // The copy holds the same data as the source, so only its owner may read it.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
}

// Options off the list never reach SQL, and nothing already at the target
// is written through or replaced.
TEST(QyDatabase, MigrationRefusesOptionsOffTheListAndWhatIsAlreadyAtTheTarget) {
  struct Case {
    const char* name;
    tandrel::QyStoreOptions options;
    // Null for the cases that fail on their options alone and need nothing at the target.
    std::function<void(const Migration&)> place;
    int error;
  };
  const tandrel::QyStoreOptions kDelete = {{tandrel::kQySQLitePragmasOption, {{"journal_mode", "DELETE"}}}};
  // Options are compared with a list and not escaped. "DELETE; DROP TABLE shortcut" begins with an
  // allowed value but is not equal to one, and OFF is refused although SQLite itself knows it.
  const Case cases[] = {
      {"an unknown option", {{"QyOtherOption", {}}}, nullptr, EINVAL},
      {"a pragma off the list",
       {{tandrel::kQySQLitePragmasOption, {{"writable_schema", "ON"}}}},
       nullptr,
       EINVAL},
      {"a value off the list",
       {{tandrel::kQySQLitePragmasOption, {{"journal_mode", "OFF"}}}},
       nullptr,
       EINVAL},
      {"SQL in a value",
       {{tandrel::kQySQLitePragmasOption, {{"journal_mode", "DELETE; DROP TABLE shortcut"}}}},
       nullptr,
       EINVAL},
      {"a file at the target", kDelete,
       [](const Migration& m) { testsupport::WriteFile(m.target, "someone's file", 0644); }, EEXIST},
      {"a link at the target", kDelete,
       [](const Migration& m) {
         // The link leads to a file that exists, so a migration that followed it would overwrite
         // someone's content.
         testsupport::WriteFile(m.dir.file("linked"), "someone's file", 0644);
         ::symlink(m.dir.file("linked").c_str(), m.target.c_str());
       },
       EEXIST},
  };
  for (const Case& c : cases) {
    Migration m;
    ASSERT_TRUE(m.open());
    if (c.place) c.place(m);
    // Taken after the case has placed its file, so the list includes it and shows only what the
    // migration adds or removes.
    std::vector<std::string> before = diagtest::Entries(m.dir.path());
    // The pointer is kept to prove that the coordinator still holds this very store, and not one
    // opened anew.
    tandrel::QyPersistentStore* source = m.coordinator().persistentStores().front();
    StatusOr<tandrel::QyPersistentStore*> copy = m.migrate(c.options);
    ASSERT_FALSE(copy.ok()) << c.name;
    EXPECT_EQ(copy.status().error(), c.error) << c.name << ": " << copy.status().describe();
    EXPECT_EQ(diagtest::Entries(m.dir.path()), before) << c.name;
    EXPECT_EQ(m.coordinator().persistentStores(), std::vector<tandrel::QyPersistentStore*>{source}) << c.name;
    if (c.place) {
      // In the link case the content to protect is in the file the link leads to; otherwise it is
      // in the target itself.
      std::string held = diagtest::Exists(m.dir.file("linked")) ? m.dir.file("linked") : m.target;
      EXPECT_EQ(testsupport::ReadFile(held), "someone's file") << c.name;
    }
  }
}

}  // namespace
