/*
 * Checks ES256 and Ed25519 signatures through the libcrypto function table, which is loaded on
 * first use. P256PublicKey turns big-endian coordinates into an OpenSSL EC key after range and
 * curve checks. VerifyES256 later converts the 64-byte r-then-s signature to DER and checks it
 * over a SHA-256 digest. VerifyEd25519 builds its key from the 32 raw bytes on each call. Every
 * OpenSSL object is held in Owned, so any early return frees it through the table's own free
 * function.
 */
#include "internal/cryptox/sign.h"

#include <openssl/core_names.h>
#include <openssl/obj_mac.h>

#include <string>

#include "internal/cryptox/libcrypto.h"

namespace cryptox {
namespace {

using detail::LibCrypto;

template <class T>
using Owned = std::unique_ptr<T, void (*)(T*)>;

// Reads b as an unsigned big-endian integer into a new BIGNUM that the caller must free; it
// returns null on failure.
BIGNUM* FromBytes(const LibCrypto& o, std::string_view b) {
  return o.BN_bin2bn(reinterpret_cast<const unsigned char*>(b.data()), static_cast<int>(b.size()), nullptr);
}

// A shared sentinel, so that callers can recognise a rejected key by its identity.
const errs::Error kNotOnCurve{errs::kSentinel, "key not on curve"};

// Returns true only when verification returns exactly 1. md is null for Ed25519, which hashes
// internally, and SHA-256 for ES256.
bool DigestVerify(const LibCrypto& o, EVP_PKEY* key, const EVP_MD* md, std::string_view message,
                  const unsigned char* sig, size_t sig_len) {
  Owned<EVP_MD_CTX> mctx(o.EVP_MD_CTX_new(), o.EVP_MD_CTX_free);
  if (!mctx) return false;
  if (o.EVP_DigestVerifyInit(mctx.get(), nullptr, md, nullptr, key) != 1) return false;
  return o.EVP_DigestVerify(mctx.get(), sig, sig_len, reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
}

}  // namespace

errs::Error SignatureChecksAvailable() { return detail::LoadLibCrypto().err; }

errs::Result<P256Key> P256PublicKey(std::string_view x, std::string_view y) {
  auto [api, lerr] = detail::LoadLibCrypto();
  if (lerr) return lerr;
  const LibCrypto& o = *api;
  Owned<EC_GROUP> group(o.EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1), o.EC_GROUP_free);
  Owned<BN_CTX> bctx(o.BN_CTX_new(), o.BN_CTX_free);
  Owned<BIGNUM> p(o.BN_new(), o.BN_free), bx(FromBytes(o, x), o.BN_free), by(FromBytes(o, y), o.BN_free);
  if (!group || !bctx || !p || !bx || !by) return errs::Error::New("out of memory");
  // Only the field prime p is fetched; the other curve parameters are left unread.
  if (o.EC_GROUP_get_curve(group.get(), p.get(), nullptr, nullptr, bctx.get()) != 1) {
    return errs::Error::New("no P-256 curve");
  }
  // OpenSSL reduces coordinates modulo the prime before its own check, so a
  // coordinate plus the prime would pass it: refuse those here.
  if (o.BN_cmp(bx.get(), p.get()) >= 0 || o.BN_cmp(by.get(), p.get()) >= 0) return kNotOnCurve;
  Owned<EC_POINT> pt(o.EC_POINT_new(group.get()), o.EC_POINT_free);
  if (!pt ||
      o.EC_POINT_set_affine_coordinates(group.get(), pt.get(), bx.get(), by.get(), bctx.get()) != 1 ||
      o.EC_POINT_is_on_curve(group.get(), pt.get(), bctx.get()) != 1) {
    return kNotOnCurve;
  }
  // An uncompressed P-256 point is one prefix byte followed by 32-byte x and y, 65 bytes in all.
  // Any other length is refused.
  unsigned char oct[65];
  size_t n = o.EC_POINT_point2oct(group.get(), pt.get(), POINT_CONVERSION_UNCOMPRESSED, oct, sizeof oct,
                                  bctx.get());
  if (n != sizeof oct) return kNotOnCurve;

  // The key is described as parameters: the group name plus the encoded point. EVP_PKEY_fromdata
  // then turns these into a public key.
  Owned<OSSL_PARAM_BLD> bld(o.OSSL_PARAM_BLD_new(), o.OSSL_PARAM_BLD_free);
  if (!bld ||
      o.OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
      o.OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, oct, n) != 1) {
    return errs::Error::New("out of memory");
  }
  Owned<OSSL_PARAM> params(o.OSSL_PARAM_BLD_to_param(bld.get()), o.OSSL_PARAM_free);
  Owned<EVP_PKEY_CTX> pctx(o.EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), o.EVP_PKEY_CTX_free);
  EVP_PKEY* key = nullptr;
  if (!params || !pctx || o.EVP_PKEY_fromdata_init(pctx.get()) != 1 ||
      o.EVP_PKEY_fromdata(pctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return kNotOnCurve;
  }
  P256Key out;
  // The shared_ptr keeps the table's free function, so copies of a P256Key share one key, which is
  // freed with the last copy.
  out.key_.reset(key, o.EVP_PKEY_free);
  return out;
}

bool VerifyES256(const P256Key& key, std::string_view message, std::string_view signature) {
  // An empty key, or a signature that is not exactly 64 bytes, is refused before any library call.
  if (!key.key_ || signature.size() != 64) return false;
  // A key exists only once the library is loaded.
  const LibCrypto& o = *detail::LoadLibCrypto().value;
  Owned<ECDSA_SIG> sig(o.ECDSA_SIG_new(), o.ECDSA_SIG_free);
  BIGNUM* r = FromBytes(o, signature.substr(0, 32));
  BIGNUM* s = FromBytes(o, signature.substr(32));
  // Until ECDSA_SIG_set0 succeeds, sig does not own r and s, so they are freed here. BN_free
  // ignores null.
  if (!sig || r == nullptr || s == nullptr || o.ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    o.BN_free(r);
    o.BN_free(s);
    return false;
  }
  unsigned char* der = nullptr;
  // With a null output pointer, i2d allocates the DER buffer itself. That buffer is released with
  // CRYPTO_free after the check.
  int der_len = o.i2d_ECDSA_SIG(sig.get(), &der);
  if (der_len <= 0) return false;
  bool ok = DigestVerify(o, key.key_.get(), o.EVP_sha256(), message, der, static_cast<size_t>(der_len));
  o.CRYPTO_free(der, OPENSSL_FILE, OPENSSL_LINE);
  return ok;
}

bool VerifyEd25519(std::string_view public_key, std::string_view message, std::string_view signature) {
  // Wrong sizes and a library that cannot be loaded both give false rather than an error.
  if (public_key.size() != 32 || signature.size() != 64) return false;
  auto [api, lerr] = detail::LoadLibCrypto();
  if (lerr) return false;
  const LibCrypto& o = *api;
  // A new key is made from the 32 raw bytes on each call; null means the library refused them.
  Owned<EVP_PKEY> key(o.EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                    reinterpret_cast<const unsigned char*>(public_key.data()),
                                                    public_key.size()),
                      o.EVP_PKEY_free);
  if (!key) return false;
  return DigestVerify(o, key.get(), nullptr, message, reinterpret_cast<const unsigned char*>(signature.data()),
                      signature.size());
}

}  // namespace cryptox
