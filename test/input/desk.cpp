/*
 * Builds a throwaway folder that stands in for a desktop's filesystem in end-to-end tests, and
 * decodes the base64 PNG pictures the program answers with. TempDesk makes a unique folder under
 * /tmp when constructed and deletes the whole tree when destroyed. bundle, app and scenario all
 * write beneath that folder, so they must be called while the TempDesk is alive. app builds its
 * plist entries with Text and passes them to bundle, and scenario writes JSON beside root.
 * DecodePicture turns the base64 into bytes by hand, then has libpng's simplified API expand them
 * into the RGBA rows of an Image.
 */
#include "desk.h"

#include <png.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace inpute2e {

TempDesk::TempDesk() {
  char tmpl[] = "/tmp/input_desk_XXXXXX";
  // mkdtemp rewrites the XXXXXX in place, which is why the template is a writable array rather
  // than a literal.
  if (mkdtemp(tmpl)) dir_ = tmpl;
  std::filesystem::create_directories(root());
}

TempDesk::~TempDesk() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

void TempDesk::bundle(const std::string& path, const std::string& entries, const std::string& strings) {
  std::string at = root() + path;
  std::filesystem::create_directories(at + "/Contents/Resources/en.lproj");
  std::ofstream(at + "/Contents/Info.plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n<dict>\n"
      << entries << "</dict>\n</plist>\n";
  if (!strings.empty()) std::ofstream(at + "/Contents/Resources/en.lproj/InfoPlist.strings") << strings;
}

void TempDesk::app(const std::string& path, const std::string& bundleId, const std::string& name) {
  // The name entry is added only when a name is given, so app("/Applications/X.app", "com.x")
  // writes only CFBundleIdentifier.
  bundle(path, Text("CFBundleIdentifier", bundleId) + (name.empty() ? "" : Text("CFBundleName", name)));
}

std::string TempDesk::scenario(nlohmann::json s, const std::string& name) {
  // A scenario that already names its own root keeps it.
  if (!s.contains("root")) s["root"] = root();
  std::string path = dir_ + "/" + name;
  std::ofstream(path) << s.dump();
  return path;
}

std::string Text(const std::string& key, const std::string& value) {
  return "<key>" + key + "</key><string>" + value + "</string>\n";
}

unsigned Image::rgb(int x, int y) const {
  // Pixels are packed row by row, 4 bytes each, so with width 10 the pixel (3, 2) starts at
  // (2*10+3)*4 = 92; the size_t cast keeps y*width from overflowing int.
  const unsigned char* p = &rgba[(static_cast<size_t>(y) * width + x) * 4];
  // Alpha, the fourth byte, is dropped.
  return (unsigned{p[0]} << 16) | (unsigned{p[1]} << 8) | p[2];
}

std::optional<Image> DecodePicture(const std::string& base64) {
  std::string bytes;
  unsigned value = 0;
  int bits = 0;
  for (char c : base64) {
    int d = c >= 'A' && c <= 'Z' ? c - 'A'
            : c >= 'a' && c <= 'z' ? c - 'a' + 26
            : c >= '0' && c <= '9' ? c - '0' + 52
            : c == '+' ? 62
            : c == '/' ? 63
            : c == '=' ? -2
                       : -1;
    if (d == -1) return std::nullopt;
    if (d == -2) break;
    // Each character adds 6 bits, and a byte is emitted whenever 8 are pending: "TQ==" gives 19,
    // then 19<<6|16 = 1232 with 12 bits, emits (1232>>4)&0xFF = 77, and the first '=' stops
    // decoding.
    value = (value << 6) | static_cast<unsigned>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes += static_cast<char>((value >> bits) & 0xFF);
    }
  }
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size())) return std::nullopt;
  // The format must be set before PNG_IMAGE_SIZE, because the size depends on it: 4 bytes times
  // width times height for RGBA.
  img.format = PNG_FORMAT_RGBA;
  Image out;
  out.width = static_cast<int>(img.width);
  out.height = static_cast<int>(img.height);
  out.rgba.resize(PNG_IMAGE_SIZE(img));
  // A row stride of 0 means tightly packed rows, top row first.
  if (!png_image_finish_read(&img, nullptr, out.rgba.data(), 0, nullptr)) {
    png_image_free(&img);
    return std::nullopt;
  }
  return out;
}

}  // namespace inpute2e
