// The part of OpenSSL that checks signatures, reached through a table of
// its functions. On Linux the table comes from libcrypto.so.3, opened at the
// first signature check: linked in, OpenSSL's algorithm tables (hundreds of
// kilobytes of pointers the loader must relocate) would cost every run of
// the command line, most of which check no signature. On macOS, which has
// no system OpenSSL 3, the table points into the statically linked library.
#pragma once

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "internal/errs/errs.h"

namespace cryptox::detail {

#define TOLVANE_LIBCRYPTO_FUNCTIONS(X)                                                            \
  X(BN_new) X(BN_free) X(BN_bin2bn) X(BN_cmp) X(BN_CTX_new) X(BN_CTX_free)                      \
  X(EC_GROUP_new_by_curve_name) X(EC_GROUP_free) X(EC_GROUP_get_curve) X(EC_POINT_new)           \
  X(EC_POINT_free) X(EC_POINT_set_affine_coordinates) X(EC_POINT_is_on_curve)                    \
  X(EC_POINT_point2oct) X(ECDSA_SIG_new) X(ECDSA_SIG_free) X(ECDSA_SIG_set0) X(i2d_ECDSA_SIG)    \
  X(CRYPTO_free) X(OSSL_PARAM_BLD_new) X(OSSL_PARAM_BLD_free) X(OSSL_PARAM_BLD_push_utf8_string) \
  X(OSSL_PARAM_BLD_push_octet_string) X(OSSL_PARAM_BLD_to_param) X(OSSL_PARAM_free)              \
  X(EVP_PKEY_CTX_new_from_name) X(EVP_PKEY_CTX_free) X(EVP_PKEY_fromdata_init)                   \
  X(EVP_PKEY_fromdata) X(EVP_PKEY_new_raw_public_key) X(EVP_PKEY_free) X(EVP_MD_CTX_new)          \
  X(EVP_MD_CTX_free) X(EVP_DigestVerifyInit) X(EVP_DigestVerify) X(EVP_sha256)

struct LibCrypto {
#define TOLVANE_LIBCRYPTO_MEMBER(name) decltype(&::name) name;
  TOLVANE_LIBCRYPTO_FUNCTIONS(TOLVANE_LIBCRYPTO_MEMBER)
#undef TOLVANE_LIBCRYPTO_MEMBER
};

// Loads the table once; later calls return the same table or the same
// error ("cannot load libcrypto (OpenSSL 3 is needed): ..."). A test build
// on Linux opens the library named by TOLVANE_TEST_LIBCRYPTO instead of the
// system's, when that is set.
errs::Result<const LibCrypto*> LoadLibCrypto();

// Whether LoadLibCrypto has run in this process (tests).
bool LibCryptoLoadStarted();

}  // namespace cryptox::detail
