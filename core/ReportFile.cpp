/*
 * Opens the file a report goes into and writes an event's report to a stream. A caller's path is
 * opened as given, while a directory gets a name built from the process name and pid, numbered
 * until a free one is found. Saving takes over the stream and closes it whether or not the writing
 * worked. Failures leave their cause in errno.
 */
#include "core/ReportFile.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/HvProcessEvent.h"
#include "core/SafeOpen.h"

namespace {

constexpr const char* kDefaultDirectory = "/tmp";
constexpr const char* kReportSuffix = ".halvork.txt";
constexpr const char* kNamelessBase = "halvork";
constexpr const char* kNamelessSuffix = ".txt";
// Room kept for "_PID" (11), ".COUNTER" (11) and the suffix.
constexpr std::size_t kNameRoom = NAME_MAX - 11 - 11 - 12;

bool IsExistingDirectory(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool NameIsTaken(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling symlink also counts as taken.
  return ::lstat(path.c_str(), &st) == 0;
}

// Cuts at a UTF-8 character boundary no later than limit.
void CutAtCharacterBoundary(std::string& text, std::size_t limit) {
  if (text.size() <= limit) return;
  // text[cut] is the first byte dropped. If it continues a character, the cut moves back to that
  // character's start: "abcé" (5 bytes) with limit 4 becomes "abc".
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
}

}  // namespace

std::string ReportFileBaseName(const char* processName) {
  if (processName == nullptr) return {};
  std::string base;
  for (const char* c = processName; *c != '\0'; ++c) {
    unsigned char byte = static_cast<unsigned char>(*c);
    // Only a leading dot is replaced, so ".." becomes "_." and no name is hidden.
    bool unsafe = byte == ' ' || byte == '/' || byte < 0x20 || byte == 0x7f || (base.empty() && byte == '.');
    base += unsafe ? '_' : static_cast<char>(byte);
  }
  CutAtCharacterBoundary(base, kNameRoom);
  return base;
}

int OpenUniqueReportFile(const char* pathOrDirectory, const char* processName, pid_t pid, int flags,
                         uid_t owner, mode_t mode, std::string* chosenPath) {
  if (pathOrDirectory != nullptr && !IsExistingDirectory(pathOrDirectory)) {
    if (chosenPath != nullptr) *chosenPath = pathOrDirectory;
    return SafeOpen(pathOrDirectory, flags, owner, mode);
  }
  std::string directory = pathOrDirectory != nullptr ? pathOrDirectory : kDefaultDirectory;
  std::string base = ReportFileBaseName(processName);
  std::string suffix = kReportSuffix;
  if (base.empty()) {
    base = kNamelessBase;
    suffix = kNamelessSuffix;
  } else if (pid >= 0) {
    // For example, "daemon" with pid 412 gives daemon_412.halvork.txt.
    base += "_" + std::to_string(pid);
  }
  return OpenNumberedReportFile(directory, base, suffix, flags, owner, mode, chosenPath);
}

int OpenNumberedReportFile(const std::string& directory, const std::string& base, const std::string& suffix,
                           int flags, uid_t owner, mode_t mode, std::string* chosenPath) {
  std::string candidate = directory + "/" + base + suffix;
  // O_EXCL makes creation itself the deciding test; NameIsTaken only skips names known to exist.
  flags |= O_CREAT | O_EXCL;
  int counter = 1;
  int fd;
  for (;;) {
    while (NameIsTaken(candidate)) {
      // Raised before use, so the second file is numbered 2.
      ++counter;
      candidate = directory + "/" + base + "." + std::to_string(counter) + suffix;
    }
    fd = SafeOpen(candidate.c_str(), flags, owner, mode);
    // Another process may take the name after the check; EEXIST then resumes the search.
    if (fd >= 0 || errno != EEXIST) break;
  }
  // Set on failure too, so the caller can name the file.
  if (chosenPath != nullptr) *chosenPath = candidate;
  return fd;
}

bool SaveReportAndClose(HvProcessEvent& process, ScopedFile stream) {
  errno = 0;
  bool ok = process.saveReportToStream(stream.get()) && !std::ferror(stream.get());
  // The first failure is kept; later flush and close errors do not replace it.
  int failure = ok ? 0 : errno;
  if (std::fflush(stream.get()) != 0 && ok) {
    ok = false;
    failure = errno;
  }
  // release() keeps ScopedFile from closing the stream twice.
  if (std::fclose(stream.release()) != 0 && ok) {
    ok = false;
    failure = errno;
  }
  if (!ok) errno = failure != 0 ? failure : EIO;
  return ok;
}
