/*
 * Checks that AddArgument parses a key=type:value word into a zelq::Dictionary and that
 * FormatDictionary prints it back. Malformed words must give EINVAL and leave the dictionary
 * untouched. An fd-pipe value takes another path: it arrives through a descriptor taken out of the
 * dictionary.
 */
#include "tools/zelq-send/SendArguments.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace zelqsend {
namespace {

TEST(ZelqSendArguments, EachTypeIsReadAndPrintedBackAsGiven) {
  const char* const arguments[] = {
      "a=int64:-9223372036854775808",
      "b=uint64:18446744073709551615",
      "c=double:0.5",
      "d=bool:true",
      "e=bool:0",
      "f=string:with=and:inside",
      "g=string:",
      "h=data:00ff7f",
      "i=data:",
  };
  zelq::Dictionary message;
  std::string expected;
  for (const char* argument : arguments) {
    ASSERT_TRUE(AddArgument(argument, message).ok()) << argument;
    // The keys run from a to i, so insertion order and key order give the same expected text.
    expected += std::string(argument) + "\n";
  }
  // bool:0 is read as false and printed as the word, so the expected text is patched; 8 is the
  // length of "e=bool:0".
  expected.replace(expected.find("e=bool:0"), 8, "e=bool:false");
  EXPECT_EQ(FormatDictionary(message), expected);
  EXPECT_TRUE(message.int64("a").has_value());
  EXPECT_FALSE(message.int64("b").has_value()) << "uint64 stays apart from int64";
}

TEST(ZelqSendArguments, MalformedArgumentsAreRefused) {
  // 9223372036854775808 is one above the largest int64, so it must be refused rather than wrapped
  // or clamped.
  const char* const bad[] = {
      "noequals",
      "=int64:1",
      "k=int64",
      "k=int65:1",
      "k=int64:",
      "k=int64:1x",
      "k=int64:9223372036854775808",
      "k=uint64:-1",
      "k=double:",
      "k=double:1.5e",
      "k=bool:yes",
      "k=data:abc",
      "k=data:zz",
  };
  for (const char* argument : bad) {
    zelq::Dictionary message;
    Status status = AddArgument(argument, message);
    EXPECT_EQ(status.error(), EINVAL) << argument;
    EXPECT_TRUE(message.empty()) << argument;
  }
}

TEST(ZelqSendArguments, FdPipeSendsTheReadEndHoldingTheValue) {
  zelq::Dictionary message;
  ASSERT_TRUE(AddArgument("port=fd-pipe:hello", message).ok());
  ScopedFd readEnd = message.takeSendRight("port");
  ASSERT_TRUE(readEnd.valid());
  // Zero-filled, so the 5 bytes read are already terminated for the string comparison.
  char buffer[16] = {};
  EXPECT_EQ(::read(readEnd.get(), buffer, sizeof buffer), 5);
  EXPECT_STREQ(buffer, "hello");
  EXPECT_EQ(::read(readEnd.get(), buffer, sizeof buffer), 0) << "the write end is closed once written";
}

}  // namespace
}  // namespace zelqsend
