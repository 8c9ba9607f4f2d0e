// The asset table compiled into the program: every file the page and its
// scripts and style sheet ask for is there, and each entry unpacks to its size.
#include <brotli/decode.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "assets.hpp"

namespace korvexa::assets {
namespace {

std::string unpack(const Asset& a) {
  std::string out(a.plain_size + 1, '\0');  // one spare byte shows a size that lies
  std::size_t size = out.size();
  const auto rc = BrotliDecoderDecompress(a.brotli.size(), a.brotli.data(), &size,
                                          reinterpret_cast<uint8_t*>(out.data()));
  EXPECT_EQ(rc, BROTLI_DECODER_RESULT_SUCCESS) << a.path;
  out.resize(size);
  return out;
}

const Asset& only(std::string_view suffix, std::string_view prefix = "/assets/") {
  const Asset* found = nullptr;
  for (const auto& a : table())
    if (a.path.starts_with(prefix) && a.path.ends_with(suffix)) {
      EXPECT_EQ(found, nullptr) << "two entries end with " << suffix;
      found = &a;
    }
  if (!found) throw std::runtime_error("no entry ending with " + std::string(suffix));
  return *found;
}

// Paths a text refers to: absolute ones, and ones relative to its folder.
std::set<std::string> references(const std::string& text, const std::regex& re,
                                 const std::string& folder) {
  std::set<std::string> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
       ++it) {
    std::string ref = (*it)[1];
    if (ref.starts_with("./")) ref = folder + ref.substr(2);
    out.insert(ref);
  }
  return out;
}

TEST(AssetTable, EveryEntryUnpacksToItsPlainSizeAndHasItsType) {
  ASSERT_EQ(table().size(), 7u);
  std::set<std::string_view> paths;
  for (const auto& a : table()) {
    EXPECT_TRUE(paths.insert(a.path).second) << "twice: " << a.path;
    EXPECT_EQ(unpack(a).size(), a.plain_size) << a.path;
    EXPECT_GT(a.plain_size, 0u) << a.path;
    const std::string_view ext = a.path.substr(a.path.rfind('.'));
    const std::string_view want = ext == ".html"  ? "text/html; charset=utf-8"
                                  : ext == ".js"  ? "text/javascript; charset=utf-8"
                                  : ext == ".css" ? "text/css; charset=utf-8"
                                                  : "font/woff2";
    EXPECT_EQ(a.mime, want) << a.path;
    // Hashed names: the browser may keep them for good.
    if (a.path != "/index.html") {
      EXPECT_TRUE(std::regex_search(std::string(a.path),
                                    std::regex("^/assets/.+-[A-Za-z0-9_-]{8}\\.[a-z0-9]+$")))
          << a.path;
    }
  }
}

TEST(AssetTable, HoldsEveryPathThePageRefersTo) {
  const Asset* page = find("/index.html");
  ASSERT_NE(page, nullptr);
  const std::string html = unpack(*page);
  const auto from_page = references(html, std::regex(R"re((?:src|href)="([^"]+)")re"), "/");
  ASSERT_EQ(from_page.size(), 2u);  // the main script and the style sheet

  std::set<std::string> wanted = from_page;
  for (const auto& path : from_page) {
    const Asset* a = find(path);
    ASSERT_NE(a, nullptr) << path;
    const std::string text = unpack(*a);
    const auto more =
        path.ends_with(".css")
            ? references(text, std::regex(R"re(url\((/[^)]+)\))re"), "/assets/")
            : references(text, std::regex(R"re("(\./[A-Za-z0-9_.-]+\.js|/assets/[^"]+)")re"),
                         "/assets/");
    wanted.insert(more.begin(), more.end());
  }
  for (const auto& path : wanted)
    EXPECT_NE(find(path), nullptr) << "missing: " << path;
  // Page, main script, style sheet, three font files and the QR decoder.
  EXPECT_EQ(wanted.size() + 1, table().size());
  EXPECT_NO_THROW(only(".woff2", "/assets/plus-jakarta-sans-latin-wght"));
  EXPECT_NO_THROW(only(".js", "/assets/jsQR-"));
}

TEST(AssetTable, MainScriptCarriesNoTestTransport) {
  // The fake backend and the test server's HTTP transport stay out of the program.
  const std::string html = unpack(*find("/index.html"));
  const auto scripts = references(html, std::regex(R"re(src="([^"]+)")re"), "/");
  ASSERT_EQ(scripts.size(), 1u);
  const std::string main = unpack(*find(*scripts.begin()));
  for (const char* word : {"EventSource", "__mock", "/call"})
    EXPECT_EQ(main.find(word), std::string::npos) << word;
  EXPECT_NE(main.find("korvexa-drag"), std::string::npos);
}

TEST(AssetTable, FindAnswersOnlyExactPaths) {
  EXPECT_EQ(find("/index.html")->path, "/index.html");
  for (const char* path :
       {"", "/", "index.html", "/INDEX.html", "/index.html/", "/assets/", "/../index.html"})
    EXPECT_EQ(find(path), nullptr) << path;
}

TEST(AssetTable, PolicyLetsThePageReachNothingButItself) {
  // The page carries no inline script, so no hash joins its script sources.
  EXPECT_EQ(policy(),
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data: blob:; font-src 'self' data:; connect-src 'self'; "
            "media-src 'self' blob:; object-src 'none'; base-uri 'none'; form-action 'none'");
  EXPECT_EQ(unpack(*find("/index.html")).find("<script>"), std::string::npos);
}

}  // namespace
}  // namespace korvexa::assets
