// Feeds arbitrary bytes to tolvane-input as one command line: decoding, the
// gates, the guard and every op (the Escape watch, raise and step aside,
// the catalogue, open_app, capture and zoom among them) against a small
// simulated desktop must neither crash nor run away.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "input-helper/loop.h"
#include "input-helper/simdesktop.h"

namespace {

// Removes the application folders when the fuzzer exits.
struct RootGuard {
  std::string path;
  ~RootGuard() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// Application folders with a few bundles, made once in a temporary folder.
std::string makeRoot() {
  static RootGuard guard{std::filesystem::temp_directory_path().string() + "/input_fuzz_root_" +
                         std::to_string(getpid())};
  const std::string& root = guard.path;
  struct Bundle {
    const char* path;
    const char* id;
    const char* name;
  } bundles[] = {{"/Applications/TextEdit.app", "com.apple.TextEdit", "TextEdit"},
                 {"/Applications/Vault.app", "com.bank.Vault", "Vault"},
                 {"/Applications/Utilities/Tool One.app", "com.tools.one", "Tool One"},
                 {"/Applications/Utilities/Tool Two.app", "com.tools.two", "Tool Two"},
                 {"/Users/person/Applications/Café.app", "com.ex.cafe", "Café"}};
  for (const auto& b : bundles) {
    std::string dir = root + b.path + "/Contents";
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/Info.plist") << "<plist><dict><key>CFBundleIdentifier</key><string>" << b.id
                                       << "</string><key>CFBundleName</key><string>" << b.name
                                       << "</string></dict></plist>";
  }
  return root;
}

std::string scenario() {
  return R"({"root":")" + makeRoot() + R"(",
  "displays": [{"id": 1, "width": 320, "height": 200}, {"id": 2, "x": 320, "width": 160, "height": 100, "scale": 2}],
  "apps": [{"pid": 1, "bundleId": "com.apple.TextEdit", "name": "TextEdit", "active": true,
            "path": "/Applications/TextEdit.app"},
           {"pid": 2, "bundleId": "com.bank.Vault", "name": "Vault"},
           {"pid": 3, "bundleId": "com.stuck", "name": "Stuck", "activates": false}],
  "windows": [{"id": 1, "pid": 2, "layer": 8, "x": 100, "y": 100, "width": 100, "height": 100},
              {"id": 2, "pid": 1, "x": 0, "y": 50, "width": 300, "height": 150, "color": [10, 20, 30]},
              {"id": 3, "pid": 2, "x": 200, "y": 10, "width": 200, "height": 180},
              {"id": 4, "pid": 1, "layer": 101, "x": 250, "y": 60, "width": 40, "height": 40},
              {"id": 5, "pid": 3, "x": 330, "y": 10, "width": 130, "height": 80}],
  "launch": {"com.tools.one": {"delayMs": 300, "windows": [{"x": 10, "y": 10, "width": 200, "height": 150, "delayMs": 200}]},
             "com.tools.two": {"fail": "damaged"}},
  "userKeys": [{"keyCode": 53}, {"keyCode": 53, "flags": ["cmd", "alt"]}],
  "defaultBrowser": "com.apple.TextEdit", "keyboards": ["U.S."]})";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string error;
  static auto desktop = input::SimDesktop::FromJson(scenario(), error);
  static input::Output out(-1);
  static input::Context ctx = input::Start(*desktop, out);
  std::string_view line(reinterpret_cast<const char*>(data), size);
  input::Reply r = input::handleLine(ctx, line);
  (void)input::EncodeLine(r);
  return 0;
}
