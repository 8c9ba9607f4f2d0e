/*
 * Fixes the behaviour of the JSON layer: what the parser refuses and in which words, how records
 * are read from objects and arrays, and how values are written. The small records at the top each
 * stand for one way of declaring fields, and the tests push text through read_text or write and
 * compare the outcome with exact strings. Error texts are compared whole, so rewording a message
 * in the layer breaks these tables. The later tests cover sorted output and the lenient helpers
 * that give empty text or a null pointer instead of an error.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

using namespace korvexa;
using namespace std::string_view_literals;

namespace {

// Three required fields followed by two optional ones. That order gives the array form its limits
// of 3 and 5 elements in the tests below.
struct Item {
  std::string p;
  std::uint64_t s = 0;
  std::int64_t m = 0;
  // An optional without a presence mark reads as empty both when its key is absent and when it is
  // null, and is left out on writing.
  std::optional<std::string> t;
  std::optional<std::uint8_t> d;

  // The order of this list is the order of the written keys and also the position of each field in
  // the array form.
  static auto json_fields() {
    return json::fields(json::field("p", &Item::p), json::field("s", &Item::s),
                        json::field("m", &Item::m), json::field("t", &Item::t),
                        json::field("d", &Item::d));
  }
  bool operator==(const Item&) const = default;
};

// Combines a list of nested records, a list of fixed-size pairs and a field that is written only
// when it differs from its default.
struct Offer {
  std::uint32_t s = 0;
  std::string id;
  bool resume = false;
  std::vector<Item> items;
  // Each inner array must have exactly two elements; [0,3,4] is refused with its length.
  std::vector<std::array<std::uint32_t, 2>> r;
  bool done = false;

  static auto json_fields() {
    return json::fields(json::field("s", &Offer::s), json::field("id", &Offer::id),
                        json::field("resume", &Offer::resume), json::field("items", &Offer::items),
                        json::field("r", &Offer::r),
                        json::field("done", &Offer::done, json::Presence::omit_default));
  }
  bool operator==(const Offer&) const = default;
};

// A record whose fields are declared outside it, found by argument-dependent lookup.
struct Prefs {
  // These initialisers are the defaults: a defaulted field whose key is absent keeps the value it
  // has here.
  std::string theme = "system";
  std::uint32_t limit = 3;
  bool sound = true;
  bool operator==(const Prefs&) const = default;
};
// The lookup reaches this function through the namespace of the template argument, so it must stay
// in the same namespace as Prefs.
auto json_fields(std::type_identity<Prefs>) {
  using json::Presence;
  return json::fields(json::field("theme", &Prefs::theme, Presence::defaulted),
                      json::field("limit", &Prefs::limit, Presence::defaulted),
                      json::field("sound", &Prefs::sound, Presence::defaulted));
}

// Like stored settings: only the object form.
struct ObjectOnly {
  bool on = true;
  Prefs prefs;
  // Turns off reading by position for this record, so an array in its place is a type error.
  static constexpr bool json_array_form = false;
  static auto json_fields() {
    return json::fields(json::field("on", &ObjectOnly::on, json::Presence::defaulted),
                        json::field("prefs", &ObjectOnly::prefs, json::Presence::defaulted));
  }
};
// The same switch for a record described from outside, found by its argument like the field table.
constexpr bool json_array_form(std::type_identity<Prefs>) {
  return false;
}

// Like the views shown to the interface: every key written.
struct View {
  // Mixes plain fields with optional ones marked to stay as null, so the number of keys does not
  // depend on the content.
  std::string id;
  std::optional<double> eta;
  double speed = 0;
  std::optional<std::int64_t> started_at;
  static auto json_fields() {
    using json::Presence;
    return json::fields(json::field("id", &View::id),
                        json::field("eta", &View::eta, Presence::null_when_absent),
                        json::field("speed", &View::speed),
                        json::field("startedAt", &View::started_at, Presence::null_when_absent));
  }
};

// Wraps a single value of a chosen type, so each integer width can be tested through the ordinary
// record reader.
template <class T>
struct One {
  T v{};
  static auto json_fields() { return json::fields(json::field("v", &One::v)); }
};

// Reduces a parse to "ok" or its error code. With the default options a repeated key is refused.
std::string error_of(std::string_view text, const json::ParseOptions& options = {}) {
  auto r = json::parse(text, options);
  return r ? "ok" : r.error().code;
}

template <class T>
std::string read_one(std::string_view number) {
  // Pastes the number in as text, so the token reaches the parser exactly as spelled; "1e2" and
  // "100" would be the same once converted.
  auto r = json::read_text<One<T>>("{\"v\":" + std::string(number) + "}");
  if (!r) return r.error().code;
  // Widens by signedness before printing, so the largest u64 prints as itself and the smallest i64
  // keeps its sign.
  if constexpr (std::is_signed_v<T>)
    return "ok " + std::to_string(static_cast<std::int64_t>(r->v));
  else
    return "ok " + std::to_string(static_cast<std::uint64_t>(r->v));
}

// A depth of 2 gives "[[]]".
std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

}  // namespace

TEST(JsonParse, RefusesWhatIsNotExactlyOneValue) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  // Offsets count bytes from 0: in {"a" 1} the unexpected 1 is at 5. In "01" the 0 is already a
  // complete value, so the 1 counts as trailing. The rows with a NUL byte need the sv suffix,
  // because a plain literal would end at that byte. For the lone surrogate the error falls on the
  // closing quote, where the second escape should begin.
  const Case cases[] = {
      {R"({"a":1})", "ok"},
      {" \t\r\n{\"a\":1} \n\t\r ", "ok"},
      {"\"just a string\"", "ok"},
      {"{} {}", "trailing characters"},
      {"{}x", "trailing characters"},
      {"1 2", "trailing characters"},
      {"{}\f", "trailing characters"},  // form feed is no JSON white space
      {"", "unexpected end of input"},
      {"   ", "unexpected end of input"},
      {R"({"a":)", "unexpected end of input"},
      {R"({"a" 1})", "syntax error at offset 5"},
      {R"({'a':1})", "syntax error at offset 1"},
      {"[1,]", "syntax error at offset 3"},
      {"01", "trailing characters"},
      // nlohmann stops at a NUL byte as if the input ended there.
      {"{\"a\":1}\x00 junk"sv, "trailing characters"},
      {"[1,\x00]"sv, "syntax error at offset 3"},
      {"[\"a\x00\"]"sv, "syntax error at offset 3"},
      {"\xEF\xBB\xBF{}", "syntax error at offset 0"},  // byte-order mark
      {"[1e400]", "number out of range"},
      {"/* c */ {}", "syntax error at offset 0"},
      {R"(["\ud800"])", "syntax error at offset 8"},  // lone surrogate escape
      {"[\"a\x01\"]", "syntax error at offset 3"},    // raw control character in a string
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(c.text), c.want) << c.text;
  }
}

TEST(JsonParse, RefusesInvalidUtf8InsideAndOutsideStrings) {
  // The lead byte C3 needs a continuation byte, but the closing quote follows.
  EXPECT_EQ(error_of("[\"caf\xC3\"]"), "invalid UTF-8");       // truncated sequence
  EXPECT_EQ(error_of("[\"\xED\xA0\x80\"]"), "invalid UTF-8");  // encoded surrogate
  EXPECT_EQ(error_of("[\"\xC0\xAF\"]"), "invalid UTF-8");      // overlong '/'
  // The bad byte stands after a complete value, yet the encoding error is the one reported, not
  // the trailing characters.
  EXPECT_EQ(error_of("[1]\xFF"), "invalid UTF-8");
  auto ok = json::parse(R"(["caf\u00e9 \ud83d\ude00", "ẞ"])");
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)[0], "café 😀");
  EXPECT_EQ((*ok)[1], "ẞ");
}

TEST(JsonParse, RefusesRepeatedKeysAtAnyDepth) {
  EXPECT_EQ(error_of(R"({"k":"a","s":1,"k":"b"})"), "duplicate field `k`");
  EXPECT_EQ(error_of(R"({"items":[{"p":"a","p":"b"}]})"), "duplicate field `p`");
  // The repeat sits under a key that no record knows. It is still refused, since the check belongs
  // to parsing, before there are any field names to compare with.
  EXPECT_EQ(error_of(R"({"unknown":{"x":1,"x":1}})"), "duplicate field `x`");
  EXPECT_EQ(error_of(R"([{"a":1},{"a":1}])"), "ok");  // same key in sibling objects

  // Large objects take a hashed path; a repeat must be found there too.
  std::string big = "{";
  // The text ends with a comma and an open brace, so each check below appends its own last members
  // and closes the object.
  for (int i = 0; i < 1000; ++i)
    big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // Repeats the newest key, and the check on k3 below an early one, while k1000 shows that a new
  // key of the same form passes.
  EXPECT_EQ(error_of(big + "\"k999\":0}"), "duplicate field `k999`");
  EXPECT_EQ(error_of(big + "\"k1000\":0}"), "ok");
  EXPECT_EQ(error_of(big + "\"k3\":0,\"z\":1}"), "duplicate field `k3`");
}

TEST(JsonParse, LastWinsKeepsThePlaceOfTheFirstKey) {
  json::ParseOptions lenient{.duplicate_keys = json::DuplicateKeys::last_wins};
  auto v = json::parse(R"({"t":"a","x":1,"t":"b"})", lenient);
  ASSERT_TRUE(v);
  // The value comes from the last "t" but its position from the first, so "t" still precedes "x".
  EXPECT_EQ(json::dump(*v), R"({"t":"b","x":1})");
}

TEST(JsonParse, NestingLimit) {
  // The default limit is inclusive: 128 levels pass and 129 do not.
  EXPECT_EQ(error_of(nested_arrays(128)), "ok");
  EXPECT_EQ(error_of(nested_arrays(129)), "recursion limit exceeded");
  // Objects and arrays each count as one level and the number inside adds none, so this text has
  // depth 3. One more bracket makes it 4.
  EXPECT_EQ(error_of(R"({"a":{"b":[1]}})", {.max_depth = 3}), "ok");
  EXPECT_EQ(error_of(R"({"a":{"b":[[1]]}})", {.max_depth = 3}), "recursion limit exceeded");
  // Deep hostile input stops at the limit instead of exhausting the stack.
  EXPECT_EQ(error_of(std::string(1'000'000, '[')), "recursion limit exceeded");
}

TEST(JsonRecord, ReadsObjectsByExactKeySkippingUnknownOnes) {
  // "P" differs from "p" in case and is therefore unknown, as is "x" with its whole nested value.
  // The null for "t" reads as an empty optional.
  auto r =
      json::read_text<Item>(R"({"x":[1,{"y":null}],"m":-5,"P":"no","s":7,"p":"a/b","t":null})");
  ASSERT_TRUE(r) << r.error().code;
  EXPECT_EQ(*r, (Item{"a/b", 7, -5, std::nullopt, std::nullopt}));

  auto full = json::read_text<Item>(R"({"p":"f","s":0,"m":0,"t":"text/plain","d":1})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->t, "text/plain");
  EXPECT_EQ(full->d, 1);
}

TEST(JsonRecord, RefusesMissingFieldsAndWrongTypes) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  // A null for a required field is a wrong type, not a missing field. A number of the right kind
  // but too large, such as 256 for u8, is an invalid value, while a string there is an invalid
  // type.
  const Case cases[] = {
      {R"({"s":1,"m":2})", "missing field `p`"},
      {R"({"p":null,"s":1,"m":2})", "invalid type: null, expected a string"},
      {R"({"p":5,"s":1,"m":2})", "invalid type: integer `5`, expected a string"},
      {R"({"p":"a","s":"1","m":2})", "invalid type: string, expected u64"},
      {R"({"p":"a","s":true,"m":2})", "invalid type: boolean `true`, expected u64"},
      {R"({"p":"a","s":1,"m":2,"t":7})", "invalid type: integer `7`, expected a string"},
      {R"({"p":"a","s":1,"m":2,"d":256})", "invalid value: integer `256`, expected u8"},
      {R"({"p":"a","s":1,"m":2,"d":"1"})", "invalid type: string, expected u8"},
      {R"("item")", "invalid type: string, expected an object or array"},
      {"null", "invalid type: null, expected an object or array"},
  };
  for (const auto& c : cases) {
    auto r = json::read_text<Item>(c.text);
    // The error may only be looked at when the read failed, so an unexpected success ends the test
    // here.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().code, c.want) << c.text;
  }

  // Numbers do not stand in for booleans, not even 1 or 0.
  auto bad_bool = json::read_text<Offer>(R"({"s":1,"id":"x","resume":1,"items":[],"r":[]})");
  ASSERT_FALSE(bad_bool);
  EXPECT_EQ(bad_bool.error().code, "invalid type: integer `1`, expected a boolean");
  auto bad_list = json::read_text<Offer>(R"({"s":1,"id":"x","resume":false,"items":{},"r":[]})");
  ASSERT_FALSE(bad_list);
  EXPECT_EQ(bad_list.error().code, "invalid type: object, expected an array");
  // The error of the inner record comes through unchanged: it names the field "m" without saying
  // which list element lacked it.
  auto bad_nested =
      json::read_text<Offer>(R"({"s":1,"id":"x","resume":false,"items":[{"p":"a","s":1}],"r":[]})");
  ASSERT_FALSE(bad_nested);
  EXPECT_EQ(bad_nested.error().code, "missing field `m`");
  auto bad_pair =
      json::read_text<Offer>(R"({"s":1,"id":"x","resume":false,"items":[],"r":[[0,3,4]]})");
  ASSERT_FALSE(bad_pair);
  EXPECT_EQ(bad_pair.error().code, "invalid length 3, expected 2 elements");
}

TEST(JsonRecord, IntegersOnlyAsIntegerTokensWithinTheirWidth) {
  struct Case {
    // A function pointer lets one table mix the instantiations for different integer widths.
    std::string (*read)(std::string_view);
    std::string_view number;
    std::string_view want;
  };
  // The wording depends on how the parser holds the number. 2^63 still fits u64, so for i64 it is
  // an integer out of range. 2^64, or one below the smallest i64, fits no 64-bit integer and
  // becomes floating point, hence an invalid type.
  const Case cases[] = {
      {read_one<std::uint8_t>, "0", "ok 0"},
      {read_one<std::uint8_t>, "255", "ok 255"},
      {read_one<std::uint8_t>, "256", "invalid value: integer `256`, expected u8"},
      {read_one<std::uint8_t>, "-1", "invalid value: integer `-1`, expected u8"},
      {read_one<std::uint16_t>, "65535", "ok 65535"},
      {read_one<std::uint16_t>, "65536", "invalid value: integer `65536`, expected u16"},
      {read_one<std::uint32_t>, "4294967295", "ok 4294967295"},
      {read_one<std::uint32_t>, "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {read_one<std::uint32_t>, "-1", "invalid value: integer `-1`, expected u32"},
      {read_one<std::uint64_t>, "18446744073709551615", "ok 18446744073709551615"},
      {read_one<std::uint64_t>, "18446744073709551616",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {read_one<std::int64_t>, "9223372036854775807", "ok 9223372036854775807"},
      {read_one<std::int64_t>, "-9223372036854775808", "ok -9223372036854775808"},
      {read_one<std::int64_t>, "9223372036854775808",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {read_one<std::int64_t>, "-9223372036854775809",
       "invalid type: floating point `-9.223372036854776e+18`, expected i64"},
      // Fractions and exponents are floating point, even when the value is whole.
      {read_one<std::uint32_t>, "4.0", "invalid type: floating point `4.0`, expected u32"},
      {read_one<std::uint32_t>, "3.5", "invalid type: floating point `3.5`, expected u32"},
      {read_one<std::uint32_t>, "1e2", "invalid type: floating point `100.0`, expected u32"},
      {read_one<std::uint32_t>, "1E+0", "invalid type: floating point `1.0`, expected u32"},
      {read_one<std::int64_t>, "-2.0", "invalid type: floating point `-2.0`, expected i64"},
      {read_one<std::uint32_t>, "null", "invalid type: null, expected u32"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.read(c.number), c.want) << c.number;
}

TEST(JsonRecord, ArrayFormTakesFieldsInDeclarationOrder) {
  auto full = json::read_text<Item>(R"(["a",1,-2,"image/png",1])");
  ASSERT_TRUE(full) << full.error().code;
  EXPECT_EQ(*full, (Item{"a", 1, -2, "image/png", 1}));

  // Trailing optional fields may be left off; required ones may not.
  auto short_ok = json::read_text<Item>(R"(["a",1,-2])");
  ASSERT_TRUE(short_ok);
  EXPECT_EQ(*short_ok, (Item{"a", 1, -2, std::nullopt, std::nullopt}));
  auto nulls = json::read_text<Item>(R"(["a",1,-2,null,null])");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->t);

  // The minimum reaches up to the last required field, here "m" in third place, so two elements
  // are one too few.
  auto too_short = json::read_text<Item>(R"(["a",1])");
  ASSERT_FALSE(too_short);
  EXPECT_EQ(too_short.error().code, "invalid length 2, expected at least 3 elements");
  auto too_long = json::read_text<Item>(R"(["a",1,-2,null,null,"extra"])");
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().code, "invalid length 6, expected at most 5 elements");
  auto wrong = json::read_text<Item>(R"([1,1,-2])");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code, "invalid type: integer `1`, expected a string");

  // Nested records may use the array form inside an object and the reverse.
  auto mixed =
      json::read_text<Offer>(R"([3,"id",true,[["x",1,2],{"p":"y","s":0,"m":0,"d":1}],[[0,3]]])");
  // The outer array has five elements for six fields, so "done" keeps its default of false. The
  // first item is given by position and the second by key.
  ASSERT_TRUE(mixed) << mixed.error().code;
  ASSERT_EQ(mixed->items.size(), 2u);
  EXPECT_EQ(mixed->items[1].d, 1);
  EXPECT_EQ(mixed->r[0][1], 3u);
  EXPECT_FALSE(mixed->done);
}

TEST(JsonRecord, TaggedRecordsSkipTheTagInTheArrayForm) {
  // The first element is the tag and the fields of Offer follow it.
  auto v = json::parse(R"(["offer",7,"t1",false,[],[]])");
  ASSERT_TRUE(v);
  // The key name matters only for objects; for an array the tag is taken from element 0.
  auto kind = json::tag(*v, "k");
  ASSERT_TRUE(kind);
  EXPECT_EQ(*kind, "offer");
  // The 1 skips the tag, so "s" is read from the second element. Without it the text "offer" would
  // be taken for "s" and refused as a number.
  auto offer = json::read<Offer>(*v, 1);
  ASSERT_TRUE(offer) << offer.error().code;
  EXPECT_EQ(offer->s, 7u);
  EXPECT_EQ(offer->id, "t1");

  // In an object the tag is found by its key, so it need not come first.
  auto obj = json::parse(R"({"s":2,"k":"pause"})");
  ASSERT_TRUE(obj);
  EXPECT_EQ(json::tag(*obj, "k").value(), "pause");
  EXPECT_EQ(json::tag(*json::parse(R"({"s":2})"), "k").error().code, "missing field `k`");
  EXPECT_EQ(json::tag(*json::parse(R"({"k":1})"), "k").error().code,
            "invalid type: integer `1`, expected a string");
  // An empty array has no element 0 to hold the tag, so the error speaks of length and not of a
  // missing field.
  EXPECT_EQ(json::tag(*json::parse("[]"), "k").error().code,
            "invalid length 0, expected at least 1 element");
}

TEST(JsonRecord, DefaultedFieldsKeepTheirInitialValues) {
  auto empty = json::read_text<Prefs>("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Prefs{});
  // "Theme" does not match "theme" and is skipped as unknown, so the theme stays "system" and only
  // sound changes.
  auto some = json::read_text<Prefs>(R"({"sound":false,"Theme":"dark"})");
  ASSERT_TRUE(some);
  EXPECT_EQ(*some, (Prefs{"system", 3, false}));
  // Defaulted is not nullable: null is still the wrong type.
  auto null_theme = json::read_text<Prefs>(R"({"theme":null})");
  ASSERT_FALSE(null_theme);
  EXPECT_EQ(null_theme.error().code, "invalid type: null, expected a string");
  // Defaulted affects reading only: all three keys are written although each holds its default,
  // unlike a field marked omit_default.
  EXPECT_EQ(json::write(Prefs{}), R"({"theme":"system","limit":3,"sound":true})");
}

TEST(JsonRecord, ObjectOnlyRecordsRefuseTheArrayForm) {
  EXPECT_TRUE(json::read_text<ObjectOnly>(R"({"on":false,"prefs":{"limit":9}})"));
  EXPECT_EQ(json::read_text<ObjectOnly>("[false]").error().code,
            "invalid type: array, expected an object");
  // The outer object is fine here; it is the nested Prefs that refuses its array, through the free
  // function json_array_form.
  EXPECT_EQ(json::read_text<ObjectOnly>(R"({"prefs":["dark"]})").error().code,
            "invalid type: array, expected an object");
  // The message names only an object, whereas a record that also allows the array form says "an
  // object or array".
  EXPECT_EQ(json::read_text<ObjectOnly>(R"({"prefs":null})").error().code,
            "invalid type: null, expected an object");
}

TEST(JsonWrite, CompactInDeclarationOrderWithAbsentFieldsLeftOut) {
  Offer o{1,
          "t\"1\n",
          false,
          {Item{"a", 1, -2, std::nullopt, std::nullopt}, Item{"d", 0, 3, std::nullopt, 1}},
          {{0, 3}, {5, 5}},
          false};
  // The first item loses both optional keys and the second only "t". The false "done" is left out
  // as well, and the quote and line break in the id are escaped.
  EXPECT_EQ(
      json::write(o),
      R"({"s":1,"id":"t\"1\n","resume":false,"items":[{"p":"a","s":1,"m":-2},{"p":"d","s":0,"m":3,"d":1}],"r":[[0,3],[5,5]]})");
  // Once it differs from its default, the field is written in its declared place at the end.
  o.done = true;
  std::string text = json::write(o);
  EXPECT_TRUE(text.ends_with(R"("r":[[0,3],[5,5]],"done":true})")) << text;
  auto back = json::read_text<Offer>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, o);

  json::Value tagged = json::Value::object();
  // The tag is set before the fields are appended, and since insertion order is kept it comes
  // first in the text. The empty "d" is left out as usual.
  tagged["k"] = "have";
  json::append_fields(tagged, Item{"x", 2, 3, "text/plain", std::nullopt});
  EXPECT_EQ(json::dump(tagged), R"({"k":"have","p":"x","s":2,"m":3,"t":"text/plain"})");
}

TEST(JsonWrite, NullWhenAbsentWritesEveryKey) {
  // A whole double is written with a fraction, 0.0 and not 0, so it stays recognisable as a real.
  EXPECT_EQ(json::write(View{"t", std::nullopt, 0, std::nullopt}),
            R"({"id":"t","eta":null,"speed":0.0,"startedAt":null})");
  // Infinity has no JSON number, so it is written as null even though the field is not optional.
  EXPECT_EQ(json::write(View{"t", 1.5, std::numeric_limits<double>::infinity(), 7}),
            R"({"id":"t","eta":1.5,"speed":null,"startedAt":7})");
}

TEST(JsonWrite, EscapesOnlyWhatJsonRequires) {
  // Only the control character, the backslash and the tab need escaping; the slash, DEL and é go
  // out as they are.
  json::Value v = std::string("a\x01/\x7f\\é\t");
  EXPECT_EQ(json::dump(v), "\"a\\u0001/\x7f\\\\é\\t\"");
  // Writing never fails: a damaged string is repaired instead.
  EXPECT_EQ(json::dump(json::Value(std::string("ok\xFF"))), "\"ok\xEF\xBF\xBD\"");
}

TEST(JsonWrite, SortedFormOrdersKeysByBytesAtEveryDepth) {
  auto v = json::parse(
      R"({"t":"x","é":1,"z":2,"Z":3,"peer":{"type":"d","os":"m","deviceId":"i"},"a":[{"y":1,"b":2}]})");
  ASSERT_TRUE(v);
  // Capital Z (5A) sorts before a (61), and é, which starts with C3, comes after z (7A). Objects
  // inside arrays are sorted too, but array elements keep their order.
  EXPECT_EQ(
      json::dump_sorted(*v),
      R"({"Z":3,"a":[{"b":2,"y":1}],"peer":{"deviceId":"i","os":"m","type":"d"},"t":"x","z":2,"é":1})");
  // "é" is C3 A9 and "😀" is F0 9F 98 80: byte order, not UTF-16 order.
  auto astral = json::parse(R"({"😀":1,"\uffff":2})");
  ASSERT_TRUE(astral);
  // EF sorts before F0, so U+FFFF comes first. In UTF-16 the emoji starts with the unit D83D,
  // which is below FFFF, and the order would be reversed.
  EXPECT_EQ(json::dump_sorted(*astral), "{\"\xEF\xBF\xBF\":2,\"😀\":1}");
}

TEST(JsonLenient, MissingOrNonTextFieldsReadAsEmpty) {
  auto v = json::parse(R"({"t":"hello","n":5,"z":null,"o":{}})");
  ASSERT_TRUE(v);
  EXPECT_EQ(json::text_field(*v, "t"), "hello");
  EXPECT_EQ(json::text_field(*v, "n"), "");
  EXPECT_EQ(json::text_field(*v, "z"), "");
  EXPECT_EQ(json::text_field(*v, "missing"), "");
  // Asking an array for a named field gives empty text as well, so callers need not check the type
  // of the value first.
  EXPECT_EQ(json::text_field(json::Value::array(), "t"), "");
  // The sorted form is a separate type, and the same helper has to work on it.
  json::SortedValue s = json::to_sorted(*v);
  EXPECT_EQ(json::text_field(s, "t"), "hello");
  // A member that exists yields a pointer even when its value is an empty object; only an absent
  // key gives a null pointer, so test the pointer before using it.
  ASSERT_NE(json::member(*v, "o"), nullptr);
  EXPECT_EQ(json::member(*v, "nope"), nullptr);
}
