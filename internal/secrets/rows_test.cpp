// The detector's prefix rows against a plain reading of each row: its
// prefix, its pattern written with counted repeats, its window and its start
// and end rules. Texts are generated around every length that matters (just
// short of the least, the least, the exact length, the window) with every
// kind of byte before and after the token and with foreign bytes inside it,
// so a row whose least or greatest length or window drifts finds a text
// where it and its reading disagree.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/secrets/secrets.h"

namespace secrets {
namespace {

enum class Start { kNone, kAlnum, kBase64 };

struct Row {
  const char* name;
  std::string prefix;          // searched for
  const char* pattern;         // must match at the prefix
  size_t window;               // bytes from the prefix the pattern may see
  Start start;                 // test of the byte before the prefix
  bool alnumAfter = false;     // the byte after the value must not be a letter or digit
  std::vector<std::string> heads;  // what generated texts put before the body
  std::string body;            // bytes a body is made of
  size_t least = 0;            // fewest body bytes of a match
  size_t exact = 0;            // the fixed body length, when there is one
};

const std::string kUpper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
const std::string kLower = "abcdefghijklmnopqrstuvwxyz";
const std::string kDigits = "0123456789";
const std::string kAlnum = kUpper + kLower + kDigits;

const std::vector<Row>& rows() {
  static const std::vector<Row> r = {
      {"openai", "sk-", R"(sk-[A-Za-z0-9_\-]{16,})", 1024, Start::kAlnum, false,
       {"sk-", std::string("sk-") + "ant-"}, kAlnum + "_-", 16},
      {"openai refresh", "rt_", R"(rt_[A-Za-z0-9_\-.]{24,})", 1024, Start::kAlnum, false, {"rt_"},
       kAlnum + "_-.", 24},
      {"private key", "-----BEGIN",
       R"(-----BEGIN [A-Z ]*PRIVATE KEY-----(?s:.*?)-----END [A-Z ]*PRIVATE KEY-----)", 32768, Start::kNone},
      {"jwt", "eyJ", R"(eyJ[A-Za-z0-9_\-]{8,}\.[A-Za-z0-9_\-]{8,}\.[A-Za-z0-9_\-]+)", 8192, Start::kAlnum},
      {"aws", "AKIA", R"(AKIA[0-9A-Z]{16})", 64, Start::kAlnum, true, {"AKIA"}, kUpper + kDigits, 16, 16},
      {"aws temporary", "ASIA", R"(ASIA[0-9A-Z]{16})", 64, Start::kAlnum, true, {"ASIA"}, kUpper + kDigits, 16,
       16},
      {"github", "gh", R"(gh[pousr]_[A-Za-z0-9]{20,})", 512, Start::kNone, false,
       {"ghp_", "gho_", "ghu_", "ghs_", "ghr_", "ghx_", "ghp-"}, kAlnum, 20},
      {"github fine-grained", "github_pat_", R"(github_pat_[A-Za-z0-9_]{40,})", 512, Start::kNone, false,
       {"github_pat_"}, kAlnum + "_", 40},
      {"stripe", "sk_live_", R"(sk_live_[A-Za-z0-9]{20,})", 512, Start::kNone, false, {"sk_live_"}, kAlnum, 20},
      {"stripe restricted", "rk_live_", R"(rk_live_[A-Za-z0-9]{20,})", 512, Start::kNone, false, {"rk_live_"},
       kAlnum, 20},
      {"slack", "xox", R"(xox[baprs]-[A-Za-z0-9\-]{10,})", 512, Start::kNone, false,
       {"xoxb-", "xoxa-", "xoxp-", "xoxr-", "xoxs-", "xoxc-", "xoxb_"}, kAlnum + "-", 10},
      {"google api", "AIza", R"(AIza[0-9A-Za-z_\-]{35})", 64, Start::kBase64, false, {"AIza"}, kAlnum + "_-", 35,
       35},
      {"google access", "ya29.", R"(ya29\.[0-9A-Za-z_\-]{20,})", 4096, Start::kNone, false, {"ya29."},
       kAlnum + "_-", 20},
      {"google refresh", "1//", R"(1//[0-9A-Za-z_\-]{30,})", 1024, Start::kBase64, false, {"1//"},
       kAlnum + "_-", 30},
  };
  return r;
}

// ---- The reading of the rows ----

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isDigit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool begins(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool startOK(std::string_view text, size_t p, Start rule) {
  if (p == 0) return true;
  if (p >= 3 && text[p - 3] == '%' && isHex(text[p - 2]) && isHex(text[p - 1])) return true;
  char c = text[p - 1];
  switch (rule) {
    case Start::kNone:
      return true;
    case Start::kAlnum:
      return !isAlnum(c);
    case Start::kBase64:
      return !isAlnum(c) && c != '+' && c != '/';
  }
  return true;
}

bool sample(std::string v) {
  for (char& c : v) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  for (const char* w : {"xxxx", "your", "example", "sample", "placeholder", "redacted", "dummy", "00000000"}) {
    if (v.find(w) != std::string::npos) return true;
  }
  auto az = [](char c) { return c >= 'a' && c <= 'z'; };
  for (std::string_view w : {"test", "fake"}) {
    for (size_t i = v.find(w); i != std::string::npos; i = v.find(w, i + 1)) {
      if ((i == 0 || !az(v[i - 1])) && (i + w.size() == v.size() || !az(v[i + w.size()]))) return true;
    }
  }
  return false;
}

std::string kindOf(std::string_view v) {
  if (begins(v, std::string("sk-") + "ant-")) return "anthropic_key";
  if (begins(v, "sk-") || begins(v, "rt_")) return "openai_key";
  if (begins(v, "-----BEGIN")) return "private_key";
  if (begins(v, "eyJ")) return "jwt";
  if (begins(v, "AKIA") || begins(v, "ASIA")) return "aws_key";
  if (begins(v, "gh") || begins(v, "github_pat_")) return "github_token";
  if (begins(v, "xox")) return "slack_token";
  if (begins(v, "AIza") || begins(v, "ya29.") || begins(v, "1//")) return "google_key";
  return "generic";
}

bool dropped(std::string_view v) {
  bool digit = std::any_of(v.begin(), v.end(), isDigit);
  bool upper = std::any_of(v.begin(), v.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  if (begins(v, "rt_") && !(digit && upper)) return true;
  if (begins(v, "sk-")) {
    std::string_view rest = v.substr(3);
    bool kebab = rest.find('-') != std::string_view::npos &&
                 std::all_of(rest.begin(), rest.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; });
    if (kebab) return true;
  }
  return false;
}

using Found = std::vector<std::pair<std::string, std::string>>;

// What the prefix rows report for the text, row by row in table order.
Found reading(std::string_view text) {
  static const auto compiled = [] {
    std::vector<std::unique_ptr<RE2>> out;
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    for (const Row& r : rows()) {
      out.push_back(std::make_unique<RE2>(r.pattern, o));
      EXPECT_TRUE(out.back()->ok()) << r.pattern;
    }
    return out;
  }();
  Found out;
  std::set<std::string> seen;
  for (size_t i = 0; i < rows().size(); ++i) {
    const Row& r = rows()[i];
    bool pem = r.prefix == "-----BEGIN", jwt = r.prefix == "eyJ";
    size_t resume = 0;
    for (size_t p = text.find(r.prefix); p != std::string_view::npos; p = text.find(r.prefix, p + 1)) {
      if (p < resume) continue;
      std::string_view w = text.substr(p, r.window);
      // A block that does not match skips nothing: a certificate's window
      // would otherwise hide the private key that follows it in one file.
      if (pem) {
        size_t e = w.find("-----END");
        if (e == std::string_view::npos) continue;
        w = w.substr(0, std::min(w.size(), e + 64));
      }
      re2::StringPiece m;
      if (!compiled[i]->Match(re2::StringPiece(w.data(), w.size()), 0, w.size(), RE2::ANCHOR_START, &m, 1)) {
        if (jwt) {
          size_t n = 0;
          while (n < w.size() && (isAlnum(w[n]) || w[n] == '-' || w[n] == '_')) ++n;
          resume = p + n;
        }
        continue;
      }
      std::string v(m.data(), m.size());
      resume = p + v.size();
      if (!startOK(text, p, r.start)) continue;
      size_t end = p + v.size();
      if (r.alnumAfter && end < text.size() && isAlnum(text[end])) continue;
      if (dropped(v) || (!pem && sample(v))) continue;
      if (seen.insert(v).second) out.emplace_back(kindOf(v), v);
    }
  }
  return out;
}

// ---- Generated texts ----

// n bytes of the alphabet: letters only at even places (upper and lower case
// in turn), so no sample word, no second prefix and no authorization word
// can form, and a digit second, so refresh tokens have their shape.
std::string body(const std::string& alphabet, size_t n, std::mt19937& rng) {
  std::string letters, others;
  for (char c : alphabet) (isAlnum(c) && !isDigit(c) ? letters : others) += c;
  std::string upper, lower;
  for (char c : letters) (c <= 'Z' ? upper : lower) += c;
  std::string digits;
  for (char c : others) {
    if (isDigit(c)) digits += c;
  }
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    const std::string& from = i % 2 == 1 ? (i == 1 ? digits : others)
                              : (i % 4 == 0 && !upper.empty()) || lower.empty() ? upper
                                                                                 : lower;
    s += from[rng() % from.size()];
  }
  return s;
}

struct Case {
  std::string text;
  std::string how;
};

std::string show(const Found& f) {
  std::string s = "[";
  for (const auto& [kind, value] : f) s += " " + kind + ":" + std::to_string(value.size()) + "B";
  return s + " ]";
}

void expectSame(const std::vector<Case>& cases) {
  int failures = 0;
  for (const Case& c : cases) {
    std::vector<Match> got = Find(c.text);
    Found have;
    for (const Match& m : got) have.emplace_back(m.Kind, m.Value);
    Found want = reading(c.text);
    if (have != want && ++failures <= 12) {
      ADD_FAILURE() << c.how << ": detector " << show(have) << ", reading " << show(want);
    }
  }
  EXPECT_EQ(failures, 0) << "of " << cases.size() << " texts";
}

TEST(Rows, LengthsAndBoundariesAgreeWithTheirReading) {
  std::mt19937 rng(20240611);
  const std::vector<std::string> leads = {"", " ", "a", "Z", "7", "_", "+", "/", "%2F", "%g1", "\n"};
  const std::vector<std::string> tails = {"", " ", "~", "Z", "9", "_", "-", ".", "\x80"};
  const std::string foreign = " ~./-_=!\x80";
  std::vector<Case> cases;
  size_t hits = 0;
  for (const Row& r : rows()) {
    if (r.heads.empty()) continue;  // the two structured rows follow
    for (const std::string& head : r.heads) {
      std::set<size_t> lengths;
      for (size_t n = 0; n <= r.least + 2; ++n) lengths.insert(n);
      if (r.exact) lengths.insert({r.exact + 1, r.exact + 2});
      for (size_t n : {r.window - head.size() - 1, r.window - head.size(), r.window - head.size() + 1}) {
        lengths.insert(n);
      }
      for (int i = 0; i < 3; ++i) lengths.insert(r.least + rng() % (r.window - r.least));
      for (size_t n : lengths) {
        std::string b = body(r.body, n, rng);
        std::string how = std::string(r.name) + " " + head + " +" + std::to_string(n);
        for (const std::string& lead : leads) {
          cases.push_back({lead + head + b + " ", how + " lead '" + lead + "'"});
        }
        for (const std::string& tail : tails) {
          cases.push_back({" " + head + b + tail, how + " tail '" + tail + "'"});
        }
        // A foreign byte cuts the run short at the places that decide.
        if (n >= r.least && n <= r.least + 2) {
          for (size_t at : {size_t{0}, r.least - 1, r.least, n - 1}) {
            if (at >= n) continue;
            for (char f : foreign) {
              if (r.body.find(f) != std::string::npos) continue;
              std::string cut = b;
              cut[at] = f;
              cases.push_back({" " + head + cut + " ", how + " byte " + std::to_string(f) + " at " +
                                                          std::to_string(at)});
            }
          }
        }
      }
    }
  }
  for (const Case& c : cases) hits += !reading(c.text).empty();
  // Both outcomes are well represented, or the table proves little.
  EXPECT_GT(hits, cases.size() / 4);
  EXPECT_LT(hits, cases.size() * 3 / 4);
  expectSame(cases);
}

TEST(Rows, WebTokensAgreeWithTheirReading) {
  std::mt19937 rng(7);
  const std::string cls = kAlnum + "_-";
  std::vector<Case> cases;
  auto add = [&](size_t a, size_t b, size_t c, const std::string& lead, const std::string& tail) {
    std::string t = lead + "eyJ" + body(cls, a, rng) + "." + body(cls, b, rng) + "." + body(cls, c, rng) + tail;
    cases.push_back({t, "jwt " + std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c) +
                            " lead '" + lead + "' tail '" + tail + "'"});
  };
  for (size_t a = 6; a <= 10; ++a) {
    for (size_t b = 6; b <= 10; ++b) {
      for (size_t c = 0; c <= 2; ++c) add(a, b, c, " ", " ");
    }
  }
  for (const char* lead : {"", "a", "7", "_", "%3D", "."}) add(8, 8, 4, lead, "");
  for (const char* tail : {".", "..", ".x", "~"}) add(8, 8, 4, " ", tail);
  // The window ends inside each part in turn.
  const size_t w = 8192 - 3;
  for (long d : {-1L, 0L, 1L}) {
    add(w - 20 + d, 8, 4, "", "");
    add(w - 30, 28 + d, 4, "", "");
    add(8, w - 18 + d, 4, "", " ");
    add(8, 8, w - 18 + d, "", "");
  }
  expectSame(cases);
}

TEST(Rows, PrivateKeyBlocksAgreeWithTheirReading) {
  std::mt19937 rng(11);
  std::vector<Case> cases;
  auto block = [&](const std::string& begin, const std::string& end, size_t size, const std::string& inside) {
    std::string head = "-----BEGIN " + begin + "-----\n", foot = "\n-----END " + end + "-----";
    size_t fill = size > head.size() + foot.size() + inside.size() ? size - head.size() - foot.size() - inside.size()
                                                                   : 0;
    std::string b = body(kAlnum, fill, rng);
    for (size_t i = 64; i < b.size(); i += 65) b[i] = '\n';
    return head + inside + b + foot;
  };
  const std::vector<std::pair<std::string, std::string>> labels = {
      {"RSA PRIVATE KEY", "RSA PRIVATE KEY"},
      {"PRIVATE KEY", "PRIVATE KEY"},
      {"ENCRYPTED PRIVATE KEY", "EC PRIVATE KEY"},
      {"OPENSSH PRIVATE KEY", "OPENSSH PRIVATE KEY"},
      {"PUBLIC KEY", "PUBLIC KEY"},
      {"rsa PRIVATE KEY", "RSA PRIVATE KEY"},
      {"RSA PRIVATE KEY", "RSA PRIVATE KEY2"},
      {std::string(40, 'Q') + " PRIVATE KEY", "PRIVATE KEY"},
      // End boundaries of 64 and 65 bytes: the window ends 64 bytes past
      // where the first one begins.
      {"PRIVATE KEY", std::string(38, 'Q') + " PRIVATE KEY"},
      {"PRIVATE KEY", std::string(39, 'Q') + " PRIVATE KEY"},
      {"PRIVATE KEY", std::string(60, 'Q') + " PRIVATE KEY"},
  };
  for (const auto& [begin, end] : labels) {
    for (size_t size : {size_t{200}, size_t{32767}, size_t{32768}, size_t{32769}}) {
      for (const char* lead : {"", "x", "key: |\n"}) {
        cases.push_back({lead + block(begin, end, size, "") + "\n",
                         "pem '" + begin + "'/'" + end + "' " + std::to_string(size) + " lead '" + lead + "'"});
      }
    }
  }
  // An end boundary of another label first: the block must end within 64
  // bytes of it.
  for (size_t gap : {size_t{10}, size_t{30}, size_t{40}, size_t{200}}) {
    std::string other = "-----END CERTIFICATE-----\n" + std::string(gap, 'Q') + "\n";
    std::string t = "-----BEGIN PRIVATE KEY-----\n" + other + "-----END PRIVATE KEY-----";
    cases.push_back({t, "pem after another end boundary, gap " + std::to_string(gap)});
  }
  // A second begin boundary inside the window of a first one, and a
  // certificate followed by its key.
  for (const char* first : {"-----BEGIN X\n", "-----BEGIN PUBLIC KEY-----\n", "-----BEGIN RSA PRIVATE KEY-----\n",
                            "-----BEGIN CERTIFICATE-----\nQ1\n-----END CERTIFICATE-----\n"}) {
    cases.push_back({first + block("RSA PRIVATE KEY", "RSA PRIVATE KEY", 300, ""), std::string("pem after ") + first});
  }
  expectSame(cases);
}


// The query rule against its pattern, applied as written: a 1024-byte window
// from every "?" and then every "&", each separator with its own resume
// position, and the value's tests. Texts hold parameters only, so no other
// rule reports anything.
Found queryReading(std::string_view text) {
  static const auto compiled = [] {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    return std::make_pair(
        std::make_unique<RE2>(
            R"((?i)[?&](?:key|api_key|apikey|token|access_token|auth|sig|signature|X-Amz-Signature|X-Amz-Credential)=([^&\s"'#]+))",
            o),
        std::make_unique<RE2>(
            R"((?:[A-Z][A-Z0-9_\-]*|<[^>]*>?|\{[^}]*\}?|\$\{?[A-Za-z_]+\}?|x{3,}|\.{3}|\*+))", o));
  }();
  Found out;
  std::set<std::string> seen;
  for (char sep : {'?', '&'}) {
    size_t resume = 0;
    for (size_t p = text.find(sep); p != std::string_view::npos; p = text.find(sep, p + 1)) {
      if (p < resume) continue;
      std::string_view w = text.substr(p, 1024);
      re2::StringPiece g[2];
      if (!compiled.first->Match(re2::StringPiece(w.data(), w.size()), 0, w.size(), RE2::ANCHOR_START, g, 2)) {
        continue;
      }
      resume = p + g[0].size();
      std::string v(g[1].data(), g[1].size());
      if (v.size() < 16 || std::none_of(v.begin(), v.end(), isDigit) || sample(v) ||
          RE2::FullMatch(v, *compiled.second)) {
        continue;
      }
      if (seen.insert(v).second) out.emplace_back("generic", v);
    }
  }
  return out;
}

TEST(Rows, QueryValuesAgreeWithTheirReading) {
  std::mt19937 rng(13);
  std::vector<Case> cases;
  const std::string names[] = {"key", "API_KEY", "apiKey", "Token", "access_token", "auth", "SIG", "signature",
                               "x-amz-signature", "X-Amz-Credential", "keys", "ke", "x_amz_signature", "tokens"};
  // Every byte the value stops at, and some it does not.
  const std::string stops[] = {"&", "\"", "'", "#", " ", "\t", "\n", "\r", "\f", "\v", std::string(1, '\0'),
                               "\xff", "?", "=", ";", "%", ""};
  for (const std::string& name : names) {
    for (size_t n : {size_t{15}, size_t{16}, size_t{40}}) {
      for (const std::string& stop : stops) {
        std::string t = "GET /x?" + name + "=" + body(kAlnum, n, rng) + stop + "&auth=" + body(kAlnum, 20, rng);
        cases.push_back({t, "query " + name + " " + std::to_string(n) + " stop " + std::to_string(stop[0])});
      }
    }
  }
  // The window ends in the value, at its end and just after it.
  for (long d : {-2L, -1L, 0L, 1L, 2L}) {
    for (const char* name : {"key", "X-Amz-Credential"}) {
      const size_t n = 1024 - 2 - std::string(name).size() + d;
      cases.push_back({std::string("?") + name + "=" + body(kAlnum, n, rng) + "&token=" + body(kAlnum, 30, rng),
                       "query at the window's end " + std::to_string(d) + " " + name});
    }
  }
  // Separators inside values and one after another, no value, placeholders
  // and samples, and the same value twice.
  const std::string v = body(kAlnum, 24, rng);
  for (std::string t : {"?key=" + v + "?token=" + v + "1", "??key=" + v, "&&key=" + v, "?key=&token=" + v,
                        "?key==" + v, "?key=" + v + "&key=" + v, "&key=" + v + "?sig=" + v + "2",
                        "&key=" + v + "&token=" + v + "3",
                        std::string("?key=ABCDEFGH12345678XY"), std::string("?key=<your-key-1234567890>"),
                        "?token=" + v.substr(0, 8) + "test" + v.substr(0, 8) + "&token=" + v + "example",
                        "?auth=" + v + "\xc3\xa9" + v}) {
    cases.push_back({t, "query '" + t.substr(0, 12) + "'"});
  }
  int failures = 0;
  for (const Case& c : cases) {
    Found have;
    for (const Match& m : Find(c.text)) have.emplace_back(m.Kind, m.Value);
    if (have != queryReading(c.text) && ++failures <= 12) {
      ADD_FAILURE() << c.how << ": detector " << show(have) << ", reading " << show(queryReading(c.text));
    }
  }
  EXPECT_EQ(failures, 0) << "of " << cases.size() << " texts";
}

// The sample words against their reading: each word in lower, upper and
// mixed case, whole and cut short, at the start, inside and at the end of
// a query value and of an OpenAI key, with letters, digits and other bytes
// on either side.
TEST(Rows, SampleWordsAgreeWithTheirReading) {
  const std::string words[] = {"xxxx",     "your",  "example",  "sample", "placeholder",
                               "redacted", "dummy", "00000000", "test",   "fake"};
  const std::string sides[] = {"", "a", "Q", "7", "-", "\xc3\xa9"};
  const std::string fill = "2k4m6p8r3n5v";
  std::vector<Case> cases;
  for (const std::string& word : words) {
    for (int how = 0; how < 3; ++how) {
      std::string w = word;
      for (size_t i = 0; i < w.size(); ++i) {
        if (how == 1 || (how == 2 && i % 2 == 1)) w[i] = static_cast<char>(w[i] >= 'a' && w[i] <= 'z' ? w[i] - 32 : w[i]);
      }
      for (const std::string& form : {w, w.substr(0, w.size() - 1), w.substr(1)}) {
        for (const std::string& before : sides) {
          for (const std::string& after : sides) {
            for (int place = 0; place < 3; ++place) {
              const std::string v =
                  (place == 0 ? "" : fill) + before + form + after + (place == 2 ? "" : fill);
              const std::string how_ = "'" + v + "'";
              cases.push_back({"?token=" + v + "&x", "query " + how_});
              cases.push_back({"sk-" + v + " ", "key " + how_});
            }
          }
        }
      }
    }
  }
  int failures = 0;
  for (const Case& c : cases) {
    Found have;
    for (const Match& m : Find(c.text)) have.emplace_back(m.Kind, m.Value);
    const Found want = c.text[0] == '?' ? queryReading(c.text) : reading(c.text);
    if (have != want && ++failures <= 12) {
      ADD_FAILURE() << c.how << ": detector " << show(have) << ", reading " << show(want);
    }
  }
  EXPECT_EQ(failures, 0) << "of " << cases.size() << " texts";
}

}  // namespace
}  // namespace secrets
