// The table of adapters and the three kinds that only give advice. Their
// detection comes from the tool table (toolfiles::Tools).
#include <utility>

#include "internal/clients/clients.h"
#include "internal/jsonx/jsonx.h"
#include "internal/toolfiles/tools.h"

namespace clients {

namespace {

using Detect = std::function<bool(const std::string& home)>;

// A tool that cannot be set from a file: Apply tells the person what to do.
class manual : public Adapter {
 public:
  // manual never touches files. Apply returns a kManual row carrying the fixed message and no
  // path; Unset returns kSkipped with kNotSetUp; Installed is false when no detection function was
  // given.
  manual(std::string name, std::string message, Detect detect)
      : name_(std::move(name)), message_(std::move(message)), detect_(std::move(detect)) {}
  Result Apply(const std::string&, const Setup&) const override {
    return {name_, std::string(toolfiles::kManual), "", message_};
  }
  bool Installed(const std::string& home) const override { return detect_ && detect_(home); }
  std::string Name() const override { return name_; }
  Result Unset(const std::string&, const Setup&) const override {
    return {name_, std::string(toolfiles::kSkipped), "", std::string(kNotSetUp)};
  }

 private:
  std::string name_;
  std::string message_;
  Detect detect_;
};

// Claude Desktop: its models come only through its device-management profile.
class desktopModels final : public manual {
 public:
  using manual::manual;
  // Reports kConfigured only when toolfiles::desktopMode() is "managed" and kSkipped with advice
  // otherwise; the constructor's message is unused here, and Unset and Installed come from manual.
  Result Apply(const std::string&, const Setup&) const override {
    if (toolfiles::desktopMode() == "managed") {
      return {Name(), std::string(toolfiles::kConfigured), "",
              "models through your organization's gateway (Claude Desktop profile)"};
    }
    return {Name(), std::string(toolfiles::kSkipped), "",
            "models not through your organization's gateway: Claude Desktop takes it only from the Claude "
            "Desktop profile; ask your IT team to install it from the MDM packs (tolvane's tools are added "
            "either way)"};
  }
};

// A tool whose models are set elsewhere, by the person by hand or not at
// all (the tool table's ModelsReachable).
class modelsElsewhere final : public Adapter {
 public:
  // Unlike manual, Unset here repeats the advice as kManual while the tool is installed, and
  // reports kNotInstalled with no message otherwise.
  modelsElsewhere(std::string name, std::string message, Detect installed)
      : name_(std::move(name)), message_(std::move(message)), installed_(std::move(installed)) {}
  Result Apply(const std::string&, const Setup&) const override {
    return {name_, std::string(toolfiles::kManual), "", message_};
  }
  bool Installed(const std::string& home) const override { return installed_ && installed_(home); }
  std::string Name() const override { return name_; }
  Result Unset(const std::string& home, const Setup&) const override {
    if (Installed(home)) return {name_, std::string(toolfiles::kManual), "", message_};
    return {name_, std::string(toolfiles::kNotInstalled), "", ""};
  }

 private:
  std::string name_;
  std::string message_;
  Detect installed_;
};

// These advice texts become the message of the "manual" rows that Apply and Unset return for their
// tools.
const char* const kCursorAdvice =
    "Cursor keeps model keys inside the app, not in a file Quorlin can set. Add one: Cursor Settings > Models, "
    "Override OpenAI Base URL = your gateway + /v1, key = a personal key from My gateway";
const char* const kVSCodeAdvice =
    "Copilot keeps custom model keys in VS Code's secret storage, out of Quorlin's reach. Add one: Manage "
    "Language Models > Add Models > Custom Endpoint, URL = your gateway + /v1, key = a personal key from My "
    "gateway (Copilot Business: your GitHub admin turns on its BYOK policy)";
const char* const kWindsurfAdvice =
    "Windsurf runs its own models and takes no custom model address, so they cannot go through your "
    "organization's AI Gateway";
const char* const kGeminiAdvice =
    "Gemini CLI speaks only Google's Gemini API, which your organization's AI Gateway does not serve to people "
    "yet, so its models stay on Google";
const char* const kChatGPTAdvice =
    "ChatGPT runs OpenAI's models for your ChatGPT workspace and takes no custom model address; its Codex mode "
    "uses Codex's settings, which Quorlin sets up";
const char* const kCopilotAdvice =
    "Microsoft 365 Copilot runs the models your Microsoft 365 admin sets; the computer holds no model address "
    "to change";

// The tool table's detection of `name`.
Detect detection(std::string_view name) { return toolfiles::FindTool(name)->Installed; }

// The tools whose models can never reach the gateway, in table order.
std::vector<std::unique_ptr<modelsElsewhere>> elsewhere() {
  std::vector<std::unique_ptr<modelsElsewhere>> v;
  // Each name must be present in the tool table, since detection uses FindTool's result without a
  // null check. The two vscode entries share one advice text.
  v.push_back(std::make_unique<modelsElsewhere>("vscode", kVSCodeAdvice, detection("vscode")));
  v.push_back(std::make_unique<modelsElsewhere>("vscode_insiders", kVSCodeAdvice, detection("vscode_insiders")));
  v.push_back(std::make_unique<modelsElsewhere>("windsurf", kWindsurfAdvice, detection("windsurf")));
  v.push_back(std::make_unique<modelsElsewhere>("gemini_cli", kGeminiAdvice, detection("gemini_cli")));
  v.push_back(std::make_unique<modelsElsewhere>("chatgpt_desktop", kChatGPTAdvice, detection("chatgpt_desktop")));
  v.push_back(std::make_unique<modelsElsewhere>("microsoft_copilot", kCopilotAdvice, detection("microsoft_copilot")));
  return v;
}

}  // namespace

AdapterPtr ClaudeDesktop() {
  // The message is left empty because desktopModels::Apply writes its own messages.
  return std::make_unique<desktopModels>("claude_desktop", "", detection("claude_desktop"));
}

AdapterPtr Cursor() {
  return std::make_unique<manual>("cursor", kCursorAdvice, detection("cursor"));
}

// tokenFile goes only to the OpenCode adapter. The six models-elsewhere adapters are appended
// after the file-writing adapters, the desktop adapter and cursor, in the order elsewhere builds
// them.
std::vector<AdapterPtr> All(const std::string& tokenFile) {
  std::vector<AdapterPtr> v;
  v.push_back(std::make_unique<ClaudeCode>());
  v.push_back(std::make_unique<Codex>());
  v.push_back(std::make_unique<OpenCode>(tokenFile));
  v.push_back(ClaudeDesktop());
  v.push_back(Cursor());
  for (auto& a : elsewhere()) v.push_back(std::move(a));
  return v;
}

// A name missing from the tool table gives false, so only listed tools marked not reachable count.
bool ModelsUnreachable(std::string_view name) {
  const toolfiles::Tool* t = toolfiles::FindTool(name);
  return t != nullptr && !t->ModelsReachable;
}

// As ResultTest shows, empty path and message members are left out of the object.
nlohmann::ordered_json ToJSON(const Result& r) { return jsonx::ToJSON(r); }

}  // namespace clients
