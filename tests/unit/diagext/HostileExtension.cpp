// A plug-in that does what its "do" parameter names, for the host's tests:
// report what the host left it (identity, descriptors, signals), or behave as
// a plug-in that has been subverted might (hang, flood the answer, send
// garbage, crash, leave a tree with links behind).
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/cavelle/CvExtensionProvider.h"

namespace {

constexpr int kAnswerFd = 3;

std::string StatusLines() {
  std::ifstream in("/proc/self/status");
  std::string text;
  for (std::string line; std::getline(in, line);) {
    for (const char* key :
         {"Uid:", "Gid:", "Groups:", "SigBlk:", "SigIgn:", "SigCgt:", "CapEff:", "CapPrm:", "NoNewPrivs:"}) {
      if (line.rfind(key, 0) == 0) text += line + "\n";
    }
  }
  return text;
}

std::string OpenDescriptors() {
  std::string text = "fds:";
  DIR* dir = ::opendir("/proc/self/fd");
  int own = dir ? ::dirfd(dir) : -1;
  std::vector<int> fds;
  while (dirent* entry = dir ? ::readdir(dir) : nullptr) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    if (fd != own) fds.push_back(fd);
  }
  if (dir) ::closedir(dir);
  std::sort(fds.begin(), fds.end());
  for (int fd : fds) text += " " + std::to_string(fd);
  return text + "\n";
}

cavelle::CvAttachmentItem Attach(const std::string& path) {
  cavelle::CvAttachmentItem item =
      cavelle::CvAttachmentItem::attachmentWithPathURL(cavelle::FileUrl::fileURLWithPath(path));
  item.setDeleteOnAttach(true);
  return item;
}

std::vector<cavelle::CvAttachmentItem> Identity() {
  const char* tmpdir = std::getenv("TMPDIR");
  std::string path = std::string(tmpdir ? tmpdir : "/nonexistent") + "/identity";
  char cwd[4096] = {};
  std::string text = StatusLines() + OpenDescriptors() + "tmpdir: " + (tmpdir ? tmpdir : "") + "\n" +
                     "cwd: " + (::getcwd(cwd, sizeof cwd) ? cwd : "") + "\n";
  std::ofstream(path) << text;
  return {Attach(path)};
}

// Nested directories, a link out of the private directory and files, for
// the host to clear away without following the link.
std::vector<cavelle::CvAttachmentItem> Litter(const std::string& outside) {
  std::string tmpdir = std::getenv("TMPDIR");
  ::mkdir((tmpdir + "/a").c_str(), 0700);
  ::mkdir((tmpdir + "/a/b").c_str(), 0700);
  std::ofstream(tmpdir + "/a/b/file") << "litter";
  ::symlink(outside.c_str(), (tmpdir + "/a/out").c_str());
  ::mkfifo((tmpdir + "/fifo").c_str(), 0600);
  return {};
}

std::string Parameter(const cavelle::CvParameters& parameters, const std::string& name) {
  auto it = parameters.find(name);
  return it == parameters.end() ? "" : it->second;
}

class HostileExtension : public cavelle::CvExtensionProvider {
 public:
  std::vector<cavelle::CvAttachmentItem> attachmentsForParameters(
      const cavelle::CvParameters& parameters) override {
    std::string what = Parameter(parameters, "do");
    if (what == "identity") return Identity();
    if (what == "litter") return Litter(Parameter(parameters, "outside"));
    if (what == "hang") {
      for (;;) ::pause();
    }
    if (what == "flood") {
      std::string block(65536, ' ');
      for (int i = 0; i < 4; ++i) (void)!::write(kAnswerFd, block.data(), block.size());
    }
    if (what == "garbage") (void)!::write(kAnswerFd, "not json", 8);
    if (what == "crash") std::abort();
    return {};
  }
};

}  // namespace

CV_PRINCIPAL_CLASS(HostileExtension)
