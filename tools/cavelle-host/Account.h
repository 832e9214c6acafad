// The user a plug-in runs as, from the password and group databases.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/sys/StatusOr.h"

namespace cavellehost {

struct HostAccount {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary, the primary group among them
  std::string home;
};

// Fails with ENOENT for a name without an entry, the lookup's errno otherwise.
StatusOr<HostAccount> LookUpAccount(const std::string& name);

}  // namespace cavellehost
