/*
 * Keeps the table of live connections and decides what each may do: a connection is challenged,
 * proves a device id with a signed hello, then lists the devices it wants to see and exchanges
 * signals with those that list it back. A listener calls admit(), open(), on_text() per message
 * and finally on_close(), which alone removes a connection. Answers leave through the connection's
 * queue. One non-recursive mutex guards the mutable state: methods ending in _locked expect it
 * held, while handlers, observers and tell_watchers() are called with it released.
 */
#include "signal/service.hpp"

#include <algorithm>
#include <utility>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/base64url.hpp"
#include "base/crypto.hpp"
#include "base/log.hpp"
#include "protocol/signature.hpp"
#include "signal/listener.hpp"

namespace korvexa::signal {
namespace {

constexpr std::size_t kMaxIdLength = 64;

spdlog::logger& logger() {
  return log::target("korvexa_signal");
}

std::string text_or_empty(const json::Value& message, std::string_view key) {
  return json::text_field(message, key);
}

// The TURN server's shared-secret credential: base64 (with padding) of the
// HMAC-SHA1 of the username under the secret.
std::string turn_credential(const std::string& secret, const std::string& username) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(username.data()), username.size(), mac, &length);
  // Base64 turns each started group of 3 bytes into 4 characters: the 20 bytes of a SHA-1 MAC give
  // 4 * (22 / 3) = 28. EVP_EncodeBlock also writes a NUL after them, which lands on the string's
  // own terminator.
  std::string out(4 * ((length + 2) / 3), '\0');
  int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), mac, static_cast<int>(length));
  out.resize(static_cast<std::size_t>(std::max(written, 0)));
  return out;
}

json::SortedValue error_message(std::string_view code) {
  return json::SortedValue{{"code", code}, {"t", "error"}};
}

}  // namespace

// The constructor is private, so make_shared cannot reach it. The object must be owned by a
// shared_ptr because start() calls shared_from_this().
std::shared_ptr<Service> Service::make(Config config) {
  return std::shared_ptr<Service>(new Service(std::move(config)));
}

Service::Service(Config config) : config_(std::move(config)) {}

Service::~Service() {
  stop();
}

Result<std::uint16_t> Service::start() {
  Result<std::shared_ptr<Listener>> listening = listen(shared_from_this());
  if (!listening) return fail(listening.error());
  std::lock_guard lock(mutex_);
  listener_ = std::move(*listening);
  return listener_->port();
}

// Takes the listener and copies the close callbacks under the lock, then runs them without it, so
// that one leading straight to on_close() can lock mutex_. Entries stay in conns_ until their
// on_close().
void Service::stop() {
  std::shared_ptr<Listener> listener;
  std::vector<std::function<void()>> closes;
  {
    std::lock_guard lock(mutex_);
    listener.swap(listener_);
    for (auto& [id, c] : conns_)
      closes.push_back(c.close);
  }
  if (listener) listener->stop();
  for (auto& close : closes)
    close();
}

void Service::handle(std::string type, Handler handler) {
  std::lock_guard lock(mutex_);
  handlers_.insert_or_assign(std::move(type), std::move(handler));
}

void Service::set_observer(std::shared_ptr<Observer> observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

void Service::set_withhold_welcome(bool withhold) {
  std::lock_guard lock(mutex_);
  withhold_welcome_ = withhold;
}

bool Service::send(ConnId id, Outgoing frame) {
  std::lock_guard lock(mutex_);
  return send_locked(id, std::move(frame));
}

bool Service::send_json(ConnId id, const json::SortedValue& message) {
  return send(id, Outgoing{Outgoing::Kind::text, json::dump(message)});
}

// Needs mutex_ held. It does not erase from conns_, even when it drops a full connection, so
// tell_watchers() can call it while iterating over the map. A queue that is already closed just
// yields false.
bool Service::send_locked(ConnId id, Outgoing frame) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return false;
  if (it->second.queue.try_send(std::move(frame))) return true;
  // Full: the connection does not keep up, and nothing may pile up for it.
  if (!it->second.queue.is_closed()) drop_locked(id);
  return false;
}

std::optional<ConnId> Service::connection_of(std::string_view device) {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(std::string(device));
  if (it == devices_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Service::device_of(ConnId id) {
  std::lock_guard lock(mutex_);
  auto it = conns_.find(id);
  if (it == conns_.end()) return std::nullopt;
  return it->second.device;
}

json::Value Service::info_of(ConnId id) {
  std::lock_guard lock(mutex_);
  auto it = conns_.find(id);
  return it == conns_.end() ? json::Value() : it->second.info;
}

std::string Service::public_key_of(ConnId id) {
  std::lock_guard lock(mutex_);
  auto it = conns_.find(id);
  return it == conns_.end() ? std::string() : it->second.public_key;
}

std::vector<ConnId> Service::connections() {
  std::lock_guard lock(mutex_);
  std::vector<ConnId> out;
  for (auto& [id, c] : conns_)
    out.push_back(id);
  // The map has no order; ids are handed out in rising order, so sorting puts the oldest
  // connection first.
  std::sort(out.begin(), out.end());
  return out;
}

void Service::drop(ConnId id) {
  std::lock_guard lock(mutex_);
  drop_locked(id);
}

// Only asks the connection to end: its entry, device mapping and admission remain until
// on_close(). The callback runs with mutex_ held, so it must not call back into a locking method
// on the same thread.
void Service::drop_locked(ConnId id) {
  auto it = conns_.find(id);
  if (it != conns_.end() && it->second.close) it->second.close();
}

void Service::silence(ConnId id) {
  std::lock_guard lock(mutex_);
  if (auto it = conns_.find(id); it != conns_.end()) it->second.silenced = true;
}

// Each true must be matched by exactly one on_close(), which lowers both counters; they are
// unsigned and would wrap below zero. With the default limits the 17th open connection from one
// address is refused.
bool Service::admit(const std::string& address) {
  std::lock_guard lock(mutex_);
  if (admitted_ >= config_.limits.total) return false;
  std::size_t& from = per_address_[address];
  if (from >= config_.limits.per_address) return false;
  ++from;
  ++admitted_;
  return true;
}

ConnId Service::open(const std::string& address, rt::Sender<Outgoing> queue,
                     std::function<void()> close) {
  std::shared_ptr<Observer> observer;
  ConnId id = 0;
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
    Conn c;
    c.address = address;
    c.queue = std::move(queue);
    c.close = std::move(close);
    std::array<std::uint8_t, 32> nonce{};
    if (!crypto::fill_random(nonce)) nonce = {};  // a hello then cannot verify
    c.nonce = base64url::encode(nonce);
    c.tokens = config_.limits.burst;
    c.refilled = MonoClock::now();
    // Copied because c is moved into the map before the challenge is built.
    std::string nonce_text = c.nonce;
    // The entry must exist before send_locked() can find its queue. Sending under the same lock
    // keeps the challenge ahead of any frame another thread sends to this id.
    conns_.emplace(id, std::move(c));
    (void)send_locked(
        id, Outgoing{Outgoing::Kind::text,
                     json::dump(json::SortedValue{{"nonce", nonce_text}, {"t", "challenge"}})});
    observer = observer_;
  }
  if (observer) observer->opened(id, MonoClock::now());
  return id;
}

void Service::on_close(std::optional<ConnId> id, const std::string& address) {
  std::shared_ptr<Observer> observer;
  std::optional<std::string> gone;
  {
    std::lock_guard lock(mutex_);
    // The decrement is part of the condition and runs only for a known address. Erasing at zero
    // keeps the map from growing with addresses that have no connection left.
    if (auto a = per_address_.find(address); a != per_address_.end() && --a->second == 0)
      per_address_.erase(a);
    --admitted_;
    // A connection that ended before open() has no id; its admission is already released and
    // nothing else was recorded.
    if (!id) return;
    auto it = conns_.find(*id);
    if (it == conns_.end()) return;
    if (it->second.device) {
      auto d = devices_.find(*it->second.device);
      // The device may by now belong to a newer connection, whose mapping must survive the end of
      // this one.
      if (d != devices_.end() && d->second == *id) {
        devices_.erase(d);
        gone = it->second.device;
      }
    }
    conns_.erase(it);
    observer = observer_;
  }
  // Runs after the erase, so watchers are told the device is offline, and outside the block
  // because tell_watchers() locks mutex_ itself.
  if (gone) tell_watchers(*gone);
  if (observer) observer->closed(*id);
}

void Service::on_text(ConnId id, std::string text) {
  std::shared_ptr<Observer> observer;
  bool authenticated = false;
  {
    std::lock_guard lock(mutex_);
    observer = observer_;
  }
  // The observer sees the raw text before the silence, rate and parse checks, so also messages
  // that are then ignored.
  if (observer) observer->received(id, text);
  {
    std::lock_guard lock(mutex_);
    auto it = conns_.find(id);
    if (it == conns_.end() || it->second.silenced) return;
    Conn& c = it->second;
    MonoClock::time_point now = MonoClock::now();
    // Token bucket: each message costs one token, and time refills them up to the burst. With
    // burst 200 and 20 per second, an empty bucket holds 10 after half a second, and 200, not 300,
    // after 15 seconds.
    double elapsed = std::chrono::duration<double>(now - c.refilled).count();
    c.tokens =
        std::min<double>(config_.limits.burst, c.tokens + elapsed * config_.limits.per_second);
    c.refilled = now;
    if (c.tokens < 1) {
      logger().info("connection {}: too many messages", id);
      drop_locked(id);
      return;
    }
    c.tokens -= 1;
    authenticated = c.device.has_value();
  }

  Result<json::Value> parsed = json::parse(text);
  if (!parsed) {
    drop(id);  // not this protocol
    return;
  }
  const json::Value& message = *parsed;
  std::string t = text_or_empty(message, "t");
  // Comes before the authentication check because hello is what authenticates. Other types from a
  // connection without a device are ignored without an answer.
  if (t == "hello") {
    on_hello(id, message);
    return;
  }
  if (!authenticated) return;
  if (t == "presence") {
    on_presence(id, message);
  } else if (t == "signal") {
    on_signal(id, message);
  } else if (t == "ping") {
    (void)send_json(id, json::SortedValue{{"t", "pong"}});
  } else {
    // Copied under the lock and called without it, so a handler can use send(), info_of() and the
    // other locking methods. The built-in types are matched first, so a handler registered under
    // one of their names is never reached.
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      if (auto h = handlers_.find(t); h != handlers_.end()) handler = h->second;
    }
    if (handler) handler(*this, id, message);
  }
}

void Service::on_hello(ConnId id, const json::Value& message) {
  const json::Value* v = json::member(message, "v");
  const json::Value* info = json::member(message, "info");
  std::string device = text_or_empty(message, "deviceId");
  std::string key = text_or_empty(message, "publicKey");
  std::string sig = text_or_empty(message, "sig");
  Result<std::string> derived = protocol::device_id_from_key(key);
  {
    std::lock_guard lock(mutex_);
    auto it = conns_.find(id);
    if (it == conns_.end() || it->second.device) return;  // one hello per connection
    Conn& c = it->second;
    // The client must sign exactly these bytes: the prefix, this connection's nonce and the device
    // id, separated by newlines. A signature made over another nonce or id does not match.
    std::string signed_text = "korvexa-auth-v1\n" + c.nonce + "\n" + device;
    // The id must also be the one derived from the key; otherwise a device could sign with its own
    // key and claim another's id. The order matters: v and derived are tested before they are
    // dereferenced.
    bool good = v != nullptr && v->is_number_integer() && v->get<std::int64_t>() == 1 && derived &&
                *derived == device && protocol::verify(key, signed_text, sig);
    if (!good) {
      (void)send_locked(id, Outgoing{Outgoing::Kind::text, json::dump(error_message("bad-hello"))});
      (void)send_locked(id, Outgoing{Outgoing::Kind::close, {}});
      return;
    }
    if (auto older = devices_.find(device); older != devices_.end() && older->second != id) {
      // The device connected again (a new network, a restart): the older
      // connection is told why it ends.
      ConnId old = older->second;
      (void)send_locked(old, Outgoing{Outgoing::Kind::text, json::dump(error_message("replaced"))});
      (void)send_locked(old, Outgoing{Outgoing::Kind::close, {}});
      // Without a device, the older connection can no longer send presence or signals under this
      // id, and its on_close() does not report the device as gone.
      if (auto o = conns_.find(old); o != conns_.end()) o->second.device.reset();
    }
    c.device = device;
    c.public_key = key;
    c.info = info != nullptr && info->is_object() ? *info : json::Value::object();
    devices_.insert_or_assign(device, id);
    if (!withhold_welcome_) {
      json::SortedValue welcome{{"iceServers", json::to_sorted(ice_for(device))}, {"t", "welcome"}};
      (void)send_locked(id, Outgoing{Outgoing::Kind::text, json::dump(welcome)});
    }
  }
  // A fresh connection has listed nobody yet, so its watchers are told online false here, and true
  // only once its presence names them.
  tell_watchers(device);
}

void Service::on_presence(ConnId id, const json::Value& message) {
  const json::Value* ids = json::member(message, "ids");
  if (ids == nullptr || !ids->is_array() || ids->size() > config_.limits.presence_ids) return;
  std::unordered_set<std::string> listed;
  for (const json::Value& one : *ids) {
    // One bad entry rejects the whole message, and the previous list stays in force.
    if (!one.is_string() || one.get_ref<const std::string&>().size() > kMaxIdLength) return;
    listed.insert(one.get<std::string>());
  }
  std::string device;
  {
    std::lock_guard lock(mutex_);
    auto it = conns_.find(id);
    if (it == conns_.end() || !it->second.device) return;
    device = *it->second.device;
    // The new list replaces the old one entirely; it is not merged.
    it->second.presence = std::move(listed);
    // At once: where each listed device stands now.
    for (const std::string& other : it->second.presence)
      (void)send_locked(
          id,
          Outgoing{Outgoing::Kind::text,
                   json::dump(json::SortedValue{
                       {"id", other}, {"online", visible_locked(other, device)}, {"t", "peer"}})});
  }
  // The list also decides who may see this device, so those watching it are told again: one newly
  // listed gets online true, one left out gets false.
  tell_watchers(device);
}

// Passes the payload on unread. The forwarded frame names no sender, and a signal that cannot be
// delivered is dropped without an answer.
void Service::on_signal(ConnId id, const json::Value& message) {
  const json::Value* payload = json::member(message, "payload");
  if (payload == nullptr || !payload->is_string()) return;
  std::string to = text_or_empty(message, "to");
  std::lock_guard lock(mutex_);
  auto self = conns_.find(id);
  if (self == conns_.end() || !self->second.device) return;
  const std::string from = *self->second.device;
  // Only between devices that trust each other: a stranger cannot push
  // anything at a device through the service.
  auto target = devices_.find(to);
  if (target == devices_.end() || !visible_locked(to, from) || !visible_locked(from, to)) return;
  json::SortedValue forward{{"payload", payload->get<std::string>()}, {"t", "signal"}};
  (void)send_locked(target->second, Outgoing{Outgoing::Kind::text, json::dump(forward)});
}

// Online means connected and listing the asker. If A lists B, but B is connected without A in its
// list, A sees B as offline.
bool Service::visible_locked(const std::string& device, const std::string& to) const {
  auto d = devices_.find(device);
  if (d == devices_.end()) return false;
  auto c = conns_.find(d->second);
  return c != conns_.end() && c->second.presence.contains(to);
}

void Service::tell_watchers(const std::string& device) {
  std::lock_guard lock(mutex_);
  for (auto& [id, c] : conns_) {
    if (!c.device || *c.device == device || !c.presence.contains(device)) continue;
    // Only the connection that devices_ currently holds for the watching device is told.
    if (auto mine = devices_.find(*c.device); mine == devices_.end() || mine->second != id)
      continue;
    (void)send_locked(
        id, Outgoing{Outgoing::Kind::text,
                     json::dump(json::SortedValue{{"id", device},
                                                  {"online", visible_locked(device, *c.device)},
                                                  {"t", "peer"}})});
  }
}

// Reads only the const config_, so it needs no lock of its own; on_hello() calls it with mutex_
// held.
json::Value Service::ice_for(const std::string& device) const {
  json::Value list = config_.ice_servers.is_array() ? config_.ice_servers : json::Value::array();
  if (config_.turn && !config_.turn->urls.empty()) {
    // Whole seconds: with now_ms() at 5999 and a ttl of 86400, device "d1" gets the username
    // "86405:d1". The credential is computed over this exact text, so both must be sent together.
    std::int64_t expiry = now_ms() / 1000 + config_.turn->ttl.count();
    std::string username = std::to_string(expiry) + ":" + device;
    json::Value entry = json::Value::object();
    entry["urls"] = config_.turn->urls;
    entry["username"] = username;
    entry["credential"] = turn_credential(config_.turn->secret, username);
    list.push_back(std::move(entry));
  }
  return list;
}

}  // namespace korvexa::signal
