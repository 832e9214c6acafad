#include "platform/tandrel/QyDatabase.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string_view>
#include <thread>

#include "platform/sys/Check.h"

namespace tandrel {

namespace {

constexpr char kLockSuffix[] = ".lock";
constexpr int kBusyTimeoutMs = 5000;
constexpr auto kLockRetry = std::chrono::milliseconds(20);
constexpr mode_t kCopyMode = 0600;

// errno for the SQLite results that have a meaning of their own; the
// others read as EIO.
struct SqliteErrno {
  int code;
  int error;
};
constexpr SqliteErrno kSqliteErrnos[] = {
    {SQLITE_BUSY, EBUSY},      {SQLITE_LOCKED, EBUSY}, {SQLITE_NOMEM, ENOMEM},  {SQLITE_READONLY, EROFS},
    {SQLITE_PERM, EACCES},     {SQLITE_FULL, ENOSPC},  {SQLITE_NOTADB, EINVAL}, {SQLITE_CORRUPT, EIO},
    {SQLITE_CANTOPEN, ENOENT}, {SQLITE_AUTH, EACCES},
};

// Needs db still open, because the message and the system errno come from it; a null db gives the
// generic text for the code and no system errno.
Status SqliteFailure(std::string operation, const std::string& path, sqlite3* db, int code) {
  int system = db ? ::sqlite3_system_errno(db) : 0;
  int error = EIO;
  for (const SqliteErrno& row : kSqliteErrnos) {
    // The low byte is the primary code, so an extended result finds its row too: 517
    // (SQLITE_BUSY_SNAPSHOT) masks to 5, SQLITE_BUSY, and reads as EBUSY.
    if (row.code == (code & 0xFF)) error = row.error;
  }
  // The operating system's reason, such as EACCES, replaces the table's ENOENT when SQLite
  // recorded one.
  if ((code & 0xFF) == SQLITE_CANTOPEN && system != 0) error = system;
  std::string message = db ? ::sqlite3_errmsg(db) : ::sqlite3_errstr(code);
  return Status::Error(std::move(operation), path + " (" + message + ")", error);
}

// The pragmas a migration may run, and the values each may take: the SQL is
// made from these words only.
struct AllowedPragma {
  std::string_view name;
  std::array<std::string_view, 4> values;
  bool answersWithValue;  // the pragma answers the value now in force
};
constexpr AllowedPragma kAllowedPragmas[] = {
    {"journal_mode", {"DELETE", "TRUNCATE", "PERSIST", "WAL"}, true},
    {"synchronous", {"OFF", "NORMAL", "FULL", "EXTRA"}, false},
};

bool SameWord(std::string_view a, std::string_view b) {
  // The lengths must agree as well, since both ends are given; the casts matter because tolower is
  // undefined for negative char values.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// Points into kAllowedPragmas, so a step does not depend on the options it was matched from.
struct PragmaStep {
  const AllowedPragma* pragma;
  std::string_view value;
};

// The pragmas of the options, each matched to the allow-list; nothing when
// any option, pragma or value is not on it.
std::optional<std::vector<PragmaStep>> AllowedSteps(const QyStoreOptions& options) {
  std::vector<PragmaStep> steps;
  for (const auto& [key, pragmas] : options) {
    if (key != kQySQLitePragmasOption) return std::nullopt;
    for (const auto& [name, value] : pragmas) {
      // Names must match exactly while values ignore case: journal_mode with wal is accepted and
      // stored as WAL, JOURNAL_MODE is refused.
      auto pragma = std::find_if(std::begin(kAllowedPragmas), std::end(kAllowedPragmas),
                                 [&](const AllowedPragma& p) { return p.name == name; });
      if (pragma == std::end(kAllowedPragmas)) return std::nullopt;
      auto word = std::find_if(pragma->values.begin(), pragma->values.end(),
                               [&](std::string_view v) { return !v.empty() && SameWord(v, value); });
      if (word == pragma->values.end()) return std::nullopt;
      steps.push_back({&*pragma, *word});
    }
  }
  return steps;
}

Status RunPragma(sqlite3* db, const std::string& path, const PragmaStep& step) {
  std::string sql = "PRAGMA main." + std::string(step.pragma->name) + " = " + std::string(step.value);
  sqlite3_stmt* raw = nullptr;
  int code = ::sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr);
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(raw, ::sqlite3_finalize);
  if (code != SQLITE_OK) return SqliteFailure("prepare " + sql, path, db, code);
  code = ::sqlite3_step(statement.get());
  if (code != SQLITE_ROW && code != SQLITE_DONE) return SqliteFailure(sql, path, db, code);
  if (step.pragma->answersWithValue) {
    const unsigned char* now = code == SQLITE_ROW ? ::sqlite3_column_text(statement.get(), 0) : nullptr;
    // SQLite can keep the old journal mode without reporting an error, so the answer is compared
    // too: asking for WAL and reading back delete fails with EIO.
    if (now == nullptr || !SameWord(reinterpret_cast<const char*>(now), step.value))
      return Status::Error(
          sql, path + " (now " + (now ? reinterpret_cast<const char*>(now) : "nothing") + ")", EIO);
  }
  return Status::Ok();
}

StatusOr<int> ReadUserVersion(sqlite3* db, const std::string& path) {
  sqlite3_stmt* raw = nullptr;
  // Opening does not read the file's content, so a file that is no database first shows here, as
  // SQLITE_NOTADB and hence EINVAL.
  int code = ::sqlite3_prepare_v2(db, "PRAGMA main.user_version", -1, &raw, nullptr);
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(raw, ::sqlite3_finalize);
  if (code != SQLITE_OK) return SqliteFailure("read schema version", path, db, code);
  code = ::sqlite3_step(statement.get());
  if (code != SQLITE_ROW) return SqliteFailure("read schema version", path, db, code);
  return ::sqlite3_column_int(statement.get(), 0);
}

StatusOr<SqliteHandle> OpenSqlite(const std::string& path, int flags) {
  sqlite3* raw = nullptr;
  int code =
      ::sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_EXRESCODE, nullptr);
  // Wrapped before the result is checked, since SQLite usually hands back a connection even when
  // opening fails, and that one must be closed too.
  SqliteHandle db(raw);
  if (code != SQLITE_OK) return SqliteFailure("sqlite3_open_v2", path, db.get(), code);
  ::sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  return db;
}

// Takes the lock by polling, because flock has no timeout of its own; closing the returned
// descriptor releases it. The file itself stays behind.
StatusOr<ScopedFd> HoldLockFile(const std::string& path, std::chrono::milliseconds wait) {
  ScopedFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
  if (!fd) return Status::FromErrno("open", path);
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return Status::FromErrno("flock", path);
    // Checked after a try, so a wait of zero still makes one attempt.
    if (std::chrono::steady_clock::now() >= deadline) return Status::Error("flock", path, EWOULDBLOCK);
    std::this_thread::sleep_for(kLockRetry);
  }
  return fd;
}

// Creates the copy's file before SQLite opens it, so that nothing already at
// the path (a link, another's file) is ever written through.
Status CreateCopyFile(const std::string& path) {
  ScopedFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, kCopyMode));
  if (!fd) return Status::FromErrno("create", path);
  // The umask may have removed bits at creation; fchmod sets exactly 0600.
  if (::fchmod(fd.get(), kCopyMode) != 0) return Status::FromErrno("fchmod", path);
  return Status::Ok();
}

Status Backup(sqlite3* from, sqlite3* to, const std::string& path) {
  sqlite3_backup* backup = ::sqlite3_backup_init(to, "main", from, "main");
  if (backup == nullptr) return SqliteFailure("sqlite3_backup_init", path, to, ::sqlite3_errcode(to));
  // -1 copies all remaining pages in one call, so there is no loop to resume after a busy result.
  int stepped = ::sqlite3_backup_step(backup, -1);
  // Runs whether or not the step succeeded, because it frees the backup. Its result can be
  // SQLITE_OK after a busy step, so the step's result is judged first.
  int finished = ::sqlite3_backup_finish(backup);
  if (stepped != SQLITE_DONE) return SqliteFailure("sqlite3_backup_step", path, to, stepped);
  if (finished != SQLITE_OK) return SqliteFailure("sqlite3_backup_finish", path, to, finished);
  return Status::Ok();
}

// Takes away a copy that failed: the file made here and SQLite's journal.
void RemoveFailedCopy(const std::string& path) {
  (void)::unlink(path.c_str());
  (void)::unlink((path + "-journal").c_str());
}

}  // namespace

std::vector<QyPersistentStore*> QyPersistentStoreCoordinator::persistentStores() const {
  std::vector<QyPersistentStore*> stores;
  for (const auto& store : stores_) stores.push_back(store.get());
  return stores;
}

StatusOr<QyPersistentStore*> QyPersistentStoreCoordinator::migratePersistentStore(
    QyPersistentStore& store, const cavelle::FileUrl& toURL, const QyStoreOptions& options,
    QyStoreType withType) {
  // Found by address, giving the slot that the new store will take over.
  auto source =
      std::find_if(stores_.begin(), stores_.end(), [&](const auto& s) { return s.get() == &store; });
  HV_CHECK(source != stores_.end(), "migrating a store its coordinator does not hold");
  HV_CHECK(withType == QyStoreType::kSQLite, "migrating to a store type without a writer");
  const std::string& path = toURL.path();
  std::optional<std::vector<PragmaStep>> steps = AllowedSteps(options);
  if (!steps) return Status::Error("store options", path, EINVAL);
  if (Status created = CreateCopyFile(path); !created) return created;
  StatusOr<SqliteHandle> copy = OpenSqlite(path, SQLITE_OPEN_READWRITE);
  Status status = copy ? Backup(store.handle(), copy->get(), path) : copy.status();
  for (std::size_t i = 0; status && i < steps->size(); ++i)
    status = RunPragma(copy->get(), path, (*steps)[i]);
  if (!status) {
    // Closes the connection first, so SQLite is done with the files before they are unlinked.
    if (copy) copy->reset();
    RemoveFailedCopy(path);
    return status;
  }
  *source = std::make_unique<QyPersistentStore>(toURL, std::move(*copy));
  // The assignment destroyed the old store and closed its connection, so the store argument and
  // earlier pointers to it are dangling now.
  return source->get();
}

StatusOr<std::unique_ptr<QyDatabase>> QyDatabase::createWithStoreDescription(
    const QyStoreDescription& description, bool runMigrationsIfNecessary, bool useLockFile) {
  const std::string& path = description.url().path();
  struct stat st;
  // Done before locking, so a missing database fails with ENOENT and leaves no stray lock file.
  if (::lstat(path.c_str(), &st) != 0) return Status::FromErrno("lstat", path);
  if (!S_ISREG(st.st_mode)) return Status::Error("open database", path, S_ISLNK(st.st_mode) ? ELOOP : EINVAL);
  std::unique_ptr<QyDatabase> database(new QyDatabase);
  if (useLockFile) {
    StatusOr<ScopedFd> lock = HoldLockFile(path + kLockSuffix, description.lockWait());
    if (!lock) return lock.status();
    // Held as long as the database lives; a failure further down destroys the database and so
    // releases the lock.
    database->lock_ = std::move(*lock);
  }
  // Read-only: an export must never change the user's database, nor create
  // one where there was none.
  StatusOr<SqliteHandle> db = OpenSqlite(path, SQLITE_OPEN_READONLY);
  if (!db) return db.status();
  StatusOr<int> version = ReadUserVersion(db->get(), path);
  if (!version) return version.status();
  // With the known version at 1, values 0 and 1 pass, while 2 or -1 fail with ENOTSUP.
  if (*version < 0 || *version > kQyRellixSchemaVersion)
    return Status::Error("open database",
                         path + " (schema version " + std::to_string(*version) + ", this build knows up to " +
                             std::to_string(kQyRellixSchemaVersion) + ")",
                         ENOTSUP);
  // Versions 0 and 1 share one layout, so there is nothing to migrate yet
  // whichever way runMigrationsIfNecessary asks.
  (void)runMigrationsIfNecessary;
  database->schemaVersion_ = *version;
  database->coordinator_.stores_.push_back(
      std::make_unique<QyPersistentStore>(description.url(), std::move(*db)));
  return database;
}

}  // namespace tandrel
