/*
 * Checks the cryptox helpers against fixed vectors and round trips: the four base64 forms
 * (encoding, strict decoding and skipped line breaks), SHA-256 both whole and streamed,
 * HMAC-SHA-256, random bytes and hex. Each test calls the public functions directly and compares
 * exact strings. Results are unpacked into value and error pairs. Decoders are passed around as
 * plain function pointers, so one loop covers several forms.
 */
#include "internal/cryptox/cryptox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace cryptox {
namespace {

// Turns each pair of hex digits into one byte. An odd final digit is ignored, because the loop
// needs two characters left to read a pair.
std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

TEST(Base64Test, Rfc4648Vectors) {
  struct Case {
    std::string plain, padded;
  } cases[] = {{"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},
               {"foo", "Zm9v"},    {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    // The Raw form is the padded text cut at its first '='. When there is no '=', find returns
    // npos and substr keeps the whole string. For example, "Zm8=" becomes "Zm8", while "Zm9v"
    // stays as it is.
    std::string raw = c.padded.substr(0, c.padded.find('='));
    EXPECT_EQ(Base64Encode(c.plain), c.padded);
    EXPECT_EQ(Base64URLEncode(c.plain), c.padded);
    EXPECT_EQ(Base64RawStdEncode(c.plain), raw);
    EXPECT_EQ(Base64RawURLEncode(c.plain), raw);
    // Both padded decoders must read the same text back, because these outputs contain no
    // character where the standard and URL alphabets differ.
    for (auto dec : {Base64Decode, Base64URLDecode}) {
      auto [v, err] = dec(c.padded);
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(v, c.plain);
    }
    for (auto dec : {Base64RawStdDecode, Base64RawURLDecode}) {
      auto [v, err] = dec(raw);
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(v, c.plain);
    }
  }
}

TEST(Base64Test, AlphabetsDiffer) {
  std::string data = "\xfb\xff\xbf";  // every sextet 62 or 63
  EXPECT_EQ(Base64Encode(data), "+/+/");
  EXPECT_EQ(Base64URLEncode(data), "-_-_");
  // A single byte encodes to two characters. Only the padded form appends "==" to reach a multiple
  // of four.
  EXPECT_EQ(Base64RawURLEncode("\xff"), "_w");
  EXPECT_EQ(Base64URLEncode("\xff"), "_w==");
  // Each padded decoder refuses the other alphabet's characters. The Raw URL decoder accepts four
  // characters with no padding, because a length of four needs none.
  EXPECT_TRUE(Base64URLDecode("+/+/").err);
  EXPECT_TRUE(Base64Decode("-_-_").err);
  EXPECT_EQ(Base64RawURLDecode("-_-_").value, data);

  // Every byte value survives every form.
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // Lengths 256, 255 and 254 leave 1, 0 and 2 bytes after the last full group of three, so each
  // padding case is exercised.
  for (size_t n : {all.size(), all.size() - 1, all.size() - 2}) {
    std::string s = all.substr(0, n);
    EXPECT_EQ(Base64Decode(Base64Encode(s)).value, s);
    EXPECT_EQ(Base64URLDecode(Base64URLEncode(s)).value, s);
    EXPECT_EQ(Base64RawStdDecode(Base64RawStdEncode(s)).value, s);
    EXPECT_EQ(Base64RawURLDecode(Base64RawURLEncode(s)).value, s);
  }
}

TEST(Base64Test, StrictDecoding) {
  using Dec = errs::Result<std::string> (*)(std::string_view);
  struct Case {
    const char* name;
    Dec dec;
    std::string in;
  } bad[] = {
      {"missing padding", Base64Decode, "Zg"},
      {"missing second pad", Base64Decode, "Zg="},
      {"one char", Base64Decode, "Z==="},
      {"extra padding", Base64Decode, "Zm8=="},
      {"padding mid-text", Base64Decode, "Zg==Zm9v"},
      {"pad then garbage", Base64Decode, "Zg==x"},
      {"padding in raw", Base64RawStdDecode, "Zg=="},
      {"padding in raw url", Base64RawURLDecode, "Zm8="},
      {"one char raw", Base64RawURLDecode, "Zm9vY"},
      {"url char in std", Base64Decode, "Zm9-"},
      {"std char in url", Base64RawURLDecode, "Zm9+"},
      {"space", Base64Decode, "Zm9v YmFy"},
      {"tab", Base64RawStdDecode, "Zm9v\tYmFy"},
      {"trailing bits 2", Base64Decode, "Zh=="},
      {"trailing bits 3", Base64RawURLDecode, "Zm9"},
      {"non-ascii", Base64Decode, "Zm9v\xc3\xa9"},
      {"nul", Base64Decode, std::string("Zm9v\0AAA", 8)},
  };
  // Each case must fail, and its message must begin with the shared prefix. rfind from position 0
  // matches only at the start, so it yields either 0 or npos.
  for (const auto& c : bad) {
    auto [v, err] = c.dec(c.in);
    EXPECT_TRUE(err) << c.name;
    if (err) {
      EXPECT_EQ(err.Text().rfind("illegal base64 data at input byte ", 0), 0u) << err.Text();
    }
  }
  // The reported offset is that of the first bad character: in "Zm9v YmFy" the space is at index
  // 4.
  EXPECT_EQ(Base64Decode("Zm9v YmFy").err.Text(), "illegal base64 data at input byte 4");
}

TEST(Base64Test, LineBreaksAreSkipped) {
  for (auto dec : {Base64Decode, Base64URLDecode}) {
    // The breaks are skipped wherever they fall, even between the two '=' of the padding, so the
    // text decodes as "Zm9vYmFyZg==", which is "foobarf".
    auto [v, err] = dec("Zm9v\r\nYmFy\nZg=\r\n=\n");
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(v, "foobarf");
  }
  // The Raw URL decoder skips breaks too. "Zm9vYg" has six characters, so its last two carry one
  // byte.
  auto [v, err] = Base64RawURLDecode("Zm9v\nYg");
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(v, "foob");
}

TEST(Sha256Test, StreamEqualsWholeDigest) {
  std::string data(100000, 'x');
  // Each byte is its index times 7, truncated to char, so the data is not one repeated value.
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 7);
  Sha256Stream s;
  // Pieces of 333 bytes do not line up with SHA-256's 64-byte blocks. The last piece is 100 bytes,
  // since 100000 = 300 × 333 + 100, and substr clips it at the end of the data.
  for (size_t i = 0; i < data.size(); i += 333) s.Update(std::string_view(data).substr(i, 333));
  EXPECT_EQ(s.HexDigest(), Sha256Hex(data));
  // A stream that never saw an Update must give the digest of empty input.
  Sha256Stream empty;
  EXPECT_EQ(empty.HexDigest(), Sha256Hex(""));
}

TEST(Sha256Test, KnownDigests) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // Sha256 returns raw bytes, so its hex form must equal Sha256Hex.
  std::string raw = Sha256("abc");
  EXPECT_EQ(raw.size(), 32u);
  EXPECT_EQ(Hex(raw), Sha256Hex("abc"));
}

TEST(HmacTest, Rfc4231Vectors) {
  struct Case {
    std::string key, data, mac;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {Unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      // A key longer than the block size is hashed first.
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. "
       "The key needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  // Every MAC is 32 bytes whatever the key length, including for the 131-byte keys.
  for (const auto& c : cases) {
    std::string mac = HmacSha256(c.key, c.data);
    EXPECT_EQ(mac.size(), 32u);
    EXPECT_EQ(Hex(mac), c.mac);
  }
  // Empty key and data are valid input.
  EXPECT_EQ(Hex(HmacSha256("", "")),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(RandomTest, LengthAndVariety) {
  // A request for zero bytes is valid and must give an empty string without an error.
  for (size_t n : {0, 1, 18, 4096}) {
    auto [b, err] = RandomBytes(n);
    EXPECT_FALSE(err);
    EXPECT_EQ(b.size(), n);
    // Filled to the end, past the system's largest single draw.
    if (n == 4096) EXPECT_LT(std::count(b.begin() + 3840, b.end(), '\0'), 16);
  }
  std::set<std::string> seen;
  // Twenty draws of 16 bytes must all differ, since any repeat would shrink the set.
  for (int i = 0; i < 20; ++i) seen.insert(RandomBytes(16).value);
  EXPECT_EQ(seen.size(), 20u);
}

TEST(HexTest, LowerCase) {
  EXPECT_EQ(Hex(""), "");
  // Each byte gives exactly two digits with the leading zero kept, so 0x00 becomes "00".
  EXPECT_EQ(Hex(std::string("\x00\x0f\xab\xff", 4)), "000fabff");
}

}  // namespace
}  // namespace cryptox
