/*
 * Turns a Session into the indented JSON text that session.json holds, and parses such text back
 * into a Session.
 */
#include "internal/jsonx/record.h"
#include "internal/store/store.h"

namespace store {

std::string EncodeSession(const Session& s) {
  return jsonx::Marshal(s, {.indent = true, .escape_html = true}).value;
}

errs::Result<Session> DecodeSession(std::string_view text) {
  Session s;
  // On a parse error, only the error is returned and no partly filled Session comes back.
  if (auto err = jsonx::Unmarshal(text, s)) return err;
  return s;
}

}  // namespace store
