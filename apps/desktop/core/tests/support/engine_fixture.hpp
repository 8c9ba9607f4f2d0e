#pragma once
// Engines for tests: each in its own temporary data folder with its own
// identity and real database file, started on the process's runtime.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/engine.hpp"
#include "engine/inner.hpp"
#include "support/temp_dir.hpp"

namespace korvexa::test {

// Start parameters with a data folder and a receive folder inside `root`.
[[nodiscard]] EngineConfig engine_config(const std::filesystem::path& root,
                                         std::string_view name = "Alpha");

// Engine::start on a runtime thread, as the shell calls it.
[[nodiscard]] Result<Engine> start_engine(EngineConfig config);

class TestEngine {
 public:
  // `prepare` runs on the data folder before the start (to store rows, say).
  // `configure` may change the start parameters (relay_only, say). The
  // engine has no session connector: tests set the one they use.
  explicit TestEngine(std::string_view name = "Alpha",
                      const std::function<void(const std::filesystem::path&)>& prepare = {},
                      const std::function<void(EngineConfig&)>& configure = {});

  [[nodiscard]] Inner& inner() const { return engine_->inner(); }
  Inner* operator->() const { return &engine_->inner(); }
  [[nodiscard]] const Engine& engine() const { return *engine_; }
  [[nodiscard]] std::filesystem::path data_dir() const { return dir_ / "data"; }
  [[nodiscard]] std::filesystem::path db_file() const { return data_dir() / "korvexa.db"; }
  [[nodiscard]] const std::string& id() const { return inner().identity.device_id(); }

 private:
  TempDir dir_;
  std::optional<Engine> engine_;
};

// An engine's shared state in its own temporary folder, made as start-up
// makes it but without any background task (no scheduler, no folder rules,
// no network tasks), for tests that drive those pass by pass.
class BareEngine {
 public:
  explicit BareEngine(std::string_view name = "Alpha");

  [[nodiscard]] Inner& inner() const { return *inner_; }
  Inner* operator->() const { return inner_.get(); }
  [[nodiscard]] const std::shared_ptr<Inner>& shared() const { return inner_; }
  [[nodiscard]] Engine engine() const { return Engine(inner_); }
  [[nodiscard]] const std::filesystem::path& root() const { return dir_.path(); }
  [[nodiscard]] std::filesystem::path receive_dir() const { return dir_ / "received"; }
  [[nodiscard]] const std::string& id() const { return inner_->identity.device_id(); }

 private:
  TempDir dir_;
  std::shared_ptr<Inner> inner_;
};

// Runs SQL on the database file through a connection of its own, as another
// program would (to install a trigger that makes a statement fail, say).
void exec_sql(const std::filesystem::path& db_file, const std::string& sql);

// Makes each of the two engines trust the other, as a finished pairing does.
void pair(TestEngine& a, TestEngine& b);

}  // namespace korvexa::test
