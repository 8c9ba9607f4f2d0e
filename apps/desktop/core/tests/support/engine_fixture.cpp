/*
 * Builds engines for tests in two ways: through the real Engine::start, or by assembling the Inner
 * state by hand from an identity, a database and default settings. Both begin with engine_config,
 * which places the folders under the fixture's own temporary folder. Failures turn into
 * exceptions, since constructors have no result to return.
 */
#include "support/engine_fixture.hpp"

#include "support/quiet_lan.hpp"

#include <stdexcept>

#include <sqlite3.h>

#include "identity/identity.hpp"
#include "platform/keychain.hpp"
#include "rt/runtime.hpp"

namespace korvexa::test {

// The folders are only named here, not created; code that needs data_dir before the start creates
// it first.
EngineConfig engine_config(const std::filesystem::path& root, std::string_view name) {
  EngineConfig c;
  c.data_dir = root / "data";
  c.default_receive_dir = root / "received";
  c.default_name = std::string(name);
  c.pair_base = "https://korvexa.example/p";
  // No test engine multicasts on the machine's interfaces unless its test
  // gives it a daemon that does.
  c.lan_daemon = quiet_lan();
  c.signaling_client = false;  // tests that want it bring a service of their own
  return c;
}

// Blocks the caller until the start has finished. The config is a parameter of the coroutine, so
// it lives in the coroutine's frame.
Result<Engine> start_engine(EngineConfig config) {
  return rt::block_on([](EngineConfig c) -> rt::awaitable<Result<Engine>> {
    co_return Engine::start(std::move(c));
  }(std::move(config)));
}

TestEngine::TestEngine(std::string_view name,
                       const std::function<void(const std::filesystem::path&)>& prepare,
                       const std::function<void(EngineConfig&)>& configure) {
  EngineConfig config = engine_config(dir_.path(), name);
  // Runs before `prepare`, so that the folder created and prepared is the one the engine will use.
  if (configure) configure(config);
  if (prepare) {
    std::filesystem::create_directories(config.data_dir);
    prepare(config.data_dir);
  }
  Result<Engine> e = start_engine(std::move(config));
  if (!e) throw std::runtime_error("engine start: " + e.error().code);
  engine_.emplace(std::move(*e));
  // Each test picks how its sessions get their channels, if at all.
  inner().connector.with([](auto& c) { c.reset(); });
}

BareEngine::BareEngine(std::string_view name) {
  EngineConfig config = engine_config(dir_.path(), name);
  std::filesystem::create_directories(config.data_dir);
  Result<Identity> identity = Identity::load_or_create(config.data_dir, nullptr);
  Result<Db> db = Db::open(config.data_dir / "korvexa.db");
  if (!identity || !db) throw std::runtime_error("bare engine: identity or store");
  Settings settings = Settings::defaults();
  settings.device_name = std::string(name);
  // Must be read before the config is moved into Inner below.
  settings.receive_dir = config.default_receive_dir.native();
  settings.normalize();
  inner_ = std::make_shared<Inner>(std::move(config), std::move(*identity),
                                   Inner::Loaded{std::move(*db), std::move(settings), {}, {}, {}});
}

void exec_sql(const std::filesystem::path& db_file, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open(db_file.c_str(), &db) != SQLITE_OK) {
    // SQLite can hand back a handle even when opening fails, and closing null does nothing.
    sqlite3_close(db);
    throw std::runtime_error("open " + db_file.string());
  }
  // An engine may hold the database lock; wait up to 5 seconds for it before failing as busy.
  sqlite3_busy_timeout(db, 5000);
  char* message = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  // Copied before the message is freed; it is null when the SQL succeeded.
  std::string text = message ? message : "";
  sqlite3_free(message);
  sqlite3_close(db);
  if (rc != SQLITE_OK) throw std::runtime_error("sql: " + text);
}

void pair(TestEngine& a, TestEngine& b) {
  // Stops at the first failure, so `b` is left untouched when `a` cannot store its trust.
  if (!a->add_trusted(b->my_info(), "sas") || !b->add_trusted(a->my_info(), "sas"))
    throw std::runtime_error("pair failed");
}

}  // namespace korvexa::test
