/*
 * Checks how HvBootProfile::sampleStore turns a captured profile into samples and when it also
 * saves the raw bytes. Serve installs a backend that answers with fixed bytes or an error,
 * sampleStore then captures through it, and the tests look at the returned store, the log and the
 * save file. The backend and the HALVORK_SAVE_KESTROMS variable are process-wide, so TearDown
 * clears both before the next test.
 */
#include "core/HvBootProfile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/kestrom/Kestrom.h"
#include "tests/support/SavedDataTestSupport.h"
#include "tests/support/TestSupport.h"

namespace {

using savedatatest::AsText;
using savedatatest::Kestrom;
using savedatatest::kSecond;
using savedatatest::LogCapture;

// Serves a fixed profile (or an error) for boot-profile captures.
class ProfileBackend final : public kestrom::KestromBackend {
 public:
  ProfileBackend(std::vector<std::uint8_t> profile, int error)
      : profile_(std::move(profile)), error_(error) {}
  // Returns 0 or an errno value, and appends to out instead of replacing its contents. On an error
  // out stays untouched, but the flags are recorded either way.
  int capture(const kestrom::CaptureRequest& request, std::vector<std::uint8_t>* out) override {
    flags = request.flags;
    if (error_ != 0) return error_;
    out->insert(out->end(), profile_.begin(), profile_.end());
    return 0;
  }
  std::uint64_t flags = 0;

 private:
  std::vector<std::uint8_t> profile_;
  int error_;
};

class HvBootProfileTest : public ::testing::Test {
 protected:
  void TearDown() override {
    (void)kestrom::SetKestromBackend(nullptr);
    unsetenv("HALVORK_SAVE_KESTROMS");
  }
  std::shared_ptr<ProfileBackend> Serve(std::vector<std::uint8_t> profile, int error = 0) {
    auto backend = std::make_shared<ProfileBackend>(std::move(profile), error);
    (void)kestrom::SetKestromBackend(backend);
    return backend;
  }
  // Two complete containers laid end to end, stamped 1 and 2 seconds, which must come out as two
  // samples.
  static std::vector<std::uint8_t> TwoKestroms() {
    std::vector<std::uint8_t> bytes = Kestrom(1 * kSecond, 1, "init");
    std::vector<std::uint8_t> more = Kestrom(2 * kSecond, 1, "init");
    bytes.insert(bytes.end(), more.begin(), more.end());
    return bytes;
  }
};

TEST_F(HvBootProfileTest, NoProfileGivesNoneWithTheReason) {
  // ENOTSUP has the value 95 on Linux, which is where the number in the expected message comes
  // from.
  Serve({}, ENOTSUP);
  LogCapture log;
  EXPECT_EQ(HvBootProfile::sampleStore(), nullptr);
  EXPECT_NE(log.text().find("Unable to capture boot profile kestroms: 95 (Operation not supported)"),
            std::string::npos)
      << log.text();
}

TEST_F(HvBootProfileTest, EachKestromOfTheProfileIsASample) {
  std::shared_ptr<ProfileBackend> backend = Serve(TwoKestroms());
  LogCapture log;
  std::shared_ptr<KvSampleStore> store = HvBootProfile::sampleStore();
  ASSERT_NE(store, nullptr) << log.text();
  // Comparing with a literal makes a change to any bit of the request show up here.
  EXPECT_EQ(backend->flags, 0x0001220Bu);
  EXPECT_EQ(store->numSamples(), 2u);
  EXPECT_EQ(log.text().find("Wrote bootprofile"), std::string::npos);  // not asked to save
}

// The save file, in a private /var/tmp: saved exactly, 0600, only when asked,
// and never through a planted link (the profile is still returned).
TEST_F(HvBootProfileTest, SavesExactlyTheBufferWhenAskedAndNeverThroughALink) {
  HV_REQUIRE_ROOT();
  const std::vector<std::uint8_t> profile = TwoKestroms();
  enum Setup { kUnset, kZero, kSave, kPlantedLink };
  for (Setup setup : {kUnset, kZero, kSave, kPlantedLink}) {
    SCOPED_TRACE(setup);
    // Each setup runs in a child of its own, so a variable set for one does not reach the next,
    // and the save path starts out empty.
    int status = testsupport::RunInPrivateMounts({"/var/tmp"}, [&] {
      Serve(profile);
      if (setup == kZero) setenv("HALVORK_SAVE_KESTROMS", "0", 1);
      if (setup == kSave || setup == kPlantedLink) setenv("HALVORK_SAVE_KESTROMS", "1", 1);
      // The link's target does not exist. An open that followed the link and created the file
      // would make it appear, which is what the access check below looks for.
      if (setup == kPlantedLink && symlink("/var/tmp/elsewhere", kBootProfileSavePath) != 0) return 90;
      LogCapture log;
      std::shared_ptr<KvSampleStore> store = HvBootProfile::sampleStore();
      if (!store || store->numSamples() != 2) return 91;
      struct stat st;
      // lstat looks at the link itself. With stat the dangling link would seem to be missing.
      bool exists = lstat(kBootProfileSavePath, &st) == 0;
      switch (setup) {
        case kUnset:
        case kZero:
          return exists ? 92 : 0;
        case kSave:
          if (!exists || !S_ISREG(st.st_mode) || (st.st_mode & 07777) != 0600) return 93;
          // The file must equal the served bytes exactly, both containers included, with no header
          // or conversion added.
          if (testsupport::ReadFile(kBootProfileSavePath) != AsText(profile)) return 94;
          return log.text().find("Wrote bootprofile kestrom to /var/tmp/bootprofile.kestroms.buf") !=
                         std::string::npos
                     ? 0
                     : 95;
        case kPlantedLink:
          // The planted link must still be there as a link: it is neither followed nor replaced by
          // a regular file.
          if (!exists || !S_ISLNK(st.st_mode) || access("/var/tmp/elsewhere", F_OK) == 0) return 96;
          return log.text().find(
                     "Unable to open bootprofile kestrom file /var/tmp/bootprofile.kestroms.buf") !=
                         std::string::npos
                     ? 0
                     : 97;
      }
      return 98;
    });
    // A status of -1 means that the private mounts could not be set up, so nothing was checked and
    // the test is skipped.
    if (status == -1) GTEST_SKIP() << "no private mount namespace";
    EXPECT_EQ(status, 0);
  }
}

}  // namespace
