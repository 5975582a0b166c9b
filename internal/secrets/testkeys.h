// Keys in each vendor's shape, made fresh for every test run so that no
// real-looking key is ever kept in the sources. Random parts use letters and
// digits that spell none of the sample words and begin no other rule's
// prefix, so each key is found by exactly the rule it was made for.
#pragma once

#include <random>
#include <string>

#include "internal/cryptox/cryptox.h"

namespace secrets::testkeys {

inline std::mt19937_64& rng() {
  static std::mt19937_64 r{std::random_device{}()};
  return r;
}

// `n` bytes of [BCDFGHJKLMNPQRSTVWYZbcdfghjklmnpqrstvwyz1-9].
inline std::string Random(size_t n) {
  static const std::string kAlphabet = "BCDFGHJKLMNPQRSTVWYZbcdfghjklmnpqrstvwyz123456789";
  std::string s;
  for (size_t i = 0; i < n; ++i) s += kAlphabet[rng()() % kAlphabet.size()];
  return s;
}
// Upper-case letters and digits only.
inline std::string RandomUpper(size_t n) {
  static const std::string kAlphabet = "BCDFGHJKLMNPQRSTVWYZ123456789";
  std::string s;
  for (size_t i = 0; i < n; ++i) s += kAlphabet[rng()() % kAlphabet.size()];
  return s;
}

inline std::string Anthropic() { return std::string("sk-") + "ant-" + "api03-" + Random(80) + "Q7"; }
inline std::string OpenAI() { return std::string("sk-") + "proj-" + Random(48) + "Q7"; }
inline std::string OpenAIRefresh() { return std::string("rt") + "_" + Random(40) + "Q7"; }
inline std::string PEMBlock(const std::string& label = "RSA PRIVATE KEY") {
  std::string body;
  for (int i = 0; i < 6; ++i) body += cryptox::Base64Encode(Random(48)) + "\n";
  return "-----BEGIN " + label + "-----\n" + body + "-----END " + label + "-----";
}
inline std::string JWT() { return std::string("ey") + "J" + Random(30) + "." + "eyJ" + Random(40) + "." + Random(43); }
inline std::string AWSLong() { return std::string("AK") + "IA" + RandomUpper(16); }
inline std::string AWSTemp() { return std::string("AS") + "IA" + RandomUpper(16); }
inline std::string GitHub() { return std::string("gh") + "p_" + Random(36); }
inline std::string GitHubPAT() { return std::string("github") + "_pat_" + Random(22) + "_" + Random(59); }
inline std::string Stripe() { return std::string("sk_") + "live_" + Random(24); }
inline std::string StripeRestricted() { return std::string("rk_") + "live_" + Random(24); }
inline std::string Slack() { return std::string("xo") + "xb-" + RandomUpper(11) + "-" + Random(24); }
inline std::string GoogleAPI() { return std::string("AI") + "za" + Random(35); }
inline std::string GoogleAccess() { return std::string("ya") + "29." + Random(60); }
inline std::string GoogleRefresh() { return std::string("1/") + "/" + Random(40); }
inline std::string SlackWebhook() {
  return std::string("https://hooks.") + "slack.com/services/T" + RandomUpper(8) + "/B" + RandomUpper(8) + "/" +
         Random(24);
}
// A password, a bearer value or a query value: no vendor prefix.
inline std::string Password() { return Random(20) + "9"; }

}  // namespace secrets::testkeys
