// The automation app's database, opened for reading, and the store
// operations an export needs: the open stores and writing one of them to a
// new file. Backed by SQLite.
//
// A QyDatabase owns its context, the context's coordinator and the stores;
// pointers to stores stay valid until the coordinator replaces the store or
// the database goes. One thread at a time.
#pragma once

#include <sqlite3.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/cavelle/FileUrl.h"
#include "platform/sys/ScopedFd.h"
#include "platform/sys/StatusOr.h"
#include "platform/tandrel/QyStoreDescription.h"

namespace tandrel {

// The schema version (PRAGMA user_version) this build knows. No migration is
// defined yet: a database at 0 or at this version opens as it is, a newer
// one is refused, since its layout is not known here.
inline constexpr int kQyRellixSchemaVersion = 1;

// The option of migratePersistentStore that carries SQLite pragmas: a
// dictionary of pragma names and values, run on the new store.
inline constexpr char kQySQLitePragmasOption[] = "QySQLitePragmasOption";
using QyPragmas = std::map<std::string, std::string>;
using QyStoreOptions = std::map<std::string, QyPragmas>;

enum class QyStoreType { kSQLite };

namespace internal {
struct CloseSqlite {
  void operator()(sqlite3* db) const { (void)::sqlite3_close_v2(db); }
};
}  // namespace internal
using SqliteHandle = std::unique_ptr<sqlite3, internal::CloseSqlite>;

// One open SQLite file.
class QyPersistentStore {
 public:
  QyPersistentStore(cavelle::FileUrl url, SqliteHandle db) : url_(std::move(url)), db_(std::move(db)) {}
  const cavelle::FileUrl& URL() const { return url_; }
  QyStoreType type() const { return QyStoreType::kSQLite; }
  sqlite3* handle() const { return db_.get(); }

 private:
  cavelle::FileUrl url_;
  SqliteHandle db_;
};

class QyPersistentStoreCoordinator {
 public:
  std::vector<QyPersistentStore*> persistentStores() const;

  // Writes store to a new file at toURL through SQLite's online backup (a
  // consistent snapshot even while the app writes, and every committed row
  // of a write-ahead log included), then runs the pragmas of the options on
  // the new file; the migrated store then takes the place of the source in
  // this coordinator. The source file is only read. Pragma names and values
  // come from a fixed allow-list (journal_mode, synchronous); the SQL is
  // built from the list's own words, never from the options' text. The new
  // file is created exclusively, not following a link, mode 0600, before
  // SQLite opens it. Fails, leaving no new file behind, with EINVAL for an
  // option or pragma not on the list (nothing is created), the creation's
  // errno (EEXIST when something is already there), or SQLite's failure.
  // store must be one of persistentStores().
  StatusOr<QyPersistentStore*> migratePersistentStore(QyPersistentStore& store, const cavelle::FileUrl& toURL,
                                                      const QyStoreOptions& options, QyStoreType withType);

 private:
  friend class QyDatabase;
  std::vector<std::unique_ptr<QyPersistentStore>> stores_;
};

class QyContext {
 public:
  explicit QyContext(QyPersistentStoreCoordinator* coordinator) : coordinator_(coordinator) {}
  QyPersistentStoreCoordinator* persistentStoreCoordinator() const { return coordinator_; }

 private:
  QyPersistentStoreCoordinator* coordinator_;
};

class QyDatabase {
 public:
  // Opens the existing database of the description read-only (an empty one
  // is never created, a link never followed), with its lock file
  // "NAME.lock" beside it held exclusively (flock) when useLockFile, waiting
  // at most the description's lockWait for another holder. Fails with ENOENT
  // when there is no database, EWOULDBLOCK when the lock stays held, ENOTSUP
  // for a schema version this build does not know, or SQLite's failure
  // (EINVAL for a file that is no database).
  static StatusOr<std::unique_ptr<QyDatabase>> createWithStoreDescription(
      const QyStoreDescription& description, bool runMigrationsIfNecessary, bool useLockFile);

  QyDatabase(const QyDatabase&) = delete;
  QyDatabase& operator=(const QyDatabase&) = delete;

  QyContext& context() { return context_; }
  int schemaVersion() const { return schemaVersion_; }

 private:
  QyDatabase() = default;

  // Declared first, so the stores close before the lock is let go.
  ScopedFd lock_;
  QyPersistentStoreCoordinator coordinator_;
  QyContext context_{&coordinator_};
  int schemaVersion_ = 0;
};

}  // namespace tandrel
