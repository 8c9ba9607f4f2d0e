#include "base/json.hpp"

#include <deque>
#include <memory>
#include <unordered_set>

#include "base/unicode.hpp"

namespace korvexa::json {
namespace {

using nlohmann::detail::error_handler_t;

// Builds the value from the events of nlohmann's (iterative) parser and adds
// the checks its DOM parser lacks. Containers are inserted into their parent
// when they open, as nlohmann's own builder does: a parent is not touched
// again until its open child is closed, so the pointers on the stack stay
// valid.
class Builder {
 public:
  Builder(std::size_t text_size, const ParseOptions& options)
      : text_size_(text_size), options_(options) {}

  bool null() { return put(Value(nullptr)); }
  bool boolean(bool v) { return put(Value(v)); }
  bool number_integer(Value::number_integer_t v) { return put(Value(v)); }
  bool number_unsigned(Value::number_unsigned_t v) { return put(Value(v)); }
  bool number_float(Value::number_float_t v, const std::string&) { return put(Value(v)); }
  bool string(std::string& v) { return put(Value(std::move(v))); }
  bool binary(Value::binary_t&) { return fail("syntax error"); }  // not produced by the JSON lexer

  bool start_object(std::size_t) { return open(Value::object()); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool end_array() { return close(); }

  bool key(std::string& k) {
    if (options_.duplicate_keys == DuplicateKeys::reject && seen(stack_.back(), k))
      return fail("duplicate field `" + k + "`");
    key_ = std::move(k);
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
    if (done_) return fail("trailing characters");
    if (e.id == 406) return fail("number out of range");  // e.g. 1e400
    // The lexer counts the end of input as one more character read.
    if (position > text_size_) return fail("unexpected end of input");
    return fail("syntax error at offset " + std::to_string(position == 0 ? 0 : position - 1));
  }

  [[nodiscard]] Value take() { return std::move(root_); }
  [[nodiscard]] const Error& error() const { return error_; }

 private:
  struct Level {
    Value* container;
    // Only large objects get a set: a hostile object of many keys would
    // otherwise cost a quadratic number of comparisons.
    std::unique_ptr<std::unordered_set<std::string>> keys;
  };
  static constexpr std::size_t kLinearKeys = 16;

  bool seen(Level& level, const std::string& k) {
    auto& object = level.container->get_ref<Value::object_t&>();
    if (level.keys) return level.keys->contains(k);
    if (object.size() < kLinearKeys) return object.find(k) != object.end();
    level.keys = std::make_unique<std::unordered_set<std::string>>();
    for (const auto& [existing, v] : object)
      level.keys->insert(existing);
    return level.keys->contains(k);
  }

  Value* insert(Value&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Level& level = stack_.back();
    if (level.container->is_array()) {
      level.container->push_back(std::move(v));
      return &level.container->back();
    }
    auto& object = level.container->get_ref<Value::object_t&>();
    if (options_.duplicate_keys == DuplicateKeys::mark && seen(level, key_)) {
      // The first place keeps the mark; the repeated value is built aside
      // (its children still need a parent) and dropped with the builder.
      object.find(key_)->second = Value::binary({});
      discarded_.push_back(std::move(v));
      return &discarded_.back();
    }
    if (options_.duplicate_keys == DuplicateKeys::last_wins && seen(level, key_)) {
      Value& slot = object.find(key_)->second;  // the later value takes the earlier one's place
      slot = std::move(v);
      return &slot;
    }
    if (level.keys) level.keys->insert(key_);
    // Straight onto the underlying vector: ordered_map's own insertion
    // searches linearly, which the duplicate check has done already.
    object.Value::object_t::Container::emplace_back(std::move(key_), std::move(v));
    return &object.back().second;
  }

  bool put(Value&& v) {
    insert(std::move(v));
    if (stack_.empty()) done_ = true;
    return true;
  }

  bool open(Value&& v) {
    if (stack_.size() >= options_.max_depth) return fail("recursion limit exceeded");
    Value* c = insert(std::move(v));
    stack_.push_back(Level{c, nullptr});
    return true;
  }

  bool close() {
    stack_.pop_back();
    if (stack_.empty()) done_ = true;
    return true;
  }

  bool fail(std::string text) {
    error_ = Error{std::move(text)};
    return false;
  }

  std::size_t text_size_;
  const ParseOptions& options_;
  Value root_;
  std::vector<Level> stack_;
  std::string key_;
  bool done_ = false;
  Error error_;
  std::deque<Value> discarded_;  // repeated values under `mark` (stable addresses)
};

std::string describe(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case Value::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case Value::value_t::string:
      return "string";
    case Value::value_t::array:
      return "array";
    case Value::value_t::object:
      return "object";
    default:
      return "value";
  }
}

template <class V>
const V* find_member(const V& object, std::string_view key) noexcept {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

template <class V>
std::string text_of(const V& object, std::string_view key) {
  const V* v = find_member(object, key);
  if (v == nullptr || !v->is_string()) return {};
  return v->template get<std::string>();
}

}  // namespace

Result<Value> parse(std::string_view text, const ParseOptions& options) {
  // Checked up front so that bytes outside strings get the same clear error
  // as bytes inside them.
  if (!unicode::is_valid_utf8(text)) return fail("invalid UTF-8");
  // nlohmann skips a leading byte-order mark; RFC 8259 §8.1 forbids sending one.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("syntax error at offset 0");
  // nlohmann also takes a NUL byte for the end of the input, which would let
  // anything after `{}\0` through. A NUL is never valid JSON (raw control
  // characters are not allowed even inside strings), so only the text before
  // it decides which error to report.
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    auto before = parse(text.substr(0, nul), options);
    if (before) return fail("trailing characters");
    if (before.error().code == "unexpected end of input")
      return fail("syntax error at offset " + std::to_string(nul));
    return before;
  }
  Builder builder(text.size(), options);
  bool ok = false;
  try {
    ok = Value::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                          /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception&) {
    return fail("out of memory");
  }
  if (!ok) return fail(builder.error());
  return builder.take();
}

std::string dump(const Value& value) {
  return value.dump(-1, ' ', false, error_handler_t::replace);
}

std::string dump(const SortedValue& value) {
  return value.dump(-1, ' ', false, error_handler_t::replace);
}

SortedValue to_sorted(const Value& value) {
  // nlohmann::json keeps objects in a std::map<std::string, ...>: std::string
  // compares as unsigned bytes, which is UTF-8 byte order.
  return SortedValue(value);
}

std::string dump_sorted(const Value& value) {
  return dump(to_sorted(value));
}

const Value* member(const Value& object, std::string_view key) noexcept {
  return find_member(object, key);
}

const SortedValue* member(const SortedValue& object, std::string_view key) noexcept {
  return find_member(object, key);
}

std::string text_field(const Value& object, std::string_view key) {
  return text_of(object, key);
}

std::string text_field(const SortedValue& object, std::string_view key) {
  return text_of(object, key);
}

Result<std::string_view> tag(const Value& value, std::string_view key) {
  const Value* t = nullptr;
  if (value.is_object()) {
    t = member(value, key);
    if (t == nullptr) return std::unexpected(detail::missing_field(key));
  } else if (value.is_array()) {
    if (value.empty()) return std::unexpected(detail::invalid_length(0, "at least 1 element"));
    t = &value[0];
  } else {
    return std::unexpected(detail::invalid_type(value, "an object or array"));
  }
  if (!t->is_string()) return std::unexpected(detail::invalid_type(*t, "a string"));
  return std::string_view(t->get_ref<const std::string&>());
}

namespace detail {

Error invalid_type(const Value& got, std::string_view expected) {
  return Error{"invalid type: " + describe(got) + ", expected " + std::string(expected)};
}

Error invalid_integer(const Value& got, std::string_view expected) {
  if (!got.is_number_integer()) return invalid_type(got, expected);
  return Error{"invalid value: " + describe(got) + ", expected " + std::string(expected)};
}

Error duplicate_field(std::string_view key) {
  return Error{"duplicate field `" + std::string(key) + "`"};
}

bool has_duplicate_mark(const Value& v) {
  if (v.is_binary()) return true;
  if (v.is_object() || v.is_array())
    for (const Value& child : v)
      if (has_duplicate_mark(child)) return true;
  return false;
}

Error missing_field(std::string_view key) {
  return Error{"missing field `" + std::string(key) + "`"};
}

Error invalid_length(std::size_t got, std::string_view expected) {
  return Error{"invalid length " + std::to_string(got) + ", expected " + std::string(expected)};
}

}  // namespace detail
}  // namespace korvexa::json
