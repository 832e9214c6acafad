// Taking attachments out of a plug-in's private directory: only regular
// files of the user with one link, found below the directory without a link
// on the way, ever reach the collection directory.
#include "tools/cavelle-host/Collect.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/sys/ScopedFd.h"
#include "tests/support/TestSupport.h"
#include "tests/unit/diagext/DiagTestSupport.h"

namespace {

using cavelle::CvAttachmentItem;

// A private directory and a collection directory, both the test's.
struct Place {
  // Both paths are built from dir, so it has to be declared before them. Members are destroyed in
  // reverse, so the descriptors close before dir goes.
  testsupport::TempDir dir;
  std::string privatePath = dir.file("run.1");
  std::string collected = dir.file("collected");
  ScopedFd privateFd;
  ScopedFd collectedFd;

  Place() {
    ::mkdir(privatePath.c_str(), 0700);
    ::mkdir(collected.c_str(), 0700);
    privateFd.reset(::open(privatePath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    collectedFd.reset(::open(collected.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  // Lends the two descriptors without giving them up, so the Place must outlive the call that uses
  // them. The owner asked for is the test's own effective user, so files the test writes qualify
  // whether or not it runs as root.
  cavellehost::CollectionPlace collection() const {
    return {privateFd.get(), privatePath, ::geteuid(), collectedFd.get(), collected};
  }
  std::string inside(const std::string& name) const { return privatePath + "/" + name; }
};

CvAttachmentItem Item(const std::string& path, bool compress, bool remove) {
  CvAttachmentItem item = CvAttachmentItem::attachmentWithPathURL(cavelle::FileUrl::fileURLWithPath(path));
  item.setShouldCompress(compress);
  item.setDeleteOnAttach(remove);
  return item;
}

TEST(CollectAttachment, WritesTheFileAsAskedAndRemovesTheOriginalWhenAsked) {
  struct Case {
    const char* name;
    std::string file;  // inside the private directory
    bool compress;
    bool remove;
    std::vector<std::string> taken;  // already in the collection directory
    std::string written;
  };
  // Only the last part of the path is kept, so sub/deep.log becomes deep.log.gz. When a name is
  // taken, a number starting at 2 goes before the .gz: with Rellix.sqlite.gz and
  // Rellix.sqlite.2.gz present, the next is Rellix.sqlite.3.gz.
  const Case cases[] = {
      {"compressed and removed", "Rellix.sqlite", true, true, {}, "Rellix.sqlite.gz"},
      {"as it is and kept", "notes.txt", false, false, {}, "notes.txt"},
      {"in a subdirectory", "sub/deep.log", true, true, {}, "deep.log.gz"},
      {"a name already taken",
       "Rellix.sqlite",
       true,
       true,
       {"Rellix.sqlite.gz", "Rellix.sqlite.2.gz"},
       "Rellix.sqlite.3.gz"},
  };
  for (const Case& c : cases) {
    Place place;
    std::filesystem::create_directories(place.inside("sub"));
    // The case name makes each text different, and the 100000 added bytes make it too long for a
    // small buffer to carry in one go.
    std::string contents = std::string("contents of ") + c.name + std::string(100000, 'x');
    ASSERT_TRUE(testsupport::WriteFile(place.inside(c.file), contents, 0600));
    for (const std::string& name : c.taken) testsupport::WriteFile(place.collected + "/" + name, "earlier");
    StatusOr<std::string> written =
        cavellehost::CollectAttachment(place.collection(), Item(place.inside(c.file), c.compress, c.remove));
    ASSERT_TRUE(written.ok()) << c.name << ": " << written.status().describe();
    EXPECT_EQ(*written, place.collected + "/" + c.written) << c.name;
    EXPECT_EQ(c.compress ? diagtest::Gunzip(*written) : testsupport::ReadFile(*written), contents) << c.name;
    struct stat st {};
    ASSERT_EQ(::stat(written->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << c.name;
    // The original has to be gone exactly when removal was asked for: with remove true the file
    // must not exist, with false it must.
    EXPECT_EQ(diagtest::Exists(place.inside(c.file)), !c.remove) << c.name;
    for (const std::string& name : c.taken)
      EXPECT_EQ(testsupport::ReadFile(place.collected + "/" + name), "earlier") << c.name;
  }
}

TEST(CollectAttachment, RefusesAnythingButTheUsersOwnFileInsideThePrivateDirectory) {
  struct Case {
    const char* name;
    // Runs in a fresh Place, plants whatever the case needs there and returns the path to ask for,
    // so cases cannot disturb one another.
    std::function<std::string(const Place&)> make;  // the attachment's path
    int error;
    // Defaults to false so that rows which work for any user can leave it out.
    bool needsRoot = false;
  };
  const Case cases[] = {
      {"a path outside", [](const Place&) { return std::string("/etc/passwd"); }, EINVAL},
      {"a directory named like the private one",
       [](const Place& p) {
         ::mkdir((p.privatePath + "0").c_str(), 0700);
         // The private directory is run.1 and this one is run.10, so its path begins with the same
         // text. Comparing prefixes without the slash after run.1 would take the file for one
         // inside.
         testsupport::WriteFile(p.privatePath + "0/file", "other run", 0600);
         return p.privatePath + "0/file";
       },
       EINVAL},
      {"the private directory itself", [](const Place& p) { return p.privatePath + "/"; }, EINVAL},
      {"a way up and out",
       [](const Place& p) {
         testsupport::WriteFile(p.dir.file("outside"), "outside", 0600);
         // As text this path does begin with the private directory and a slash, so it gets past a
         // prefix comparison. It is refused with EXDEV, not the EINVAL of a path that is plainly
         // outside.
         return p.inside("../outside");
       },
       EXDEV},
      {"a link to a file outside",
       [](const Place& p) {
         ::symlink("/etc/passwd", p.inside("link").c_str());
         // Here the link is the last part of the path; in the next case it is a directory on the
         // way. Both give ELOOP, so no part of the path may be a link.
         return p.inside("link");
       },
       ELOOP},
      {"a linked directory on the way",
       [](const Place& p) {
         ::symlink("/etc", p.inside("etc").c_str());
         return p.inside("etc/passwd");
       },
       ELOOP},
      {"a second link to the file",
       [](const Place& p) {
         // The file belongs to the right user and is a regular one, but with two names its link
         // count is 2. Collecting it would hand over a file that also lives outside the directory.
         testsupport::WriteFile(p.dir.file("original"), "someone's", 0600);
         ::link(p.dir.file("original").c_str(), p.inside("hard").c_str());
         return p.inside("hard");
       },
       EPERM},
      {"a pipe",
       [](const Place& p) {
         ::mkfifo(p.inside("fifo").c_str(), 0600);
         // Opening a pipe for reading normally waits for a writer, and none comes here, so the
         // case also shows that the refusal does not hang.
         return p.inside("fifo");
       },
       EPERM},
      {"a directory",
       [](const Place& p) {
         ::mkdir(p.inside("dir").c_str(), 0700);
         return p.inside("dir");
       },
       EPERM},
      {"another owner's file",
       [](const Place& p) {
         // The file is written first and then given to a spare id, which takes root, hence the
         // true at the end of this row.
         testsupport::WriteFile(p.inside("theirs"), "theirs", 0600);
         (void)!::chown(p.inside("theirs").c_str(), diagtest::SpareId(), diagtest::SpareId());
         return p.inside("theirs");
       },
       EPERM, true},
  };
  for (const Case& c : cases) {
    if (c.needsRoot && ::geteuid() != 0) continue;
    Place place;
    std::string path = c.make(place);
    // Listed after the case has planted its files and before the attempt. The item asks for
    // removal, so comparing the lists shows that a refused file is left in place.
    std::vector<std::string> inside = diagtest::Entries(place.privatePath);
    StatusOr<std::string> written =
        cavellehost::CollectAttachment(place.collection(), Item(path, true, true));
    ASSERT_FALSE(written.ok()) << c.name;
    EXPECT_EQ(written.status().error(), c.error) << c.name << ": " << written.status().describe();
    // A refusal must not leave an empty or partly written file behind in the collection directory.
    EXPECT_EQ(diagtest::Entries(place.collected), std::vector<std::string>{}) << c.name;
    EXPECT_EQ(diagtest::Entries(place.privatePath), inside) << c.name << ": something was removed";
  }
}

}  // namespace
