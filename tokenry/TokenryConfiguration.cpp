/*
 * Turns a small file of "key = value" lines into a TokenryConfiguration. ReadTokenryConfiguration
 * opens the file, checks the opened object and its parent directories, and only then reads it and
 * passes the text to ParseTokenryConfiguration. The parser looks each key up in kKeys, whose rows
 * name the field to fill and the test its value must pass. The first bad line ends the parse with
 * an error, so no half-filled configuration is returned.
 */
#include "tokenry/TokenryConfiguration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <sstream>

#include "platform/pluvane/Url.h"
#include "platform/sys/ScopedFd.h"
#include "platform/sys/TrustedPath.h"

namespace {

constexpr std::size_t kLargestFile = 64 * 1024;

// One accepted setting; the parser needs no change when a row is added to kKeys.
struct Key {
  std::string_view name;
  std::string TokenryConfiguration::*field;
  bool (*valid)(std::string_view value);
};

bool ValidBaseUrl(std::string_view value) {
  return pluvane::ParseBaseUrl(value).ok();
}

bool AbsolutePath(std::string_view value) {
  return !value.empty() && value.front() == '/';
}

constexpr Key kKeys[] = {
    {"base_url", &TokenryConfiguration::baseUrl, ValidBaseUrl},
    {"ca_file", &TokenryConfiguration::trustAnchorFile, AbsolutePath},
    {"state_directory", &TokenryConfiguration::stateDirectory, AbsolutePath},
};

// The result is a view into the argument. The carriage return counts as a blank because getline
// leaves it on lines that end in CRLF.
std::string_view Trim(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r";
  std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

const Key* FindKey(std::string_view name) {
  for (const Key& key : kKeys) {
    if (key.name == name) return &key;
  }
  return nullptr;
}

}  // namespace

StatusOr<TokenryConfiguration> ParseTokenryConfiguration(std::string_view text) {
  TokenryConfiguration configuration;
  // Holds the names from kKeys rather than views of the line, whose storage is overwritten on each
  // turn.
  std::set<std::string_view> seen;
  std::istringstream lines{std::string(text)};
  int number = 0;
  for (std::string whole; std::getline(lines, whole);) {
    ++number;
    std::string_view line = Trim(whole);
    if (line.empty() || line.front() == '#') continue;
    // Only the first equals sign splits, so "ca_file = /a=b" gives the value "/a=b".
    std::size_t equals = line.find('=');
    const Key* key = equals == std::string_view::npos ? nullptr : FindKey(Trim(line.substr(0, equals)));
    std::string_view value = key ? Trim(line.substr(equals + 1)) : std::string_view();
    // The null test must come first, as the others use key. A repeated key is refused even with
    // the same value.
    if (key == nullptr || !seen.insert(key->name).second || !key->valid(value)) {
      return Status::Error("tokenry configuration", "line " + std::to_string(number), EINVAL);
    }
    configuration.*(key->field) = std::string(value);
  }
  return configuration;
}

StatusOr<TokenryConfiguration> ReadTokenryConfiguration(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, which the regular-file test
  // below then refuses.
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  // A missing file means the defaults; other failures to open are errors.
  if (!fd && errno == ENOENT) return TokenryConfiguration();
  if (!fd && errno == ELOOP) return Status::Error("tokenry configuration", path + " (a link)", EPERM);
  if (!fd) return Status::FromErrno("open", path);
  struct stat st {};
  // Asked of the descriptor, not the path, so the answer describes the very file that is read
  // below.
  if (::fstat(fd.get(), &st) != 0) return Status::FromErrno("fstat", path);
  if (!S_ISREG(st.st_mode) || !sys::TrustedEntry(st)) {
    return Status::Error("tokenry configuration", path + " (not root's alone)", EPERM);
  }
  if (Status parents = sys::CheckTrustedParents(path); !parents) return parents;
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = ::read(fd.get(), buffer, sizeof buffer)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Status::FromErrno("read", path);
    text.append(buffer, static_cast<std::size_t>(got));
    // Tested after each append: exactly 65,536 bytes pass, and text exceeds that by at most one
    // 4,096-byte buffer before the refusal.
    if (text.size() > kLargestFile)
      return Status::Error("tokenry configuration", path + " (too large)", EFBIG);
  }
  return ParseTokenryConfiguration(text);
}
