/*
 * Decides whether a connected peer holds a named entitlement. HasEntitlement loads the grants and
 * asks GrantsCover to match them against the peer's recorded ids. Loading checks the directory
 * first, then passes each acceptable .conf file's text through ParseEntitlementGrants and joins
 * the results. No grants are cached between queries. Grants only add rights, so whatever is
 * skipped on the way can only leave a peer with fewer.
 */
#include "platform/zelq/Entitlements.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "platform/oslog/SystemLog.h"
#include "platform/sys/ScopedFd.h"
#include "platform/sys/TrustedPath.h"

namespace zelq {

namespace {

constexpr std::size_t kMaxFileBytes = 64 * 1024;
constexpr std::string_view kSuffix = ".conf";

void LogError(const std::string& text) {
  oslog::SystemLog::forCategory("com.quennet.zelq", "entitlements").send(oslog::LogType::kError, text);
}

// Accepts plain decimal digits only, so signs, spaces and hex are refused. Ten digits are enough
// for any 32-bit id: 4294967294 passes, 4294967295 does not. id may have been overwritten even
// when the result is false.
bool ParseId(std::string_view text, unsigned long& id) {
  if (text.empty() || text.size() > 10) return false;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  id = std::strtoul(std::string(text).c_str(), nullptr, 10);
  return id <= 0xfffffffeul;  // (uid_t)-1 names nobody
}

// Any failure, including a record too big for the buffer, counts as no such group, and the line
// then grants nothing.
bool LookUpGroup(const std::string& name, unsigned long& id) {
  std::vector<char> buffer(16384);
  struct group entry {};
  struct group* found = nullptr;
  if (::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return false;
  }
  id = found->gr_gid;
  return true;
}

struct GrantTarget {
  std::string_view prefix;
  EntitlementGrant::To to;
};
constexpr GrantTarget kTargets[] = {{"uid=", EntitlementGrant::To::kUid},
                                    {"group=", EntitlementGrant::To::kGroup}};

// Expects a line already trimmed. "a.b  uid=1000" gives entitlement "a.b", kUid and 1000. Text
// after the value becomes part of it, so "uid=1000 x" fails. grant may be half filled when the
// result is false.
bool ParseLine(std::string_view line, EntitlementGrant& grant) {
  std::size_t space = line.find_first_of(" \t");
  if (space == 0 || space == std::string_view::npos) return false;
  grant.entitlement = std::string(line.substr(0, space));
  // Trimming removed trailing blanks, so something other than a blank follows the gap and the
  // search cannot come back empty-handed.
  std::string_view rest = line.substr(line.find_first_not_of(" \t", space));
  for (const GrantTarget& target : kTargets) {
    if (rest.substr(0, target.prefix.size()) != target.prefix) continue;
    std::string_view value = rest.substr(target.prefix.size());
    grant.to = target.to;
    // Numbers are tried before names, so "group=100" means GID 100 even if some group is called
    // "100". A uid has no lookup by name.
    if (ParseId(value, grant.id)) return true;
    return target.to == EntitlementGrant::To::kGroup && !value.empty() &&
           LookUpGroup(std::string(value), grant.id);
  }
  return false;
}

std::string_view Trimmed(std::string_view text) {
  std::size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  std::size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// Reads the file when it is one root may rely on; false (logged) otherwise.
bool ReadTrustedFile(int directory, const std::string& name, const std::string& path, std::string& text) {
  // O_NOFOLLOW makes the open fail on a link, and O_NONBLOCK keeps a FIFO from hanging it. The
  // checks then look at the opened descriptor, so the file examined is the file read.
  ScopedFd fd(::openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !sys::TrustedEntry(st)) {
    LogError("ignoring entitlement file " + path +
             ": a link, not a regular file owned by root, or writable by others");
    return false;
  }
  char buffer[4096];
  ssize_t got;
  while ((got = ::read(fd.get(), buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<std::size_t>(got));
    // Checked as the text grows, so the limit holds even if the file gets longer during the read.
    if (text.size() > kMaxFileBytes) {
      LogError("ignoring entitlement file " + path + ": too large");
      return false;
    }
  }
  // A read error gives false, so the caller does not parse the part already read.
  return got == 0;
}

}  // namespace

std::vector<EntitlementGrant> ParseEntitlementGrants(std::string_view text, std::string_view origin) {
  std::vector<EntitlementGrant> grants;
  std::size_t number = 0;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = Trimmed(text.substr(0, end));
    // The last line may lack a newline; the remainder is then set to empty, which ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Blank and comment lines count too, so the number logged is the line's place in the file.
    ++number;
    if (line.empty() || line.front() == '#') continue;
    EntitlementGrant grant;
    if (ParseLine(line, grant)) {
      grants.push_back(std::move(grant));
    } else {
      LogError("ignoring line " + std::to_string(number) + " of " + std::string(origin) + ": \"" +
               std::string(line) + "\"");
    }
  }
  return grants;
}

// Names must match exactly; there are no wildcards. A record left at its default uid, 4294967295,
// matches no parsed uid grant, because ParseId stops one below it.
bool GrantsCover(const std::vector<EntitlementGrant>& grants, const PeerRecord& peer,
                 std::string_view entitlement) {
  auto inGroup = [&](unsigned long id) {
    return peer.gid == id || std::find(peer.groups.begin(), peer.groups.end(), id) != peer.groups.end();
  };
  return std::any_of(grants.begin(), grants.end(), [&](const EntitlementGrant& grant) {
    if (grant.entitlement != entitlement) return false;
    return grant.to == EntitlementGrant::To::kUid ? peer.uid == grant.id : inGroup(grant.id);
  });
}

std::vector<EntitlementGrant> LoadEntitlementGrants(const std::string& directory) {
  std::vector<EntitlementGrant> grants;
  ScopedFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    // A directory that does not exist is a normal setup with no grants, so it is not logged.
    if (errno != ENOENT) LogError(Status::FromErrno("open entitlements", directory).describe());
    return grants;
  }
  struct stat st {};
  Status parents = sys::CheckTrustedParents(directory);
  if (::fstat(fd.get(), &st) != 0 || !sys::TrustedEntry(st) || !parents) {
    LogError("ignoring every entitlement in " + directory +
             ": the directory is not one only root can change" +
             (parents ? "" : " (" + parents.describe() + ")"));
    return grants;
  }
  // closedir() closes the descriptor its stream was made from. The duplicate goes to the stream,
  // and fd stays open for opening the files relative to the directory that was checked.
  int listing = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
  std::unique_ptr<DIR, int (*)(DIR*)> dir(listing < 0 ? nullptr : ::fdopendir(listing), ::closedir);
  if (!dir) {
    // No stream took the duplicate over, so it is closed by hand.
    if (listing >= 0) ::close(listing);
    LogError(Status::FromErrno("read entitlements", directory).describe());
    return grants;
  }
  std::vector<std::string> names;
  while (struct dirent* entry = ::readdir(dir.get())) {
    std::string name = entry->d_name;
    // The name needs something before the suffix: "a.conf" counts, a bare ".conf" does not.
    if (name.size() > kSuffix.size() &&
        name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0) {
      names.push_back(std::move(name));
    }
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string path = directory + "/" + name;
    std::string text;
    if (!ReadTrustedFile(fd.get(), name, path, text)) continue;
    std::vector<EntitlementGrant> more = ParseEntitlementGrants(text, path);
    grants.insert(grants.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  return grants;
}

bool HasEntitlement(const PeerRecord& peer, std::string_view entitlement) {
  return GrantsCover(LoadEntitlementGrants(), peer, entitlement);
}

}  // namespace zelq
