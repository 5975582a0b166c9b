#include "input-helper/png.h"

#include <zlib.h>

#include <cstring>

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
  size_t channels = opaque ? 3 : 4;

  // Filter type 0 (none) for every row: the pictures are large flat areas,
  // which deflate takes well as they are, and it costs nothing.
  size_t rowBytes = 1 + w * channels;
  std::string raw(rowBytes * h, '\0');
  for (size_t y = 0; y < h; y++) {
    char* dst = &raw[y * rowBytes + 1];
    const uint8_t* src = &p.rgba[y * w * 4];
    if (opaque) {
      for (size_t x = 0; x < w; x++) {
        dst[x * 3] = static_cast<char>(src[x * 4]);
        dst[x * 3 + 1] = static_cast<char>(src[x * 4 + 1]);
        dst[x * 3 + 2] = static_cast<char>(src[x * 4 + 2]);
      }
    } else {
      std::memcpy(dst, src, w * 4);
    }
  }

  z_stream z{};
  if (deflateInit(&z, Z_BEST_SPEED) != Z_OK) return std::nullopt;
  std::string idat(deflateBound(&z, static_cast<uLong>(raw.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(raw.data());
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = reinterpret_cast<Bytef*>(idat.data());
  z.avail_out = static_cast<uInt>(idat.size());
  int rc = deflate(&z, Z_FINISH);
  idat.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;

  std::string out = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  put32(ihdr, static_cast<uint32_t>(w));
  put32(ihdr, static_cast<uint32_t>(h));
  ihdr += static_cast<char>(8);                  // bits per channel
  ihdr += static_cast<char>(opaque ? 2 : 6);     // truecolour, with alpha or not
  ihdr += std::string(3, '\0');                  // deflate, adaptive filters, no interlace
  chunk(out, "IHDR", ihdr);
  chunk(out, "IDAT", idat);
  chunk(out, "IEND", "");
  return out;
}

}  // namespace input
