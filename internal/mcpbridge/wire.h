// JSON-RPC lines as the bridge sees them. Nothing here re-encodes a
// message: ids, numbers and escapes travel as the peer wrote them, and the
// only change ever made to a line is dropping the white space between
// tokens.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace mcpbridge {

// The members of one JSON-RPC message the bridge reads. `id` is the raw
// JSON text (empty when absent, "null" for a literal null). params, result
// and error are raw texts that point into the decoded line, so they are
// only good while that line lives.
struct Message {
  std::string jsonrpc;
  std::string id;
  std::string method;
  std::string_view params;
  std::string_view result;
  std::string_view error;

  // A method and an id that is not the literal null.
  bool IsRequest() const { return !method.empty() && !id.empty() && id != "null"; }
};

// Decodes one JSON object as a Message. Member names match as Go's decoder
// matches them (exactly, else without regard to ASCII case; the last one
// wins). Fails on text that is not one valid JSON object, and when
// "jsonrpc" or "method" holds anything but a string or null.
std::optional<Message> Decode(std::string_view text);

// The text without its insignificant white space, every token's bytes
// unchanged; nothing when the text is not one valid JSON value.
std::optional<std::string> Compact(std::string_view text);

// The id of a request line found by scanning its start only: the first
// top-level "id" member holding a string (its JSON text) or a number (its
// literal text). Nothing when the text does not open an object, the id is
// null, true or false, or the text ends or goes bad first.
std::optional<std::string> LeadingID(std::string_view text);

// A key under which equal ids meet: 5 and 5.0 share one, "5" has another.
// Text that does not decode is its own key.
std::string IDKey(std::string_view raw);

// Whether two raw ids are the same value (numbers as doubles); false when
// either does not decode.
bool SameID(std::string_view a, std::string_view b);

// Whether `text` is an answer (a result or an error, no method) to `id`.
bool IsAnswerTo(std::string_view text, std::string_view id);

// The MCP client's product token from initialize params: name/version made
// of letters, digits, ".", "-" and "_" (64 bytes each at most); the name
// alone without a version; empty without a name.
std::string ClientToken(std::string_view params);

// Calls `f` with each top-level member of a JSON object (name decoded, the
// value's raw text); false when `text` is not one valid JSON object.
bool ForMembers(std::string_view text,
                const std::function<void(const std::string& name, std::string_view raw)>& f);

// The text of a JSON string token (quotes included), escapes resolved.
std::string StringValue(std::string_view token);

}  // namespace mcpbridge
