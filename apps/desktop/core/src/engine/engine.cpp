#include "engine/engine.hpp"

#include <system_error>

#include <openssl/ssl.h>

#include "base/unicode.hpp"
#include "engine/inner.hpp"
#include "lan/lan.hpp"
#include "platform/keychain.hpp"
#include "rt/runtime.hpp"
#include "session/rtc_connector.hpp"
#include "signaling/signaling.hpp"
#include "transfer/autosend.hpp"
#include "transfer/queue.hpp"
#include "transfer/sender.hpp"

namespace korvexa {
namespace {

// The stored settings; a missing or unreadable row gives the defaults and is
// left as it is until the next settings change overwrites it.
Result<Settings> load_settings(Db& db, const EngineConfig& config) {
  std::optional<std::string> text = KX_TRY(db.setting("settings"));
  Settings s = Settings::defaults();
  if (text) {
    if (auto read = Settings::from_text(*text)) s = std::move(*read);
  }
  if (s.device_name.empty()) s.device_name = config.default_name;
  if (s.receive_dir.empty())
    s.receive_dir = unicode::from_bytes_lossy(config.default_receive_dir.native());
  s.normalize();
  return s;
}

Result<IdMap<Trusted>> load_trusted(Db& db) {
  std::vector<Trusted> rows = KX_TRY(db.trusted());
  IdMap<Trusted> map;
  for (Trusted& t : rows) {
    std::string id = t.id;
    map.insert_or_assign(std::move(id), std::move(t));
  }
  return map;
}

}  // namespace

Inner::Inner(EngineConfig config_, Identity identity_, Loaded loaded)
    : config(std::move(config_)),
      identity(std::move(identity_)),
      db(std::move(loaded.db)),
      settings_(std::move(loaded.settings)),
      trusted(std::move(loaded.trusted)),
      transfers(std::move(loaded.transfers)),
      rules(std::move(loaded.rules)) {}

Result<Engine> Engine::start(EngineConfig config) {
  if (!config.use_keychain) return start(std::move(config), nullptr);
  std::unique_ptr<platform::Keychain> keychain = platform::secret_service_keychain();
  return start(std::move(config), keychain.get());
}

Result<Engine> Engine::start(EngineConfig config, platform::Keychain* keychain) {
  // The secure WebSocket client's crypto; a provider set up earlier stays.
  (void)OPENSSL_init_ssl(0, nullptr);

  std::error_code ec;
  std::filesystem::create_directories(config.data_dir, ec);
  if (ec) return fail(ec.message());

  Identity identity =
      KX_TRY(Identity::load_or_create(config.data_dir, config.use_keychain ? keychain : nullptr));
  Db db = KX_TRY(Db::open(config.data_dir / "korvexa.db"));
  Settings settings = KX_TRY(load_settings(db, config));
  IdMap<Trusted> trusted = KX_TRY(load_trusted(db));
  std::vector<transfer::Rule> rules = transfer::load_rules(db);
  IdMap<TransferPtr> transfers = KX_TRY(transfer::Transfer::load(db));

  auto inner =
      std::make_shared<Inner>(std::move(config), std::move(identity),
                              Inner::Loaded{std::move(db), std::move(settings), std::move(trusted),
                                            std::move(rules), std::move(transfers)});
  sender::install(*inner);
  session::install(inner);

  if (inner->config.signaling_client) rt::spawn(signaling::run(inner));
  rt::spawn(lan::run(inner));
  rt::spawn(queue::run(inner));
  rt::spawn(autosend::run(inner));
  return Engine(std::move(inner));
}

rt::BroadcastReceiver<Event> Engine::events() const {
  return inner_->event_sender.subscribe();
}

}  // namespace korvexa
