// The child's answer as the host reads it: what the writer sends reads back
// exactly, and nothing else is taken.
#include "tools/cavelle-host/Answer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using cavelle::CvAttachmentItem;
using cavelle::FileUrl;

CvAttachmentItem Item(const std::string& path, bool compress, bool remove) {
  CvAttachmentItem item = CvAttachmentItem::attachmentWithPathURL(FileUrl::fileURLWithPath(path));
  item.setShouldCompress(compress);
  item.setDeleteOnAttach(remove);
  return item;
}

TEST(HostAnswer, WhatIsEncodedReadsBackAsItWas) {
  // The rows run from an empty list to paths holding a quote, a backslash, a tab, a 0x01 byte and
  // two- and four-byte characters. The writer has to escape the control bytes, since the reader
  // refuses them raw.
  const std::vector<std::vector<CvAttachmentItem>> answers = {
      {},
      {Item("/run/cavelle-host/run.1/Rellix.sqlite", true, true)},
      {Item("/t/a", false, true), Item("/t/b", true, false), Item("/t/c", false, false)},
      {Item("/t/quote\" back\\slash\ttab\x01", true, true),
       Item("/t/caf\xc3\xa9 \xf0\x9f\x93\xa6", false, false)},
  };
  for (const auto& answer : answers) {
    StatusOr<std::vector<CvAttachmentItem>> read =
        cavellehost::ParseAttachments(cavellehost::EncodeAttachments(answer));
    ASSERT_TRUE(read.ok()) << cavellehost::EncodeAttachments(answer);
    EXPECT_EQ(*read, answer) << cavellehost::EncodeAttachments(answer);
  }
}

TEST(HostAnswer, ReadsWhatAnyWriterOfTheShapeMaySend) {
  StatusOr<std::vector<CvAttachmentItem>> read = cavellehost::ParseAttachments(
      " {\n \"attachments\" : [ {\"deleteOnAttach\":false, \"path\":\"\\/t\\u00e9\\ud83d\\udce6\","
      "\"shouldCompress\":true} ] } \n");
  ASSERT_TRUE(read.ok()) << read.status().describe();
  EXPECT_EQ(*read, std::vector<CvAttachmentItem>{Item("/t\xc3\xa9\xf0\x9f\x93\xa6", true, false)});
}

TEST(HostAnswer, RefusesAnythingButTheShape) {
  // The members of one valid item without its braces, so a row built on it departs from a good
  // answer only in what the row adds or leaves off.
  const std::string good = R"("path":"/t/a","shouldCompress":true,"deleteOnAttach":true)";
  struct Case {
    const char* name;
    std::string text;
  };
  // The NUL row matters because C file calls stop at the first NUL: a path of /t/a, NUL,
  // /etc/shadow would be opened as /t/a, not as the path that was read.
  const Case cases[] = {
      {"empty", ""},
      {"another top key", R"({"attachment":[]})"},
      {"a second top key", R"({"attachments":[],"more":1})"},
      {"text after the object", R"({"attachments":[]}x)"},
      {"two objects", R"({"attachments":[]}{"attachments":[]})"},
      {"an unknown key", R"({"attachments":[{)" + good + R"(,"mode":1}]})"},
      {"a key missing", R"({"attachments":[{"path":"/t/a","shouldCompress":true}]})"},
      {"a flag as a number", R"({"attachments":[{"path":"/t/a","shouldCompress":1,"deleteOnAttach":true}]})"},
      {"a path as a number", R"({"attachments":[{"path":7,"shouldCompress":true,"deleteOnAttach":true}]})"},
      {"an empty path", R"({"attachments":[{"path":"","shouldCompress":true,"deleteOnAttach":true}]})"},
      {"a NUL in the path",
       R"({"attachments":[{"path":"/t/a\u0000/etc/shadow","shouldCompress":true,"deleteOnAttach":true}]})"},
      {"a lone surrogate",
       R"({"attachments":[{"path":"/t/\ud83d","shouldCompress":true,"deleteOnAttach":true}]})"},
      {"an unknown escape",
       R"({"attachments":[{"path":"/t/\x","shouldCompress":true,"deleteOnAttach":true}]})"},
      {"a raw control byte",
       "{\"attachments\":[{\"path\":\"/t/\n\",\"shouldCompress\":true,\"deleteOnAttach\":true}]}"},
      {"bytes that are not UTF-8",
       "{\"attachments\":[{\"path\":\"/t/\xff\",\"shouldCompress\":true,\"deleteOnAttach\":true}]}"},
      {"an unclosed string", R"({"attachments":[{"path":"/t/a)"},
      {"a trailing comma", R"({"attachments":[{)" + good + R"(},]})"},
      {"an unclosed array", R"({"attachments":[{)" + good + "}"},
  };
  for (const Case& c : cases) {
    StatusOr<std::vector<CvAttachmentItem>> read = cavellehost::ParseAttachments(c.text);
    ASSERT_FALSE(read.ok()) << c.name;
    // A malformed answer gives EINVAL whatever is wrong with it, while one beyond a cap gives
    // EMSGSIZE, as the next test shows.
    EXPECT_EQ(read.status().error(), EINVAL) << c.name;
  }
}

TEST(HostAnswer, RefusesAnswersBeyondTheCaps) {
  // The cap on attachments is inclusive: exactly kAnswerMaxAttachments items are read, and one
  // more is refused.
  std::vector<CvAttachmentItem> most(cavellehost::kAnswerMaxAttachments, Item("/t/a", true, true));
  EXPECT_TRUE(cavellehost::ParseAttachments(cavellehost::EncodeAttachments(most)).ok());
  std::vector<CvAttachmentItem> tooMany(cavellehost::kAnswerMaxAttachments + 1, Item("/t/a", true, true));
  StatusOr<std::vector<CvAttachmentItem>> many =
      cavellehost::ParseAttachments(cavellehost::EncodeAttachments(tooMany));
  ASSERT_FALSE(many.ok());
  EXPECT_EQ(many.status().error(), EMSGSIZE);
  std::string padded = cavellehost::EncodeAttachments({Item("/t/a", true, true)});
  // Blanks after the opening brace are valid JSON, so only the size changes. Adding the cap less
  // the present size makes the text exactly kAnswerMaxBytes long: a 100-byte answer would get
  // kAnswerMaxBytes - 100 blanks. That is already refused, so this cap is exclusive, unlike the
  // one on attachments.
  padded.insert(1, cavellehost::kAnswerMaxBytes - padded.size(), ' ');
  StatusOr<std::vector<CvAttachmentItem>> large = cavellehost::ParseAttachments(padded);
  ASSERT_FALSE(large.ok());
  EXPECT_EQ(large.status().error(), EMSGSIZE);
  // Takes out one of the added blanks, leaving kAnswerMaxBytes - 1 bytes of otherwise identical
  // text.
  padded.erase(1, 1);
  EXPECT_TRUE(cavellehost::ParseAttachments(padded).ok()) << "one byte under the cap is read";
}

}  // namespace
