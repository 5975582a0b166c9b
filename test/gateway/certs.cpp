/*
 * Generates test TLS material with OpenSSL: a self-signed P-256 CA and a server certificate it
 * signs, valid for the given DNS names plus 127.0.0.1. The files ca.pem, server.pem and
 * server-key.pem are written into a folder. Helpers build unsigned certificates and add
 * extensions, and MakeCertificates signs and writes them. It returns an empty string on success
 * and error text otherwise.
 */
#include "test/gateway/certs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

namespace testgateway {
namespace {

// One deleter with an overload per OpenSSL type, shared by Key and Cert.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;

bool AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // The issuer supplies the authority key identifier for the certificate being extended.
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext keeps its own copy, so the built extension is freed in either case.
  X509_EXTENSION_free(ext);
  return ok;
}

Cert NewCert(EVP_PKEY* key, const std::string& cn) {
  Cert cert(X509_new());
  // The value is zero-based, so 2 means X.509 version 3.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the 16-byte serial positive when encoded.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Valid from one hour ago, which covers small clock skew, until 30 days ahead. The issuer and
  // signature are left to the caller.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return cert;
}

bool WritePEM(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  // Writes the certificate when one is given, otherwise the private key unencrypted.
  bool ok = cert != nullptr ? PEM_write_X509(f, cert) == 1
                            : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // fclose can fail on buffered data, so its result counts too.
  return std::fclose(f) == 0 && ok;
}

}  // namespace

std::string MakeCertificates(const std::string& dir, const std::vector<std::string>& dns_names) {
  Key ca_key(EVP_EC_gen("P-256"));
  Key srv_key(EVP_EC_gen("P-256"));
  if (!ca_key || !srv_key) return "key generation failed";

  Cert ca = NewCert(ca_key.get(), "Tolvane Test CA");
  // The CA is its own issuer.
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  if (!AddExt(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExt(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !AddExt(ca.get(), ca.get(), NID_subject_key_identifier, "hash")) {
    return "CA extensions failed";
  }
  if (X509_sign(ca.get(), ca_key.get(), EVP_sha256()) == 0) return "CA signing failed";

  // The common name is the first DNS name, or "localhost" when there is none.
  Cert srv = NewCert(srv_key.get(), dns_names.empty() ? "localhost" : dns_names.front());
  X509_set_issuer_name(srv.get(), X509_get_subject_name(ca.get()));
  std::string san;
  for (const auto& n : dns_names) san += "DNS:" + n + ",";
  san += "IP:127.0.0.1";
  if (!AddExt(srv.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !AddExt(srv.get(), ca.get(), NID_key_usage, "critical,digitalSignature,keyAgreement") ||
      !AddExt(srv.get(), ca.get(), NID_ext_key_usage, "serverAuth") ||
      !AddExt(srv.get(), ca.get(), NID_authority_key_identifier, "keyid:always") ||
      !AddExt(srv.get(), ca.get(), NID_subject_alt_name, san)) {
    return "server extensions failed";
  }
  if (X509_sign(srv.get(), ca_key.get(), EVP_sha256()) == 0) return "server signing failed";

  if (!WritePEM(dir + "/ca.pem", ca.get(), nullptr) ||
      !WritePEM(dir + "/server.pem", srv.get(), nullptr) ||
      !WritePEM(dir + "/server-key.pem", nullptr, srv_key.get())) {
    return "writing certificates into " + dir + " failed";
  }
  // An empty string signals success.
  return "";
}

}  // namespace testgateway
