// Naming of new report files so that no earlier report is ever overwritten.
#pragma once

#include <sys/types.h>

#include <string>

#include "core/SafeOpen.h"

class HvProcessEvent;

// Opens a report file. A path that is not an existing directory is opened as
// it stands through SafeOpen. Otherwise a new file is created exclusively in
// that directory (default /tmp), named after the process:
// "NAME_PID.halvork.txt", "NAME.halvork.txt" without a pid, "halvork.txt"
// without a name, with ".2", ".3", ... before the suffix while a name is
// taken (a dangling link counts as taken). The process name is outside text:
// "/", NUL, control bytes, blanks and a leading "." become "_", and it is cut
// so the whole name fits a file name. Returns the descriptor or -1 with
// errno; chosenPath (may be null) receives the last path tried.
int OpenUniqueReportFile(const char* pathOrDirectory, const char* processName, pid_t pid, int flags,
                         uid_t owner, mode_t mode, std::string* chosenPath);

// Creates a new file exclusively in directory: "BASE SUFFIX", or with ".2",
// ".3", ... between base and suffix while a name is taken (a dangling link
// counts as taken), going on with the next number when another process
// creates the name first. base and suffix are used as given. Returns the
// descriptor or -1 with errno; chosenPath (may be null) receives the last
// path tried.
int OpenNumberedReportFile(const std::string& directory, const std::string& base, const std::string& suffix,
                           int flags, uid_t owner, mode_t mode, std::string* chosenPath);

// The file-name part made from a process name (empty when nothing usable is
// left).
std::string ReportFileBaseName(const char* processName);

// Writes the whole report of process into stream and closes it. False with
// errno (EIO when the failing step left none) when a write, the flush or
// the close failed: a report that did not reach its file is never taken for
// written.
bool SaveReportAndClose(HvProcessEvent& process, ScopedFile stream);
