// The platform binaries this system starts, by signing identifier.
#include "platform/calyxon/KvSpawn.h"

#include <array>

std::span<const KvPlatformBinary> KvPlatformBinaryTable() {
  // Static because the returned span only points at these rows, which must outlive the call. Raise
  // the count with each added row; a count too high leaves an empty entry.
  static constexpr std::array<KvPlatformBinary, 4> kTable = {{
      {"com.quennet.halvork", "/usr/sbin/halvork", "/usr/sbin/halvork", true},
      {"com.quennet.lsof", "/usr/sbin/lsof", "/usr/bin/lsof", false},
      {"com.quennet.xrk", "/usr/local/bin/xrk", "/usr/local/bin/xrk", false},
      {"com.quennet.dt.Probekit.memgaze", "/usr/bin/memgaze", "/usr/local/bin/memgaze", false},
  }};
  return kTable;
}
