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

// What of two addresses is compared. The host is always compared, case
// folded and with its port as written; `scheme` compares the scheme too,
// `foldDefaultPort` takes the host without IPv6 brackets and drops a port
// that is the scheme's default (443 for https, 80 for http), and `path`
// compares the path without trailing "/".
struct AddressParts {
  bool scheme = true;
  bool foldDefaultPort = false;
  bool path = false;
};
// The address as compared: the lower-cased scheme and "://" (with
// `scheme`), the lower-cased host, then the parts asked for; empty for text
// that is no address with a host. The text is not trimmed.
std::string ComparableAddress(std::string_view raw, AddressParts parts = {});
// Whether both texts are addresses with a host that compare equal.
bool SameAddress(std::string_view a, std::string_view b, AddressParts parts = {});

// Go's url.QueryEscape: space as "+", unreserved bytes kept, others %XX.
std::string QueryEscape(std::string_view s);

}  // namespace httpc
