// Control messages: the exact JSON written, the strict reading rules, the
// array form, the manifest items and the manifest hash.

#include "protocol/control.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto.hpp"

using namespace korvexa;
using namespace korvexa::protocol;

namespace {

// For texts that must parse. EXPECT is used because gtest's ASSERT macros need a function
// returning void. On a refusal the failure is recorded and a Waiting on stream 0xdead comes back;
// no case here expects that value, so the caller's own comparison fails as well instead of reading
// an empty result.
Control read(std::string_view text) {
  auto c = Control::deserialize(text);
  EXPECT_TRUE(c.has_value()) << text << ": " << (c ? "" : c.error().code);
  return c ? *c : Control(Control::Waiting{0xdead});
}

// Leaves d empty, which is what makes the item a file: is_dir() goes by whether d is present. The
// MIME type is optional and left out by default.
ManifestItem file(std::string p, std::uint64_t s, std::int64_t m,
                  std::optional<std::string> t = {}) {
  return ManifestItem{std::move(p), s, m, std::move(t), {}};
}

// A folder carries size 0, no MIME type and the marker d = 1.
ManifestItem folder(std::string p, std::int64_t m) {
  return ManifestItem{std::move(p), 0, m, {}, 1};
}

}  // namespace

TEST(Control, HaveWritesDoneOnlyWhenTrue) {
  Control::Have have{1, 0, {{0, 3}, {5, 5}}, false};
  EXPECT_EQ(Control(have).serialize(), R"({"k":"have","s":1,"f":0,"r":[[0,3],[5,5]]})");
  have.done = true;
  EXPECT_EQ(Control(have).serialize(), R"({"k":"have","s":1,"f":0,"r":[[0,3],[5,5]],"done":true})");
  // A missing done reads as false, so leaving it out when false loses nothing on the way back.
  const Control back = read(R"({"k":"have","s":1,"f":0,"r":[[0,3],[5,5]]})");
  // as<T>() gives a null pointer when the message is of another kind, so the test has to stop here
  // before the pointer is used.
  ASSERT_NE(back.as<Control::Have>(), nullptr);
  EXPECT_FALSE(back.as<Control::Have>()->done);
}

TEST(Control, EveryKindWritesItsFieldsInOrderAndReadsBack) {
  // Each pair is used in both directions. The values sit at the edges of their types: a size of
  // 2^64 - 1 would be rounded if it passed through a double, m may be negative, and s goes up to
  // 2^32 - 1. The two manifest items show that t and d are written only when present, and é is
  // written as plain UTF-8, not as an escape.
  const std::vector<std::pair<Control, std::string_view>> cases = {
      {Control::Offer{1, "t1", "Photos \"2024\"\n", "folder", 18446744073709551615u, 3, 65536,
                      true},
       R"({"k":"offer","s":1,"id":"t1","name":"Photos \"2024\"\n","kind":"folder",)"
       R"("size":18446744073709551615,"files":3,"chunk":65536,"resume":true})"},
      {Control::Manifest{2, {folder("d", 5), file("d/é.txt", 3, -7, "text/plain")}},
       R"({"k":"manifest","s":2,"items":[{"p":"d","s":0,"m":5,"d":1},)"
       R"({"p":"d/é.txt","s":3,"m":-7,"t":"text/plain"}]})"},
      {Control::ManifestEnd{2, "ab"}, R"({"k":"manifest-end","s":2,"hash":"ab"})"},
      {Control::Waiting{3}, R"({"k":"waiting","s":3})"},
      {Control::Accept{3}, R"({"k":"accept","s":3})"},
      {Control::Reject{3, "busy"}, R"({"k":"reject","s":3,"reason":"busy"})"},
      {Control::Ack{4, 1, 9, false}, R"({"k":"ack","s":4,"f":1,"c":9,"ok":false})"},
      {Control::FileEnd{4, 1, "root"}, R"({"k":"file-end","s":4,"f":1,"root":"root"})"},
      {Control::Missing{4, 1, {2, 7}}, R"({"k":"missing","s":4,"f":1,"c":[2,7]})"},
      {Control::FileOk{4, 1}, R"({"k":"file-ok","s":4,"f":1})"},
      {Control::End{5}, R"({"k":"end","s":5})"},
      {Control::Complete{5}, R"({"k":"complete","s":5})"},
      {Control::Pause{5}, R"({"k":"pause","s":5})"},
      {Control::Resume{5}, R"({"k":"resume","s":5})"},
      {Control::Cancel{5}, R"({"k":"cancel","s":5})"},
      {Control::Error{4294967295u, "disk"}, R"({"k":"error","s":4294967295,"code":"disk"})"},
  };
  for (const auto& [control, text] : cases) {
    // Compares text, not parsed JSON, so a change in key order, spacing or escaping fails even
    // though the value would be the same.
    EXPECT_EQ(control.serialize(), text);
    EXPECT_EQ(read(text), control) << text;
  }
  EXPECT_EQ(Control(Control::Offer{}).kind(), ControlKind::offer);
  EXPECT_EQ(Control(Control::Error{}).kind(), ControlKind::error);
  // Pins the number of the kind as well as its name. The sixteen kinds above and have make
  // seventeen, which fill 0 to 16, so a kind inserted before error would move it.
  EXPECT_EQ(static_cast<int>(ControlKind::error), 16);
  // The wire name has a hyphen where the enumerator has an underscore, so it can't be taken from
  // the identifier as it stands.
  EXPECT_EQ(kind_name(ControlKind::file_ok), "file-ok");
  EXPECT_EQ(Control(Control::Ack{7, 0, 0, true}).stream(), 7u);
}

TEST(Control, StrictReading) {
  struct Case {
    const char* what;
    // Owns its text because some rows are joined at run time; a view of such a temporary would
    // dangle once the table is built.
    std::string text;
    std::optional<Control> expected;  // nullopt: fails
  };
  // Numbers must be plain integers in range: 4.0 and 4e0 are refused though they equal 4, and
  // 4294967296 and 18446744073709551616 are one past the 32-bit and 64-bit limits. Skipping an
  // unknown key does not lift the nesting limit, as the 200 brackets under x show. In the array
  // form position replaces the key, so ["ack",1,0,3,true] gives s 1, f 0, c 3, ok true; done may
  // be left off the end, but a required field may not.
  const std::vector<Case> cases = {
      {"s before k", R"({"s":2,"k":"pause"})", Control::Pause{2}},
      {"kind with a capital", R"({"k":"Pause","s":2})", std::nullopt},
      {"unknown kind", R"({"k":"stop","s":2})", std::nullopt},
      {"no s", R"({"k":"pause"})", std::nullopt},
      {"no k", R"({"s":2})", std::nullopt},
      {"k not a string", R"({"k":1,"s":2})", std::nullopt},
      {"unknown key holding a list", R"({"k":"pause","s":2,"x":[1,{"y":null}]})",
       Control::Pause{2}},
      {"k twice", R"({"k":"pause","k":"pause","s":2})", std::nullopt},
      {"a field twice", R"({"k":"pause","s":2,"s":2})", std::nullopt},
      // Keys that are not fields of the kind are skipped whatever they hold:
      // these were refused, unlike by any reader built from the format.
      {"an unknown key twice", R"({"k":"pause","x":1,"s":2,"x":[2]})", Control::Pause{2}},
      {"a repeated key inside an unknown one", R"({"k":"pause","s":2,"x":{"y":1,"y":2}})",
       Control::Pause{2}},
      {"a field of a kind that is not this kind's, twice",
       R"({"k":"pause","s":2,"ok":true,"ok":false})", Control::Pause{2}},
      {"a field twice inside a manifest item",
       R"({"k":"manifest","s":1,"items":[{"p":"a","p":"b","s":1,"m":2}]})", std::nullopt},
      {"an unknown key twice inside a manifest item",
       R"({"k":"manifest","s":1,"items":[{"p":"a","s":1,"m":2,"z":1,"z":2}]})",
       Control::Manifest{1, {file("a", 1, 2)}}},
      {"ok as the number 1", R"({"k":"ack","s":1,"f":0,"c":0,"ok":1})", std::nullopt},
      {"c written 4.0", R"({"k":"ack","s":1,"f":0,"c":4.0,"ok":true})", std::nullopt},
      {"c with an exponent", R"({"k":"ack","s":1,"f":0,"c":4e0,"ok":true})", std::nullopt},
      {"s of -1", R"({"k":"pause","s":-1})", std::nullopt},
      {"s of 2^32", R"({"k":"pause","s":4294967296})", std::nullopt},
      {"s as a string", R"({"k":"pause","s":"2"})", std::nullopt},
      {"size of 2^64",
       R"({"k":"offer","s":1,"id":"i","name":"n","kind":"file",)"
       R"("size":18446744073709551616,"files":1,"chunk":1,"resume":false})",
       std::nullopt},
      {"zero size and files",
       R"({"k":"offer","s":1,"id":"i","name":"n","kind":"file","size":0,"files":0,)"
       R"("chunk":65536,"resume":false})",
       Control::Offer{1, "i", "n", "file", 0, 0, 65536, false}},
      {"a range of three", R"({"k":"have","s":1,"f":0,"r":[[0,1,2]]})", std::nullopt},
      {"a range of one", R"({"k":"have","s":1,"f":0,"r":[[0]]})", std::nullopt},
      {"done true", R"({"k":"have","s":1,"f":0,"r":[],"done":true})",
       Control::Have{1, 0, {}, true}},
      {"done null", R"({"k":"have","s":1,"f":0,"r":[],"done":null})", std::nullopt},
      {"missing with a negative index", R"({"k":"missing","s":1,"f":0,"c":[1,-2]})", std::nullopt},
      {"items not a list", R"({"k":"manifest","s":1,"items":{}})", std::nullopt},
      {"white space after", "{\"k\":\"end\",\"s\":1} \n", Control::End{1}},
      {"a second object after", R"({"k":"end","s":1}{"k":"end","s":1})", std::nullopt},
      {"text after", R"({"k":"end","s":1} x)", std::nullopt},
      {"a list", "[]", std::nullopt},
      {"a string", R"("pause")", std::nullopt},
      {"empty", "", std::nullopt},
      {"nested too deep",
       R"({"k":"end","s":1,"x":)" + std::string(200, '[') + std::string(200, ']') + "}",
       std::nullopt},
      // Array form: the kind, then the fields in order.
      {"array pause", R"(["pause",2])", Control::Pause{2}},
      {"array ack", R"(["ack",1,0,3,true])", Control::Ack{1, 0, 3, true}},
      {"array with too many elements", R"(["pause",2,3])", std::nullopt},
      {"array missing a field", R"(["ack",1,0,3])", std::nullopt},
      {"array leaving done off", R"(["have",1,0,[[0,1]]])", Control::Have{1, 0, {{0, 1}}, false}},
      {"array with a capital kind", R"(["Pause",2])", std::nullopt},
      {"array manifest of arrays", R"(["manifest",1,[["a",1,2,null,null],["b",0,3,"x/y",1]]])",
       Control::Manifest{1, {file("a", 1, 2), ManifestItem{"b", 0, 3, "x/y", 1}}}},
  };
  for (const Case& c : cases) {
    const auto got = Control::deserialize(c.text);
    if (c.expected) {
      // The error is read only when the assertion fails, which is the one time it exists. A
      // failure here ends the whole test, so later rows are not tried; c.what tells which row it
      // was.
      ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().code;
      EXPECT_EQ(*got, *c.expected) << c.what;
    } else {
      EXPECT_FALSE(got.has_value()) << c.what;
    }
  }
}

TEST(Control, ManifestItems) {
  // Wraps one item in a manifest and reads the whole message. A bad item refuses the entire
  // manifest, so nullopt here means the message failed, not that the item was dropped from the
  // list.
  auto item = [](std::string_view json) -> std::optional<ManifestItem> {
    const std::string text = R"({"k":"manifest","s":1,"items":[)" + std::string(json) + "]}";
    const auto c = Control::deserialize(text);
    if (!c) return std::nullopt;
    return c->as<Control::Manifest>()->items.at(0);
  };
  // d has to fit in an unsigned byte: 256 is the first value too large and -1 is below the range.
  EXPECT_FALSE(item(R"({"p":"a","s":0,"m":0,"d":256})"));
  EXPECT_FALSE(item(R"({"p":"a","s":0,"m":0,"d":-1})"));
  EXPECT_FALSE(item(R"({"p":"a","s":-1,"m":0})"));
  // m is a signed 64-bit number. 2^63 is one past its maximum and is refused, while -2^63, checked
  // below, is its minimum and is accepted.
  EXPECT_FALSE(item(R"({"p":"a","s":0,"m":9223372036854775808})"));
  EXPECT_FALSE(item(R"({"s":0,"m":0})"));
  EXPECT_FALSE(item(R"({"p":"a","s":0,"m":0,"t":5})"));
  EXPECT_EQ(item(R"({"p":"a","s":0,"m":-9223372036854775808})")->m, INT64_MIN);
  // An explicit null counts as absent, for d here and for t below.
  EXPECT_FALSE(item(R"({"p":"a","s":1,"m":2,"d":null})")->is_dir());
  EXPECT_FALSE(item(R"({"p":"a","s":1,"m":2})")->is_dir());
  EXPECT_TRUE(item(R"({"p":"a","s":0,"m":2,"d":0})")->is_dir()) << "present means a folder";

  // Reading accepts "t":null but writing omits the key, so an item can come back as different text
  // with the same meaning.
  const ManifestItem untyped = *item(R"({"p":"a","s":1,"m":2,"t":null})");
  EXPECT_FALSE(untyped.t.has_value());
  EXPECT_EQ(Control(Control::Manifest{1, {untyped}}).serialize(),
            R"({"k":"manifest","s":1,"items":[{"p":"a","s":1,"m":2}]})");
}

TEST(Control, ManifestHash) {
  // Each item adds four lines to the hashed text: path, size, m and the folder marker, with 0 for
  // a missing marker. Every line ends in a newline, the last one too.
  EXPECT_EQ(manifest_hash(std::vector{file("a", 1, 2)}),
            crypto::hex(crypto::sha256("a\n1\n2\n0\n")));
  EXPECT_EQ(manifest_hash(std::vector{file("a", 1, 2, "text/plain")}),
            manifest_hash(std::vector{file("a", 1, 2)}))
      << "the MIME type does not count";
  // An empty manifest still has a hash, that of zero bytes of text, and not an empty string.
  EXPECT_EQ(manifest_hash({}), crypto::hex(crypto::sha256("")));
  // The lines of both items run together into one text with nothing extra between them: d, 0, -5,
  // 1, then d/x, 10, 0, 0.
  EXPECT_EQ(manifest_hash(std::vector{folder("d", -5), file("d/x", 10, 0)}),
            crypto::hex(crypto::sha256("d\n0\n-5\n1\nd/x\n10\n0\n0\n")));
  // A marker of 0 and no marker give the same line in the hash, although is_dir() tells them
  // apart.
  ManifestItem zero_marker = file("a", 1, 2);
  zero_marker.d = 0;
  EXPECT_EQ(manifest_hash(std::vector{zero_marker}), manifest_hash(std::vector{file("a", 1, 2)}));
  // Path, size and m are equal here, so the two texts differ only in the marker line, 1 against 0.
  EXPECT_NE(manifest_hash(std::vector{folder("a", 2)}),
            manifest_hash(std::vector{file("a", 0, 2)}));
  EXPECT_EQ(manifest_hash(std::vector{file("a", 1, 2)}).size(), 64u);
}
