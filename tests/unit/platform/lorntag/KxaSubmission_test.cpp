// Filing logs in the crash-log directory, each test in a private mount
// namespace whose /var/ruvane starts empty. Checks made there fail the test
// through the child's exit status; their messages are printed from the child.
#include "platform/lorntag/KxaSubmission.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "platform/calyxon/KvJson.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

constexpr std::time_t kFiledAt = 1797325923;  // 2026-12-15 09:12:03 UTC
constexpr char kFiledAtText[] = "2026-12-15-091203";

// Runs body with a fresh /var/ruvane, dates in UTC.
void InPrivateCrashLogs(const std::function<void()>& body) {
  HV_REQUIRE_ROOT();
  int status = testsupport::RunInPrivateMounts({"/var/ruvane"}, [&] {
    ::umask(022);
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    body();
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(status, 0) << "checks in the private mount namespace failed (see above)";
}

// Every entry of a directory (the crash-log directory unless told), hidden ones too.
std::set<std::string> Entries(const std::string& directory = kKxaCrashLogDirectory) {
  std::set<std::string> names;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(directory, error))
    names.insert(entry.path().filename().string());
  return names;
}

std::string LogPath(const std::string& name) {
  return std::string(kKxaCrashLogDirectory) + "/" + name;
}

// Writes the body the way report filing does: on a stream over a dup.
KxaLogWriter BodyWriter(const std::string& body) {
  return [body](const KxaFileHandle& handle) {
    int dup = ::dup(handle.fileDescriptor());
    FILE* stream = dup < 0 ? nullptr : ::fdopen(dup, "a");
    if (stream == nullptr) return false;
    bool written = std::fwrite(body.data(), 1, body.size(), stream) == body.size();
    return std::fclose(stream) == 0 && written;
  };
}

bool File(const std::string& logName, const std::string& body, std::time_t now = kFiledAt,
          const KxaMetadata& metadata = {}) {
  return KxaWriteLogForSubmissionAtTime(now, "144", logName, metadata, {}, BodyWriter(body));
}

TEST(KxaSubmission, TheHeaderKeepsNameTypesAndOrderExactlyAndTheBodyFollows) {
  InPrivateCrashLogs([] {
    const std::string name = "say \"hi\" \\ \x01\x1f\x7f\ttab\n caf\xc3\xa9";
    constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();
    KxaMetadata metadata = {
        {kKxaLogMetadataAppName, name},
        {"app_name", name},
        {"is_first_party", true},
        {"share_with_app_devs", false},
        {"merek_id", kLargest},
        {"duration_ms", std::string("1500")},
        {"ratio", 0.25},
    };
    constexpr char kBody[] = "Report body\n\0with a NUL\n";
    const std::string body(kBody, sizeof kBody - 1);
    ASSERT_TRUE(KxaWriteLogForSubmission(kKxaProblemTypeNewMicroKS, name, metadata, {}, BodyWriter(body)));

    std::set<std::string> entries = Entries();
    ASSERT_EQ(entries.size(), 1u);
    std::string path = LogPath(*entries.begin());
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    std::string text = testsupport::ReadFile(path);
    std::size_t newline = text.find('\n');
    ASSERT_NE(newline, std::string::npos);
    std::string header = text.substr(0, newline);
    EXPECT_EQ(text.substr(newline + 1), body);
    StatusOr<KvJsonValue> json = KvJsonParse(header);
    ASSERT_TRUE(json.ok()) << json.status().subject() << ": " << header;
    struct utsname names {};
    ASSERT_EQ(::uname(&names), 0);
    EXPECT_EQ(json->member("log_name")->text(), name);
    EXPECT_EQ(json->member("bug_type")->text(), kKxaProblemTypeNewMicroKS);
    EXPECT_EQ(json->member("os_version")->text(), names.release);
    const KvJsonValue* meta = json->member("metadata");
    ASSERT_TRUE(meta && meta->isObject());
    EXPECT_EQ(meta->member(kKxaLogMetadataAppName)->text(), name);
    EXPECT_EQ(meta->member("app_name")->text(), name);
    EXPECT_EQ(meta->member("is_first_party")->type(), KvJsonValue::Type::kBool);
    EXPECT_TRUE(meta->member("is_first_party")->boolValue());
    EXPECT_FALSE(meta->member("share_with_app_devs")->boolValue());
    EXPECT_EQ(meta->member("merek_id")->uint64Value(), kLargest);
    EXPECT_EQ(meta->member("duration_ms")->type(), KvJsonValue::Type::kString);
    EXPECT_EQ(meta->member("ratio")->doubleValue(), 0.25);
    // The parsed object forgets order; the text must keep it.
    std::size_t last = 0;
    for (const auto& [key, value] : metadata) {
      std::size_t at = header.find("\"" + key + "\":", last);
      EXPECT_NE(at, std::string::npos) << key << " missing or out of order";
      last = at;
    }
  });
}

TEST(KxaSubmission, AFailureAnswersNoAndLeavesNoFileNorTemporary) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    KxaMetadata metadata;
    KxaLogWriter writer;
  };
  auto fullDisk = [] {
    fs::create_directories(kKxaCrashLogDirectory);
    ASSERT_EQ(::mount("tmpfs", kKxaCrashLogDirectory, "tmpfs", 0, "mode=0755,size=4k"), 0);
  };
  const Case cases[] = {
      {"the writer answers no at once", [] {}, {}, [](const KxaFileHandle&) { return false; }},
      {"the writer answers no after writing",
       [] {},
       {},
       [](const KxaFileHandle& handle) {
         (void)!::write(handle.fileDescriptor(), "half", 4);
         return false;
       }},
      {"no writer", [] {}, {}, KxaLogWriter()},
      {"the header does not fit", fullDisk, {{"app_name", std::string(64 * 1024, 'x')}}, BodyWriter("body")},
      {"the writer closes the library's descriptor",
       [] {},
       {},
       [](const KxaFileHandle& handle) { return ::close(handle.fileDescriptor()) == 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InPrivateCrashLogs([&] {
      c.prepare();
      if (::testing::Test::HasFatalFailure()) return;
      EXPECT_FALSE(KxaWriteLogForSubmissionAtTime(kFiledAt, "144", "tool", c.metadata, {}, c.writer));
      EXPECT_EQ(Entries(), std::set<std::string>());
    });
  }
}

TEST(KxaSubmission, AnUntrustedCrashLogDirectoryIsRefused) {
  InPrivateCrashLogs([] {
    fs::create_directories(kKxaCrashLogDirectory);
    ASSERT_EQ(::chmod(kKxaCrashLogDirectory, 0777), 0);
    EXPECT_FALSE(File("tool", "body"));
    EXPECT_EQ(Entries(), std::set<std::string>());
  });
}

TEST(KxaSubmission, ALogNameBecomesOneSafeFileNameComponent) {
  struct Case {
    std::string logName;
    std::string stem;
  };
  const Case cases[] = {
      {"a/../b\n", "a_.._b_"},
      {"../../etc/passwd", "_._.._etc_passwd"},
      {".hidden", "_hidden"},
      {"", "log"},
      {"Foo.cpu_resource_fatal", "Foo.cpu_resource_fatal"},
      {"caf\xc3\xa9 bar", "caf___bar"},
      {std::string(300, 'n'), std::string(200, 'n')},
  };
  InPrivateCrashLogs([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.stem);
      ASSERT_TRUE(File(c.logName, "body"));
      std::string name = c.stem + "-" + kFiledAtText + ".kxalog";
      EXPECT_TRUE(Entries().count(name));
      std::string text = testsupport::ReadFile(LogPath(name));
      StatusOr<KvJsonValue> json = KvJsonParse(text.substr(0, text.find('\n')));
      ASSERT_TRUE(json.ok());
      EXPECT_EQ(json->member("log_name")->text(), c.logName);
    }
    EXPECT_EQ(Entries().size(), std::size(cases));
    EXPECT_EQ(Entries("/var/ruvane/Library/Logs"), std::set<std::string>{"Lorntag"})
        << "nothing may land beside the crash-log directory";
  });
}

TEST(KxaSubmission, LogsOfOneNameInOneSecondNeverReplaceOneAnother) {
  InPrivateCrashLogs([] {
    std::string base = std::string("tool-") + kFiledAtText;
    // A link planted at the first name is neither followed nor replaced.
    testsupport::WriteFile("/var/ruvane/target", "untouched");
    ASSERT_TRUE(File("tool", "first"));  // makes the directory
    ASSERT_EQ(::rename(LogPath(base + ".kxalog").c_str(), "/var/ruvane/first"), 0);
    ASSERT_EQ(::symlink("/var/ruvane/target", LogPath(base + ".kxalog").c_str()), 0);

    ASSERT_TRUE(File("tool", "second"));
    ASSERT_TRUE(File("tool", "third"));
    EXPECT_EQ(Entries(), (std::set<std::string>{base + ".kxalog", base + ".1.kxalog", base + ".2.kxalog"}));
    EXPECT_EQ(testsupport::ReadFile("/var/ruvane/target"), "untouched");
    for (const auto& [suffix, body] : {std::pair{".1.kxalog", "second"}, std::pair{".2.kxalog", "third"}}) {
      std::string text = testsupport::ReadFile(LogPath(base + suffix));
      EXPECT_EQ(text.substr(text.find('\n') + 1), body);
    }
  });
}

TEST(KxaSubmission, ConstantsStayApartFromTheLiteralKeysAndBugTypes) {
  const std::string literals[] = {"app_name",
                                  "is_first_party",
                                  "share_with_app_devs",
                                  "slice_uuid",
                                  "build_version",
                                  "app_version",
                                  "is_beta",
                                  "app_cohort",
                                  "merek_id",
                                  "timestamp",
                                  "duration_ms",
                                  "206",
                                  "142",
                                  "145",
                                  "144"};
  const std::string constants[] = {kKxaProblemTypeExcResource, kKxaProblemTypeNewMicroKS,
                                   kKxaLogMetadataAppName,     kKxaLogMetadataIncidentID,
                                   kKxaLogMetadataBundleID,    kKxaLogOptionReopenPath};
  std::set<std::string> all(std::begin(literals), std::end(literals));
  all.insert(std::begin(constants), std::end(constants));
  EXPECT_EQ(all.size(), std::size(literals) + std::size(constants));
}

}  // namespace
