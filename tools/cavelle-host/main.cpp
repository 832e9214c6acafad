// cavelle-host USER EXTENSION COLLECTION_DIR [NAME=VALUE ...]
//
// The diagnostics host: runs the plug-in in the shared object EXTENSION as
// USER and collects the attachments it hands over into COLLECTION_DIR, one
// path per line on standard output. Runs as root; the plug-in never does.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/sys/ScopedFd.h"
#include "tools/cavelle-host/Collect.h"
#include "tools/cavelle-host/ExtensionRun.h"
#include "tools/cavelle-host/PrivateDirectory.h"

namespace {

// sysexits.h codes.
constexpr int kExitUsage = 64;
constexpr int kExitNoUser = 67;
constexpr int kExitSoftware = 70;
constexpr int kExitCantCreate = 73;
constexpr int kExitNoPermission = 77;

int Usage() {
  std::fprintf(stderr, "usage: cavelle-host [-t SECONDS] USER EXTENSION COLLECTION_DIR [NAME=VALUE ...]\n");
  return kExitUsage;
}

int Fail(int code, const std::string& what) {
  std::fprintf(stderr, "cavelle-host: %s\n", what.c_str());
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  cavellehost::ExtensionRun run;
  int option;
  while ((option = ::getopt(argc, argv, "t:")) != -1) {
    if (option != 't') return Usage();
    char* end = nullptr;
    long seconds = std::strtol(optarg, &end, 10);
    // The whole argument must be a number from 1 to 86400, one day. For "90s" end stops at the s,
    // and a number too large for long comes back as LONG_MAX, which is above the limit.
    if (end == optarg || *end != '\0' || seconds <= 0 || seconds > 86400) return Usage();
    run.timeLimit = std::chrono::seconds(seconds);
  }
  if (argc - optind < 3) return Usage();
  std::string user = argv[optind];
  std::string collectionPath = argv[optind + 2];
  for (int i = optind + 3; i < argc; ++i) {
    const char* equals = std::strchr(argv[i], '=');
    // The first '=' splits the argument: A=b=c sets A to b=c, and A= sets it to an empty value,
    // while =b has no name and is refused. A name given twice keeps its last value.
    if (equals == nullptr || equals == argv[i]) return Usage();
    run.parameters[std::string(argv[i], static_cast<std::size_t>(equals - argv[i]))] = equals + 1;
  }
  // Checked after the arguments, so that bad usage is reported to any caller.
  if (::geteuid() != 0) return Fail(kExitNoPermission, "must run as root");

  StatusOr<cavellehost::HostAccount> account = cavellehost::LookUpAccount(user);
  if (!account) return Fail(kExitNoUser, account.status().describe());
  // Root's group is refused as well as root's uid, whatever name the account was looked up by.
  if (account->uid == 0 || account->gid == 0)
    return Fail(kExitNoPermission, "will not run an extension as root");
  run.account = *account;
  char resolved[PATH_MAX];
  // The path becomes absolute with its links resolved, so the run does not depend on the working
  // directory, and a missing file ends the host before any directory is made.
  if (::realpath(argv[optind + 1], resolved) == nullptr)
    return Fail(kExitUsage, std::string(argv[optind + 1]) + ": " + std::strerror(errno));
  run.extensionPath = resolved;

  ScopedFd collection(::open(collectionPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!collection) return Fail(kExitCantCreate, collectionPath + ": " + std::strerror(errno));

  // Must outlive both the run and the collecting: run and place only borrow its descriptor and
  // path, and its destructor removes the directory when main returns.
  StatusOr<cavellehost::PrivateDirectory> directory =
      cavellehost::PrivateDirectory::create(cavellehost::kHostWorkDirectory, account->uid, account->gid);
  if (!directory) return Fail(kExitCantCreate, directory.status().describe());
  run.privatePath = directory->path();
  run.privateDirFd = directory->fd();

  StatusOr<std::vector<cavelle::CvAttachmentItem>> attachments = cavellehost::RunExtension(run);
  if (!attachments) return Fail(kExitSoftware, attachments.status().describe());
  cavellehost::CollectionPlace place{directory->fd(), directory->path(), account->uid, collection.get(),
                                     collectionPath};
  int exitCode = 0;
  for (const cavelle::CvAttachmentItem& item : *attachments) {
    StatusOr<std::string> collected = cavellehost::CollectAttachment(place, item);
    if (!collected) {
      // One refused attachment makes the exit code 70, but the others are still tried and their
      // paths printed.
      exitCode = Fail(kExitSoftware,
                      "attachment " + item.pathURL().path() + " refused: " + collected.status().describe());
      continue;
    }
    std::printf("%s\n", collected->c_str());
  }
  return exitCode;
}
