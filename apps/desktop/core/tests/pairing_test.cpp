// The pairing record and its handshake, as functions of one pairing: two
// pairings joined by a pump that hands each one's messages to the other.

#include <array>
#include <string>

#include <gtest/gtest.h>

#include "base/base64url.hpp"
#include "base/clock.hpp"
#include "base/crypto.hpp"
#include "identity/identity.hpp"
#include "pairing/pairing.hpp"
#include "protocol/pairing.hpp"
#include "protocol/signature.hpp"

namespace korvexa {
namespace {

using Stage = pairing::Stage;
using Role = pairing::Role;

// Fills all 32 secret bytes with the seed, so the same seed gives the same identity in each run.
// The two sides of a handshake need different seeds, since a pairing refuses a card that is its
// own.
Identity identity_of(std::uint8_t seed) {
  std::array<std::uint8_t, 32> secret{};
  secret.fill(seed);
  return Identity::from_secret(secret).value();
}

PeerInfo card_of(const Identity& id, std::string name = "Device") {
  return PeerInfo{id.device_id(), id.public_key(), std::move(name), "desktop", "Linux"};
}

// Goes through text and back, so that a pairing is handed what a parser makes of the message and
// not the writer's own object.
json::Value value_of(const json::SortedValue& m) {
  return json::parse(json::dump(m)).value();
}

json::Value parsed(std::string_view text) {
  return json::parse(text).value();
}

// One side of a pairing: its identity, its record and a log of what reached it. The log lets a
// test look at messages that deliver has already handed over, or see that none came.
struct Party {
  Identity id;
  Pairing p;
  std::vector<json::SortedValue> received;  // everything the peer sent it

  Party(std::uint8_t seed, Role role) : id(identity_of(seed)), p(role, std::nullopt) {}
};

// Hands the messages to `to`, and its answers back, until nothing is left.
void deliver(Party& to, const Pairing::Messages& messages, Party& back) {
  // Each answer is delivered with the two sides swapped before the next message of the list is
  // handled. The recursion ends once a side answers with nothing. A message is logged before it is
  // handled, so it shows up in received even if it makes the pairing fail.
  for (const json::SortedValue& m : messages) {
    to.received.push_back(m);
    deliver(back, to.p.on_message(to.id, value_of(m)), to);
  }
}

// Starts the creator at the point where it shows a code, while the joiner is still in its starting
// stage. The tests then drive both records by hand, with no network between them.
struct Handshake : ::testing::Test {
  Party creator{1, Role::creator};
  Party joiner{2, Role::joiner};

  Handshake() {
    // The creator holds a key in every test of this fixture. Whether the pairing counts as
    // verified by QR therefore depends on what the joiner was given.
    creator.p.qr_key = pairing::random_token();
    creator.p.code = "123456";
    creator.p.stage = Stage::code;
  }

  // Binds the creator's nonce to its public key before the joiner's nonce is known. The joiner
  // compares the later reveal with it.
  std::string commitment() const {
    return protocol::commitment(creator.p.nonce, creator.id.public_key());
  }

  // The introduction both sides get, then the nonce exchange.
  void introduce() {
    // The creator has nothing to send yet: it waits for the joiner's nonce. The joiner gets the
    // commitment with the card and answers with its nonce, and delivering that brings the
    // creator's reveal back to the joiner. In a good run both sides are then in the confirm stage.
    EXPECT_TRUE(creator.p.on_peer(creator.id, card_of(joiner.id), "").empty());
    Pairing::Messages nonce = joiner.p.on_peer(joiner.id, card_of(creator.id), commitment());
    deliver(creator, nonce, joiner);
  }

  // The creator's yes comes first and leaves it waiting for the peer. Its accept reaches the
  // joiner, whose own yes then finishes the joiner, and the joiner's accept finishes the creator.
  // Both sides must be in the confirm stage beforehand, as a yes is ignored earlier.
  void both_say_yes() {
    deliver(joiner, creator.p.confirm(creator.id, true), creator);
    deliver(creator, joiner.p.confirm(joiner.id, true), joiner);
  }
};

TEST_F(Handshake, BareCodeEndsWithCodeOnBothSides) {
  introduce();
  ASSERT_EQ(creator.p.stage, Stage::confirm);
  ASSERT_EQ(joiner.p.stage, Stage::confirm);
  EXPECT_EQ(creator.p.sas, joiner.p.sas);
  EXPECT_EQ(creator.p.sas.size(), 6u);
  // The first message the creator gets is the joiner's nonce. It carries no mac because this
  // joiner has no key from a link.
  EXPECT_FALSE(creator.received.at(0).contains("mac"));
  both_say_yes();
  EXPECT_EQ(creator.p.stage, Stage::done);
  EXPECT_EQ(joiner.p.stage, Stage::done);
  EXPECT_FALSE(creator.p.qr_verified);
  EXPECT_FALSE(joiner.p.qr_verified);
  EXPECT_EQ(creator.p.peer->device_id, joiner.id.device_id());
  EXPECT_EQ(joiner.p.peer->device_id, creator.id.device_id());
}

TEST_F(Handshake, ScannedLinkEndsWithQrOnBothSides) {
  // Stands for a scanned link: the joiner knows the creator's key, which gives its nonce a mac,
  // and the device id that the card must show.
  joiner.p.qr_key = creator.p.qr_key;
  joiner.p.expected_id = creator.id.device_id();
  introduce();
  EXPECT_TRUE(creator.received.at(0).contains("mac"));
  both_say_yes();
  EXPECT_EQ(creator.p.stage, Stage::done);
  EXPECT_EQ(joiner.p.stage, Stage::done);
  EXPECT_TRUE(creator.p.qr_verified);
  EXPECT_TRUE(joiner.p.qr_verified);
}

TEST_F(Handshake, WrongMacFailsTheCreatorAndSendsNothing) {
  joiner.p.qr_key = pairing::random_token();  // not the key of the creator's link
  introduce();
  EXPECT_EQ(creator.p.stage, Stage::failed);
  EXPECT_EQ(creator.p.error, "qr-mismatch");
  // No reveal goes out after a bad mac, so the joiner learns nothing of the failure here and stays
  // in the exchange stage.
  EXPECT_TRUE(joiner.received.empty());
  EXPECT_EQ(joiner.p.stage, Stage::exchange);
}

TEST_F(Handshake, CardsThatDoNotProveTheirIdentity) {
  const PeerInfo good = card_of(creator.id);
  // 65 bytes that start like a key but name no point of the curve, with the
  // id that hashing them gives.
  std::vector<std::uint8_t> off_curve = base64url::decode(good.public_key).value();
  // Index 64 is the last of the 65 bytes, so the leading byte and the length still look right
  // after the flip.
  off_curve[64] ^= 0x01;
  const auto digest = crypto::sha256(off_curve);
  PeerInfo off = good;
  off.public_key = base64url::encode(off_curve);
  // The first 16 bytes of the digest give an id of 32 hex characters. With the id matching the
  // altered key, the curve check is the one left to refuse the card.
  off.device_id = crypto::hex(std::span<const std::uint8_t>(digest.data(), 16));

  struct Case {
    const char* what;
    PeerInfo card;
    const char* error;
  };
  PeerInfo undecodable = good;
  // Padding is not part of the encoding used for keys, so one added "=" makes the key undecodable.
  undecodable.public_key += "=";
  PeerInfo other_id = good;
  // Keeps the usual length of 32 characters, 31 from the joiner's id and one more, so that the id
  // fails for its value and not its size.
  other_id.device_id = joiner.id.device_id().substr(0, 31) + "0";
  const Case cases[] = {
      {"empty card", PeerInfo{}, "bad-identity"},
      {"key does not decode", undecodable, "bad-identity"},
      {"id not the key's", other_id, "bad-identity"},
      {"key off the curve", off, "bad-identity"},
      {"this device's own card", card_of(joiner.id), "bad-identity"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs a new record, because a failed pairing takes no further card and keeps its
    // first error.
    Pairing p(Role::joiner, std::nullopt);
    EXPECT_TRUE(p.on_peer(joiner.id, c.card, commitment()).empty());
    EXPECT_EQ(p.stage, Stage::failed);
    EXPECT_EQ(p.error, c.error);
    EXPECT_FALSE(p.peer);
  }

  Pairing expecting(Role::joiner, std::nullopt);
  // The card itself is valid but belongs to the creator, while this pairing expects the joiner's
  // id. That gives "qr-mismatch" and not "bad-identity".
  expecting.expected_id = joiner.id.device_id();
  EXPECT_TRUE(expecting.on_peer(joiner.id, good, commitment()).empty());
  EXPECT_EQ(expecting.error, "qr-mismatch");
}

TEST_F(Handshake, CardNamesAreCleaned) {
  // A direction mark and two control characters: nothing of this name can be shown, so the view
  // falls back to "KORVEXA".
  PeerInfo card = card_of(creator.id, "\u200e\x01\x7f");
  card.os = "";
  card.type = " odd\x01type ";
  joiner.p.on_peer(joiner.id, card, commitment());
  ASSERT_TRUE(joiner.p.peer);
  // Just the name is cleaned. The type keeps its spaces and its control character, and an empty os
  // is shown as "?".
  EXPECT_EQ(joiner.p.view().peer, (PeerView{"KORVEXA", " odd\x01type ", "?"}));
}

TEST_F(Handshake, RevealThatDoesNotMatchTheCommitment) {
  EXPECT_TRUE(creator.p.on_peer(creator.id, card_of(joiner.id), "").empty());
  // The commitment covers the creator's real key but some other nonce. The joiner cannot tell
  // until the reveal brings the actual nonce, so it still sends its own first.
  Pairing::Messages nonce =
      joiner.p.on_peer(joiner.id, card_of(creator.id),
                       protocol::commitment(pairing::random_token(), creator.id.public_key()));
  deliver(creator, nonce, joiner);
  EXPECT_EQ(joiner.p.stage, Stage::failed);
  EXPECT_EQ(joiner.p.error, "bad-commit");
}

TEST_F(Handshake, AcceptBeforeTheRevealIsCheckedOnceTheRevealArrives) {
  EXPECT_TRUE(creator.p.on_peer(creator.id, card_of(joiner.id), "").empty());
  Pairing::Messages nonce = joiner.p.on_peer(joiner.id, card_of(creator.id), commitment());
  // The messages are carried by hand instead of through deliver, which would hand over the reveal
  // at once and leave no way to change the order.
  Pairing::Messages reveal = creator.p.on_message(creator.id, value_of(nonce.at(0)));
  // Sending the reveal has already moved the creator to its confirm stage, so it may say yes
  // before the joiner has seen that reveal.
  Pairing::Messages accept = creator.p.confirm(creator.id, true);
  ASSERT_EQ(creator.p.stage, Stage::waiting_peer);

  // The acceptance overtakes the reveal.
  Party late_good = std::move(joiner);
  // The joiner lacks the creator's nonce at this point, so the signature is kept in pending_sig
  // and the stage does not move.
  EXPECT_TRUE(late_good.p.on_message(late_good.id, value_of(accept.at(0))).empty());
  EXPECT_EQ(late_good.p.stage, Stage::exchange);
  EXPECT_TRUE(late_good.p.pending_sig);
  // The reveal settles both: the commitment is checked, then the kept signature. The joiner still
  // has to say yes itself, so it stops at confirm with peer_confirmed set.
  EXPECT_TRUE(late_good.p.on_message(late_good.id, value_of(reveal.at(0))).empty());
  EXPECT_EQ(late_good.p.stage, Stage::confirm);
  EXPECT_TRUE(late_good.p.peer_confirmed);
  EXPECT_FALSE(late_good.p.pending_sig);
  deliver(creator, late_good.p.confirm(late_good.id, true), late_good);
  EXPECT_EQ(late_good.p.stage, Stage::done);
  EXPECT_EQ(creator.p.stage, Stage::done);
}

TEST_F(Handshake, BadEarlyAcceptFailsRightAfterTheReveal) {
  EXPECT_TRUE(creator.p.on_peer(creator.id, card_of(joiner.id), "").empty());
  Pairing::Messages nonce = joiner.p.on_peer(joiner.id, card_of(creator.id), commitment());
  Pairing::Messages reveal = creator.p.on_message(creator.id, value_of(nonce.at(0)));
  // Signed with the creator's real key over a different text, so a check of the key alone would
  // not notice.
  const std::string forged = creator.id.sign("korvexa-pair-v1\nsomething else");
  joiner.p.on_message(joiner.id, parsed(R"({"k":"accept","sig":")" + forged + R"("})"));
  // The signature is only held so far; its check, and with it the failure, waits for the reveal
  // below.
  EXPECT_EQ(joiner.p.stage, Stage::exchange);
  joiner.p.on_message(joiner.id, value_of(reveal.at(0)));
  EXPECT_EQ(joiner.p.stage, Stage::failed);
  EXPECT_EQ(joiner.p.error, "bad-signature");
}

TEST_F(Handshake, AcceptInConfirmThenYesIsDoneAndStillSendsAccept) {
  introduce();
  deliver(joiner, creator.p.confirm(creator.id, true), creator);
  EXPECT_EQ(joiner.p.stage, Stage::confirm);
  EXPECT_TRUE(joiner.p.peer_confirmed);
  // The peer's yes is already recorded, so this yes ends the pairing at once. The accept must
  // still go out, or the creator would stay in its waiting stage.
  Pairing::Messages out = joiner.p.confirm(joiner.id, true);
  EXPECT_EQ(joiner.p.stage, Stage::done);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]["k"], "accept");
  deliver(creator, out, joiner);
  EXPECT_EQ(creator.p.stage, Stage::done);
}

TEST_F(Handshake, NoFailsBothSides) {
  introduce();
  // The side that says no ends with "declined", and the message it sends makes the other side end
  // with "rejected".
  deliver(creator, joiner.p.confirm(joiner.id, false), joiner);
  EXPECT_EQ(joiner.p.error, "declined");
  EXPECT_EQ(creator.p.stage, Stage::failed);
  EXPECT_EQ(creator.p.error, "rejected");
}

TEST_F(Handshake, AnswersOutsideConfirmChangeNothing) {
  for (bool yes : {true, false}) {
    // A record without a peer has nothing to confirm, so neither a yes nor a no moves it.
    Pairing starting(Role::joiner, std::nullopt);
    EXPECT_TRUE(starting.confirm(joiner.id, yes).empty());
    EXPECT_EQ(starting.stage, Stage::starting);
  }
  // With the peer known but no nonce received, the creator is in the exchange stage, where there
  // is no authentication string to compare yet.
  creator.p.on_peer(creator.id, card_of(joiner.id), "");
  for (bool yes : {true, false}) {
    EXPECT_TRUE(creator.p.confirm(creator.id, yes).empty());
    EXPECT_EQ(creator.p.stage, Stage::exchange);
    EXPECT_FALSE(creator.p.we_confirmed);
  }
  // An answer that comes after a failure must not replace the reason already recorded.
  creator.p.fail("connection");
  EXPECT_TRUE(creator.p.confirm(creator.id, true).empty());
  EXPECT_EQ(creator.p.error, "connection");
}

// A "nonce" without a usable nonce used to leave the creator's peer nonce
// empty: the creator revealed its own nonce and then acted on a second
// "nonce", so whoever sat in the path could choose its nonce after seeing the
// creator's and steer the short authentication string.
TEST_F(Handshake, OneRevealAtMostWhateverNoncesArrive) {
  creator.p.on_peer(creator.id, card_of(joiner.id), "");
  const std::string good = pairing::random_token();
  const char* ignored[] = {
      R"({"k":"nonce"})",
      R"({"k":"nonce","nonce":""})",
      R"({"k":"nonce","nonce":5})",
      R"({"k":"nonce","nonce":"c2hvcnQ"})",
      R"({"k":"nonce","nonce":"AAAAAAAAAAAAAAAAAAAAAAA"})",  // 23 characters
      R"({"k":"nonce","nonce":"AAAAAAAAAAAAAAAAAAAAA="})",   // not base64url
  };
  for (const char* text : ignored) {
    SCOPED_TRACE(text);
    // An unusable nonce is dropped without failing the pairing, so the creator goes on waiting and
    // can still take a good one.
    EXPECT_TRUE(creator.p.on_message(creator.id, parsed(text)).empty());
    EXPECT_EQ(creator.p.stage, Stage::exchange);
  }
  Pairing::Messages reveal =
      creator.p.on_message(creator.id, parsed(R"({"k":"nonce","nonce":")" + good + R"("})"));
  ASSERT_EQ(reveal.size(), 1u);
  EXPECT_EQ(reveal[0]["k"], "reveal");
  const std::string sas = creator.p.sas;
  const std::string other = pairing::random_token();
  // This nonce is well formed, but the first good one is already taken. It brings no second
  // reveal, and both the authentication string and the stored nonce stay as they were.
  EXPECT_TRUE(
      creator.p.on_message(creator.id, parsed(R"({"k":"nonce","nonce":")" + other + R"("})"))
          .empty());
  EXPECT_EQ(creator.p.sas, sas);
  EXPECT_EQ(creator.p.peer_nonce, good);
}

TEST_F(Handshake, ASecondRevealIsIgnored) {
  introduce();
  const std::string sas = joiner.p.sas;
  // The joiner is past the exchange, so this reveal is not even held against the commitment: a
  // random nonce would fail that check, yet the stage stays at confirm.
  joiner.p.on_message(joiner.id,
                      parsed(R"({"k":"reveal","nonce":")" + pairing::random_token() + R"("})"));
  EXPECT_EQ(joiner.p.stage, Stage::confirm);
  EXPECT_EQ(joiner.p.sas, sas);
}

TEST_F(Handshake, MessagesBeforeThePeerOrAfterTheEndAreIgnored) {
  // Even a reject has no effect while no peer is known.
  EXPECT_TRUE(joiner.p.on_message(joiner.id, parsed(R"({"k":"reject"})")).empty());
  EXPECT_EQ(joiner.p.stage, Stage::starting);
  introduce();
  both_say_yes();
  // A late reject must not undo a pairing that both sides have finished.
  creator.p.on_message(creator.id, parsed(R"({"k":"reject"})"));
  EXPECT_EQ(creator.p.stage, Stage::done);
  // A finished pairing takes no new card either.
  Pairing failed(Role::joiner, std::nullopt);
  failed.fail("offline");
  EXPECT_TRUE(failed.on_peer(joiner.id, card_of(creator.id), commitment()).empty());
  EXPECT_EQ(failed.stage, Stage::failed);
  EXPECT_FALSE(failed.peer);
}

// ---- The record -------------------------------------------------------------

TEST(PairingRecord, NewPairingView) {
  // Set before the record is made, so that its expiry can be compared exactly: 1767225900000 -
  // 1767225600000 = 300000 ms, or five minutes.
  clock::Manual clock(1'767'225'600'000);
  Pairing p(Role::creator, std::nullopt);
  EXPECT_EQ(p.view().to_text(),
            R"({"role":"creator","stage":"starting","code":"","qr":"","expiresAt":1767225900000,)"
            R"("peer":null,"sas":"","qrVerified":false,"error":""})");
  // 22 characters are what 16 bytes take in base64url without padding: 128 bits at 6 bits each,
  // rounded up.
  EXPECT_EQ(p.nonce.size(), 22u);
  EXPECT_NE(Pairing(Role::joiner, std::nullopt).nonce, p.nonce);
  EXPECT_EQ(Pairing(Role::joiner, std::nullopt).view().role, "joiner");
}

TEST(PairingRecord, TheFirstFailureWinsAndDoneStaysDone) {
  Pairing p(Role::joiner, std::nullopt);
  EXPECT_TRUE(p.fail("offline").empty());
  p.fail("connection");
  EXPECT_EQ(p.view().stage, "failed");
  EXPECT_EQ(p.view().error, "offline");
  Pairing done(Role::joiner, std::nullopt);
  // Sets the stage directly, without a handshake, since only the way fail treats a finished record
  // matters here.
  done.stage = Stage::done;
  done.fail("connection");
  EXPECT_EQ(done.view().stage, "done");
  EXPECT_EQ(done.view().error, "");
}

TEST(PairingRecord, StageWords) {
  // The words are part of the view's text. Note "waitingPeer", which is written differently from
  // the enumerator.
  const std::pair<Stage, const char*> words[] = {{Stage::starting, "starting"},
                                                 {Stage::code, "code"},
                                                 {Stage::exchange, "exchange"},
                                                 {Stage::confirm, "confirm"},
                                                 {Stage::waiting_peer, "waitingPeer"},
                                                 {Stage::done, "done"},
                                                 {Stage::failed, "failed"}};
  for (auto [stage, word] : words)
    EXPECT_EQ(pairing::word(stage), word);
}

// A card is read whole or not at all. One missing or wrongly typed field gives an empty PeerInfo
// even if the other fields are good, and a pairing given such an empty card fails with
// "bad-identity".
TEST(PairingRecord, PeerOfReadsACardOrNothing) {
  const Identity id = identity_of(3);
  const PeerInfo card = card_of(id);
  json::Value message = parsed(R"({"t":"pair-found"})");
  message["peer"] = card.to_json();
  EXPECT_EQ(pairing::peer_of(message), card);
  const char* empty[] = {
      "5",
      R"({"t":"pair-found"})",
      R"({"peer":null})",
      R"({"peer":"card"})",
      R"({"peer":{"deviceId":"a","name":"b","type":"c","os":"d"}})",
      R"({"peer":{"deviceId":"a","publicKey":7,"name":"b","type":"c","os":"d"}})",
  };
  for (const char* text : empty)
    EXPECT_EQ(pairing::peer_of(parsed(text)), PeerInfo{}) << text;
}

TEST(PairingRecord, TheCardWriterSortsItsKeys) {
  // The fields stand here in the order of the struct, with the key second and the os last, while
  // the text below has them in alphabetical order.
  const PeerInfo card{"id", "key", "name", "type", "os"};
  EXPECT_EQ(json::dump(pairing::card(card)),
            R"({"deviceId":"id","name":"name","os":"os","publicKey":"key","type":"type"})");
}

}  // namespace
}  // namespace korvexa
