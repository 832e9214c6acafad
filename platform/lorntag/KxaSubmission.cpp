/*
 * Builds a log under a hidden temporary name and renames it into place once it is complete. Both
 * public entry points end in FileLog, which opens the directory, creates a TemporaryLog there,
 * writes the JSON header, lets the caller's writer add the body through the same descriptor and
 * then places the file. A failing step returns a Status, and the TemporaryLog's destructor removes
 * what was written. The public functions turn that Status into a system-log line and a plain
 * false.
 */
#include "platform/lorntag/KxaSubmission.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <string_view>

#include "platform/oslog/SystemLog.h"
#include "platform/sys/JsonText.h"
#include "platform/sys/ScopedFd.h"
#include "platform/sys/StatusOr.h"
#include "platform/sys/TrustedPath.h"

namespace {

// The longest usual name is 200 + 18 for the dash and date + 4 for ".999" + 7 for ".kxalog" = 229
// bytes, under the limit of 255.
constexpr std::size_t kMaxStemBytes = 200;  // leaves room for the date and ".N" within NAME_MAX
constexpr int kMaxNameTries = 1000;
constexpr int kMaxTemporaryTries = 100;
constexpr mode_t kLogMode = 0644;
// std::visit picks the overload by the type held. Integers stay apart from doubles, which hold
// every whole number only up to 2^53: 9007199254740993 would come out as 9007199254740992.
struct JsonValueWriter {
  std::string& out;
  void operator()(const std::string& text) const { sys::AppendJsonString(out, text); }
  void operator()(bool value) const { out += value ? "true" : "false"; }
  void operator()(std::uint64_t value) const { sys::AppendJsonNumber(out, value); }
  void operator()(double value) const {
    if (!std::isfinite(value)) {
      out += "null";  // JSON has no spelling for these
      return;
    }
    // Seventeen significant digits read back as the same double; the longest such text has 24
    // characters.
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", value);
    out += text;
  }
};

std::string KernelRelease() {
  struct utsname names {};
  return ::uname(&names) == 0 ? names.release : "";
}

std::string HeaderLine(const std::string& bugType, const std::string& logName, const KxaMetadata& metadata) {
  std::string out = "{";
  const std::pair<const char*, std::string> fixed[] = {
      {"log_name", logName}, {"bug_type", bugType}, {"os_version", KernelRelease()}};
  for (const auto& [key, value] : fixed) {
    sys::AppendJsonString(out, key);
    out += ':';
    sys::AppendJsonString(out, value);
    out += ',';
  }
  out += "\"metadata\":{";
  bool first = true;
  for (const auto& [key, value] : metadata) {
    // The exchange yields true just for the first entry, so commas stand only between entries and
    // empty metadata gives "{}".
    if (!std::exchange(first, false)) out += ',';
    sys::AppendJsonString(out, key);
    out += ':';
    std::visit(JsonValueWriter{out}, value);
  }
  out += "}}\n";
  return out;
}

bool SafeFileNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

// The log name as one file-name component that cannot climb out of the
// directory, hide itself or pass for a temporary.
std::string SafeLogFileStem(const std::string& logName) {
  // Cut by bytes, then cleaned: "../a b" becomes ".._a_b" in the loop and "_._a_b" once the
  // leading dot is replaced.
  std::string stem = logName.substr(0, kMaxStemBytes);
  for (char& c : stem) {
    if (!SafeFileNameByte(c)) c = '_';
  }
  if (stem.empty()) return "log";
  if (stem.front() == '.') stem.front() = '_';
  return stem;
}

std::string DateText(std::time_t now) {
  struct tm local {};
  char text[32] = "";
  if (::localtime_r(&now, &local) != nullptr) std::strftime(text, sizeof text, "%Y-%m-%d-%H%M%S", &local);
  return text;
}

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // A write may take less than it is offered: if 60 of 100 bytes go out, the next round offers
    // the other 40.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::FromErrno("write");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Status::Ok();
}

StatusOr<ScopedFd> OpenCrashLogDirectory() {
  if (Status ensured = sys::EnsureTrustedDirectory(kKxaCrashLogDirectory, nullptr); !ensured) return ensured;
  // Later steps name files relative to this descriptor, so they stay in the directory opened here
  // even if the path comes to mean another one.
  ScopedFd directory(::open(kKxaCrashLogDirectory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!directory) return Status::FromErrno("open", kKxaCrashLogDirectory);
  return directory;
}

// A log being written: a hidden file in the crash-log directory that no
// collector takes for a log, removed unless it was placed under its name.
class TemporaryLog {
 public:
  static StatusOr<TemporaryLog> create(int directory, const std::string& stem) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < kMaxTemporaryTries; ++attempt) {
      std::string name =
          "." + stem + "." + std::to_string(::getpid()) + "." + std::to_string(counter++) + ".tmp";
      // O_EXCL refuses a name that exists, such as a leftover of an earlier process with the same
      // pid; the next attempt then takes a new counter value.
      ScopedFd fd(
          ::openat(directory, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kLogMode));
      if (fd) return TemporaryLog(directory, std::move(name), std::move(fd));
      if (errno != EEXIST) return Status::FromErrno("create", name);
    }
    return Status::Error("create", "temporary for " + stem, EEXIST);
  }
  // A moved-from string need not be empty, and a name left behind would make the old object's
  // destructor delete the file.
  TemporaryLog(TemporaryLog&& other) noexcept
      : directory_(other.directory_), name_(std::exchange(other.name_, {})), fd_(std::move(other.fd_)) {}
  TemporaryLog& operator=(TemporaryLog&&) = delete;
  ~TemporaryLog() {
    if (!name_.empty()) (void)::unlinkat(directory_, name_.c_str(), 0);
  }

  int fd() const { return fd_.get(); }

  // Makes the contents durable, closes the file and gives it the first free
  // name of stem[.N]suffix; a name taken meanwhile is never replaced.
  StatusOr<std::string> place(const std::string& stem) {
    // The umask may have narrowed the mode given at creation, so it is set again.
    if (::fchmod(fd_.get(), kLogMode) != 0) return Status::FromErrno("fchmod", name_);
    // Synced before the rename, so the final name is not given to contents still waiting to reach
    // the disk.
    if (::fsync(fd_.get()) != 0) return Status::FromErrno("fsync", name_);
    // release() gives up the descriptor first, so ScopedFd does not close the same number again.
    if (::close(fd_.release()) != 0) return Status::FromErrno("close", name_);
    for (int n = 0; n < kMaxNameTries; ++n) {
      std::string name = stem + (n == 0 ? "" : "." + std::to_string(n)) + kKxaLogSuffix;
      // Tries the plain name, then ".1" to ".999". The kernel checks and renames in one step, so
      // no other process can take the name in between.
      if (::renameat2(directory_, name_.c_str(), directory_, name.c_str(), RENAME_NOREPLACE) == 0) {
        name_.clear();
        return name;
      }
      if (errno != EEXIST) return Status::FromErrno("rename", name);
    }
    return Status::Error("no free name", stem, EEXIST);
  }

 private:
  TemporaryLog(int directory, std::string name, ScopedFd fd)
      : directory_(directory), name_(std::move(name)), fd_(std::move(fd)) {}
  int directory_;  // not owned
  std::string name_;
  ScopedFd fd_;
};

StatusOr<std::string> FileLog(std::time_t now, const std::string& bugType, const std::string& logName,
                              const KxaMetadata& metadata, const KxaLogWriter& writer) {
  StatusOr<ScopedFd> directory = OpenCrashLogDirectory();
  if (!directory) return directory.status();
  std::string stem = SafeLogFileStem(logName);
  // Declared after directory and so destroyed before it: the destructor's unlinkat still needs
  // that descriptor open.
  StatusOr<TemporaryLog> log = TemporaryLog::create(directory->get(), stem);
  if (!log) return log.status();
  if (Status written = WriteAll(log->fd(), HeaderLine(bugType, logName, metadata)); !written) return written;
  // Calling an empty std::function would throw, so it is tested first. The header must already be
  // out, since the body continues at the descriptor's offset.
  if (!writer || !writer(KxaFileHandle(log->fd()))) return Status::Error("writer", logName, EIO);
  return log->place(stem + "-" + DateText(now));
}

}  // namespace

std::string KxaFileHandle::debugDescription() const {
  return "<KxaFileHandle fd " + std::to_string(fileDescriptor_) + ">";
}

bool KxaWriteLogForSubmission(const std::string& bugType, const std::string& logName,
                              const KxaMetadata& metadata, const KxaLogOptions& options,
                              const KxaLogWriter& writer) {
  // The time is taken before the writer runs, so the name carries the moment filing began.
  return KxaWriteLogForSubmissionAtTime(std::time(nullptr), bugType, logName, metadata, options, writer);
}

bool KxaWriteLogForSubmissionAtTime(std::time_t now, const std::string& bugType, const std::string& logName,
                                    const KxaMetadata& metadata, const KxaLogOptions&,
                                    const KxaLogWriter& writer) {
  StatusOr<std::string> filed = FileLog(now, bugType, logName, metadata, writer);
  if (!filed) {
    oslog::SystemLog::forCategory("com.quennet.lorntag", "submission")
        .send(oslog::LogType::kError, "Unable to file a " + bugType + " log: " + filed.status().describe());
  }
  return filed.ok();
}
