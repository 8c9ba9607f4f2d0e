// Writes the C++ source of the interface's asset table: every file of the
// built page, Brotli-compressed, with its type and plain size, and the page's
// content security policy with the hashes of any inline script it carries.
//   usage: asset_table_gen DIST_DIR POLICY_FILE OUT_CPP
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  if (!in && !in.eof()) throw std::runtime_error("read " + path.string());
  return out.str();
}

std::string mime_of(const fs::path& path) {
  const std::string ext = path.extension().string();
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".woff2") return "font/woff2";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".json") return "application/json";
  return "application/octet-stream";
}

std::string brotli(const std::string& plain, bool font) {
  std::size_t size = BrotliEncoderMaxCompressedSize(plain.size());
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW,
                             font ? BROTLI_MODE_FONT : BROTLI_MODE_TEXT, plain.size(),
                             reinterpret_cast<const uint8_t*>(plain.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    throw std::runtime_error("brotli failed");
  out.resize(size);
  return out;
}

std::string sha256_source(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char b64[64];
  const int n = EVP_EncodeBlock(b64, digest, sizeof digest);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

// Hashes of the inline scripts of a page (script elements without a source).
std::vector<std::string> inline_script_hashes(const std::string& html) {
  std::vector<std::string> hashes;
  for (std::size_t at = html.find("<script"); at != std::string::npos;
       at = html.find("<script", at + 1)) {
    const std::size_t open_end = html.find('>', at);
    const std::size_t close = html.find("</script>", open_end);
    if (open_end == std::string::npos || close == std::string::npos) break;
    const std::string tag = html.substr(at, open_end - at);
    if (tag.find(" src=") != std::string::npos) continue;
    hashes.push_back(sha256_source(html.substr(open_end + 1, close - open_end - 1)));
  }
  return hashes;
}

// One directive a line; joined with "; ", the hashes added to script-src.
std::string policy_text(const std::string& lines, const std::vector<std::string>& hashes) {
  std::istringstream in(lines);
  std::string line, out;
  while (std::getline(in, line)) {
    line.erase(line.find_last_not_of(" \t\r") + 1);
    if (line.empty()) continue;
    if (line.rfind("script-src", 0) == 0)
      for (const auto& h : hashes)
        line += " " + h;
    out += (out.empty() ? "" : "; ") + line;
  }
  return out;
}

std::string cpp_string(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) try {
  if (argc != 4) {
    std::cerr << "usage: asset_table_gen DIST_DIR POLICY_FILE OUT_CPP\n";
    return 2;
  }
  const fs::path dist = argv[1];
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(dist))
    if (entry.is_regular_file()) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  if (std::find(files.begin(), files.end(), dist / "index.html") == files.end())
    throw std::runtime_error("no index.html in " + dist.string());

  std::ostringstream data, table;
  std::vector<std::string> hashes;
  int n = 0;
  for (const auto& file : files) {
    const std::string plain = read_file(file);
    const std::string key = "/" + fs::relative(file, dist).generic_string();
    if (key == "/index.html") hashes = inline_script_hashes(plain);
    const std::string packed = brotli(plain, file.extension() == ".woff2");
    data << "constexpr unsigned char a" << n << "[] = {";
    for (std::size_t i = 0; i < packed.size(); ++i)
      data << (i % 24 == 0 ? "\n" : "")
           << static_cast<unsigned>(static_cast<unsigned char>(packed[i])) << ",";
    data << "\n};\n";
    table << "    {" << cpp_string(key) << ", " << cpp_string(mime_of(file)) << ", {a" << n
          << ", sizeof a" << n << "}, " << plain.size() << "},\n";
    ++n;
  }

  std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
  out << "// Generated from the built interface; do not edit.\n"
         "#include \"asset_data.hpp\"\n\n"
         "namespace korvexa::assets::data {\nnamespace {\n"
      << data.str() << "}  // namespace\n\n"
      << "const Asset entries[] = {\n"
      << table.str() << "};\n"
      << "const std::size_t entry_count = " << n << ";\n"
      << "const std::string_view policy = " << cpp_string(policy_text(read_file(argv[2]), hashes))
      << ";\n"
      << "}  // namespace korvexa::assets::data\n";
  out.close();
  if (!out) throw std::runtime_error(std::string("write ") + argv[3]);
  return 0;
} catch (const std::exception& e) {
  std::cerr << "asset_table_gen: " << e.what() << "\n";
  return 1;
}
