// Whether audio runs, from sound cards laid out as /proc/asound lays them out
// in a tree of the test's own.
#include "platform/sys/Audio.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/TestSupport.h"
#include "tests/support/TestSystemRoots.h"

namespace {

struct Substream {
  const char* path;  // under the sound tree
  const char* status;
};

// One layout of the sound tree and the two answers expected from it. The running answer is only
// checked where present is true.
struct Case {
  const char* name;
  bool hasSoundTree;
  std::vector<Substream> substreams;
  bool present;
  bool running;
};

// A full status text as a running substream gives it. The playback and the capture case share it,
// so only the p or c that ends the pcm directory's name can make their answers differ.
constexpr const char* kRunning =
    "state: RUNNING\nowner_pid   : 812\ntrigger_time: 1.5\ntstamp      : 2.5\ndelay       : 441\n";

const Case kCases[] = {
    {"no sound layer", false, {}, false, false},
    {"a sound layer without cards", true, {}, true, false},
    {"a playback substream running", true, {{"card0/pcm0p/sub0/status", kRunning}}, true, true},
    {"a closed playback substream", true, {{"card0/pcm0p/sub0/status", "closed\n"}}, true, false},
    {"a prepared playback substream", true, {{"card0/pcm0p/sub0/status", "state: PREPARED\n"}}, true, false},
    {"only a capture substream running", true, {{"card0/pcm0c/sub0/status", kRunning}}, true, false},
    {"the second card plays",
     true,
     {{"card0/pcm0p/sub0/status", "closed\n"}, {"card1/pcm3p/sub1/status", kRunning}},
     true,
     true},
};

TEST(Audio, RunsWhenAPlaybackSubstreamRuns) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    std::filesystem::path sound = dir.file("asound");
    // Without this the root below names a directory that does not exist, which must read as no
    // sound layer and not as an error.
    if (c.hasSoundTree) std::filesystem::create_directories(sound);
    for (const Substream& substream : c.substreams) {
      std::filesystem::create_directories((sound / substream.path).parent_path());
      ASSERT_TRUE(testsupport::WriteFile((sound / substream.path).string(), substream.status));
    }
    // Declared after dir, so it is destroyed first, while the tree it names is still there.
    testsupport::ScopedSystemRoot root(sys::SystemTree::kSound, sound.string());
    StatusOr<bool> present = sys::ResolveAudioProbe();
    ASSERT_TRUE(present.ok()) << present.status().describe();
    EXPECT_EQ(*present, c.present);
    if (!c.present) continue;
    // Starts as the opposite of the expected answer, so a call that succeeds without writing its
    // result fails the check below.
    bool running = !c.running;
    ASSERT_TRUE(sys::ReadAudioRunning(running).ok());
    EXPECT_EQ(running, c.running);
  }
}

// A missing tree means no audio, but a tree of the wrong type must come back as an error. A plain
// file stands where the directory belongs, and the ENOTDIR from it has to reach the caller.
TEST(Audio, ASoundTreeThatIsNoDirectoryIsAFailure) {
  testsupport::TempDir dir;
  ASSERT_TRUE(testsupport::WriteFile(dir.file("asound"), "cards\n"));
  testsupport::ScopedSystemRoot root(sys::SystemTree::kSound, dir.file("asound"));
  StatusOr<bool> present = sys::ResolveAudioProbe();
  ASSERT_FALSE(present.ok());
  EXPECT_EQ(present.status().error(), ENOTDIR);
}

}  // namespace
