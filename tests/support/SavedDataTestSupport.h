// Shared pieces of the saved-data tests: the printed copy of every log
// message, and small kestrom containers written with the telvar codec.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/GlobalPreferences.h"
#include "core/Log.h"
#include "platform/kestrom/Telvar.h"
#include "tests/support/LogCapture.h"

namespace savedatatest {

// Captures every message at every level for the life of the object; the
// preference flags start cleared and are put back afterwards.
struct LogCapture : testsupport::LogCapture {
  LogCapture() : testsupport::LogCapture(Levels::kEvery) { global_preferences.flags = 0; }
  std::string text() const { return printed(); }
};

inline constexpr std::uint64_t kSecond = 1000000000ull;

// One kestrom container: process pid ("name") with one thread in the given
// frames, captured at the mach-absolute time abs.
inline std::vector<std::uint8_t> Kestrom(std::uint64_t abs, std::int32_t pid = 100,
                                         const std::string& name = "tool",
                                         std::vector<std::uint64_t> frames = {0x400200, 0x400100}) {
  std::vector<std::uint8_t> bytes;
  telvar::Writer w(bytes);
  telvar::CaptureHeader header;
  header.captureFlags = 0x0DA1200B;
  header.machAbsoluteNs = abs;
  header.machContinuousNs = abs;
  header.wallUnixNs = (978307200ull + 1000) * kSecond + abs;
  w.beginKestrom(header);
  telvar::ProcessRecord process;
  process.pid = pid;
  process.parentPid = 1;
  process.name = name;
  process.executablePath = "/opt/" + name;
  w.addProcess(process);
  telvar::ThreadRecord thread;
  thread.tid = static_cast<std::uint64_t>(pid);
  thread.flags = telvar::kThreadIsMain;
  thread.state = 'R';
  thread.name = "main";
  w.addThread(thread);
  w.addUserStack(frames, telvar::UnwindStop::kComplete);
  w.endKestrom();
  return bytes;
}

inline std::string AsText(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace savedatatest
