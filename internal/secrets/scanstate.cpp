// The scan's state file: tens of thousands of entries, read at every pass
// and written after every scan that reads. The generic record reader and
// writer build a document tree first and cost tens of milliseconds here, so
// the exact text this writer makes is read and written directly; any other
// text goes through the generic record reader, which sets the rules.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <tuple>

#include "internal/atomicfile/atomicfile.h"
#include "internal/format/format.h"
#include "internal/jsonx/jsonx.h"
#include "internal/osfs/osfs.h"
#include "internal/secrets/scan.h"

namespace secrets {

namespace {

// Text that is written as it is between quotes: printable ASCII without
// the characters the writer escapes.
bool plain(std::string_view s) {
  for (char c : s) {
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') return false;
  }
  return true;
}

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  bool str(std::string_view key, std::string_view v) {
    if (!plain(v)) return false;
    out_ += key;
    out_ += '"';
    out_ += v;
    out_ += '"';
    return true;
  }
  void num(std::string_view key, int64_t v) {
    out_ += key;
    out_ += std::to_string(v);
  }

 private:
  std::string& out_;
};

// One file's entry as the record writer gives it; false when a string
// would need escaping, and then `out` is left partly written.
bool writeEntry(std::string& out, const fileState& f) {
  Writer w(out);
  w.num("{\"size\":", f.Size);
  w.num(",\"mtime\":", f.MTime);
  w.num(",\"offset\":", f.Offset);
  if (!f.Mark.empty() && !w.str(",\"mark\":", f.Mark)) return false;
  if (!f.Findings.empty()) {
    out += ",\"findings\":[";
    for (size_t i = 0; i < f.Findings.size(); ++i) {
      const Finding& x = f.Findings[i];
      if (!w.str(i == 0 ? "{\"client\":" : ",{\"client\":", x.Client) || !w.str(",\"kind\":", x.Kind) ||
          !w.str(",\"path\":", x.Path) || !w.str(",\"path_class\":", x.PathClass) ||
          !w.str(",\"action\":", x.Action) || !w.str(",\"fingerprint\":", x.Fingerprint) ||
          !w.str(",\"at\":", timeutil::FormatRFC3339Nano(x.At))) {
        return false;
      }
      out += '}';
    }
    out += ']';
  }
  if (!f.Tail.empty()) {
    out += ",\"tail\":[";
    for (size_t i = 0; i < f.Tail.size(); ++i) {
      if (!w.str(i == 0 ? "{\"fingerprint\":" : ",{\"fingerprint\":", f.Tail[i].Fingerprint)) return false;
      w.num(",\"start\":", f.Tail[i].Start);
      out += '}';
    }
    out += ']';
  }
  out += '}';
  return true;
}

// Whether every byte is printable ASCII other than the backslash. Every
// path of the state passes here at every pass, so eight bytes are tested
// at a time: a byte below 0x20, above 0x7e, or a backslash sets the high
// bit of the word's tests.
bool printable(std::string_view v) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
  size_t i = 0;
  for (; i + 8 <= v.size(); i += 8) {
    uint64_t x;
    std::memcpy(&x, v.data() + i, 8);
    const uint64_t below = (x - kOnes * 0x20) & ~x;
    const uint64_t above = (x + kOnes * (127 - 0x7e)) | x;
    const uint64_t slash = x ^ (kOnes * '\\');
    if (((below | above | ((slash - kOnes) & ~slash)) & kHighs) != 0) return false;
  }
  for (; i < v.size(); ++i) {
    const char c = v[i];
    if (c < 0x20 || c > 0x7e || c == '\\') return false;
  }
  return true;
}

// Reads the text writeEntry and save make, and nothing else: any other
// order, space, escape or number form fails and is left to the generic
// reader.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  // `load` receives the text of "files" and, when its findingsOnly says
  // so, the findings alone.
  bool state(scanState& st, scanLoad& load) {
    std::string at;
    if (!lit("{\"scanned_at\":") || !str(at)) return false;
    auto t = timeutil::ParseRFC3339(at);
    if (!t) return false;
    st.ScannedAt = *t;
    if (lit(",\"pending\":")) {
      if (!lit("true")) return false;
      st.Pending = true;
    }
    if (!lit(",\"files\":{")) return false;
    const size_t filesAt = i_ - 1;
    load.onlyFindings = load.findingsOnly && load.findingsOnly(st);
    if (!lit("}")) {
      std::string path, last;
      bool any = false;
      fileState scratch;
      do {
        if (!str(path) || !lit(":")) return false;
        // Written in ascending order, so each entry goes at the end.
        if (load.onlyFindings) {
          if (any && !(last < path)) return false;
          any = true;
          scratch.Findings.clear();
          scratch.Tail.clear();
          if (!entry(scratch)) return false;
          for (Finding& f : scratch.Findings) load.findings.push_back(std::move(f));
          last.swap(path);
          continue;
        }
        if (!st.Files.empty() && !(st.Files.rbegin()->first < path)) return false;
        auto it = st.Files.emplace_hint(st.Files.end(), std::move(path), fileState{});
        if (!entry(it->second)) return false;
      } while (lit(","));
      if (!lit("}")) return false;
    }
    load.filesText = s_.substr(filesAt, i_ - filesAt);
    if (!lit("}")) return false;
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r' || s_[i_] == '\n')) ++i_;
    return i_ == s_.size();
  }

 private:
  bool lit(std::string_view t) {
    if (s_.substr(i_, t.size()) != t) return false;
    i_ += t.size();
    return true;
  }
  bool str(std::string& out) {
    if (!lit("\"")) return false;
    size_t end = s_.find('"', i_);
    if (end == std::string_view::npos) return false;
    std::string_view v = s_.substr(i_, end - i_);
    // Escapes and other bytes are the generic reader's to judge.
    if (!printable(v)) return false;
    out.assign(v);
    i_ = end + 1;
    return true;
  }
  // Three per entry: read here digit by digit, which beats a library
  // call for numbers this short.
  bool num(int64_t& out) {
    auto digit = [&](size_t j) { return j < s_.size() && s_[j] >= '0' && s_[j] <= '9'; };
    size_t j = i_;
    const bool negative = j < s_.size() && s_[j] == '-';
    if (negative) ++j;
    const size_t first = j;
    uint64_t v = 0;  // 19 digits fit
    while (j - first < 19 && digit(j)) v = v * 10 + static_cast<uint64_t>(s_[j++] - '0');
    if (j == first || (j - first > 1 && s_[first] == '0')) return false;
    // More digits, or a value past the type: not a number this writer makes.
    const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0);
    if (digit(j) || v > limit) return false;
    out = static_cast<int64_t>(negative ? 0 - v : v);
    i_ = j;
    // A fraction or exponent follows: not a number this writer makes.
    return i_ < s_.size() && s_[i_] != '.' && s_[i_] != 'e' && s_[i_] != 'E';
  }
  bool entry(fileState& f) {
    if (!lit("{\"size\":") || !num(f.Size) || !lit(",\"mtime\":") || !num(f.MTime) || !lit(",\"offset\":") ||
        !num(f.Offset)) {
      return false;
    }
    if (lit(",\"mark\":") && !str(f.Mark)) return false;
    if (lit(",\"findings\":[") && !lit("]")) {
      std::string at;
      do {
        Finding& x = f.Findings.emplace_back();
        if (!lit("{\"client\":") || !str(x.Client) || !lit(",\"kind\":") || !str(x.Kind) || !lit(",\"path\":") ||
            !str(x.Path) || !lit(",\"path_class\":") || !str(x.PathClass) || !lit(",\"action\":") ||
            !str(x.Action) || !lit(",\"fingerprint\":") || !str(x.Fingerprint) || !lit(",\"at\":") || !str(at) ||
            !lit("}")) {
          return false;
        }
        auto t = timeutil::ParseRFC3339(at);
        if (!t) return false;
        x.At = *t;
      } while (lit(","));
      if (!lit("]")) return false;
    }
    if (lit(",\"tail\":[") && !lit("]")) {
      do {
        tailKey& t = f.Tail.emplace_back();
        if (!lit("{\"fingerprint\":") || !str(t.Fingerprint) || !lit(",\"start\":") || !num(t.Start) || !lit("}")) {
          return false;
        }
      } while (lit(","));
      if (!lit("]")) return false;
    }
    return lit("}");
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

errs::Error scanState::save(const std::string& path, std::string_view filesText) const {
  scanState head;
  head.ScannedAt = ScannedAt;
  head.ScannedAt.offset = 0;
  head.Pending = Pending;
  auto [data, err] = jsonx::Marshal(head);
  if (err) return err;
  const std::string_view kEmpty = "\"files\":{}}";
  if (!format::HasSuffix(data, kEmpty)) return errs::Error::New("scan state: unexpected record text");
  data.resize(data.size() - kEmpty.size());
  data += "\"files\":";
  if (!filesText.empty()) {
    data.reserve(data.size() + filesText.size() + 1);
    data += filesText;
    data += '}';
    if (auto e = osfs::MkdirAll(osfs::Dir(path), 0700)) return e;
    return atomicfile::WriteMode(path, data, 0600);
  }
  data += '{';
  bool first = true;
  for (const auto& [file, st] : Files) {
    if (!first) data += ',';
    first = false;
    const size_t at = data.size();
    if (plain(file)) {
      data += '"';
      data += file;
      data += "\":";
      if (writeEntry(data, st)) continue;
      data.resize(at);
    }
    // Text that needs escaping goes through the record writer.
    auto [name, nerr] = jsonx::Encode(nlohmann::json(file));
    if (nerr) return nerr;
    auto [entry, eerr] = jsonx::Marshal(st);
    if (eerr) return eerr;
    data += name;
    data += ':';
    data += entry;
  }
  data += "}}";
  if (auto e = osfs::MkdirAll(osfs::Dir(path), 0700)) return e;
  return atomicfile::WriteMode(path, data, 0600);
}

scanState loadScanState(const std::string& path, scanLoad* load) {
  scanLoad none;
  scanLoad& l = load ? *load : none;
  l.raw.clear();
  l.filesText = {};
  l.onlyFindings = false;
  l.findings.clear();
  auto [data, err] = atomicfile::ReadFile(path, atomicfile::kStateFileCap);
  if (err) return {};
  if (scanState s; Reader(data).state(s, l)) {
    if (l.onlyFindings) {
      std::stable_sort(l.findings.begin(), l.findings.end(), [](const Finding& a, const Finding& b) {
        return std::tie(a.Path, a.Fingerprint) < std::tie(b.Path, b.Fingerprint);
      });
    }
    // Moved, not copied.
    const size_t at = static_cast<size_t>(l.filesText.data() - data.data());
    l.raw = std::move(data);
    l.filesText = std::string_view(l.raw).substr(at, l.filesText.size());
    return s;
  }
  l.filesText = {};
  l.onlyFindings = false;
  l.findings.clear();
  auto [doc, perr] = jsonx::Parse(data);
  if (perr || !doc.is_object() || !doc.contains("files") || !doc["files"].is_object()) return {};
  scanState s;
  if (jsonx::Decode(doc, s)) return {};
  return s;
}

}  // namespace secrets
