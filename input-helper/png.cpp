#include "input-helper/png.h"

#include <zlib.h>

#include <cstring>
#include <vector>

namespace input {
namespace {

void put32(std::string& out, uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

void chunk(std::string& out, const char type[4], const std::string& data) {
  put32(out, static_cast<uint32_t>(data.size()));
  size_t start = out.size();
  out.append(type, 4);
  out += data;
  uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(out.data() + start), static_cast<uInt>(out.size() - start));
  put32(out, static_cast<uint32_t>(crc));
}

}  // namespace

std::optional<std::string> EncodePng(const Picture& p) {
  if (p.width < 1 || p.height < 1) return std::nullopt;
  size_t w = static_cast<size_t>(p.width), h = static_cast<size_t>(p.height);
  if (p.rgba.size() != w * h * 4) return std::nullopt;
  bool opaque = true;
  for (size_t i = 3; i < p.rgba.size() && opaque; i += 4) opaque = p.rgba[i] == 255;
  const size_t channels = opaque ? 3 : 4;

  z_stream z{};
  // The RLE strategy at the fastest level: with the Sub filter a flat area
  // of the screen becomes a run of zeros, which it takes at memory speed.
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15, 8, Z_RLE) != Z_OK) return std::nullopt;
  std::string idat;
  std::vector<unsigned char> chunkOut(256 * 1024);
  auto drain = [&](int flush) {
    do {
      z.next_out = chunkOut.data();
      z.avail_out = static_cast<uInt>(chunkOut.size());
      int rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) return false;
      idat.append(reinterpret_cast<const char*>(chunkOut.data()), chunkOut.size() - z.avail_out);
    } while (z.avail_out == 0);
    return true;
  };

  // One row at a time, filter type 1 (Sub): each byte less the same
  // channel of the pixel before it.
  std::vector<unsigned char> row(1 + w * channels);
  row[0] = 1;
  bool ok = true;
  for (size_t y = 0; y < h && ok; y++) {
    const uint8_t* src = &p.rgba[y * w * 4];
    unsigned char* dst = row.data() + 1;
    uint8_t prev[4] = {0, 0, 0, 0};
    for (size_t x = 0; x < w; x++) {
      for (size_t c = 0; c < channels; c++) {
        uint8_t v = src[x * 4 + c];
        dst[x * channels + c] = static_cast<unsigned char>(v - prev[c]);
        prev[c] = v;
      }
    }
    z.next_in = row.data();
    z.avail_in = static_cast<uInt>(row.size());
    ok = drain(Z_NO_FLUSH);
  }
  ok = ok && drain(Z_FINISH);
  deflateEnd(&z);
  if (!ok) return std::nullopt;

  std::string out = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  put32(ihdr, static_cast<uint32_t>(w));
  put32(ihdr, static_cast<uint32_t>(h));
  ihdr += static_cast<char>(8);               // bits per channel
  ihdr += static_cast<char>(opaque ? 2 : 6);  // truecolour, with alpha or not
  ihdr += std::string(3, '\0');               // deflate, adaptive filters, no interlace
  chunk(out, "IHDR", ihdr);
  chunk(out, "IDAT", idat);
  chunk(out, "IEND", "");
  return out;
}

}  // namespace input
