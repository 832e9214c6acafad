/*
 * Runs CopySanitizedString over a table of texts: each control byte becomes one space, and the
 * copy stops at 255 bytes without splitting a UTF-8 character.
 */
#include "core/SanitizedString.h"

#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace {

std::string Sanitized(const std::string& text) {
  // The copy must be released with free, and a null one is turned into text because building a
  // std::string from null is undefined.
  std::unique_ptr<char, decltype(&std::free)> copy(CopySanitizedString(text.c_str()), &std::free);
  return copy ? std::string(copy.get()) : std::string("(null)");
}

TEST(CopySanitizedString, MakesOneBoundedLine) {
  struct Case {
    std::string text;
    std::string copy;
  };
  const std::string utf8Char = "\xc3\xa9";  // two bytes
  // After 254 bytes the two-byte character would end at 256 and is dropped; after 253 it ends at
  // 255 and fits.
  const Case cases[] = {
      {"a\tb\nc", "a b c"},
      {"carriage\rreturn", "carriage return"},
      {"bell\x07 del\x7f", "bell  del "},
      {std::string(255, 'x'), std::string(255, 'x')},
      {std::string(300, 'y'), std::string(255, 'y')},
      // A character straddling byte 255 is left out whole.
      {std::string(254, 'z') + utf8Char + "tail", std::string(254, 'z')},
      {std::string(253, 'z') + utf8Char + "tail", std::string(253, 'z') + utf8Char},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const Case& c : cases) EXPECT_EQ(Sanitized(c.text), c.copy) << c.text.substr(0, 20);
  EXPECT_EQ(CopySanitizedString(nullptr), nullptr);
}

}  // namespace
