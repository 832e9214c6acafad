// The store's rule for a process that executes another program: captures
// that count the process's execs start a new task of the same pid at each
// change of the count, with that program's name and images alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "platform/calyxon/KvSampleStore.h"
#include "platform/kestrom/Telvar.h"

namespace {

constexpr std::uint64_t kSecond = 1000000000ull;
constexpr std::int32_t kPid = 100;

// The two programs share no path, base or uuid byte, so an image that ends up in the wrong task
// shows up by path and by address.
struct Program {
  std::string path;
  std::uint64_t base;  // of its one image
  std::uint8_t uuidByte;
};
const Program kOld{"/opt/old/first-program", 0x400000, 0xAA};
const Program kNew{"/opt/new/second-program", 0x7f0000000000, 0xBB};

// One capture of the process as it runs program, its main thread in it.
struct Look {
  // A reference, so the program must outlive the look; the namespace-level constants do.
  const Program& program;
  std::uint32_t execCount;
  // Looks with equal start times are the same process. One case overrides this to make a later
  // process reuse the pid.
  std::uint64_t startNs = 5 * kSecond;
};

// Builds the bytes of one complete capture: a process with one image, one thread and one two-frame
// stack, written between begin and end.
std::vector<std::uint8_t> Capture(std::uint64_t abs, const Look& look) {
  std::vector<std::uint8_t> bytes;
  telvar::Writer w(bytes);
  telvar::CaptureHeader header;
  header.captureFlags = 0x0DA1200B;
  header.machAbsoluteNs = abs;
  header.machContinuousNs = abs + 10 * kSecond;
  header.wallUnixNs = (978307200ull + 1000) * kSecond + abs;
  w.beginKestrom(header);
  telvar::ProcessRecord process;
  process.pid = kPid;
  process.parentPid = 1;
  process.startTimeNs = look.startNs;
  process.execCount = look.execCount;
  process.threadCount = 1;
  // The name is cut to 15 characters. "second-program" has 14, so neither program's name is
  // shortened and the checks at the end can compare whole file names.
  process.name = look.program.path.substr(look.program.path.rfind('/') + 1, 15);
  process.executablePath = look.program.path;
  w.addProcess(process);
  telvar::ImageRecord image;
  image.baseAddress = look.program.base;
  image.endAddress = look.program.base + 0x10000;
  std::memset(image.uuid, look.program.uuidByte, sizeof image.uuid);
  image.flags = telvar::kImageHasBuildId | telvar::kImageIsMainExecutable;
  image.path = look.program.path;
  w.addImage(image);
  telvar::ThreadRecord thread;
  thread.tid = kPid;
  thread.flags = telvar::kThreadIsMain;
  thread.state = 'R';
  w.addThread(thread);
  // Both frames lie within the image's 0x10000 bytes, so each address belongs to the program being
  // run.
  w.addUserStack({look.program.base + 0x100, look.program.base + 0x200}, telvar::UnwindStop::kComplete);
  w.endKestrom();
  return bytes;
}

TEST(KvSampleStoreExec, AChangedExecCountStartsATaskWithTheNewProgramsImagesOnly) {
  struct Case {
    const char* what;
    std::vector<Look> looks;
    // Entries must start at 0 and rise without gaps, because the last one plus 1 is taken as the
    // number of tasks: {0, 1, 1} means two.
    std::vector<std::size_t> taskOfLook;  // index into allTasks
  } cases[] = {
      {"executes another program", {{kOld, 0}, {kNew, 1}, {kNew, 1}}, {0, 1, 1}},
      {"executes itself", {{kOld, 3}, {kOld, 4}}, {0, 1}},
      {"the same count", {{kOld, 2}, {kOld, 2}}, {0, 0}},
      // Older captures hold 0: a path that changed tells nothing on its own.
      {"captures that do not count execs", {{kOld, 0}, {kNew, 0}}, {0, 0}},
      {"the pid taken by a later process", {{kOld, 0}, {kNew, 0, 9 * kSecond}}, {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < c.looks.size(); ++i) {
      // Captures are one second apart, from 20 s on, later than either start time used.
      auto capture = Capture((20 + i) * kSecond, c.looks[i]);
      bytes.insert(bytes.end(), capture.begin(), capture.end());
    }
    auto store = KvSampleStore::createForFileParsing();
    ASSERT_TRUE(store->addTelvarKestroms(bytes, true).ok());
    auto tasks = store->allTasks();
    // Fatal on mismatch, since the expected indices are used on tasks below.
    ASSERT_EQ(tasks.size(), c.taskOfLook.back() + 1);
    EXPECT_EQ(store->tasksByPid().at(kPid), tasks.back()) << "the latest task is the newest";

    // A task may expect both paths: when execs are not counted, {0, 0} puts the old and the new
    // program in task 0.
    std::vector<std::set<std::string>> programsOf(tasks.size());
    for (std::size_t i = 0; i < c.looks.size(); ++i)
      programsOf[c.taskOfLook[i]].insert(c.looks[i].program.path);
    for (std::size_t t = 0; t < tasks.size(); ++t) {
      SCOPED_TRACE("task " + std::to_string(t));
      std::set<std::string> paths;
      for (const auto& image : tasks[t]->images()) paths.insert(image->path);
      EXPECT_EQ(paths, programsOf[t]);
      auto thread = tasks[t]->threadWithId(kPid);
      ASSERT_TRUE(thread);
      // For {0, 1, 1} this gives 1 look for task 0 and 2 for task 1.
      auto looks = static_cast<std::size_t>(std::count(c.taskOfLook.begin(), c.taskOfLook.end(), t));
      EXPECT_EQ(tasks[t]->numSamples(), looks);
      // Held while the thread's states are read, and released at the end of each pass.
      auto lock = store->lock();
      EXPECT_EQ(thread->states().size(), looks);
    }
    // Every sample's frames fall in the image of the program it ran.
    for (std::size_t i = 0; i < c.looks.size(); ++i) {
      const KvTask& task = *tasks[c.taskOfLook[i]];
      auto image = task.imageForAddress(c.looks[i].program.base + 0x100);
      ASSERT_TRUE(image) << "look " << i;
      EXPECT_EQ(image->path, c.looks[i].program.path) << "look " << i;
      // Sample indices run across the whole store, not per task: in the first case task 1 must
      // cover 1 and 2.
      EXPECT_TRUE(task.firstSampleIndex() <= i && i <= task.lastSampleIndex()) << "look " << i;
    }
    const Program& last = c.looks.back().program;
    EXPECT_EQ(tasks.back()->name(), last.path.substr(last.path.rfind('/') + 1));
    // A single task carries the last program's name, even if it began with another, so the first
    // name is checked only after a split.
    if (tasks.size() > 1) {
      const Program& first = c.looks.front().program;
      EXPECT_EQ(tasks.front()->name(), first.path.substr(first.path.rfind('/') + 1));
    }
  }
}

}  // namespace
