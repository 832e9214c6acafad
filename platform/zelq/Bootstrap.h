// The process's connection to the messaging layer's services. Once cleared
// (or when ZELQ_NULL_BOOTSTRAP is "1" in the environment) every service
// lookup of this process fails.
#pragma once

namespace zelq {

// Drops the process's service connections for good.
void ClearBootstrapPort();
// Whether service lookups may succeed.
bool BootstrapAvailable();

}  // namespace zelq
