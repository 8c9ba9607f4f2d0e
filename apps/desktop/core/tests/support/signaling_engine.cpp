/*
 * Builds engines that use a given signaling service, with a set of already trusted peers. One
 * variant writes settings and peers into the database file and enables the client by
 * configuration; the other changes a bare engine and starts the client itself.
 */
#include "support/signaling_engine.hpp"

#include <stdexcept>

#include "db/db.hpp"
#include "engine/inner.hpp"
#include "rt/runtime.hpp"
#include "signaling/signaling.hpp"

namespace korvexa::test {

OnService<TestEngine> signaling_engine(const std::string& url, std::string_view name,
                                       const std::vector<PeerInfo>& trusted,
                                       const std::function<void(Settings&)>& edit,
                                       const std::function<void(EngineConfig&)>& configure) {
  Settings settings = Settings::defaults();
  settings.signaling_url = url;
  // Runs after the URL is set, so edit may replace that too.
  if (edit) edit(settings);
  const std::string text = settings.to_text();
  return OnService<TestEngine>(std::make_unique<TestEngine>(
      name,
      [&](const std::filesystem::path& dir) {
        Result<Db> db = Db::open(dir / "korvexa.db");
        if (!db || !db->set_setting("settings", text)) throw std::runtime_error("settings");
        for (const PeerInfo& peer : trusted)
          if (!db->trust(peer, "sas")) throw std::runtime_error("trust");
      },
      [&](EngineConfig& c) {
        c.signaling_client = true;
        // Runs last, so configure can override signaling_client.
        if (configure) configure(c);
      }));
}

// A refused setting or peer throws before the client is started.
OnService<BareEngine> bare_signaling_engine(const std::string& url, std::string_view name,
                                            const std::vector<PeerInfo>& trusted) {
  auto e = std::make_unique<BareEngine>(name);
  json::Value patch = json::Value::object();
  patch["signalingUrl"] = url;
  if (!e->engine().update_settings(patch)) throw std::runtime_error("settings");
  for (const PeerInfo& peer : trusted)
    if (!(*e)->add_trusted(peer, "sas")) throw std::runtime_error("trust");
  // Spawned last, so the client starts with the URL and peers in place.
  rt::spawn(signaling::run(e->shared()));
  return OnService<BareEngine>(std::move(e));
}

}  // namespace korvexa::test
