/*
 * Checks the ways a UUID value is made: from text, from a build-id, from a file's path and stat
 * facts, and at random. Sources that can be refused return an optional, while the identity from
 * given facts and the random value come back directly. Most comparisons go through the canonical
 * text, which makes a wrong byte order visible.
 */
#include <sys/stat.h>

#include <set>
#include <string>

#include "platform/calyxon/KvUuid.h"
#include "platform/kestrom/Images.h"
#include "tests/support/TestSupport.h"

namespace {

TEST(KvUuid, ParsesBothFormsAndPrintsUpperCaseCanonical) {
  struct Case {
    const char* text;
    const char* printed;  // nullptr: refused
  } cases[] = {
      {"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9"},
      {"0A1B2C3D4E5F60718293A4B5C6D7E8F9", "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9"},
      {"00000000-0000-0000-0000-000000000000", "00000000-0000-0000-0000-000000000000"},
      {"0A1B2C3D4E5F60718293A4B5C6D7E8F", nullptr},       // 31 digits
      {"0A1B2C3D4E5F60718293A4B5C6D7E8F90", nullptr},     // 33 digits
      {"0A1B2C3D-4E5F60-71-8293-A4B5C6D7E8F9", nullptr},  // dash out of place
      {"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8FG", nullptr},  // not hexadecimal
      {"0A1B2C3D-4E5F-6071-8293+A4B5C6D7E8F9", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    auto uuid = KvUuid::FromString(c.text);
    if (c.printed == nullptr) {
      EXPECT_FALSE(uuid.has_value()) << c.text;
    } else {
      // The lines below dereference the optional, so a refused text must end the test here.
      ASSERT_TRUE(uuid.has_value()) << c.text;
      EXPECT_EQ(uuid->UUIDString(), c.printed);
      // Printing and parsing again must return the same value even when the input was lower case
      // or had no dashes.
      EXPECT_EQ(KvUuid::FromString(uuid->UUIDString()), uuid) << "round trip of " << c.text;
    }
  }
}

TEST(KvUuid, BuildIdGivesItsFirstSixteenBytesPaddedWhenShorter) {
  const unsigned char sha1[20] = {0xde, 0xad, 0xbe, 0xef, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
                                  0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0xff, 0xee, 0xdd, 0xcc};
  // Twenty bytes go in and sixteen are kept: the trailing ff ee dd cc leaves no trace in the text.
  EXPECT_EQ(KvUuid::FromBuildId(sha1, sizeof sha1)->UUIDString(), "DEADBEEF-0102-0304-0506-0708090A0B0C");
  const unsigned char shortId[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  // Eight bytes fill the first half and zeros fill the rest.
  EXPECT_EQ(KvUuid::FromBuildId(shortId, sizeof shortId)->UUIDString(),
            "11223344-5566-7788-0000-000000000000");
  // A zero length or a null pointer gives no value, rather than a UUID made of padding alone.
  EXPECT_FALSE(KvUuid::FromBuildId(sha1, 0).has_value());
  EXPECT_FALSE(KvUuid::FromBuildId(nullptr, 16).has_value());
}

TEST(KvUuid, FileIdentityIsStableAndChangesWithEachFact) {
  const struct timespec mtime = {1700000000, 123456789};
  const KvUuid base = KvUuid::FromFileIdentity("/usr/lib/libx.so", 2049, 77, 4096, mtime);
  // A fixed function: the same facts give the same value in every process.
  EXPECT_EQ(base, KvUuid::FromFileIdentity("/usr/lib/libx.so", 2049, 77, 4096, mtime));
  EXPECT_EQ(base.UUIDString(),
            KvUuid::FromFileIdentity("/usr/lib/libx.so", 2049, 77, 4096, mtime).UUIDString());
  EXPECT_FALSE(base.isNull());

  const struct timespec otherNsec = {1700000000, 123456788};
  const struct timespec otherSec = {1700000001, 123456789};
  std::set<std::string> seen = {base.UUIDString()};
  // Each variant differs from base in one argument, down to a single nanosecond. Since the set
  // starts with base, a failed insert reveals a clash with base as well as one between two
  // variants.
  const KvUuid variants[] = {
      KvUuid::FromFileIdentity("/usr/lib/liby.so", 2049, 77, 4096, mtime),
      KvUuid::FromFileIdentity("/usr/lib/libx.so", 2050, 77, 4096, mtime),
      KvUuid::FromFileIdentity("/usr/lib/libx.so", 2049, 78, 4096, mtime),
      KvUuid::FromFileIdentity("/usr/lib/libx.so", 2049, 77, 4097, mtime),
      KvUuid::FromFileIdentity("/usr/lib/libx.so", 2049, 77, 4096, otherSec),
      KvUuid::FromFileIdentity("/usr/lib/libx.so", 2049, 77, 4096, otherNsec),
  };
  for (const KvUuid& v : variants) EXPECT_TRUE(seen.insert(v.UUIDString()).second) << v.UUIDString();
}

TEST(KvUuid, FileIdentitiesArePinned) {
  // Saved captures and reports carry these values as image UUIDs: a change to
  // either function would part their frames from their files.
  const kestrom::FileFacts facts{2049, 77, 4096, {1700000000, 123456789}};
  // The kestrom function and the KvUuid one must agree on the current identity, so both are held
  // to the same literal. The legacy function gives another value for the same facts.
  EXPECT_EQ(KvUuid(kestrom::FileIdentity("/usr/lib/libx.so", facts)).UUIDString(),
            "486AEB13-06F7-D589-8DBB-E99711F8A897");
  EXPECT_EQ(KvUuid::FromFileIdentity("/usr/lib/libx.so", 2049, 77, 4096, facts.mtime).UUIDString(),
            "486AEB13-06F7-D589-8DBB-E99711F8A897");
  EXPECT_EQ(KvUuid(kestrom::LegacyFileIdentity("/usr/lib/libx.so", facts)).UUIDString(),
            "3360D3E8-EF39-226B-8A7C-7AA04A2034BE");
}

TEST(KvUuid, FileWithoutBuildIdFollowsItsFile) {
  testsupport::TempDir dir;
  const std::string path = dir.file("plain");
  ASSERT_TRUE(testsupport::WriteFile(path, "abc"));
  auto first = KvUuid::FromFileWithoutBuildId(path);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(KvUuid::FromFileWithoutBuildId(path), first);
  // Growing from 3 to 4 bytes changes the identity even if both writes get the same modification
  // time.
  ASSERT_TRUE(testsupport::WriteFile(path, "abcd"));  // replaced: new size
  EXPECT_NE(KvUuid::FromFileWithoutBuildId(path), first);
  EXPECT_FALSE(KvUuid::FromFileWithoutBuildId(dir.file("missing")).has_value());
}

TEST(KvUuid, RandomIsVersionFourAndDistinct) {
  const KvUuid a = KvUuid::Random();
  const KvUuid b = KvUuid::Random();
  EXPECT_NE(a, b);
  // Index 14 opens the third group (8 + 1 + 4 + 1) and holds the version digit. Index 19 opens the
  // fourth, where the variant bits 10 leave 8, 9, A or B.
  EXPECT_EQ(a.UUIDString()[14], '4');
  EXPECT_NE(std::string("89AB").find(a.UUIDString()[19]), std::string::npos);
}

}  // namespace
