// A capture of a process whose threads ran asks the kernel whether its file
// mappings changed since its maps text was last read, and reads the text
// again only when they did; what the capture records is the same either way.
#include "platform/kestrom/MapsQuery.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <fstream>
#include <set>
#include <sstream>
#include <tuple>

#include "platform/kestrom/CaptureEngine.h"
#include "platform/sys/ScopedResource.h"
#include "tests/support/TestSupport.h"
#include "tests/unit/platform/kestrom/FixtureProcess.h"
#include "tests/unit/platform/kestrom/LiveHelpers.h"

namespace kestromtest {
namespace {

std::string MapsTextOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Whether this kernel answers maps queries at all.
bool KernelAnswersQueries() {
  ScopedFd fd(::open("/proc/self/maps", O_RDONLY | O_CLOEXEC));
  std::vector<kestrom::FileMapping> mappings;
  Status status = kestrom::QueryFileMappings(fd.get(), mappings);
  return status.ok() || (status.error() != ENOTTY && status.error() != EINVAL);
}

TEST(MapsQuery, AnswersWithTheFileMappingsTheTextShows) {
  if (!KernelAnswersQueries()) GTEST_SKIP() << "this kernel does not answer maps queries";
  ScopedFd fd(::open("/proc/self/maps", O_RDONLY | O_CLOEXEC));
  std::vector<kestrom::FileMapping> queried;
  ASSERT_TRUE(kestrom::QueryFileMappings(fd.get(), queried).ok());
  auto parsed = kestrom::ParseMaps(MapsTextOf(::getpid()));
  ASSERT_TRUE(parsed);
  using Fields = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint32_t,
                            std::uint32_t, bool, std::string>;
  std::vector<Fields> fromQuery, fromText;
  for (const kestrom::FileMapping& m : queried)
    fromQuery.emplace_back(m.start, m.end, m.offset, m.inode, m.devMajor, m.devMinor, (m.flags & 0x4) != 0,
                           m.path);
  for (const kestrom::MapEntry& m : *parsed) {
    // What the kernel calls a file mapping: one with a file, named by a path.
    if (m.inode != 0 && !m.path.empty() && m.path[0] == '/')
      fromText.emplace_back(m.start, m.end, m.offset, m.inode, m.devMajor, m.devMinor, m.executable, m.path);
  }
  EXPECT_FALSE(fromQuery.empty());
  EXPECT_EQ(fromQuery, fromText);
}

// A mapped file renamed or deleted keeps every number of its mapping, but the
// text names it anew; the watch must see that as a change too.
TEST(MapsQuery, AMappedFileRenamedOrDeletedIsAChange) {
  if (!KernelAnswersQueries()) GTEST_SKIP() << "this kernel does not answer maps queries";
  testsupport::TempDir dir;
  std::string first = dir.path() + "/mapped", second = dir.path() + "/renamed";
  { std::ofstream(first) << std::string(4096, 'x'); }
  ScopedFd file(::open(first.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(file.valid());
  void* mapped = ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, file.get(), 0);
  ASSERT_NE(mapped, MAP_FAILED);
  ScopedFd maps(::open("/proc/self/maps", O_RDONLY | O_CLOEXEC));
  kestrom::MapsWatch watch;
  EXPECT_FALSE(watch.unchangedSinceLastLook(maps.get()));  // nothing kept yet
  EXPECT_TRUE(watch.unchangedSinceLastLook(maps.get()));
  ASSERT_EQ(::rename(first.c_str(), second.c_str()), 0);
  EXPECT_FALSE(watch.unchangedSinceLastLook(maps.get())) << "renamed";
  EXPECT_TRUE(watch.unchangedSinceLastLook(maps.get()));
  ASSERT_EQ(::unlink(second.c_str()), 0);
  EXPECT_FALSE(watch.unchangedSinceLastLook(maps.get())) << "deleted";
  ::munmap(mapped, 4096);
}

// The executable files a process maps, by path and where their text starts:
// what its images must say, from the text read afresh.
std::set<std::pair<std::string, std::uint64_t>> ExecutableFilesOf(pid_t pid) {
  std::set<std::pair<std::string, std::uint64_t>> files;
  auto maps = kestrom::ParseMaps(MapsTextOf(pid));
  EXPECT_TRUE(maps);
  std::string last;
  for (const kestrom::MapEntry& m : maps ? *maps : std::vector<kestrom::MapEntry>{}) {
    bool file = m.inode != 0 && !m.path.empty() && m.path[0] == '/';
    if (m.executable && (file || m.path == "[vdso]") && m.path != last) files.emplace(m.path, m.start);
    if (m.executable) last = m.path;
  }
  return files;
}

std::set<std::pair<std::string, std::uint64_t>> ExecutableImagesOf(const telvar::Process& process) {
  std::set<std::pair<std::string, std::uint64_t>> files;
  for (const telvar::ImageRecord& image : process.images)
    if (image.textSize > 0) files.emplace(image.path, image.textAddress);
  return files;
}

std::optional<telvar::Kestrom> Capture(kestrom::CaptureEngine& engine, pid_t pid, bool delta,
                                       kestrom::DeltaReference& reference) {
  kestrom::CaptureRequest request;
  request.flags = delta ? kDeltaFlags : kFullFlags;
  request.pid = pid;
  request.deltaTimestamp = delta ? 1 : 0;
  request.configuration = &reference;
  request.reference = &reference;
  std::vector<std::uint8_t> out;
  if (engine.capture(request, &out) != 0) return std::nullopt;
  return DecodeOne(out);
}

TEST(MapsQuery, ImagesFollowWhatTheProcessMapsOnEitherRoad) {
  HV_REQUIRE_ROOT();
  const std::string plugin = testsupport::BuiltProgram("hv_fixture_plugin.so");
  ASSERT_FALSE(plugin.empty());
  const bool answers = KernelAnswersQueries();
  // Its main thread runs each command while its "hv_wait" thread sleeps on.
  // Texts read: on the query road only once the file mappings changed (or
  // none were known yet); on the text road at every capture of a process
  // that ran.
  const struct {
    std::string command;
    const char* reply;
    bool pluginMapped;
    std::size_t queryRoadReads;
  } kSteps[] = {
      {"ping", "pong", false, 1},    {"ping", "pong", false, 0}, {"open " + plugin, "opened", true, 1},
      {"ping", "pong", true, 0},     {"", nullptr, true, 0},     {"ping", "pong", true, 0},
      {"close", "closed", false, 1}, {"ping", "pong", false, 0},
  };
  for (bool textOnly : {false, true}) {
    SCOPED_TRACE(textOnly ? "text road" : "query road");
    kestrom::CaptureEngine engine;
    engine.useMapsTextOnly(textOnly);
    auto fixture = FixtureProcess::start(testsupport::BuiltProgram("hv_fixture_waits"), {"nanosleep"});
    ASSERT_TRUE(fixture);
    const pid_t pid = fixture->pid();
    kestrom::DeltaReference reference;
    ASSERT_TRUE(Capture(engine, pid, false, reference));
    ASSERT_TRUE(BackAsleep(pid, pid));  // as after each capture below
    for (const auto& step : kSteps) {
      SCOPED_TRACE(step.command.empty() ? "idle" : step.command);
      if (!step.command.empty()) {
        ASSERT_TRUE(fixture->send(step.command + "\n"));
        ASSERT_EQ(fixture->readLine(), step.reply);
      }
      const std::size_t readsBefore = engine.mapsTextReads();
      auto kestrom = Capture(engine, pid, true, reference);
      ASSERT_TRUE(kestrom);
      const telvar::Process* process = FindProcess(*kestrom, pid);
      ASSERT_NE(process, nullptr);
      if (process->record.flags & telvar::kProcessTraced)
        GTEST_SKIP() << "the fixture is traced from outside";
      // A command sent while the capture's stop still had the main thread on
      // its way back into its read would be read without the thread ever
      // sleeping in between, which a delta capture cannot tell from the stop.
      ASSERT_TRUE(BackAsleep(pid, pid));
      const std::size_t reads = engine.mapsTextReads() - readsBefore;
      if (step.command.empty()) {
        // Nothing ran but what the last capture's stop made run: nothing to read.
        if (process->record.flags & telvar::kProcessImagesUnchanged) {
          EXPECT_EQ(reads, 0u);
        }
        continue;
      }
      ASSERT_FALSE(process->record.flags & telvar::kProcessImagesUnchanged);
      auto images = ExecutableImagesOf(*process);
      EXPECT_EQ(images, ExecutableFilesOf(pid));
      bool mapped =
          std::any_of(images.begin(), images.end(), [&](const auto& image) { return image.first == plugin; });
      EXPECT_EQ(mapped, step.pluginMapped);
      if (textOnly) {
        EXPECT_EQ(reads, 1u);
      } else if (answers) {
        EXPECT_EQ(reads, step.queryRoadReads);
      }
    }
  }
}

}  // namespace
}  // namespace kestromtest
