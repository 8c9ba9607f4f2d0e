/*
 * Checks the hashing, random, hex and comparison helpers against published vectors and edge cases.
 * Digests are compared as lowercase hex, so a mismatch prints readably, and the hex functions that
 * this relies on have a test of their own. The incremental hasher is also compared with the
 * one-shot function, which the fixed vectors anchor.
 */
#include "base/crypto.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace korvexa;

namespace {

std::string hex_of(const crypto::Sha256Digest& d) {
  return crypto::hex(d);
}

std::vector<std::uint8_t> bytes_of(std::string_view hex) {
  return crypto::unhex(hex).value();
}

}  // namespace

TEST(Sha256, Fips180Vectors) {
  EXPECT_EQ(hex_of(crypto::sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The empty message has a digest of its own, which the restart checks below rely on.
  EXPECT_EQ(hex_of(crypto::sha256("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex_of(crypto::sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(Sha256, IncrementalHasherMatchesOneShotAndRestarts) {
  // A million 'a' fed in uneven pieces that straddle the 64-byte block size.
  const std::string piece(997, 'a');
  crypto::Sha256 h;
  std::size_t left = 1'000'000;
  while (left > 0) {
    // 997 does not divide a million: 1003 full pieces make 999,991 bytes and the last update gets
    // the remaining 9.
    std::size_t n = std::min(left, piece.size());
    h.update(std::string_view(piece).substr(0, n));
    left -= n;
  }
  EXPECT_EQ(hex_of(h.finish()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // finish() starts a new message.
  h.update("ab");
  // An empty update in the middle of a message must leave the state unchanged, so the result is
  // still that of "abc".
  h.update("");
  h.update("c");
  EXPECT_EQ(h.finish(), crypto::sha256("abc"));
  // Two finish() calls in a row: the second sees a message with no bytes, which shows that the
  // first one cleared the state.
  EXPECT_EQ(hex_of(h.finish()), hex_of(crypto::sha256("")));

  // The hasher was just finished, so the moved-to object must take over a state ready for a new
  // message. The old one is not used again.
  crypto::Sha256 moved = std::move(h);
  moved.update("abc");
  EXPECT_EQ(moved.finish(), crypto::sha256("abc"));
}

TEST(HmacSha256, Rfc4231Vectors) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> key;
    std::vector<std::uint8_t> data;
    std::string_view mac;
  };
  auto text = [](std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  // The names are the case numbers of the RFC; its case 5, which truncates the output, has no row.
  // Cases 6 and 7 use 131-byte keys, longer than the 64-byte block of SHA-256, so HMAC hashes the
  // key first; the shorter keys are padded with zeros instead.
  const Case cases[] = {
      {"1", std::vector<std::uint8_t>(20, 0x0b), text("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"2", text("Jefe"), text("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"3", std::vector<std::uint8_t>(20, 0xaa), std::vector<std::uint8_t>(50, 0xdd),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"4", bytes_of("0102030405060708090a0b0c0d0e0f10111213141516171819"),
       std::vector<std::uint8_t>(50, 0xcd),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"6", std::vector<std::uint8_t>(131, 0xaa),
       text("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"7", std::vector<std::uint8_t>(131, 0xaa),
       text("This is a test using a larger than block-size key and a larger than block-size data. "
            "The key needs "
            "to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(hex_of(crypto::hmac_sha256(c.key, c.data)), c.mac) << "case " << c.name;
  // An empty key is a key of its own, not "no key".
  EXPECT_EQ(hex_of(crypto::hmac_sha256("", "")),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(Random, FillsAndDiffers) {
  auto a = crypto::random_bytes(32);
  auto b = crypto::random_bytes(32);
  // Both draws must have succeeded before either is dereferenced below.
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  // Two independent 32-byte draws are equal with probability 2^-256, so a failure here points to a
  // repeating source and not to chance.
  EXPECT_NE(*a, *b);
  // Asking for nothing is a success with an empty result, not an error.
  EXPECT_TRUE(crypto::random_bytes(0).value().empty());
}

TEST(Hex, EncodesLowercaseAndDecodesEitherCase) {
  // 0x00 and 0x0f show that each byte takes two digits, with the leading zero kept.
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(crypto::hex(bytes), "000fa5ff");
  EXPECT_EQ(crypto::unhex("000FA5ff").value(),
            std::vector<std::uint8_t>(std::begin(bytes), std::end(bytes)));
  EXPECT_EQ(crypto::unhex("abc").error().code, "hex: odd length");
  EXPECT_EQ(crypto::unhex("0g").error().code, "hex: invalid character");
  EXPECT_TRUE(crypto::unhex("").value().empty());
}

TEST(ConstantTimeEqual, ComparesContentAndLength) {
  auto a = crypto::as_bytes("secret-mac");
  EXPECT_TRUE(crypto::constant_time_equal(a, crypto::as_bytes("secret-mac")));
  // The first unequal pair differs only in its last byte, the second only in length: "secret-ma"
  // is a prefix, which a comparison limited to the shorter input would accept.
  EXPECT_FALSE(crypto::constant_time_equal(a, crypto::as_bytes("secret-mad")));
  EXPECT_FALSE(crypto::constant_time_equal(a, crypto::as_bytes("secret-ma")));
  EXPECT_TRUE(crypto::constant_time_equal(crypto::as_bytes(""), crypto::as_bytes("")));
}
