/*
 * Pins the crypto functions to known vectors and to the edge cases of the text encodings. Digests
 * and MACs are compared through Hex, so a wrong Hex fails those tests too. One base64url table
 * goes through both encoders, the appending form and the decoder; further tests cover many lengths
 * and malformed texts.
 */
#include "veltra/platform/crypto/crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltra::platform::crypto {
namespace {

// Reinterprets the characters without copying them, so the text behind `s` must outlive the span.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(Sha256, KnownVectors) {
  EXPECT_EQ(Hex(Sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Hex(Sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The message has 56 bytes; the 0x80 byte and the 8-byte length make 65, one more than a 64-byte
  // block, so the padding spills into a second block.
  EXPECT_EQ(Hex(Sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(HmacSha256, KnownVectors) {
  struct Case {
    std::string Key, Data, Mac;
  };
  const Case cases[] = {
      // RFC 4231 test cases 1, 2 and 6 (key longer than the block).
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      // An empty key is a valid key.
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const Case& c : cases) EXPECT_EQ(Hex(HmacSha256(c.Key, c.Data)), c.Mac) << c.Data;
}

TEST(ConstantTimeEqual, ComparesWholeContents) {
  struct Case {
    std::string_view A, B;
    bool Equal;
  };
  // The last pair passes its length so that the NUL stays inside the views. They differ only after
  // it, which a comparison that ends at NUL would miss.
  const Case cases[] = {
      {"", "", true},        {"a", "a", true},
      {"a", "b", false},     {"ab", "a", false},
      {"", "a", false},      {"abc", "abd", false},
      {"xbc", "abc", false}, {std::string_view("a\0b", 3), std::string_view("a\0c", 3), false},
  };
  for (const Case& c : cases) EXPECT_EQ(ConstantTimeEqual(c.A, c.B), c.Equal) << c.A << "|" << c.B;
}

TEST(Base64Url, RfcVectorsPaddedAndRaw) {
  struct Case {
    std::string_view Data, Padded, Raw;
  };
  // For "\xfb\xff" the bits split into 111110, 111111 and 1111 plus two zero bits: 62, 63 and 60,
  // which are '-', '_' and '8'.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      // The URL-safe characters stand where standard base64 has + and /.
      {"\xfb\xff", "-_8=", "-_8"},
      {"\xfb\xef\xbe", "----", "----"},
      {"\xff\xff\xff", "____", "____"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64UrlPadded(Bytes(c.Data)), c.Padded);
    EXPECT_EQ(Base64UrlRaw(Bytes(c.Data)), c.Raw);
    EXPECT_EQ(Base64UrlRaw(c.Data), c.Raw);
    // The prefix shows that appending keeps what the string already holds.
    std::string out = "x.";
    AppendBase64UrlRaw(out, c.Data);
    EXPECT_EQ(out, "x." + std::string(c.Raw));
    auto decoded = DecodeBase64UrlRaw(c.Raw);
    ASSERT_TRUE(decoded) << c.Raw << ": " << decoded.error().Text();
    EXPECT_EQ(*decoded, c.Data);
  }
}

TEST(Base64Url, RoundTripsEveryLength) {
  std::string data;
  // Each pass adds one byte after the check, so the lengths go through the three remainders modulo
  // 3 again and again.
  for (int n = 0; n <= 70; ++n) {
    auto decoded = DecodeBase64UrlRaw(Base64UrlRaw(data));
    ASSERT_TRUE(decoded) << n;
    EXPECT_EQ(*decoded, data);
    data.push_back(static_cast<char>(n * 37 + 11));
  }
}

TEST(Base64Url, DecoderRejectsMalformedText) {
  // 'h' is 33, or 100001: its top two bits finish the byte and the low four, 0001, are left over
  // and not zero.
  const std::string_view bad[] = {
      "Z",      // one character left over
      "Zm9vY",  // five characters
      "Zg==",   // fill characters are not part of the raw form
      "Zm8=",
      "Zm+v",  // standard alphabet
      "Zm/v",  "Zm9 v", "Zm9v\n",
      "Zh",   // unused low bits set: "Zg" is the one encoding of "f"
      "Zm9",  // unused low bits set: "Zm8" is the one encoding of "fo"
  };
  for (std::string_view text : bad) EXPECT_FALSE(DecodeBase64UrlRaw(text)) << text;
}

TEST(Hex, LowerCaseHighHalfFirst) {
  // 0x0f shows that the leading zero digit is kept, 0xa5 the order of the halves.
  const std::vector<uint8_t> data = {0x00, 0x0f, 0xa5, 0xff, 0x10};
  EXPECT_EQ(Hex(data), "000fa5ff10");
  EXPECT_EQ(Hex({}), "");
  std::string out = "id:";
  AppendHex(out, data);
  EXPECT_EQ(out, "id:000fa5ff10");
}

}  // namespace
}  // namespace veltra::platform::crypto
