// URL parsing with the rules and error texts of Go's net/url, because
// addresses typed by people (server addresses, install records) are judged
// by exactly those rules.
#pragma once

#include <string>
#include <string_view>

#include "internal/errs/errs.h"

namespace httpc {

struct URL {
  std::string scheme;  // lower-cased
  std::string opaque;  // "scheme:opaque" forms without "//"
  bool has_user = false;  // an "@" was present in the authority
  std::string username;
  std::string password;
  bool has_password = false;
  std::string host;  // host with its port, unescaped, case as typed
  std::string path;  // unescaped
  std::string raw_query;
  std::string fragment;  // unescaped

  // The host without its port and without IPv6 brackets.
  std::string Hostname() const;
  // The port after the host, or empty.
  std::string Port() const;
};

// Parses like Go's url.Parse. Errors read as Go's do, for example
//   parse "https://a b": invalid character " " in host name
errs::Result<URL> ParseURL(std::string_view raw);

// Go's url.QueryEscape: space as "+", unreserved bytes kept, others %XX.
std::string QueryEscape(std::string_view s);

}  // namespace httpc
