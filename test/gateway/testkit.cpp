/*
 * Provides test signing keys, base64 encoders, in-memory archives and version stamping, all built
 * on OpenSSL and libarchive. ES256 keys are generated fresh, and their DER signatures are turned
 * into raw r‖s for JWS. Ed25519 keys are loaded from PEM and sign the message directly. Build
 * streams libarchive output into a string through the Writer callback. StampVersion rewrites
 * fixed-size slots found in a copy of a program's bytes.
 */
#include "test/gateway/testkit.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstring>

namespace testkit {
namespace {

// A slot is 64 bytes. After the 21-byte prefix, 43 bytes remain for the number and its zero
// padding.
constexpr std::string_view kSlotPrefix = "tolvane-version-slot:";
constexpr size_t kSlotSize = 64;

// BN_bn2binpad left-pads with zeros. For example, a 31-byte value becomes a leading zero byte
// followed by its 31 bytes.
std::string BigEndian32(const BIGNUM* n) {
  std::string out(32, '\0');
  BN_bn2binpad(n, reinterpret_cast<unsigned char*>(out.data()), 32);
  return out;
}

std::string Coordinate(const std::shared_ptr<evp_pkey_st>& key, const char* name) {
  BIGNUM* n = nullptr;
  // Returns empty when there is no key or the parameter cannot be read. Otherwise `n` is allocated
  // by OpenSSL and freed below.
  if (!key || EVP_PKEY_get_bn_param(key.get(), name, &n) != 1) return "";
  std::string out = BigEndian32(n);
  BN_free(n);
  return out;
}

// `md` is null for Ed25519, which takes no separate digest. `len` starts at the 256-byte capacity
// and is set to the real signature length. The result is empty on any failure.
std::string SignWith(EVP_PKEY* key, const EVP_MD* md, std::string_view message) {
  EVP_MD_CTX* mctx = EVP_MD_CTX_new();
  std::string sig(256, '\0');
  size_t len = sig.size();
  bool ok = EVP_DigestSignInit(mctx, nullptr, md, nullptr, key) == 1 &&
            EVP_DigestSign(mctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                           reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(mctx);
  if (!ok) return "";
  sig.resize(len);
  return sig;
}

struct Writer {
  std::string out;
  // Returning `n` tells libarchive that every byte was taken.
  static la_ssize_t Write(struct archive*, void* self, const void* buf, size_t n) {
    static_cast<Writer*>(self)->out.append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  }
};

std::string Build(const std::vector<Entry>& entries, bool zip) {
  struct archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
    // Compression level 1 keeps archive building fast.
    archive_write_set_options(a, "zip:compression-level=1");
  } else {
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
    archive_write_set_options(a, "gzip:compression-level=1");
  }
  // Setting this to 1 stops the last tar block being padded to the default block size, so the
  // output ends right after the archive data.
  archive_write_set_bytes_in_last_block(a, 1);
  Writer w;
  archive_write_open(a, &w, nullptr, Writer::Write, nullptr);
  // One 64 KiB zero buffer serves every `zero_fill`. For example, 150000 zero bytes are written as
  // 65536, 65536 and 18928.
  const std::string zeros(1 << 16, '\0');
  for (const Entry& e : entries) {
    struct archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.name.c_str());
    // A fixed modification time gives every entry the same timestamp on every run.
    archive_entry_set_mtime(ae, 1700000000, 0);
    switch (e.type) {
      case EntryType::kFile:
        archive_entry_set_filetype(ae, AE_IFREG);
        archive_entry_set_perm(ae, e.mode);
        // The declared size must equal the bytes written below: `data` plus `zero_fill`.
        archive_entry_set_size(ae, static_cast<la_int64_t>(e.data.size() + e.zero_fill));
        break;
      case EntryType::kDir:
        archive_entry_set_filetype(ae, AE_IFDIR);
        archive_entry_set_perm(ae, 0755);
        break;
      case EntryType::kSymlink:
        archive_entry_set_filetype(ae, AE_IFLNK);
        archive_entry_set_perm(ae, 0777);
        archive_entry_set_symlink(ae, e.data.c_str());
        break;
    }
    archive_write_header(a, ae);
    if (e.type == EntryType::kFile) {
      archive_write_data(a, e.data.data(), e.data.size());
      for (size_t left = e.zero_fill; left > 0;) {
        size_t n = std::min(left, zeros.size());
        archive_write_data(a, zeros.data(), n);
        left -= n;
      }
    }
    archive_entry_free(ae);
  }
  archive_write_close(a);
  archive_write_free(a);
  return w.out;
}

}  // namespace

std::string B64Std(std::string_view data) {
  // EVP_EncodeBlock writes 4 characters per 3 input bytes plus a terminating NUL. For 5 bytes that
  // is 8 + 1. It returns 8, which excludes the NUL.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string B64URL(std::string_view data) {
  std::string out = B64Std(data);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

ES256Key ES256Key::Generate() {
  ES256Key k;
  EVP_PKEY* key = EVP_EC_gen("P-256");
  // When generation fails, `key_` stays empty and ok() reports false.
  if (key != nullptr) k.key_.reset(key, EVP_PKEY_free);
  return k;
}

std::string ES256Key::Sign(std::string_view message) const {
  // OpenSSL produces a DER ECDSA-Sig-Value. JWS ES256 needs r and s as two 32-byte fields, 64
  // bytes in total. A failed sign gives empty DER, so the parse fails and the result is empty.
  std::string der = SignWith(key_.get(), EVP_sha256(), message);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  if (sig == nullptr) return "";
  std::string out = BigEndian32(ECDSA_SIG_get0_r(sig)) + BigEndian32(ECDSA_SIG_get0_s(sig));
  ECDSA_SIG_free(sig);
  return out;
}

std::string ES256Key::X() const { return Coordinate(key_, OSSL_PKEY_PARAM_EC_PUB_X); }
std::string ES256Key::Y() const { return Coordinate(key_, OSSL_PKEY_PARAM_EC_PUB_Y); }

// Each 32-byte coordinate becomes 43 base64url characters once its single '=' is dropped.
std::string ES256Key::JWK(std::string_view kid) const {
  return R"({"kty":"EC","crv":"P-256","kid":")" + std::string(kid) + R"(","x":")" + B64URL(X()) +
         R"(","y":")" + B64URL(Y()) + R"("})";
}

std::string MakeJWS(const ES256Key& key, std::string_view header_json, std::string_view claims_json) {
  // The signature covers the encoded text "header.claims", not the raw JSON.
  std::string input = B64URL(header_json) + "." + B64URL(claims_json);
  return input + "." + B64URL(key.Sign(input));
}

// Returns a key without a value (ok() false) when the file cannot be opened or parsed. The key
// type is not checked.
Ed25519Key Ed25519Key::FromPEMFile(const std::string& path) {
  Ed25519Key k;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return k;
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (key != nullptr) k.key_.reset(key, EVP_PKEY_free);
  return k;
}

std::string Ed25519Key::Sign(std::string_view message) const {
  return key_ ? SignWith(key_.get(), nullptr, message) : "";
}

std::string Ed25519Key::Public() const {
  std::string out(32, '\0');
  size_t len = out.size();
  // `len` of 32 is the size of an Ed25519 public key.
  if (!key_ || EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(out.data()), &len) != 1) {
    return "";
  }
  return out;
}

std::string ReleaseKeyFile() { return TOLVANE_RELEASE_TEST_KEY_FILE; }

std::string BuildZip(const std::vector<Entry>& entries) { return Build(entries, true); }
std::string BuildTarGz(const std::vector<Entry>& entries) { return Build(entries, false); }

std::string StampVersion(std::string program, std::string_view version) {
  // The number must leave at least one zero byte in the 43-byte area, so at most 42 characters
  // fit.
  if (version.size() >= kSlotSize - kSlotPrefix.size()) return "";
  // Every whole slot: the prefix, a number and zeros to its end. Debug
  // information may hold a copy of the slot's first value; it changes too.
  size_t stamped = 0;
  // Searching again from at + 1 visits every occurrence of the prefix.
  for (size_t at = program.find(kSlotPrefix); at != std::string::npos; at = program.find(kSlotPrefix, at + 1)) {
    // A prefix too close to the end cannot hold a whole slot, and any later match would be closer
    // still.
    if (at + kSlotSize > program.size()) break;
    char* slot = program.data() + at + kSlotPrefix.size();
    size_t room = kSlotSize - kSlotPrefix.size();
    size_t len = strnlen(slot, room);
    // Only a slot holding a terminated string followed by zeros alone is taken. A value filling
    // all 43 bytes, or one with bytes after its terminator, is skipped. For example, "1.2.3"
    // followed by 38 zeros is accepted.
    if (len == room || std::string_view(slot + len, room - len).find_first_not_of('\0') != std::string_view::npos) {
      continue;
    }
    // Clearing first means a shorter new number leaves no tail of the old one.
    std::memset(slot, 0, room);
    std::memcpy(slot, version.data(), version.size());
    ++stamped;
  }
  // Returns empty when no slot was rewritten.
  return stamped > 0 ? program : "";
}

}  // namespace testkit
