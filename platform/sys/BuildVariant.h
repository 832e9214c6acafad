// The build variant: whether this machine runs a build with internal
// diagnostics. An installation says so with a marker file that only root can
// have made, so no user can turn on what internal builds collect.
#pragma once

#include <string_view>

namespace sys {

inline constexpr char kInternalDiagnosticsMarker[] = "/etc/quennet/internal-diagnostics";

// Whether the build has internal diagnostics for a subsystem: the marker is
// a regular file that ReadTrustedKeyValueFile accepts, and then it answers
// for every subsystem. Anything else, a failed look included, is "no".
bool VariantHasInternalDiagnostics(std::string_view subsystem);

}  // namespace sys
