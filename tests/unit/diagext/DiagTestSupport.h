// Shared set-up of the export extension's tests: SQLite databases made and
// read through the library itself, and accounts that exist only inside a
// private mount namespace (copies of /etc/passwd and /etc/group bound over
// the real ones), so that no user is ever added to the machine.
#pragma once

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace diagtest {

using Sqlite = std::unique_ptr<sqlite3, int (*)(sqlite3*)>;

inline Sqlite OpenSqlite(const std::string& path, int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) {
  sqlite3* db = nullptr;
  int code = ::sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  Sqlite handle(db, ::sqlite3_close);
  if (code != SQLITE_OK) handle.reset();
  return handle;
}

inline bool Exec(sqlite3* db, const std::string& sql) {
  return db && ::sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

// The rows of a query, each row's columns joined with "|", as the sqlite3
// command prints them.
inline std::vector<std::string> Query(sqlite3* db, const std::string& sql) {
  std::vector<std::string> rows;
  sqlite3_stmt* statement = nullptr;
  if (!db || ::sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) return {"(error)"};
  while (::sqlite3_step(statement) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < ::sqlite3_column_count(statement); ++i) {
      if (i > 0) row += '|';
      const unsigned char* text = ::sqlite3_column_text(statement, i);
      row += text ? reinterpret_cast<const char*>(text) : "";
    }
    rows.push_back(row);
  }
  ::sqlite3_finalize(statement);
  return rows;
}

inline std::vector<std::string> QueryFile(const std::string& path, const std::string& sql) {
  Sqlite db = OpenSqlite(path, SQLITE_OPEN_READONLY);
  return Query(db.get(), sql);
}

// The automation app's table with a few shortcuts, at a schema version.
inline bool FillDatabase(sqlite3* db, int userVersion, int rows) {
  bool ok = Exec(db, "CREATE TABLE shortcut (id INTEGER PRIMARY KEY, name TEXT)") &&
            Exec(db, "PRAGMA user_version = " + std::to_string(userVersion));
  for (int i = 1; ok && i <= rows; ++i)
    ok = Exec(db, "INSERT INTO shortcut (name) VALUES ('shortcut " + std::to_string(i) + "')");
  return ok;
}

inline bool MakeDatabase(const std::string& path, int userVersion = 1, int rows = 3) {
  Sqlite db = OpenSqlite(path);
  return FillDatabase(db.get(), userVersion, rows);
}

inline const char kShortcuts[] = "SELECT id, name FROM shortcut ORDER BY id";

// What a gzip file decompresses to; "(not gzip)" when it cannot be opened.
inline std::string Gunzip(const std::string& path) {
  gzFile in = ::gzopen(path.c_str(), "rb");
  if (in == nullptr) return "(not gzip)";
  std::string text;
  char buffer[4096];
  int n;
  while ((n = ::gzread(in, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  ::gzclose(in);
  return text;
}

// The names in a directory, sorted; none when it cannot be read.
inline std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error))
    names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

inline bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The account files with each line given added, and an entry of the same
// name (or, for root, of uid 0) taken out first.
inline std::string AccountFileWith(const std::string& original, const std::vector<std::string>& lines) {
  std::set<std::string> replaced;
  for (const std::string& line : lines) replaced.insert(line.substr(0, line.find(':')));
  std::istringstream in(original);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    if (!replaced.count(line.substr(0, line.find(':')))) out += line + "\n";
  }
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

// Inside a private mount namespace: /etc/passwd and /etc/group replaced by
// copies (written in dir) with the given entries. False when it cannot be done.
inline bool BindAccounts(const std::string& dir, const std::vector<std::string>& passwd,
                         const std::vector<std::string>& group) {
  struct File {
    const char* system;
    const char* copy;
    const std::vector<std::string>& lines;
  };
  for (const File& file : {File{"/etc/passwd", "passwd", passwd}, File{"/etc/group", "group", group}}) {
    std::string copy = dir + "/" + file.copy;
    if (!testsupport::WriteFile(copy, AccountFileWith(testsupport::ReadFile(file.system), file.lines)))
      return false;
    if (::mount(copy.c_str(), file.system, nullptr, MS_BIND, nullptr) != 0) return false;
  }
  return true;
}

// An id that no entry of the machine's account files uses, as uid or gid.
inline unsigned SpareId() {
  std::string taken = testsupport::ReadFile("/etc/passwd") + testsupport::ReadFile("/etc/group");
  for (unsigned id = 61235;; ++id) {
    std::string field = ":" + std::to_string(id) + ":";
    if (taken.find(field) == std::string::npos) return id;
  }
}

struct ProgramRun {
  int status = -1;  // the exit status, 128 + the signal that ended it
  std::string out;
};

// Runs a program to its end with its standard output read; standard error
// stays the test's.
inline ProgramRun RunProgram(std::vector<std::string> words) {
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) return {};
  std::fflush(nullptr);
  pid_t child = ::fork();
  if (child == 0) {
    ::dup2(pipe[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(pipe[1]);
  ProgramRun run;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(pipe[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) run.out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe[0]);
  int status = 0;
  while (child > 0 && ::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (child > 0) run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

}  // namespace diagtest
