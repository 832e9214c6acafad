// Feeds arbitrary bytes to the reparser as a report file, in every mode the
// command line can ask for. The report's bytes are the whole input; the mode
// comes from the byte in its middle, so plain reports serve as seeds.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "core/Log.h"
#include "core/SafeOpen.h"
#include "textreport/HvTextualReportParser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  gLogToStderr = 0;
  ScopedFd fd(::memfd_create("report", MFD_CLOEXEC));
  if (!fd.valid()) return 0;
  std::size_t written = 0;
  while (written < size) {
    ssize_t n = ::write(fd.get(), data + written, size - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  std::uint8_t mode = size > 0 ? data[size / 2] : 0;
  HvTextualReportParser parser;
  parser.setIsHeavy((mode & 1) != 0);
  if (mode & 2) {
    parser.setStartIndex(mode & 0x0c);
    parser.setEndIndex((mode >> 4) + 4);
  }
  if (mode & 0x40) parser.setOmitFramesBelowSampleCount(mode >> 5);
  std::string path = "/proc/self/fd/" + std::to_string(fd.get());
  ScopedFile out(std::fopen("/dev/null", "w"));
  if (out.valid()) {
    (void)HvTextualReportParser::isHalvorkFile(path.c_str());
    (void)parser.parseHalvorkFileAndReportToStream(path.c_str(), out.get());
  }
  return 0;
}
