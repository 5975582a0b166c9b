// What one hook event would write, and the findings it leaves behind.
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/cryptox/cryptox.h"
#include "internal/format/format.h"
#include "internal/jsonx/jsonx.h"
#include "internal/jsonx/record.h"
#include "internal/osfs/osfs.h"
#include "internal/secrets/secrets.h"

namespace secrets {
namespace {

// String values under these keys hold the text an edit replaces.
constexpr std::string_view kOldTextKeys[] = {"old_string", "old_str"};
constexpr std::string_view kBeginPatch = "*** Begin Patch";
constexpr std::string_view kPatchFileHeads[] = {"*** Add File: ", "*** Update File: "};

// The first "*** Add File: " or "*** Update File: " line's path, trimmed.
std::string patchPath(std::string_view text) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    for (std::string_view head : kPatchFileHeads) {
      if (line.size() > head.size() && line.substr(0, head.size()) == head) {
        return std::string(format::Trim(line.substr(head.size())));
      }
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return "";
}

}  // namespace

std::string Finding::Key() const { return Fingerprint + "|" + Path + "|" + Action + "|" + Client; }
std::string Finding::SameCall() const { return Fingerprint + "|" + Path + "|" + Client; }

errs::Result<std::string> EncodeFinding(const Finding& f) {
  Finding utc = f;
  utc.At.offset = 0;
  return jsonx::Marshal(utc);
}

errs::Result<Finding> DecodeFinding(std::string_view line) {
  Finding f;
  if (auto err = jsonx::Unmarshal(line, f)) return err;
  return f;
}

errs::Result<HookEvent> ParseHookEvent(std::string_view text) {
  HookEvent e;
  if (auto err = jsonx::Unmarshal(text, e)) return err;
  return e;
}

void collect(const nlohmann::json& value, const std::string& key, std::vector<std::string>& out) {
  // A walk with its own stack: events come from outside and may nest deep.
  std::vector<std::pair<const nlohmann::json*, const std::string*>> todo{{&value, &key}};
  while (!todo.empty()) {
    auto [v, k] = todo.back();
    todo.pop_back();
    if (v->is_string()) {
      bool old = false;
      for (std::string_view o : kOldTextKeys) old |= *k == o;
      if (!old) out.push_back(v->get<std::string>());
    } else if (v->is_array()) {
      for (auto it = v->rbegin(); it != v->rend(); ++it) todo.emplace_back(&*it, k);
    } else if (v->is_object()) {
      for (auto it = v->rbegin(); it != v->rend(); ++it) todo.emplace_back(&it.value(), &it.key());
    }
  }
}

bool isPatch(std::string_view text) {
  size_t at = text.find(kBeginPatch);
  if (at == std::string_view::npos) return false;
  std::string_view before = text.substr(0, at);
  return format::Trim(before).empty() || before.find("apply_patch") != std::string_view::npos;
}

std::string addedLines(std::string_view text) {
  if (!isPatch(text)) return std::string(text);
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    if (text[start] == '+') {
      out.append(text.substr(start + 1, end - start - 1));
      out += '\n';
    }
    start = end + 1;
  }
  return out;
}

Inspection Inspect(std::string_view tool_name, const nlohmann::json& tool_input, std::string_view cwd) {
  Inspection in;
  std::vector<std::string> texts;
  if (!tool_input.is_null()) collect(tool_input, "", texts);
  std::unordered_set<std::string> seen;
  for (const std::string& s : texts) {
    for (Match& m : Find(addedLines(s))) {
      if (seen.insert(m.Value).second) in.Matches.push_back(std::move(m));
    }
  }
  if (tool_input.is_object()) {
    for (const char* key : {"file_path", "notebook_path", "path"}) {
      auto it = tool_input.find(key);
      if (it != tool_input.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
        in.Path = it->get<std::string>();
        break;
      }
    }
  }
  if (in.Path.empty()) {
    std::string joined;
    for (size_t i = 0; i < texts.size(); ++i) {
      if (i > 0) joined += '\n';
      joined += texts[i];
    }
    if (format::Lower(tool_name) == "apply_patch" || isPatch(joined)) in.Path = patchPath(joined);
  }
  if (in.Path.empty()) {
    in.Path = std::string(cwd);
    in.NoFile = true;
  }
  if (!in.Path.empty() && in.Path[0] != '/' && in.Path[0] != '\\' && !cwd.empty()) {
    in.Path = osfs::Join(cwd, in.Path);
  }
  return in;
}

Inspection Inspect(std::string_view tool_name, std::string_view tool_input, std::string_view cwd) {
  auto [v, err] = jsonx::Parse(tool_input);
  if (err) v = nullptr;
  return Inspect(tool_name, v, cwd);
}

std::vector<Finding> Inspection::Findings(std::string_view salt, const std::string& client,
                                          const std::string& action, std::string_view home) const {
  std::string masked = SafePath(Tilde(Path, home));
  std::string cls = NoFile ? "history" : Classify(Path, home);
  std::vector<Finding> out;
  for (const Match& m : Matches) {
    Finding f;
    f.Client = client;
    f.Kind = m.Kind;
    f.Path = masked;
    f.PathClass = cls;
    f.Action = action;
    f.Fingerprint = Fingerprint(salt, m.Value);
    out.push_back(std::move(f));
  }
  return out;
}

std::string Fingerprint(std::string_view salt, std::string_view value) {
  return cryptox::Hex(cryptox::HmacSha256(salt, value)).substr(0, 16);
}

}  // namespace secrets
