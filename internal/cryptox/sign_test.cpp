#include "internal/cryptox/sign.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "internal/cryptox/libcrypto.h"
#include "internal/testsupport/testsupport.h"

namespace cryptox {
namespace {

std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// RFC 8032, section 7.1, test 1 (the empty message).
TEST(Ed25519, Rfc8032Vector) {
  std::string key = Unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  std::string sig = Unhex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25b"
      "f5f0595bbe24655141438e7a100b");
  EXPECT_FALSE(SignatureChecksAvailable());
  EXPECT_TRUE(VerifyEd25519(key, "", sig));
  EXPECT_FALSE(VerifyEd25519(key, "x", sig));
  std::string flipped = sig;
  flipped[10] ^= 1;
  EXPECT_FALSE(VerifyEd25519(key, "", flipped));
  EXPECT_FALSE(VerifyEd25519(key.substr(1), "", sig));
}

// With the library that checks signatures out of reach, keys and checks fail
// with a clear error instead of crashing. The library is opened once per
// process, so this runs in a child.
TEST(Signatures, WithLibcryptoHiddenSayWhy) {
#ifdef __APPLE__
  GTEST_SKIP() << "OpenSSL is linked in on macOS";
#endif
  if (detail::LibCryptoLoadStarted()) GTEST_SKIP() << "libcrypto already opened in this process";
  auto got = testsupport::TextFromChild([] {
    ::setenv("TOLVANE_TEST_LIBCRYPTO", "/nonexistent/libcrypto.so.3", 1);
    std::string key(32, 'k'), sig(64, 's');
    return SignatureChecksAvailable().Text() + "\n" +
           P256PublicKey(std::string(32, 'x'), std::string(32, 'y')).err.Text() + "\n" +
           (VerifyEd25519(key, "m", sig) ? "verified" : "refused");
  });
  ASSERT_TRUE(got) << "the child crashed";
  std::string want = "cannot load libcrypto (OpenSSL 3 is needed): /nonexistent/libcrypto.so.3";
  EXPECT_EQ(got->rfind(want, 0), 0u) << *got;
  EXPECT_NE(got->find("\n" + want), std::string::npos) << *got;
  EXPECT_EQ(got->substr(got->rfind('\n') + 1), "refused");
}

}  // namespace
}  // namespace cryptox
