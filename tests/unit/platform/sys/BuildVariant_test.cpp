// The internal-diagnostics marker, placed in a private /etc with the owner,
// mode and type of each case.
#include "platform/sys/BuildVariant.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

constexpr uid_t kSomeoneElse = 1234;
constexpr char kDirectory[] = "/etc/quennet";

// Writes an empty marker and gives it to the owner, with a group of the same number. A failed
// assertion here ends only this helper; the case goes on and the test is still marked failed.
void PlaceMarker(mode_t mode = 0644, uid_t owner = 0) {
  ASSERT_TRUE(testsupport::WriteFile(sys::kInternalDiagnosticsMarker, "", static_cast<int>(mode)));
  ASSERT_EQ(::chown(sys::kInternalDiagnosticsMarker, owner, owner), 0);
}

// Each refused case departs from the accepted one in a single respect, so a wrong answer points at
// the check that broke.
TEST(BuildVariant, InternalOnlyWithATrustedMarker) {
  struct Case {
    const char* name;
    std::function<void()> place;
    bool internal;
  };
  const Case cases[] = {
      {"no marker", [] {}, false},
      {"root's marker", [] { PlaceMarker(); }, true},
      {"marker owned by a user", [] { PlaceMarker(0644, kSomeoneElse); }, false},
      {"group-writable marker", [] { PlaceMarker(0664); }, false},
      {"directory in the marker's place", [] { fs::create_directory(sys::kInternalDiagnosticsMarker); },
       false},
      {"link to root's file",
       [] {
         // The file linked to is root's own, so the link itself is the only reason left to refuse
         // it.
         ASSERT_TRUE(testsupport::WriteFile("/etc/elsewhere", ""));
         ASSERT_EQ(::symlink("/etc/elsewhere", sys::kInternalDiagnosticsMarker), 0);
       },
       false},
      {"directory anyone may write",
       [] {
         // The marker is as good as in the accepted case; only the mode of the directory around it
         // changes, since whoever may write there could swap the file.
         PlaceMarker();
         ASSERT_EQ(::chmod(kDirectory, 0777), 0);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ExpectChecksPassInPrivateMounts({"/etc"}, [&] {
      ::umask(022);
      // Runs after the umask is set, so a directory made here gets mode 0755 and a case starts
      // from one that only root can write.
      fs::create_directories(kDirectory);
      c.place();
      EXPECT_EQ(sys::VariantHasInternalDiagnostics("com.quennet.halvork"), c.internal);
    });
  }
}

}  // namespace
