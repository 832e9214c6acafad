/*
 * Fills global_preferences for automated reporting from marker files, the build variant and
 * tasking values. The initializer first checks for root, then sets the marker and build flags,
 * then loads the tasking percentages and thresholds, and last derives the submit gates and
 * remaining flags from what it found. Tasking fields are also observed: a change notification
 * fetches the value again on a dispatch queue and stores it in the same atomic, so readers may see
 * it change at any time after start.
 */
#include "service/Preferences.h"

#include <unistd.h>

#include <optional>
#include <variant>

#include "core/Assert.h"
#include "core/Log.h"
#include "core/RuntimeHelpers.h"
#include "platform/dispatch/Notification.h"
#include "platform/dispatch/Queue.h"
#include "platform/lorntag/KxaSettings.h"
#include "platform/sys/BuildVariant.h"

namespace {

constexpr char kSubsystem[] = "com.quennet.halvork";
constexpr char kTaskingChangedNotification[] = "com.quennet.qk.tasking_changed";
constexpr char kTaskingQueueLabel[] = "Tasking notification";

// Only the presence of a marker counts; its contents are not read.
constexpr char kIgnoreThermalPressureMarker[] = "/var/db/.halvork_ignore_thermal_pressure";
constexpr char kSuppressReportsMarker[] = "/var/db/.suppress_spin_reports";
constexpr char kEnableReportsMarker[] = "/var/db/.enable_spin_reports";

// An internal build reports every full spin; its tasking key is never read.
constexpr double kInternalPercentFullSpinReports = 100.0;

struct TaskingField {
  const char* key;
  // A pointer to a member, so the table can be constexpr and is bound to global_preferences only
  // when the fields are observed.
  std::atomic<double> GlobalPreferences::*field;
  double defaultValue;
  // The fallback on an internal build, read only where observedOnInternal is true.
  double internalDefault;
  bool observedOnInternal;
};

// The defaults apply when no number is available from tasking. The I/O sampling percentage, for
// example, falls back to 1.0 on an ordinary build and to 100.0 on an internal one.
constexpr TaskingField kTaskingFields[] = {
    {"halvork_percent_full_spin_reports", &GlobalPreferences::percent_full_spin_reports, 0.0, 0.0, false},
    {"io_exception_sampling_percentage", &GlobalPreferences::io_exception_sampling_percentage, 1.0, 100.0,
     true},
    {"halvork_percent_short_spins_reported", &GlobalPreferences::percent_short_spins_reported, 10.0, 10.0,
     true},
    {"halvork_threshold_defining_short_spins_s", &GlobalPreferences::threshold_defining_short_spins_s, 2.0,
     2.0, true},
};

// The submit gates that follow the suppression marker, and those of report
// kinds this platform does not have.
constexpr GlobalPreferenceSetting kGatesOffWhenSuppressed[] = {
    kPrefSubmitCpuResource, kPrefSubmitWakeupsResource,  kPrefSubmitIoResource,
    kPrefSubmitQorrin,      kPrefSubmitSleepWakeFailure, kPrefSubmitWatchdog,
};
constexpr GlobalPreferenceSetting kGatesUnavailable[] = {kPrefSubmitSpins, kPrefSubmitHangs,
                                                         kPrefSubmitServiceWatchdog};

// The build and the two report markers are decided once per process: a
// second fill sees the same answers.
bool CheckInternalDiagnostics() {
  // The static also keeps the log line to one per process.
  static const bool internal = [] {
    bool yes = sys::VariantHasInternalDiagnostics(kSubsystem);
    if (yes) Log(LogLevel::kInfo, "quennet internal");
    return yes;
  }();
  return internal;
}

bool CheckSuppressMarker() {
  // Creating or removing the marker later has no effect until the process restarts.
  static const bool present = FileExists(kSuppressReportsMarker);
  return present;
}

bool CheckEnableMarker() {
  static const bool present = FileExists(kEnableReportsMarker);
  return present;
}

// Stores something on every path: the fetched number, or the default when the value is absent or
// not a number. The store is relaxed because each setting stands alone and guards no other data.
void FetchTaskingValue(const std::string& key, std::atomic<double>* destination, double defaultValue) {
  std::optional<KxaTaskingValue> value = KxaGetQKTaskingValue(key);
  if (!value) {
    Log(LogLevel::kInfo, "Tasking setting for %s not available, using default %.1f", key.c_str(),
        defaultValue);
    destination->store(defaultValue, std::memory_order_relaxed);
    return;
  }
  if (const double* number = std::get_if<double>(&*value)) {
    destination->store(*number, std::memory_order_relaxed);
    Log(LogLevel::kDefault, "Tasking setting for %s: %.1f", key.c_str(), *number);
    return;
  }
  // Relies on the variant holding either a double or a string; with a third alternative, std::get
  // would throw here.
  Log(LogLevel::kError, "Tasking setting for %s: %s isn't a number", key.c_str(),
      std::get<std::string>(*value).c_str());
  destination->store(defaultValue, std::memory_order_relaxed);
}

// Runs for each change notification. If the key has gone by then, the field returns to its default
// rather than keeping the last fetched number.
void TaskingChangedHandler(const std::string& key, std::atomic<double>* destination, double defaultValue) {
  FetchTaskingValue(key, destination, defaultValue);
}

void ObserveTaskingFields(bool internal) {
  for (const TaskingField& tasking : kTaskingFields) {
    // Points into a global object, so the address stays good for the handler that keeps it.
    std::atomic<double>* destination = &(global_preferences.*tasking.field);
    // Without a registration for this key, no later tasking change can move the field away from
    // 100.
    if (internal && !tasking.observedOnInternal) {
      destination->store(kInternalPercentFullSpinReports, std::memory_order_relaxed);
      Log(LogLevel::kInfo, "Quennet Internal: reporting full spins %.1f%% of the time",
          kInternalPercentFullSpinReports);
      continue;
    }
    ObserveTaskingValue(tasking.key, destination, internal ? tasking.internalDefault : tasking.defaultValue);
  }
}

void SetSubmitGates(bool suppressed) {
  // Switched off whether or not the suppression marker exists.
  for (GlobalPreferenceSetting gate : kGatesUnavailable) global_preferences.set(gate, false);
  // The gates follow the suppression marker alone. The force-enable flag is not consulted here, so
  // with both markers present these gates stay closed.
  for (GlobalPreferenceSetting gate : kGatesOffWhenSuppressed) global_preferences.set(gate, !suppressed);
  const GlobalPreferences& p = global_preferences;
  Log(LogLevel::kDebug, "Submit spins:%d hangs:%d unavilable on this platform", p.has(kPrefSubmitSpins),
      p.has(kPrefSubmitHangs));
  Log(LogLevel::kInfo, "Submit resource reports cpu:%d wakeups:%d io:%d due to suppression:%d",
      p.has(kPrefSubmitCpuResource), p.has(kPrefSubmitWakeupsResource), p.has(kPrefSubmitIoResource),
      suppressed);
  Log(LogLevel::kInfo, "Submit qorrin:%d sleep/wake failure:%d watchdog:%d due to suppression:%d",
      p.has(kPrefSubmitQorrin), p.has(kPrefSubmitSleepWakeFailure), p.has(kPrefSubmitWatchdog), suppressed);
  Log(LogLevel::kDebug, "Submit service watchdog:%d unavilable on this platform",
      p.has(kPrefSubmitServiceWatchdog));
}

void SetFlagByte(bool internal) {
  GlobalPreferences& p = global_preferences;
  p.set(kPrefCommandLine, false);
  // The inverse of the build check: an internal build does not hold back for audio, other builds
  // do.
  p.set(kPrefAvoidAffectingAudio, !internal);
  Log(LogLevel::kInfo, "Avoid affecting audio:%d due to internal:%d", p.avoid_affecting_audio(), internal);
  // Looked up afresh on each fill, unlike the two report markers, whose answers are kept.
  p.set(kPrefSymbolicate, FileExists(kEnableSymbolicationMarker));
  Log(LogLevel::kInfo, "Symbolicate:%d due to enable symbolication file existing:%d", p.symbolicate(),
      p.symbolicate());
  p.set(kPrefNoTessium, true);
  Log(LogLevel::kInfo, "NoTessium:%d", p.no_tessium());
}

}  // namespace

void ObserveTaskingValue(const std::string& key, std::atomic<double>* destination, double defaultValue) {
  // The queue lives as long as the registration holds it: for good.
  std::shared_ptr<dispatch::Queue> queue =
      dispatch::Queue::createSerial(kTaskingQueueLabel, dispatch::Qos::kDefault);
  // Registered before the first fetch, so a change that arrives between the two steps still
  // triggers the handler; the other way round it would be missed. The handler keeps the raw
  // destination pointer, which must therefore outlive the registration.
  StatusOr<dispatch::NotificationRegistration> registration = dispatch::RegisterNotificationHandler(
      kTaskingChangedNotification, std::move(queue),
      [key, destination, defaultValue] { TaskingChangedHandler(key, destination, defaultValue); });
  // Not fatal: the value is still fetched once below, it just won't follow later changes.
  if (!registration) {
    Log(LogLevel::kError, "Unable to register for tasking update notifications: %d",
        registration.status().error());
  }
  FetchTaskingValue(key, destination, defaultValue);
}

void initialize_global_preferences_for_automated_reporting() {
  // Checked before any preference is touched.
  if (::geteuid() != 0) {
    HV_ASSERT_FAIL(-1, "%s: Must run as root for automated reporting (running as %d)", "geteuid() == 0",
                   static_cast<int>(::geteuid()));
  }
  GlobalPreferences& p = global_preferences;
  p.set(kPrefIgnoreThermalPressure, FileExists(kIgnoreThermalPressureMarker));
  bool internal = CheckInternalDiagnostics();
  p.set(kPrefInternal, internal);
  // Kept in a local because SetSubmitGates needs the same answer further down.
  bool suppressed = CheckSuppressMarker();
  p.set(kPrefSuppressReports, suppressed);
  p.set(kPrefForceEnableReports, CheckEnableMarker());
  if (suppressed) Log(LogLevel::kDefault, "Submissions suppressed");
  if (p.has(kPrefForceEnableReports)) Log(LogLevel::kDefault, "Submissions forced enabled");
  // Every field has a value once this returns, since each one is either fixed or fetched right
  // after its registration.
  ObserveTaskingFields(internal);
  SetSubmitGates(suppressed);
  SetFlagByte(internal);
}
