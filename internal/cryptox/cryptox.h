// Hashing, random bytes and the base64 forms used in tokens and keys.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/errs/errs.h"

namespace cryptox {

// Base64 of RFC 4648: standard and URL-safe alphabets, with ("=") padding and
// without (Raw). The decoders are strict: a character outside the alphabet,
// missing or extra padding, padding in a Raw form, or non-zero bits left over
// in the last character is an error ("illegal base64 data at input byte N").
// Like Go's decoders, all four skip "\r" and "\n" anywhere in the input;
// every other white space is an error.
std::string Base64Encode(std::string_view data);
std::string Base64URLEncode(std::string_view data);
std::string Base64RawStdEncode(std::string_view data);
std::string Base64RawURLEncode(std::string_view data);

errs::Result<std::string> Base64Decode(std::string_view text);
errs::Result<std::string> Base64URLDecode(std::string_view text);
errs::Result<std::string> Base64RawStdDecode(std::string_view text);
errs::Result<std::string> Base64RawURLDecode(std::string_view text);

// SHA-256 digest: 32 raw bytes, or 64 lower-case hex digits.
std::string Sha256(std::string_view data);
std::string Sha256Hex(std::string_view data);

// SHA-256 over data that arrives in pieces.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void Update(std::string_view data);
  // 64 lower-case hex digits of everything given so far; ends the stream.
  std::string HexDigest();

 private:
  alignas(8) unsigned char state_[112];  // OpenSSL's SHA256_CTX
};

// HMAC-SHA-256 of data under key: 32 raw bytes.
std::string HmacSha256(std::string_view key, std::string_view data);

// n bytes from the system's secure random source.
errs::Result<std::string> RandomBytes(size_t n);

// Lower-case hex of the bytes.
std::string Hex(std::string_view bytes);

}  // namespace cryptox
