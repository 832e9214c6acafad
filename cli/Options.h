// The option parser of the command line: one table of option words, each row
// holding its aliases, its argument kind, its messages and the handler that
// changes its setting; the positional arguments; and the strict number
// readers every option argument goes through.
//
// Runs on the main thread before any other thread exists. A malformed word
// logs its message at error level and ends the process with status 64 at the
// moment it is met, through CommandLineExit.
#pragma once

#include <cstdint>
#include <span>
#include <variant>

#include "cli/CommandLineSettings.h"
#include "platform/calyxon/KvSamplePrintOptions.h"

// Every exit of the parser and of the validation steps goes through this
// hook (ExitProcess by default), so a test can swap in one that throws.
using CommandLineExitHook = void (*)(int status);
extern CommandLineExitHook gCommandLineExitHook;
// Calls the hook; should the hook return, the process exits anyway.
[[noreturn]] void CommandLineExit(int status);

inline constexpr int kExitUsage = 64;
inline constexpr int kExitUnavailable = 69;
inline constexpr int kExitTimedOut = 75;
inline constexpr int kExitNotRoot = 77;

// Walks argv from its second word, filling settings and printOptions. With
// fewer than two words it does nothing.
void ParseCommandLine(int argc, char** argv, CommandLineSettings& settings,
                      KvSamplePrintOptions& printOptions);

// Strict number readers. Base 0 (0x.. hexadecimal, 0.. octal, decimal),
// leading whitespace refused, at least one digit, the whole text consumed,
// no overflow, and the value within [min, max]. The unsigned reader refuses
// any sign. Answer false without touching out on any failure.
bool ReadWholeSigned(const char* text, std::int64_t min, std::int64_t max, std::int64_t& out);
bool ReadWholeUnsigned(const char* text, std::uint64_t max, std::uint64_t& out);
// The same for one field at the start of a text (as in "5-10" or "1/3"):
// *end is set after the digits read. Base is 0 or 10.
bool ReadSignedField(const char* text, int base, std::int64_t min, std::int64_t max, std::int64_t& out,
                     const char** end);
bool ReadUnsignedField(const char* text, int base, std::uint64_t max, std::uint64_t& out, const char** end);

// One invocation of an option: the word as typed, its argument (null for an
// option without one) and the number read from the argument for the numeric
// kinds.
struct OptionRow;
struct OptionCall {
  CommandLineSettings& settings;
  KvSamplePrintOptions& printOptions;
  const OptionRow& row;
  const char* word;
  char* arg;
  std::int64_t number;
  std::uint64_t unsignedNumber;
};

// How an option's argument is read before its handler runs.
enum class OptionArgument : std::uint8_t {
  kNone,      // no argument
  kText,      // the next word, whatever it is; the handler checks it
  kSigned,    // a whole signed number within [min, max]
  kUnsigned,  // a whole unsigned number up to max
};

using OptionHandler = void (*)(OptionCall& call);

// What a row without a handler changes, when one value is all the option
// changes: a flag of the print options or of the settings takes `flag`, a
// number takes the argument as read. The debug line `message` follows (none
// when null); a number's line is formatted with the value as stored.
struct OptionSetter {
  using PrintFlag = void (KvSamplePrintOptions::*)(bool);
  using PrintCount = void (KvSamplePrintOptions::*)(std::uint64_t);
  using S = CommandLineSettings;
  std::variant<std::monostate, PrintFlag, PrintCount, bool S::*, int S::*, long S::*, std::uint32_t S::*,
               std::uint64_t S::*>
      target;
  const char* message = nullptr;
  bool flag = true;
};

struct OptionRow {
  const char* names[3] = {};  // the option words; unused entries null
  OptionArgument argument = OptionArgument::kNone;
  const char* missing = nullptr;  // message for a missing argument (may name the word as typed)
  const char* bad = nullptr;      // message for a bad argument (names the argument)
  std::int64_t min = 0;           // accepted range of the numeric kinds
  std::uint64_t max = 0;
  OptionHandler before = nullptr;  // runs before the argument is looked at, or null
  OptionHandler handle = nullptr;  // applies the option, or null for the setter
  OptionSetter set = {};
};

// The whole table, in the order it is searched.
std::span<const OptionRow> CommandLineOptionTable();
// The row whose word equals word over its whole length, ignoring ASCII case.
const OptionRow* FindOption(const char* word);

// Shared by the options that set the same setting: the input path may be
// given once ("Specified multiple input paths: %s and %s" otherwise), and the
// signature is kept as a sanitized copy.
void SetInputPath(CommandLineSettings& settings, const char* path);
void SetSignature(CommandLineSettings& settings, const char* text);

// Logs the row's bad-argument message with the argument and exits 64.
[[noreturn]] void RefuseArgument(const OptionCall& call);
// Logs a message at error level and exits with status.
[[noreturn]] void Refuse(int status, const char* format, ...) __attribute__((format(printf, 2, 3)));
