// One kestrom decoded into plain values: what the store takes in, whatever
// container it came in. The telvar decoder produces these; tests and
// benchmarks build them directly.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/calyxon/KvThread.h"
#include "platform/calyxon/KvUuid.h"

struct KvCapturedImage {
  KvUuid uuid;
  std::string path;
  std::uint64_t loadAddress = 0;
  std::uint64_t size = 0;
  std::uint64_t loadBias = 0;
  std::uint64_t textAddress = 0;
  std::uint64_t textSize = 0;
  bool isKernel = false;
};

struct KvCapturedThread {
  std::uint64_t tid = 0;
  // Not run since the configuration's previous capture: nothing but the id is
  // meaningful, the store repeats the thread's last state.
  bool unchanged = false;
  std::string name;
  KvThreadRunState runState = KvThreadRunState::kUnknown;
  KvUnwindStop userStackStop = KvUnwindStop::kComplete;
  std::uint8_t schedPolicy = 0;
  std::uint8_t priority = 0;
  std::uint8_t basePriority = 0;
  std::int32_t cpu = -1;
  std::uint8_t unknownFacts = 0;  // kKvUnknown... bits
  std::uint64_t userTimeNs = 0;
  std::uint64_t systemTimeNs = 0;
  std::string waitChannel;
  std::vector<std::uint64_t> userFrames;    // innermost first
  std::vector<std::uint64_t> kernelFrames;  // innermost first
  // Beside kernelFrames, when the capture named them (else both empty).
  std::vector<std::string> kernelSymbols;
  std::vector<std::uint64_t> kernelSymbolOffsets;
};

struct KvCapturedTask {
  pid_t pid = 0;
  pid_t parentPid = 0;
  uid_t uid = 0;
  std::string commandName;     // the kernel's (possibly cut) command name
  std::string executablePath;  // empty when unknown
  double startTime = 0;        // wall time, 0 when unknown
  // The same on the boot-time clock, exactly as the kernel reports it: the
  // process's identity across captures (a pid may be reused). 0 when unknown.
  std::uint64_t startBootTimeNs = 0;
  // How many execs the capturing side has seen the process make. The process
  // runs another program, with its own name and images, from the first
  // capture in which this differs from the one before it. 0 where the
  // capture does not count them.
  std::uint32_t execCount = 0;
  bool suspended = false;
  std::uint64_t coalitionId = 0;
  bool hasLoadInfo = false;  // images below were recorded (the list may be empty)
  std::vector<KvCapturedImage> images;
  std::vector<KvCapturedThread> threads;
};

struct KvSampleCapture {
  std::uint64_t machAbsTime = 0;
  std::uint64_t machContTime = 0;
  double wallTime = 0;
  std::vector<KvCapturedImage> kernelImages;  // the kernel and its modules
  std::vector<KvCapturedTask> tasks;
};
