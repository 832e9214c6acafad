// Taking one attachment out of a plug-in's private directory into the
// collection directory. The answer naming it came from a process that ran
// on a user's data, so the path is only a request: the file is read only
// inside the private directory, never through a link, and only when it is
// a regular file of that user with one link, so that no path can make the
// root host read or remove anything else.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/cavelle/CvAttachmentItem.h"
#include "platform/sys/StatusOr.h"

namespace cavellehost {

struct CollectionPlace {
  int privateDirFd;         // the plug-in's private directory
  std::string privatePath;  // its path, which attachment paths must lie under
  uid_t owner;              // the user the plug-in ran as
  int collectionDirFd;
  std::string collectionPath;
};

// Writes the attachment into the collection directory as a new file, mode
// 0600 (it holds a user's data), named after it with ".gz" added when it
// asks for compression (gzip) and ".2", ".3", ... before that while the name
// is taken; then removes the original when it asks for that. Answers the
// path written. Fails with EINVAL for a path outside the private directory,
// ELOOP or EXDEV for a link or a way out of it, EPERM for anything but a
// regular file of the owner with one link, the failing call's errno
// otherwise; nothing is left in the collection directory then, except when
// only the removal of the original failed.
StatusOr<std::string> CollectAttachment(const CollectionPlace& place, const cavelle::CvAttachmentItem& item);

}  // namespace cavellehost
