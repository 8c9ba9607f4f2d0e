/*
 * Builds the page that a browser gets for a share, together with its content security policy.
 * page() checks the request, then page_html() assembles the markup from the engine's current
 * settings, the share's files and one of two text tables. Files are linked by index, and when
 * uploads are on, a script sends the chosen files one after another. Style and script are
 * constants that go into both the markup and the digests of the policy, so the two always have to
 * be built from the same texts.
 */
#include "share/page.hpp"

#include <algorithm>
#include <cstdio>

#include "base/crypto.hpp"
#include "engine/inner.hpp"

namespace korvexa::share {
namespace {

// The page's own style sheet and upload script. The policy carries the
// digests of exactly these texts, so nothing else can run or style the page.
constexpr std::string_view kStyle =
    "body{margin:0;font:17px/1.5 system-ui,sans-serif;background:#eef2fc;color:#0a1440}"
    "header{background:linear-gradient(115deg,#081238,#1f4fff 70%,#6d2ff2);color:#fff;"
    "padding:1.75rem 1.25rem}"
    "h1{margin:0;font-size:1.5rem;overflow-wrap:anywhere}"
    "header p{margin:.3rem 0 0;opacity:.9}"
    "main{max-width:42rem;margin:0 auto;padding:1.25rem}"
    "ul{list-style:none;margin:0;padding:0}"
    "section{background:#fff;border:1px solid #d3dcf3;border-radius:18px;padding:1.1rem;"
    "margin-bottom:1.1rem}"
    "h2{font-size:1.1rem;margin:0 0 .6rem}"
    "li{display:flex;gap:.8rem;align-items:center;padding:.7rem 0}"
    "li+li{border-top:1px solid #d3dcf3}"
    "li span{flex:1;min-width:0;word-break:break-all}"
    "small{display:block;color:#4e5a86}"
    ".b{display:inline-block;background:#1f4fff;color:#fff;font-weight:600;border-radius:12px;"
    "padding:.6rem 1rem;text-decoration:none;cursor:pointer}"
    ".w{display:block;text-align:center;padding:.85rem}"
    ".q{background:#e4eafa;color:#0a1440;white-space:nowrap}"
    "#f{position:absolute;opacity:0;width:1px;height:1px}"
    "#f:focus-visible+label,a:focus-visible{outline:3px solid #f3b93a;outline-offset:2px}"
    "progress{width:100%;height:.6rem}"
    "@media(prefers-color-scheme:dark){body{background:#050a22;color:#f2f5ff}"
    "section{background:#0e1740;border-color:#263369}li+li{border-top-color:#263369}"
    "small{color:#a5b1dc}.q{background:#16214f;color:#f2f5ff}}";

// Reads the result texts from element "t" before it tests for the file input, so that element must
// be present even when uploads are off. Each file goes out as a PUT to "up/" plus its name, with
// slashes and backslashes turned into "_". Status 201 shows the "ok" text, 507 "space", and
// another status or a network error "bad". Each of these outcomes resolves the promise, so one
// failed file does not stop the rest. During the run the input is disabled and leaving the page
// asks first.
constexpr std::string_view kScript =
    "(()=>{const f=document.getElementById(\"f\"),u=document.getElementById(\"u\"),"
    "t=JSON.parse(document.getElementById(\"t\").textContent);if(!f)return;"
    "const stay=e=>{e.preventDefault();e.returnValue=\"\";};"
    "const one=file=>new Promise(done=>{const li=document.createElement(\"li\"),"
    "s=document.createElement(\"span\"),st=document.createElement(\"small\"),"
    "p=document.createElement(\"progress\");p.max=1;p.value=0;s.textContent=file.name;"
    "s.append(st,p);li.append(s);u.prepend(li);const x=new XMLHttpRequest();"
    "x.open(\"PUT\",\"up/\"+encodeURIComponent(file.name.replace(/[\\/\\\\]/g,\"_\")));"
    "x.setRequestHeader(\"x-modified\",String(file.lastModified));"
    "x.upload.onprogress=e=>{if(e.lengthComputable&&e.total>0){p.value=e.loaded/e.total;"
    "st.textContent=Math.floor(e.loaded*100/e.total)+\"%\";}};"
    "const end=k=>{p.remove();st.textContent=t[k];done();};"
    "x.onload=()=>end(x.status===201?\"ok\":x.status===507?\"space\":\"bad\");"
    "x.onerror=()=>end(\"bad\");x.send(file);});"
    "f.addEventListener(\"change\",async()=>{const files=[...f.files];if(!files.length)return;"
    "f.disabled=true;addEventListener(\"beforeunload\",stay);"
    "for(const file of files)await one(file);"
    "f.disabled=false;f.value=\"\";removeEventListener(\"beforeunload\",stay);});})();";

// The tables below are filled by position, so both must keep this order. The texts enter the page
// unescaped and therefore may not contain markup characters; ok, space and bad also have to fit
// inside JSON strings.
struct Texts {
  std::string_view subtitle, heading, all, one, more, send_to, button, ok, space, bad;
};

constexpr Texts kEnglish{"Sharing with KORVEXA on this network",
                         "Files for you",
                         "Download all as ZIP",
                         "Download",
                         "more files, included in the ZIP",
                         "Send to",
                         "Choose photos or files",
                         "Sent",
                         "The computer is full",
                         "Failed. Try again."};
constexpr Texts kIndonesian{"Berbagi lewat KORVEXA di jaringan ini",
                            "File untuk Anda",
                            "Unduh semua sebagai ZIP",
                            "Unduh",
                            "file lain, ada di dalam ZIP",
                            "Kirim ke",
                            "Pilih foto atau file",
                            "Terkirim",
                            "Penyimpanan komputer penuh",
                            "Gagal. Coba lagi."};

// Gives the quoted form in which a policy names an inline text: the SHA-256 digest in standard
// base64, with padding.
std::string hash_source(std::string_view text) {
  const crypto::Sha256Digest d = crypto::sha256(text);
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  // Three bytes become four characters. The 32-byte digest takes eleven groups; the last starts at
  // byte 30, holds two bytes and so ends in one "=", which makes 44 characters.
  for (std::size_t i = 0; i < d.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t{d[i]} << 16) |
                            (i + 1 < d.size() ? std::uint32_t{d[i + 1]} << 8 : 0) |
                            (i + 2 < d.size() ? std::uint32_t{d[i + 2]} : 0);
    b64 += kAlphabet[(n >> 18) & 63];
    b64 += kAlphabet[(n >> 12) & 63];
    b64 += i + 1 < d.size() ? kAlphabet[(n >> 6) & 63] : '=';
    b64 += i + 2 < d.size() ? kAlphabet[n & 63] : '=';
  }
  return "'sha256-" + b64 + "'";
}

}  // namespace

// Fits element text and double-quoted attributes. A single quote passes unchanged, so an attribute
// holding such text must be written with double quotes. Each input character is handled once, so
// the "&" of an entity added here is not escaped again.
std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Counts in steps of 1024 and shows one decimal below 100: 1536 gives "1.5 KB" and 157286400 gives
// "150 MB".
std::string size_text(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static constexpr std::string_view kUnits[] = {"KB", "MB", "GB", "TB"};
  double q = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  // The limit of 3 is the last index of kUnits, so a size beyond the terabyte range stays in TB
  // with a larger number.
  while (q >= 1024.0 && unit < 3) {
    q /= 1024.0;
    ++unit;
  }
  char buf[64];
  // printf rounds to nearest with ties to even.
  std::snprintf(buf, sizeof buf, q < 100.0 ? "%.1f" : "%.0f", q);
  return std::string(buf) + " " + std::string(kUnits[unit]);
}

Page page_html(const Share& share) {
  const Settings settings = share.engine->settings();
  // Any language other than "id" gets the English texts.
  const Texts& t = settings.language == "id" ? kIndonesian : kEnglish;
  const std::string device = escape_html(settings.device_name);
  std::string h;
  // Only an estimate to save reallocations; a longer page still grows as needed.
  h.reserve(4096 + std::min(share.files.size(), kPageRows) * 160);
  h += "<!doctype html><html lang=\"" + escape_html(settings.language) + "\"><head>";
  h += "<meta charset=\"utf-8\"><meta name=\"viewport\" "
       "content=\"width=device-width,initial-scale=1\">";
  h += "<title>KORVEXA</title><style>";
  // The browser hashes exactly what stands between the tags. Even a line break added around the
  // text would no longer match the digest, and the style would be refused.
  h += kStyle;
  h += "</style></head><body><header><h1>" + device + "</h1><p>";
  h += t.subtitle;
  h += "</p></header><main>";
  if (!share.files.empty()) {
    h += "<section><h2>";
    h += t.heading;
    h += "</h2>";
    // A lone file has just its own link. A second file, or an entry in dirs, adds the link to the
    // archive.
    if (share.files.size() > 1 || !share.dirs.empty()) {
      h += "<a class=\"b w\" href=\"all.zip\">";
      h += t.all;
      h += " (" + size_text(share.total) + ")</a>";
    }
    h += "<ul>";
    const std::size_t rows = std::min(share.files.size(), kPageRows);
    for (std::size_t i = 0; i < rows; ++i) {
      const SharedFile& f = share.files[i];
      // The link is relative, so it stays below the address of this page. The number is the
      // position in share.files, the same index that file() looks up, so the list must keep its
      // order while pages are open.
      h += "<li><span>" + escape_html(f.name) + "<small>" + size_text(f.size) +
           "</small></span><a class=\"b q\" href=\"f/" + std::to_string(i) + "\">";
      h += t.one;
      h += "</a></li>";
    }
    // Files past the row limit get no link of their own. With five too many, one last row shows
    // "+5" and a text pointing to the archive, whose link is present because there is more than
    // one file.
    if (share.files.size() > kPageRows) {
      h += "<li><span>+" + std::to_string(share.files.size() - kPageRows) + " ";
      h += t.more;
      h += "</span></li>";
    }
    h += "</ul></section>";
  }
  if (share.upload) {
    h += "<section><h2>";
    h += t.send_to;
    h += " " + device + "</h2>";
    h += "<input type=\"file\" id=\"f\" multiple><label class=\"b w\" for=\"f\">";
    h += t.button;
    h += "</label><ul id=\"u\" aria-live=\"polite\"></ul></section>";
  }
  // This element is data and is not executed. It stands before the script, which looks it up as
  // soon as it runs.
  h += "</main><script type=\"application/json\" id=\"t\">";
  // The texts are constants without any character that could end the element.
  h += "{\"bad\":\"" + std::string(t.bad) + "\",\"ok\":\"" + std::string(t.ok) + "\",\"space\":\"" +
       std::string(t.space) + "\"}";
  h += "</script><script>";
  // Placed at the end of the body so that the elements the script looks up already exist. As with
  // the style, nothing may be added around the text.
  h += kScript;
  h += "</script></body></html>";

  // All that is not named here is refused by default-src. connect-src 'self' is what lets the
  // script's uploads through, so a page that loads anything new, such as an image, needs its own
  // entry.
  std::string policy = "default-src 'none'; style-src " + hash_source(kStyle) + "; script-src " +
                       hash_source(kScript) +
                       "; connect-src 'self'; base-uri 'none'; form-action 'none'; "
                       "frame-ancestors 'none'";
  return Page{std::move(h), std::move(policy)};
}

boost::asio::awaitable<net::http::Response> page(SharePtr share, net::http::Request& request) {
  // The check comes before touch(), so a refused request does not touch the share.
  if (!admits(*share, request.param("t"))) co_return not_found();
  share->touch();
  Page p = page_html(*share);
  net::http::Response r = net::http::text(200, std::move(p.html), "text/html; charset=utf-8");
  r.set("content-security-policy", std::move(p.policy));
  secure(r);
  co_return r;
}

}  // namespace korvexa::share
