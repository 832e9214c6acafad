// The export extension as the host sees it: the attachments it answers and
// the messages it logs, for root whose home (from a password file bound in
// a private mount namespace) holds the automation database.
#include "diagext/RellixDiagnosticExtension.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TestSupport.h"
#include "tests/unit/diagext/DiagTestSupport.h"

namespace {

constexpr char kMessageStart[] =
    "[com.quennet.rellix:DiagnosticExtension] -[RellixDiagnosticExtension exportedDatabaseAttachment] ";
constexpr char kErrorPriority[] = "<27>";  // LOG_DAEMON | LOG_ERR

struct ExportMessages {
  int status = -1;
  std::vector<std::string> defaults;
  std::vector<std::string> errors;
};

// Where one export runs: root's home and a private temporary directory
// inside a test directory.
struct ExportPlace {
  testsupport::TempDir dir;
  std::string home = dir.file("home");
  std::string tmp = dir.file("tmp");
  std::string database = home + "/Library/Rellix/Rellix.sqlite";
  std::string copy = tmp + "/Rellix.sqlite";

  ExportPlace() {
    std::filesystem::create_directories(home + "/Library/Rellix");
    ::mkdir(tmp.c_str(), 0700);
  }
};

// Runs body where root's home is the place's, TMPDIR its private directory,
// and sorts what the extension logged. body's checks count as the test's.
ExportMessages ExportIn(const ExportPlace& place, const std::function<void()>& body) {
  testsupport::SystemLogMessages log = testsupport::SystemLogMessagesOf([&] {
    if (!diagtest::BindAccounts(place.dir.path(), {"root:x:0:0:root:" + place.home + ":/bin/sh"}, {}))
      return 90;
    ::setenv("TMPDIR", place.tmp.c_str(), 1);
    body();
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  ExportMessages messages{log.status, {}, {}};
  for (const std::string& line : log.lines) {
    std::size_t at = line.find(kMessageStart);
    if (at == std::string::npos) continue;
    std::string text = line.substr(at + sizeof kMessageStart - 1);
    (line.starts_with(kErrorPriority) ? messages.errors : messages.defaults).push_back(text);
  }
  return messages;
}

std::vector<cavelle::CvAttachmentItem> Export() {
  RellixDiagnosticExtension extension;
  return extension.attachmentsForParameters({{"ignored", "by the extension"}});
}

std::string Url(const std::string& path) {
  return "file://" + path;
}

// The exported copy is a whole database on its own, private to the user.
void ExpectCompleteCopy(const ExportPlace& place, const std::vector<std::string>& rows) {
  EXPECT_EQ(diagtest::QueryFile(place.copy, diagtest::kShortcuts), rows);
  EXPECT_EQ(diagtest::QueryFile(place.copy, "PRAGMA journal_mode"), std::vector<std::string>{"delete"});
  EXPECT_FALSE(diagtest::Exists(place.copy + "-wal"));
  EXPECT_FALSE(diagtest::Exists(place.copy + "-shm"));
  EXPECT_FALSE(diagtest::Exists(place.copy + "-journal"));
  struct stat st {};
  ASSERT_EQ(::stat(place.copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

void ExpectOneAttachmentOf(const std::vector<cavelle::CvAttachmentItem>& attachments,
                           const ExportPlace& place) {
  ASSERT_EQ(attachments.size(), 1u);
  EXPECT_EQ(attachments[0].pathURL().path(), place.copy);
  EXPECT_TRUE(attachments[0].shouldCompress());
  EXPECT_TRUE(attachments[0].deleteOnAttach());
}

TEST(RellixDiagnosticExtension, ADatabaseThatCannotBeLoadedGivesNoAttachmentAndOneError) {
  HV_REQUIRE_ROOT();
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
  };
  const Case cases[] = {
      {"no database yet", [](const std::string&) {}},
      {"not a database", [](const std::string& path) { testsupport::WriteFile(path, "not sqlite\n", 0600); }},
      {"a newer schema", [](const std::string& path) { diagtest::MakeDatabase(path, 2); }},
  };
  for (const Case& c : cases) {
    ExportPlace place;
    c.make(place.database);
    bool existed = diagtest::Exists(place.database);
    ExportMessages messages = ExportIn(place, [&] {
      EXPECT_TRUE(Export().empty());
      EXPECT_FALSE(diagtest::Exists(place.copy));
      EXPECT_EQ(diagtest::Exists(place.database), existed) << "an empty database was made";
    });
    ASSERT_EQ(messages.status, 0) << c.name;
    EXPECT_EQ(messages.defaults, std::vector<std::string>{"Loading database"}) << c.name;
    ASSERT_EQ(messages.errors.size(), 1u) << c.name;
    EXPECT_TRUE(messages.errors[0].starts_with("Unable to load database: "))
        << c.name << ": " << messages.errors[0];
  }
}

// The app keeps its database open in write-ahead mode; what it committed
// but has not checkpointed is in the log only, and must be in the copy.
TEST(RellixDiagnosticExtension, CopiesALiveWriteAheadLogIntoOneFileAndLeavesTheSourceAsItWas) {
  HV_REQUIRE_ROOT();
  ExportPlace place;
  ExportMessages messages = ExportIn(place, [&] {
    diagtest::Sqlite app = diagtest::OpenSqlite(place.database);
    ASSERT_TRUE(diagtest::Exec(app.get(), "PRAGMA journal_mode = WAL"));
    ASSERT_TRUE(diagtest::Exec(app.get(), "PRAGMA wal_autocheckpoint = 0"));
    ASSERT_TRUE(diagtest::FillDatabase(app.get(), 1, 5));
    ASSERT_TRUE(diagtest::Exec(app.get(), "DELETE FROM shortcut WHERE id = 2"));
    std::vector<std::string> rows = diagtest::Query(app.get(), diagtest::kShortcuts);
    ASSERT_EQ(rows.size(), 4u);
    std::string mainFile = testsupport::ReadFile(place.database);
    std::string log = testsupport::ReadFile(place.database + "-wal");
    ASSERT_FALSE(log.empty());

    std::vector<cavelle::CvAttachmentItem> attachments = Export();
    ExpectOneAttachmentOf(attachments, place);
    ExpectCompleteCopy(place, rows);
    EXPECT_EQ(diagtest::QueryFile(place.copy, "PRAGMA user_version"), std::vector<std::string>{"1"});

    EXPECT_EQ(testsupport::ReadFile(place.database), mainFile) << "the source file was written";
    EXPECT_EQ(testsupport::ReadFile(place.database + "-wal"), log) << "the source's log was written";
    EXPECT_EQ(diagtest::Query(app.get(), "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
    EXPECT_EQ(diagtest::Query(app.get(), "PRAGMA user_version"), std::vector<std::string>{"1"});
    EXPECT_EQ(diagtest::Query(app.get(), diagtest::kShortcuts), rows);
  });
  ASSERT_EQ(messages.status, 0);
  EXPECT_EQ(
      messages.defaults,
      (std::vector<std::string>{"Loading database", "Saving a copy of the database to " + Url(place.copy)}));
  EXPECT_TRUE(messages.errors.empty()) << messages.errors[0];
}

// Whatever an earlier request left at the copy's name is unlinked, never
// followed or removed as a tree.
TEST(RellixDiagnosticExtension, WhatAnEarlierRequestLeftIsUnlinkedFirst) {
  HV_REQUIRE_ROOT();
  struct Case {
    const char* name;
    std::function<void(const ExportPlace&)> leave;
    bool exported;
    const char* linkTarget;  // what the file a link points at must still hold
  };
  const Case cases[] = {
      {"an earlier copy", [](const ExportPlace& p) { testsupport::WriteFile(p.copy, "stale copy", 0600); },
       true, ""},
      {"a link to another file",
       [](const ExportPlace& p) {
         testsupport::WriteFile(p.dir.file("other"), "someone else's", 0644);
         ::symlink(p.dir.file("other").c_str(), p.copy.c_str());
       },
       true, "someone else's"},
      {"a directory",
       [](const ExportPlace& p) {
         ::mkdir(p.copy.c_str(), 0700);
         testsupport::WriteFile(p.copy + "/kept", "kept", 0600);
       },
       false, ""},
  };
  for (const Case& c : cases) {
    ExportPlace place;
    ASSERT_TRUE(diagtest::MakeDatabase(place.database, 1, 3));
    c.leave(place);
    ExportMessages messages = ExportIn(place, [&] {
      std::vector<cavelle::CvAttachmentItem> attachments = Export();
      if (c.exported) {
        ExpectOneAttachmentOf(attachments, place);
        ExpectCompleteCopy(place, diagtest::QueryFile(place.database, diagtest::kShortcuts));
      } else {
        EXPECT_TRUE(attachments.empty());
        EXPECT_EQ(testsupport::ReadFile(place.copy + "/kept"), "kept");
      }
    });
    ASSERT_EQ(messages.status, 0) << c.name;
    EXPECT_EQ(testsupport::ReadFile(place.dir.file("other")), c.linkTarget) << c.name;
    ASSERT_GE(messages.defaults.size(), 2u) << c.name;
    EXPECT_EQ(messages.defaults[1],
              "Found existing exported database at " + Url(place.copy) + ". Removing it.")
        << c.name;
    if (c.exported) {
      EXPECT_TRUE(messages.errors.empty()) << c.name;
    } else {
      ASSERT_EQ(messages.errors.size(), 1u) << c.name;
      EXPECT_TRUE(messages.errors[0].starts_with("Failed to remove existing database: unlink " + place.copy))
          << messages.errors[0];
    }
  }
}

// The copy's name is fixed, so only a directory of the user's alone may hold
// it; anything else ends the request without a fall-back.
TEST(RellixDiagnosticExtension, AnUnsafeTemporaryDirectoryGivesNoAttachment) {
  HV_REQUIRE_ROOT();
  unsigned other = diagtest::SpareId();
  struct Case {
    const char* name;
    std::function<std::string(const ExportPlace&)> tmpdir;  // empty: unset
  };
  const Case cases[] = {
      {"a link to a private directory",
       [](const ExportPlace& p) {
         std::string link = p.dir.file("link");
         ::symlink(p.tmp.c_str(), link.c_str());
         return link;
       }},
      {"another owner",
       [other](const ExportPlace& p) {
         (void)!::chown(p.tmp.c_str(), other, other);
         return p.tmp;
       }},
      {"mode 0755",
       [](const ExportPlace& p) {
         ::chmod(p.tmp.c_str(), 0755);
         return p.tmp;
       }},
      {"a relative path", [](const ExportPlace&) { return std::string("tmp"); }},
      {"unset", [](const ExportPlace&) { return std::string(); }},
  };
  for (const Case& c : cases) {
    ExportPlace place;
    ASSERT_TRUE(diagtest::MakeDatabase(place.database, 1, 3));
    std::string tmpdir = c.tmpdir(place);
    ExportMessages messages = ExportIn(place, [&] {
      if (tmpdir.empty()) {
        ::unsetenv("TMPDIR");
      } else {
        ::setenv("TMPDIR", tmpdir.c_str(), 1);
      }
      ASSERT_EQ(::chdir(place.dir.path().c_str()), 0);
      EXPECT_TRUE(Export().empty());
    });
    ASSERT_EQ(messages.status, 0) << c.name;
    EXPECT_FALSE(diagtest::Exists(place.copy)) << c.name;
    ASSERT_EQ(messages.errors.size(), 1u) << c.name;
    EXPECT_TRUE(messages.errors[0].starts_with("Unsafe temporary directory for the exported database: "))
        << c.name << ": " << messages.errors[0];
  }
}

// Requests of one process share the copy's name; each must still end with
// a whole copy of its own.
TEST(RellixDiagnosticExtension, ConcurrentRequestsEachGetAWholeCopy) {
  HV_REQUIRE_ROOT();
  constexpr int kRequests = 8;
  ExportPlace place;
  ASSERT_TRUE(diagtest::MakeDatabase(place.database, 1, 2000));
  ExportMessages messages = ExportIn(place, [&] {
    // More messages than the captured log socket queues would block the
    // requests on it; the answers are what counts here.
    ::setlogmask(LOG_UPTO(LOG_EMERG));
    std::vector<std::size_t> counts(kRequests);
    std::latch start(kRequests);
    std::vector<std::thread> requests;
    for (int i = 0; i < kRequests; ++i) {
      requests.emplace_back([&counts, &start, i] {
        start.arrive_and_wait();
        counts[i] = Export().size();
      });
    }
    for (std::thread& request : requests) request.join();
    EXPECT_EQ(counts, std::vector<std::size_t>(kRequests, 1));
    ExpectCompleteCopy(place, diagtest::QueryFile(place.database, diagtest::kShortcuts));
  });
  EXPECT_EQ(messages.status, 0);
}

}  // namespace
