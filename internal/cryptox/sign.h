// Signature checks for what the program accepts from outside: the
// organization's policy (ECDSA P-256 with SHA-256) and the release feed
// (Ed25519).
#pragma once

#include <memory>
#include <string_view>

#include "internal/errs/errs.h"

struct evp_pkey_st;

namespace cryptox {

// Empty when signatures can be checked; otherwise why not (the library
// that checks them cannot be loaded). P256PublicKey gives the same error;
// the Verify functions answer false.
errs::Error SignatureChecksAvailable();

// A P-256 public key whose point was checked to lie on the curve.
class P256Key {
 public:
  P256Key() = default;
  bool ok() const { return key_ != nullptr; }

 private:
  friend errs::Result<P256Key> P256PublicKey(std::string_view x, std::string_view y);
  friend bool VerifyES256(const P256Key& key, std::string_view message, std::string_view signature);
  std::shared_ptr<evp_pkey_st> key_;
};

// The key of the affine point (x, y), each an unsigned big-endian integer
// of any length. A coordinate at or above the field prime, or a point off
// the curve, gives "key not on curve".
errs::Result<P256Key> P256PublicKey(std::string_view x, std::string_view y);

// Whether `signature` (r and s, 32 big-endian bytes each) is an ECDSA
// signature by `key` of the SHA-256 digest of `message`.
bool VerifyES256(const P256Key& key, std::string_view message, std::string_view signature);

// Whether `signature` (64 bytes) is a pure Ed25519 signature of `message`
// by the 32-byte public key.
bool VerifyEd25519(std::string_view public_key, std::string_view message, std::string_view signature);

}  // namespace cryptox
