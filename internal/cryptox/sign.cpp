#include "internal/cryptox/sign.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <string>

namespace cryptox {
namespace {

template <class T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const { F(p); }
};
using BN = std::unique_ptr<BIGNUM, Free<BIGNUM, BN_free>>;
using BNCtx = std::unique_ptr<BN_CTX, Free<BN_CTX, BN_CTX_free>>;
using Group = std::unique_ptr<EC_GROUP, Free<EC_GROUP, EC_GROUP_free>>;
using Point = std::unique_ptr<EC_POINT, Free<EC_POINT, EC_POINT_free>>;
using Sig = std::unique_ptr<ECDSA_SIG, Free<ECDSA_SIG, ECDSA_SIG_free>>;
using MDCtx = std::unique_ptr<EVP_MD_CTX, Free<EVP_MD_CTX, EVP_MD_CTX_free>>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, Free<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Free<OSSL_PARAM, OSSL_PARAM_free>>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, Free<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;

BIGNUM* FromBytes(std::string_view b) {
  return BN_bin2bn(reinterpret_cast<const unsigned char*>(b.data()), static_cast<int>(b.size()), nullptr);
}

const errs::Error kNotOnCurve{errs::kSentinel, "key not on curve"};

bool DigestVerify(EVP_PKEY* key, const EVP_MD* md, std::string_view message, const unsigned char* sig,
                  size_t sig_len) {
  MDCtx mctx(EVP_MD_CTX_new());
  if (!mctx) return false;
  if (EVP_DigestVerifyInit(mctx.get(), nullptr, md, nullptr, key) != 1) return false;
  return EVP_DigestVerify(mctx.get(), sig, sig_len, reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

}  // namespace

errs::Result<P256Key> P256PublicKey(std::string_view x, std::string_view y) {
  Group group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  BNCtx bctx(BN_CTX_new());
  BN p(BN_new()), bx(FromBytes(x)), by(FromBytes(y));
  if (!group || !bctx || !p || !bx || !by) return errs::Error::New("out of memory");
  if (EC_GROUP_get_curve(group.get(), p.get(), nullptr, nullptr, bctx.get()) != 1) {
    return errs::Error::New("no P-256 curve");
  }
  // OpenSSL reduces coordinates modulo the prime before its own check, so a
  // coordinate plus the prime would pass it: refuse those here.
  if (BN_cmp(bx.get(), p.get()) >= 0 || BN_cmp(by.get(), p.get()) >= 0) return kNotOnCurve;
  Point pt(EC_POINT_new(group.get()));
  if (!pt || EC_POINT_set_affine_coordinates(group.get(), pt.get(), bx.get(), by.get(), bctx.get()) != 1 ||
      EC_POINT_is_on_curve(group.get(), pt.get(), bctx.get()) != 1) {
    return kNotOnCurve;
  }
  unsigned char oct[65];
  size_t n = EC_POINT_point2oct(group.get(), pt.get(), POINT_CONVERSION_UNCOMPRESSED, oct, sizeof oct,
                                bctx.get());
  if (n != sizeof oct) return kNotOnCurve;

  ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, oct, n) != 1) {
    return errs::Error::New("out of memory");
  }
  Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  PKeyCtx pctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !pctx || EVP_PKEY_fromdata_init(pctx.get()) != 1 ||
      EVP_PKEY_fromdata(pctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return kNotOnCurve;
  }
  P256Key out;
  out.key_.reset(key, EVP_PKEY_free);
  return out;
}

bool VerifyES256(const P256Key& key, std::string_view message, std::string_view signature) {
  if (!key.key_ || signature.size() != 64) return false;
  Sig sig(ECDSA_SIG_new());
  BIGNUM* r = FromBytes(signature.substr(0, 32));
  BIGNUM* s = FromBytes(signature.substr(32));
  if (!sig || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return false;
  }
  unsigned char* der = nullptr;
  int der_len = i2d_ECDSA_SIG(sig.get(), &der);
  if (der_len <= 0) return false;
  bool ok = DigestVerify(key.key_.get(), EVP_sha256(), message, der, static_cast<size_t>(der_len));
  OPENSSL_free(der);
  return ok;
}

bool VerifyEd25519(std::string_view public_key, std::string_view message, std::string_view signature) {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>> key(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(public_key.data()), public_key.size()));
  if (!key) return false;
  return DigestVerify(key.get(), nullptr, message, reinterpret_cast<const unsigned char*>(signature.data()),
                      signature.size());
}

}  // namespace cryptox
