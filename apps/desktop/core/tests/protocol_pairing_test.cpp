// Pairing primitives: commitments, short authentication strings, pairing
// links and their parser, the QR MAC and random ids.

#include "protocol/pairing.hpp"

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "base/base64url.hpp"
#include "base/crypto.hpp"

using namespace korvexa;
using namespace korvexa::protocol;

TEST(Pairing, Commitment) {
  const std::string c = commitment("nonce", "key");
  // The hashed text is a label, the nonce and the key on separate lines, with no newline at the
  // end. 32 bytes make 43 characters of unpadded base64url.
  EXPECT_EQ(c, base64url::encode(crypto::sha256("korvexa-commit-v1\nnonce\nkey")));
  EXPECT_EQ(c.size(), 43u);
  EXPECT_EQ(commitment("nonce", "key"), c);
  // The two arguments are not interchangeable, since their order changes the hashed text.
  EXPECT_NE(commitment("key", "nonce"), c);
}

TEST(Pairing, ShortAuthStringIsSixDigitsWithLeadingZeros) {
  const auto digest = crypto::sha256("korvexa-sas-v1\na\nb\nc\nd");
  // The number is the first four digest bytes read big-endian. Its remainder by 1000000 is shown
  // as six digits, so 1000042 would give "000042".
  const std::uint32_t n = (std::uint32_t{digest[0]} << 24) | (std::uint32_t{digest[1]} << 16) |
                          (std::uint32_t{digest[2]} << 8) | digest[3];
  const std::string sas = short_auth_string("a", "b", "c", "d");
  // Compares as numbers, which says nothing about leading zeros; the search below covers those.
  EXPECT_EQ(std::stoul(sas), n % 1000000);
  EXPECT_NE(short_auth_string("b", "a", "c", "d"), sas);

  // Find inputs whose number is below 1000, to see the zero padding.
  bool padded = false;
  // About one string in a thousand starts with 000, so 100000 tries are ample. The inputs are
  // fixed, so the search takes the same path on each run and stops at the first hit.
  for (int i = 0; i < 100000 && !padded; ++i) {
    const std::string s = short_auth_string(std::to_string(i), "b", "c", "d");
    ASSERT_EQ(s.size(), 6u);
    ASSERT_TRUE(std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; }));
    if (s.starts_with("000")) {
      const auto d = crypto::sha256("korvexa-sas-v1\n" + std::to_string(i) + "\nb\nc\nd");
      const std::uint32_t v = (std::uint32_t{d[0]} << 24) | (std::uint32_t{d[1]} << 16) |
                              (std::uint32_t{d[2]} << 8) | d[3];
      char expected[8];
      std::snprintf(expected, sizeof expected, "%06u", v % 1000000);
      EXPECT_EQ(s, expected);
      padded = true;
    }
  }
  EXPECT_TRUE(padded);
}

TEST(Pairing, EncodeQr) {
  const std::string id(32, 'a');
  const std::string key = "AAAAAAAAAAAAAAAAAAAAAA";
  const std::string expected = "https://k.example/p/#pair=123456." + id + "." + key;
  EXPECT_EQ(encode_qr("https://k.example/p", "123456", id, key), expected);
  // Trailing slashes are cut and a single one is put back, so the base address may be given with
  // or without them. A base of only slashes is cut to nothing and becomes "/".
  EXPECT_EQ(encode_qr("https://k.example/p///", "123456", id, key), expected);
  EXPECT_EQ(encode_qr("///", "123456", id, key), "/#pair=123456." + id + "." + key);
  // The dot before the key is written even when the key is empty.
  EXPECT_EQ(encode_qr("https://k.example", "123456", id, ""),
            "https://k.example/#pair=123456." + id + ".");
  EXPECT_EQ(parse_pair_input(expected), (PairInput{"123456", id, key}));
}

TEST(Pairing, ParsePairInput) {
  // Mixed case on purpose: both cases are accepted as hex, and the id comes back as it was typed.
  const std::string id = "0123456789abcdef0123456789ABCDEF";
  const std::string key16(16, 'k');
  // Joins the parts by hand, not through encode_qr, so that rows can hold fields of any shape.
  auto link = [](std::string_view code, std::string_view id, std::string_view key) {
    return "https://k.example/#pair=" + std::string(code) + "." + std::string(id) + "." +
           std::string(key);
  };
  struct Case {
    const char* what;
    std::string input;
    std::optional<PairInput> expected;
  };
  // Input with "#pair=" must have three parts split by dots: six digits, 32 hex characters and a
  // key of 16 to 64 bytes. The first marker counts, so a key may contain "#pair=" itself. Other
  // input is a typed code: white space and dashes are dropped, and exactly six ASCII digits must
  // remain, so "123-456" becomes "123456" with an empty id and key.
  const std::vector<Case> cases = {
      {"a link", link("123456", id, key16), PairInput{"123456", id, key16}},
      {"a link with trailing white space", link("123456", id, key16) + " \n\u3000",
       PairInput{"123456", id, key16}},
      {"a key of 64 bytes", link("123456", id, std::string(64, 'k')),
       PairInput{"123456", id, std::string(64, 'k')}},
      {"a key with any characters", link("123456", id, "ä/ ?=#pair=~____"),
       PairInput{"123456", id, "ä/ ?=#pair=~____"}},
      {"only the fields", "#pair=123456." + id + "." + key16, PairInput{"123456", id, key16}},
      {"a five-digit code", link("12345", id, key16), std::nullopt},
      {"a code with a letter", link("12345a", id, key16), std::nullopt},
      {"an id of 31", link("123456", id.substr(1), key16), std::nullopt},
      {"an id with g", link("123456", "g" + id.substr(1), key16), std::nullopt},
      {"a key of 15", link("123456", id, std::string(15, 'k')), std::nullopt},
      {"a key of 65", link("123456", id, std::string(65, 'k')), std::nullopt},
      {"four parts", link("123456", id, key16) + ".x", std::nullopt},
      {"two parts", "https://k.example/#pair=123456." + id, std::nullopt},
      {"a link never falls back to the code", "#pair=123456", std::nullopt},
      {"six digits", "123456", PairInput{"123456", {}, {}}},
      {"two groups and a space", "123 456", PairInput{"123456", {}, {}}},
      {"two groups and a dash", "123-456", PairInput{"123456", {}, {}}},
      {"tabs, no-break and ideographic spaces", "\t1\u00a02-3\u30004 5\r\n6 ",
       PairInput{"123456", {}, {}}},
      {"seven digits", "1234567", std::nullopt},
      {"five digits", "12345", std::nullopt},
      {"a letter", "12345a", std::nullopt},
      {"full-width digits", "\uff11\uff12\uff13\uff14\uff15\uff16", std::nullopt},
      {"a zero-width space is not white space", "123\u200b456", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    // Comparing optionals covers both outcomes: a refusal equals only nullopt, and a result must
    // match in all its fields.
    EXPECT_EQ(parse_pair_input(c.input), c.expected) << c.what;
  }
}

TEST(Pairing, QrMac) {
  const std::string key = "k3yTextFromTheLink0123";
  const auto tag = qr_mac(key, "a", "b", "c");
  // The key's text is used directly as the HMAC key, without decoding it first. The message is a
  // label and the three values on separate lines.
  EXPECT_EQ(tag, crypto::hmac_sha256(key, "korvexa-qr-v1\na\nb\nc"));
  const std::string mac = base64url::encode(tag);
  ASSERT_EQ(mac.size(), 43u);
  EXPECT_TRUE(qr_mac_ok(key, "a", "b", "c", mac));
  // The padded spelling is refused even though it stands for the same 32 bytes.
  EXPECT_FALSE(qr_mac_ok(key, "a", "b", "c", mac + "="));
  EXPECT_FALSE(qr_mac_ok(key, "a", "b", "x", mac));
  EXPECT_FALSE(qr_mac_ok("other key", "a", "b", "c", mac));
  auto flipped = tag;
  // One bit in the last byte is changed, which shows that the comparison runs to the end of the
  // tag. The 31-byte tag below shows that a correct beginning is not enough.
  flipped[31] ^= 0x01;
  EXPECT_FALSE(qr_mac_ok(key, "a", "b", "c", base64url::encode(flipped)));
  EXPECT_FALSE(qr_mac_ok(key, "a", "b", "c", base64url::encode(std::span(tag).first(31))));
  EXPECT_FALSE(qr_mac_ok(key, "a", "b", "c", ""));
}

TEST(Pairing, RandomId) {
  std::set<std::string> seen;
  // The set drops duplicates, so a repeated id would leave fewer than 16 entries. Only lower-case
  // hex is allowed here, although the link parser takes both cases.
  for (int i = 0; i < 16; ++i) {
    const std::string id = random_id();
    ASSERT_EQ(id.size(), 32u);
    EXPECT_TRUE(std::all_of(id.begin(), id.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    }));
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 16u);
}

TEST(Pairing, RandomCodeIsSixDigitsWithLeadingZeros) {
  std::set<std::string> seen;
  bool leading_zero = false;
  for (int i = 0; i < 2000; ++i) {
    const std::string code = random_code();
    // A number below 100000 printed without padding would be too short and fail here.
    ASSERT_EQ(code.size(), 6u);
    ASSERT_TRUE(std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }));
    leading_zero |= code[0] == '0';
    seen.insert(code);
  }
  EXPECT_TRUE(leading_zero);      // about 200 of the 2000 start with 0
  // About 2000 * 1999 / 2 pairs over a million codes give some two repeats on average. The limit
  // allows up to nine, so chance alone hardly ever fails the test.
  EXPECT_GT(seen.size(), 1990u);  // a repeat among 2000 of a million is rare
}
