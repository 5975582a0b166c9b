// Feeds arbitrary bytes to tolvane-input as one command line: decoding, the
// gates, the guard and the ops against a small simulated desktop must
// neither crash nor run away.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "input-helper/loop.h"
#include "input-helper/simdesktop.h"

namespace {

const char* kScenario = R"({
  "apps": [{"pid": 1, "bundleId": "com.apple.TextEdit", "name": "TextEdit", "active": true},
           {"pid": 2, "bundleId": "com.bank.Vault", "name": "Vault"}],
  "windows": [{"pid": 2, "layer": 8, "x": 100, "y": 100, "width": 100, "height": 100},
              {"pid": 1, "x": 0, "y": 50, "width": 800, "height": 600},
              {"pid": 2, "x": 600, "y": 100, "width": 600, "height": 600}]})";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string error;
  static auto desktop = input::SimDesktop::FromJson(kScenario, error);
  static input::Output out(-1);
  static input::Context ctx = input::Start(*desktop, out);
  std::string_view line(reinterpret_cast<const char*>(data), size);
  input::Reply r = input::handleLine(ctx, line);
  (void)input::EncodeLine(r);
  return 0;
}
