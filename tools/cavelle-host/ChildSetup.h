// What the host's child does to itself before it loads a plug-in. The child
// is forked without exec, so nothing the host holds goes away by itself:
// close-on-exec never fires, the signal mask and handlers are the host's.
#pragma once

#include "platform/sys/Status.h"
#include "tools/cavelle-host/Account.h"

namespace cavellehost {

// The descriptor the child answers on, once KeepOnlyAnswerDescriptor ran.
inline constexpr int kAnswerFd = 3;

// Moves fd to kAnswerFd, points standard input and output at /dev/null and
// closes every other descriptor above standard error.
Status KeepOnlyAnswerDescriptor(int fd);

// An empty signal mask and the default action for every signal.
Status ResetSignals();

// Becomes the account for good: supplementary groups, then gid, then uid
// (real, effective and saved alike), each read back, and then proves that
// root cannot be taken back (setuid, setgid and setgroups to root refused,
// no capability left), with no new privileges from anything the plug-in
// might run. Refuses (EPERM) to become root or root's group. Fails with the
// failing call's errno, EPERM when a read-back differs.
Status DropToAccount(const HostAccount& account);

}  // namespace cavellehost
