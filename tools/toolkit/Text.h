// Small text helpers of the tools' parsers and printers.
#pragma once

#include <charconv>
#include <string>
#include <string_view>

namespace toolkit {

// Without leading and trailing blanks (spaces, tabs, a carriage return).
std::string_view Trim(std::string_view text);

// The next blank-separated word of rest, which loses it; empty at the end.
std::string_view NextWord(std::string_view& rest);

// Calls visit with each line of text, without its newline.
template <typename Visit>
void ForEachLine(std::string_view text, Visit&& visit) {
  while (!text.empty()) {
    std::size_t newline = text.find('\n');
    visit(text.substr(0, newline));
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
  }
}

// A whole word as a number in the base; false when anything is left over.
template <typename T>
bool ParseWhole(std::string_view text, T& value, int base = 10) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

// A name as the tools print it: in double quotes, with quotes, backslashes
// and bytes outside printable ASCII escaped, so a hostile file or process name
// cannot forge lines of the output.
std::string Quote(std::string_view text);

}  // namespace toolkit
