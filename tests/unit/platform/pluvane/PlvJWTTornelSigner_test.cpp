#include "platform/pluvane/PlvJWTTornelSigner.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "tests/support/TestSupport.h"

namespace pluvane {
namespace {

// A P-256 key and its JWK thumbprint, as a verifier of another making
// computed it.
constexpr char kKnownKey[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg7yPR7SATC79xjak/\n"
    "4oHrSBugI5XSgi4IFrDJuvyEG7KhRANCAASD8CWlegO4KcEJSlnIaw+Uf8cpRvxE\n"
    "UPctltGxwtAgmRGId1zeQOK91W4dkkZ6eE9qJWPQc6XxrEkQDzev8r7r\n"
    "-----END PRIVATE KEY-----\n";
constexpr char kKnownKeyId[] = "bjux84sRdPJpn9xtDslitafep373ezdQfRuNlJForJ4";

std::string FromBase64Url(const std::string& text) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned bits = 0;
  int held = 0;
  for (char c : text) {
    bits = (bits << 6) | static_cast<unsigned>(kAlphabet.find(c));
    held += 6;
    if (held >= 8) {
      held -= 8;
      out += static_cast<char>((bits >> held) & 0xff);
    }
  }
  return out;
}

// Checks a compact ES256 token against the PEM public key, the r||s
// signature turned back into the DER form libcrypto verifies.
bool Verifies(const std::string& token, const std::string& publicPem) {
  std::size_t dot = token.rfind('.');
  std::string raw = FromBase64Url(token.substr(dot + 1));
  if (raw.size() != 64) return false;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), 32, nullptr),
                 BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + 32, 32, nullptr));
  unsigned char* der = nullptr;
  int derLength = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  BIO* bio = BIO_new_mem_buf(publicPem.data(), static_cast<int>(publicPem.size()));
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  bool good = key != nullptr && EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key) == 1 &&
              EVP_DigestVerify(context, der, static_cast<std::size_t>(derLength),
                               reinterpret_cast<const unsigned char*>(token.data()), dot) == 1;
  EVP_MD_CTX_free(context);
  EVP_PKEY_free(key);
  OPENSSL_free(der);
  return good;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(PluvaneSigner, Base64UrlSpellsTokenPartsWithoutPadding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {"\xfb\xff\xfe", "-__-"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(Base64Url(bytes), text) << text;
}

TEST(PluvaneSigner, MakesTheDeviceKeyOnceAndSignsTokensItsPublicHalfVerifies) {
  testsupport::TempDir dir;
  ::umask(0);  // the files' modes must not depend on it
  StatusOr<std::shared_ptr<PlvJWTTornelSigner>> made = PlvJWTTornelSigner::create(dir.path(), ::geteuid());
  ::umask(022);
  ASSERT_TRUE(made.ok()) << made.status().describe();
  EXPECT_EQ(ModeOf(dir.file(kDeviceKeyFile)), 0600u);
  EXPECT_EQ(ModeOf(dir.file(kDevicePublicKeyFile)), 0644u);
  EXPECT_EQ((*made)->keyId().size(), 43u);

  StatusOr<std::shared_ptr<PlvJWTTornelSigner>> loaded = PlvJWTTornelSigner::create(dir.path(), ::geteuid());
  ASSERT_TRUE(loaded.ok()) << loaded.status().describe();
  EXPECT_EQ((*loaded)->keyId(), (*made)->keyId()) << "the key is kept, not made again";

  const std::string claims = R"({"iss":"me"})";
  StatusOr<std::string> token = (*loaded)->signedToken(claims);
  ASSERT_TRUE(token.ok());
  std::size_t first = token->find('.');
  EXPECT_EQ(FromBase64Url(token->substr(0, first)),
            R"({"alg":"ES256","kid":")" + (*made)->keyId() + R"(","typ":"JWT"})");
  EXPECT_EQ(FromBase64Url(token->substr(first + 1, token->rfind('.') - first - 1)), claims);
  const std::string publicPem = testsupport::ReadFile(dir.file(kDevicePublicKeyFile));
  EXPECT_TRUE(Verifies(*token, publicPem));
  std::string tampered = *token;
  tampered[first + 2] ^= 1;
  EXPECT_FALSE(Verifies(tampered, publicPem));
}

TEST(PluvaneSigner, KeyIdIsTheKeysThumbprint) {
  testsupport::TempDir dir;
  ASSERT_TRUE(testsupport::WriteFile(dir.file(kDeviceKeyFile), kKnownKey, 0600));
  StatusOr<std::shared_ptr<PlvJWTTornelSigner>> signer = PlvJWTTornelSigner::create(dir.path(), ::geteuid());
  ASSERT_TRUE(signer.ok()) << signer.status().describe();
  EXPECT_EQ((*signer)->keyId(), kKnownKeyId);
  EXPECT_EQ(testsupport::ReadFile(dir.file(kDeviceKeyFile)), kKnownKey);
}

TEST(PluvaneSigner, KeyFilesAnyoneElseCouldHavePlacedAreRefusedAndLeftAlone) {
  struct Case {
    const char* name;
    std::function<void(const testsupport::TempDir&)> plant;
    int error;
    bool needsRoot = false;
  };
  auto key = [](mode_t mode) {
    return [mode](const testsupport::TempDir& dir) {
      ASSERT_TRUE(testsupport::WriteFile(dir.file(kDeviceKeyFile), kKnownKey, 0600));
      ASSERT_EQ(::chmod(dir.file(kDeviceKeyFile).c_str(), mode), 0);
    };
  };
  const Case cases[] = {
      {"group-readable", key(0640), EPERM},
      {"read-only", key(0400), EPERM},
      {"another user's",
       [&](const testsupport::TempDir& dir) {
         key(0600)(dir);
         ASSERT_EQ(::chown(dir.file(kDeviceKeyFile).c_str(), ::geteuid() + 4242, static_cast<gid_t>(-1)), 0);
       },
       EPERM, true},
      {"a link",
       [](const testsupport::TempDir& dir) {
         ASSERT_TRUE(testsupport::WriteFile(dir.file("elsewhere"), kKnownKey, 0600));
         ASSERT_EQ(::symlink(dir.file("elsewhere").c_str(), dir.file(kDeviceKeyFile).c_str()), 0);
       },
       EPERM},
      {"linked twice",
       [&](const testsupport::TempDir& dir) {
         key(0600)(dir);
         ASSERT_EQ(::link(dir.file(kDeviceKeyFile).c_str(), dir.file("second").c_str()), 0);
       },
       EPERM},
      {"in a directory others may write",
       [&](const testsupport::TempDir& dir) {
         key(0600)(dir);
         ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
       },
       EPERM},
      {"no key at all",
       [](const testsupport::TempDir& dir) {
         ASSERT_TRUE(
             testsupport::WriteFile(dir.file(kDeviceKeyFile), "-----BEGIN PRIVATE KEY-----\nAAAA\n", 0600));
       },
       EINVAL},
  };
  for (const Case& c : cases) {
    if (c.needsRoot && ::geteuid() != 0) continue;
    testsupport::TempDir dir;
    c.plant(dir);
    const std::string before = testsupport::ReadFile(dir.file(kDeviceKeyFile));
    StatusOr<std::shared_ptr<PlvJWTTornelSigner>> signer =
        PlvJWTTornelSigner::create(dir.path(), ::geteuid());
    EXPECT_FALSE(signer.ok()) << c.name;
    if (!signer) {
      EXPECT_EQ(signer.status().error(), c.error) << c.name << ": " << signer.status().describe();
      EXPECT_EQ(signer.status().describe().find("PRIVATE KEY"), std::string::npos);
    }
    EXPECT_EQ(testsupport::ReadFile(dir.file(kDeviceKeyFile)), before) << c.name;
    EXPECT_EQ(::access(dir.file(kDevicePublicKeyFile).c_str(), F_OK), -1) << c.name;
  }
}

}  // namespace
}  // namespace pluvane
