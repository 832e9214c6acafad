// One run of a plug-in: a child of the host that becomes the user, loads the
// shared object with the private directory as TMPDIR, asks the principal
// class for its attachments and sends them back over a pipe.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "platform/cavelle/CvAttachmentItem.h"
#include "platform/cavelle/CvExtensionProvider.h"
#include "platform/sys/StatusOr.h"
#include "tools/cavelle-host/Account.h"

namespace cavellehost {

struct ExtensionRun {
  HostAccount account;
  std::string extensionPath;  // absolute
  std::string privatePath;    // the run's private directory
  int privateDirFd = -1;
  cavelle::CvParameters parameters;
  std::chrono::milliseconds timeLimit{60000};
};

// The child's exit statuses, each naming the step that failed.
enum class ChildExit : int {
  kAnswered = 0,
  kSetupFailed = 71,
  kDropFailed = 72,
  kLoadFailed = 73,
  kNoPrincipalClass = 74,
  kAnswerFailed = 75,
};

// Runs the plug-in and answers the attachments it sent. The child gets at
// most timeLimit and its answer kAnswerMaxBytes; past either it is
// killed. Fails with ETIMEDOUT, EMSGSIZE or EINVAL for those and for a
// malformed answer, ECHILD (naming the step) when the child did not answer,
// the failing call's errno otherwise.
StatusOr<std::vector<cavelle::CvAttachmentItem>> RunExtension(const ExtensionRun& run);

}  // namespace cavellehost
