// OpenCode's "tolvane" provider in its opencode.json.
#include "internal/clients/clients.h"
#include "internal/format/format.h"
#include "internal/osfs/osfs.h"
#include "internal/toolfiles/tools.h"

namespace clients {

namespace {

// Client name placed in every result row this file builds.
constexpr std::string_view kClient = "opencode";
constexpr std::string_view kSchema = "https://opencode.ai/config.json";

// Success rows pass only status and path, so the message defaults to empty.
Result row(std::string_view status, const std::string& path, std::string message = "") {
  return {std::string(kClient), std::string(status), path, std::move(message)};
}

// Whether an "apiKey" value reads the key from a file named "opencode-token".
bool ourKeyFile(const nlohmann::json& apiKey) {
  if (!apiKey.is_string()) return false;
  std::string_view v = apiKey.get_ref<const std::string&>();
  // Only values starting with the six characters "{file:" can be ours. After stripping them and at
  // most one closing brace, only the base name is compared. So "{file:/state/opencode-token}"
  // matches, and so does the same path without its brace.
  if (!format::HasPrefix(v, "{file:")) return false;
  v.remove_prefix(6);
  if (format::HasSuffix(v, "}")) v.remove_suffix(1);
  return osfs::Base(v) == "opencode-token";
}

}  // namespace

// Detection is the tool table's, found by this adapter's name.
bool OpenCode::Installed(const std::string& home) const { return toolfiles::FindTool(Name())->Installed(home); }

Result OpenCode::Apply(const std::string& home, const Setup& s) const {
  const std::string path = toolfiles::opencodePath(home);
  // The apiKey entry is built from TokenFile, so an empty one fails before the config is even
  // read.
  if (TokenFile.empty()) return row(toolfiles::kFailed, path, "no token file configured");
  const char* kNotPlain = "opencode.json is not plain JSON (comments?); add the provider by hand or remove them";
  toolfiles::JSONRead in = toolfiles::readJSONDoc(path, true, kNotPlain, "");
  // Any status from the read becomes the row as it is. A refusal is kept aside and matters only if
  // this run would change the document.
  if (!in.status.empty()) return row(in.status, path, in.message);
  nlohmann::json& doc = in.doc;

  // Snapshot of the document as read. Comparing against it decides whether the refusal applies,
  // and lets rewriteJSON see what changed.
  const nlohmann::json before = doc;
  nlohmann::json models = nlohmann::json::object();
  // Each model id maps to an entry naming itself: Models {"a","b"} gives
  // {"a":{"name":"a"},"b":{"name":"b"}}. An empty list gives an empty object.
  for (const std::string& m : s.Models) models[m] = {{"name", m}};
  nlohmann::json provider = {
      {"npm", "@ai-sdk/openai-compatible"},
      {"name", "tolvane"},
      {"options", {{"baseURL", s.Gateway + "/v1"}, {"apiKey", "{file:" + TokenFile + "}"}}},
      {"models", std::move(models)},
  };
  // A non-object "provider" value is replaced by an empty object, because the nested assignment
  // below needs an object.
  if (!doc.contains("provider") || !doc["provider"].is_object()) doc["provider"] = nlohmann::json::object();
  // The whole entry is replaced, so models or options left from an earlier run disappear.
  doc["provider"]["tolvane"] = std::move(provider);
  // $schema is added only when absent; an existing value is kept.
  if (!doc.contains("$schema")) doc["$schema"] = kSchema;
  // An empty DefaultModel leaves any existing "model" as it was. Otherwise the model is prefixed
  // with the provider key.
  if (!s.DefaultModel.empty()) doc["model"] = "tolvane/" + s.DefaultModel;
  // A file that already matches skips this check and falls through to report unchanged.
  if (doc != before && !in.refusal.empty()) return row(toolfiles::kFailed, path, in.refusal);

  auto [wrote, werr] = toolfiles::rewriteJSON(path, before, doc, 0600, atomicfile::Write);
  if (werr) return row(toolfiles::kFailed, path, werr.Text());
  return row(wrote ? toolfiles::kConfigured : toolfiles::kUnchanged, path);
}

// Unset undoes Apply: it deletes the token file, then removes only a provider entry whose apiKey
// names that file.
Result OpenCode::Unset(const std::string& home, const Setup&) const {
  const std::string path = toolfiles::opencodePath(home);
  if (!TokenFile.empty()) {
    // The token file goes first, even when the config turns out not to hold our entry. A file that
    // is already gone is not an error, so repeated runs stay quiet.
    if (auto err = osfs::Remove(TokenFile); err && !err.Is(osfs::ErrNotExist)) return row(toolfiles::kFailed, path, err.Text());
  }
  toolfiles::JSONRead in = toolfiles::readJSONDoc(path, false, "opencode.json is not plain JSON; take the tolvane provider out by hand",
                            kNotSetUp);
  // No config file means nothing was set up: the row is skipped, with no path.
  if (in.missing) return row(toolfiles::kSkipped, "", std::string(kNotSetUp));
  // Only a failed read carries the path; other statuses pass through without one.
  if (!in.status.empty()) return row(in.status, in.status == toolfiles::kFailed ? path : "", in.message);
  nlohmann::json& doc = in.doc;

  // Ownership requires provider.tolvane.options.apiKey to point at the token file. A same-named
  // entry with another key stays in place and the row is skipped.
  const nlohmann::json* ours = nullptr;
  if (auto p = doc.find("provider"); p != doc.end() && p->is_object()) {
    if (auto t = p->find("tolvane"); t != p->end() && t->is_object()) {
      if (auto o = t->find("options"); o != t->end() && o->is_object()) {
        if (auto k = o->find("apiKey"); k != o->end() && ourKeyFile(*k)) ours = &*t;
      }
    }
  }
  if (ours == nullptr) return row(toolfiles::kSkipped, "", std::string(kNotSetUp));

  // The refusal is checked only after ownership is confirmed, so a file without our entry is
  // skipped rather than failed.
  if (!in.refusal.empty()) return row(toolfiles::kFailed, path, in.refusal);
  const nlohmann::json before = doc;
  nlohmann::json& providers = doc["provider"];
  providers.erase("tolvane");
  // A provider object left empty is dropped as well.
  if (providers.empty()) doc.erase("provider");
  // The default model is removed only while it still names a model under this provider; a model
  // chosen since then is kept.
  if (auto m = doc.find("model"); m != doc.end() && m->is_string() && format::HasPrefix(m->get_ref<const std::string&>(), "tolvane/")) {
    doc.erase("model");
  }
  auto [wrote, werr] = toolfiles::rewriteJSON(path, before, doc, 0600, atomicfile::Write);
  if (werr) return row(toolfiles::kFailed, path, werr.Text());
  return row(toolfiles::kRemoved, path, std::string(kTakenOut));
}

}  // namespace clients
