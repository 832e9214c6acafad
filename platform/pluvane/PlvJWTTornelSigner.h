// Signs the requests of the weather authenticator: compact JSON Web Tokens
// with ES256 (ECDSA on P-256 with SHA-256), made with the device's key.
//
// The device's key lives in a directory of the service's own: the private
// key in kDeviceKeyFile (PEM, mode 0600, owned by the service's user) and
// its public half beside it in kDevicePublicKeyFile (PEM, 0644), which is
// how the token server learns it. The key is made on the first start, when
// there is none, and never leaves the process otherwise: nothing here logs
// it or puts it in an error.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/sys/StatusOr.h"

namespace pluvane {

inline constexpr char kDeviceKeyFile[] = "device-key.pem";
inline constexpr char kDevicePublicKeyFile[] = "device-key.pub.pem";

class PlvSignerType {
 public:
  virtual ~PlvSignerType() = default;
  // Names the key to whoever verifies: the "kid" of every token.
  virtual const std::string& keyId() const = 0;
  // "header.payload.signature" of the claims, a JSON object's text.
  virtual StatusOr<std::string> signedToken(std::string_view claims) = 0;
};

// URL-safe base64 without padding, as JSON Web Tokens spell their parts.
std::string Base64Url(std::string_view bytes);

class PlvJWTTornelSigner : public PlvSignerType {
 public:
  // Loads the device's key from directory, or makes it there when there is
  // none. The directory must be a real directory of owner's that no one
  // else may write to; the key file a regular file (not a link) of owner's,
  // mode 0600, one link. Fails with EPERM (naming the file) where those do
  // not hold, EINVAL for a file that holds no P-256 key, the failing call's
  // errno otherwise. Any thread.
  static StatusOr<std::shared_ptr<PlvJWTTornelSigner>> create(const std::string& directory, uid_t owner);
  ~PlvJWTTornelSigner() override;

  // The key's JWK thumbprint: base64url of the SHA-256 of its members
  // crv, kty, x and y in that order, as JSON without blanks.
  const std::string& keyId() const override { return keyId_; }
  StatusOr<std::string> signedToken(std::string_view claims) override;

 private:
  struct Key;
  PlvJWTTornelSigner(std::unique_ptr<Key> key, std::string keyId);
  std::unique_ptr<Key> key_;
  std::string keyId_;
};

}  // namespace pluvane
