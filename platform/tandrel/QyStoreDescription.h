// Where a persistent store of the automation app lives and how it is to be
// opened.
#pragma once

#include <chrono>

#include "platform/cavelle/FileUrl.h"
#include "platform/sys/StatusOr.h"

namespace tandrel {

// The automation database under a home directory.
inline constexpr char kQyRellixStorePath[] = "Library/Rellix/Rellix.sqlite";

class QyStoreDescription {
 public:
  static constexpr std::chrono::milliseconds kDefaultLockWait{5000};

  // The automation database of the effective user: kQyRellixStorePath under
  // the home directory the password database gives for the effective uid
  // ($HOME belongs to whoever started the process, not to the data's owner).
  // Fails with ENOENT when the uid has no entry, EINVAL when its home is not
  // an absolute path, getpwuid_r's error otherwise.
  static StatusOr<QyStoreDescription> qy_rellixConfiguration();

  static QyStoreDescription create(cavelle::FileUrl url) { return QyStoreDescription(std::move(url)); }

  const cavelle::FileUrl& url() const { return url_; }
  // How long opening waits for another holder of the lock file to let go.
  std::chrono::milliseconds lockWait() const { return lockWait_; }
  void setLockWait(std::chrono::milliseconds lockWait) { lockWait_ = lockWait; }

 private:
  explicit QyStoreDescription(cavelle::FileUrl url) : url_(std::move(url)) {}
  cavelle::FileUrl url_;
  std::chrono::milliseconds lockWait_ = kDefaultLockWait;
};

}  // namespace tandrel
