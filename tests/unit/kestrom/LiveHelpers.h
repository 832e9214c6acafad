// Helpers of the live capture tests: one capture through the kestrom
// interface, frame names through libdwfl, and facts about a target.
#pragma once

#include <dirent.h>
#include <elfutils/libdwfl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kestrom/Kestrom.h"
#include "platform/kestrom/ProcFs.h"
#include "platform/kestrom/Telvar.h"

namespace kestromtest {

inline constexpr std::uint64_t kFullFlags = 0x0DA1200B;
inline constexpr std::uint64_t kDeltaFlags = 0x0DA5200B;

struct ConfigDeleter {
  void operator()(kestrom_config* config) const { (void)kestrom_config_dealloc(config); }
};
using Config = std::unique_ptr<kestrom_config, ConfigDeleter>;

inline Config NewConfig(std::uint64_t flags) {
  Config config(kestrom_config_create());
  (void)kestrom_config_set_flags(config.get(), flags);
  return config;
}

// One capture; the error code, and on success the bytes (copied, buffer freed).
inline int CaptureInto(kestrom_config* config, int pid, std::vector<std::uint8_t>* bytes,
                       std::uint64_t deltaTimestamp = 0) {
  (void)kestrom_config_set_pid(config, pid);
  (void)kestrom_config_set_delta_timestamp(config, deltaTimestamp);
  int result = kestrom_capture_with_config(config);
  if (result != 0) return result;
  auto* data = static_cast<const std::uint8_t*>(kestrom_config_get_kestrom_buffer(config));
  bytes->assign(data, data + kestrom_config_get_kestrom_size(config));
  (void)kestrom_config_dealloc_buffer(config);
  return 0;
}

inline std::optional<telvar::Kestrom> DecodeOne(const std::vector<std::uint8_t>& bytes) {
  std::string error;
  auto all = telvar::DecodeKestroms(bytes.data(), bytes.size(), &error);
  EXPECT_TRUE(all.has_value()) << error;
  if (!all || all->size() != 1) return std::nullopt;
  return std::move(all->front());
}

inline const telvar::Process* FindProcess(const telvar::Kestrom& kestrom, int pid) {
  for (const auto& process : kestrom.processes)
    if (process.record.pid == pid) return &process;
  return nullptr;
}

inline const telvar::Thread* FindThread(const telvar::Process& process, const std::string& name) {
  for (const auto& thread : process.threads)
    if (thread.record.name == name) return &thread;
  return nullptr;
}

// Names the frames of a user stack from the captured images alone, so a
// wrong load bias or a wrong image shows up as wrong names.
class Symbolizer {
 public:
  explicit Symbolizer(const telvar::Process& process) {
    static const Dwfl_Callbacks callbacks = {dwfl_build_id_find_elf, dwfl_standard_find_debuginfo,
                                             dwfl_offline_section_address, nullptr};
    dwfl_ = dwfl_begin(&callbacks);
    dwfl_report_begin(dwfl_);
    for (const auto& image : process.images) {
      if (image.path.empty() || image.path[0] != '/') continue;
      dwfl_report_elf(dwfl_, image.path.c_str(), image.path.c_str(), -1, image.loadBias, false);
    }
    dwfl_report_end(dwfl_, nullptr, nullptr);
  }
  ~Symbolizer() { dwfl_end(dwfl_); }

  std::string name(std::uint64_t pc, bool leaf) const {
    Dwarf_Addr address = leaf ? pc : pc - 1;
    Dwfl_Module* module = dwfl_addrmodule(dwfl_, address);
    if (!module) return {};
    const char* symbol = dwfl_module_addrname(module, address);
    return symbol ? symbol : "";
  }

  std::vector<std::string> names(const std::vector<std::uint64_t>& pcs) const {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < pcs.size(); ++i) out.push_back(name(pcs[i], i == 0));
    return out;
  }

 private:
  Dwfl* dwfl_ = nullptr;
};

// Whether want appears in names as a subsequence, in order.
inline bool HasInOrder(const std::vector<std::string>& names, const std::vector<std::string>& want) {
  std::size_t next = 0;
  for (const auto& name : names)
    if (next < want.size() && name == want[next]) ++next;
  return next == want.size();
}

inline std::string Joined(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : " <- ") + (name.empty() ? "?" : name);
  return text;
}

inline pid_t TracerPidOf(pid_t pid) {
  auto status = kestrom::ReadStatus(pid, 0);
  return status ? status->tracerPid : -1;
}

// Every thread's state letter; a stopped one would show 't' or 'T'.
inline std::string ThreadStates(pid_t pid) {
  std::string states;
  if (auto tids = kestrom::ListThreads(pid)) {
    for (pid_t tid : *tids)
      if (auto stat = kestrom::ReadStat(pid, tid)) states += stat->state;
  }
  return states;
}

// The build-id as readelf prints it.
inline std::string ReadelfBuildId(const std::string& path) {
  std::string command = "readelf -n '" + path + "' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {};
  char line[512];
  std::string id;
  while (std::fgets(line, sizeof line, pipe)) {
    const char* at = std::strstr(line, "Build ID: ");
    if (at) {
      id = at + 10;
      while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    }
  }
  ::pclose(pipe);
  return id;
}

inline std::string Hex(const std::uint8_t* bytes, std::size_t count) {
  std::string text;
  char two[3];
  for (std::size_t i = 0; i < count; ++i) {
    std::snprintf(two, sizeof two, "%02x", bytes[i]);
    text += two;
  }
  return text;
}

// The tid of the thread of pid with that name; 0 when it has none.
inline pid_t TidNamed(pid_t pid, const std::string& name) {
  if (auto tids = kestrom::ListThreads(pid)) {
    for (pid_t tid : *tids)
      if (kestrom::ReadThreadName(pid, tid) == name) return tid;
  }
  return 0;
}

// Waits (a bounded while) for a thread to be in one of the given states, as
// it is some moments after a capture let it go; answers whether it got there.
inline bool AwaitState(pid_t pid, pid_t tid, const std::string& states) {
  for (int tries = 0; tries < 2000; ++tries) {
    auto stat = kestrom::ReadStat(pid, tid);
    if (stat && states.find(stat->state) != std::string::npos) return true;
    ::usleep(1000);
  }
  return false;
}

// How many descriptors this process has open whose target starts with
// prefix ("/proc/PID/", "anon_inode:[perf_event]"); all of them for "".
inline std::size_t OpenDescriptors(const std::string& prefix = "") {
  std::size_t count = 0;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc/self/fd"), ::closedir);
  if (!dir) return 0;
  while (dirent* entry = ::readdir(dir.get())) {
    if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == ::dirfd(dir.get())) continue;
    char target[256] = {};
    std::string link = std::string("/proc/self/fd/") + entry->d_name;
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n >= 0 && std::string_view(target, static_cast<std::size_t>(n)).starts_with(prefix)) ++count;
  }
  return count;
}

}  // namespace kestromtest
