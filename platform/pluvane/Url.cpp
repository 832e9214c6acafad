/*
 * Checks a base URL strictly and reduces it to a lower-case host and a port number, from which one
 * normal form can be written back. ParseBaseUrl cuts the text into scheme, host and port; anything
 * left over, such as a path or an @, stays in the host or port piece and fails there. A text
 * ending in Example.com:8443/ is written back ending in example.com:8443.
 */
#include "platform/pluvane/Url.h"

#include <cctype>
#include <cerrno>
#include <charconv>

namespace pluvane {

namespace {

constexpr std::string_view kScheme = "https://";

bool HostCharacter(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.';
}

// Labels of letters, digits and inner hyphens, separated by single dots.
bool ValidHost(std::string_view host) {
  if (host.empty() || host.size() > 253 || host.front() == '.' || host.back() == '.') return false;
  // Starting as if after a dot makes a leading hyphen fail by the same test as one that begins a
  // later label.
  char previous = '.';
  for (char c : host) {
    if (!HostCharacter(c)) return false;
    if (c == '.' && (previous == '.' || previous == '-')) return false;
    if (c == '-' && previous == '.') return false;
    previous = c;
  }
  return previous != '-';
}

bool ParsePort(std::string_view text, int& port) {
  // Five characters at most keep the value within int; 99999 still parses and then fails the
  // range. Port 0 is refused, so 0 in Url can mean that none was given.
  if (text.empty() || text.size() > 5) return false;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  return error == std::errc() && end == text.data() + text.size() && port >= 1 && port <= 65535;
}

}  // namespace

std::string Url::text() const {
  std::string out = std::string(kScheme) + host;
  if (port != 0) out += ":" + std::to_string(port);
  return out;
}

StatusOr<Url> ParseBaseUrl(std::string_view text) {
  const Status invalid = Status::Error("base URL", "\"" + std::string(text) + "\"", EINVAL);
  if (text.size() < kScheme.size()) return invalid;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != kScheme[i]) return invalid;
  }
  std::string_view authority = text.substr(kScheme.size());
  if (!authority.empty() && authority.back() == '/') authority.remove_suffix(1);
  Url url;
  std::string_view host = authority;
  if (std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    if (!ParsePort(authority.substr(colon + 1), url.port)) return invalid;
  }
  if (!ValidHost(host)) return invalid;
  for (char c : host) url.host += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return url;
}

}  // namespace pluvane
