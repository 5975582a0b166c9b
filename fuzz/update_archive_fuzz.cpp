// The release archive reader and the feed's envelope with arbitrary bytes:
// each input is read as a zip and as a gzip-compressed tar archive, and as
// an envelope. Nothing may crash, hang, or grow past the program limit.
#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/update/update.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Small limit: inflating bombs must stop early, not exhaust memory.
  update::binaryLimit = 1 << 20;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto [zip, zerr] = update::extract(input, "release.zip", "tolvane-quorlin");
  auto [tgz, terr] = update::extract(input, "release.tar.gz", "tolvane-quorlin");
  if (zip.size() > update::binaryLimit || tgz.size() > update::binaryLimit) __builtin_trap();
  (void)update::openEnvelope(input, std::string(32, '\x01'));
  return 0;
}
