/*
 * Helpers for showing cloud data: str picks a text field out of an event's JSON by dotted paths,
 * explain turns a cloud call's error into one line for the person, and Printable replaces bytes a
 * terminal would act on. walk resolves one path, using position to read list indexes.
 */
#include "internal/cloud/text.h"

#include <nlohmann/json.hpp>

#include "internal/buildinfo/buildinfo.h"
#include "internal/cloud/cloud.h"
#include "internal/format/format.h"
#include "internal/jsonx/jsonx.h"
#include "internal/store/store.h"

namespace cloud {
namespace {

// A decimal list position, or -1.
long position(std::string_view part) {
  // At most nine digits, so the value stays below 10^9 and cannot overflow; a sign or any other
  // byte gives -1, so "questions.-1" finds nothing.
  if (part.empty() || part.size() > 9) return -1;
  long n = 0;
  for (char ch : part) {
    if (ch < '0' || ch > '9') return -1;
    n = n * 10 + (ch - '0');
  }
  return n;
}

const nlohmann::json* walk(const nlohmann::json& doc, std::string_view path) {
  const nlohmann::json* at = &doc;
  // A key that itself holds a dot cannot be reached: "a.b" always means key b inside key a.
  for (const std::string& part : format::Split(path, ".")) {
    // Object keys and list positions may mix, as in questions.0.question; reaching a string,
    // number or null before the path ends fails.
    if (at->is_object()) {
      auto it = at->find(part);
      if (it == at->end()) return nullptr;
      at = &*it;
    } else if (at->is_array()) {
      long i = position(part);
      if (i < 0 || static_cast<size_t>(i) >= at->size()) return nullptr;
      at = &(*at)[static_cast<size_t>(i)];
    } else {
      return nullptr;
    }
  }
  return at;
}

}  // namespace

std::string str(std::string_view data, std::initializer_list<std::string_view> paths) {
  auto [doc, err] = jsonx::Parse(data);
  // A root that is not an object yields empty, even where a path would resolve inside a list.
  if (err || !doc.is_object()) return "";
  for (std::string_view path : paths) {
    const nlohmann::json* v = walk(doc, path);
    if (v == nullptr || !v->is_string()) continue;
    const std::string& text = v->get_ref<const std::string&>();
    // Blankness is judged on the trimmed text, but the text returns as it stands, so " hi " keeps
    // its spaces.
    if (!format::Trim(text).empty()) return text;
  }
  return "";
}

std::string explain(const errs::Error& err, std::string_view address) {
  // Checks run in a fixed order: not signed in, a refusal's own message, a cut-off, then
  // unreachable; a cut-off therefore keeps its own text even when it also wraps a network error.
  if (err.Is(store::ErrNotSignedIn)) {
    return format::Sprintf("This computer is not signed in to tolvane. Run %s login first.",
                           std::string(buildinfo::BinaryName()));
  }
  if (const Refused* r = AsRefused(err)) return r->Message;
  if (err.Is(ErrCutOff)) return err.Text();
  if (err.Is(ErrNetwork) || err.Is(httpc::ErrUnexpectedEOF) || err.Is(httpc::ErrNoAnswer)) {
    return format::Sprintf(
        "Can't reach %s. Check your connection; a turn that already started keeps running in the cloud.",
        address.empty() ? std::string("your organization's gateway") : std::string(address));
  }
  return err.Text();
}

std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    unsigned char ch = static_cast<unsigned char>(text[i]);
    // ASCII is handled byte by byte, keeping only line feed and tab among the controls.
    if (ch < 0x80) {
      if ((ch < 0x20 && ch != '\n' && ch != '\t') || ch == 0x7f) {
        out += "\xEF\xBF\xBD";
      } else {
        out.push_back(static_cast<char>(ch));
      }
      ++i;
      continue;
    }
    auto [r, n] = format::DecodeRune(text, i);
    // A negative rune marks bytes that are not UTF-8; 0x80 to 0x9F are the C1 controls, which
    // UTF-8 encodes in two bytes.
    if (r < 0 || (r >= 0x80 && r <= 0x9f)) {
      out += "\xEF\xBF\xBD";
    } else {
      // A valid rune is copied as its original n bytes, not re-encoded.
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

}  // namespace cloud
