/*
 * Finds the home directory of the effective user in the password database and builds the store's
 * location from it.
 */
#include "platform/tandrel/QyStoreDescription.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace tandrel {

StatusOr<QyStoreDescription> QyStoreDescription::qy_rellixConfiguration() {
  uid_t uid = ::geteuid();
  std::string subject = "uid " + std::to_string(uid);
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  int error;
  // Doubles the buffer while the entry does not fit: from 16384 bytes at most six times, up to 1
  // MiB, after which ERANGE is returned.
  while ((error = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (1U << 20))
    buffer.resize(buffer.size() * 2);
  if (error != 0) return Status::Error("getpwuid_r", subject, error);
  // A missing entry is no error to getpwuid_r: it returns 0 with a null result.
  if (found == nullptr) return Status::Error("getpwuid_r", subject, ENOENT);
  std::string home = entry.pw_dir ? entry.pw_dir : "";
  if (home.empty() || home.front() != '/')
    return Status::Error("home directory", subject + " " + home, EINVAL);
  return create(cavelle::FileUrl::fileURLWithPath(home).URLByAppendingPathComponent(kQyRellixStorePath));
}

}  // namespace tandrel
