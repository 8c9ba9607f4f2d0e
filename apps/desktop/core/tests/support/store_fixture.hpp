#pragma once
// A store on a real file in a fresh folder, with a second raw connection for
// what the store itself offers no method for.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "db/db.hpp"
#include "db/sqlite.hpp"
#include "support/temp_dir.hpp"

namespace korvexa::test {

class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Db::open(file());
    ASSERT_TRUE(opened) << opened.error().code;
    db.emplace(std::move(*opened));
  }

  std::filesystem::path file() const { return dir / "korvexa.db"; }

  db::sql::Connection raw() const {
    auto c = db::sql::Connection::open(file().string());
    EXPECT_TRUE(c);
    return std::move(*c);
  }

  // The single integer that query selects.
  std::int64_t count(const std::string& query) const {
    auto c = raw();
    auto st = c.prepare(query);
    EXPECT_TRUE(st) << st.error().code;
    EXPECT_TRUE(*st->step());
    return *st->int64(0);
  }

  TempDir dir;
  std::optional<Db> db;
};

}  // namespace korvexa::test
