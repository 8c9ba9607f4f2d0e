// Pairing through the signaling service: two engines whose service
// connections are read by a relay that answers as the service does.

#include <chrono>
#include <regex>

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "engine/inner.hpp"
#include "protocol/pairing.hpp"
#include "rt/channel.hpp"
#include "support/engine_fixture.hpp"

namespace korvexa {
namespace {

using Stage = pairing::Stage;
using Role = pairing::Role;

// Takes the parse result unconditionally, so each literal passed in has to be valid JSON.
json::Value parsed(std::string_view text) {
  return json::parse(text).value();
}

// One engine's end of the service: what it queued, and its pairing.
struct Client {
  test::BareEngine e;
  rt::Receiver<std::string> queued;
  // Subscribes in a member initializer, and members are initialized in declaration order, so `e`
  // has to stay above this line. Events sent before the subscription are not expected here.
  rt::BroadcastReceiver<Event> events = e->event_sender.subscribe();

  explicit Client(std::string_view name) : e(name) { connect(); }

  // Gives the engine a fresh sending end as its service connection and keeps the receiving end
  // here, so what the engine sends to the service waits in `queued` until a test or the relay
  // reads it. A second call would replace the queue along with whatever is still unread in it.
  void connect() {
    auto [tx, rx] = rt::unbounded_channel<std::string>();
    *e->server_tx.lock() = std::move(tx);
    queued = std::move(rx);
  }
  // Empties the engine's sender slot, which is how the engine comes to see itself as without a
  // service.
  void disconnect() { e->server_tx.lock()->reset(); }

  // Drains the queue without waiting, so a second call returns just what was queued since the
  // first. Once the relay has run, its messages are gone for the test. Presence messages are
  // dropped, as they are no part of a pairing.
  std::vector<json::Value> sent() {
    std::vector<json::Value> out;
    while (std::optional<std::string> text = queued.try_recv()) {
      json::Value m = parsed(*text);
      if (m["t"] != "presence") out.push_back(std::move(m));
    }
    return out;
  }

  [[nodiscard]] PairingView view() {
    // `value()` throws when the engine has no pairing, so a test has to start, join or begin one
    // before it calls this.
    return e->pairing.with([](std::optional<Pairing>& p) { return p.value().view(); });
  }
  template <class F>
  auto with_pairing(F f) {
    return e->pairing.with([&](std::optional<Pairing>& p) { return f(p.value()); });
  }
  // Returns how the device was verified, "code" or "qr" in these tests, or an empty string when it
  // is not trusted.
  [[nodiscard]] std::string trusted_as(const std::string& id) {
    return e->trusted.with([&](IdMap<Trusted>& m) {
      auto it = m.find(id);
      return it == m.end() ? std::string() : it->second.verified;
    });
  }
  // Empties the whole event queue and keeps just the notifications; other events read on the way
  // are lost to later calls.
  std::vector<Event::Notify> notifications() {
    std::vector<Event::Notify> out;
    while (auto ev = events.try_recv())
      if (auto* n = std::get_if<Event::Notify>(&ev->value)) out.push_back(*n);
    return out;
  }
};

// What the service does with pairing messages, for two clients.
struct Relay {
  // Keeps pointers to both clients, and their index, 0 or 1, identifies them from here on: the one
  // opposite `from` is `1 - from`.
  Relay(Client& a, Client& b) : clients{&a, &b} {}
  Client* clients[2];
  std::string code = "424242";
  // The creator's commitment from its "pair-create", held until a joiner gives the code and then
  // handed over in "pair-found".
  std::string commit;
  // Index of the client whose code is open, or -1 for none. Since `1 - from` is 0 or 1, a join at
  // -1 fails the comparison in `handle` whatever code it gives.
  int creator = -1;

  // Carries messages back and forth on the test's own thread until a full round finds both queues
  // empty. Handling a message may queue an answer at either client, including one already visited
  // in this round, so a round that moved something is followed by another.
  void run() {
    for (bool busy = true; busy;) {
      busy = false;
      for (int i = 0; i < 2; ++i)
        for (json::Value& m : clients[i]->sent()) {
          busy = true;
          handle(i, m);
        }
    }
  }

  void handle(int from, const json::Value& m) {
    Inner& self = clients[from]->e.inner();
    Inner& other = clients[1 - from]->e.inner();
    const std::string t = m["t"];
    if (t == "pair-create") {
      // Records who created and what was committed to before the code is answered; the join branch
      // below depends on both.
      creator = from;
      commit = m["commit"];
      self.on_pair_server(parsed(R"({"t":"pair-code","code":")" + code + R"("})"));
    } else if (t == "pair-join") {
      // The join has to come from the client that did not create, with the right code. With
      // creator 0, a join from 1 compares 0 with 1 - 1 = 0 and passes, while one from 0 compares 0
      // with 1 and is refused.
      if (creator != 1 - from || m["code"] != code) {
        self.on_pair_server(parsed(R"({"t":"error","code":"pair-invalid"})"));
        return;
      }
      // Introduces both sides: the joiner first gets the creator's info and commitment, then the
      // creator gets the joiner's info. The commitment goes to the joiner alone, as the creator
      // made it.
      json::Value found = parsed(R"({"t":"pair-found"})");
      found["peer"] = other.my_info().to_json();
      found["commit"] = commit;
      self.on_pair_server(found);
      json::Value request = parsed(R"({"t":"pair-request"})");
      request["peer"] = self.my_info().to_json();
      other.on_pair_server(request);
    } else if (t == "pair-msg") {
      // A message addressed to some other device is dropped without an answer.
      if (m["to"] != other.identity.device_id()) return;
      json::Value relayed = parsed(R"({"t":"pair-msg"})");
      // The sender's id is taken from the connection the message came in on, not from the message,
      // because the receiving engine compares `from` with its peer.
      relayed["from"] = self.identity.device_id();
      relayed["data"] = m["data"];
      other.on_pair_server(relayed);
    } else if (t == "pair-cancel") {
      // Just the creator's cancel closes the code. A joiner that closes an earlier pairing before
      // joining sends "pair-cancel" as well, and its join with the open code must still succeed
      // afterwards.
      if (creator == from) creator = -1;
    }
  }
};

// Two connected engines with the relay between them. The relay stores the addresses of `a` and
// `b`, so it is declared after them and destroyed before them.
struct ServicePairing : ::testing::Test {
  Client a{"Alpha"};
  Client b{"Beta"};
  Relay relay{a, b};

  // Takes both sides up to the comparison of their codes. The relay has to run before the join, or
  // it would not yet know the creator and its commitment and would answer "pair-invalid".
  void introduce(std::string_view input) {
    a.e->start_pairing();
    relay.run();
    b.e->join_pairing(input);
    relay.run();
  }
  // Delivers the first yes before the second is given, so `a` waits for its peer while `b` already
  // has the answer when it confirms.
  void both_yes() {
    a.e->confirm_pairing(true);
    relay.run();
    b.e->confirm_pairing(true);
    relay.run();
  }
};

TEST_F(ServicePairing, CodePairingEndsTrustedOnBothSides) {
  a.e->start_pairing();
  relay.run();
  EXPECT_EQ(a.view().stage, "code");
  EXPECT_EQ(a.view().code, "424242");
  // Spaces and the dash are stripped from typed input, leaving 424242, which is what the relay
  // compares with its code.
  b.e->join_pairing(" 424-242 ");
  relay.run();
  ASSERT_EQ(a.view().stage, "confirm");
  ASSERT_EQ(b.view().stage, "confirm");
  // Both sides must derive the same string to compare, since the two users decide by it.
  EXPECT_EQ(a.view().sas, b.view().sas);
  EXPECT_EQ(a.view().peer->name, "Beta");
  EXPECT_EQ(b.view().peer->name, "Alpha");
  both_yes();
  EXPECT_EQ(a.view().stage, "done");
  EXPECT_EQ(b.view().stage, "done");
  EXPECT_EQ(a.trusted_as(b.e.id()), "code");
  EXPECT_EQ(b.trusted_as(a.e.id()), "code");
}

TEST_F(ServicePairing, LinkPairingEndsTrustedAsQr) {
  a.e->start_pairing();
  relay.run();
  // The link contains the service's code, so it can be read only after the relay has delivered
  // "pair-code".
  const std::string link = a.view().qr;
  b.e->join_pairing(link);
  // Looked at before the relay runs: the expected device id and the key come from the link itself,
  // not from anything the service answers.
  b.with_pairing([&](Pairing& p) {
    EXPECT_EQ(p.expected_id, a.e.id());
    EXPECT_TRUE(p.qr_key);
    return 0;
  });
  relay.run();
  both_yes();
  // The creator reports the link as verified too, although it was the joiner that read it.
  EXPECT_TRUE(a.view().qr_verified);
  EXPECT_TRUE(b.view().qr_verified);
  EXPECT_EQ(a.trusted_as(b.e.id()), "qr");
  EXPECT_EQ(b.trusted_as(a.e.id()), "qr");
}

TEST_F(ServicePairing, TheLinkAndTheCodesLifetime) {
  clock::Manual clock;
  a.e->start_pairing();
  const std::int64_t created = a.view().expires_at;
  // The relay takes no part in this test. The queued "pair-create" is checked here and the answer
  // is handed to the engine directly, so the time between the two is under the test's control.
  ASSERT_EQ(a.sent().at(0)["t"], "pair-create");
  clock.set_wall_ms(now_ms() + 10'000);
  a.e->on_pair_server(parsed(R"({"t":"pair-code","code":"012345"})"));
  // The lifetime counts from the arrival of the code, not from the start: ten seconds of waiting
  // for the service move the expiry by the same 10'000 ms.
  EXPECT_EQ(a.view().expires_at, created + 10'000);
  const std::string key = a.with_pairing([](Pairing& p) { return *p.qr_key; });
  EXPECT_EQ(key.size(), 22u);
  // The base address of the engines ends without "/": the link gets one.
  EXPECT_EQ(a.view().qr, "https://korvexa.example/p/#pair=012345." + a.e.id() + "." + key);
  // Several slashes at the end of the base address collapse into one, so "app//" gives
  // "app/#pair=".
  EXPECT_EQ(protocol::encode_qr("https://korvexa.example/app//", "012345", "id", "k"),
            "https://korvexa.example/app/#pair=012345.id.k");
}

TEST_F(ServicePairing, StartingWithoutTheService) {
  a.disconnect();
  struct Case {
    std::string_view lan;
    bool visible;
    const char* stage;
  };
  // Without the service a code is still given when LAN is on and the device is visible, the one
  // case where a peer could find it. If either is missing, the pairing fails at once as "offline".
  const Case cases[] = {{"on", true, "code"}, {"off", true, "failed"}, {"on", false, "failed"}};
  for (const Case& c : cases) {
    a.e->set_lan(c.lan);
    ASSERT_TRUE(a.e.engine().update_settings(
        parsed(c.visible ? R"({"visible":true})" : R"({"visible":false})")));
    // Holds the time still from the start to the comparison below, so the expiry is exactly
    // 300'000 ms ahead instead of roughly.
    clock::Manual clock;
    a.e->start_pairing();
    const PairingView v = a.view();
    EXPECT_EQ(v.stage, c.stage);
    EXPECT_EQ(v.expires_at, now_ms() + 300'000);
    // No link is offered without the service, even in the case that gets a code.
    EXPECT_EQ(v.qr, "");
    if (v.stage == "code") {
      EXPECT_TRUE(std::regex_match(v.code, std::regex("[0-9]{6}")));
    } else {
      EXPECT_EQ(v.error, "offline");
      EXPECT_EQ(v.code, "");
    }
  }
  // The last case left the device invisible, which would make each start below fail.
  a.e->set_lan("on");
  ASSERT_TRUE(a.e.engine().update_settings(parsed(R"({"visible":true})")));
  // This code is drawn by the engine itself and needs leading zeros when the number is below
  // 100000: 4217 has to show as 004217. One draw would seldom meet that case, so fifty are
  // checked.
  for (int i = 0; i < 50; ++i) {
    a.e->start_pairing();
    EXPECT_TRUE(std::regex_match(a.view().code, std::regex("[0-9]{6}")));
  }
}

TEST_F(ServicePairing, JoinInputs) {
  const std::string id = a.e.id();
  // The id in capitals stands in one of the links below, and that case expects the lower-case id,
  // so the joiner has to normalize it before it can match the creator's.
  std::string upper = id;
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string input;
    const char* error;  // "" when it is joined
    std::optional<std::string> expected_id;
    bool key;
  };
  const Case cases[] = {
      {"123456", "", std::nullopt, false},
      {"12 34-56\n", "", std::nullopt, false},
      {"https://x/app/#pair=123456." + id + ".abcdefghijklmnopqrstuv", "", id, true},
      {"https://x/app/#pair=123456." + upper + ".abcdefghijklmnopqrstuv", "", id, true},
      {"12345", "bad-code", std::nullopt, false},
      {"1234567", "bad-code", std::nullopt, false},
      {"abcdef", "bad-code", std::nullopt, false},
      {"https://x/app/#pair=123456." + id, "bad-code", std::nullopt, false},
      {"", "bad-code", std::nullopt, false},
  };
  // Gives the first case a pairing to close as well, so that each round, the first included,
  // starts with a "pair-cancel".
  b.e->begin(Pairing(Role::joiner, std::nullopt));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    b.e->join_pairing(c.input);
    const PairingView v = b.view();
    EXPECT_EQ(v.role, "joiner");
    EXPECT_EQ(v.error, c.error);
    // Drains the queue in each round, so no message is carried over into the next case.
    std::vector<json::Value> sent = b.sent();
    // Closing the pairing before cancels it at the service.
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0]["t"], "pair-cancel");
    sent.erase(sent.begin());
    // True when the expected error is not the empty string. Refused input must fail locally and
    // send nothing beyond the cancel.
    if (*c.error) {
      EXPECT_EQ(v.stage, "failed");
      EXPECT_TRUE(sent.empty());
    } else {
      EXPECT_EQ(v.stage, "starting");
      ASSERT_EQ(sent.size(), 1u);
      // Only the six digits go to the service. The id and the key of a link stay in the joiner's
      // pairing, checked just below.
      EXPECT_EQ(json::dump_sorted(sent[0]), R"({"code":"123456","t":"pair-join"})");
      b.with_pairing([&](Pairing& p) {
        EXPECT_EQ(p.expected_id, c.expected_id);
        EXPECT_EQ(p.qr_key.has_value(), c.key);
        return 0;
      });
    }
  }
}

TEST_F(ServicePairing, ErrorsFromTheService) {
  struct Case {
    Role role;
    const char* message;
    const char* error;
  };
  // A code given as a string becomes the pairing's error as it stands. A missing code or one of
  // another type, such as 7, becomes the general "error", and "pair-expired" is a message of its
  // own that ends as "expired".
  const Case cases[] = {
      {Role::joiner, R"({"t":"error","code":"pair-invalid"})", "pair-invalid"},
      {Role::creator, R"({"t":"error","code":"pair-invalid"})", "pair-invalid"},
      {Role::creator, R"({"t":"error","code":"pair-rate"})", "pair-rate"},
      {Role::joiner, R"({"t":"error"})", "error"},
      {Role::joiner, R"({"t":"error","code":7})", "error"},
      {Role::creator, R"({"t":"pair-expired"})", "expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Each case needs a new pairing, as the one before has already failed and a finished pairing
    // takes nothing more from the service.
    a.e->begin(Pairing(c.role, std::nullopt));
    a.e->on_pair_server(parsed(c.message));
    EXPECT_EQ(a.view().stage, "failed");
    EXPECT_EQ(a.view().error, c.error);
  }
}

TEST_F(ServicePairing, RoleMismatchesChangeNothing) {
  json::Value found = parsed(R"({"t":"pair-found","commit":"c"})");
  found["peer"] = b.e->my_info().to_json();
  // "pair-found" is meant for a joiner, so a creator must not take the peer from it.
  a.e->begin(Pairing(Role::creator, std::nullopt));
  a.e->on_pair_server(found);
  EXPECT_EQ(a.view().stage, "starting");
  EXPECT_FALSE(a.view().peer);

  json::Value request = parsed(R"({"t":"pair-request"})");
  request["peer"] = b.e->my_info().to_json();
  // The name carries surrounding spaces, the control character 0x01 and U+202E, which reverses the
  // direction of the text after it. The notification below must show plain "Beta".
  request["peer"]["name"] = "  \u202eBeta\x01 ";
  a.e->begin(Pairing(Role::joiner, std::nullopt));
  (void)a.notifications();
  a.e->on_pair_server(request);
  EXPECT_EQ(a.view().stage, "starting");
  EXPECT_FALSE(a.view().peer);
  // The notification still tells the user, with the name made safe to show.
  const std::vector<Event::Notify> shown = a.notifications();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].kind, "pairRequest");
  EXPECT_EQ(shown[0].subject, "Beta");
}

// A second "pair-request" (another joiner on the same code) used to replace
// the peer and restart the handshake under way.
TEST_F(ServicePairing, ASecondIntroductionChangesNothing) {
  introduce("424242");
  ASSERT_EQ(a.view().stage, "confirm");
  const PairingView before = a.view();
  test::BareEngine intruder("Mallory");
  json::Value request = parsed(R"({"t":"pair-request"})");
  request["peer"] = intruder->my_info().to_json();
  a.e->on_pair_server(request);
  EXPECT_EQ(a.view(), before);
  // Compares the device id in the pairing itself, which is what trust is stored under, and not
  // just the displayed name.
  EXPECT_EQ(a.with_pairing([](Pairing& p) { return p.peer->device_id; }), b.e.id());

  json::Value found = parsed(R"({"t":"pair-found","commit":"x"})");
  found["peer"] = intruder->my_info().to_json();
  // The joiner is tested in the same way: a second "pair-found" must replace neither its peer nor
  // the commitment it already holds.
  const PairingView joiner_before = b.view();
  b.e->on_pair_server(found);
  EXPECT_EQ(b.view(), joiner_before);
  // A code arriving late does not set the handshake back either.
  a.e->on_pair_server(parsed(R"({"t":"pair-code","code":"999999"})"));
  EXPECT_EQ(a.view(), before);
  // Completing the pairing shows that the handshake's hidden state is intact too, not just the
  // views compared above.
  both_yes();
  EXPECT_EQ(a.view().stage, "done");
}

TEST_F(ServicePairing, RelayedMessagesFromAnyoneButThePeerAreIgnored) {
  introduce("424242");
  // The same rejection comes three times: from a stranger, without a sender, and finally from the
  // peer. The last one must work, or the first two would prove nothing about the sender check.
  a.e->on_pair_server(parsed(R"({"t":"pair-msg","from":"someone","data":{"k":"reject"}})"));
  a.e->on_pair_server(parsed(R"({"t":"pair-msg","data":{"k":"reject"}})"));
  EXPECT_EQ(a.view().stage, "confirm");
  json::Value reject = parsed(R"({"t":"pair-msg","data":{"k":"reject"}})");
  reject["from"] = b.e.id();
  a.e->on_pair_server(reject);
  EXPECT_EQ(a.view().error, "rejected");
}

TEST_F(ServicePairing, LosingTheServiceFailsOnlyAPairingThatRunsThroughIt) {
  // Without a link queue the pairing runs through the service, so losing the service ends it.
  a.e->begin(Pairing(Role::creator, std::nullopt));
  a.e->pairing_lost();
  EXPECT_EQ(a.view().error, "connection");

  auto [tx, rx] = rt::unbounded_channel<std::string>();
  // With a link queue the pairing is bound to a LAN link and outlives the service connection.
  a.e->begin(Pairing(Role::joiner, tx));
  a.e->pairing_lost();
  EXPECT_EQ(a.view().stage, "starting");
  // Nor does the service reach a pairing bound to a LAN link, or a finished one.
  a.e->on_pair_server(parsed(R"({"t":"pair-expired"})"));
  EXPECT_EQ(a.view().stage, "starting");
  // The stage is set directly, skipping the handshake. A code arriving for this finished pairing
  // must not be stored, so the view's code stays empty.
  Pairing done(Role::creator, std::nullopt);
  done.stage = Stage::done;
  a.e->begin(std::move(done));
  a.e->on_pair_server(parsed(R"({"t":"pair-code","code":"111111"})"));
  EXPECT_EQ(a.view().code, "");
}

}  // namespace
}  // namespace korvexa
