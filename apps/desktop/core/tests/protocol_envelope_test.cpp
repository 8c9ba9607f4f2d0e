// Signed envelopes: the sealed text, the signed text, strict reading, and
// that the signature binds the body text exactly as carried.

#include "protocol/envelope.hpp"

#include <gtest/gtest.h>

#include "base/base64url.hpp"
#include "base/crypto.hpp"
#include "identity/identity.hpp"
#include "protocol/signature.hpp"

using namespace korvexa;
using namespace korvexa::protocol;

namespace {

// Built once on first use and kept until the program ends, so the returned reference stays valid.
// The fixed secret gives the same device id and keys on each run. value() throws if the hex or the
// secret is refused.
const Identity& sender() {
  static const Identity id =
      Identity::from_secret(
          crypto::unhex("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721").value())
          .value();
  return id;
}

constexpr std::string_view kPeer = "0123456789abcdef0123456789abcdef";

}  // namespace

TEST(Envelope, SealWritesTheKeysInOrderAndSignsTheBodyDigest) {
  const std::string text = seal_signal(sender(), kPeer, "s1", "offer", json::Value{{"b", 1}});
  const Envelope env = Envelope::deserialize(text).value();
  EXPECT_EQ(env.body, R"({"b":1})");
  EXPECT_EQ(env.body.size(), 7u);
  EXPECT_EQ(env.from, sender().device_id());
  // The signed text has six lines: a label, from, to, sid, kind and the digest of the body. This
  // order differs from the JSON keys, where sid and kind come before from and to.
  const std::string signed_text = signal_message(env.from, kPeer, "s1", "offer", env.body);
  EXPECT_EQ(signed_text, "korvexa-signal-v1\n" + sender().device_id() + "\n" + std::string(kPeer) +
                             "\ns1\noffer\n" + base64url::encode(crypto::sha256(R"({"b":1})")));
  EXPECT_EQ(env.sig, sender().sign(signed_text));
  // The body travels as a JSON string with its quotes escaped, not as a nested object. That way
  // the exact bytes that were hashed survive the parsing of the envelope.
  EXPECT_EQ(text, R"({"v":1,"sid":"s1","kind":"offer","from":")" + sender().device_id() +
                      R"(","to":")" + std::string(kPeer) + R"(","body":"{\"b\":1}","sig":")" +
                      env.sig + R"("})");
  EXPECT_TRUE(env.signed_by(sender().public_key()));
  EXPECT_EQ(env.serialize(), text);
}

TEST(Envelope, BodyIsWrittenCompactWithSortedKeys) {
  // The keys are out of order at two levels, z before a and d before c. Sorting reaches objects
  // inside lists, but the list itself keeps its order.
  const json::Value body = json::parse(R"({"z":1,"a":{"y":[2,{"d":1,"c":0}],"b":"x y"}})").value();
  const Envelope env =
      Envelope::deserialize(seal_signal(sender(), kPeer, "-", "poke", body)).value();
  EXPECT_EQ(env.body, R"({"a":{"b":"x y","y":[2,{"c":0,"d":1}]},"z":1})");
  const Envelope sorted =
      Envelope::deserialize(seal_signal(sender(), kPeer, "-", "poke", json::to_sorted(body)))
          .value();
  EXPECT_EQ(sorted.body, env.body);
  // The two envelopes were sealed separately, so equal signatures also require signing to be
  // deterministic.
  EXPECT_EQ(sorted.sig, env.sig);
}

TEST(Envelope, SignatureCoversEveryFieldAndTheBodyTextAsCarried) {
  const Envelope env = Envelope::deserialize(seal_signal(sender(), kPeer, "s1", "offer",
                                                         json::Value{{"sdp", "v=0"}, {"n", 1}}))
                           .value();
  // Without a good signature to start from, the refusals below would prove nothing.
  ASSERT_TRUE(env.signed_by(sender().public_key()));

  // The same value, written again with spaces: no longer the signed text.
  Envelope reserialised = env;
  // Sorting and compacting this text gives the original body again, yet its digest differs. A
  // reader must therefore check the signature over the body as received, not over a re-written
  // copy.
  reserialised.body = R"({"n": 1, "sdp": "v=0"})";
  EXPECT_EQ(json::dump_sorted(json::parse(reserialised.body).value()), env.body);
  EXPECT_FALSE(reserialised.signed_by(sender().public_key()));

  // Pointers to members let one loop spoil each text field in turn, always on a fresh copy, so
  // that a single change is enough to break the signature.
  for (auto change : {&Envelope::sid, &Envelope::kind, &Envelope::from, &Envelope::to}) {
    Envelope changed = env;
    changed.*change += "x";
    EXPECT_FALSE(changed.signed_by(sender().public_key()));
  }
  const Identity other = Identity::from_secret(std::vector<std::uint8_t>(32, 1)).value();
  EXPECT_FALSE(env.signed_by(other.public_key()));
}

TEST(Envelope, StrictReading) {
  // 86 characters is the unpadded base64url length of 64 bytes. Reading does not check the
  // signature: rows with a sig of "x" are read too.
  const std::string sig(86, 'A');
  // v is pasted in raw, so a row can pass -1, 1.0 or a quoted string. extra lands after sig and
  // has to bring its own leading comma.
  auto object = [&](std::string_view v, std::string_view extra = "") {
    return R"({"v":)" + std::string(v) + R"(,"sid":"s","kind":"k","from":"f","to":"t",)" +
           R"("body":"{}","sig":")" + sig + "\"" + std::string(extra) + "}";
  };
  struct Case {
    const char* what;
    std::string text;
    bool reads;
  };
  // v may be any plain integer from 0 to 255. Version 2 is read and kept so that the caller can
  // tell it is a different version. Key order is free in the object form, while the array form
  // needs all seven values in order.
  const std::vector<Case> cases = {
      {"version 1", object("1"), true},
      {"version 2 (read, not opened)", object("2"), true},
      {"version 255", object("255"), true},
      {"version 256", object("256"), false},
      {"version -1", object("-1"), false},
      {"version 1.0", object("1.0"), false},
      {"version as a string", object("\"1\""), false},
      {"an extra key", object("1", R"(,"x":{"y":[1]})"), true},
      {"a repeated key", object("1", R"(,"kind":"k")"), false},
      {"an unknown key twice", object("1", R"(,"x":1,"x":2)"), true},
      {"a repeated key inside an unknown one", object("1", R"(,"x":{"y":1,"y":1})"), true},
      {"no sig", R"({"v":1,"sid":"s","kind":"k","from":"f","to":"t","body":"{}"})", false},
      {"body not a string",
       R"({"v":1,"sid":"s","kind":"k","from":"f","to":"t","body":{},"sig":"x"})", false},
      {"keys in another order",
       R"({"sig":"x","body":"{}","to":"t","from":"f","kind":"k","sid":"s","v":1})", true},
      {"array form", R"([1,"s","k","f","t","{}","x"])", true},
      {"array of six", R"([1,"s","k","f","t","{}"])", false},
      {"white space after", object("1") + "\r\n\t ", true},
      {"text after", object("1") + "x", false},
      {"not JSON", "envelope", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Envelope::deserialize(c.text).has_value(), c.reads) << c.what;
  }
  EXPECT_EQ(Envelope::deserialize(object("2"))->v, 2);
}

TEST(Envelope, Unb64u) {
  EXPECT_EQ(unb64u("AA").value(), std::vector<std::uint8_t>{0});
  EXPECT_FALSE(unb64u("AA==").has_value());
  // Two characters hold 12 bits, of which 8 make the byte and 4 are left over. In "AA" those are
  // zero; in "AB" they are 0001, which is refused, so each byte string has just one accepted
  // spelling.
  const auto unused_bits = unb64u("AB");
  ASSERT_FALSE(unused_bits.has_value());
  EXPECT_FALSE(unused_bits.error().code.empty());
}
