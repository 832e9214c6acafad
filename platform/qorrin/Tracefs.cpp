/*
 * Locates the tracing file system and reads tracepoint ids and field layouts from its text files.
 * FindTracefs() only looks, while EnsureTracefs() looks first and then mounts one in a private
 * namespace. The root either of them returns is what TracepointId() and TracepointField() take.
 * Those build the path under "events", read the file whole and parse its text.
 */
#include "platform/qorrin/Tracefs.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <charconv>

#include "platform/kestrom/ProcFs.h"

namespace qorrin {
namespace {

constexpr const char* kTracingRoots[] = {"/sys/kernel/tracing", "/sys/kernel/debug/tracing"};
constexpr const char* kMountPoint = "/sys/kernel/tracing";

// Tests for "events" rather than the root itself, because the mount point can exist as an empty
// directory with nothing mounted on it.
bool HasEvents(const std::string& root) {
  struct stat info {};
  return ::stat((root + "/events").c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

StatusOr<std::string> ReadEventFile(const std::string& tracingRoot, std::string_view event,
                                    const char* file) {
  // An event "sched/sched_switch" with file "id" becomes "<root>/events/sched/sched_switch/id".
  std::string path = tracingRoot + "/events/" + std::string(event) + "/" + file;
  kestrom::ProcFile reader(path);
  auto text = reader.read();
  if (!text) return Status::FromErrno("read", path);
  return std::string(*text);
}

// The decimal number that starts text (after spaces), or nothing.
std::optional<std::uint64_t> LeadingNumber(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  // from_chars stops at the first character that is not a digit, so "48;" gives 48 and a trailing
  // newline does no harm. An unsigned target refuses a minus sign, and an overflow gives nothing.
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data()) return std::nullopt;
  return value;
}

// The number after "key:" in a format line, or nothing.
std::optional<std::uint32_t> FormatNumber(std::string_view line, std::string_view key) {
  std::size_t at = line.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  auto value = LeadingNumber(line.substr(at + key.size()));
  // A larger number is refused, as the cast below would silently cut it.
  if (!value || *value > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

}  // namespace

StatusOr<std::string> FindTracefs() {
  for (const char* root : kTracingRoots) {
    if (HasEvents(root)) return std::string(root);
  }
  return Status::Error("find tracefs", kTracingRoots[0], ENOENT);
}

StatusOr<std::string> EnsureTracefs() {
  if (auto found = FindTracefs()) return found;
  // The namespace must be split off before either mount call, or they would change the host's
  // mounts. A failure after this point leaves the caller in the new namespace.
  if (::unshare(CLONE_NEWNS) != 0) return Status::FromErrno("unshare(CLONE_NEWNS)");
  // Must come before the tracefs mount: a copied mount that is still shared would pass the new
  // mount back to the host.
  if (::mount("", "/", nullptr, MS_SLAVE | MS_REC, nullptr) != 0)
    return Status::FromErrno("mount(MS_SLAVE | MS_REC)", "/");
  if (::mount("tracefs", kMountPoint, "tracefs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
    return Status::FromErrno("mount tracefs", kMountPoint);
  // A successful mount call is not enough; the caller needs the events directory to be there.
  if (!HasEvents(kMountPoint)) return Status::Error("find tracefs", kMountPoint, ENOENT);
  return std::string(kMountPoint);
}

StatusOr<std::uint64_t> TracepointId(const std::string& tracingRoot, std::string_view event) {
  auto text = ReadEventFile(tracingRoot, event, "id");
  if (!text) return text.status();
  auto id = LeadingNumber(*text);
  if (!id) return Status::Error("parse tracepoint id", std::string(event), EINVAL);
  return *id;
}

std::optional<TraceField> ParseTraceField(std::string_view format, std::string_view name) {
  while (!format.empty()) {
    std::size_t end = format.find('\n');
    std::string_view line = format.substr(0, end);
    // A last line without a newline leaves format empty, which ends the loop.
    format = end == std::string_view::npos ? std::string_view() : format.substr(end + 1);
    // "field:unsigned long index;\toffset:48;\tsize:8;\tsigned:0;": the name
    // is the last word before the first ';', an array's "[N]" cut off.
    std::size_t field = line.find("field:");
    std::size_t semicolon = line.find(';');
    // Skips lines that declare no field, such as the "name:" and "ID:" lines and blank ones.
    if (field == std::string_view::npos || semicolon == std::string_view::npos || semicolon < field) continue;
    // The 6 is the length of "field:". From "field:char comm[16];" this takes "char comm[16]", the
    // bracket cut leaves "char comm", and the last word is "comm".
    std::string_view declaration = line.substr(field + 6, semicolon - field - 6);
    if (std::size_t bracket = declaration.find('['); bracket != std::string_view::npos)
      declaration = declaration.substr(0, bracket);
    // The star counts as a separator so that "const char *name" gives "name".
    std::size_t space = declaration.find_last_of(" \t*");
    std::string_view fieldName =
        space == std::string_view::npos ? declaration : declaration.substr(space + 1);
    if (fieldName != name) continue;
    auto offset = FormatNumber(line, "offset:");
    auto size = FormatNumber(line, "size:");
    // A matching field whose numbers cannot be read ends the search; later lines are not tried.
    if (!offset || !size) return std::nullopt;
    return TraceField{*offset, *size};
  }
  return std::nullopt;
}

StatusOr<TraceField> TracepointField(const std::string& tracingRoot, std::string_view event,
                                     std::string_view name) {
  auto text = ReadEventFile(tracingRoot, event, "format");
  if (!text) return text.status();
  auto field = ParseTraceField(*text, name);
  // A file that was read but lacks the field gives ENOENT, with the field's name in the message.
  if (!field) return Status::Error("find field " + std::string(name), std::string(event), ENOENT);
  return *field;
}

}  // namespace qorrin
