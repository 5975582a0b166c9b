#include "internal/httpc/url.h"

#include <gtest/gtest.h>

namespace httpc {
namespace {

struct ParseCase {
  std::string in;
  std::string err;  // expected error text; empty for success
  std::string scheme, host, path, query, fragment, opaque;
  bool user = false;
};

TEST(ParseURL, Cases) {
  const ParseCase cases[] = {
      {"https://Example.COM:8443/a/b?x=1#frag", "", "https", "Example.COM:8443", "/a/b", "x=1", "frag"},
      {"HTTPS://host", "", "https", "host"},
      {"http://user:pw@host/", "", "http", "host", "/", "", "", "", true},
      {"https://@host", "", "https", "host", "", "", "", "", true},
      {"example.com", "", "", "", "example.com"},
      {"localhost:8080", "", "localhost", "", "", "", "", "8080"},
      {"https://[::1]:443/x", "", "https", "[::1]:443", "/x"},
      {"https://a%C3%A9.test", "", "https", "a\xc3\xa9.test"},
      {"https://a b", R"(parse "https://a b": invalid character " " in host name)"},
      {"https://host:abc", R"(parse "https://host:abc": invalid port ":abc" after host)"},
      {"https://[::1", R"(parse "https://[::1": missing ']' in host)"},
      {"https://%41.test", R"(parse "https://%41.test": invalid URL escape "%41")"},
      {"https://host/%zz", R"(parse "https://host/%zz": invalid URL escape "%zz")"},
      {"://host", R"(parse "://host": missing protocol scheme)"},
      {"1http://host:80", R"(parse "1http://host:80": first path segment in URL cannot contain colon)"},
      {"https://ho\nst", R"(parse "https://ho\nst": net/url: invalid control character in URL)"},
      {"https://us er@host", R"(parse "https://us er@host": net/url: invalid userinfo)"},
      {"https://host/#%zz", R"(parse "https://host/#%zz": invalid URL escape "%zz")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto [u, err] = ParseURL(c.in);
    if (!c.err.empty()) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text(), c.err);
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(u.scheme, c.scheme);
    EXPECT_EQ(u.host, c.host);
    EXPECT_EQ(u.path, c.path);
    EXPECT_EQ(u.raw_query, c.query);
    EXPECT_EQ(u.fragment, c.fragment);
    EXPECT_EQ(u.opaque, c.opaque);
    EXPECT_EQ(u.has_user, c.user);
  }
}

TEST(ParseURL, HostnameAndPort) {
  const struct {
    std::string host, hostname, port;
  } cases[] = {
      {"example.com:8443", "example.com", "8443"},
      {"example.com", "example.com", ""},
      {"[::1]:80", "::1", "80"},
      {"[::1]", "::1", ""},
      {"localhost:", "localhost", ""},
  };
  for (const auto& c : cases) {
    URL u;
    u.host = c.host;
    EXPECT_EQ(u.Hostname(), c.hostname) << c.host;
    EXPECT_EQ(u.Port(), c.port) << c.host;
  }
}

TEST(ParseURL, Credentials) {
  auto [u, err] = ParseURL("https://a%40b:p%3Aw@host");
  ASSERT_FALSE(err);
  EXPECT_EQ(u.username, "a@b");
  EXPECT_TRUE(u.has_password);
  EXPECT_EQ(u.password, "p:w");
}

TEST(QueryEscape, LikeGo) {
  EXPECT_EQ(QueryEscape("a b&c=d/é~-_."), "a+b%26c%3Dd%2F%C3%A9~-_.");
}

}  // namespace
}  // namespace httpc
