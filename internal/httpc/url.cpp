#include "internal/httpc/url.h"

#include "internal/format/format.h"

namespace httpc {
namespace {

enum class Mode { kPath, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

bool ShouldEscape(unsigned char c, Mode mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  if (mode == Mode::kHost || mode == Mode::kZone) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>':
      case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?':
    case '@':
      switch (mode) {
        case Mode::kPath: return c == '?';
        case Mode::kUserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQueryComponent: return true;
        case Mode::kFragment: return false;
        default: break;
      }
      break;
    default:
      break;
  }
  if (mode == Mode::kFragment) {
    switch (c) {
      case '!': case '(': case ')': case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

errs::Error EscapeError(std::string_view s) {
  return errs::Errorf("invalid URL escape %q", s);
}

errs::Result<std::string> Unescape(std::string_view s, Mode mode) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        std::string_view rest = s.substr(i);
        if (rest.size() > 3) rest = rest.substr(0, 3);
        return EscapeError(rest);
      }
      if (mode == Mode::kHost && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return EscapeError(s.substr(i, 3));
      }
      if (mode == Mode::kZone) {
        unsigned char v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
        if (s.substr(i, 3) != "%25" && v != ' ' && ShouldEscape(v, Mode::kHost)) {
          return EscapeError(s.substr(i, 3));
        }
      }
      i += 3;
      continue;
    }
    if ((mode == Mode::kHost || mode == Mode::kZone) && c < 0x80 && ShouldEscape(c, mode)) {
      return errs::Errorf("invalid character %q in host name", s.substr(i, 1));
    }
    ++i;
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out.push_back(static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2])));
      i += 2;
    } else if (s[i] == '+' && mode == Mode::kQueryComponent) {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

errs::Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return errs::Error::New("missing ']' in host");
    std::string_view colon_port = host.substr(i + 1);
    if (!ValidOptionalPort(colon_port)) {
      return errs::Errorf("invalid port %q after host", colon_port);
    }
    size_t zone = host.substr(0, i).find("%25");
    if (zone != std::string_view::npos) {
      auto [h1, e1] = Unescape(host.substr(0, zone), Mode::kHost);
      if (e1) return e1;
      auto [h2, e2] = Unescape(host.substr(zone, i - zone), Mode::kZone);
      if (e2) return e2;
      auto [h3, e3] = Unescape(host.substr(i), Mode::kHost);
      if (e3) return e3;
      return h1 + h2 + h3;
    }
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view colon_port = host.substr(i);
    if (!ValidOptionalPort(colon_port)) {
      return errs::Errorf("invalid port %q after host", colon_port);
    }
  }
  return Unescape(host, Mode::kHost);
}

bool ValidUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&':
      case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
      case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

errs::Error ParseAuthority(std::string_view authority, URL& u) {
  size_t at = authority.rfind('@');
  auto [host, herr] = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (herr) return herr;
  u.host = host;
  if (at == std::string_view::npos) return {};
  std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return errs::Error::New("net/url: invalid userinfo");
  u.has_user = true;
  size_t colon = userinfo.find(':');
  auto [name, nerr] = Unescape(userinfo.substr(0, colon), Mode::kUserPassword);
  if (nerr) return nerr;
  u.username = name;
  if (colon != std::string_view::npos) {
    auto [pass, perr] = Unescape(userinfo.substr(colon + 1), Mode::kUserPassword);
    if (perr) return perr;
    u.password = pass;
    u.has_password = true;
  }
  return {};
}

// Splits off a leading scheme the way Go's getScheme does.
errs::Error GetScheme(std::string_view raw, std::string& scheme, std::string_view& rest) {
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return errs::Error::New("missing protocol scheme");
      scheme = std::string(raw.substr(0, i));
      rest = raw.substr(i + 1);
      return {};
    }
    break;
  }
  rest = raw;
  return {};
}

errs::Error Parse(std::string_view raw, URL& u) {
  for (unsigned char c : raw) {
    if (c < ' ' || c == 0x7f) return errs::Error::New("net/url: invalid control character in URL");
  }
  if (raw == "*") {
    u.path = "*";
    return {};
  }
  std::string_view rest;
  if (auto err = GetScheme(raw, u.scheme, rest)) return err;
  u.scheme = format::Lower(u.scheme);
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    if (q + 1 == rest.size()) {
      rest = rest.substr(0, q);  // a lone trailing "?" forces an empty query
    } else {
      u.raw_query = std::string(rest.substr(q + 1));
      rest = rest.substr(0, q);
    }
  }
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return {};
    }
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return errs::Error::New("first path segment in URL cannot contain colon");
    }
  }
  if ((!u.scheme.empty() || !format::HasPrefix(rest, "///")) && format::HasPrefix(rest, "//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t i = authority.find('/'); i != std::string_view::npos) {
      rest = authority.substr(i);
      authority = authority.substr(0, i);
    }
    if (auto err = ParseAuthority(authority, u)) return err;
  }
  auto [path, perr] = Unescape(rest, Mode::kPath);
  if (perr) return perr;
  u.path = path;
  return {};
}

}  // namespace

errs::Result<URL> ParseURL(std::string_view raw) {
  std::string_view without_frag = raw;
  std::string_view frag;
  bool has_frag = false;
  if (size_t h = raw.find('#'); h != std::string_view::npos) {
    without_frag = raw.substr(0, h);
    frag = raw.substr(h + 1);
    has_frag = true;
  }
  URL u;
  if (auto err = Parse(without_frag, u)) {
    return errs::Errorf("parse %q: %w", without_frag, err);
  }
  if (has_frag && !frag.empty()) {
    auto [f, ferr] = Unescape(frag, Mode::kFragment);
    if (ferr) return errs::Errorf("parse %q: %w", raw, ferr);
    u.fragment = f;
  }
  return u;
}

std::string URL::Hostname() const {
  std::string_view h = host;
  size_t colon = h.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(h.substr(colon))) h = h.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

std::string URL::Port() const {
  std::string_view h = host;
  size_t colon = h.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(h.substr(colon))) {
    return std::string(h.substr(colon + 1));
  }
  return "";
}

std::string QueryEscape(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c == ' ') {
      out.push_back('+');
    } else if (ShouldEscape(c, Mode::kQueryComponent)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string ComparableAddress(std::string_view raw, AddressParts parts) {
  auto [u, err] = ParseURL(raw);
  if (err || u.host.empty()) return "";
  const std::string scheme = format::Lower(u.scheme);
  std::string out = parts.scheme ? scheme + "://" : "";
  if (parts.foldDefaultPort) {
    out += format::Lower(u.Hostname());
    const std::string port = u.Port();
    const bool default_port = (scheme == "https" && port == "443") || (scheme == "http" && port == "80");
    if (!port.empty() && !default_port) out += ":" + port;
  } else {
    out += format::Lower(u.host);
  }
  if (parts.path) {
    std::string path = u.path;
    while (!path.empty() && path.back() == '/') path.pop_back();
    out += path;
  }
  return out;
}

bool SameAddress(std::string_view a, std::string_view b, AddressParts parts) {
  const std::string ca = ComparableAddress(a, parts);
  return !ca.empty() && ca == ComparableAddress(b, parts);
}

}  // namespace httpc
