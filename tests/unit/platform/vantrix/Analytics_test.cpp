/*
 * Checks how analytics events are written as lines, when the framework counts as present, and what
 * a send leaves in the spool. The line test calls AnalyticsEventLine directly. The other two need
 * root and run each case in a child with a private /var/db, where directory, list and spool are
 * planted before the first call into the framework, as a later change would come too late for that
 * process. Results come back as the child's exit status and, for sends, as a copy of the spool
 * that the parent compares.
 */
#include "platform/vantrix/Analytics.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

namespace {

using vantrix::AnalyticsPayload;

TEST(AnalyticsEventLine, WritesKeysInOrderAndNumbersExactly) {
  // Duration stands before CpuUsedS, so sorted keys would fail the comparison. The largest uint64
  // must keep its 20 digits, which a double could not hold exactly; 10.0 must keep its point; and
  // NaN, which JSON cannot express, becomes null.
  const AnalyticsPayload payload = {
      {"BundleID", std::string("com.quennet.\"app\"")},
      {"Bytes", std::numeric_limits<std::uint64_t>::max()},
      {"Duration", 10.0},
      {"CpuUsedS", 2.5},
      {"Huge", 1e300},
      {"Broken", std::nan("")},
      {"Count", std::uint64_t{0}},
  };
  EXPECT_EQ(vantrix::AnalyticsEventLine("com.quennet.test.event", payload),
            "{\"event\":\"com.quennet.test.event\",\"payload\":{\"BundleID\":\"com.quennet.\\\"app\\\"\","
            "\"Bytes\":18446744073709551615,\"Duration\":10.0,\"CpuUsedS\":2.5,\"Huge\":1e+300,"
            "\"Broken\":null,\"Count\":0}}\n");
  // An empty payload still gives an object, and the line still ends in a newline.
  EXPECT_EQ(vantrix::AnalyticsEventLine("e", {}), "{\"event\":\"e\",\"payload\":{}}\n");
}

constexpr uid_t kNobodyUid = 65534;  // any uid but root's

struct BindingCase {
  const char* name;
  bool makeDirectory;
  mode_t directoryMode;
  const char* collected;  // nullptr: no list
  uid_t listOwner;
  // Follows from the directory and not from the list: it stays true where the list is absent or
  // belongs to another user.
  bool present;
  bool firstUsed;
  bool thirdUsed;
};

// What the framework makes of its directory is decided once per process:
// each case runs in a fresh child.
TEST(AnalyticsBinding, PresentWithRootsDirectoryCollectingWhatItsListSays) {
  HV_REQUIRE_ROOT();
  const char* list = "com.quennet.first = yes\ncom.quennet.second = no\ncom.quennet.third=1\n";
  const BindingCase cases[] = {
      {"no directory", false, 0755, nullptr, 0, false, false, false},
      {"no list", true, 0755, nullptr, 0, true, false, false},
      {"a list", true, 0755, list, 0, true, true, true},
      {"a directory anyone may write", true, 0777, list, 0, false, false, false},
      {"a list not root's", true, 0755, list, kNobodyUid, true, false, false},
  };
  for (const BindingCase& c : cases) {
    int status = testsupport::RunInPrivateMounts({"/var/db"}, [&] {
      // The mode given to mkdir is cut by the umask, which under 022 would turn 0777 into 0755, so
      // chmod sets the case's bits exactly.
      if (c.makeDirectory && (::mkdir(vantrix::kVantrixDirectory, 0755) != 0 ||
                              ::chmod(vantrix::kVantrixDirectory, c.directoryMode) != 0))
        return 100;
      if (c.collected != nullptr && (!testsupport::WriteFile(vantrix::kVantrixCollectedPath, c.collected) ||
                                     ::chown(vantrix::kVantrixCollectedPath, c.listOwner, c.listOwner) != 0))
        return 101;
      // Each answer has its own bit, so one exit status carries all four and stays below the setup
      // failures 100 and 101. With root's list the child returns 1|2|4 = 7. Bit 8, for the event
      // listed as "no", has no term in the expected value, so counting that event as used fails
      // the case.
      return (vantrix::AnalyticsIsPresent() ? 1 : 0) |
             (vantrix::AnalyticsIsEventUsed("com.quennet.first") ? 2 : 0) |
             (vantrix::AnalyticsIsEventUsed("com.quennet.second") ? 8 : 0) |
             (vantrix::AnalyticsIsEventUsed("com.quennet.third") ? 4 : 0);
    });
    EXPECT_EQ(status, (c.present ? 1 : 0) | (c.firstUsed ? 2 : 0) | (c.thirdUsed ? 4 : 0)) << c.name;
  }
}

enum class SpoolSetup { kNone, kLinkElsewhere, kNotRoots };

struct SendCase {
  const char* name;
  const char* event;
  SpoolSetup setup;
  int sendError;     // errno of the failed send, 0 for success
  // The builder is skipped for an event that is not collected, hence 0. A refused spool does not
  // spare the call, hence 2 in the two failing cases.
  int builderCalls;  // over two sends
  const char* spool;
};

// Sends an event twice and leaves the spool, its mode and the builder's
// call count where the parent can read them.
TEST(AnalyticsSendEventLazy, AppendsCollectedEventsToRootsSpoolOnly) {
  HV_REQUIRE_ROOT();
  const char* twoLines =
      "{\"event\":\"com.quennet.first\",\"payload\":{\"N\":1}}\n{\"event\":\"com.quennet.first\",\"payload\":"
      "{\"N\":2}}\n";
  const SendCase cases[] = {
      {"collected", "com.quennet.first", SpoolSetup::kNone, 0, 2, twoLines},
      {"not collected", "com.quennet.second", SpoolSetup::kNone, 0, 0, ""},
      {"spool is a link", "com.quennet.first", SpoolSetup::kLinkElsewhere, ELOOP, 2, ""},
      {"spool not root's", "com.quennet.first", SpoolSetup::kNotRoots, EPERM, 2, ""},
  };
  for (const SendCase& c : cases) {
    testsupport::TempDir out;
    const std::string copy = out.file("spool");
    const std::string elsewhere = out.file("elsewhere");
    int status = testsupport::RunInPrivateMounts({"/var/db"}, [&] {
      if (::mkdir(vantrix::kVantrixDirectory, 0755) != 0) return 100;
      if (!testsupport::WriteFile(vantrix::kVantrixCollectedPath, "com.quennet.first=true\n")) return 101;
      if (c.setup == SpoolSetup::kLinkElsewhere &&
          ::symlink(elsewhere.c_str(), vantrix::kVantrixSpoolPath) != 0)
        return 102;
      if (c.setup == SpoolSetup::kNotRoots &&
          (!testsupport::WriteFile(vantrix::kVantrixSpoolPath, "", 0600) ||
           ::chown(vantrix::kVantrixSpoolPath, kNobodyUid, kNobodyUid) != 0))
        return 103;
      int calls = 0;
      // The number tells the two lines apart: the spool must hold N 1 and then N 2, so a second
      // send that overwrote the first would show.
      for (std::uint64_t n : {1, 2}) {
        Status sent = vantrix::AnalyticsSendEventLazy(c.event, [&] {
          ++calls;
          return AnalyticsPayload{{"N", n}};
        });
        if (sent.error() != c.sendError) return 104;
      }
      if (calls != c.builderCalls) return 105;
      struct stat st {};
      // lstat looks at the path itself, so the planted link is not followed. Just a regular file
      // owned by root has its mode checked; the link, the spool given to kNobodyUid and a spool
      // that was not made pass this by.
      if (::lstat(vantrix::kVantrixSpoolPath, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
          (st.st_mode & 07777) != 0600)
        return 106;
      // The parent does not see the child's /var/db, so the text is copied to a path it can read
      // once the child has ended.
      testsupport::WriteFile(copy, testsupport::ReadFile(vantrix::kVantrixSpoolPath));
      return 0;
    });
    EXPECT_EQ(status, 0) << c.name;
    EXPECT_EQ(testsupport::ReadFile(copy), c.spool) << c.name;
    // The planted link points at a file that does not exist, so a send that followed it and
    // created its target would leave this file behind.
    EXPECT_FALSE(std::filesystem::exists(elsewhere)) << c.name;
  }
}

}  // namespace
