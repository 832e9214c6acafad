// The boot profile comes from a root-owned file in directories no one else
// can swap it in; anything else is refused.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "tests/support/TestSupport.h"
#include "tests/unit/platform/kestrom/LiveHelpers.h"

namespace kestromtest {
namespace {

constexpr std::uint64_t kBootProfileFlags = 0x0001220B;

// Builds the bytes of a valid profile: two identical kestroms, each holding one process record
// with pid 1. The writer fills the vector it was given, so the vector is read only after the
// second endKestrom.
std::string Profile() {
  std::vector<std::uint8_t> bytes;
  telvar::Writer writer(bytes);
  for (int i = 0; i < 2; ++i) {  // a profile may hold several kestroms
    writer.beginKestrom({});
    telvar::ProcessRecord process;
    process.pid = 1;
    process.name = "init";
    writer.addProcess(process);
    writer.endKestrom();
  }
  // Built from a pair of iterators rather than a C string, so zero bytes inside the binary data
  // are kept.
  return std::string(bytes.begin(), bytes.end());
}

// Each case prepares the profile path in its own private mount of /var/lib, captures once and
// compares the answer. The callback reports through its return value: 90 to 94 name a failed step
// or a wrong buffer, 100 plus the result an unexpected answer, so 101 means the capture gave EPERM
// (1).
TEST(BootProfile, ServedOnlyFromASafeValidFile) {
  HV_REQUIRE_ROOT();
  enum Setup { kAbsent, kValid, kLink, kGroupWritable, kNotRootOwned, kGarbage, kOpenParent, kStickyParent };
  struct Case {
    const char* name;
    Setup setup;
    int expected;
  } cases[] = {
      {"absent", kAbsent, ENOTSUP},
      {"valid", kValid, 0},
      {"symbolic link", kLink, EPERM},
      {"group-writable", kGroupWritable, EPERM},
      {"not root-owned", kNotRootOwned, EPERM},
      {"not a container", kGarbage, EBADMSG},
      {"in a directory others may write", kOpenParent, EPERM},
      {"in a root-owned sticky directory", kStickyParent, 0},
  };
  const std::string profile = Profile();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int status = testsupport::RunInPrivateMounts({"/var/lib"}, [&] {
      std::filesystem::create_directories("/var/lib/kestrom");
      std::string path = kKestromBootProfilePath;
      switch (c.setup) {
        case kAbsent:
          break;
        case kValid:
          testsupport::WriteFile(path, profile, 0644);
          break;
        // The target is itself root-owned with mode 0644, so the link alone must cause the
        // refusal.
        case kLink:
          testsupport::WriteFile("/var/lib/real", profile, 0644);
          if (::symlink("/var/lib/real", path.c_str()) != 0) return 90;
          break;
        case kGroupWritable:
          // The mode is set by a separate chmod because the umask could strip the group write bit
          // at creation.
          testsupport::WriteFile(path, profile, 0644);
          ::chmod(path.c_str(), 0664);
          break;
        case kNotRootOwned:
          testsupport::WriteFile(path, profile, 0644);
          if (::chown(path.c_str(), 1000, 1000) != 0) return 91;
          break;
        case kGarbage:
          // Owner and mode are acceptable here, so EBADMSG has to come from the content.
          testsupport::WriteFile(path, "not a telvar file at all", 0644);
          break;
        case kOpenParent:
        case kStickyParent:
          testsupport::WriteFile(path, profile, 0644);
          // Both modes let everyone write to the directory. With the sticky bit, only root or a
          // file's owner can rename or remove it, so the root-owned profile cannot be swapped.
          if (::chmod("/var/lib/kestrom", c.setup == kOpenParent ? 0777 : 01777) != 0) return 94;
          break;
      }
      Config config = NewConfig(kBootProfileFlags);
      int result = kestrom_capture_with_config(config.get());
      if (result != c.expected) return 100 + result;
      if (result == 0) {
        // A successful capture must serve the file byte for byte; a refused one must leave no
        // buffer at all.
        auto* data = static_cast<const char*>(kestrom_config_get_kestrom_buffer(config.get()));
        if (std::string(data, kestrom_config_get_kestrom_size(config.get())) != profile) return 92;
      } else if (kestrom_config_get_kestrom_buffer(config.get()) != nullptr) {
        return 93;
      }
      return 0;
    });
    if (status == -1) HV_SKIP_OR_FAIL("no private mount namespace");
    EXPECT_EQ(status, 0) << (status >= 100 ? "capture answered " + std::to_string(status - 100) : "");
  }
}

}  // namespace
}  // namespace kestromtest
