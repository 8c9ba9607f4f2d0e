// The share page: its texts, rows and policy, then the page in headless
// Chromium, whose upload script sends three files one after another.

#include <atomic>
#include <regex>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "share/page.hpp"
#include "share/upload.hpp"
#include "support/chromium.hpp"
#include "support/loopback_netns.hpp"
#include "support/share_fixture.hpp"
#include "support/wait.hpp"

namespace korvexa {
namespace {

namespace fs = std::filesystem;

// Runs before main, so the setup is done by the time a fixture starts an engine or a browser.
[[maybe_unused]] const bool kInNamespace = test::enter_loopback_netns();

// Moves on by one character after each hit, so overlapping matches count too: "aa" is found twice
// in "aaa".
std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

// Policy hashes need padded base64. A 32-byte digest makes ten full groups of three and leaves two
// bytes, which give three characters and one "=", 44 in all.
std::string base64(const crypto::Sha256Digest& d) {
  static constexpr char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < d.size(); i += 3) {
    std::uint32_t n = std::uint32_t{d[i]} << 16;
    if (i + 1 < d.size()) n |= std::uint32_t{d[i + 1]} << 8;
    if (i + 2 < d.size()) n |= d[i + 2];
    out += k[(n >> 18) & 63];
    out += k[(n >> 12) & 63];
    out += i + 1 < d.size() ? k[(n >> 6) & 63] : '=';
    out += i + 2 < d.size() ? k[n & 63] : '=';
  }
  return out;
}

// Takes the first opening mark and the first closing mark after it. A missing opening mark gives
// an empty string; a missing closing one gives the rest of the text, since substr cuts an
// oversized count.
std::string between(const std::string& html, const std::string& open, const std::string& close) {
  const auto a = html.find(open);
  if (a == std::string::npos) return {};
  const auto b = html.find(close, a + open.size());
  return html.substr(a + open.size(), b - a - open.size());
}

// Escaping does not look for entities that are already there, so &amp; gains a second amp;, and
// the apostrophe is left alone. Sizes show one decimal below 100 of a unit and none from there on.
// TB is the largest unit, so 2^50 bytes read 1024 TB.
TEST(SharePageText, EscapesAndSizes) {
  EXPECT_EQ(share::escape_html("a&b<c>d\"e'f&amp;"), "a&amp;b&lt;c&gt;d&quot;e'f&amp;amp;");
  const std::pair<std::uint64_t, const char*> sizes[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {102400, "100 KB"},
      {1048576, "1.0 MB"},
      {1073741824, "1.0 GB"},
      {1125899906842624, "1024 TB"},
      {3355443, "3.2 MB"},
      {1024 * 1024 * 99 + 1024 * 1000, "100.0 MB"},  // 99.98 is below 100: one decimal
  };
  for (const auto& [bytes, text] : sizes)
    EXPECT_EQ(share::size_text(bytes), text) << bytes;
}

class SharePage : public test::ShareFixture {
 protected:
  // Fills a share by hand without starting it, so total has to be set here too. At 1536 bytes a
  // file, one file shows as 1.5 KB and two as 3.0 KB.
  share::SharePtr make(std::size_t files, std::vector<std::string> dirs, bool upload) {
    auto s = std::make_shared<share::Share>();
    s->engine = engine.shared();
    for (std::size_t i = 0; i < files; ++i)
      s->files.push_back({"f" + std::to_string(i) + ".txt", "/x", 1536, 0});
    s->dirs = std::move(dirs);
    s->total = 1536 * files;
    s->upload = upload;
    return s;
  }
};

TEST_F(SharePage, SectionsRowsAndPolicy) {
  // The page takes its language and device name from the engine's settings, so they are set before
  // rendering. The name holds quotes, angle brackets and an ampersand to show that it is escaped.
  ASSERT_TRUE(engine.engine().update_settings(
      json::Value{{"language", "en"}, {"deviceName", "Bob's <\"Mac\"> & co"}}));
  share::Page p = share::page_html(*make(1, {}, false));
  EXPECT_TRUE(
      p.html.starts_with("<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"));
  EXPECT_NE(p.html.find("<h1>Bob's &lt;&quot;Mac&quot;&gt; &amp; co</h1>"), std::string::npos);
  EXPECT_NE(p.html.find("Files for you"), std::string::npos);
  EXPECT_EQ(p.html.find("all.zip"), std::string::npos) << "one file, no folder";
  EXPECT_NE(p.html.find("<a class=\"b q\" href=\"f/0\">Download</a>"), std::string::npos);
  EXPECT_EQ(p.html.find("<input"), std::string::npos);
  EXPECT_NE(
      p.html.find("<script type=\"application/json\" id=\"t\">{\"bad\":\"Failed. Try again.\","
                  "\"ok\":\"Sent\",\"space\":\"The computer is full\"}</script>"),
      std::string::npos);

  // The policy admits exactly the style and the script the page embeds.
  const std::string style = between(p.html, "<style>", "</style>");
  // The JSON block with the texts is a script element too. Searching for its closing tag followed
  // by the next opening one picks the executable script.
  const std::string script = between(p.html, "</script><script>", "</script>");
  ASSERT_FALSE(style.empty());
  ASSERT_FALSE(script.empty());
  // A browser hashes the exact text between the tags, so one changed space without a new hash
  // would make it refuse the style or script.
  EXPECT_EQ(p.policy, "default-src 'none'; style-src 'sha256-" + base64(crypto::sha256(style)) +
                          "'; script-src 'sha256-" + base64(crypto::sha256(script)) +
                          "'; connect-src 'self'; base-uri 'none'; form-action 'none'; "
                          "frame-ancestors 'none'");

  // A folder brings the ZIP link even with a single file. The size shown is the sum of the files,
  // not the length of the archive, which is larger.
  p = share::page_html(*make(1, {"Docs"}, false));
  EXPECT_NE(p.html.find("<a class=\"b w\" href=\"all.zip\">Download all as ZIP (1.5 KB)</a>"),
            std::string::npos);
  p = share::page_html(*make(500, {}, false));
  EXPECT_EQ(count(p.html, "<li>"), 500u);
  EXPECT_EQ(p.html.find("more files"), std::string::npos);
  // Rows stop at 500 files. File 501 has index 500 and gets no link; the summary row takes its
  // place, so the list still has 501 items.
  p = share::page_html(*make(501, {}, false));
  EXPECT_EQ(count(p.html, "<li>"), 501u);
  EXPECT_NE(p.html.find("<li><span>+1 more files, included in the ZIP</span></li>"),
            std::string::npos);
  EXPECT_EQ(p.html.find("href=\"f/500\""), std::string::npos);

  // With folders but no files the download section is left out and the upload section stands
  // alone.
  p = share::page_html(*make(0, {"Empty"}, true));
  EXPECT_EQ(p.html.find("Files for you"), std::string::npos);
  EXPECT_NE(
      p.html.find("<h2>Send to Bob's &lt;&quot;Mac&quot;&gt; &amp; co</h2><input type=\"file\" "
                  "id=\"f\" multiple><label class=\"b w\" for=\"f\">Choose photos or "
                  "files</label><ul id=\"u\" aria-live=\"polite\"></ul>"),
      std::string::npos);

  ASSERT_TRUE(engine.engine().update_settings(json::Value{{"language", "id"}}));
  p = share::page_html(*make(2, {}, true));
  EXPECT_NE(p.html.find("<html lang=\"id\">"), std::string::npos);
  EXPECT_NE(p.html.find("File untuk Anda"), std::string::npos);
  EXPECT_NE(p.html.find("Unduh semua sebagai ZIP (3.0 KB)"), std::string::npos);
  EXPECT_NE(p.html.find("Kirim ke"), std::string::npos);
  EXPECT_NE(p.html.find("\"space\":\"Penyimpanan komputer penuh\""), std::string::npos);
}

TEST_F(SharePage, ServedWithItsHeadersAndTouchesOnly) {
  test::write_file(files / "one.txt", "1");
  share::SharePtr s = started({files / "one.txt"}, true);
  // An old time makes the touch visible, and active must be 0 afterwards because a page view holds
  // no transfer open.
  s->last_activity.store(5);
  test::CurlReply r = get(base(*s));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
  EXPECT_TRUE(r.header("content-security-policy").starts_with("default-src 'none'; style-src"));
  EXPECT_EQ(r.header("x-frame-options"), "DENY");
  EXPECT_GT(s->last_activity.load(), 5);
  EXPECT_EQ(s->active.load(), 0u);
}

// Chromium opens a share page, and its script sends three files.
class SharePageBrowser : public test::ShareFixture {
 protected:
  // The listener is registered before navigating, so it runs ahead of the page's own content and
  // sees violations during loading as well. A failed ASSERT in here leaves only this function, and
  // the calling test goes on.
  void open(const std::string& url) {
    (void)browser.call("Page.enable", nlohmann::json::object(), browser.session());
    (void)browser.call("Page.addScriptToEvaluateOnNewDocument",
                       {{"source",
                         "window.__violations=[];document.addEventListener("
                         "'securitypolicyviolation',e=>__violations.push(e.violatedDirective));"}},
                       browser.session());
    (void)browser.call("Page.navigate", {{"url", url}}, browser.session());
    // The address is compared because the page being left may still report complete. Evaluation
    // can throw while the browser swaps documents, which counts as not ready yet.
    ASSERT_TRUE(test::wait_until([&] {
      try {
        return browser
            .eval("location.href === " + nlohmann::json(url).dump() +
                  " && document.readyState === 'complete'")
            .get<bool>();
      } catch (const std::exception&) {
        return false;
      }
    }));
  }
  std::string text(const std::string& expression) {
    return browser.eval(expression).get<std::string>();
  }

  // A member of the derived fixture, so it is destroyed before the base and the engine it holds.
  test::Chromium browser;
};

TEST_F(SharePageBrowser, BothLanguagesAndThreeUploadsInTurn) {
  test::write_file(files / "Docs" / "a.txt", "aaa");
  share::SharePtr s = started({files / "Docs"}, true);

  ASSERT_TRUE(engine.engine().update_settings(json::Value{{"language", "en"}}));
  open(base(*s));
  EXPECT_EQ(text("document.documentElement.lang"), "en");
  EXPECT_EQ(text("document.querySelector('h2').textContent"), "Files for you");
  // The inline style applied: the policy let it through.
  EXPECT_EQ(text("getComputedStyle(document.body).backgroundColor"), "rgb(238, 242, 252)");

  // The share keeps running while the language changes, so the second load shows that the page is
  // rendered for each request. Its different query keeps open() from accepting the page already
  // loaded.
  ASSERT_TRUE(engine.engine().update_settings(json::Value{{"language", "id"}}));
  open(base(*s) + "?again");
  EXPECT_EQ(text("document.documentElement.lang"), "id");
  EXPECT_EQ(text("document.querySelector('h2').textContent"), "File untuk Anda");

  // The second upload finds the disk full; the third is still sent.
  std::atomic<int> probes{0};
  share::set_free_space_probe([&](const fs::path&) {
    return std::optional<std::uint64_t>(++probes == 2 ? 0 : std::uint64_t{1} << 40);
  });
  for (const char* n : {"one.txt", "two.txt", "three.txt"})
    test::write_file(scratch / "pick" / n, std::string("content of ") + n);
  // The file command addresses the input by its object id, so the element is evaluated first.
  // Setting the files is what starts the page's script.
  nlohmann::json input = browser.call(
      "Runtime.evaluate", {{"expression", "document.getElementById('f')"}}, browser.session());
  const std::string object = input["result"]["objectId"].get<std::string>();
  (void)browser.call(
      "DOM.setFileInputFiles",
      {{"objectId", object},
       {"files",
        {(scratch / "pick" / "one.txt").string(), (scratch / "pick" / "two.txt").string(),
         (scratch / "pick" / "three.txt").string()}}},
      browser.session());
  // Three rows alone could still be in progress; the uploads are over once no progress bar is left
  // and the input is enabled again.
  ASSERT_TRUE(test::wait_until([&] {
    return browser
        .eval(
            "document.querySelectorAll('#u li').length === 3 && "
            "!document.querySelector('#u progress') && !document.getElementById('f').disabled")
        .get<bool>();
  }));
  // Newest first.
  EXPECT_EQ(text("[...document.querySelectorAll('#u li span')].map(s => s.firstChild.textContent + "
                 "'=' + s.querySelector('small').textContent).join('|')"),
            "three.txt=Terkirim|two.txt=Penyimpanan komputer penuh|one.txt=Terkirim");
  // The probe refers to the local counter, so it is removed before that goes out of scope.
  share::set_free_space_probe({});
  EXPECT_EQ(test::read_file(engine.receive_dir() / "one.txt"), "content of one.txt");
  EXPECT_EQ(test::read_file(engine.receive_dir() / "three.txt"), "content of three.txt");
  EXPECT_FALSE(fs::exists(engine.receive_dir() / "two.txt"));
  // The refused file is not counted and, as checked above, leaves nothing under its name in the
  // receive folder.
  EXPECT_EQ(s->uploads.load(), 2u);
  EXPECT_EQ(browser.eval("__violations.length").get<int>(), 0)
      << browser.eval("__violations.join(',')").dump();
}

}  // namespace
}  // namespace korvexa
