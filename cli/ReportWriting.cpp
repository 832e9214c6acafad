/*
 * Turns one process event into a written report and an exit status. The request's options are
 * first put on the event, then a file is opened and written; a failure leads through the prompt to
 * another attempt. The event goes to the output stream when no path was given, when a copy was
 * asked for, or when the prompt yields nothing usable. The event carries state between these
 * steps: its binary format is switched off after a saved file, which keeps the later copy textual.
 * The exiting wrapper checks standard output once more before the process ends.
 */
#include "cli/ReportWriting.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/Log.h"
#include "core/ProcessExit.h"
#include "core/ReportFile.h"
#include "core/SafeOpen.h"

namespace {

// Counts the terminating NUL, so the longest answer accepted at the prompt is 1023 bytes.
constexpr std::size_t kTypedPathSize = 1024;

// A null signature or reason leaves what the event already holds, while the other settings are
// overwritten on each call.
void ApplyReportOptions(HvProcessEvent& process, const ReportRequest& request) {
  if (request.signature != nullptr) process.setSignature(std::string(request.signature));
  if (request.reason != nullptr) process.setReason(std::string(request.reason));
  process.setUseVexonForUUIDForEverything(request.useVexonForUUID);
  process.setFindVexonsForIDs(request.findVexonsForIDs);
  // The request holds negative flags and the event positive ones, hence the negation here and in
  // the next line.
  process.setIncludeBinaryFormatInReport(!request.noBinary);
  process.setIncludeTextualFormatInReport(!request.noText);
  process.setHeaderOnly(false);
  process.setVexonPaths(request.vexonPaths);
}

// The next answer at the prompt; none for end of input, a read error, an
// empty line or one too long for a path.
std::optional<std::string> ReadNewLocation(FILE* input) {
  char* line = nullptr;
  std::size_t capacity = 0;
  ssize_t length = ::getline(&line, &capacity, input);
  std::optional<std::string> answer;
  if (length > 0) {
    std::size_t size = static_cast<std::size_t>(length);
    // The last line of the input may end without a newline, so it is dropped only when present.
    if (line[size - 1] == '\n') --size;
    // A NUL inside the line ends the path, as it would in the C string.
    size = ::strnlen(line, size);
    if (size > 0 && size < kTypedPathSize) answer.emplace(line, size);
  }
  // getline may have allocated the buffer even when it reports end of input, so it is freed on
  // success and failure alike.
  std::free(line);
  return answer;
}

}  // namespace

// Equal text is enough for a match, even if neither file exists. Otherwise both paths are resolved
// with stat, which follows symbolic links, so a link, a hard link or a relative spelling of the
// input is recognised.
bool OutputNamesInputFile(const char* inputPath, const char* outputPath) {
  if (inputPath == nullptr || outputPath == nullptr) return false;
  if (std::strcmp(inputPath, outputPath) == 0) return true;
  struct stat output;
  struct stat input;
  // A path that does not exist yet, or a directory that will receive a new file, cannot be the
  // input itself.
  if (::stat(outputPath, &output) != 0 || S_ISDIR(output.st_mode)) return false;
  if (::stat(inputPath, &input) != 0) return false;
  return output.st_dev == input.st_dev && output.st_ino == input.st_ino;
}

// Each pass of the loop tries one location and ends in a return, a break to the stream output
// below, or a new path for the next pass. The options are applied once, before the loop, so a
// retry writes the same report.
int WriteReport(HvProcessEvent& process, const ReportRequest& request, FILE* input, FILE* output) {
  ApplyReportOptions(process, request);
  const char* targetName = request.targetName ? request.targetName->c_str() : nullptr;
  bool fallBack = false;
  if (request.outputPath != nullptr) {
    std::string outputPath = request.outputPath;
    for (;;) {
      // The input may be named by another spelling; truncating it would lose
      // the very data the report comes from.
      if (OutputNamesInputFile(request.inputPath, outputPath.c_str())) {
        Log(LogLevel::kError, "Cannot specify same output file as input file");
        return kExitUsage;
      }
      std::string chosenPath;
      ScopedFile stream = StreamOwningFd(
          ScopedFd(OpenUniqueReportFile(outputPath.c_str(), targetName, process.targetProcessId(),
                                        O_WRONLY | O_CREAT | O_TRUNC, ::geteuid(), 0644, &chosenPath)),
          "w");
      // An invalid stream skips the save, which leaves errno from the failed open for the message
      // below. The save takes over the stream, so nothing here closes it again.
      bool written = stream.valid() && SaveReportAndClose(process, std::move(stream));
      if (written) {
        Log(LogLevel::kDefault, "Halvork analysis written to file %s", chosenPath.c_str());
        if (!request.toStdout) return 0;
        // The file already holds the binary form if one was requested; the copy on the output
        // stream is text without it.
        process.setIncludeBinaryFormatInReport(false);
        break;
      }
      // Saved before logging, which may change errno.
      int failure = errno;
      Log(LogLevel::kError, "Halvork failed to save report to %s: %d (%s)",
          chosenPath.empty() ? outputPath.c_str() : chosenPath.c_str(), failure, std::strerror(failure));
      Log(LogLevel::kDefault,
          "Please enter a new output location (or an empty line to output to stdout, including halvork "
          "binary "
          "format)");
      std::optional<std::string> answer = ReadNewLocation(input);
      if (!answer) {
        fallBack = true;
        break;
      }
      // The typed path goes back to the top of the loop and so passes the same-file check before
      // it is opened.
      outputPath = *answer;
    }
  }
  process.saveReportToStream(output);
  if (process.includeBinaryFormatInReport()) std::fputc('\n', output);
  // Output is buffered, so a failed write may surface only at the flush; ferror also catches one
  // that happened earlier.
  if (std::fflush(output) != 0 || std::ferror(output)) {
    int failure = errno;
    Log(LogLevel::kError, "Unable to write the report to standard output: %d (%s)", failure,
        std::strerror(failure));
    return kExitStdoutFailed;
  }
  return fallBack ? kExitReportOnStdoutOnly : 0;
}

// The C strings are kept as pointers, not copied, so they must stay valid until the process ends.
void WriteReportAndExit(HvProcessEvent& process, const char* signature, const char* reason,
                        const std::optional<std::vector<std::string>>& findVexonsForIDs,
                        const std::optional<std::vector<std::string>>& vexonPaths, bool useVexonForUUID,
                        bool noText, bool noBinary, const char* outputPath,
                        const std::optional<std::string>& targetName, bool toStdout, const char* inputPath) {
  // A reader that went away shows up as a failed write, not as a silent end.
  ::signal(SIGPIPE, SIG_IGN);
  ReportRequest request;
  request.signature = signature;
  request.reason = reason;
  request.findVexonsForIDs = findVexonsForIDs;
  request.vexonPaths = vexonPaths;
  request.useVexonForUUID = useVexonForUUID;
  request.noText = noText;
  request.noBinary = noBinary;
  request.outputPath = outputPath;
  request.targetName = targetName;
  request.toStdout = toStdout;
  request.inputPath = inputPath;
  int status = WriteReport(process, request, stdin, stdout);
  // Earlier output (the "-wait" lines) counts as well.
  if ((std::fflush(stdout) != 0 || std::ferror(stdout)) && status != kExitStdoutFailed) {
    Log(LogLevel::kError, "Unable to write to standard output: %d (%s)", errno, std::strerror(errno));
    // Replaces whatever status the report earned, for example 0 or 69, because lost output
    // outranks both. A status that is already 74 skips this block, so the failure is not logged
    // twice.
    status = kExitStdoutFailed;
  }
  ExitProcess(status);
}
