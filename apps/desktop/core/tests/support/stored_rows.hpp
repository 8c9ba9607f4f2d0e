#pragma once
// Small builders of store records for tests of the store and its callers.

#include <cstdint>
#include <string>
#include <string_view>

#include "db/db.hpp"

namespace korvexa::test {

// A pending outgoing transfer with plausible values in every stored field.
inline StoredTransfer stored_transfer(std::string_view id, std::int64_t created_at = 1'000) {
  StoredTransfer t;
  TransferView& v = t.view;
  v.id = std::string(id);
  v.direction = "send";
  v.peer_id = "0123456789abcdef0123456789abcdef";
  v.peer_name = "Laptop";
  v.name = "holiday";
  v.kind = "folder";
  v.mime = "";
  v.total_size = 3'000'000;
  v.file_count = 2;
  v.chunk_size = 1'048'576;
  v.chunk_count = 3;
  v.status = transfer::Status::Pending;
  v.verification = "none";
  v.created_at = created_at;
  t.manifest_hash = std::string(64, 'a');
  t.conflict = "rename";
  return t;
}

inline StoredFile stored_file(std::uint32_t idx, std::string_view path, std::uint64_t size = 10) {
  StoredFile f;
  f.idx = idx;
  f.item.p = std::string(path);
  f.item.s = size;
  f.item.m = 1'700'000'000'000;
  f.local = "/home/user/" + std::string(path);
  f.status = "pending";
  return f;
}

}  // namespace korvexa::test
