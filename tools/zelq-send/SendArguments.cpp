/*
 * Turns command-line text into typed dictionary values and back. AddArgument splits an argument
 * into key, type and value, finds the type's row in kTypes and lets that row's setter parse and
 * store the value. FormatDictionary goes the other way, with Printer writing each value behind its
 * type word. The words in kTypes and Printer must therefore agree, or printed lines could no
 * longer be given as arguments.
 */
#include "tools/zelq-send/SendArguments.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "platform/sys/ScopedFd.h"

namespace zelqsend {

namespace {

// The number must fill the whole text: "12x" stops at the x and fails, as do an empty text, a
// leading space or plus sign, and a value out of T's range. "-1" fails for an unsigned T.
template <typename T>
bool ParseInteger(std::string_view text, T& value) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

// strtod needs a terminating 0, which a string_view doesn't promise, hence the copy. Text left
// after the number fails; "inf" and "nan" are accepted.
bool ParseDouble(std::string_view text, double& value) {
  if (text.empty()) return false;
  std::string copy(text);
  char* end = nullptr;
  value = std::strtod(copy.c_str(), &end);
  return *end == '\0';
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two digits make one byte: "1f" gives 1 * 16 + 15 = 31. Empty text is valid and gives no bytes.
// On failure data may hold the bytes before the bad pair, so callers must discard it.
bool ParseHex(std::string_view text, zelq::Data& data) {
  if (text.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int high = HexDigit(text[i]), low = HexDigit(text[i + 1]);
    if (high < 0 || low < 0) return false;
    data.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return true;
}

// A pipe whose read end travels; what it holds is written before sending.
bool MakePipe(std::string_view contents, ScopedFd& readEnd) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  readEnd.reset(ends[0]);
  // Closed on return, so that whoever reads the pipe meets end of file after the contents.
  ScopedFd writeEnd(ends[1]);
  return contents.empty() ||
         ::write(writeEnd.get(), contents.data(), contents.size()) == static_cast<ssize_t>(contents.size());
}

using Setter = std::function<bool(const std::string& key, std::string_view value, zelq::Dictionary& message)>;

struct TypeRow {
  std::string_view name;
  Setter set;
};

// In each row that parses, && keeps the message untouched when the value is bad, and the comma
// turns the setter call into true.
const TypeRow kTypes[] = {
    {"int64",
     [](const std::string& key, std::string_view text, zelq::Dictionary& m) {
       std::int64_t v;
       return ParseInteger(text, v) && (m.setInt64(key, v), true);
     }},
    {"uint64",
     [](const std::string& key, std::string_view text, zelq::Dictionary& m) {
       std::uint64_t v;
       return ParseInteger(text, v) && (m.setUint64(key, v), true);
     }},
    {"double",
     [](const std::string& key, std::string_view text, zelq::Dictionary& m) {
       double v;
       return ParseDouble(text, v) && (m.setDouble(key, v), true);
     }},
    {"bool",
     [](const std::string& key, std::string_view text, zelq::Dictionary& m) {
       bool known = text == "true" || text == "false" || text == "1" || text == "0";
       return known && (m.setBool(key, text == "true" || text == "1"), true);
     }},
    {"string", [](const std::string& key, std::string_view text,
                  zelq::Dictionary& m) { return m.setString(key, std::string(text)), true; }},
    {"data",
     [](const std::string& key, std::string_view text, zelq::Dictionary& m) {
       zelq::Data v;
       return ParseHex(text, v) && (m.setData(key, std::move(v)), true);
     }},
    {"fd-pipe",
     [](const std::string& key, std::string_view text, zelq::Dictionary& m) {
       ScopedFd readEnd;
       return MakePipe(text, readEnd) && (m.setSendRight(key, std::move(readEnd)), true);
     }},
};

// Two lowercase digits per byte with a leading zero, so 10 becomes "0a" and ParseHex can read the
// result back.
std::string Hex(const zelq::Data& data) {
  std::string text;
  char digits[3];
  for (std::uint8_t byte : data) {
    std::snprintf(digits, sizeof digits, "%02x", byte);
    text += digits;
  }
  return text;
}

struct Printer {
  std::string operator()(std::int64_t v) const { return "int64:" + std::to_string(v); }
  std::string operator()(std::uint64_t v) const { return "uint64:" + std::to_string(v); }
  std::string operator()(double v) const {
    char text[64];
    // 17 significant digits identify a double exactly, so 0.1 prints as 0.10000000000000001 and
    // parses to the same value.
    std::snprintf(text, sizeof text, "%.17g", v);
    return std::string("double:") + text;
  }
  std::string operator()(bool v) const { return v ? "bool:true" : "bool:false"; }
  std::string operator()(const std::string& v) const { return "string:" + v; }
  std::string operator()(const zelq::Data& v) const { return "data:" + Hex(v); }
  std::string operator()(const zelq::SendRight&) const { return "fd-pipe:"; }
};

}  // namespace

Status AddArgument(std::string_view argument, zelq::Dictionary& message) {
  std::size_t equals = argument.find('=');
  // Only the first '=' and the first ':' after it divide, so "a:b=string:x=y:z" has key "a:b" and
  // value "x=y:z". Without '=' colon becomes npos too, and one test below covers both.
  std::size_t colon = equals == std::string_view::npos ? equals : argument.find(':', equals);
  if (equals == 0 || colon == std::string_view::npos) {
    return Status::Error("argument (KEY=TYPE:VALUE)", std::string(argument), EINVAL);
  }
  std::string key(argument.substr(0, equals));
  std::string_view type = argument.substr(equals + 1, colon - equals - 1);
  std::string_view value = argument.substr(colon + 1);
  for (const TypeRow& row : kTypes) {
    if (row.name != type) continue;
    if (row.set(key, value, message)) return Status::Ok();
    return Status::Error("argument value", std::string(argument), EINVAL);
  }
  return Status::Error("argument type", std::string(argument), EINVAL);
}

// An empty dictionary gives empty text. A printed send right, given back to AddArgument, makes a
// new empty pipe rather than the original descriptor.
std::string FormatDictionary(const zelq::Dictionary& dictionary) {
  std::string text;
  for (const auto& [key, value] : dictionary.entries())
    text += key + "=" + std::visit(Printer{}, value) + "\n";
  return text;
}

}  // namespace zelqsend
