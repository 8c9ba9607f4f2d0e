/*
 * Looks up MIME types by file extension, ignoring ASCII case, in a table fixed at compile time.
 * The rows stay grouped by kind, while kOrder holds their indexes in extension order, and a
 * static_assert checks the table during the build. A path goes through extension to cut out the
 * suffix, then from_extension, then find, which searches kOrder by halves. The MIME types returned
 * are views of static data, whereas the result of extension is a view into the caller's own path.
 * Nothing is modified at run time, so the lookups need no lock.
 */
#include "base/mime.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

namespace korvexa::mime {
namespace {

// One row of the table. A new row can go anywhere in its group, since the lookup order is computed
// separately.
struct Entry {
  std::string_view ext;                   // lower case
  // Fill the slots from the front without gaps: all_from_extension stops counting at the first
  // empty one. Slots left out of the initializer become empty views, and a fourth type would not
  // compile.
  std::array<std::string_view, 3> types;  // the first is preferred; unused slots are empty
};

// Grouped by kind for reading; sorted at compile time for lookup.
constexpr Entry kEntries[] = {
    // plain and structured text
    {"txt", {"text/plain"}},
    {"text", {"text/plain"}},
    {"log", {"text/plain"}},
    {"conf", {"text/plain"}},
    {"cfg", {"text/plain"}},
    {"ini", {"text/plain"}},
    {"nfo", {"text/plain"}},
    {"md", {"text/markdown"}},
    {"markdown", {"text/markdown"}},
    {"rst", {"text/x-rst"}},
    {"csv", {"text/csv"}},
    {"tsv", {"text/tab-separated-values"}},
    {"html", {"text/html"}},
    {"htm", {"text/html"}},
    {"shtml", {"text/html"}},
    {"xhtml", {"application/xhtml+xml"}},
    {"css", {"text/css"}},
    {"js", {"text/javascript", "application/javascript"}},
    {"mjs", {"text/javascript", "application/javascript"}},
    {"cjs", {"text/javascript", "application/javascript"}},
    {"jsx", {"text/jsx"}},
    {"json", {"application/json"}},
    {"jsonld", {"application/ld+json"}},
    {"ndjson", {"application/x-ndjson"}},
    {"webmanifest", {"application/manifest+json"}},
    {"xml", {"application/xml", "text/xml"}},
    {"xsd", {"application/xml"}},
    {"xsl", {"application/xslt+xml", "application/xml"}},
    {"xslt", {"application/xslt+xml"}},
    {"dtd", {"application/xml-dtd"}},
    {"yaml", {"application/yaml", "text/yaml"}},
    {"yml", {"application/yaml", "text/yaml"}},
    {"toml", {"application/toml"}},
    {"rtf", {"application/rtf", "text/rtf"}},
    {"tex", {"application/x-tex"}},
    {"latex", {"application/x-latex"}},
    {"bib", {"text/x-bibtex"}},
    {"ics", {"text/calendar"}},
    {"ifb", {"text/calendar"}},
    {"vcf", {"text/vcard", "text/x-vcard"}},
    {"vcard", {"text/vcard"}},
    {"srt", {"application/x-subrip"}},
    {"vtt", {"text/vtt"}},
    {"ass", {"text/x-ssa"}},
    {"ssa", {"text/x-ssa"}},
    {"diff", {"text/x-diff"}},
    {"patch", {"text/x-diff"}},
    {"sgml", {"text/sgml"}},
    {"rss", {"application/rss+xml"}},
    {"atom", {"application/atom+xml"}},
    {"opml", {"text/x-opml"}},
    {"gpx", {"application/gpx+xml"}},
    {"kml", {"application/vnd.google-earth.kml+xml"}},
    {"kmz", {"application/vnd.google-earth.kmz"}},
    {"geojson", {"application/geo+json"}},
    {"ipynb", {"application/x-ipynb+json"}},
    {"plist", {"application/x-plist"}},
    {"desktop", {"application/x-desktop"}},

    // source code
    {"c", {"text/x-c"}},
    {"h", {"text/x-c"}},
    {"cc", {"text/x-c++src"}},
    {"cpp", {"text/x-c++src"}},
    {"cxx", {"text/x-c++src"}},
    {"hh", {"text/x-c++hdr"}},
    {"hpp", {"text/x-c++hdr"}},
    {"hxx", {"text/x-c++hdr"}},
    {"m", {"text/x-objcsrc"}},
    {"mm", {"text/x-objc++src"}},
    {"cs", {"text/x-csharp"}},
    {"java", {"text/x-java-source"}},
    {"kt", {"text/x-kotlin"}},
    {"kts", {"text/x-kotlin"}},
    {"scala", {"text/x-scala"}},
    {"groovy", {"text/x-groovy"}},
    {"gradle", {"text/x-groovy"}},
    {"py", {"text/x-python"}},
    {"pyw", {"text/x-python"}},
    {"rb", {"text/x-ruby"}},
    {"go", {"text/x-go"}},
    {"rs", {"text/rust"}},
    {"swift", {"text/x-swift"}},
    {"dart", {"application/vnd.dart"}},
    {"php", {"application/x-httpd-php"}},
    {"pl", {"text/x-perl"}},
    {"pm", {"text/x-perl"}},
    {"lua", {"text/x-lua"}},
    {"r", {"text/x-r"}},
    {"hs", {"text/x-haskell"}},
    {"coffee", {"text/coffeescript"}},
    {"sh", {"application/x-sh", "text/x-shellscript"}},
    {"bash", {"application/x-sh", "text/x-shellscript"}},
    {"zsh", {"text/x-shellscript"}},
    {"csh", {"application/x-csh"}},
    {"ps1", {"text/x-powershell"}},
    {"bat", {"application/x-bat"}},
    {"cmd", {"application/x-bat"}},
    {"sql", {"application/sql"}},
    {"asm", {"text/x-asm"}},
    {"s", {"text/x-asm"}},
    {"f", {"text/x-fortran"}},
    {"f90", {"text/x-fortran"}},
    {"for", {"text/x-fortran"}},
    {"pas", {"text/x-pascal"}},
    {"vue", {"text/x-vue"}},

    // images
    {"png", {"image/png"}},
    {"apng", {"image/apng"}},
    {"jpg", {"image/jpeg"}},
    {"jpeg", {"image/jpeg"}},
    {"jpe", {"image/jpeg"}},
    {"jfif", {"image/jpeg"}},
    {"gif", {"image/gif"}},
    {"bmp", {"image/bmp", "image/x-ms-bmp"}},
    {"dib", {"image/bmp"}},
    {"webp", {"image/webp"}},
    {"svg", {"image/svg+xml"}},
    {"svgz", {"image/svg+xml"}},
    {"ico", {"image/x-icon", "image/vnd.microsoft.icon"}},
    {"cur", {"image/x-icon"}},
    {"icns", {"image/x-icns"}},
    {"tif", {"image/tiff"}},
    {"tiff", {"image/tiff"}},
    {"heic", {"image/heic"}},
    {"heif", {"image/heif"}},
    {"avif", {"image/avif"}},
    {"jxl", {"image/jxl"}},
    {"jp2", {"image/jp2"}},
    {"j2k", {"image/jp2"}},
    {"jpx", {"image/jpx"}},
    {"psd", {"image/vnd.adobe.photoshop"}},
    {"xcf", {"image/x-xcf"}},
    {"tga", {"image/x-tga"}},
    {"pcx", {"image/x-pcx"}},
    {"ppm", {"image/x-portable-pixmap"}},
    {"pgm", {"image/x-portable-graymap"}},
    {"pbm", {"image/x-portable-bitmap"}},
    {"pnm", {"image/x-portable-anymap"}},
    {"xbm", {"image/x-xbitmap"}},
    {"xpm", {"image/x-xpixmap"}},
    {"hdr", {"image/vnd.radiance"}},
    {"exr", {"image/x-exr"}},
    {"djvu", {"image/vnd.djvu"}},
    {"djv", {"image/vnd.djvu"}},
    {"wbmp", {"image/vnd.wap.wbmp"}},
    {"emf", {"image/emf"}},
    {"wmf", {"image/wmf"}},
    {"dwg", {"image/vnd.dwg"}},
    {"dxf", {"image/vnd.dxf"}},
    {"fits", {"image/fits"}},
    {"ai", {"application/postscript"}},
    {"eps", {"application/postscript"}},
    {"ps", {"application/postscript"}},
    // camera raw
    {"dng", {"image/x-adobe-dng"}},
    {"cr2", {"image/x-canon-cr2"}},
    {"cr3", {"image/x-canon-cr3"}},
    {"crw", {"image/x-canon-crw"}},
    {"nef", {"image/x-nikon-nef"}},
    {"nrw", {"image/x-nikon-nrw"}},
    {"arw", {"image/x-sony-arw"}},
    {"orf", {"image/x-olympus-orf"}},
    {"raf", {"image/x-fuji-raf"}},
    {"rw2", {"image/x-panasonic-rw2"}},
    {"pef", {"image/x-pentax-pef"}},
    {"srw", {"image/x-samsung-srw"}},

    // audio
    {"mp3", {"audio/mpeg"}},
    {"mp2", {"audio/mpeg"}},
    {"mpga", {"audio/mpeg"}},
    {"m4a", {"audio/mp4", "audio/x-m4a"}},
    {"m4b", {"audio/mp4"}},
    {"aac", {"audio/aac", "audio/x-aac"}},
    {"wav", {"audio/wav", "audio/x-wav"}},
    {"flac", {"audio/flac", "audio/x-flac"}},
    {"ogg", {"audio/ogg"}},
    {"oga", {"audio/ogg"}},
    {"opus", {"audio/ogg", "audio/opus"}},
    {"spx", {"audio/ogg"}},
    {"weba", {"audio/webm"}},
    {"mid", {"audio/midi", "audio/x-midi"}},
    {"midi", {"audio/midi", "audio/x-midi"}},
    {"kar", {"audio/midi"}},
    {"aif", {"audio/aiff", "audio/x-aiff"}},
    {"aiff", {"audio/aiff", "audio/x-aiff"}},
    {"aifc", {"audio/aiff", "audio/x-aiff"}},
    {"amr", {"audio/amr"}},
    {"awb", {"audio/amr-wb"}},
    {"wma", {"audio/x-ms-wma"}},
    {"ra", {"audio/x-realaudio", "audio/x-pn-realaudio"}},
    {"ram", {"audio/x-pn-realaudio"}},
    {"ape", {"audio/x-ape"}},
    {"wv", {"audio/x-wavpack"}},
    {"mka", {"audio/x-matroska"}},
    {"m3u", {"audio/x-mpegurl"}},
    {"pls", {"audio/x-scpls"}},
    {"caf", {"audio/x-caf"}},
    {"au", {"audio/basic"}},
    {"snd", {"audio/basic"}},
    {"ac3", {"audio/ac3"}},
    {"dts", {"audio/vnd.dts"}},
    {"xm", {"audio/xm"}},
    {"mod", {"audio/x-mod"}},
    {"s3m", {"audio/s3m"}},

    // video
    {"mp4", {"video/mp4"}},
    {"mp4v", {"video/mp4"}},
    {"mpg4", {"video/mp4"}},
    {"f4v", {"video/mp4"}},
    {"m4v", {"video/x-m4v", "video/mp4"}},
    {"mov", {"video/quicktime"}},
    {"qt", {"video/quicktime"}},
    {"avi", {"video/x-msvideo", "video/avi"}},
    {"wmv", {"video/x-ms-wmv"}},
    {"asf", {"video/x-ms-asf"}},
    {"mkv", {"video/x-matroska"}},
    {"mk3d", {"video/x-matroska"}},
    {"webm", {"video/webm"}},
    {"flv", {"video/x-flv"}},
    {"mpeg", {"video/mpeg"}},
    {"mpg", {"video/mpeg"}},
    {"mpe", {"video/mpeg"}},
    {"m1v", {"video/mpeg"}},
    {"m2v", {"video/mpeg"}},
    {"ogv", {"video/ogg"}},
    {"3gp", {"video/3gpp", "audio/3gpp"}},
    {"3g2", {"video/3gpp2", "audio/3gpp2"}},
    {"ts", {"video/mp2t"}},
    {"m2ts", {"video/mp2t"}},
    {"mts", {"video/mp2t"}},
    {"vob", {"video/x-ms-vob"}},
    {"divx", {"video/divx"}},
    {"h264", {"video/h264"}},
    {"rm", {"application/vnd.rn-realmedia"}},
    {"rmvb", {"application/vnd.rn-realmedia-vbr"}},
    {"mxf", {"application/mxf"}},
    {"m3u8", {"application/vnd.apple.mpegurl", "audio/x-mpegurl"}},

    // archives, packages and disk images
    {"zip", {"application/zip", "application/x-zip-compressed"}},
    {"7z", {"application/x-7z-compressed"}},
    {"rar", {"application/vnd.rar", "application/x-rar-compressed"}},
    {"tar", {"application/x-tar"}},
    {"gz", {"application/gzip", "application/x-gzip"}},
    {"tgz", {"application/gzip", "application/x-gzip"}},
    {"bz2", {"application/x-bzip2"}},
    {"tbz2", {"application/x-bzip2"}},
    {"bz", {"application/x-bzip"}},
    {"xz", {"application/x-xz"}},
    {"txz", {"application/x-xz"}},
    {"zst", {"application/zstd"}},
    {"lz", {"application/x-lzip"}},
    {"lzma", {"application/x-lzma"}},
    {"lz4", {"application/x-lz4"}},
    {"z", {"application/x-compress"}},
    {"cab", {"application/vnd.ms-cab-compressed"}},
    {"cpio", {"application/x-cpio"}},
    {"arj", {"application/x-arj"}},
    {"sit", {"application/x-stuffit"}},
    {"sitx", {"application/x-stuffitx"}},
    {"iso", {"application/x-iso9660-image"}},
    {"dmg", {"application/x-apple-diskimage"}},
    {"jar", {"application/java-archive"}},
    {"war", {"application/java-archive"}},
    {"ear", {"application/java-archive"}},
    {"apk", {"application/vnd.android.package-archive"}},
    {"deb", {"application/vnd.debian.binary-package", "application/x-debian-package"}},
    {"rpm", {"application/x-rpm"}},
    {"msi", {"application/x-msi"}},
    {"exe", {"application/vnd.microsoft.portable-executable", "application/x-msdownload"}},
    {"dll", {"application/x-msdownload"}},
    {"appimage", {"application/vnd.appimage"}},
    {"flatpak", {"application/vnd.flatpak"}},
    {"snap", {"application/vnd.snap"}},
    {"xpi", {"application/x-xpinstall"}},
    {"crx", {"application/x-chrome-extension"}},
    {"torrent", {"application/x-bittorrent"}},

    // documents and e-books
    {"pdf", {"application/pdf"}},
    {"doc", {"application/msword"}},
    {"dot", {"application/msword"}},
    {"docx", {"application/vnd.openxmlformats-officedocument.wordprocessingml.document"}},
    {"dotx", {"application/vnd.openxmlformats-officedocument.wordprocessingml.template"}},
    {"docm", {"application/vnd.ms-word.document.macroenabled.12"}},
    {"xls", {"application/vnd.ms-excel"}},
    {"xlt", {"application/vnd.ms-excel"}},
    {"xlsx", {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"}},
    {"xltx", {"application/vnd.openxmlformats-officedocument.spreadsheetml.template"}},
    {"xlsm", {"application/vnd.ms-excel.sheet.macroenabled.12"}},
    {"xlsb", {"application/vnd.ms-excel.sheet.binary.macroenabled.12"}},
    {"ppt", {"application/vnd.ms-powerpoint"}},
    {"pps", {"application/vnd.ms-powerpoint"}},
    {"pot", {"application/vnd.ms-powerpoint"}},
    {"pptx", {"application/vnd.openxmlformats-officedocument.presentationml.presentation"}},
    {"ppsx", {"application/vnd.openxmlformats-officedocument.presentationml.slideshow"}},
    {"potx", {"application/vnd.openxmlformats-officedocument.presentationml.template"}},
    {"pptm", {"application/vnd.ms-powerpoint.presentation.macroenabled.12"}},
    {"odt", {"application/vnd.oasis.opendocument.text"}},
    {"ott", {"application/vnd.oasis.opendocument.text-template"}},
    {"ods", {"application/vnd.oasis.opendocument.spreadsheet"}},
    {"ots", {"application/vnd.oasis.opendocument.spreadsheet-template"}},
    {"odp", {"application/vnd.oasis.opendocument.presentation"}},
    {"otp", {"application/vnd.oasis.opendocument.presentation-template"}},
    {"odg", {"application/vnd.oasis.opendocument.graphics"}},
    {"odf", {"application/vnd.oasis.opendocument.formula"}},
    {"odb", {"application/vnd.oasis.opendocument.database"}},
    {"pages", {"application/vnd.apple.pages"}},
    {"numbers", {"application/vnd.apple.numbers"}},
    {"key", {"application/vnd.apple.keynote"}},
    {"epub", {"application/epub+zip"}},
    {"mobi", {"application/x-mobipocket-ebook"}},
    {"azw", {"application/vnd.amazon.ebook"}},
    {"azw3", {"application/vnd.amazon.mobi8-ebook"}},
    {"fb2", {"application/x-fictionbook+xml"}},
    {"cbz", {"application/vnd.comicbook+zip"}},
    {"cbr", {"application/vnd.comicbook-rar"}},
    {"xps", {"application/vnd.ms-xpsdocument", "application/oxps"}},
    {"oxps", {"application/oxps"}},
    {"chm", {"application/vnd.ms-htmlhelp"}},
    {"one", {"application/onenote"}},
    {"vsd", {"application/vnd.visio"}},
    {"vsdx", {"application/vnd.ms-visio.drawing"}},
    {"mpp", {"application/vnd.ms-project"}},
    {"pub", {"application/x-mspublisher"}},
    {"wpd", {"application/vnd.wordperfect"}},
    {"abw", {"application/x-abiword"}},
    {"eml", {"message/rfc822"}},
    {"mht", {"multipart/related", "message/rfc822"}},
    {"mhtml", {"multipart/related", "message/rfc822"}},
    {"msg", {"application/vnd.ms-outlook"}},
    {"mbox", {"application/mbox"}},

    // fonts
    {"ttf", {"font/ttf", "application/x-font-ttf"}},
    {"otf", {"font/otf", "application/x-font-otf"}},
    {"woff", {"font/woff"}},
    {"woff2", {"font/woff2"}},
    {"ttc", {"font/collection"}},
    {"eot", {"application/vnd.ms-fontobject"}},
    {"pfb", {"application/x-font-type1"}},
    {"pfa", {"application/x-font-type1"}},

    // binaries, data, models, keys
    {"bin", {"application/octet-stream"}},
    {"so", {"application/x-sharedlib"}},
    {"class", {"application/java-vm"}},
    {"wasm", {"application/wasm"}},
    {"swf", {"application/x-shockwave-flash"}},
    {"sqlite", {"application/vnd.sqlite3", "application/x-sqlite3"}},
    {"sqlite3", {"application/vnd.sqlite3", "application/x-sqlite3"}},
    {"mdb", {"application/x-msaccess"}},
    {"parquet", {"application/vnd.apache.parquet"}},
    {"h5", {"application/x-hdf5"}},
    {"hdf5", {"application/x-hdf5"}},
    {"nc", {"application/x-netcdf"}},
    {"dcm", {"application/dicom"}},
    {"gltf", {"model/gltf+json"}},
    {"glb", {"model/gltf-binary"}},
    {"obj", {"model/obj"}},
    {"stl", {"model/stl", "application/sla"}},
    {"3mf", {"model/3mf"}},
    {"dae", {"model/vnd.collada+xml"}},
    {"usdz", {"model/vnd.usdz+zip"}},
    {"blend", {"application/x-blender"}},
    {"pem", {"application/x-pem-file"}},
    {"crt", {"application/x-x509-ca-cert"}},
    {"der", {"application/x-x509-ca-cert"}},
    {"cer", {"application/pkix-cert"}},
    {"p12", {"application/x-pkcs12"}},
    {"pfx", {"application/x-pkcs12"}},
    {"p7b", {"application/x-pkcs7-certificates"}},
    {"asc", {"application/pgp-signature", "application/pgp-keys"}},
    {"sig", {"application/pgp-signature"}},
    {"gpg", {"application/pgp-encrypted"}},
    {"pgp", {"application/pgp-encrypted"}},
    {"lnk", {"application/x-ms-shortcut"}},
};

// Derived from the table, so adding or removing a row resizes kOrder and adjusts the checks with
// it.
constexpr std::size_t kCount = std::size(kEntries);

// Rejects only the letters A to Z and the empty string; digits are fine, so "7z" and "3gp" pass.
constexpr bool ascii_lower(std::string_view s) {
  for (char c : s)
    if (c >= 'A' && c <= 'Z') return false;
  return !s.empty();
}

// Indexes of kEntries in extension order.
constexpr std::array<std::size_t, kCount> kOrder = [] {
  std::array<std::size_t, kCount> idx{};
  // Starts as the identity permutation, 0, 1, 2 and so on, so that each row is present exactly
  // once before the sort rearranges the indexes.
  for (std::size_t i = 0; i < kCount; ++i)
    idx[i] = i;
  // Sorts indexes instead of rows, which leaves kEntries in its readable grouping. Digits come
  // before letters, so the order begins "3g2", "3gp", "3mf", "7z", "aac". std::sort does not keep
  // equal elements in order, but that has no effect because table_is_sound rejects duplicates.
  std::sort(idx.begin(), idx.end(),
            [](std::size_t a, std::size_t b) { return kEntries[a].ext < kEntries[b].ext; });
  return idx;
}();

// Checks what the lookup relies on. It walks the rows in kOrder's order, which puts equal
// extensions next to each other, so one comparison with the previous row is enough to find a
// duplicate.
constexpr bool table_is_sound() {
  for (std::size_t i = 0; i < kCount; ++i) {
    const Entry& e = kEntries[kOrder[i]];
    // An upper-case letter in the table could never match, because the search key is folded to
    // lower case and the table side is not. A row without a first type would make from_extension
    // return an empty view as if it were a result.
    if (!ascii_lower(e.ext) || e.types[0].empty()) return false;
    // The `i > 0` test must come first, as `i - 1` would wrap around for the first row.
    if (i > 0 && kEntries[kOrder[i - 1]].ext == e.ext) return false;  // each extension once
  }
  return true;
}
// Evaluated by the compiler, so a bad row stops the build and costs nothing at run time.
static_assert(table_is_sound(), "MIME table: lower-case extensions, each once, with a type");

// Maps A to Z only, independent of the locale: 'G' is 71, and 71 - 65 + 97 gives 103, which is
// 'g'. Other bytes, including those of UTF-8 sequences, pass through unchanged.
constexpr char fold(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Compares `key` folded to lower case against a lower-case extension.
int compare_folded(std::string_view key, std::string_view ext) noexcept {
  // Only the common length is compared byte by byte; a difference in length is settled after the
  // loop.
  std::size_t n = std::min(key.size(), ext.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Compared as unsigned because plain char may be signed, which would put bytes above 127
    // before ASCII. string_view's own `<`, used to sort kOrder, also ranks them as unsigned, and
    // the binary search needs both orders to agree.
    auto a = static_cast<unsigned char>(fold(key[i]));
    auto b = static_cast<unsigned char>(ext[i]);
    if (a != b) return a < b ? -1 : 1;
  }
  // With the common part equal, the shorter string comes first: "JP" against "jpg" gives -1, "JPG"
  // against "jpg" gives 0, and "jpgx" against "jpg" gives 1.
  return key.size() < ext.size() ? -1 : key.size() > ext.size() ? 1 : 0;
}

// Expects the extension without its dot: ".png" matches no row. Returns null for an unknown or
// empty extension, otherwise a pointer into the constant table, which stays valid for the whole
// run.
const Entry* find(std::string_view ext) noexcept {
  // lower_bound wants to know whether a row sorts before the key. compare_folded takes the key
  // first, so the question is turned round: the row is smaller when the key compares greater. The
  // result is the first row not below the key, which for "JPG" is "jpg" itself.
  auto it = std::lower_bound(
      kOrder.begin(), kOrder.end(), ext,
      [](std::size_t i, std::string_view key) { return compare_folded(key, kEntries[i].ext) > 0; });
  // The position found is only where the key would belong, so equality is still to be checked:
  // "jpz" lands on "js" and is refused. The end test has to run first, because a key such as "zzz"
  // sorts after the last row and leaves nothing to dereference.
  if (it == kOrder.end() || compare_folded(ext, kEntries[*it].ext) != 0) return nullptr;
  return &kEntries[*it];
}

}  // namespace

// Gives the preferred type only, so "MJS" yields "text/javascript" and leaves out the alternative
// "application/javascript".
std::optional<std::string_view> from_extension(std::string_view ext) noexcept {
  const Entry* e = find(ext);
  if (e == nullptr) return std::nullopt;
  // Not empty for any row, as table_is_sound requires a first type.
  return e->types[0];
}

// The preferred type comes first in the span. An unknown extension gives an empty span, while a
// known one gives between one and three types.
std::span<const std::string_view> all_from_extension(std::string_view ext) noexcept {
  const Entry* e = find(ext);
  if (e == nullptr) return {};
  std::size_t n = 0;
  // Counts the filled slots: one for "png", two for "js". The bounds test comes before the read so
  // that a row using all three slots ends the loop at 3 without reading past the array.
  while (n < e->types.size() && !e->types[n].empty())
    ++n;
  // Points straight into the table without copying, so the span stays usable after the call and
  // the empty slots are left out.
  return std::span(e->types.data(), n);
}

// Returns the part after the last dot of the final path component, without the dot and in its
// original case; "PHOTO.JPG" gives "JPG", and folding is left to the lookup. The view refers to
// the caller's characters and must not outlive them.
std::optional<std::string_view> extension(std::string_view path) noexcept {
  // Trailing slashes go first, otherwise the last component of "a/b.txt/" would be empty instead
  // of "b.txt". A path made only of slashes becomes empty and ends up with no extension.
  while (!path.empty() && path.back() == '/')
    path.remove_suffix(1);
  // Only '/' separates components; a backslash counts as part of the name. Cutting to the last
  // component also keeps a dot in a directory name out of the search: "v1.2/README" has no
  // extension.
  std::string_view name = path.substr(path.rfind('/') + 1);  // npos + 1 == 0
  if (name == "..") return std::nullopt;
  // The last dot decides, so "archive.tar.gz" gives "gz" and not "tar.gz".
  std::size_t dot = name.rfind('.');
  // Three names have no extension: one without a dot ("Makefile"), one whose last dot is the first
  // character (".bashrc"), and one that ends in a dot ("file."). A hidden file with a further dot
  // still has one: ".config.json" has its last dot at index 7 and gives "json".
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
  return name.substr(dot + 1);
}

// Joins the two steps, so "pics/Photo.JPG" becomes "JPG" and then "image/jpeg". An empty result
// covers both a path without an extension and one whose extension is not in the table; call
// extension separately where the difference matters.
std::optional<std::string_view> from_path(std::string_view path) noexcept {
  auto ext = extension(path);
  // Has to come before the dereference below, which is undefined on an empty optional.
  if (!ext) return std::nullopt;
  return from_extension(*ext);
}

}  // namespace korvexa::mime
