// What one hook event would write, and the findings it leaves behind.
#include <algorithm>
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

// Every string of the value that is searched, as pointers into it.
// A walk with its own stack: events come from outside and may nest deep.
void collectViews(const nlohmann::json& value, const std::string& key, std::vector<const std::string*>& out) {
  std::vector<std::pair<const nlohmann::json*, const std::string*>> todo{{&value, &key}};
  while (!todo.empty()) {
    auto [v, k] = todo.back();
    todo.pop_back();
    if (v->is_string()) {
      bool old = false;
      for (std::string_view o : kOldTextKeys) old |= *k == o;
      if (!old) out.push_back(&v->get_ref<const std::string&>());
    } else if (v->is_array()) {
      for (auto it = v->rbegin(); it != v->rend(); ++it) todo.emplace_back(&*it, k);
    } else if (v->is_object()) {
      for (auto it = v->rbegin(); it != v->rend(); ++it) todo.emplace_back(&it.value(), &it.key());
    }
  }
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
  // As jsonx::Unmarshal, but the tool input (up to the whole event) is
  // moved out of the parsed value rather than copied.
  auto [v, perr] = jsonx::ParseKeepNumbers(text);
  if (perr) return perr;
  nlohmann::json input;
  if (auto it = v.is_object() ? v.find("tool_input") : v.end(); v.is_object() && it != v.end()) {
    input = std::move(*it);
    *it = nullptr;
  }
  HookEvent e;
  if (auto err = jsonx::Decode(v, e)) return err;
  e.ToolInput = std::move(input);
  return e;
}

namespace {

// The kinds a key may have, in the order of kindOf's tests.
constexpr const char* kKinds[] = {"anthropic_key", "openai_key",   "private_key", "jwt",    "aws_key",
                                  "github_token",  "slack_token", "google_key",  "generic"};

}  // namespace

KeyView::KeyView(const char* kind, std::string_view value)
    : data_(value.data()), len_(static_cast<uint32_t>(value.size())), kind_(0) {
  while (kind_ + 1 < std::size(kKinds) && std::string_view(kKinds[kind_]) != kind) ++kind_;
}

const char* KeyView::Kind() const { return kKinds[kind_]; }

void collect(const nlohmann::json& value, const std::string& key, std::vector<std::string>& out) {
  std::vector<const std::string*> views;
  collectViews(value, key, views);
  for (const std::string* v : views) out.push_back(*v);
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

InspectionView InspectKeys(std::string_view tool_name, const nlohmann::json& tool_input, std::string_view cwd) {
  InspectionView in;
  std::vector<const std::string*> texts;
  if (!tool_input.is_null()) collectViews(tool_input, "", texts);
  // Values of earlier strings, which a later one does not report again.
  // The table is filled only once a later string has a key: a write's
  // content of many keys followed by its path never needs it.
  std::unordered_set<std::string_view> seen;
  size_t seenUpTo = 0;  // the keys in `seen`: [0, seenUpTo)
  for (size_t t = 0; t < texts.size(); ++t) {
    std::string_view text = *texts[t];
    if (isPatch(text)) {
      in.Added.push_back(addedLines(text));
      text = in.Added.back();
    }
    const size_t from = in.Keys.size();
    FindEach(text, [&](const char* kind, std::string_view v) {
      for (; seenUpTo < from; ++seenUpTo) seen.insert(in.Keys[seenUpTo].Value());
      if (!seen.contains(v)) in.Keys.push_back({kind, v});
    });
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
  // The strings joined by line feeds form a patch only when one of them
  // holds its opening line, which no line feed can split.
  const bool opening = std::any_of(texts.begin(), texts.end(),
                                   [](const std::string* t) { return t->find(kBeginPatch) != std::string::npos; });
  if (in.Path.empty() && (opening || format::Lower(tool_name) == "apply_patch")) {
    std::string joined;
    for (size_t i = 0; i < texts.size(); ++i) {
      if (i > 0) joined += '\n';
      joined += *texts[i];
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

Inspection Inspect(std::string_view tool_name, const nlohmann::json& tool_input, std::string_view cwd) {
  InspectionView view = InspectKeys(tool_name, tool_input, cwd);
  Inspection in{std::move(view.Path), view.NoFile, {}};
  for (const KeyView& k : view.Keys) in.Matches.push_back({k.Kind(), std::string(k.Value())});
  return in;
}

Inspection Inspect(std::string_view tool_name, std::string_view tool_input, std::string_view cwd) {
  auto [v, err] = jsonx::Parse(tool_input);
  if (err) v = nullptr;
  return Inspect(tool_name, v, cwd);
}

Finding CommonFinding(const std::string& path, bool no_file, const std::string& client, const std::string& action,
                      std::string_view home) {
  Finding f;
  f.Client = client;
  f.Path = SafePath(Tilde(path, home));
  f.PathClass = no_file ? "history" : Classify(path, home);
  f.Action = action;
  return f;
}

std::vector<Finding> Inspection::Findings(std::string_view salt, const std::string& client,
                                          const std::string& action, std::string_view home) const {
  const Finding common = CommonFinding(Path, NoFile, client, action, home);
  std::vector<Finding> out;
  for (const Match& m : Matches) {
    Finding f = common;
    f.Kind = m.Kind;
    f.Fingerprint = Fingerprint(salt, m.Value);
    out.push_back(std::move(f));
  }
  return out;
}

Finding InspectionView::FindingOf(size_t i, std::string_view salt, const Finding& common) const {
  Finding f = common;
  f.Kind = Keys[i].Kind();
  f.Fingerprint = Fingerprint(salt, Keys[i].Value());
  return f;
}

std::string Fingerprint(std::string_view salt, std::string_view value) {
  return cryptox::Hex(cryptox::HmacSha256(salt, value)).substr(0, 16);
}

}  // namespace secrets
