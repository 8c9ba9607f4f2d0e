/*
 * Pins down the unpadded URL-safe Base64 coder in both directions. Known vectors fix the encoder,
 * a table of good and bad texts fixes what the decoder accepts and how it words each refusal, and
 * a round trip over growing input ties the two together.
 */
#include "base/base64url.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/crypto.hpp"

using namespace korvexa;

namespace {

// Folds both outcomes into one string, so a single table can list hex for accepted texts and error
// codes for refused ones.
std::string decoded_hex(std::string_view text) {
  auto r = base64url::decode(text);
  return r ? crypto::hex(*r) : r.error().code;
}

}  // namespace

TEST(Base64url, EncodesWithoutPaddingInTheUrlSafeAlphabet) {
  // RFC 4648 §10 vectors, padding removed.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, text] : cases)
    EXPECT_EQ(base64url::encode(plain), text);
  // 0xFB 0xFF uses both URL-safe characters where standard Base64 has + and /.
  const std::uint8_t bytes[] = {0xFB, 0xFF, 0xBF};
  // The 24 bits split into 62, 63, 62, 63, which are "-", "_", "-", "_".
  EXPECT_EQ(base64url::encode(bytes), "-_-_");
}

TEST(Base64url, DecodingIsCanonical) {
  struct Case {
    std::string_view text;
    std::string_view want;  // hex of the bytes, or the error
  };
  const Case cases[] = {
      {"", ""},
      {"AA", "00"},
      {"AAA", "0000"},
      {"AAAA", "000000"},
      {"-_-_", "fbffbf"},
      {"AA==", "base64url: padding"},
      {"AAA=", "base64url: padding"},
      {"=", "base64url: padding"},
      {"AB", "base64url: non-zero unused bits"},  // 4 unused bits, lowest set
      {"AP", "base64url: non-zero unused bits"},
      {"AAB", "base64url: non-zero unused bits"},  // 2 unused bits
      {"AAE", "0001"},
      {"A", "base64url: invalid length"},
      {"AAAAA", "base64url: invalid length"},
      {"ab+c", "base64url: invalid character at offset 2"},  // standard alphabet
      {"ab/c", "base64url: invalid character at offset 2"},
      {"ab c", "base64url: invalid character at offset 2"},
      {"abc\n", "base64url: invalid character at offset 3"},
      {"\xC3\xA9"
       "AA",
       "base64url: invalid character at offset 0"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decoded_hex(c.text), c.want) << c.text;
}

TEST(Base64url, RoundTripsEveryLengthAndByte) {
  std::vector<std::uint8_t> bytes;
  // Covers lengths 0 to 299. The factor 167 is odd, so the pushed bytes run through all 256 values
  // before repeating.
  for (int i = 0; i < 300; ++i) {
    auto text = base64url::encode(bytes);
    // Rounds 4n/3 up: 1 byte gives 2 characters, 2 give 3, and 3 give 4.
    EXPECT_EQ(text.size(), (bytes.size() * 4 + 2) / 3);
    auto back = base64url::decode(text);
    // Stops here on a failed decode, because the next line dereferences the result.
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, bytes);
    bytes.push_back(static_cast<std::uint8_t>(i * 167 + 13));
  }
}
