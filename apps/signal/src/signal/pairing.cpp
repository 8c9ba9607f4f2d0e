/*
 * Brings two devices together through a short-lived code and relays messages between them. One
 * device creates a code, another joins with it, and each receives the other's card; pair-msg then
 * passes data between those two until the code expires, is cancelled or is replaced. The handlers
 * and the expiry tasks share one table of codes behind a mutex. They copy what they need under the
 * lock and send after releasing it.
 */
#include "signal/pairing.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "protocol/pairing.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"

namespace korvexa::signal {
namespace {

// Stays in the table after a join, since its presence is what lets pair-msg through.
struct Code {
  // Tells this entry from a later one that happens to have the same code text.
  std::uint64_t serial = 0;
  std::string creator;  // device ids
  // Taken from the creator's message and handed to the joiner unchanged; nothing here interprets
  // it.
  std::string commit;
  // Empty until a device joins, and once set it blocks further joins.
  std::optional<std::string> joiner;
};

// Owned jointly by the handlers and the expiry tasks, so it lives as long as the last of them. The
// mutex guards both other fields.
struct Codes {
  std::mutex mutex;
  std::map<std::string, Code> by_code;
  std::uint64_t next_serial = 1;
};

json::SortedValue error_message(std::string_view code) {
  return json::SortedValue{{"code", code}, {"t", "error"}};
}

// A device's card as the other side of a pairing needs it: the id and key
// its "hello" proved, and the name, type and os it gave there.
json::SortedValue card_of(Service& service, ConnId conn) {
  const json::Value info = service.info_of(conn);
  return json::SortedValue{{"deviceId", service.device_of(conn).value_or("")},
                           {"name", json::text_field(info, "name")},
                           {"os", json::text_field(info, "os")},
                           {"publicKey", service.public_key_of(conn)},
                           {"type", json::text_field(info, "type")}};
}

// A device that is not connected simply misses the message; nothing is queued or reported.
void send_to(Service& service, const std::string& device, const json::SortedValue& message) {
  if (std::optional<ConnId> conn = service.connection_of(device))
    (void)service.send_json(*conn, message);
}

// Each created code gets one such task, and cancelling or replacing the code does not stop it. If
// code X with serial 4 is cancelled and X is drawn again with serial 9, the first task finds 9 and
// leaves the new entry alone.
rt::awaitable<void> expire(std::weak_ptr<Service> weak, std::shared_ptr<Codes> codes,
                           std::string code, std::uint64_t serial,
                           std::chrono::milliseconds lifetime) {
  co_await rt::sleep(lifetime);
  std::optional<Code> ended;
  {
    std::lock_guard lock(codes->mutex);
    auto it = codes->by_code.find(code);
    if (it == codes->by_code.end() || it->second.serial != serial) co_return;
    // Moved out before the erase, which destroys the entry, so both devices can be told without
    // holding the lock.
    ended = std::move(it->second);
    codes->by_code.erase(it);
  }
  std::shared_ptr<Service> service = weak.lock();
  if (!service) co_return;
  const json::SortedValue expired{{"t", "pair-expired"}};
  send_to(*service, ended->creator, expired);
  if (ended->joiner) send_to(*service, *ended->joiner, expired);
}

}  // namespace

void serve_pairing(Service& service, PairingOptions options) {
  auto codes = std::make_shared<Codes>();
  // The service must already be owned by a shared_ptr. The weak pointer keeps a sleeping expiry
  // task from holding the service alive.
  std::weak_ptr<Service> weak = service.weak_from_this();

  service.handle(
      "pair-create", [codes, weak, options](Service& s, ConnId from, const json::Value& message) {
        std::optional<std::string> device = s.device_of(from);
        if (!device) return;
        std::string code;
        std::uint64_t serial = 0;
        {
          std::lock_guard lock(codes->mutex);
          // One code per device: a new one replaces the old.
          std::erase_if(codes->by_code, [&](const auto& e) { return e.second.creator == *device; });
          // Draws again while the code is in use; otherwise the assignment below would overwrite
          // another device's entry.
          do {
            code = protocol::random_code();
          } while (codes->by_code.contains(code));
          serial = codes->next_serial++;
          codes->by_code[code] = Code{serial, *device, json::text_field(message, "commit"), {}};
        }
        (void)s.send_json(from, json::SortedValue{{"code", code}, {"t", "pair-code"}});
        rt::spawn(expire(weak, codes, code, serial, options.lifetime));
      });

  service.handle("pair-join", [codes](Service& s, ConnId from, const json::Value& message) {
    std::optional<std::string> device = s.device_of(from);
    if (!device) return;
    const std::string code = json::text_field(message, "code");
    std::optional<Code> matched;
    {
      std::lock_guard lock(codes->mutex);
      auto it = codes->by_code.find(code);
      // A code pairs two devices once; its own creator cannot join it.
      if (it != codes->by_code.end() && !it->second.joiner && it->second.creator != *device) {
        // Checked and set under one lock, so of two devices joining at once only the first gets
        // the code.
        it->second.joiner = *device;
        matched = it->second;
      }
    }
    std::optional<ConnId> creator =
        matched ? s.connection_of(matched->creator) : std::optional<ConnId>();
    // An unknown code, a used one, the device's own and one whose creator is offline all get the
    // same answer.
    if (!creator) {
      (void)s.send_json(from, error_message("pair-invalid"));
      return;
    }
    (void)s.send_json(from, json::SortedValue{{"commit", matched->commit},
                                              {"peer", card_of(s, *creator)},
                                              {"t", "pair-found"}});
    (void)s.send_json(*creator,
                      json::SortedValue{{"peer", card_of(s, from)}, {"t", "pair-request"}});
  });

  service.handle("pair-msg", [codes](Service& s, ConnId from, const json::Value& message) {
    std::optional<std::string> device = s.device_of(from);
    if (!device) return;
    const std::string to = json::text_field(message, "to");
    bool matched = false;
    {
      std::lock_guard lock(codes->mutex);
      // Either side may send, so the pair is compared in both directions.
      for (const auto& [code, c] : codes->by_code)
        if (c.joiner && ((c.creator == *device && *c.joiner == to) ||
                         (*c.joiner == *device && c.creator == to)))
          matched = true;
    }
    // Only between the two devices a code brought together.
    if (!matched) return;
    const json::Value* data = json::member(message, "data");
    // The sender's id comes from the service, not from the message. Missing data is passed on as
    // null.
    send_to(s, to,
            json::SortedValue{{"data", data ? json::to_sorted(*data) : json::SortedValue(nullptr)},
                              {"from", *device},
                              {"t", "pair-msg"}});
  });

  service.handle("pair-cancel", [codes](Service& s, ConnId from, const json::Value&) {
    std::optional<std::string> device = s.device_of(from);
    if (!device) return;
    std::lock_guard lock(codes->mutex);
    // Drops the codes this device created and those it joined. An empty joiner never equals a
    // device id, so unjoined codes of others stay.
    std::erase_if(codes->by_code, [&](const auto& e) {
      return e.second.creator == *device || e.second.joiner == *device;
    });
  });
}

}  // namespace korvexa::signal
