// What a peer may ask of a service: named entitlements granted to uids and
// groups in root's own files, /etc/zelq/entitlements.d/*.conf. Nobody holds
// an entitlement no file grants. A grant never names an executable: what a
// pid runs can change after it connected, its credentials at connect
// cannot.
//
// File format, one grant per line; blank lines and lines starting with '#'
// are skipped:
//
//   ENTITLEMENT uid=UID          the peer's uid is UID
//   ENTITLEMENT group=GID        the peer's gid or a supplementary group is GID
//   ENTITLEMENT group=NAME       the same for the group NAME, looked up when read
//
// A malformed line, or a group name that does not exist, is ignored with an
// error. A file that is a link, not a regular file owned by root, or group-
// or other-writable is ignored with an error; when the directory itself (or
// one above it) is not one only root can change (sys::TrustedPath), every
// file in it is. Files are read in name order at each query, so a change
// takes effect at the next one.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/zelq/Connection.h"

namespace zelq {

inline constexpr const char* kEntitlementsDirectory = "/etc/zelq/entitlements.d";

struct EntitlementGrant {
  enum class To { kUid, kGroup };
  std::string entitlement;
  To to = To::kUid;
  unsigned long id = 0;
};

// The grants of one file's text; origin names it in the errors logged.
std::vector<EntitlementGrant> ParseEntitlementGrants(std::string_view text, std::string_view origin);

// Whether a grant of entitlement covers the peer.
bool GrantsCover(const std::vector<EntitlementGrant>& grants, const PeerRecord& peer,
                 std::string_view entitlement);

// The trusted grants of a directory, errors logged.
std::vector<EntitlementGrant> LoadEntitlementGrants(const std::string& directory = kEntitlementsDirectory);

// The query services make, from the files as they stand now.
bool HasEntitlement(const PeerRecord& peer, std::string_view entitlement);

}  // namespace zelq
