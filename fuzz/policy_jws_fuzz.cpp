// The policy's signed text and key conversion with arbitrary input: the
// text is verified against a fixed key set (the P-256 generator point, and
// a key whose coordinates come from the input's tail). Nothing may crash,
// leak or read out of bounds; a forged text must never verify.
#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/cryptox/cryptox.h"
#include "internal/policy/policy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  std::string text = input;
  policy::KeySet keys;
  // The P-256 generator: a valid key whose private half nobody holds here.
  keys.Keys.push_back({"EC", "P-256", "k1", "axfR8uEsQkf4vOblY6RA8ncDfYEt6zOg9KE5RdiYwpY",
                       "T-NC4v4af5uO5-tKfA-eFivOM1drMV7Oy7ZAaDe_UfU"});
  if (size_t nl = input.find('\n'); nl != std::string::npos) {
    text = input.substr(0, nl);
    std::string rest = input.substr(nl + 1);
    size_t half = rest.size() / 2;
    policy::JWK k{"EC", "P-256", "k2", cryptox::Base64RawURLEncode(rest.substr(0, half)),
                  cryptox::Base64RawURLEncode(rest.substr(half))};
    (void)k.Public();
    keys.Keys.push_back(k);
  }
  auto [v, err] = policy::Verify(text, keys, "https://gateway.test", timeutil::FromUnix(1800000000));
  if (!err) __builtin_trap();  // nobody can sign for the generator's key
  return 0;
}
