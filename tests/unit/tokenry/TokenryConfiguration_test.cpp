/*
 * Checks the parser on plain strings, then the reader on files planted at its fixed path. Both
 * tests run a table of inputs against the expected values or errno: EINVAL for text that is
 * refused, EPERM for a file refused for its owner, mode, kind or directory. The second test needs
 * root, because it gives files to other users, and it cleans up after each case so that the next
 * one starts from an empty directory.
 */
#include "tokenry/TokenryConfiguration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "tests/support/TestSupport.h"

namespace {

TEST(TokenryConfiguration, FileReplacesTheBuiltInValuesItNamesOnly) {
  struct Case {
    const char* text;
    const char* baseUrl;  // nullptr: refused
    const char* trustAnchor;
    const char* state;
  };
  // Keys a text leaves out keep their built-in values. Blanks and a carriage return around a value
  // are dropped: " ca_file=/etc/test/ca.pem \r" yields "/etc/test/ca.pem". The refused rows are,
  // in order, a scheme other than https, a URL with a path, a relative file, an empty value, a
  // repeated key, an unknown key and a missing equals sign.
  const Case cases[] = {
      {"", kTokenryBaseUrl, "", kTokenryStateDirectory},
      {"# nothing but a comment\n\n", kTokenryBaseUrl, "", kTokenryStateDirectory},
      {"base_url = https://127.0.0.1:8443\n", "https://127.0.0.1:8443", "", kTokenryStateDirectory},
      {" ca_file=/etc/test/ca.pem \r\nstate_directory =\t/srv/tokenry\n", kTokenryBaseUrl, "/etc/test/ca.pem",
       "/srv/tokenry"},
      {"base_url = http://127.0.0.1\n", nullptr, nullptr, nullptr},
      {"base_url = https://127.0.0.1/v3\n", nullptr, nullptr, nullptr},
      {"ca_file = relative/ca.pem\n", nullptr, nullptr, nullptr},
      {"state_directory =\n", nullptr, nullptr, nullptr},
      {"ca_file = /a\nca_file = /b\n", nullptr, nullptr, nullptr},
      {"insecure = yes\n", nullptr, nullptr, nullptr},
      {"base_url https://127.0.0.1\n", nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    StatusOr<TokenryConfiguration> parsed = ParseTokenryConfiguration(c.text);
    if (c.baseUrl == nullptr) {
      EXPECT_FALSE(parsed.ok()) << c.text;
      if (!parsed) {
        EXPECT_EQ(parsed.status().error(), EINVAL) << c.text;
      }
      continue;
    }
    // Has to be an ASSERT, since the lines below read the parsed value.
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.status().describe();
    EXPECT_EQ(parsed->baseUrl, c.baseUrl);
    EXPECT_EQ(parsed->trustAnchorFile, c.trustAnchor);
    EXPECT_EQ(parsed->stateDirectory, c.state);
  }
}

TEST(TokenryConfiguration, OnlyARootOwnedFileNoOneElseCanWriteIsRead) {
  HV_REQUIRE_ROOT();
  testsupport::ExpectChecksPassInPrivateMounts({"/etc/quennet"}, [] {
    const std::string path = kTokenryConfigurationPath;
    // Read before anything is planted: a missing file is no error and leaves the built-in values.
    StatusOr<TokenryConfiguration> absent = ReadTokenryConfiguration();
    ASSERT_TRUE(absent.ok()) << absent.status().describe();
    EXPECT_EQ(absent->baseUrl, kTokenryBaseUrl);

    struct Case {
      const char* name;
      std::function<void()> plant;
      int error;  // 0: read
    };
    // Returns a closure that plants the file only when its case runs. mode and owner are captured
    // by value because they are gone once this call returns; path outlives the table. The explicit
    // chmod makes the mode exact whatever the umask.
    auto file = [&](mode_t mode, uid_t owner) {
      return [&path, mode, owner] {
        ASSERT_TRUE(testsupport::WriteFile(path, "state_directory = /srv/tokenry\n"));
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        ASSERT_EQ(::chown(path.c_str(), owner, 0), 0);
      };
    };
    const Case cases[] = {
        {"root's, 0644", file(0644, 0), 0},
        {"root's, 0600", file(0600, 0), 0},
        {"group-writable", file(0664, 0), EPERM},
        {"writable by others", file(0646, 0), EPERM},
        {"another user's", file(0644, 4242), EPERM},
        {"a link to root's file",
         [&] {
           // The target alone would be accepted, as in the first case, so the refusal can only
           // come from the link.
           file(0644, 0)();
           ASSERT_EQ(::rename(path.c_str(), "/etc/quennet/real.conf"), 0);
           ASSERT_EQ(::symlink("/etc/quennet/real.conf", path.c_str()), 0);
         },
         EPERM},
        {"in a directory others may write",
         [&] {
           // The file is again a good one, but whoever may write the directory could put another
           // in its place.
           file(0644, 0)();
           ASSERT_EQ(::chmod("/etc/quennet", 0777), 0);
         },
         EPERM},
        {"a directory", [&] { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0); }, EPERM},
    };
    for (const Case& c : cases) {
      c.plant();
      StatusOr<TokenryConfiguration> read = ReadTokenryConfiguration();
      EXPECT_EQ(read.ok() ? 0 : read.status().error(), c.error) << c.name << ": " << read.status().describe();
      if (read) {
        EXPECT_EQ(read->stateDirectory, "/srv/tokenry") << c.name;
      }
      ::chmod("/etc/quennet", 0755);
      ::unlink("/etc/quennet/real.conf");
      // unlink fails on a directory, so rmdir clears the last case. Anything left at path would
      // make a later symlink or mkdir fail with EEXIST.
      if (::unlink(path.c_str()) != 0) ::rmdir(path.c_str());
    }
  });
}

}  // namespace
