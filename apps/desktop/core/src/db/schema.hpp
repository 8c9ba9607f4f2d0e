#pragma once
// The schema of korvexa.db and the upgrades that bring a file to it. The
// schema is a file format: table and column names, column order, types,
// defaults and constraints must stay as they are, so that a file written by
// one build opens in another. New columns are appended by a new migration.

#include <cstdint>
#include <span>
#include <string_view>

#include "base/result.hpp"
#include "db/sqlite.hpp"

namespace korvexa::db::schema {

// The SQL batch of migration n is migrations()[n - 1]; applying it moves the
// file's user_version to n.
[[nodiscard]] std::span<const std::string_view> migrations();

// The version of the current schema.
[[nodiscard]] std::int64_t current_version();

// Reads PRAGMA user_version; a negative value is an error.
[[nodiscard]] Result<std::uint64_t> user_version(sql::Connection& conn);

// Applies every migration above the file's version, each in a transaction of
// its own. A file of a newer build (version above the current one) is left as
// it is. A failing migration is rolled back; those before it stay committed.
[[nodiscard]] Result<> migrate(sql::Connection& conn);

}  // namespace korvexa::db::schema
