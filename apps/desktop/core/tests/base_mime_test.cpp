/*
 * Checks how a media type is found from a path or a bare extension, including which type wins when
 * there are several and which names have none. Path lookups go through a helper that turns a
 * missing type into "-", so the tables can hold plain strings.
 */
#include "base/mime.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace korvexa;

namespace {

std::string type_of(std::string_view path) {
  return std::string(mime::from_path(path).value_or("-"));
}

}  // namespace

TEST(Mime, LooksUpByExtensionWithoutRegardToCase) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"photo.jpg", "image/jpeg"},
      {"PHOTO.JPG", "image/jpeg"},
      {"Photo.JpEg", "image/jpeg"},
      {"dir/sub/clip.MP4", "video/mp4"},
      {"song.flac", "audio/flac"},
      {"report.pdf", "application/pdf"},
      {"sheet.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"font.woff2", "font/woff2"},
      {"main.rs", "text/rust"},
      {"archive.tar.gz", "application/gzip"},  // only the last extension counts
      {"a.7z", "application/x-7z-compressed"},
      {"notes.txt/", "text/plain"},
  };
  for (const auto& [path, want] : cases)
    EXPECT_EQ(type_of(path), want) << path;
}

TEST(Mime, SeveralTypesGiveTheFirst) {
  EXPECT_EQ(mime::from_extension("js"), "text/javascript");
  EXPECT_EQ(mime::from_extension("XML"), "application/xml");
  auto all = mime::all_from_extension("xml");
  ASSERT_EQ(all.size(), 2u);
  // The order of the list matters: its first entry is the type that the single lookup returns.
  EXPECT_EQ(all[0], "application/xml");
  EXPECT_EQ(all[1], "text/xml");
  EXPECT_EQ(mime::all_from_extension("png").size(), 1u);
  EXPECT_TRUE(mime::all_from_extension("nope").empty());
}

TEST(Mime, NamesWithoutAKnownExtensionHaveNoType) {
  // A dot that starts the name, ends it or belongs to a folder gives no extension. "jp" and "jpgx"
  // show that the whole extension must match.
  for (std::string_view path :
       {"README", ".profile", "dir/.bashrc", "trailing.", "..", "a/..", "file.unknownext", "",
        "dir.d/noext", "file.jp", "file.jpgx", "x.j\xC3\xA9"})
    EXPECT_EQ(type_of(path), "-") << path;
  // A leading dot does not hide a later one.
  EXPECT_EQ(mime::extension(".tar.gz"), "gz");
  EXPECT_EQ(mime::extension("dir.d/noext"), std::nullopt);
}
