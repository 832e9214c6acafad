// A task's bundle facts come from the trusted bundle its main binary lies in,
// and follow the main binary's path.
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/calyxon/KvSampleStore.h"
#include "platform/calyxon/KvTask.h"
#include "tests/support/TestSupport.h"

namespace {

// dir/name.app holding a BundleInfo of the given mode; answers an executable's path in it.
std::string App(const std::string& dir, const std::string& name, mode_t mode) {
  std::string app = dir + "/" + name + ".app";
  std::filesystem::create_directories(app);
  EXPECT_EQ(::chmod(app.c_str(), 0755), 0);
  EXPECT_TRUE(testsupport::WriteFile(app + "/BundleInfo",
                                     "name=" + name + "\nidentifier=com.quennet." + name +
                                         "\nversion=7.2.1\nshort_version=7.2\ndeveloper_type=2\n",
                                     static_cast<int>(mode)));
  return app + "/bin/" + name;
}

// The store's task for one capture of pid 4242 running the given executable.
std::shared_ptr<KvTask> TaskOfCapture(const std::shared_ptr<KvSampleStore>& store,
                                      const std::string& executable) {
  KvSampleCapture capture;
  capture.machAbsTime = 1000;
  KvCapturedTask captured;
  captured.pid = 4242;
  captured.commandName = "bundled";
  captured.executablePath = executable;
  capture.tasks.push_back(captured);
  EXPECT_TRUE(store->addSampleCaptures({capture}, true).ok());
  for (const std::shared_ptr<KvTask>& task : store->allTasks()) {
    if (task->pid() == 4242) return task;
  }
  ADD_FAILURE() << "no task for pid 4242";
  return nullptr;
}

TEST(KvTaskBundle, FactsComeFromTheTrustedBundleOfTheMainBinary) {
  HV_REQUIRE_ROOT();
  testsupport::TrustedTempDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::shared_ptr<KvTask> task =
      TaskOfCapture(KvSampleStore::createForLiveSampling(), App(dir.path(), "Notes", 0644));
  ASSERT_TRUE(task);
  EXPECT_EQ(task->bundleName(), "Notes");
  EXPECT_EQ(task->bundleIdentifier(), "com.quennet.Notes");
  EXPECT_EQ(task->bundleVersion(), "7.2.1");
  EXPECT_EQ(task->bundleShortVersion(), "7.2");
  EXPECT_EQ(task->developerType(), 2);
  EXPECT_FALSE(task->isBeta());
  EXPECT_EQ(task->cohortID(), std::nullopt);
  EXPECT_EQ(task->merekID(), 0u);

  // Another binary (an exec, or a path the caller corrected) is looked up anew.
  task->setMainBinaryPath(App(dir.path(), "Forged", 0666));
  EXPECT_EQ(task->bundleName(), std::nullopt);
  EXPECT_EQ(task->bundleIdentifier(), std::nullopt);
  EXPECT_EQ(task->bundleVersion(), std::nullopt);
  EXPECT_EQ(task->bundleShortVersion(), std::nullopt);
  EXPECT_EQ(task->developerType(), -1);
}

TEST(KvTaskBundle, SavedDataLooksUpNoBundleOnThisMachine) {
  HV_REQUIRE_ROOT();
  testsupport::TrustedTempDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::shared_ptr<KvTask> task =
      TaskOfCapture(KvSampleStore::createForFileParsing(), App(dir.path(), "Notes", 0644));
  ASSERT_TRUE(task);
  EXPECT_EQ(task->bundleIdentifier(), std::nullopt);
  EXPECT_EQ(task->developerType(), -1);
}

}  // namespace
