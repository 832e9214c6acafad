// Application bundles: a directory named "*.app" whose "BundleInfo" file
// names the application. Reports file a process as first party by its bundle
// identifier, so a bundle counts only when root alone could have written it:
// anyone may make a directory "Evil.app" claiming another maker's identifier.
//
// The same small "key=value" file, trusted the same way, holds the settings
// of the platform's stand-ins, so its reader lives here too.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/sys/StatusOr.h"

namespace sys {

using KeyValues = std::map<std::string, std::string, std::less<>>;

// One entry per "key=value" line: key and value without surrounding blanks,
// split at the first "="; blank lines, lines starting with "#" and lines
// without "=" say nothing. A key given twice keeps its last value.
KeyValues ParseKeyValueLines(std::string_view text);

// Reads and parses a key=value file that root alone can have written: a
// regular file that is a TrustedEntry, opened without following a link and
// without blocking (a FIFO in its place cannot hang the reader), at most
// maxBytes long, below directories CheckTrustedParents accepts. Fails with
// the errno of the failed look (ENOENT when absent), ELOOP for a link, EPERM
// for an untrusted file or directory, EFBIG for one too long.
StatusOr<KeyValues> ReadTrustedKeyValueFile(const std::string& path, std::size_t maxBytes);

inline constexpr std::size_t kBundleInfoMaxBytes = 64 * 1024;
inline constexpr std::string_view kBundleInfoFileName = "BundleInfo";

// What a BundleInfo file says, from its keys "name", "identifier",
// "version", "short_version" and "developer_type". A key that is absent or
// empty gives nothing; developerType is -1 (undetermined) unless the file
// gives a whole decimal number.
struct Bundle {
  std::optional<std::string> name;
  std::optional<std::string> identifier;
  std::optional<std::string> version;
  std::optional<std::string> shortVersion;
  int developerType = -1;

  bool operator==(const Bundle&) const = default;
};

Bundle ParseBundleInfo(const KeyValues& keys);

// The nearest directory above an executable whose name ends in ".app" (and
// is more than that), from the path's text alone. Nothing for a relative
// path, or one holding "." or ".." or empty components, since the text of
// such a path need not name the directories the executable lies in.
std::optional<std::string> NearestBundleDirectory(std::string_view executablePath);

// The bundle an executable belongs to: its nearest "*.app" directory holds a
// BundleInfo that ReadTrustedKeyValueFile accepts within
// kBundleInfoMaxBytes. Nothing otherwise, including when a farther "*.app"
// would have one.
std::optional<Bundle> BundleForExecutable(std::string_view executablePath);

}  // namespace sys
