/*
 * Both lookups start with a modest buffer and retry with a larger one, up to a fixed limit,
 * because neither result has a size known beforehand.
 */
#include "tools/cavelle-host/Account.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>

namespace cavellehost {

namespace {
constexpr std::size_t kMaxBuffer = 1U << 20;
constexpr int kMaxGroups = 65536;
}  // namespace

StatusOr<HostAccount> LookUpAccount(const std::string& name) {
  std::vector<char> buffer(16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  int error;
  // Six doublings take 16384 to kMaxBuffer; ERANGE at that size ends the loop and is reported
  // below.
  while ((error = ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < kMaxBuffer)
    buffer.resize(buffer.size() * 2);
  if (error != 0) return Status::Error("getpwnam_r", name, error);
  if (found == nullptr) return Status::Error("getpwnam_r", name, ENOENT);
  HostAccount account{name, entry.pw_uid, entry.pw_gid, {}, entry.pw_dir ? entry.pw_dir : ""};
  int count = 16;
  for (;;) {
    account.groups.resize(static_cast<std::size_t>(count));
    int wanted = count;
    if (::getgrouplist(name.c_str(), account.gid, account.groups.data(), &wanted) >= 0) {
      account.groups.resize(static_cast<std::size_t>(wanted));
      return account;
    }
    // On failure wanted holds the number needed: 40 groups against 16 retries with 40. A number
    // that has not grown would loop forever.
    if (wanted <= count || wanted > kMaxGroups) return Status::Error("getgrouplist", name, EINVAL);
    count = wanted;
  }
}

}  // namespace cavellehost
