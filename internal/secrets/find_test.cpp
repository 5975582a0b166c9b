#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/cryptox/cryptox.h"
#include "internal/secrets/secrets.h"
#include "internal/secrets/testkeys.h"

namespace secrets {
namespace {

namespace k = testkeys;

std::vector<std::string> kinds(const std::vector<Match>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.Kind);
  return out;
}

// Each rule finds its own shape inside ordinary text, value exactly.
TEST(Find, EveryRule) {
  struct Case {
    const char* name;
    std::function<std::string()> make;
    std::string kind;
    // Text around the key; "{K}" stands for it.
    std::string around = "export KEY={K}\n";
  };
  const Case cases[] = {
      {"anthropic", k::Anthropic, "anthropic_key"},
      {"openai", k::OpenAI, "openai_key"},
      {"openai refresh", k::OpenAIRefresh, "openai_key"},
      {"pem", [] { return k::PEMBlock(); }, "private_key", "key: |\n{K}\nnext: 1\n"},
      {"pem pkcs8", [] { return k::PEMBlock("PRIVATE KEY"); }, "private_key", "{K}"},
      {"jwt", k::JWT, "jwt", "{\"token\":\"{K}\"}"},
      {"aws long", k::AWSLong, "aws_key"},
      {"aws temporary", k::AWSTemp, "aws_key", "aws_access_key_id = {K}"},
      {"github", k::GitHub, "github_token"},
      {"github glued", k::GitHub, "github_token", "x{K}"},
      {"github fine-grained", k::GitHubPAT, "github_token"},
      {"stripe", k::Stripe, "generic", "stripe{K}"},
      {"stripe restricted", k::StripeRestricted, "generic"},
      {"slack", k::Slack, "slack_token"},
      {"google api", k::GoogleAPI, "google_key", "\"{K}\""},
      {"google access", k::GoogleAccess, "google_key"},
      {"google refresh", k::GoogleRefresh, "google_key", "refresh: {K}"},
      {"slack webhook", k::SlackWebhook, "slack_token", "curl -X POST {K} -d @x"},
      {"aws after percent-encoded byte", k::AWSLong, "aws_key", "id=%2F{K}"},
      {"beside invalid UTF-8", k::OpenAI, "openai_key", "\xff\xfe{K}\xc3"},
  };
  for (const auto& c : cases) {
    std::string key = c.make();
    std::string text = c.around;
    text.replace(text.find("{K}"), 3, key);
    auto found = Find(text);
    ASSERT_EQ(found.size(), 1u) << c.name;
    EXPECT_EQ(found[0].Kind, c.kind) << c.name;
    EXPECT_EQ(found[0].Value, key) << c.name;
  }
}

// Credentials found apart from the prefix table: the value is the secret alone.
TEST(Find, CredentialsInWords) {
  std::string pw = k::Password();
  struct Case {
    std::string text, value, kind;
  };
  std::string bearer = k::Random(30) + "5";
  std::string basic = cryptox::Base64Encode("ann:" + k::Random(10));
  std::string query = k::Random(20) + "1";
  std::string jwt = k::JWT();
  const Case cases[] = {
      {"DATABASE_URL=postgres://ann:" + pw + "@db:5432/app", pw, "generic"},
      {"Authorization: Bearer " + bearer, bearer, "generic"},
      {"authorization: BASIC " + basic, basic, "generic"},
      {"token\t" + bearer + "\n", bearer, "generic"},
      {"GET /v1?API_KEY=" + query + "&x=1", query, "generic"},
      {"https://s3.test/o?X-Amz-Signature=" + query + "#f", query, "generic"},
      // Two rules, one value: the first rule's kind stands.
      {"Authorization: Bearer " + jwt, jwt, "jwt"},
  };
  for (const auto& c : cases) {
    auto found = Find(c.text);
    ASSERT_EQ(found.size(), 1u) << c.text;
    EXPECT_EQ(found[0].Value, c.value) << c.text;
    EXPECT_EQ(found[0].Kind, c.kind) << c.text;
  }
}

TEST(Find, NotKeys) {
  const std::string cases[] = {
      "",
      "plain words, a path /usr/bin and a sum 3 + 4",
      // Glued to a letter where the rule wants a word start or end.
      "x" + k::OpenAI(),
      "z" + k::AWSLong(),
      k::AWSLong() + "Q",
      "a" + k::GoogleAPI(),
      // Fewer than 20 letters and digits after a GitHub type prefix.
      std::string("gh") + "p_" + k::Random(10) + "_" + k::Random(20),
      // A kebab-case name and a refresh-token shape without digit and capital.
      std::string("sk-") + "my-very-long-kebab-case-name",
      std::string("rt_") + "abcdefghijklmnopqrstuvwxyzabcd",
      // Sample words.
      std::string("sk-") + "proj-EXAMPLE" + k::Random(30),
      std::string("sk-") + "your-" + k::Random(30),
      std::string("AK") + "IA" + "XXXX" + k::RandomUpper(12),
      std::string("sk-") + "proj-" + k::Random(20) + "-test-" + k::Random(10),
      std::string("sk-") + "proj-" + k::Random(20) + "_fake_" + k::Random(10),
      // URL passwords that are placeholders or equal the user.
      "postgres://ann:password@db/app",
      "postgres://ann:ANN@db/app",
      "postgres://ann:DB_PASSWORD@db/app",
      "postgres://ann:<secret>@db/app",
      "postgres://ann:${PGPASS}@db/app",
      "postgres://ann:$PGPASS@db/app",
      "postgres://ann:%s@db/app",
      "redis://default:xxxxx@cache",
      // Authorization words without a credential.
      "Authorization: Basic " + cryptox::Base64Encode("no colon in here " + k::Random(8)),
      "Authorization: Bearer abcdefghijklmnopqrstuv",
      "tokenize " + k::Random(20) + "1",
      // Query values that are too short or have no digit.
      "?token=" + k::Random(13) + "12",
      "?token=abcdefghijklmnopqrstuvwxyz",
      "?token=" + std::string("SOME_ENV_NAME_1234"),
  };
  for (const auto& text : cases) {
    EXPECT_TRUE(Find(text).empty()) << text;
  }
}

TEST(Find, WholeWordSamplesOnly) {
  // "test" inside a word does not make a sample.
  std::string key = std::string("sk-") + "proj-" + k::Random(20) + "latest" + k::Random(10);
  EXPECT_EQ(kinds(Find(key)), std::vector<std::string>{"openai_key"});
  // A private key is reported whatever words it holds.
  std::string pem = "-----BEGIN PRIVATE KEY-----\nexample dummy test\n-----END PRIVATE KEY-----";
  EXPECT_EQ(kinds(Find(pem)), std::vector<std::string>{"private_key"});
}

TEST(Find, OrderAndDuplicates) {
  std::string aws = k::AWSLong(), gh = k::GitHub(), ai = k::OpenAI();
  // Rule order, then position; a value seen twice is reported once.
  auto found = Find(gh + " " + aws + " " + ai + " " + aws + " " + ai);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].Value, ai);
  EXPECT_EQ(found[1].Value, aws);
  EXPECT_EQ(found[2].Value, gh);
  // A token is examined once, however often its opening recurs inside it.
  std::string jwt = std::string("eyJ") + "eyJeyJ" + k::Random(10) + ".eyJeyJ" + k::Random(10) + ".eyJ" + k::Random(5);
  found = Find(jwt);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Value, jwt);
}

// Past a handful of keys the values already reported are looked up in a
// table rather than a list: the same order and the same single report.
TEST(Find, ManyKeysEachOnceInRuleOrder) {
  for (size_t n : {size_t{20}, size_t{70}, size_t{3000}}) {
    std::vector<std::string> gh, aws;
    std::string text;
    for (size_t i = 0; i < n; ++i) {
      gh.push_back(k::GitHub());
      aws.push_back(k::AWSLong());
      text += gh.back() + " " + aws.back() + "\n";
    }
    // Each again, further on.
    for (size_t i = 0; i < n; ++i) text += (i % 2 ? " " + aws[i] : "?key=" + aws[i]) + " " + gh[n - 1 - i] + "\n";
    std::vector<Match> found = Find(text);
    ASSERT_EQ(found.size(), 2 * n);
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(found[i].Value, aws[i]);
      EXPECT_EQ(found[i].Kind, "aws_key");
      EXPECT_EQ(found[n + i].Value, gh[i]);
      EXPECT_EQ(found[n + i].Kind, "github_token");
    }
  }
}

TEST(Find, PrivateKeyWindows) {
  std::string key = k::PEMBlock();
  // Longer than the window: not reported.
  std::string big = "-----BEGIN RSA PRIVATE KEY-----\n" + std::string(40000, 'A') + "\n-----END RSA PRIVATE KEY-----";
  EXPECT_TRUE(Find(big).empty());
  // An end boundary that does not close a private key cuts the window.
  std::string cut = "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END CERTIFICATE-----\n" + std::string(100, 'B') +
                    "\n-----END RSA PRIVATE KEY-----";
  EXPECT_TRUE(Find(cut).empty());
  // A key right after a certificate, after a lone begin line, or after
  // another key is still found.
  std::string cert = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  EXPECT_EQ(Find(cert + key).size(), 1u);
  EXPECT_EQ(Find("-----BEGIN RSA PRIVATE KEY-----\n" + key).size(), 1u);
  std::string second = k::PEMBlock("EC PRIVATE KEY");
  auto both = Find(key + "\n" + second);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[1].Value, second);
  // Begin and end lines of different private-key labels still make a block.
  EXPECT_EQ(Find("-----BEGIN EC PRIVATE KEY-----\nQQ\n-----END PRIVATE KEY-----").size(), 1u);
}

#ifdef TOLVANE_TEST_HOOKS
// Inputs built to make a detector do quadratic work cost the pattern engine
// a small multiple of their size.
TEST(Find, HostileInputsStayLinear) {
  const size_t n = 1 << 20;
  auto repeat = [n](const std::string& unit) {
    std::string s;
    while (s.size() < n) s += unit;
    return s;
  };
  const std::string cases[] = {
      repeat("-----BEGIN RSA PRIVATE KEY-----\n"),
      repeat("-----BEGIN RSA PRIVATE KEY-----\n") + "-----END CERTIFICATE-----",
      repeat("-----BEGIN RSA PRIVATE KEY-----\n-----END X-----"),
      repeat("-----BEGIN"),
      repeat("eyJ"),
      repeat("eyJ.eyJ."),
      repeat("eyJabcdefghijk.abcdefghij"),
      repeat("sk-"),
      repeat("sk-abcdefghijklmnop!"),
      repeat("://"),
      repeat("a://b:"),
      repeat("token "),
      repeat("Bearer " + std::string(20, 'Z') + "!"),
      repeat("?key=&"),
      repeat("?key=?"),
      repeat("AKIA"),
      repeat("AIza"),
      repeat("https://hooks.slack.com/services/"),
  };
  for (const auto& text : cases) {
    ResetBytesMatched();
    (void)Find(text);
    EXPECT_LE(BytesMatched(), 4 * text.size()) << text.substr(0, 40);
  }
}

// Ordinary query parameters are told apart by their names alone; the
// pattern engine only sees the names the query rule knows.
TEST(Find, OrdinaryQueryParametersSkipThePattern) {
  const std::string value = k::Random(20) + "1";
  struct Case {
    std::string text;
    bool pattern;
  };
  const Case cases[] = {
      {"GET /list?page=" + value + "&sort=" + value + "&keys=" + value, false},
      {"?tokens=" + value + " ?signatures=" + value + " &x-amz-date=" + value, false},
      {"GET /v1?Api_Key=" + value, true},
      {"&X-AMZ-CREDENTIAL=" + value, true},
  };
  for (const auto& c : cases) {
    ResetBytesMatched();
    std::vector<Match> found = Find(c.text);
    EXPECT_EQ(BytesMatched() > 0, c.pattern) << c.text;
    EXPECT_EQ(found.size(), c.pattern ? 1u : 0u) << c.text;
  }
}
#endif

TEST(SafePath, MasksKeys) {
  std::string gh = k::GitHub();
  EXPECT_EQ(SafePath("/Users/ann/work/" + gh + "/notes.md"), "/Users/ann/work/[key]/notes.md");
  EXPECT_EQ(SafePath("/Users/ann/plain.txt"), "/Users/ann/plain.txt");
  // Every occurrence goes, including one no rule would report on its own.
  EXPECT_EQ(SafePath("/a/" + gh + "/x" + gh), "/a/[key]/x[key]");
  // A shorter key inside a longer one leaves nothing of the longer one.
  std::string ai = std::string("sk-") + k::Random(20);
  std::string query = ai + "!tail" + k::Random(10) + "9";
  EXPECT_EQ(SafePath("/p/?key=" + query + "&v=2"), "/p/?key=[key]&v=2");
  // Long paths are cut after masking.
  std::string longpath = "/" + std::string(5000, 'd') + "/" + gh;
  EXPECT_EQ(SafePath(longpath).size(), kMaxSafePath);
  EXPECT_EQ(SafePath(std::string(4090, 'd') + gh), std::string(4090, 'd') + "[key]");
}

TEST(Tilde, Table) {
  struct Case {
    const char *path, *home, *want;
  };
  const Case cases[] = {
      {"/Users/ann/x", "/Users/ann", "~/x"},   {"/Users/ann/x", "/Users/ann/", "~/x"},
      {"/Users/ann", "/Users/ann", "~"},       {"/Users/annabel/x", "/Users/ann", "/Users/annabel/x"},
      {"/Users/ann/x", "", "/Users/ann/x"},    {"/Users/ann/x", "/", "/Users/ann/x"},
      {"", "/Users/ann", ""},                  {"relative/x", "/Users/ann", "relative/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(Tilde(c.path, c.home), c.want) << c.path << " " << c.home;
}

TEST(Classify, Table) {
  const std::string h = "/Users/ann";
  struct Case {
    std::string path, want;
  };
  const Case cases[] = {
      {"/srv/app/.env.local", "env"},
      {"/srv/app/.env", "env"},
      {"/srv/app/prod.env", "env"},
      {h + "/.zsh_history", "history"},
      {h + "/.claude/history.jsonl", "history"},
      {"/x/repl_history", "history"},
      {h + "/.claude/projects/p/1.jsonl", "transcript"},
      {h + "/.codex/sessions/2026/a.jsonl", "transcript"},
      {h + "/Library/Application Support/Claude/local-agent-mode-sessions/s/x", "transcript"},
      {h + "/.claude/settings.json", "cache"},
      {h + "/.cache/pip/x", "cache"},
      {h + "/Library/Caches/x", "cache"},
      {h + "/.zshrc", "dotfile"},
      {h + "/.config/gh/hosts", "config"},
      {"/srv/app/deploy.YAML", "config"},
      {"/srv/app/.npmrc", "config"},
      {"/srv/app/Makefile", "project"},
  };
  for (const auto& c : cases) EXPECT_EQ(Classify(c.path, h), c.want) << c.path;
}

}  // namespace
}  // namespace secrets
