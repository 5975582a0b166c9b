// The key detector. One pass over the text finds the candidate positions of
// every rule (a two-byte filter, then the needle itself); each rule then
// looks at a window that ends where its pattern can no longer match, so the
// work stays linear in the text however hostile it is. Rules keep their own
// resume positions, and the raw matches are put back into rule order before
// duplicates are dropped, so the result is that of running the rules one
// after another.
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "internal/cryptox/cryptox.h"
#include "internal/format/format.h"
#include "internal/secrets/secrets.h"

namespace secrets {
namespace {

// ---- Patterns, compiled on first use ----

// Every pattern runs in Latin-1 mode: a byte is a character, invalid UTF-8
// is matched byte by byte, and (?i) folds ASCII letters only.
struct Pattern {
  const char* src;
  std::once_flag once{};
  const RE2* re = nullptr;
};

const RE2& compiled(Pattern& p) {
  std::call_once(p.once, [&p] {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_log_errors(false);
    p.re = new RE2(p.src, o);  // kept for the life of the process
  });
  return *p.re;
}

#ifdef TOLVANE_TEST_HOOKS
std::atomic<uint64_t> bytes_matched{0};
#endif

// Applies the pattern to the window as a text of its own, anchored at its
// first byte. groups[0] is the whole match.
bool matchAt(Pattern& p, std::string_view window, re2::StringPiece* groups, int ngroups) {
#ifdef TOLVANE_TEST_HOOKS
  bytes_matched.fetch_add(window.size(), std::memory_order_relaxed);
#endif
  re2::StringPiece text(window.data(), window.size());
  return compiled(p).Match(text, 0, text.size(), RE2::ANCHOR_START, groups, ngroups);
}

// Counted repeats ({16,}, {35}, {1,256}) cost a compile that the hook pays
// on every start, so the patterns say "+" and the code checks the lengths
// before a window reaches them: every run ends at a byte its class excludes
// or where the window was cut, so both readings match the same text.
constinit Pattern kOpenAI{R"(sk-[A-Za-z0-9_\-]+)"};
constinit Pattern kRefresh{R"(rt_[A-Za-z0-9_\-.]+)"};
constinit Pattern kPEM{
    R"(-----BEGIN [A-Z ]*PRIVATE KEY-----(?s:.*?)-----END [A-Z ]*PRIVATE KEY-----)"};
constinit Pattern kJWT{R"(eyJ[A-Za-z0-9_\-]+\.[A-Za-z0-9_\-]+\.[A-Za-z0-9_\-]+)"};
constinit Pattern kAWSLong{R"(AKIA[0-9A-Z]+)"};
constinit Pattern kAWSTemp{R"(ASIA[0-9A-Z]+)"};
constinit Pattern kGitHub{R"(gh[pousr]_[A-Za-z0-9]+)"};
constinit Pattern kGitHubPAT{R"(github_pat_[A-Za-z0-9_]+)"};
constinit Pattern kStripe{R"(sk_live_[A-Za-z0-9]+)"};
constinit Pattern kStripeRestricted{R"(rk_live_[A-Za-z0-9]+)"};
constinit Pattern kSlack{R"(xox[baprs]-[A-Za-z0-9\-]+)"};
constinit Pattern kGoogleAPI{R"(AIza[0-9A-Za-z_\-]+)"};
constinit Pattern kGoogleAccess{R"(ya29\.[0-9A-Za-z_\-]+)"};
constinit Pattern kGoogleRefresh{R"(1//[0-9A-Za-z_\-]+)"};
constinit Pattern kWebhook{R"(https://hooks\.slack\.com/services/[A-Za-z0-9/]+)"};
constinit Pattern kUserinfo{R"((?i)[a-z][a-z0-9+.\-]*://([^:/\s@]+):([^@/\s]+)@)"};
constinit Pattern kBearer{R"((?i)(?:bearer|basic|token)[ \t]+([A-Za-z0-9._\-+/=]+))"};
constinit Pattern kQuery{
    R"((?i)[?&](?:key|api_key|apikey|token|access_token|auth|sig|signature|X-Amz-Signature|X-Amz-Credential)=([^&\s"'#]+))"};
constinit Pattern kPlaceholder{
    R"((?:[A-Z][A-Z0-9_\-]*|<[^>]*>?|\{[^}]*\}?|\$\{?[A-Za-z_]+\}?|x{3,}|\.{3}|\*+))"};

// ---- Byte classes ----

enum Class : uint8_t {
  kWord = 1,      // A-Z a-z 0-9 _ -
  kWordDot = 2,   // A-Z a-z 0-9 _ - .
  kUpperNum = 4,  // 0-9 A-Z
  kAlnumU = 8,    // A-Z a-z 0-9 _
  kAlnum = 16,    // A-Z a-z 0-9
  kAlnumH = 32,   // A-Z a-z 0-9 -
  kToken = 64,    // A-Z a-z 0-9 . _ - + / =
  kHook = 128,    // A-Z a-z 0-9 /
};

constexpr std::array<uint8_t, 256> makeClasses() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    bool upper = c >= 'A' && c <= 'Z', lower = c >= 'a' && c <= 'z', digit = c >= '0' && c <= '9';
    bool alnum = upper || lower || digit;
    uint8_t v = 0;
    if (alnum || c == '_' || c == '-') v |= kWord;
    if (alnum || c == '_' || c == '-' || c == '.') v |= kWordDot;
    if (upper || digit) v |= kUpperNum;
    if (alnum || c == '_') v |= kAlnumU;
    if (alnum) v |= kAlnum;
    if (alnum || c == '-') v |= kAlnumH;
    if (alnum || c == '.' || c == '_' || c == '-' || c == '+' || c == '/' || c == '=') v |= kToken;
    if (alnum || c == '/') v |= kHook;
    t[c] = v;
  }
  return t;
}
constexpr std::array<uint8_t, 256> kClasses = makeClasses();

bool in(char c, Class cls) { return (kClasses[static_cast<uint8_t>(c)] & cls) != 0; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isAlnum(char c) { return isAlpha(c) || isDigit(c); }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Length of the run of bytes of the class from `from`, at most `cap`.
size_t run(std::string_view t, size_t from, Class cls, size_t cap) {
  size_t i = from, end = std::min(t.size(), from + cap);
  while (i < end && in(t[i], cls)) ++i;
  return i - from;
}

// ---- The vendors' prefixes ----

constexpr std::string_view kAnthropicPrefix = "sk-ant-";
constexpr std::string_view kOpenAIPrefix = "sk-";
constexpr std::string_view kRefreshPrefix = "rt_";
constexpr std::string_view kPEMBegin = "-----BEGIN";
constexpr std::string_view kPEMEnd = "-----END";
constexpr std::string_view kJWTPrefix = "eyJ";
constexpr std::string_view kAWSLongPrefix = "AKIA";
constexpr std::string_view kAWSTempPrefix = "ASIA";
constexpr std::string_view kGitHubStem = "gh";
constexpr std::string_view kGitHubPATPrefix = "github_pat_";
constexpr std::string_view kStripePrefix = "sk_live_";
constexpr std::string_view kStripeRestrictedPrefix = "rk_live_";
constexpr std::string_view kSlackStem = "xox";
constexpr std::string_view kGoogleAPIPrefix = "AIza";
constexpr std::string_view kGoogleAccessPrefix = "ya29.";
constexpr std::string_view kGoogleRefreshPrefix = "1//";
constexpr std::string_view kWebhookStart = "https://hooks.slack.com/services/";

enum class Start { kNone, kAlnum, kBase64 };

struct Row {
  std::string_view prefix;
  Pattern* pattern;
  size_t window;
  Class cls;    // every byte after the prefix that a match can hold
  size_t min;   // fewest such bytes a match needs
  size_t most;  // most such bytes a match can hold (fixed-length keys)
  size_t least = 0;  // fewest bytes of a whole match, when more than prefix + min
};

constexpr size_t kAny = SIZE_MAX;
constexpr size_t kRowCount = 14;
constexpr size_t kPEMRow = 2, kJWTRow = 3;

// Table order is the order of precedence; kinds come from kindOf.
constexpr Row kRows[kRowCount] = {
    {kOpenAIPrefix, &kOpenAI, 1024, kWord, 16, kAny},
    {kRefreshPrefix, &kRefresh, 1024, kWordDot, 24, kAny},
    {kPEMBegin, &kPEM, 32768, kWord, 0, kAny},  // handled apart
    {kJWTPrefix, &kJWT, 8192, kWord, 8, kAny},  // handled apart
    {kAWSLongPrefix, &kAWSLong, 64, kUpperNum, 16, 16},
    {kAWSTempPrefix, &kAWSTemp, 64, kUpperNum, 16, 16},
    // A type letter and "_" come before the 20 letters and digits.
    {kGitHubStem, &kGitHub, 512, kAlnumU, 22, kAny, 24},
    {kGitHubPATPrefix, &kGitHubPAT, 512, kAlnumU, 40, kAny},
    {kStripePrefix, &kStripe, 512, kAlnum, 20, kAny},
    {kStripeRestrictedPrefix, &kStripeRestricted, 512, kAlnum, 20, kAny},
    {kSlackStem, &kSlack, 512, kAlnumH, 12, kAny},
    {kGoogleAPIPrefix, &kGoogleAPI, 64, kWord, 35, 35},
    {kGoogleAccessPrefix, &kGoogleAccess, 4096, kWord, 20, kAny},
    {kGoogleRefreshPrefix, &kGoogleRefresh, 1024, kWord, 30, kAny},
};

constexpr std::string_view kAuthWords[3] = {"bearer", "basic", "token"};

// Steps in the order their reports count.
constexpr int kStepWebhook = kRowCount;
constexpr int kStepUserinfo = kStepWebhook + 1;
constexpr int kStepAuth = kStepUserinfo + 1;  // + word index
constexpr int kStepQuery = kStepAuth + 3;     // + separator index

// Byte pairs with which some needle begins.
using PairTable = std::array<uint64_t, 1024>;
constexpr void addPair(PairTable& t, unsigned a, unsigned b) {
  unsigned k = a | (b << 8);
  t[k >> 6] |= uint64_t{1} << (k & 63);
}
constexpr PairTable makePairs() {
  PairTable t{};
  for (const Row& r : kRows) addPair(t, static_cast<uint8_t>(r.prefix[0]), static_cast<uint8_t>(r.prefix[1]));
  addPair(t, kPEMEnd[0], kPEMEnd[1]);
  addPair(t, 'h', 't');
  addPair(t, ':', '/');
  for (std::string_view w : kAuthWords) {
    const unsigned a = static_cast<unsigned char>(w[0]), b = static_cast<unsigned char>(w[1]);
    addPair(t, a, b);
    addPair(t, a - 32, b);
    addPair(t, a, b - 32);
    addPair(t, a - 32, b - 32);
  }
  for (unsigned b = 0; b < 256; ++b) {
    addPair(t, '?', b);
    addPair(t, '&', b);
  }
  return t;
}
constexpr PairTable kPairs = makePairs();

// ---- Word sets ----

constexpr std::string_view kSampleWords[] = {"xxxx",   "your",     "example", "sample",
                                             "placeholder", "redacted", "dummy", "00000000"};
constexpr std::string_view kSampleWholeWords[] = {"test", "fake"};
constexpr std::string_view kPlaceholderPasswords[] = {"password", "pass", "passwd",   "secret",
                                                      "postgres", "root", "admin",    "changeme",
                                                      "example",  "test"};
constexpr std::string_view kHistoryNames[] = {
    ".bash_history",   ".zsh_history",       ".sh_history",    "fish_history",
    ".history",        ".python_history",    ".node_repl_history", ".psql_history",
    ".mysql_history",  ".sqlite_history",    ".irb_history",   ".lesshst",
    "ConsoleHost_history.txt"};
constexpr std::string_view kConfigExtensions[] = {".json", ".toml", ".yaml",  ".yml",        ".ini",
                                                  ".cfg",  ".conf", ".plist", ".properties", ".xml"};

template <size_t N>
bool among(std::string_view s, const std::string_view (&set)[N]) {
  return std::find(std::begin(set), std::end(set), s) != std::end(set);
}

// ---- The rules' tests ----

const char* kindOf(std::string_view v) {
  if (format::HasPrefix(v, kAnthropicPrefix)) return "anthropic_key";
  if (format::HasPrefix(v, kOpenAIPrefix) || format::HasPrefix(v, kRefreshPrefix)) return "openai_key";
  if (format::HasPrefix(v, kPEMBegin)) return "private_key";
  if (format::HasPrefix(v, kJWTPrefix)) return "jwt";
  if (format::HasPrefix(v, kAWSLongPrefix) || format::HasPrefix(v, kAWSTempPrefix)) return "aws_key";
  if (format::HasPrefix(v, kGitHubStem) || format::HasPrefix(v, kGitHubPATPrefix)) return "github_token";
  if (format::HasPrefix(v, kSlackStem)) return "slack_token";
  if (format::HasPrefix(v, kGoogleAPIPrefix) || format::HasPrefix(v, kGoogleAccessPrefix) ||
      format::HasPrefix(v, kGoogleRefreshPrefix)) {
    return "google_key";
  }
  return "generic";
}

bool wordStart(std::string_view t, size_t p, std::string_view v) {
  if (p == 0) return true;
  if (p >= 3 && t[p - 3] == '%' && isHex(t[p - 2]) && isHex(t[p - 1])) return true;
  char c = t[p - 1];
  if (format::HasPrefix(v, kGoogleRefreshPrefix) || format::HasPrefix(v, kGoogleAPIPrefix)) {
    return !(isAlnum(c) || c == '+' || c == '/');
  }
  if (format::HasPrefix(v, kOpenAIPrefix) || format::HasPrefix(v, kRefreshPrefix) || format::HasPrefix(v, kJWTPrefix) ||
      format::HasPrefix(v, kAWSLongPrefix) || format::HasPrefix(v, kAWSTempPrefix)) {
    return !isAlnum(c);
  }
  return true;
}

bool wordEnd(std::string_view t, size_t end, std::string_view v) {
  if (!format::HasPrefix(v, kAWSLongPrefix) && !format::HasPrefix(v, kAWSTempPrefix)) return true;
  return end >= t.size() || !isAlnum(t[end]);
}

bool rtShaped(std::string_view v) {
  bool digit = false, upper = false;
  for (char c : v) {
    digit |= isDigit(c);
    upper |= c >= 'A' && c <= 'Z';
  }
  return digit && upper;
}

bool kebabName(std::string_view v) {
  if (!format::HasPrefix(v, kOpenAIPrefix)) return false;
  std::string_view rest = v.substr(kOpenAIPrefix.size());
  if (rest.find('-') == std::string_view::npos) return false;
  return std::all_of(rest.begin(), rest.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; });
}

bool basicCredential(std::string_view v) {
  auto [dec, err] = cryptox::Base64Decode(v);
  if (err) {
    std::string_view trimmed = v;
    while (!trimmed.empty() && trimmed.back() == '=') trimmed.remove_suffix(1);
    auto [raw, rerr] = cryptox::Base64RawStdDecode(trimmed);
    if (rerr) return false;
    dec = std::move(raw);
  }
  return dec.find(':') != std::string::npos;
}

// For each byte, the sample words (kSampleWords, then kSampleWholeWords)
// whose first letter it is in either case.
constexpr std::array<uint16_t, 256> makeSampleStarts() {
  std::array<uint16_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    const char l = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c);
    uint16_t bit = 1;
    for (std::string_view w : kSampleWords) {
      if (w[0] == l) t[c] |= bit;
      bit <<= 1;
    }
    for (std::string_view w : kSampleWholeWords) {
      if (w[0] == l) t[c] |= bit;
      bit <<= 1;
    }
  }
  return t;
}
constexpr std::array<uint16_t, 256> kSampleStarts = makeSampleStarts();

// The byte pairs, in any case, with which some sample word begins (every
// one is at least four bytes long).
constexpr PairTable makeSamplePairs() {
  PairTable t{};
  auto cases = [](char c) {
    return c >= 'a' && c <= 'z' ? std::array<unsigned, 2>{static_cast<unsigned char>(c), static_cast<unsigned>(c - 32)}
                                : std::array<unsigned, 2>{static_cast<unsigned char>(c), static_cast<unsigned char>(c)};
  };
  auto add = [&](std::string_view w) {
    for (unsigned a : cases(w[0])) {
      for (unsigned b : cases(w[1])) addPair(t, a, b);
    }
  };
  for (std::string_view w : kSampleWords) add(w);
  for (std::string_view w : kSampleWholeWords) add(w);
  return t;
}
constexpr PairTable kSamplePairs = makeSamplePairs();

// Whether the lower-case word stands at `at` in v, in any case.
bool foldedAt(std::string_view v, size_t at, std::string_view w) {
  if (at + w.size() > v.size()) return false;
  for (size_t i = 0; i < w.size(); ++i) {
    if (lowerASCII(v[at + i]) != w[i]) return false;
  }
  return true;
}

// One pass over the value, in any case: a sample word anywhere, or a whole
// sample word (no letter a-z, in any case, on either side). A long query
// value is read once, never copied.
bool sample(std::string_view v) {
  auto letter = [&](size_t i) {
    const char c = lowerASCII(v[i]);
    return c >= 'a' && c <= 'z';
  };
  const auto* b = reinterpret_cast<const unsigned char*>(v.data());
  for (size_t at = 0; at + 1 < v.size(); ++at) {
    // Most byte pairs begin no sample word.
    const unsigned k = b[at] | (unsigned{b[at + 1]} << 8);
    if (((kSamplePairs[k >> 6] >> (k & 63)) & 1) == 0) continue;
    for (unsigned m = kSampleStarts[static_cast<uint8_t>(v[at])]; m != 0; m &= m - 1) {
      const size_t w = static_cast<size_t>(std::countr_zero(m));
      if (w < std::size(kSampleWords)) {
        if (foldedAt(v, at, kSampleWords[w])) return true;
        continue;
      }
      const std::string_view word = kSampleWholeWords[w - std::size(kSampleWords)];
      if (!foldedAt(v, at, word)) continue;
      const size_t end = at + word.size();
      if ((at == 0 || !letter(at - 1)) && (end == v.size() || !letter(end))) return true;
    }
  }
  return false;
}

bool placeholderShape(std::string_view v) {
#ifdef TOLVANE_TEST_HOOKS
  bytes_matched.fetch_add(v.size(), std::memory_order_relaxed);
#endif
  return RE2::FullMatch(re2::StringPiece(v.data(), v.size()), compiled(kPlaceholder));
}

bool digitIn(std::string_view v) { return std::any_of(v.begin(), v.end(), isDigit); }

// ---- One pass ----

// The steps' count: the prefix rows, the webhook, the userinfo, the three
// authorization words and the two query separators.
constexpr int kSteps = kStepQuery + 2;

// The kind a step reports a value under.
const char* stepKind(int step, std::string_view v) {
  if (step == kStepWebhook) return "slack_token";
  if (step == kStepUserinfo) return "generic";
  return kindOf(v);
}

// A match as a step reported it: its offset in the text and its length in
// one word (a value is never longer than its window, far below 2^24 bytes),
// so a text made of keys costs 8 bytes per key until the keys are handed on.
// Each step keeps its own list; reading them one after another puts the
// matches in rule order, each step's in text order.
class Raws {
 public:
  static constexpr int kLenBits = 24;
  void add(int step, size_t pos, size_t len) { by_[step].push_back((uint64_t{pos} << kLenBits) | len); }
  size_t size() const {
    size_t n = 0;
    for (const auto& d : by_) n += d.size();
    return n;
  }
  // The matches in rule order, each with its place in that order.
  template <class F>
  void each(std::string_view t, F&& f) const {
    size_t rank = 0;
    for (int step = 0; step < kSteps; ++step) {
      for (uint64_t r : by_[step]) f(step, value(t, r), rank++);
    }
  }
  // The value of the match at that place in rule order.
  std::string_view at(std::string_view t, size_t rank) const {
    int step = 0;
    while (rank >= by_[step].size()) rank -= by_[step++].size();
    return value(t, by_[step][rank]);
  }

 private:
  static std::string_view value(std::string_view t, uint64_t r) {
    return t.substr(r >> kLenBits, r & ((uint64_t{1} << kLenBits) - 1));
  }
  std::deque<uint64_t> by_[kSteps];
};

class Finder {
 public:
  explicit Finder(std::string_view t) : t_(t) {}

  Raws Run() {
    const size_t n = t_.size();
    if (n < 2) return {};
    const auto* b = reinterpret_cast<const unsigned char*>(t_.data());
    for (size_t i = 0; i + 1 < n; ++i) {
      unsigned k = b[i] | (unsigned{b[i + 1]} << 8);
      if ((kPairs[k >> 6] >> (k & 63)) & 1) candidate(i);
    }
    return std::move(raw_);
  }

 private:
  bool at(size_t p, std::string_view needle) const { return t_.substr(p, needle.size()) == needle; }

  void candidate(size_t p) {
    switch (t_[p]) {
      case 's':
        row(0, p);
        row(8, p);
        break;
      case 'r':
        row(1, p);
        row(9, p);
        break;
      case '-':
        if (at(p, kPEMBegin)) pem(p);
        break;
      case 'e':
        if (at(p, kJWTPrefix)) jwt(p);
        break;
      case 'A':
        row(4, p);
        row(5, p);
        row(11, p);
        break;
      case 'g':
        row(6, p);
        row(7, p);
        break;
      case 'x':
        row(10, p);
        break;
      case 'y':
        row(12, p);
        break;
      case '1':
        row(13, p);
        break;
      case 'h':
        if (at(p, kWebhookStart)) webhook(p);
        break;
      case ':':
        if (at(p, "://")) userinfo(p);
        break;
      case '?':
        query(0, p);
        break;
      case '&':
        query(1, p);
        break;
      default:
        break;
    }
    // The authorization words in any case; 'b' and 't' also begin no prefix.
    char c = lowerASCII(t_[p]);
    if (c == 'b' || c == 't') {
      for (int w = 0; w < 3; ++w) {
        if (wordAt(p, kAuthWords[w])) auth(w, p);
      }
    }
  }

  bool wordAt(size_t p, std::string_view w) const {
    if (p + w.size() > t_.size()) return false;
    for (size_t i = 0; i < w.size(); ++i) {
      if (lowerASCII(t_[p + i]) != w[i]) return false;
    }
    return true;
  }

  std::string_view window(size_t p, size_t len) const { return t_.substr(p, std::min(len, t_.size() - p)); }

  // The kind follows from the step and the value (stepKind).
  void report(int step, size_t, std::string_view v) {
    if (!v.empty()) raw_.add(step, static_cast<size_t>(v.data() - t_.data()), v.size());
  }

  // The checks every prefix row but the PEM row applies to a match.
  void keep(int r, size_t p, std::string_view m, bool sample_applies) {
    if (!wordStart(t_, p, m) || !wordEnd(t_, p + m.size(), m)) return;
    if (format::HasPrefix(m, kRefreshPrefix) && !rtShaped(m)) return;
    if (kebabName(m)) return;
    if (sample_applies && sample(m)) return;
    report(r, p, m);
  }

  void row(int r, size_t p) {
    const Row& row = kRows[r];
    if (p < resume_[r] || !at(p, row.prefix)) return;
    size_t lim = std::min(row.window - row.prefix.size(), row.most);
    size_t len = run(t_, p + row.prefix.size(), row.cls, lim);
    if (len < row.min) return;
    // Every row but the GitHub stem's matches its whole run, so a match the
    // word tests would drop is known before the pattern runs.
    if (row.least == 0) {
      size_t end = p + row.prefix.size() + len;
      if (!wordStart(t_, p, row.prefix) || !wordEnd(t_, end, row.prefix)) {
        resume_[r] = end;
        return;
      }
    }
    re2::StringPiece m;
    if (!matchAt(*row.pattern, window(p, row.prefix.size() + len), &m, 1) || m.size() < row.least) return;
    resume_[r] = p + m.size();
    keep(r, p, std::string_view(m.data(), m.size()), true);
  }

  // Three dot-separated runs; the window ends where the third one does.
  void jwt(size_t p) {
    const Row& row = kRows[kJWTRow];
    if (p < resume_[kJWTRow]) return;
    size_t lim = std::min(t_.size(), p + row.window);
    size_t e1 = p + run(t_, p, kWord, lim - p);
    size_t end = e1;
    bool shaped = e1 - p >= kJWTPrefix.size() + 8;
    if (shaped && e1 < lim && t_[e1] == '.') {
      size_t e2 = e1 + 1 + run(t_, e1 + 1, kWord, lim - e1 - 1);
      shaped = e2 - e1 - 1 >= 8 && e2 < lim && t_[e2] == '.';
      if (shaped) end = e2 + 1 + run(t_, e2 + 1, kWord, lim - e2 - 1);
      shaped = shaped && end > e2 + 1;
    } else {
      shaped = false;
    }
    re2::StringPiece m;
    if (!shaped || !matchAt(kJWT, t_.substr(p, end - p), &m, 1)) {
      resume_[kJWTRow] = e1;  // the run at the window's start
      return;
    }
    resume_[kJWTRow] = p + m.size();
    keep(kJWTRow, p, std::string_view(m.data(), m.size()), true);
  }

  // The end of a "[A-Z ]*PRIVATE KEY-----" label that starts at `from`, or 0.
  size_t privateLabelEnd(size_t from, size_t lim) const {
    static constexpr std::string_view kTail = "PRIVATE KEY-----";
    size_t i = from;
    while (i < lim && ((t_[i] >= 'A' && t_[i] <= 'Z') || t_[i] == ' ')) ++i;
    // The run stops at the first "-"; the label's tail ends it.
    if (i < kTail.size() - 5 + from || i + 5 > lim) return 0;
    if (t_.substr(i - (kTail.size() - 5), kTail.size()) != kTail) return 0;
    return i + 5;
  }

  // Where "-----END" next occurs at or after `from`, or npos. memmem, where
  // find would stop at every "-" of a text full of dashes.
  size_t findEnd(size_t from) const {
    if (from >= t_.size()) return std::string_view::npos;
    const void* hit = ::memmem(t_.data() + from, t_.size() - from, kPEMEnd.data(), kPEMEnd.size());
    return hit == nullptr ? std::string_view::npos : static_cast<size_t>(static_cast<const char*>(hit) - t_.data());
  }

  // The first "-----END" at or after `from` (n when none). Forward only.
  size_t nextEnd(size_t from) {
    if (end_any_ == kUnset || end_any_ < from) {
      size_t e = findEnd(from);
      end_any_ = e == std::string_view::npos ? t_.size() : e;
    }
    return end_any_;
  }

  // The first end boundary of the private-key form at or after `from`,
  // with where its line ends. Forward only; each "-----END" is read once.
  std::pair<size_t, size_t> nextPrivateEnd(size_t from) {
    if (end_priv_ != kUnset && end_priv_ >= from) return {end_priv_, end_priv_stop_};
    size_t f = from;
    for (;;) {
      size_t e = findEnd(f);
      if (e == std::string_view::npos) {
        end_priv_ = end_priv_stop_ = t_.size();
        return {end_priv_, end_priv_};
      }
      size_t after = e + kPEMEnd.size();
      if (after < t_.size() && t_[after] == ' ') {
        if (size_t stop = privateLabelEnd(after + 1, t_.size())) {
          end_priv_ = e;
          end_priv_stop_ = stop;
          return {e, stop};
        }
      }
      f = e + 1;
    }
  }

  void pem(size_t p) {
    if (p < resume_[kPEMRow]) return;
    const size_t n = t_.size();
    size_t lim = std::min(n, p + kRows[kPEMRow].window);
    // The begin line: "-----BEGIN " and a private-key label.
    size_t begin_end = 0;
    size_t after = p + kPEMBegin.size();
    if (after < lim && t_[after] == ' ') begin_end = privateLabelEnd(after + 1, lim);
    resume_[kPEMRow] = begin_end ? begin_end : after;
    // The window ends 64 bytes past the first end boundary inside it.
    size_t e = nextEnd(p);
    if (e == n || e + kPEMEnd.size() > lim) return;
    lim = std::min(lim, e + 64);
    if (!begin_end) return;
    auto [q, stop] = nextPrivateEnd(begin_end);
    if (q == n || stop > lim) return;
    re2::StringPiece m;
    if (!matchAt(kPEM, t_.substr(p, lim - p), &m, 1)) return;
    resume_[kPEMRow] = p + m.size();
    report(kPEMRow, p, std::string_view(m.data(), m.size()));
  }

  void webhook(size_t p) {
    size_t len = run(t_, p + kWebhookStart.size(), kHook, 4096 - kWebhookStart.size());
    if (len == 0) return;
    re2::StringPiece m;
    if (matchAt(kWebhook, window(p, kWebhookStart.size() + len), &m, 1)) {
      report(kStepWebhook, p, std::string_view(m.data(), m.size()));
    }
  }

  void userinfo(size_t q) {
    size_t s = q;
    while (s > 0 && q - s < 31) {
      char c = t_[s - 1];
      if (!(isAlnum(c) || c == '+' || c == '-' || c == '.')) break;
      --s;
    }
    while (s < q && !isAlpha(t_[s])) ++s;
    if (s == q) return;
    const size_t n = t_.size(), lim = std::min(n, s + 1024);
    size_t u = q + 3, ue = u;
    while (ue < lim && ue - u <= 256 && t_[ue] != ':' && t_[ue] != '/' && t_[ue] != '@' && !isSpace(t_[ue])) ++ue;
    if (ue == u || ue - u > 256 || ue >= lim || t_[ue] != ':') return;
    size_t w = ue + 1, we = w;
    while (we < lim && we - w <= 256 && t_[we] != '@' && t_[we] != '/' && !isSpace(t_[we])) ++we;
    if (we == w || we - w > 256 || we >= lim || t_[we] != '@') return;
    re2::StringPiece g[3];
    if (!matchAt(kUserinfo, t_.substr(s, we + 1 - s), g, 3)) return;
    std::string_view user(g[1].data(), g[1].size()), pass(g[2].data(), g[2].size());
    if (placeholderShape(pass) || among(format::Lower(pass), kPlaceholderPasswords) ||
        format::EqualFold(pass, user) || pass[0] == '$' || pass[0] == '%' || sample(pass)) {
      return;
    }
    report(kStepUserinfo, s, pass);
  }

  void auth(int w, size_t p) {
    if (p > 0 && (isAlnum(t_[p - 1]) || t_[p - 1] == '_')) return;
    const size_t lim = std::min(t_.size(), p + 1024);
    size_t i = p + kAuthWords[w].size(), sp = i;
    while (i < lim && (t_[i] == ' ' || t_[i] == '\t')) ++i;
    if (i == sp) return;
    size_t len = run(t_, i, kToken, lim - i);
    if (len < 16) return;
    re2::StringPiece g[2];
    if (!matchAt(kBearer, t_.substr(p, i + len - p), g, 2)) return;
    std::string_view v(g[1].data(), g[1].size());
    if (w == 1 && !basicCredential(v)) return;
    if (!digitIn(v) || sample(v)) return;
    report(kStepAuth + w, p, v);
  }

  // Whether the parameter name is one the query rule knows, in any case:
  // ordinary parameters (?page=, &id=) never wake its pattern.
  static bool queryName(std::string_view name) {
    static constexpr std::string_view kNames[] = {"key",  "api_key",   "apikey",          "token",
                                                  "access_token", "auth", "sig", "signature",
                                                  "x-amz-signature", "x-amz-credential"};
    for (std::string_view n : kNames) {
      if (n.size() != name.size()) continue;
      size_t k = 0;
      while (k < n.size() && lowerASCII(name[k]) == n[k]) ++k;
      if (k == n.size()) return true;
    }
    return false;
  }

  void query(int sep, size_t p) {
    if (p < query_resume_[sep]) return;
    const size_t n = t_.size(), lim = std::min(n, p + 1024);
    size_t i = p + 1;
    while (i < lim && i - p <= 17 && (isAlpha(t_[i]) || t_[i] == '_' || t_[i] == '-')) ++i;
    if (i == p + 1 || i >= lim || t_[i] != '=' || !queryName(t_.substr(p + 1, i - p - 1))) return;
    size_t v = i + 1, ve = v;
    while (ve < lim && t_[ve] != '&' && t_[ve] != '"' && t_[ve] != '\'' && t_[ve] != '#' &&
           !isSpace(t_[ve])) {
      ++ve;
    }
    if (ve == v) return;
    // The scan above is the pattern itself: a known name (its letters, "_"
    // and "-" run up to the "=") and a value of the bytes [^&\s"'#] up to
    // where the window ends, so the span it found is the match.
    query_resume_[sep] = ve;
    std::string_view val = t_.substr(v, ve - v);
    if (val.size() >= 16 && digitIn(val) && !placeholderShape(val) && !sample(val)) {
      report(kStepQuery + sep, p, val);
    }
  }

  static constexpr size_t kUnset = SIZE_MAX;
  std::string_view t_;
  Raws raw_;
  size_t resume_[kRowCount] = {};
  size_t query_resume_[2] = {};
  size_t end_any_ = kUnset;
  size_t end_priv_ = kUnset, end_priv_stop_ = 0;
};

}  // namespace

void FindEach(std::string_view text, const std::function<void(const char* kind, std::string_view value)>& visit) {
  const Raws raw = Finder(text).Run();
  const size_t n = raw.size();
  if (n == 0) return;
  // The values handed on so far, in a table of 4-byte slots at most half
  // full: no copy of a value is kept.
  std::vector<std::string_view> handed;
  if (n <= 64) {
    raw.each(text, [&](int step, std::string_view v, size_t) {
      if (std::find(handed.begin(), handed.end(), v) != handed.end()) return;
      handed.push_back(v);
      visit(stepKind(step, v), v);
    });
    return;
  }
  // Each slot holds one plus the place in rule order of a value handed on.
  size_t slots = 2;
  while (slots < 2 * n) slots *= 2;
  std::vector<uint32_t> table(slots, 0);
  const std::hash<std::string_view> hash;
  raw.each(text, [&](int step, std::string_view v, size_t rank) {
    size_t i = hash(v) & (slots - 1);
    for (; table[i] != 0; i = (i + 1) & (slots - 1)) {
      if (raw.at(text, table[i] - 1) == v) return;
    }
    table[i] = static_cast<uint32_t>(rank + 1);
    visit(stepKind(step, v), v);
  });
}

std::vector<Match> Find(std::string_view text) {
  std::vector<Match> out;
  FindEach(text, [&out](const char* kind, std::string_view v) { out.push_back({kind, std::string(v)}); });
  return out;
}

std::string SafePath(std::string_view text) {
  std::vector<Match> found = Find(text);
  if (found.empty()) return std::string(text.substr(0, kMaxSafePath));
  std::stable_sort(found.begin(), found.end(),
                   [](const Match& a, const Match& b) { return a.Value.size() > b.Value.size(); });
  // Only what can reach the kept bytes is masked; a path with more keys
  // than can be masked cheaply is withheld whole.
  const size_t region = std::min(text.size(), kMaxSafePath + found.front().Value.size());
  if (found.size() * region > (size_t{1} << 24)) return "[key]";
  std::vector<uint32_t> cover(region, 0);  // at an occurrence's first byte: its length
  std::vector<bool> masked(region, false);
  for (const Match& m : found) {
    const size_t len = m.Value.size();
    for (size_t from = 0; from + len <= region;) {
      const void* hit = memmem(text.data() + from, region - from, m.Value.data(), len);
      if (hit == nullptr) break;
      size_t at = static_cast<const char*>(hit) - text.data(), end = at + len;
      // Values are masked longest first, so a masked stretch that overlaps
      // this occurrence covers one of its ends.
      if (masked[at] || masked[end - 1]) {
        from = at + 1;
        continue;
      }
      std::fill(masked.begin() + at, masked.begin() + end, true);
      cover[at] = static_cast<uint32_t>(len);
      from = end;
    }
  }
  std::string out;
  for (size_t i = 0; i < region && out.size() < kMaxSafePath;) {
    if (cover[i]) {
      out += "[key]";
      i += cover[i];
    } else {
      out += text[i++];
    }
  }
  if (out.size() > kMaxSafePath) out.resize(kMaxSafePath);
  return out;
}

std::string Tilde(std::string_view path, std::string_view home) {
  while (!home.empty() && home.back() == '/') home.remove_suffix(1);
  if (path.empty() || home.size() <= 1) return std::string(path);
  if (path == home) return "~";
  if (path.size() > home.size() && format::HasPrefix(path, home) && path[home.size()] == '/') {
    std::string out = "~";
    out.append(path.substr(home.size()));
    return out;
  }
  return std::string(path);
}

std::string Classify(std::string_view path, std::string_view home) {
  size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  while (!home.empty() && (home.back() == '/' || home.back() == '\\')) home.remove_suffix(1);
  std::string_view rel;
  if (!home.empty() && path.size() > home.size() && format::HasPrefix(path, home) && path[home.size()] == '/') {
    rel = path.substr(home.size() + 1);
  }
  auto has = [&](std::string_view x) { return path.find(x) != std::string_view::npos; };
  if (base == ".env" || format::HasPrefix(base, ".env.") || format::HasSuffix(base, ".env")) return "env";
  if (among(base, kHistoryNames) || base == "history.jsonl" || format::HasSuffix(base, "_history")) return "history";
  if (format::HasPrefix(rel, ".claude/projects/") || format::HasPrefix(rel, ".codex/sessions/") ||
      format::HasPrefix(rel, ".codex/archived_sessions/") || has("/Claude/local-agent-mode-sessions/")) {
    return "transcript";
  }
  if (has("/.cache/") || has("/Library/Caches/") || format::HasPrefix(rel, ".claude/") || format::HasPrefix(rel, ".codex/")) {
    return "cache";
  }
  if (!rel.empty() && rel.find('/') == std::string_view::npos && format::HasPrefix(base, ".")) return "dotfile";
  size_t dot = base.rfind('.');
  if (format::HasPrefix(rel, ".config/") ||
      (dot != std::string_view::npos && among(format::Lower(base.substr(dot)), kConfigExtensions)) ||
      format::HasSuffix(base, "rc")) {
    return "config";
  }
  return "project";
}

#ifdef TOLVANE_TEST_HOOKS
uint64_t BytesMatched() { return bytes_matched.load(); }
void ResetBytesMatched() { bytes_matched.store(0); }
#endif

}  // namespace secrets
