#include "input-helper/capture.h"

#include <gtest/gtest.h>
#include <png.h>

#include <thread>

#include "input-helper/geometry.h"
#include "input-helper/png.h"
#include "input-helper/sim_test_util.h"

namespace input {
namespace {

using Done = std::function<void(std::optional<int>)>;

TEST(Await, CompletionDuringTheBodyNeedsNoRunLoop) {
  auto d = loadScenario("{}");
  auto v = await_<int>(*d, 5, [](Done done) { done(7); });
  EXPECT_EQ(v, 7);
  EXPECT_EQ(d->nowMicros(), 0);
}

TEST(Await, NoCompletionIsAbsentAtTheLimit) {
  auto d = loadScenario("{}");
  Done kept;
  auto v = await_<int>(*d, 5, [&](Done done) { kept = done; });
  EXPECT_FALSE(v);
  EXPECT_EQ(d->nowMicros(), 5000000);
  kept(3);  // a late answer goes into a box nobody reads
}

TEST(Await, CompletionFromAnotherThread) {
  auto d = loadScenario("{}");
  std::thread t;
  auto v = await_<int>(*d, 1e9, [&](Done done) { t = std::thread([done] { done(42); }); });
  t.join();
  EXPECT_EQ(v, 42);
}

TEST(Geometry, NearWithinTwoPoints) {
  Rect base{100, 100, 300, 200};
  EXPECT_TRUE(near(base, Rect{102, 98, 302, 198}));
  EXPECT_TRUE(near(base, Rect{400, 300, -300, -200}));  // the same rectangle, standardized
  EXPECT_FALSE(near(base, Rect{102.5, 100, 300, 200}));
  EXPECT_FALSE(near(base, Rect{100, 100, 300, 202.5}));
}

std::vector<uint8_t> decode(const std::string& png, int& w, int& h) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, png.data(), png.size())) return {};
  img.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> out(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, out.data(), 0, nullptr)) return {};
  w = static_cast<int>(img.width);
  h = static_cast<int>(img.height);
  return out;
}

TEST(Png, RoundTripsOpaqueAndTranslucentPixels) {
  for (uint8_t alpha : {uint8_t{255}, uint8_t{128}}) {
    Picture p{37, 5, {}};
    for (int i = 0; i < 37 * 5; i++) {
      p.rgba.insert(p.rgba.end(), {static_cast<uint8_t>(i), static_cast<uint8_t>(i * 7), static_cast<uint8_t>(255 - i),
                                   i == 3 ? alpha : uint8_t{255}});
    }
    auto png = EncodePng(p);
    ASSERT_TRUE(png);
    int w = 0, h = 0;
    EXPECT_EQ(decode(*png, w, h), p.rgba);
    EXPECT_EQ(w, 37);
    EXPECT_EQ(h, 5);
  }
  EXPECT_FALSE(EncodePng(Picture{2, 2, std::vector<uint8_t>(15)}));
  EXPECT_FALSE(EncodePng(Picture{0, 0, {}}));
}

TEST(Shoot, SizesBelowOneAreOnePixel) {
  auto d = loadScenario("{}");
  CaptureRequest r;
  r.displayId = 1;
  auto data = shoot(*d, r, 0, -5);
  ASSERT_TRUE(data);
  // Four base64 characters make three bytes; the picture is tiny.
  EXPECT_LT(data->size(), 200u);
  EXPECT_FALSE(shoot(*d, r, int64_t{1} << 40, 1));
}

}  // namespace
}  // namespace input
