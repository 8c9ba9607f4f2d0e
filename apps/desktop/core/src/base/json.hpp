#pragma once
// JSON for records that cross the wire or the disk.
//
// Reading is strict, because these texts come from peers and from files:
// `parse` refuses a repeated key in any object, anything but white space after
// the value, nesting deeper than a limit, and invalid UTF-8. `read<T>` then maps
// a value onto a record declared by its fields:
//
//   struct PeerInfo {
//     std::string device_id, public_key, name, type, os;
//     static auto json_fields() {
//       return json::fields(json::field("deviceId", &PeerInfo::device_id),
//                           json::field("publicKey", &PeerInfo::public_key), ...);
//     }
//   };
//
// (or a free function `json_fields(std::type_identity<PeerInfo>)` found by
// argument-dependent lookup, for records whose header should not know JSON).
//
// A record reads from an object, fields looked up by exact key, unknown keys
// skipped, or from an array holding the fields in declaration order. A record
// that must be an object (stored settings, say) declares
// `static constexpr bool json_array_form = false;` or a free
// `constexpr bool json_array_form(std::type_identity<T>) { return false; }`. Writing
// gives an object with the keys in declaration order, absent optional fields
// left out.
//
// Member types: std::string, bool, every integer type (range-checked, JSON
// integer tokens only), double, json::Value (any value), std::vector<T>,
// std::array<T, N> (exactly N elements), std::optional<T> and nested records.
// Other types plug in by specialising json::Codec<T>.
//
// Error texts are stable; other modules pass them on:
//   "missing field `sdp`", "duplicate field `k`", "trailing characters",
//   "recursion limit exceeded", "invalid UTF-8", "unexpected end of input",
//   "syntax error at offset 12", "number out of range",
//   "invalid type: null, expected a string",
//   "invalid value: integer `256`, expected u8",
//   "invalid type: floating point `4.0`, expected u32",
//   "invalid length 6, expected at most 5 elements".

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace korvexa::json {

// Objects keep their keys in insertion order.
using Value = nlohmann::ordered_json;
// Objects keep their keys in ascending byte order.
using SortedValue = nlohmann::json;

// 128 nested arrays or objects are accepted, 129 are not.
inline constexpr std::size_t kDefaultMaxDepth = 128;

enum class DuplicateKeys {
  reject,     // "duplicate field `k`"
  last_wins,  // the later value replaces the earlier one, in its place
  // For records from peers, which skip keys they do not know whatever their
  // value: a repeated key keeps a mark in its first place instead of a
  // value. A record skips it like any unknown key; a field of the record
  // that is marked fails with "duplicate field `k`", and so does a mark
  // anywhere inside a field that takes any JSON value.
  mark,
};

struct ParseOptions {
  std::size_t max_depth = kDefaultMaxDepth;
  DuplicateKeys duplicate_keys = DuplicateKeys::reject;
};

// Exactly one JSON value (RFC 8259), optionally surrounded by space, tab, CR
// and LF. A byte-order mark is refused. Integer tokens beyond 64 bits read as
// floating point (and so fail where a record wants an integer); "-0" is the
// integer 0.
[[nodiscard]] Result<Value> parse(std::string_view text, const ParseOptions& options = {});

// Compact text: no white space between tokens; strings as UTF-8 with only
// quote, backslash and control characters escaped. Invalid UTF-8 inside a
// string is written as U+FFFD (writing never fails).
[[nodiscard]] std::string dump(const Value& value);
[[nodiscard]] std::string dump(const SortedValue& value);
// Compact text with the keys of every object, at every depth, in ascending
// byte order (UTF-8 byte order, so "z" before "é").
[[nodiscard]] std::string dump_sorted(const Value& value);
[[nodiscard]] SortedValue to_sorted(const Value& value);

// Lenient access for messages keyed by name: the member's value, or nullptr
// when `object` is not an object or has no such key.
[[nodiscard]] const Value* member(const Value& object, std::string_view key) noexcept;
[[nodiscard]] const SortedValue* member(const SortedValue& object, std::string_view key) noexcept;
// The member's text; a missing or non-string member reads as "".
[[nodiscard]] std::string text_field(const Value& object, std::string_view key);
[[nodiscard]] std::string text_field(const SortedValue& object, std::string_view key);

// The tag of a tagged record: the string under `key` of an object, or the
// first element of an array (the array form puts the tag first). The view
// points into `value`.
[[nodiscard]] Result<std::string_view> tag(const Value& value, std::string_view key);

// ---- Records --------------------------------------------------------------

enum class Presence {
  required,          // must be present; always written
  defaulted,         // absent: keeps the value the record was built with; always written
  omit_default,      // like defaulted, and not written while equal to a value-initialised member
  null_when_absent,  // for std::optional members: nullopt is written as null
};
// A std::optional member is always optional: absent or null reads as
// nullopt, and nullopt is not written (unless null_when_absent: records shown
// to the interface write every key).

template <class Record, class Member>
struct Field {
  std::string_view key;
  Member Record::*member;
  Presence presence;
};

template <class Record, class Member>
[[nodiscard]] constexpr Field<Record, Member> field(std::string_view key, Member Record::*member,
                                                    Presence presence = Presence::required) {
  return {key, member, presence};
}

template <class... F>
[[nodiscard]] constexpr std::tuple<F...> fields(F... f) {
  return std::tuple<F...>(f...);
}

// Specialise for other member types:
//   static Result<> read(const Value& in, T& out);
//   static Value write(const T& in);
template <class T, class = void>
struct Codec;

// Reads a record from an object or an array. In the array form the first
// `skip_leading` elements are not fields (a tag the caller has read); the
// array may stop early only where every later field is optional or
// defaulted, and may not hold more elements than there are fields.
template <class T>
[[nodiscard]] Result<T> read(const Value& value, std::size_t skip_leading = 0);

// parse() then read().
template <class T>
[[nodiscard]] Result<T> read_text(std::string_view text, const ParseOptions& options = {});

// The record as an object, keys in declaration order.
template <class T>
[[nodiscard]] Value to_value(const T& record);

// Appends the record's fields to an existing object (after a tag, say).
template <class T>
void append_fields(Value& object, const T& record);

// dump(to_value(record)).
template <class T>
[[nodiscard]] std::string write(const T& record);

// ---- Implementation -------------------------------------------------------

namespace detail {

// Error texts, shared by the templates below.
[[nodiscard]] Error invalid_type(const Value& got, std::string_view expected);
[[nodiscard]] Error invalid_integer(const Value& got, std::string_view expected);
[[nodiscard]] Error missing_field(std::string_view key);
[[nodiscard]] Error duplicate_field(std::string_view key);
// Whether a value holds the mark of a repeated key anywhere.
[[nodiscard]] bool has_duplicate_mark(const Value& v);
[[nodiscard]] Error invalid_length(std::size_t got, std::string_view expected);

template <class T>
concept MemberFields = requires {
  T::json_fields();
};
template <class T>
concept AdlFields = requires {
  json_fields(std::type_identity<T>{});
};

template <class T>
constexpr bool array_form_allowed() {
  if constexpr (requires { T::json_array_form; })
    return T::json_array_form;
  else if constexpr (requires { json_array_form(std::type_identity<T>{}); })
    return json_array_form(std::type_identity<T>{});
  else
    return true;
}

template <class T>
auto record_fields() {
  if constexpr (MemberFields<T>)
    return T::json_fields();
  else
    return json_fields(std::type_identity<T>{});
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1:
      return s ? "i8" : "u8";
    case 2:
      return s ? "i16" : "u16";
    case 4:
      return s ? "i32" : "u32";
    default:
      return s ? "i64" : "u64";
  }
}

template <class T>
Result<> read_member(const Value& in, T& out) {
  return Codec<T>::read(in, out);
}

template <class T>
Value write_member(const T& in) {
  return Codec<T>::write(in);
}

template <class Record, std::size_t... I, class Fn>
void for_each_field(const auto& fs, Fn&& fn, std::index_sequence<I...>) {
  (fn(std::integral_constant<std::size_t, I>{}, std::get<I>(fs)), ...);
}

template <class Record, class Fn>
void for_each_field(const auto& fs, Fn&& fn) {
  constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(fs)>>;
  for_each_field<Record>(fs, std::forward<Fn>(fn), std::make_index_sequence<n>{});
}

// Reads one field value into its member.
template <class M>
Result<> read_field_value(const Value& in, M& out) {
  if constexpr (IsOptional<M>::value) {
    if (in.is_null()) {
      out.reset();
      return {};
    }
    typename M::value_type v{};
    KX_TRY(read_member(in, v));
    out = std::move(v);
    return {};
  } else {
    return read_member(in, out);
  }
}

template <class M>
bool field_is_optional(Presence p) {
  return IsOptional<M>::value || p != Presence::required;
}

template <class T>
Result<> read_record(const Value& in, T& out, std::size_t skip_leading) {
  const auto fs = record_fields<T>();
  constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(fs)>>;
  Result<> status{};

  if (in.is_object()) {
    std::array<bool, n> seen{};
    for (auto it = in.begin(); it != in.end() && status; ++it) {
      const std::string& key = it.key();
      for_each_field<T>(fs, [&](auto index, const auto& f) {
        constexpr std::size_t i = decltype(index)::value;
        if (!status || seen[i] || f.key != key) return;
        seen[i] = true;
        status = it.value().is_binary() ? std::unexpected(duplicate_field(key))
                                        : read_field_value(it.value(), out.*(f.member));
      });
    }
    if (!status) return status;
    for_each_field<T>(fs, [&](auto index, const auto& f) {
      using M = std::remove_cvref_t<decltype(out.*(f.member))>;
      if (status && !seen[decltype(index)::value] && !field_is_optional<M>(f.presence))
        status = std::unexpected(missing_field(f.key));
    });
    return status;
  }

  if (!array_form_allowed<T>()) return std::unexpected(invalid_type(in, "an object"));

  if (in.is_array()) {
    const std::size_t size = in.size() < skip_leading ? 0 : in.size() - skip_leading;
    if (size > n)
      return std::unexpected(invalid_length(size, "at most " + std::to_string(n) + " elements"));
    std::size_t needed = 0;  // elements up to the last required field
    for_each_field<T>(fs, [&](auto index, const auto& f) {
      using M = std::remove_cvref_t<decltype(out.*(f.member))>;
      if (!field_is_optional<M>(f.presence)) needed = decltype(index)::value + 1;
    });
    if (size < needed)
      return std::unexpected(
          invalid_length(size, "at least " + std::to_string(needed) + " elements"));
    for_each_field<T>(fs, [&](auto index, const auto& f) {
      constexpr std::size_t i = decltype(index)::value;
      if (status && i < size) status = read_field_value(in[skip_leading + i], out.*(f.member));
    });
    return status;
  }

  return std::unexpected(invalid_type(in, "an object or array"));
}

template <class T>
void append_record(Value& object, const T& in) {
  const auto fs = record_fields<T>();
  for_each_field<T>(fs, [&](auto, const auto& f) {
    const auto& m = in.*(f.member);
    using M = std::remove_cvref_t<decltype(m)>;
    if constexpr (IsOptional<M>::value) {
      if (m.has_value())
        object[std::string(f.key)] = write_member(*m);
      else if (f.presence == Presence::null_when_absent)
        object[std::string(f.key)] = nullptr;
    } else {
      if (f.presence == Presence::omit_default && m == M{}) return;
      object[std::string(f.key)] = write_member(m);
    }
  });
}

template <class T>
concept Record = MemberFields<T> || AdlFields<T>;

}  // namespace detail

// ---- Codecs of the built-in member types ----------------------------------

template <>
struct Codec<std::string> {
  static Result<> read(const Value& in, std::string& out) {
    if (!in.is_string()) return std::unexpected(detail::invalid_type(in, "a string"));
    out = in.get_ref<const std::string&>();
    return {};
  }
  static Value write(const std::string& in) { return in; }
};

template <>
struct Codec<bool> {
  static Result<> read(const Value& in, bool& out) {
    if (!in.is_boolean()) return std::unexpected(detail::invalid_type(in, "a boolean"));
    out = in.get<bool>();
    return {};
  }
  static Value write(bool in) { return in; }
};

template <>
struct Codec<double> {
  static Result<> read(const Value& in, double& out) {
    if (!in.is_number()) return std::unexpected(detail::invalid_type(in, "a number"));
    out = in.get<double>();
    return {};
  }
  static Value write(double in) { return in; }
};

template <std::integral T>
requires(!std::same_as<T, bool>) struct Codec<T> {
  static Result<> read(const Value& in, T& out) {
    constexpr std::string_view name = detail::integer_name<T>();
    if (in.is_number_unsigned()) {
      auto v = in.get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return std::unexpected(detail::invalid_integer(in, name));
      out = static_cast<T>(v);
      return {};
    }
    if (in.is_number_integer()) {
      auto v = in.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max())
          return std::unexpected(detail::invalid_integer(in, name));
      } else {
        if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            v > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
          return std::unexpected(detail::invalid_integer(in, name));
      }
      out = static_cast<T>(v);
      return {};
    }
    return std::unexpected(detail::invalid_type(in, name));
  }
  static Value write(T in) { return in; }
};

template <>
struct Codec<Value> {
  static Result<> read(const Value& in, Value& out) {
    if (detail::has_duplicate_mark(in)) return std::unexpected(detail::duplicate_field("?"));
    out = in;
    return {};
  }
  static Value write(const Value& in) { return in; }
};

template <class T>
struct Codec<std::vector<T>> {
  static Result<> read(const Value& in, std::vector<T>& out) {
    if (!in.is_array()) return std::unexpected(detail::invalid_type(in, "an array"));
    out.clear();
    out.reserve(in.size());
    for (const Value& e : in) {
      T v{};
      KX_TRY(detail::read_field_value(e, v));
      out.push_back(std::move(v));
    }
    return {};
  }
  static Value write(const std::vector<T>& in) {
    Value out = Value::array();
    for (const T& e : in) {
      if constexpr (detail::IsOptional<T>::value)
        out.push_back(e ? detail::write_member(*e) : Value(nullptr));
      else
        out.push_back(detail::write_member(e));
    }
    return out;
  }
};

template <class T, std::size_t N>
struct Codec<std::array<T, N>> {
  static Result<> read(const Value& in, std::array<T, N>& out) {
    if (!in.is_array()) return std::unexpected(detail::invalid_type(in, "an array"));
    if (in.size() != N)
      return std::unexpected(detail::invalid_length(in.size(), std::to_string(N) + " elements"));
    for (std::size_t i = 0; i < N; ++i)
      KX_TRY(detail::read_field_value(in[i], out[i]));
    return {};
  }
  static Value write(const std::array<T, N>& in) {
    Value out = Value::array();
    for (const T& e : in)
      out.push_back(detail::write_member(e));
    return out;
  }
};

template <detail::Record T>
struct Codec<T> {
  static Result<> read(const Value& in, T& out) { return detail::read_record(in, out, 0); }
  static Value write(const T& in) {
    Value out = Value::object();
    detail::append_record(out, in);
    return out;
  }
};

// ---- Entry points ----------------------------------------------------------

template <class T>
Result<T> read(const Value& value, std::size_t skip_leading) {
  T out{};
  if constexpr (detail::Record<T>) {
    KX_TRY(detail::read_record(value, out, skip_leading));
  } else {
    KX_TRY(detail::read_field_value(value, out));
  }
  return out;
}

template <class T>
Result<T> read_text(std::string_view text, const ParseOptions& options) {
  Value v = KX_TRY(parse(text, options));
  return read<T>(v);
}

template <class T>
Value to_value(const T& record) {
  return Codec<T>::write(record);
}

template <class T>
void append_fields(Value& object, const T& record) {
  detail::append_record(object, record);
}

template <class T>
std::string write(const T& record) {
  return dump(to_value(record));
}

}  // namespace korvexa::json
