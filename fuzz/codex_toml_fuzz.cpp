// Any config.toml, any edit of the Codex line editor: the edit is refused, or
// every line of the person's that the edit does not own is still there in
// order, and a file toml++ read before still reads, with every value the edit
// does not own unchanged.
//
// Input: the first byte picks the edit (Apply with or without a default model
// and a plan key, Unset, the plan key's removal) and odd values in the model;
// the rest is the file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "internal/clients/codextoml.h"
#include "internal/toolfiles/tomlsafe.h"
#include "internal/format/format.h"

namespace {

void check(bool ok, const char* what, const std::string& text) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n--- result ---\n%s\n", what, text.c_str());
    std::abort();
  }
}

std::optional<toml::table> parse(std::string_view text) { return toolfiles::tomlParse(text).table; }

// A line without the carriage returns that end it: they belong to its line
// ending, which the edit may write as the file's own.
std::string noCR(std::string s) {
  while (!s.empty() && s.back() == '\r') s.pop_back();
  return s;
}

enum class Edit { kApply, kUnset, kForget };

// The lines of the input the edit may drop or replace.
std::vector<bool> owned(const std::vector<std::string>& lines, Edit edit, bool withModel) {
  std::vector<bool> starts = toolfiles::tomlStarts(lines);
  std::vector<bool> own(lines.size(), false);
  bool top = true, ownStatement = false;
  std::string table;
  for (size_t i = 0; i < lines.size(); i++) {
    std::string_view t = format::Trim(lines[i]);
    if (starts[i] && !t.empty() && t.front() == '[') {
      top = false;
      table = toolfiles::tomlTable(lines[i]);
    }
    if (starts[i]) {
      std::string key = toolfiles::tomlValue(t).key;
      if (edit == Edit::kForget) {
        ownStatement = table == "model_providers.tolvane" && key == "http_headers";
      } else if (top) {
        ownStatement = key == "model_provider" || (key == "model" && (withModel || edit == Edit::kUnset));
      } else {
        ownStatement = clients::codexOurTable(table);
      }
    }
    own[i] = ownStatement;
  }
  return own;
}

// Every non-blank line of `before` that the edit does not own appears in
// `after`, in order.
bool keepsTheRest(const std::string& before, const std::string& after, Edit edit, bool withModel) {
  std::vector<std::string> in = format::Split(before, "\n");
  std::vector<std::string> out = format::Split(after, "\n");
  std::vector<bool> own = owned(in, edit, withModel);
  size_t j = 0;
  for (size_t i = 0; i < in.size(); i++) {
    if (own[i] || format::Trim(in[i]).empty()) continue;
    std::string want = noCR(in[i]);
    while (j < out.size() && noCR(out[j]) != want) j++;
    if (j == out.size()) return false;
    j++;
  }
  return true;
}

// The table without the keys the edit owns, for comparing values.
toml::table withoutOwned(toml::table t) {
  t.erase("model_provider");
  t.erase("model");
  if (toml::table* providers = t["model_providers"].as_table()) {
    providers->erase("tolvane");
    if (providers->empty()) t.erase("model_providers");
  }
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t op = data[0];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

  clients::Setup s;
  s.Gateway = (op & 0x40) ? "https://gw.test\"\n[evil]" : "https://gw.test";
  s.DefaultModel = (op & 0x04) ? "" : ((op & 0x20) ? "m\"\\\n#x\r\x01" : "gpt-5");
  s.TokenCommand = {"/Applications/Tolvane Quorlin/tolvane-quorlin", "token"};
  s.CodexPlanKey = (op & 0x08) ? "key'\"#\n" : "";
  const bool withModel = !s.DefaultModel.empty();

  Edit edit = Edit::kApply;
  if ((op & 0x03) == 1) edit = Edit::kUnset;
  if ((op & 0x03) == 2) edit = Edit::kForget;

  std::string after;
  if (edit == Edit::kApply) {
    auto [out, err] = clients::codexConfig(text, s);
    if (err) return 0;  // refused
    after = out;
  } else if (edit == Edit::kUnset) {
    clients::codexRemoval r = clients::codexWithout(text);
    if (!r.ours) {
      check(r.text == text, "a file that is not ours is given back unchanged", r.text);
      return 0;
    }
    after = r.text;
  } else {
    clients::codexKeyRemoval r = clients::codexWithoutPlanKey(text);
    if (!r.changed) {
      check(r.text == text, "an unchanged file is given back as it was", r.text);
      return 0;
    }
    after = r.text;
  }
  if (toolfiles::codexCheckEdit(text, after)) return 0;  // refused before writing

  check(keepsTheRest(text, after, edit, withModel), "a line the edit does not own was lost", after);

  std::optional<toml::table> in = parse(text);
  if (!in) return 0;
  std::optional<toml::table> out = parse(after);
  check(out.has_value(), "a readable file stays readable", after);
  if (edit == Edit::kForget) {
    out->erase("model_providers");
    in->erase("model_providers");
    check(*in == *out, "only the plan key's header goes", after);
    return 0;
  }
  check(withoutOwned(*in) == withoutOwned(*out), "every value the edit does not own stays", after);
  if (edit == Edit::kApply) {
    check((*out)["model_provider"].value_or(std::string()) == "tolvane", "the provider is set", after);
    if (withModel) check((*out)["model"].value_or(std::string()) == s.DefaultModel, "the model is set", after);
    check((*out)["model_providers"]["tolvane"]["base_url"].value_or(std::string()) == s.Gateway + "/v1",
          "the gateway is set", after);
    // Applying again changes nothing.
    auto [again, err] = clients::codexConfig(after, s);
    check(!err && again == after, "a second Apply changes nothing", again);
  } else {
    check(!(*out)["model_providers"]["tolvane"], "the provider table is gone", after);
  }
  return 0;
}
