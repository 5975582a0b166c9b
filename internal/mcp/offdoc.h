// Settings documents the lockdown switches read and change one key at a
// time: a JSON file (rewritten whole from its object) and Codex's
// config.toml (only the line of [features] apps changes, and an edit that
// would change anything else is refused).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/errs/errs.h"

namespace mcp {

class offDoc {
 public:
  virtual ~offDoc() = default;
  // The key's value as compact JSON, and whether it is present.
  virtual std::pair<std::string, bool> get(const std::string& key) const = 0;
  virtual errs::Error set(const std::string& key, std::string_view jsonText) = 0;
  virtual errs::Error del(const std::string& key) = 0;
  // Changed since it was opened.
  virtual bool dirty() const = 0;
  virtual errs::Result<std::string> bytes() const = 0;
};

// A JSON settings file. Key paths are split at "/" only: a dot belongs to
// the key ("chat.mcp.access" is one key).
class jsonDoc final : public offDoc {
 public:
  explicit jsonDoc(nlohmann::json m) : m_(std::move(m)) {}
  std::pair<std::string, bool> get(const std::string& key) const override;
  errs::Error set(const std::string& key, std::string_view jsonText) override;
  errs::Error del(const std::string& key) override;
  bool dirty() const override { return changed_; }
  errs::Result<std::string> bytes() const override;

 private:
  nlohmann::json m_;  // numbers kept as written
  bool changed_ = false;
};

// Text after the first value and invalid UTF-8 are refused: a rewrite would
// lose or replace them.
errs::Result<std::unique_ptr<jsonDoc>> openJSONDoc(std::string_view data);
// Refused when the file has comments, which a rewrite would lose.
errs::Result<std::unique_ptr<jsonDoc>> openJSONCDoc(std::string_view data);

// Codex's config.toml; only "features.apps" can be read or written.
class codexDoc final : public offDoc {
 public:
  explicit codexDoc(std::string src) : src_(std::move(src)) {}
  std::pair<std::string, bool> get(const std::string& key) const override;
  errs::Error set(const std::string& key, std::string_view jsonText) override;
  errs::Error del(const std::string& key) override;
  bool dirty() const override { return changed_; }
  errs::Result<std::string> bytes() const override { return src_; }
  // Sets [features] apps to the value, or takes it out.
  errs::Error edit(const std::optional<nlohmann::json>& value);

 private:
  std::string src_;
  bool changed_ = false;
};
errs::Result<std::unique_ptr<codexDoc>> openCodexDoc(std::string_view data);

// Where config.toml gives features; byte offsets of whole lines, -1 when
// absent.
struct featuresLayout {
  long appsStart = -1, appsEnd = -1;      // the line that gives apps
  long tableStart = -1, tableEnd = -1;    // the [features] header's line
  long dottedStart = -1, dottedEnd = -1;  // the last root "features.x" line (x not apps)
  bool appsDotted = false;                // apps is given as a root "features.apps"
  bool inlineFeatures = false;            // "features" itself is given a value
};
errs::Result<featuresLayout> findCodexFeatures(std::string_view data);
// The line holding `offset`: its first byte, and the byte after its newline.
size_t lineStart(std::string_view data, size_t offset);
size_t lineEnd(std::string_view data, size_t offset);
// Takes out a [features] header left with nothing under it.
std::string dropEmptyFeatures(std::string_view data);
// Fails unless the two texts differ at most in features.apps, which `after`
// sets to the value (or removes).
errs::Error sameExceptApps(std::string_view before, std::string_view after,
                           const std::optional<nlohmann::json>& value);

}  // namespace mcp
