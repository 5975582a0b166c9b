// Texts the key benchmarks read: source code, AI tool transcripts, base64
// blobs and input made to be hard on a detector, with keys made at run time.
#pragma once

#include <string>

#include "internal/secrets/testkeys.h"

namespace keysbench {

namespace k = secrets::testkeys;

// Roughly `n` bytes of a Python-like source file, with a key every ~8 KB
// when asked.
inline std::string Code(size_t n, bool keys = true) {
  std::string s;
  int i = 0;
  while (s.size() < n) {
    s += "def handler_" + std::to_string(i) + "(request, token=None):\n"
         "    \"\"\"Serve the request; see https://docs.example.org/api?page=2&sort=asc.\"\"\"\n"
         "    headers = {\"Authorization\": f\"Bearer {token}\", \"Accept\": \"application/json\"}\n"
         "    url = base + \"/v1/items/\" + str(request.id) + \"?limit=50&offset=\" + str(i)\n"
         "    return session.get(url, headers=headers, timeout=30).json()\n\n";
    if (++i % 20 == 0 && keys) s += "API_KEY = \"" + (i % 40 ? k::OpenAI() : k::AWSLong()) + "\"\n";
  }
  return s;
}

// Roughly `n` bytes of JSON lines as AI tools keep their sessions.
inline std::string Transcript(size_t n) {
  std::string s;
  int i = 0;
  while (s.size() < n) {
    s += R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"I read the )"
         R"(file and the token refresh happens in auth.py; basic auth is only used for the admin )"
         R"(page. Running the tests next: pytest -q tests/test_auth.py"}]},"uuid":"8e0f)" +
         std::to_string(i) + R"(","cwd":"/Users/ann/src/app"})" + "\n";
    if (++i % 30 == 0) {
      s += R"({"type":"user","message":{"content":"export GITHUB_TOKEN=)" + k::GitHub() + R"("}})" "\n";
    }
  }
  return s;
}

// Roughly `n` bytes of base64 in 76-character lines.
inline std::string Base64(size_t n) {
  std::string s;
  while (s.size() < n) s += cryptox::Base64Encode(k::Random(57)) + "\n";
  return s;
}

// Roughly `n` bytes of the openings every rule looks for, over and over.
inline std::string Hostile(size_t n) {
  const std::string units[] = {"-----BEGIN RSA PRIVATE KEY-----\n", "eyJ", "sk-", "://", "token ", "?key=&",
                               "AKIA", "Bearer x", "-----END X-----"};
  std::string s;
  size_t u = 0;
  while (s.size() < n) {
    std::string unit = units[(u / 4096) % std::size(units)];
    s += unit;
    u += 1;
  }
  return s;
}

// Roughly `n` bytes of "?key=" parameters, each followed by a 1 KiB value.
inline std::string QueryValues(size_t n) {
  std::string s;
  while (s.size() < n) s += "?key=" + k::Random(1024) + "\n";
  return s;
}

// Roughly `n` bytes of distinct keys one after another: the shortest shape
// the detector reports (an AWS key id), one space apart, so the text is as
// many findings as it can hold.
inline std::string PackedKeys(size_t n) {
  std::string s;
  while (s.size() < n) s += k::AWSLong() + " ";
  return s;
}

}  // namespace keysbench
