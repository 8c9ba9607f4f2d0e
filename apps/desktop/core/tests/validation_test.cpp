// Paths and names from outside: relative path checks, strict sanitising,
// display-name cleaning, numbered and free names, and folder creation that
// stays inside the receive folder.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "validation/validation.hpp"

using namespace korvexa;
namespace fs = std::filesystem;

namespace {

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i)
    out += s;
  return out;
}

// n segments of one letter each.
std::string segments(std::size_t n) {
  std::string out = "a";
  for (std::size_t i = 1; i < n; ++i)
    out += "/a";
  return out;
}

void touch(const fs::path& p) {
  std::ofstream(p) << "x";
}

}  // namespace

TEST(Validation, ParseRelativePathCodesInCheckOrder) {
  const std::string emoji = "\U0001F600";  // 2 UTF-16 units
  struct Case {
    std::string path;
    const char* code;  // nullptr: accepted
  };
  const Case cases[] = {
      {"", "empty-path"},
      {"a/b/c", nullptr},
      {"...", nullptr},
      {"1:x", nullptr},
      {"c", nullptr},
      {"%2e%2e/x", nullptr},  // nothing is decoded
      {"/etc", "absolute-path"},
      {"C:x", "absolute-path"},
      {"z:", "absolute-path"},
      {"a\\b", "bad-separator"},
      {std::string("a\0b\\c", 5), "bad-char"},  // NUL is checked before the backslash
      {std::string("/a\0", 3), "bad-char"},     // ... and before the leading slash
      {"a//b", "traversal"},
      {"a/", "traversal"},
      {"./a", "traversal"},
      {"a/../b", "traversal"},
      {segments(64), nullptr},
      {segments(65), "too-deep"},
      {"a" + std::string(64, '/'), "too-deep"},  // before the (empty) segments
      {"a" + std::string(63, '/'), "traversal"},
      {std::string(255, 'x'), nullptr},
      {std::string(256, 'x'), "segment-too-long"},
      {"a/../b/" + std::string(300, 'x'), "traversal"},  // the first bad segment decides
      {std::string(300, 'x') + "/../b", "segment-too-long"},
      {repeat("\u00e9", 128), "segment-too-long"},  // 256 bytes in UTF-8
      {std::string(4097, 'x'), "path-too-long"},    // before any segment check
      {repeat(emoji, 2048), "segment-too-long"},
      {repeat(emoji, 2049), "path-too-long"},  // 4098 units from 2049 characters
  };
  for (const Case& c : cases) {
    auto r = validation::parse_relative_path(c.path);
    const std::string shown = c.path.substr(0, 40);
    if (c.code) {
      ASSERT_FALSE(r) << shown;
      EXPECT_EQ(r.error().code, c.code) << shown;
    } else {
      EXPECT_TRUE(r) << shown << ": " << r.error().code;
    }
  }
  auto three = validation::parse_relative_path("a/b/c");
  EXPECT_EQ(*three, (std::vector<std::string_view>{"a", "b", "c"}));
}

TEST(Validation, AcceptsAPathOfExactly4096Characters) {
  // 16 segments of 254 bytes, each followed by a separator, and 16 bytes.
  std::string path = repeat(std::string(254, 'x') + "/", 16) + std::string(16, 'y');
  ASSERT_EQ(path.size(), 4096u);
  EXPECT_TRUE(validation::parse_relative_path(path));
  EXPECT_EQ(validation::parse_relative_path(path + "y").error().code, "path-too-long");
}

TEST(Validation, SafeRelativePath) {
  EXPECT_EQ(*validation::safe_relative_path("dir/con.txt/a:b", true), "dir/_con.txt/a_b");
  EXPECT_EQ(*validation::safe_relative_path("dir/con.txt/a:b", false), "dir/con.txt/a:b");
  EXPECT_EQ(validation::safe_relative_path("a/../b", true).error().code, "traversal");
}

TEST(Validation, SanitizeSegmentStrict) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"a:b", "a_b"},
      {"tab\there", "tab_here"},
      {"<>:\"|?*\\/", "_________"},
      {"del\x7f", "del_"},
      {"CON", "_CON"},
      {"con.txt", "_con.txt"},
      {"Com3.log", "_Com3.log"},
      {"lpt\u00b2", "_lpt\u00b2"},
      {"COM0", "_COM0"},
      {"nul.tar.gz", "_nul.tar.gz"},
      {"COM10", "COM10"},
      {"console", "console"},
      {"lpt\u2074", "lpt\u2074"},  // superscript four is no port
      {"AUX.", "AUX_"},            // no longer the stem aux once the dot is replaced
      {"", "_"},
      {"...", "___"},
      {"name. ", "name__"},
      {"a .b", "a .b"},                                              // only the trailing run
      {"caf\u00e9 \u00fc\u00df.txt", "caf\u00e9 \u00fc\u00df.txt"},  // non-ASCII stays
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validation::sanitize_segment(c.in, true), c.out) << c.in;
    EXPECT_EQ(validation::sanitize_segment(c.in, false), c.in) << c.in;
  }
}

TEST(Validation, CleanDisplayName) {
  const std::string seventy = repeat("\u00e9", 70);
  struct Case {
    std::string in;
    std::string fallback;
    std::string out;
  };
  const Case cases[] = {
      {"  \u200b Phone \u200b ", "KORVEXA", "Phone"},
      {"\u202eevil.exe", "KORVEXA", "evil.exe"},
      {"a\u2066b\u2069c\u200fd\u0007e", "KORVEXA", "abcde"},
      {"en\u2013dash \u0085", "KORVEXA", "en\u2013dash"},  // U+0085 is white space: trimmed
      {"x\u0085y", "KORVEXA", "x\u0085y"},                 // C1 controls stay inside
      {seventy, "KORVEXA", repeat("\u00e9", 64)},
      {std::string(63, 'a') + " b", "K", std::string(63, 'a') + " "},  // no trim after the cut
      {"     ", "KORVEXA", "KORVEXA"},
      {"\u200b\u200c\u200d", "KORVEXA", "KORVEXA"},
      {"   ", "", ""},
      {"\u3000Tab\t", "?", "Tab"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(validation::clean_display_name(c.in, c.fallback), c.out) << c.in;
}

TEST(Validation, NumberedName) {
  struct Case {
    const char* name;
    std::uint32_t n;
    const char* out;
  };
  const Case cases[] = {
      {"photo.jpg", 1, "photo (1).jpg"},
      {"archive.tar.gz", 2, "archive (2).tar.gz"},
      {".tar.gz", 1, ".tar (1).gz"},
      {"x.tar.gz", 1, "x (1).tar.gz"},
      {".profile", 1, ".profile (1)"},
      {"notes", 3, "notes (3)"},
      {"name.", 1, "name. (1)"},
      {"a.abcdefghijkl", 1, "a (1).abcdefghijkl"},    // 12 characters
      {"a.abcdefghijklm", 1, "a.abcdefghijklm (1)"},  // 13
      {"a.\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", 4,
       "a (4).\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"},
      {"big.file", 4294967295u, "big (4294967295).file"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(validation::numbered_name(c.name, c.n), c.out) << c.name;
}

TEST(Validation, FreeNameSkipsTakenNamesAndLinks) {
  test::TempDir dir;
  EXPECT_EQ(validation::free_name(dir.path(), "a.txt"), dir / "a.txt");
  touch(dir / "a.txt");
  touch(dir / "a (1).txt");
  EXPECT_EQ(validation::free_name(dir.path(), "a.txt"), dir / "a (2).txt");
  fs::create_symlink(dir / "nowhere", dir / "b.txt");  // dangling: still taken
  EXPECT_EQ(validation::free_name(dir.path(), "b.txt"), dir / "b (1).txt");
  EXPECT_EQ(validation::free_name(dir / "missing", "c"), dir / "missing" / "c");
  EXPECT_FALSE(fs::exists(dir / "a (2).txt"));  // nothing is created
}

TEST(Validation, EnsureInsideCreatesOnlyInside) {
  test::TempDir tmp;
  const fs::path root = tmp / "in";
  const fs::path outside = tmp / "out";
  fs::create_directories(root / "a");
  fs::create_directories(outside);
  fs::create_directories(tmp / "in2");  // shares the root's text as a prefix
  fs::create_directory_symlink(outside, root / "escape");
  fs::create_directory_symlink(root / "a", root / "alias");
  fs::create_directory_symlink(outside / "gone", root / "dangling");
  touch(root / "file");

  auto made = validation::ensure_inside(root, root / "a" / "b" / "c");
  ASSERT_TRUE(made) << made.error().code;
  EXPECT_EQ(*made, root / "a" / "b" / "c");
  EXPECT_TRUE(fs::is_directory(root / "a" / "b" / "c"));
  EXPECT_EQ(*validation::ensure_inside(root, root / "a" / "b" / "c"), root / "a" / "b" / "c");
  EXPECT_EQ(*validation::ensure_inside(root, root / "alias" / "d"), root / "a" / "d");
  // ".." is taken the way the kernel takes it: x must exist to be left again.
  EXPECT_EQ(*validation::ensure_inside(root, root / "x" / ".." / "y" / "." / "z"),
            root / "y" / "z");
  EXPECT_TRUE(fs::is_directory(root / "x"));
  EXPECT_EQ(*validation::ensure_inside(root, root), root);

  struct Case {
    fs::path dir;
    const char* error_part;
  };
  const Case refused[] = {
      {root / ".." / "out" / "x", "path leaves the receive folder"},
      {root / "escape" / "x", "path leaves the receive folder"},
      {root / "escape", "path leaves the receive folder"},
      {tmp / "in2" / "x", "path leaves the receive folder"},
      // The missing part climbs out of the root: creating it in one go after
      // checking only the existing part made "x" in the other folder.
      {root / "new" / ".." / ".." / "out" / "x", "path leaves the receive folder"},
      {root / "dangling" / "x", "No such file"},
      {root / "file" / "x", "Not a directory"},
      {"relative-that-does-not-exist/x", "outside"},
  };
  for (const Case& c : refused) {
    auto r = validation::ensure_inside(root, c.dir);
    ASSERT_FALSE(r) << c.dir;
    EXPECT_NE(r.error().code.find(c.error_part), std::string::npos)
        << c.dir << ": " << r.error().code;
  }
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_TRUE(fs::is_empty(tmp / "in2"));
  EXPECT_FALSE(validation::ensure_inside(tmp / "no-root", root));
}
