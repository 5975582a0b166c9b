// Building simulated desktops for end-to-end tests: a temporary folder that
// stands for "/" with application bundles in it, the scenario file beside
// it, and reading back the PNG pictures that captures answer with.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace inpute2e {

// A temporary folder holding "root" (the simulated "/") and scenario files;
// removed with everything in it at the end.
class TempDesk {
 public:
  TempDesk();
  ~TempDesk();
  TempDesk(const TempDesk&) = delete;
  TempDesk& operator=(const TempDesk&) = delete;

  const std::string& dir() const { return dir_; }
  std::string root() const { return dir_ + "/root"; }

  // A bundle folder at the system path (such as "/Applications/X.app") with
  // the dictionary entries (raw XML: <key>..</key><string>..</string>) in
  // Contents/Info.plist, and a localized InfoPlist.strings when given.
  void bundle(const std::string& path, const std::string& entries, const std::string& strings = "");
  // The usual bundle: identifier and name as text entries.
  void app(const std::string& path, const std::string& bundleId, const std::string& name = "");
  // Writes the scenario (with "root" added unless it has one) and answers
  // its path.
  std::string scenario(nlohmann::json s, const std::string& name = "scenario.json");

 private:
  std::string dir_;
};

// A plist entry with a text value.
std::string Text(const std::string& key, const std::string& value);

// A decoded picture: 4 bytes per pixel (r, g, b, a), rows from the top.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgba;
  // The colour at a pixel as 0xRRGGBB.
  unsigned rgb(int x, int y) const;
};

// Decodes base64 text, then the PNG in it, with libpng; empty when either
// is malformed.
std::optional<Image> DecodePicture(const std::string& base64);

}  // namespace inpute2e
