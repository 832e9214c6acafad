/*
 * Finds the application bundle around an executable and reads its properties.
 * BundleForExecutable() takes the directory from the path's text, has ReadTrustedKeyValueFile()
 * check and read the file there, and turns the parsed keys into a Bundle. The trusted reader and
 * the line parser also work on their own for other key=value files.
 */
#include "platform/sys/Bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>

#include "platform/sys/ScopedFd.h"
#include "platform/sys/TrustedPath.h"

namespace sys {

namespace {

// The carriage return is listed so that lines ending in CR LF parse like the others.
constexpr std::string_view kBlanks = " \t\r";
constexpr std::string_view kBundleSuffix = ".app";

std::string_view Trimmed(std::string_view text) {
  std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  // For " a b\t" the first kept index is 1 and the last is 3, so the length is 3 - 1 + 1 = 3: "a
  // b".
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

std::optional<std::string> NonEmpty(const KeyValues& keys, std::string_view key) {
  auto it = keys.find(key);
  if (it == keys.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

int DeveloperType(const KeyValues& keys) {
  std::optional<std::string> text = NonEmpty(keys, "developer_type");
  if (!text) return -1;
  int value = -1;
  auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  // The whole text must be the number: "12x" stops early and gives -1, as does a value too large
  // for int.
  return error == std::errc() && end == text->data() + text->size() ? value : -1;
}

// Reads at most limit bytes and one more, so a file that grew past the
// limit after fstat is still refused.
StatusOr<std::string> ReadAtMost(int fd, std::size_t limit, const std::string& path) {
  // With a limit of 4096 the buffer holds 4097 bytes. Filling it proves the file too long, while a
  // file of exactly 4096 bytes reaches its end and passes.
  std::string text(limit + 1, '\0');
  std::size_t used = 0;
  while (used < text.size()) {
    ssize_t n = ::read(fd, text.data() + used, text.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::FromErrno("read", path);
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > limit) return Status::Error("too long", path, EFBIG);
  text.resize(used);
  return text;
}

}  // namespace

KeyValues ParseKeyValueLines(std::string_view text) {
  KeyValues keys;
  while (!text.empty()) {
    std::size_t newline = text.find('\n');
    std::string_view line = Trimmed(text.substr(0, newline));
    // Drops the line and its newline before any of the skips below, so every pass shortens the
    // text and the loop ends.
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    std::size_t equals = line.find('=');
    if (line.empty() || line.front() == '#' || equals == std::string_view::npos) continue;
    // "a=b=c" gives key "a" with value "b=c". insert_or_assign lets a later line replace an
    // earlier one, which emplace would not.
    keys.insert_or_assign(std::string(Trimmed(line.substr(0, equals))),
                          std::string(Trimmed(line.substr(equals + 1))));
  }
  return keys;
}

StatusOr<KeyValues> ReadTrustedKeyValueFile(const std::string& path, std::size_t maxBytes) {
  if (Status parents = CheckTrustedParents(path); !parents) return parents;
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return Status::FromErrno("open", path);
  // Type, owner and size are taken from the open descriptor, so they describe the very file that
  // is read even if the path is replaced meanwhile.
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Status::FromErrno("fstat", path);
  if (!S_ISREG(st.st_mode) || !TrustedEntry(st)) return Status::Error("untrusted file", path, EPERM);
  // Refuses a long file before a buffer is filled; ReadAtMost() checks again on what it really
  // reads.
  if (static_cast<std::uint64_t>(st.st_size) > maxBytes) return Status::Error("too long", path, EFBIG);
  StatusOr<std::string> text = ReadAtMost(fd.get(), maxBytes, path);
  if (!text) return text.status();
  return ParseKeyValueLines(*text);
}

Bundle ParseBundleInfo(const KeyValues& keys) {
  return Bundle{
      .name = NonEmpty(keys, "name"),
      .identifier = NonEmpty(keys, "identifier"),
      .version = NonEmpty(keys, "version"),
      .shortVersion = NonEmpty(keys, "short_version"),
      .developerType = DeveloperType(keys),
  };
}

// Scans left to right and lets each later match replace the earlier one:
// "/opt/A.app/lib/B.app/bin/run" gives "/opt/A.app/lib/B.app".
std::optional<std::string> NearestBundleDirectory(std::string_view executablePath) {
  if (executablePath.empty() || executablePath.front() != '/') return std::nullopt;
  std::optional<std::string> nearest;
  std::size_t start = 1;
  // Every component but the last (the executable itself) is a directory.
  for (std::size_t slash; (slash = executablePath.find('/', start)) != std::string_view::npos;
       start = slash + 1) {
    std::string_view component = executablePath.substr(start, slash - start);
    // One such component rejects the whole path, even when a bundle directory was already found
    // before it.
    if (component.empty() || component == "." || component == "..") return std::nullopt;
    // A directory called just ".app" does not count.
    if (component.size() > kBundleSuffix.size() && component.ends_with(kBundleSuffix))
      nearest = std::string(executablePath.substr(0, slash));
  }
  // The executable's own name is checked for form only, so a file "Foo.app" does not make itself a
  // bundle.
  std::string_view last = executablePath.substr(start);
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  return nearest;
}

std::optional<Bundle> BundleForExecutable(std::string_view executablePath) {
  std::optional<std::string> directory = NearestBundleDirectory(executablePath);
  if (!directory) return std::nullopt;
  StatusOr<KeyValues> keys =
      ReadTrustedKeyValueFile(*directory + "/" + std::string(kBundleInfoFileName), kBundleInfoMaxBytes);
  // The reason is dropped here: a caller cannot tell an absent BundleInfo from an untrusted or
  // oversized one.
  if (!keys) return std::nullopt;
  return ParseBundleInfo(*keys);
}

}  // namespace sys
