// Where tokenry gets its token from, whom it trusts for that, and where it
// keeps the device's key. The production values are built in; root may
// replace them in kTokenryConfigurationPath, which nobody else may be able
// to change. Nothing is taken from the environment.
//
// File format, one "key = value" a line; blank lines and lines starting
// with '#' are skipped:
//   base_url = https://HOST[:PORT]     the token server (no path)
//   ca_file = /ABSOLUTE/PATH           PEM certificates to trust for it
//   state_directory = /ABSOLUTE/PATH   where the device's key lives
#pragma once

#include <string>
#include <string_view>

#include "platform/sys/StatusOr.h"

inline constexpr char kTokenryConfigurationPath[] = "/etc/quennet/tokenry.conf";
inline constexpr char kTokenryBaseUrl[] = "https://tokens.nimbrel.quennet.com";
inline constexpr char kTokenryStateDirectory[] = "/var/lib/com.quennet.nimbrel.tokenry";

struct TokenryConfiguration {
  std::string baseUrl = kTokenryBaseUrl;
  std::string trustAnchorFile;  // empty: the system's certificate store
  std::string stateDirectory = kTokenryStateDirectory;
};

// The built-in values with those of text over them. Fails with EINVAL
// (naming the line) for a line without "=", an unknown or repeated key, a
// base URL that is not https with a host and perhaps a port, or a path that
// is not absolute.
StatusOr<TokenryConfiguration> ParseTokenryConfiguration(std::string_view text);

// The built-in values when path does not exist, else the file's. Fails
// with EPERM when the file is a link, not a regular file, not root's or
// writable by anyone else, or lies in a directory others could change
// (sys::CheckTrustedParents); as ParseTokenryConfiguration fails; with the
// failing call's errno otherwise.
StatusOr<TokenryConfiguration> ReadTokenryConfiguration(const std::string& path = kTokenryConfigurationPath);
