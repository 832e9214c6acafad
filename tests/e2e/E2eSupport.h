// Helpers of the end-to-end tests: the built halvork run as a user runs it
// (its own standard input, output and error, signals sent from outside), the
// fixture processes it samples, and readers of the report it writes.
#pragma once

#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TestSupport.h"

namespace e2e {

inline const char* kHalvork = HALVORK_BINARY;
inline const char* kFixtureChain = FIXTURE_CHAIN;

// A process name of this test run: the stem and the test's pid spelt in
// letters, so no number typed as a pid or a thread id is found in it.
inline std::string UniqueName(const std::string& stem) {
  std::string name = "hve2e_" + stem + "_";
  for (char digit : std::to_string(::getpid())) name += static_cast<char>('a' + (digit - '0'));
  return name;
}

// A copy of the chain fixture under a name of its own, so a lookup by name
// finds this process and no other test's. It runs until the object goes.
class Fixture {
 public:
  // name: the executable's file name; empty keeps the built one.
  explicit Fixture(const std::string& name = "", const std::vector<std::string>& args = {}) {
    std::string program = kFixtureChain;
    if (!name.empty()) {
      program = dir_.file(name);
      std::filesystem::copy_file(kFixtureChain, program);
      ::chmod(program.c_str(), 0755);
      name_ = name;
    } else {
      name_ = std::filesystem::path(program).filename();
    }
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_t child = ::fork();
    if (child == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      std::vector<std::string> words = {program};
      words.insert(words.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (std::string& w : words) argv.push_back(w.data());
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    control_ = in[1];
    pid_ = child;
    char line[64] = {};
    std::size_t got = 0;
    while (got < sizeof line - 1) {
      ssize_t n = ::read(out[0], line + got, 1);
      if (n <= 0 || line[got] == '\n') break;
      ++got;
    }
    ::close(out[0]);
    int reported = -1;
    if (std::sscanf(line, "ready %d", &reported) != 1 || reported != pid_) pid_ = -1;
  }
  ~Fixture() {
    end();
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
  }
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;

  bool ready() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  std::string pidText() const { return std::to_string(pid_); }
  const std::string& name() const { return name_; }
  // Closing standard input makes the fixture exit at once.
  void end() {
    if (control_ >= 0) ::close(control_);
    control_ = -1;
    if (pid_ > 0 && child_ < 0) child_ = pid_;
  }

 private:
  testsupport::TempDir dir_;
  std::string name_;
  pid_t pid_ = -1;
  pid_t child_ = -1;
  int control_ = -1;
};

// One run of the built halvork with its three standard streams of its own.
// Standard error is collected as it comes, so a test can wait for a line
// before it sends a signal.
class HalvorkRun {
 public:
  struct Options {
    std::string input;       // fed on standard input, then closed
    std::string stdoutPath;  // standard output to this file instead of a pipe
  };

  HalvorkRun(const std::vector<std::string>& words, const Options& options = {}) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      if (!options.stdoutPath.empty()) {
        int fd = ::open(options.stdoutPath.c_str(), O_WRONLY);
        ::dup2(fd, 1);
      } else {
        ::dup2(out[1], 1);
      }
      ::dup2(err[1], 2);
      std::vector<std::string> storage = {kHalvork};
      storage.insert(storage.end(), words.begin(), words.end());
      std::vector<char*> argv;
      for (std::string& s : storage) argv.push_back(s.data());
      argv.push_back(nullptr);
      ::execv(kHalvork, argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (!options.input.empty()) {
      ssize_t ignored = ::write(in[1], options.input.data(), options.input.size());
      (void)ignored;
    }
    ::close(in[1]);
    outReader_ = std::thread([this, fd = out[0]] { Collect(fd, &stdout_); });
    errReader_ = std::thread([this, fd = err[0]] { Collect(fd, &stderr_); });
  }
  ~HalvorkRun() {
    if (pid_ > 0 && status_ == kRunning) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }
  HalvorkRun(const HalvorkRun&) = delete;
  HalvorkRun& operator=(const HalvorkRun&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int signo) const { ::kill(pid_, signo); }

  // Waits for text on standard error; false when halvork ended first.
  bool waitForLog(const std::string& text) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return stderr_.find(text) != std::string::npos || errClosed_; });
    return stderr_.find(text) != std::string::npos;
  }

  // The exit status; -1 when halvork ended by a signal.
  int wait() {
    if (status_ != kRunning) return status_;
    int wstatus = 0;
    while (::waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
    }
    if (outReader_.joinable()) outReader_.join();
    if (errReader_.joinable()) errReader_.join();
    status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return status_;
  }
  // Whether halvork still runs, without waiting.
  bool running() const {
    siginfo_t info{};
    return ::waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
  }

  std::string out() {
    std::lock_guard<std::mutex> guard(mutex_);
    return stdout_;
  }
  std::string err() {
    std::lock_guard<std::mutex> guard(mutex_);
    return stderr_;
  }
  // The file named by "Halvork analysis written to file PATH", or empty.
  std::string reportPath() {
    static const std::string kWritten = "Halvork analysis written to file ";
    std::string text = err();
    std::size_t at = text.find(kWritten);
    if (at == std::string::npos) return {};
    at += kWritten.size();
    return text.substr(at, text.find('\n', at) - at);
  }

 private:
  static constexpr int kRunning = -2;

  void Collect(int fd, std::string* into) {
    char buffer[65536];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard<std::mutex> guard(mutex_);
      into->append(buffer, static_cast<std::size_t>(n));
      changed_.notify_all();
    }
    ::close(fd);
    std::lock_guard<std::mutex> guard(mutex_);
    if (into == &stderr_) errClosed_ = true;
    changed_.notify_all();
  }

  pid_t pid_ = -1;
  int status_ = kRunning;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string stdout_;
  std::string stderr_;
  bool errClosed_ = false;
  std::thread outReader_;
  std::thread errReader_;
};

// The text part of a report: everything before the line end that
// separates it from the binary format's magic, when one follows.
inline std::string ReportText(const std::string& report) {
  static const std::string kBinaryMagic = "\n\xFF\xC1HVKBF";
  std::size_t end = report.find(kBinaryMagic);
  return end == std::string::npos ? report : report.substr(0, end);
}

// The lines of one process's section of a text report: from its "Process:"
// line to the next one.
inline std::vector<std::string> ProcessSection(const std::string& report, pid_t pid) {
  std::istringstream lines(ReportText(report));
  std::string line;
  std::vector<std::string> section;
  bool inside = false;
  std::string tag = "[" + std::to_string(pid) + "]";
  while (std::getline(lines, line)) {
    if (line.rfind("Process:", 0) == 0) {
      if (inside) break;
      inside = line.find(tag) != std::string::npos;
    }
    if (inside) section.push_back(line);
  }
  return section;
}

// Whether the binary format follows the text.
inline bool HasBinaryFormat(const std::string& report) {
  return ReportText(report).size() < report.size();
}

inline bool HasProcess(const std::string& report, pid_t pid) {
  return !ProcessSection(report, pid).empty();
}

// The count at the start of a call-tree line ("   12  frame", "*3  frame").
inline long LineCount(const std::string& line) {
  std::size_t at = line.find_first_not_of(" +!:|*");
  return at == std::string::npos ? 0 : std::strtol(line.c_str() + at, nullptr, 10);
}

// Samples of the thread named threadName in pid's section, and how many of
// them were caught in a frame that isHot accepts (the hot function is a leaf
// of its thread, never nested in itself, so its lines add up).
struct HotCount {
  long threadSamples = 0;
  long hotSamples = 0;
};
template <typename IsHot>
HotCount CountHot(const std::string& report, pid_t pid, const std::string& threadName, IsHot isHot) {
  HotCount count;
  bool inThread = false;
  for (const std::string& line : ProcessSection(report, pid)) {
    if (line.rfind("Thread ", 0) == 0) {
      inThread = line.find("\"" + threadName + "\"") != std::string::npos;
      if (inThread) {
        std::size_t samples = line.find(" sample");  // "1 sample", "2 samples"
        std::size_t start = line.rfind(' ', samples - 1);
        count.threadSamples = std::strtol(line.c_str() + start + 1, nullptr, 10);
      }
      continue;
    }
    if (inThread && isHot(line)) count.hotSamples += LineCount(line);
  }
  return count;
}

// The address range of a function in an ELF file's symbol table.
struct SymbolRange {
  std::uint64_t start = 0;
  std::uint64_t size = 0;
};
inline std::optional<SymbolRange> FindFunction(const std::string& path, const std::string& function) {
  std::string data = testsupport::ReadFile(path);
  if (data.size() < sizeof(Elf64_Ehdr)) return std::nullopt;
  const auto* header = reinterpret_cast<const Elf64_Ehdr*>(data.data());
  if (header->e_shoff + std::uint64_t(header->e_shnum) * sizeof(Elf64_Shdr) > data.size())
    return std::nullopt;
  const auto* sections = reinterpret_cast<const Elf64_Shdr*>(data.data() + header->e_shoff);
  for (int i = 0; i < header->e_shnum; ++i) {
    if (sections[i].sh_type != SHT_SYMTAB) continue;
    const Elf64_Shdr& strings = sections[sections[i].sh_link];
    const auto* symbols = reinterpret_cast<const Elf64_Sym*>(data.data() + sections[i].sh_offset);
    std::size_t count = sections[i].sh_size / sizeof(Elf64_Sym);
    for (std::size_t k = 0; k < count; ++k) {
      const char* name = data.data() + strings.sh_offset + symbols[k].st_name;
      if (ELF64_ST_TYPE(symbols[k].st_info) == STT_FUNC && function == name) {
        return SymbolRange{symbols[k].st_value, symbols[k].st_size};
      }
    }
  }
  return std::nullopt;
}

// The offset of a frame "(IMAGE + OFFSET)" in image, if the line has one.
inline std::optional<std::uint64_t> FrameOffset(const std::string& line, const std::string& image) {
  std::string tag = "(" + image + " + ";
  std::size_t at = line.find(tag);
  if (at == std::string::npos) {
    tag = " in " + image + " + ";
    at = line.find(tag);
  }
  if (at == std::string::npos) return std::nullopt;
  return std::strtoull(line.c_str() + at + tag.size(), nullptr, 10);
}

inline bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

inline std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

#define E2E_REQUIRE_LIVE()                                                                           \
  do {                                                                                               \
    HV_REQUIRE_ROOT();                                                                               \
    std::string scope = testsupport::ReadFile("/proc/sys/kernel/yama/ptrace_scope");                 \
    if (!scope.empty() && scope[0] == '3') HV_SKIP_OR_FAIL("ptrace disabled (yama ptrace_scope 3)"); \
  } while (0)

}  // namespace e2e
