/*
 * Turns control messages into JSON text and back, and hashes a transfer's file list. Field tables
 * tell the JSON layer which members to read and write, and a message's kind is simply the index of
 * the alternative its variant holds. Writing puts the kind's name ahead of the fields; reading
 * parses the text, finds the name in a table and calls the reader stored at the same index. The
 * name table, ControlKind and the variant's alternatives therefore have to stay in one order.
 */
#include "protocol/control.hpp"

#include <charconv>
#include <utility>

#include "base/crypto.hpp"
#include "base/json.hpp"

namespace korvexa::protocol {

// Field tables, found by the JSON record reader through argument-dependent
// lookup. The order is the order on the wire and in the array form.

auto json_fields(std::type_identity<ManifestItem>) {
  using M = ManifestItem;
  return json::fields(json::field("p", &M::p), json::field("s", &M::s), json::field("m", &M::m),
                      json::field("t", &M::t), json::field("d", &M::d));
}

namespace ctl {

auto json_fields(std::type_identity<Offer>) {
  using C = Offer;
  return json::fields(json::field("s", &C::s), json::field("id", &C::id),
                      json::field("name", &C::name), json::field("kind", &C::kind),
                      json::field("size", &C::size), json::field("files", &C::files),
                      json::field("chunk", &C::chunk), json::field("resume", &C::resume));
}

auto json_fields(std::type_identity<Manifest>) {
  using C = Manifest;
  return json::fields(json::field("s", &C::s), json::field("items", &C::items));
}

auto json_fields(std::type_identity<ManifestEnd>) {
  using C = ManifestEnd;
  return json::fields(json::field("s", &C::s), json::field("hash", &C::hash));
}

auto json_fields(std::type_identity<Have>) {
  using C = Have;
  // omit_default leaves "done" out of the written object while it is false, so only a finished
  // file's message carries the key.
  return json::fields(json::field("s", &C::s), json::field("f", &C::f), json::field("r", &C::r),
                      json::field("done", &C::done, json::Presence::omit_default));
}

auto json_fields(std::type_identity<Reject>) {
  using C = Reject;
  return json::fields(json::field("s", &C::s), json::field("reason", &C::reason));
}

auto json_fields(std::type_identity<Ack>) {
  using C = Ack;
  return json::fields(json::field("s", &C::s), json::field("f", &C::f), json::field("c", &C::c),
                      json::field("ok", &C::ok));
}

auto json_fields(std::type_identity<FileEnd>) {
  using C = FileEnd;
  return json::fields(json::field("s", &C::s), json::field("f", &C::f),
                      json::field("root", &C::root));
}

auto json_fields(std::type_identity<Missing>) {
  using C = Missing;
  return json::fields(json::field("s", &C::s), json::field("f", &C::f), json::field("c", &C::c));
}

auto json_fields(std::type_identity<FileOk>) {
  using C = FileOk;
  return json::fields(json::field("s", &C::s), json::field("f", &C::f));
}

auto json_fields(std::type_identity<Error>) {
  using C = Error;
  return json::fields(json::field("s", &C::s), json::field("code", &C::code));
}

// The kinds that carry the stream number alone.
template <class C>
requires(std::is_same_v<C, Waiting> || std::is_same_v<C, Accept> || std::is_same_v<C, End> ||
         std::is_same_v<C, Complete> || std::is_same_v<C, Pause> || std::is_same_v<C, Resume> ||
         std::is_same_v<C, Cancel>) auto json_fields(std::type_identity<C>) {
  // The constraint above names each type that may use this one-field table. A new kind needs
  // either a place in that list or a table of its own.
  return json::fields(json::field("s", &C::s));
}

}  // namespace ctl

namespace {

// Indexed by ControlKind and variant index alike: entry 7 is "ack", ControlKind::ack and the
// alternative Ack. Too few names would still compile and leave an empty entry at the end, so
// extend all the lists together.
constexpr std::array<std::string_view, std::variant_size_v<Control::Value>> kKindNames = {
    "offer",    "manifest", "manifest-end", "waiting", "have",    "accept",
    "reject",   "ack",      "file-end",     "missing", "file-ok", "end",
    "complete", "pause",    "resume",       "cancel",  "error",
};

using Reader = Result<Control> (*)(const json::Value&, std::size_t);

template <std::size_t I>
Result<Control> read_kind(const json::Value& value, std::size_t skip_leading) {
  using T = std::variant_alternative_t<I, Control::Value>;
  Control control;
  control.value.emplace<I>(KX_TRY(json::read<T>(value, skip_leading)));
  return control;
}

// Expands 0, 1, 2, ... into a table of read_kind instances, which lets an index found at run time
// select a type fixed at compile time.
template <std::size_t... I>
constexpr std::array<Reader, sizeof...(I)> readers(std::index_sequence<I...>) {
  return {&read_kind<I>...};
}

constexpr auto kReaders = readers(std::make_index_sequence<kKindNames.size()>{});

// Hashes the number as decimal text plus a line feed. The longest 64-bit values,
// 18446744073709551615 and -9223372036854775808, take 20 characters, so 24 bytes suffice and the
// conversion cannot run out of room.
void append_decimal(crypto::Sha256& hash, auto number) {
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, number);
  hash.update(std::string_view(buf, static_cast<std::size_t>(end - buf)));
  hash.update(std::string_view("\n", 1));
}

}  // namespace

std::string_view kind_name(ControlKind kind) noexcept {
  return kKindNames[static_cast<std::size_t>(kind)];
}

std::string Control::serialize() const {
  json::Value object = json::Value::object();
  // Set before the fields are appended, so that "k" comes first: an Ack with s 3, f 0, c 7, ok
  // true gives {"k":"ack","s":3,"f":0,"c":7,"ok":true}.
  object["k"] = std::string(kind_name(kind()));
  std::visit([&](const auto& fields) { json::append_fields(object, fields); }, value);
  return json::dump(object);
}

Result<Control> Control::deserialize(std::string_view text) {
  // Keys that are not fields of the kind are skipped whatever their value,
  // repeated or holding repeated keys of their own.
  const json::Value value = KX_TRY(
      json::parse(text, json::ParseOptions{json::kDefaultMaxDepth, json::DuplicateKeys::mark}));
  const std::string_view name = KX_TRY(json::tag(value, "k"));
  // In the array form the kind name is the first element and the fields
  // follow it; in the object form "k" is simply not a field of the kind.
  const std::size_t skip_leading = value.is_array() ? 1 : 0;
  // The match is exact and case-sensitive. For ["ack",3,0,7,true] it stops at index 7, and that
  // reader skips one element and takes s 3, f 0, c 7, ok true.
  for (std::size_t i = 0; i < kKindNames.size(); ++i) {
    if (kKindNames[i] == name) return kReaders[i](value, skip_leading);
  }
  return fail("unknown control kind");
}

// Item order matters, since everything feeds one running hash. A file "a.txt" of 5 bytes with time
// 1000 adds "a.txt\n5\n1000\n0\n"; a folder marked 1 ends in "1\n" instead.
std::string manifest_hash(std::span<const ManifestItem> items) {
  crypto::Sha256 hash;
  for (const ManifestItem& item : items) {
    hash.update(item.p);
    hash.update(std::string_view("\n", 1));
    append_decimal(hash, item.s);
    append_decimal(hash, item.m);
    append_decimal(hash, static_cast<unsigned>(item.d.value_or(0)));
  }
  return crypto::hex(hash.finish());
}

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes) {
  return crypto::sha256(bytes);
}

}  // namespace korvexa::protocol
