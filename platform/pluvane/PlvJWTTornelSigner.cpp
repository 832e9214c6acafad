/*
 * Keeps a P-256 key in a file and signs claims with it as ES256 tokens. create checks the
 * directory, loads the private key or makes one, derives the key id from the public point and
 * rewrites the public file, all before a signer exists. signedToken then works from the key in
 * memory without going back to the files, and turns OpenSSL's DER signature into the fixed-width
 * form that tokens use. Failures come back as a Status.
 */
#include "platform/pluvane/PlvJWTTornelSigner.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/sys/JsonText.h"
#include "platform/sys/ScopedFd.h"

namespace pluvane {

namespace {

constexpr std::size_t kCoordinateBytes = 32;  // P-256
constexpr std::size_t kLargestKeyFile = 16 * 1024;
constexpr char kCurve[] = "P-256";

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct MdContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct SigFree {
  void operator()(ECDSA_SIG* sig) const { ECDSA_SIG_free(sig); }
};
struct BnFree {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Holds key material: wiped before it is freed.
class SecretText {
 public:
  ~SecretText() {
    if (!text_.empty()) OPENSSL_cleanse(text_.data(), text_.size());
  }
  std::string& text() { return text_; }

 private:
  std::string text_;
};

std::string Join(const std::string& directory, const char* name) {
  return directory + "/" + name;
}

// lstat does not follow a link, so a link to a directory fails the S_ISDIR test. Modes 0700 and
// 0755 pass; 0775 fails for its group write bit.
Status CheckDirectory(const std::string& directory, uid_t owner) {
  struct stat st {};
  if (::lstat(directory.c_str(), &st) != 0) return Status::FromErrno("lstat", directory);
  if (!S_ISDIR(st.st_mode) || st.st_uid != owner || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Status::Error("key directory", directory + " (not a directory of its own user's alone)", EPERM);
  }
  return Status::Ok();
}

// Looks at the open descriptor and not at the path, so the file checked is the very one read
// afterwards. The mask 07777 takes in the setuid, setgid and sticky bits, so 04600 is refused just
// as 0640 is.
Status CheckKeyFile(int fd, const std::string& path, uid_t owner) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Status::FromErrno("fstat", path);
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != owner || (st.st_mode & 07777) != 0600) {
    return Status::Error("device key", path + " (must be a regular file of its user's, mode 0600)", EPERM);
  }
  return Status::Ok();
}

// Stops as soon as the text exceeds the limit, so a huge file costs at most one buffer more than
// 16384 bytes. A file of exactly 16384 bytes is still accepted. The stack buffer held key text
// too, so it is wiped on the error path as well as at the end.
Status ReadKeyText(int fd, const std::string& path, SecretText& out) {
  char buffer[4096];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      OPENSSL_cleanse(buffer, sizeof buffer);
      return Status::FromErrno("read", path);
    }
    if (got == 0) break;
    out.text().append(buffer, static_cast<std::size_t>(got));
    if (out.text().size() > kLargestKeyFile) break;
  }
  OPENSSL_cleanse(buffer, sizeof buffer);
  if (out.text().size() > kLargestKeyFile) return Status::Error("device key", path + " (too large)", EINVAL);
  return Status::Ok();
}

bool IsP256(EVP_PKEY* key) {
  char group[64] = {};
  std::size_t length = 0;
  // OpenSSL reports this curve as "prime256v1", even for a key that was made under the name
  // "P-256".
  return EVP_PKEY_is_a(key, "EC") &&
         EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &length) == 1 &&
         std::string(group) == "prime256v1";
}

StatusOr<PkeyPtr> ParseKey(SecretText& text, const std::string& path) {
  // The BIO reads the text in place, so text must outlive it. The cast to int cannot overflow, as
  // ReadKeyText lets no more than 16384 bytes through.
  BioPtr bio(BIO_new_mem_buf(text.text().data(), static_cast<int>(text.text().size())));
  if (!bio) return Status::Error("BIO_new_mem_buf", path, ENOMEM);
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key || !IsP256(key.get())) return Status::Error("device key", path + " (no P-256 key)", EINVAL);
  return key;
}

// The PEM text a BIO writer gives.
template <typename Write>
Status WritePem(Write write, SecretText& out) {
  BioPtr bio(BIO_new(BIO_s_secmem()));
  if (!bio || write(bio.get()) != 1) return Status::Error("PEM_write", "device key", ENOMEM);
  char* data = nullptr;
  // data points into the BIO's own buffer, so the text is copied out while bio is still alive.
  long length = BIO_get_mem_data(bio.get(), &data);
  out.text().assign(data, static_cast<std::size_t>(length));
  return Status::Ok();
}

// write may take less than it is given: if 150 of 200 bytes go out, the next round sends the
// remaining 50.
Status WriteAll(int fd, std::string_view text, const std::string& path) {
  while (!text.empty()) {
    ssize_t put = ::write(fd, text.data(), text.size());
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return Status::FromErrno("write", path);
    text.remove_prefix(static_cast<std::size_t>(put));
  }
  return Status::Ok();
}

// Writes a new file beside path and renames it into place, so a reader
// finds the old file or the whole new one. The new file is made
// exclusively and never through a link, with its mode set whatever the
// umask, and given to owner.
Status ReplaceFile(const std::string& path, std::string_view text, mode_t mode, uid_t owner) {
  const std::string fresh = path + ".new";
  // A file left by an attempt that broke off would make O_EXCL fail, so it is removed first.
  // ENOENT is the usual case.
  if (::unlink(fresh.c_str()) != 0 && errno != ENOENT) return Status::FromErrno("unlink", fresh);
  ScopedFd fd(::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return Status::FromErrno("open", fresh);
  // Changing the owner takes privilege, so it is skipped when the process already runs as owner.
  // The group argument of -1 leaves the group as it is. Until the fchmod below, the file has no
  // more than mode 0600, whatever mode was asked for.
  if (::geteuid() != owner && ::fchown(fd.get(), owner, static_cast<gid_t>(-1)) != 0) {
    return Status::FromErrno("fchown", fresh);
  }
  if (::fchmod(fd.get(), mode) != 0) return Status::FromErrno("fchmod", fresh);
  if (Status written = WriteAll(fd.get(), text, fresh); !written) return written;
  // Flushed before the rename, so that a crash does not leave path naming a file whose text had
  // not reached the disk.
  if (::fsync(fd.get()) != 0) return Status::FromErrno("fsync", fresh);
  fd.reset();
  if (::rename(fresh.c_str(), path.c_str()) != 0) return Status::FromErrno("rename", fresh);
  return Status::Ok();
}

// Hands the key out only once its file is in place. If saving fails, so does the call; otherwise
// the process would sign under a key id that is gone at the next start.
StatusOr<PkeyPtr> MakeKey(const std::string& path, uid_t owner) {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", kCurve));
  if (!key) return Status::Error("EVP_PKEY_Q_keygen", kCurve, ENOMEM);
  SecretText pem;
  Status made = WritePem(
      [&](BIO* bio) {
        // No cipher or passphrase is given, so the PEM is unencrypted and the file's mode and
        // owner are what keep it private.
        return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
      },
      pem);
  if (!made) return made;
  if (Status placed = ReplaceFile(path, pem.text(), 0600, owner); !placed) return placed;
  return key;
}

// Makes a key only when the file is missing. One that fails a check or does not parse is reported
// and left alone, since a replacement would give the device another key id.
StatusOr<PkeyPtr> LoadOrMakeKey(const std::string& directory, uid_t owner) {
  if (Status trusted = CheckDirectory(directory, owner); !trusted) return trusted;
  const std::string path = Join(directory, kDeviceKeyFile);
  // O_NONBLOCK keeps the open from hanging on a FIFO, which CheckKeyFile then refuses; O_NOFOLLOW
  // makes a link fail with ELOOP.
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd && errno == ENOENT) return MakeKey(path, owner);
  if (!fd && errno == ELOOP) return Status::Error("device key", path + " (a link)", EPERM);
  if (!fd) return Status::FromErrno("open", path);
  if (Status checked = CheckKeyFile(fd.get(), path, owner); !checked) return checked;
  SecretText text;
  if (Status read = ReadKeyText(fd.get(), path, text); !read) return read;
  return ParseKey(text, path);
}

StatusOr<std::string> Coordinate(EVP_PKEY* key, const char* name) {
  // Starting from null makes OpenSSL allocate the number, which value then owns.
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1)
    return Status::Error("EVP_PKEY_get_bn_param", name, EINVAL);
  std::unique_ptr<BIGNUM, BnFree> value(raw);
  std::string bytes(kCoordinateBytes, '\0');
  // A big number has no leading zero bytes, so it is padded to the full width: the value 5 becomes
  // 31 zero bytes and then 0x05.
  if (BN_bn2binpad(value.get(), reinterpret_cast<unsigned char*>(bytes.data()), kCoordinateBytes) < 0) {
    return Status::Error("BN_bn2binpad", name, EINVAL);
  }
  return bytes;
}

std::string Sha256(std::string_view bytes) {
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest.data()), length);
}

// The hash covers this exact text, so another member order or an added blank would give the same
// key a different id. The 32-byte digest comes out as 43 characters.
StatusOr<std::string> Thumbprint(EVP_PKEY* key) {
  StatusOr<std::string> x = Coordinate(key, OSSL_PKEY_PARAM_EC_PUB_X);
  StatusOr<std::string> y = Coordinate(key, OSSL_PKEY_PARAM_EC_PUB_Y);
  if (!x) return x.status();
  if (!y) return y.status();
  const std::string members =
      "{\"crv\":\"P-256\",\"kty\":\"EC\",\"x\":\"" + Base64Url(*x) + "\",\"y\":\"" + Base64Url(*y) + "\"}";
  return Base64Url(Sha256(members));
}

// Runs at each create, from the private key in hand, so a missing or outdated public file is put
// right at the next start.
Status WritePublicKey(EVP_PKEY* key, const std::string& directory, uid_t owner) {
  SecretText pem;  // not secret, but written the same way
  Status made = WritePem([&](BIO* bio) { return PEM_write_bio_PUBKEY(bio, key); }, pem);
  if (!made) return made;
  return ReplaceFile(Join(directory, kDevicePublicKeyFile), pem.text(), 0644, owner);
}

// ECDSA signatures come as DER; a JSON Web Token carries r and s as two
// fixed-width big-endian numbers instead.
StatusOr<std::string> RawSignature(const unsigned char* der, std::size_t length) {
  // d2i_ECDSA_SIG advances the pointer it is given, so it gets a copy.
  const unsigned char* cursor = der;
  std::unique_ptr<ECDSA_SIG, SigFree> sig(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(length)));
  if (!sig) return Status::Error("d2i_ECDSA_SIG", "signature", EINVAL);
  // r fills bytes 0 to 31 and s bytes 32 to 63, each padded with leading zeros. The numbers still
  // belong to sig and are not freed here.
  std::string raw(2 * kCoordinateBytes, '\0');
  auto* out = reinterpret_cast<unsigned char*>(raw.data());
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out, kCoordinateBytes) < 0 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out + kCoordinateBytes, kCoordinateBytes) < 0) {
    return Status::Error("BN_bn2binpad", "signature", EINVAL);
  }
  return raw;
}

}  // namespace

// Defined here, so that the header needs no OpenSSL types.
struct PlvJWTTornelSigner::Key {
  PkeyPtr key;
};

// Collects bits from the left and emits a character for each six. The byte 0x4d gives 19 ('T')
// with two bits left over, which are shifted up to 16 ('Q'), so the result is "TQ". At most four
// bits wait when a byte comes in, so older bits shifted out of the 32-bit value have already been
// written.
std::string Base64Url(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::uint32_t bits = 0;
  int held = 0;
  for (unsigned char byte : bytes) {
    bits = (bits << 8) | byte;
    held += 8;
    while (held >= 6) {
      held -= 6;
      out += kAlphabet[(bits >> held) & 0x3f];
    }
  }
  if (held > 0) out += kAlphabet[(bits << (6 - held)) & 0x3f];
  return out;
}

StatusOr<std::shared_ptr<PlvJWTTornelSigner>> PlvJWTTornelSigner::create(const std::string& directory,
                                                                         uid_t owner) {
  StatusOr<PkeyPtr> key = LoadOrMakeKey(directory, owner);
  if (!key) return key.status();
  StatusOr<std::string> keyId = Thumbprint(key->get());
  if (!keyId) return keyId.status();
  // The private key is already saved at this point, so when this write fails the next create loads
  // that same key and tries again.
  if (Status written = WritePublicKey(key->get(), directory, owner); !written) return written;
  auto held = std::make_unique<Key>();
  held->key = std::move(*key);
  return std::shared_ptr<PlvJWTTornelSigner>(new PlvJWTTornelSigner(std::move(held), std::move(*keyId)));
}

PlvJWTTornelSigner::PlvJWTTornelSigner(std::unique_ptr<Key> key, std::string keyId)
    : key_(std::move(key)), keyId_(std::move(keyId)) {}

// Stands here because unique_ptr needs the complete Key to delete it.
PlvJWTTornelSigner::~PlvJWTTornelSigner() = default;

// Encodes claims as they are, without checking that they are JSON. Each call has its own digest
// context.
StatusOr<std::string> PlvJWTTornelSigner::signedToken(std::string_view claims) {
  std::string header = "{\"alg\":\"ES256\",\"kid\":";
  sys::AppendJsonString(header, keyId_);
  header += ",\"typ\":\"JWT\"}";
  const std::string input = Base64Url(header) + "." + Base64Url(claims);
  std::unique_ptr<EVP_MD_CTX, MdContextFree> context(EVP_MD_CTX_new());
  std::size_t length = 0;
  // With no output buffer, EVP_DigestSign only reports the largest size the signature may have.
  if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key_->key.get()) != 1 ||
      EVP_DigestSign(context.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(input.data()),
                     input.size()) != 1) {
    return Status::Error("EVP_DigestSign", "token", EINVAL);
  }
  std::vector<unsigned char> der(length);
  if (EVP_DigestSign(context.get(), der.data(), &length, reinterpret_cast<const unsigned char*>(input.data()),
                     input.size()) != 1) {
    return Status::Error("EVP_DigestSign", "token", EINVAL);
  }
  // length now holds the true size, which can be below der.size(): DER drops leading zeros, so
  // signatures vary by a few bytes.
  StatusOr<std::string> raw = RawSignature(der.data(), length);
  if (!raw) return raw.status();
  return input + "." + Base64Url(*raw);
}

}  // namespace pluvane
