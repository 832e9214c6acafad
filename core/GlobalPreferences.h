// The process-wide preferences of automated reporting. Written once at
// start-up (by the service's loader or the command line's own rule) before
// other threads exist, then only read, without a lock, except the four
// tasking values, which a tasking notification may rewrite on its own queue:
// they are relaxed atomics.
#pragma once

#include <atomic>
#include <cstdint>

// One bit of a flag set, read or written; for the flag sets of preference
// records.
template <typename Bits, typename Bit>
constexpr bool HasPreferenceBit(Bits bits, Bit bit) {
  return (bits & bit) != 0;
}
template <typename Bits, typename Bit>
constexpr void SetPreferenceBit(Bits& bits, Bit bit, bool on) {
  bits = static_cast<Bits>(on ? (bits | bit) : (bits & ~bit));
}

// Bits of the flag byte.
enum GlobalPreferenceFlag : std::uint8_t {
  kPrefCommandLine = 0x01,
  kPrefAvoidAffectingAudio = 0x02,
  kPrefVexonForEveryUuid = 0x04,
  kPrefSymbolicate = 0x08,
  kPrefNoTessium = 0x10,
};

// Bits of the 16-bit set: build, markers and submit gates.
enum GlobalPreferenceSetting : std::uint16_t {
  kPrefInternal = 1u << 0,
  kPrefIgnoreThermalPressure = 1u << 1,
  kPrefSuppressReports = 1u << 2,
  kPrefForceEnableReports = 1u << 3,
  kPrefSubmitSpins = 1u << 5,
  kPrefSubmitHangs = 1u << 6,
  kPrefSubmitCpuResource = 1u << 7,
  kPrefSubmitWakeupsResource = 1u << 8,
  kPrefSubmitIoResource = 1u << 9,
  kPrefSubmitQorrin = 1u << 10,
  kPrefSubmitSleepWakeFailure = 1u << 11,
  kPrefSubmitWatchdog = 1u << 12,
  kPrefSubmitServiceWatchdog = 1u << 13,
};

struct GlobalPreferences {
  std::uint8_t flags = 0;
  std::atomic<double> percent_full_spin_reports{0.0};
  std::atomic<double> percent_short_spins_reported{0.0};
  std::atomic<double> threshold_defining_short_spins_s{0.0};
  std::atomic<double> io_exception_sampling_percentage{0.0};
  std::uint16_t settings = 0;

  bool has(GlobalPreferenceFlag flag) const { return HasPreferenceBit(flags, flag); }
  void set(GlobalPreferenceFlag flag, bool on) { SetPreferenceBit(flags, flag, on); }
  bool has(GlobalPreferenceSetting bit) const { return HasPreferenceBit(settings, bit); }
  void set(GlobalPreferenceSetting bit, bool on) { SetPreferenceBit(settings, bit, on); }

  bool command_line() const { return has(kPrefCommandLine); }
  bool avoid_affecting_audio() const { return has(kPrefAvoidAffectingAudio); }
  bool vexon_for_every_uuid() const { return has(kPrefVexonForEveryUuid); }
  bool symbolicate() const { return has(kPrefSymbolicate); }
  bool no_tessium() const { return has(kPrefNoTessium); }
  bool submit_qorrin() const { return has(kPrefSubmitQorrin); }
};

extern GlobalPreferences global_preferences;

// The marker whose presence turns symbolicate on, for the command line and
// the service alike.
inline constexpr const char* kEnableSymbolicationMarker = "/var/db/.halvork_enable_symbolication";
