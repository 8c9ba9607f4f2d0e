#include "base/unicode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace korvexa;
using namespace std::string_view_literals;

TEST(Unicode, Utf16LengthCountsAstralCharactersTwice) {
  EXPECT_EQ(unicode::utf16_length(""), 0u);
  EXPECT_EQ(unicode::utf16_length("abc"), 3u);
  EXPECT_EQ(unicode::utf16_length("é€"), 2u);  // two and three bytes, one unit each
  EXPECT_EQ(unicode::utf16_length("😀"), 2u);   // U+1F600, four bytes
  EXPECT_EQ(unicode::utf16_length("a😀b\U0010FFFF"), 6u);
  EXPECT_EQ(unicode::utf16_length("\uFFFF"), 1u);      // last BMP character
  EXPECT_EQ(unicode::utf16_length("\U00010000"), 2u);  // first astral one
  EXPECT_EQ(unicode::count_scalars("a😀b\U0010FFFF"), 4u);
}

TEST(Unicode, FullLowerCasingWithTheRootLocale) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"ABC", "abc"},
      {"ẞ", "ß"},        // capital sharp s
      {"İ", "i\u0307"},  // dotted capital I: full mapping, two characters
      {"I", "i"},        // no Turkish rule in the root locale
      {"ΟΔΟΣ", "οδος"},  // final sigma
      {"Σ", "σ"},
      {"ÀÉÎ", "àéî"},
      {"𐐀", "𐐨"},  // Deseret, outside the BMP
      {"COM3.Log", "com3.log"},
      {"", ""},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(unicode::to_lower(in), want) << in;
  EXPECT_EQ(unicode::to_lower("A\xFF"
                              "B"),
            "a\uFFFD"
            "b");
}

TEST(Unicode, TrimsWhiteSpacePropertyOnly) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"  name  ", "name"},
      {"\t\n\r\v\fname\u0085", "name"},
      {"\u3000name\u3000", "name"},  // ideographic space
      {"\u00A0name\u00A0", "name"},  // no-break space
      {"\u2028name\u2029", "name"},  // line and paragraph separators
      {"\u1680\u2000\u200A\u202F\u205Fname", "name"},
      {"\u200Bname\u200B", "\u200Bname\u200B"},  // zero-width space is not White_Space
      {"\uFEFFname", "\uFEFFname"},
      {"a b", "a b"},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(unicode::trim(in), want) << in;
  // Damaged bytes are not white space, and are not split.
  EXPECT_EQ(unicode::trim(" \xE2\x80 "), "\xE2\x80");
}

TEST(Unicode, LossyConversionReplacesEachMaximalSubpart) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "café"},
      {"a\xFF"
       "b",
       "a\uFFFD"
       "b"},
      {"\xC3", "\uFFFD"},  // truncated at the end
      {"\xE2\x82"
       "x",
       "\uFFFD"
       "x"},  // one replacement for the partial sequence
      {"\xF0\x9F\x98", "\uFFFD"},
      {"\xC0\xAF", "\uFFFD\uFFFD"},                      // overlong: C0 never starts a sequence
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},            // UTF-8 encoded surrogate
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\x80\x80", "\uFFFD\uFFFD"},
      {"\0a"sv, "\0a"sv},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(unicode::from_bytes_lossy(in), want) << in;
    EXPECT_EQ(unicode::is_valid_utf8(in), in == want) << in;
    EXPECT_TRUE(unicode::is_valid_utf8(unicode::from_bytes_lossy(in)));
    // Counting agrees with the repaired text.
    EXPECT_EQ(unicode::count_scalars(in), unicode::count_scalars(want)) << in;
  }
}

TEST(Unicode, KeepsTheFirstScalarValues) {
  std::string name;
  for (int i = 0; i < 70; ++i)
    name += i % 2 ? "é" : "😀";
  std::string_view kept = unicode::first_scalars(name, 64);
  EXPECT_EQ(unicode::count_scalars(kept), 64u);
  EXPECT_EQ(kept.size(), 32u * 4 + 32u * 2);
  EXPECT_EQ(unicode::first_scalars("abc", 64), "abc");
  EXPECT_EQ(unicode::first_scalars("abc", 0), "");

  std::vector<char32_t> seen;
  std::vector<std::size_t> offsets;
  const auto text = unicode::scalars(
      "a😀\xFF"
      "b");
  for (auto it = text.begin(); it != text.end(); ++it) {
    seen.push_back(*it);
    offsets.push_back(it.offset());
  }
  EXPECT_EQ(seen, (std::vector<char32_t>{U'a', U'😀', unicode::kReplacement, U'b'}));
  EXPECT_EQ(offsets, (std::vector<std::size_t>{0, 1, 5, 6}));
}

TEST(Unicode, AppendUtf8WritesEveryWidthAndRefusesSurrogates) {
  std::string out;
  for (char32_t c : {U'a', U'é', U'€', U'😀', char32_t{0xD800}, char32_t{0x110000}})
    unicode::append_utf8(out, c);
  EXPECT_EQ(out, "aé€😀\uFFFD\uFFFD");
}
