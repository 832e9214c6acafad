/*
 * Writes a small settings file, loads it with LoadCollectorSettings and compares the result field
 * by field. Each case begins with DefaultCollectorSettings and applies the changes its text should
 * cause, so a field not mentioned must keep its default and a refused or missing file must give
 * the defaults whole. The loader hands back settings in each case and no error, so a difference in
 * values is the sign that a file was or was not used.
 */
#include "platform/qorrin/CollectorSettings.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/TestSupport.h"

namespace {

using Fields = std::vector<std::pair<std::string, std::uint64_t>>;

// Every field the file may set, by name, so a mismatch names its field.
Fields FieldsOf(const qorrin::CollectorSettings& s) {
  auto seconds = [](std::chrono::seconds v) { return static_cast<std::uint64_t>(v.count()); };
  // A setting without a row here is not compared, so a new one needs its own.
  return {
      {"cpuClockHz", s.events.cpuClockHz},
      {"sleepHz", s.events.sleepHz},
      {"writeStackHz", s.events.writeStackHz},
      {"userStackBytes", s.events.userStackBytes},
      {"ringBytesPerCpu", s.events.ringBytesPerCpu},
      {"ordinary.maxBytes", s.store.ordinary.maxBytes},
      {"ordinary.maxAge", seconds(s.store.ordinary.maxAge)},
      {"ordinary.maxWriteBytesPerHour", s.store.ordinary.maxWriteBytesPerHour},
      {"ordinary.segmentBytes", s.store.ordinary.segmentBytes},
      {"ordinary.segmentSpan", seconds(s.store.ordinary.segmentSpan)},
      {"io.maxBytes", s.store.io.maxBytes},
      {"io.maxAge", seconds(s.store.io.maxAge)},
      {"io.maxWriteBytesPerHour", s.store.io.maxWriteBytesPerHour},
      {"io.segmentBytes", s.store.io.segmentBytes},
      {"io.segmentSpan", seconds(s.store.io.segmentSpan)},
      {"maxDeliveries", s.maxDeliveries},
  };
}

TEST(CollectorSettings, ReadsOnlyWhatRootAloneCouldHaveWritten) {
  HV_REQUIRE_ROOT();
  using Settings = qorrin::CollectorSettings;
  // Each place other than kFile differs from a good root-owned file of mode 0644 in one way.
  enum class Place { kFile, kGroupWritable, kOtherOwner, kLink, kMissing };
  struct Case {
    const char* name;
    Place place;
    const char* text;
    std::function<void(Settings&)> expect;  // applied to the defaults
  };
  // The refused cases hold valid text that would set cpuClockHz to 50, so a file read by mistake
  // shows as long as the default is another number. The cases keep pointers into this string, so
  // it must outlive them.
  const std::string good = "cpu_clock_hz = 50\n";
  // A number out of range is brought to the nearest limit, but text that is not a plain decimal
  // number, such as -3, 7 8 or 0x10000000, leaves the default.
  const Case cases[] = {
      {"values, comments and blanks", Place::kFile,
       "# recorder\n\n  cpu_clock_hz = 50\nsleep_hz=20 # fewer\n\twrite_stack_hz =\t5\n"
       "user_stack_bytes = 8192\nring_bytes_per_cpu = 4194304\nordinary_max_bytes = 536870912\n"
       "ordinary_max_age_seconds = 7200\nio_max_bytes = 134217728\nio_max_age_seconds = 3600\n"
       "ordinary_write_bytes_per_hour = 104857600\nio_write_bytes_per_hour = 52428800\n"
       "segment_bytes = 1048576\nsegment_seconds = 60\nmax_deliveries = 2",
       [](Settings& s) {
         s.events.cpuClockHz = 50;
         s.events.sleepHz = 20;
         s.events.writeStackHz = 5;
         s.events.userStackBytes = 8192;
         s.events.ringBytesPerCpu = 4 << 20;
         s.store.ordinary.maxBytes = 512 << 20;
         s.store.ordinary.maxAge = std::chrono::hours(2);
         s.store.io.maxBytes = 128 << 20;
         s.store.io.maxAge = std::chrono::hours(1);
         s.store.ordinary.maxWriteBytesPerHour = 100 << 20;
         s.store.io.maxWriteBytesPerHour = 50 << 20;
         // One segment key sets both stores.
         s.store.ordinary.segmentBytes = s.store.io.segmentBytes = 1 << 20;
         s.store.ordinary.segmentSpan = s.store.io.segmentSpan = std::chrono::minutes(1);
         s.maxDeliveries = 2;
       }},
      {"out of range is clamped", Place::kFile,
       "cpu_clock_hz = 1000000\nsleep_hz = 0\nuser_stack_bytes = 100000\nring_bytes_per_cpu = 3000000\n"
       "ordinary_max_age_seconds = 99999999999999999999999\nmax_deliveries = 0\n",
       [](Settings& s) {
         s.events.cpuClockHz = 1000;
         s.events.sleepHz = 1;
         // 100000 comes down to 65528, the largest multiple of 8 below 65536.
         s.events.userStackBytes = 65528;
         // 3000000 lies between 2097152 and 4194304.
         s.events.ringBytesPerCpu = 2 << 20;  // a power of two, not above what was asked
         // The number is too long for 64 bits and still counts as too large, not as unreadable.
         s.store.ordinary.maxAge = std::chrono::hours(30 * 24);
         s.maxDeliveries = 1;
       }},
      {"unknown keys and bad values are passed over", Place::kFile,
       "no_such_key = 5\ncpu_clock_hz = fast\nsleep_hz = -3\nmax_deliveries\nuser_stack_bytes = 4097\n"
       "write_stack_hz = 7 8\nio_max_bytes = 0x10000000\n",
       [](Settings& s) { s.events.userStackBytes = 4096; }},
      {"group-writable", Place::kGroupWritable, good.c_str(), [](Settings&) {}},
      {"owned by another user", Place::kOtherOwner, good.c_str(), [](Settings&) {}},
      {"a link to a good file", Place::kLink, good.c_str(), [](Settings&) {}},
      {"missing", Place::kMissing, "", [](Settings&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const std::string real = dir.file("real.conf");
    // The link case loads through the link, while the file behind it is a good one.
    const std::string path = c.place == Place::kLink ? dir.file("qorrin.conf") : real;
    if (c.place != Place::kMissing) {
      ScopedFd fd(open(real.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
      ASSERT_TRUE(fd.valid());
      std::string text = c.text;
      ASSERT_EQ(write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
      // The umask may take bits away when the file is created, 0664 becoming 0644 under 022, so
      // the mode is set on the open file.
      ASSERT_EQ(fchmod(fd.get(), c.place == Place::kGroupWritable ? 0664 : 0644), 0);
      if (c.place == Place::kOtherOwner) {
        ASSERT_EQ(fchown(fd.get(), 65534, 65534), 0);
      }
    }
    if (c.place == Place::kLink) {
      ASSERT_EQ(symlink(real.c_str(), path.c_str()), 0);
    }
    Settings expected = qorrin::DefaultCollectorSettings();
    c.expect(expected);
    EXPECT_EQ(FieldsOf(qorrin::LoadCollectorSettings(path)), FieldsOf(expected));
  }
}

}  // namespace
