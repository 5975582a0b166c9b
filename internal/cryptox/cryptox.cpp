#include "internal/cryptox/cryptox.h"

// SHA256_Init and friends are deprecated in OpenSSL 3 in favour of EVP,
// whose start-up is what they avoid here.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>
#include <unistd.h>  // getentropy (Linux)
#ifdef __APPLE__
#include <sys/random.h>  // getentropy (macOS)
#endif

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <vector>

namespace cryptox {
namespace {

// Written by hand: OpenSSL's EVP base64 skips white space, accepts a
// missing final padding and has no URL alphabet, and the callers need a
// decoder as strict as the encoders on the other side of the wire.
constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

struct Encoding {
  std::string_view alphabet;
  bool pad;
};

std::string Encode(std::string_view data, Encoding enc) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += enc.alphabet[v >> 18 & 63];
    out += enc.alphabet[v >> 12 & 63];
    out += enc.alphabet[v >> 6 & 63];
    out += enc.alphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest == 0) return out;
  uint32_t v = byte(i) << 16;
  if (rest == 2) v |= byte(i + 1) << 8;
  out += enc.alphabet[v >> 18 & 63];
  out += enc.alphabet[v >> 12 & 63];
  if (rest == 2) {
    out += enc.alphabet[v >> 6 & 63];
    if (enc.pad) out += '=';
  } else if (enc.pad) {
    out += "==";
  }
  return out;
}

errs::Error Corrupt(size_t offset) {
  return errs::Errorf("illegal base64 data at input byte %d", static_cast<uint64_t>(offset));
}

errs::Result<std::string> Decode(std::string_view text, Encoding enc) {
  std::array<int, 256> value;
  value.fill(-1);
  for (size_t k = 0; k < enc.alphabet.size(); ++k) value[static_cast<unsigned char>(enc.alphabet[k])] = static_cast<int>(k);

  // Go's decoders drop "\r" and "\n" wherever they appear; positions in
  // errors count the original input.
  std::string clean;
  std::vector<size_t> pos;
  clean.reserve(text.size());
  pos.reserve(text.size());
  for (size_t k = 0; k < text.size(); ++k) {
    if (text[k] == '\r' || text[k] == '\n') continue;
    clean += text[k];
    pos.push_back(k);
  }
  auto at = [&](size_t k) { return k < pos.size() ? pos[k] : text.size(); };

  std::string out;
  out.reserve(clean.size() / 4 * 3 + 3);
  size_t k = 0;
  while (k < clean.size()) {
    size_t start = k;
    uint32_t acc = 0;
    size_t got = 0;
    for (; got < 4 && k < clean.size(); ++got, ++k) {
      unsigned char c = static_cast<unsigned char>(clean[k]);
      if (c == '=' && enc.pad) break;
      if (value[c] < 0) return Corrupt(at(k));
      acc = acc << 6 | static_cast<uint32_t>(value[c]);
    }
    if (got == 4) {
      out += static_cast<char>(acc >> 16 & 0xff);
      out += static_cast<char>(acc >> 8 & 0xff);
      out += static_cast<char>(acc & 0xff);
      continue;
    }
    // A short last group: two or three characters, then exactly the
    // padding that completes it (padded forms) or the end (raw forms).
    if (k == clean.size()) {
      if (got == 1 || enc.pad) return Corrupt(at(start));
    } else {
      if (got < 2) return Corrupt(at(k));
      ++k;  // the first '='
      if (got == 2) {
        if (k == clean.size()) return Corrupt(text.size());
        if (clean[k] != '=') return Corrupt(at(k));
        ++k;
      }
      if (k != clean.size()) return Corrupt(at(k));
    }
    // Bits beyond the last whole byte must be zero, so that each byte
    // string has one encoding.
    if (got == 2) {
      if (acc & 0xf) return Corrupt(at(start + 1));
      out += static_cast<char>(acc >> 4 & 0xff);
    } else {
      if (acc & 0x3) return Corrupt(at(start + 2));
      out += static_cast<char>(acc >> 10 & 0xff);
      out += static_cast<char>(acc >> 2 & 0xff);
    }
  }
  return out;
}

constexpr Encoding kStdPad{kStd, true};
constexpr Encoding kURLPad{kURL, true};
constexpr Encoding kStdRaw{kStd, false};
constexpr Encoding kURLRaw{kURL, false};

}  // namespace

std::string Base64Encode(std::string_view data) { return Encode(data, kStdPad); }
std::string Base64URLEncode(std::string_view data) { return Encode(data, kURLPad); }
std::string Base64RawStdEncode(std::string_view data) { return Encode(data, kStdRaw); }
std::string Base64RawURLEncode(std::string_view data) { return Encode(data, kURLRaw); }

errs::Result<std::string> Base64Decode(std::string_view text) { return Decode(text, kStdPad); }
errs::Result<std::string> Base64URLDecode(std::string_view text) { return Decode(text, kURLPad); }
errs::Result<std::string> Base64RawStdDecode(std::string_view text) { return Decode(text, kStdRaw); }
errs::Result<std::string> Base64RawURLDecode(std::string_view text) { return Decode(text, kURLRaw); }

// SHA-256 and its HMAC go through OpenSSL's plain digest functions, not
// EVP (nor the one-shot SHA256(), which is EVP underneath): the first EVP
// call loads the OpenSSL configuration and its providers, milliseconds that
// the secret-check hook would pay before every tool action it salts a
// finding for.
std::string Sha256(std::string_view data) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256_CTX c;
  SHA256_Init(&c);
  SHA256_Update(&c, data.data(), data.size());
  SHA256_Final(reinterpret_cast<unsigned char*>(out.data()), &c);
  return out;
}

std::string Sha256Hex(std::string_view data) { return Hex(Sha256(data)); }

static_assert(sizeof(SHA256_CTX) <= 112, "Sha256Stream's state is too small");

Sha256Stream::Sha256Stream() { SHA256_Init(reinterpret_cast<SHA256_CTX*>(state_)); }
Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::Update(std::string_view data) {
  SHA256_Update(reinterpret_cast<SHA256_CTX*>(state_), data.data(), data.size());
}

std::string Sha256Stream::HexDigest() {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256_Final(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<SHA256_CTX*>(state_));
  return Hex(out);
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  // RFC 2104 over the 64-byte SHA-256 block; a longer key is hashed first.
  constexpr size_t kBlock = 64;
  std::array<unsigned char, kBlock> k{};
  if (key.size() > kBlock) {
    std::string digest = Sha256(key);
    std::copy(digest.begin(), digest.end(), k.begin());
  } else {
    std::copy(key.begin(), key.end(), k.begin());
  }
  std::array<unsigned char, kBlock> ipad{}, opad{};
  for (size_t i = 0; i < kBlock; ++i) {
    ipad[i] = k[i] ^ 0x36;
    opad[i] = k[i] ^ 0x5c;
  }
  unsigned char inner[SHA256_DIGEST_LENGTH];
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256_CTX c;
  SHA256_Init(&c);
  SHA256_Update(&c, ipad.data(), ipad.size());
  SHA256_Update(&c, data.data(), data.size());
  SHA256_Final(inner, &c);
  SHA256_Init(&c);
  SHA256_Update(&c, opad.data(), opad.size());
  SHA256_Update(&c, inner, sizeof inner);
  SHA256_Final(reinterpret_cast<unsigned char*>(out.data()), &c);
  return out;
}

errs::Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  // getentropy gives at most 256 bytes a call.
  for (size_t done = 0; done < n;) {
    size_t chunk = std::min<size_t>(n - done, 256);
    if (::getentropy(out.data() + done, chunk) != 0) return errs::Error::New("random bytes unavailable");
    done += chunk;
  }
  return out;
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

}  // namespace cryptox
