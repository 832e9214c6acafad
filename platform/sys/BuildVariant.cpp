#include "platform/sys/BuildVariant.h"

#include <cerrno>

#include "platform/sys/Bundle.h"

namespace sys {

namespace {

// The marker says yes by being there; it has nothing to hold.
constexpr std::size_t kMarkerMaxBytes = 4096;

}  // namespace

bool VariantHasInternalDiagnostics(std::string_view subsystem) {
  (void)subsystem;
  int saved = errno;
  bool internal = ReadTrustedKeyValueFile(kInternalDiagnosticsMarker, kMarkerMaxBytes).ok();
  errno = saved;
  return internal;
}

}  // namespace sys
