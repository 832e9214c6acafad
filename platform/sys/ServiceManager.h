// The service manager's view of this process.
#pragma once

namespace sys {

// Whether the service manager started this process as one of its jobs: the
// socket-activation variables LISTEN_PID (naming this process) and LISTEN_FDS.
bool StartedByServiceManager();

}  // namespace sys
