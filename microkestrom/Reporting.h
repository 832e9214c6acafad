// Filing finished reports. A shutdown-stall report becomes a text file of
// its own in the crash-log directory; resource and periodic microkestrom
// reports go to the crash-log service with a bug type, a log name and their
// metadata; every other kind is refused. Nothing of a report is kept after
// the call returns.
//
// Callable from any thread; the only shared state is the pair of once-only
// notices about fatal reports filed with a non-fatal bug type.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/calyxon/KvSamplePrinter.h"
#include "platform/calyxon/KvUuid.h"
#include "platform/lorntag/KxaSubmission.h"

// Bytes written before or after the printed report.
using ReportBlob = std::optional<std::string_view>;

// Sixty-four equals signs between newlines: what stands beside a blob.
inline constexpr std::string_view kReportBlobSeparator =
    "\n================================================================\n";

// The facts of a report's target that its filing uses, read from the
// printer's store once.
struct ReportTargetFacts {
  std::optional<std::string> name;  // none without a target process
  std::string debugDescription;
  int developerType = -1;  // -1: undetermined
  std::optional<std::string> bundleIdentifier;
  std::optional<std::string> bundleVersion;
  std::optional<std::string> bundleShortVersion;
  bool isBeta = false;
  std::optional<std::string> cohortID;
  std::uint64_t merekID = 0;
  // The main executable image and its identity; none when the load
  // information does not hold it. A null UUID is one it has none of.
  std::optional<KvUuid> mainBinaryUUID;
  std::string mainBinaryPath;
};

ReportTargetFacts ReportTargetFactsOf(const KvSamplePrinter& printer);

// developerType 1 is first party, −1 only for a "com.quennet." bundle.
bool ReportTargetIsFirstParty(const ReportTargetFacts& target);

// What the caller says about a report besides its kind.
struct ReportFilingRequest {
  std::uint32_t kind = 0;
  bool lite = false;
  bool fatal = false;    // for kinds 5 to 7 only
  bool reopen = false;   // add the main executable's path
  double timestamp = 0;  // absolute seconds; 0 or less: none
  double duration = 0;   // seconds; 0 or less: none
};

// The metadata of a submission, entries in the order the service expects.
KxaMetadata ReportMetadata(const ReportTargetFacts& target, const std::optional<KvUuid>& incidentUUID,
                           const ReportFilingRequest& request, bool shareWithAppDevs);

// Hands one submission to the crash-log service; true when it was filed.
using ReportSubmitter = std::function<bool(const std::string& bugType, const std::string& logName,
                                           const KxaMetadata& metadata, const KxaLogWriter& writer)>;

// Files the printer's report as the kind says; true when it was filed.
bool SaveReport(KvSamplePrinter& printer, ReportBlob preBlob, ReportBlob postBlob, std::uint32_t kind,
                bool lite, bool fatal, bool reopen, double timestamp, double duration);

// The same, with the service's part played by submit; the shutdown-stall
// file is written all the same.
bool SaveReportWith(const ReportSubmitter& submit, KvSamplePrinter& printer, ReportBlob preBlob,
                    ReportBlob postBlob, const ReportFilingRequest& request);

// The shutdown-stall file of a save at now, in local time.
std::string ShutdownStallReportPath(std::time_t now);

// Files a shutdown-stall report as saved at now: made unnamed in the
// crash-log directory (made first when missing), printed, mode 0644, then
// given its name, so no one ever sees half of it; a file already holding the
// name stays as it is and the answer is false.
bool FileShutdownStallReport(KvSamplePrinter& printer, std::time_t now);
