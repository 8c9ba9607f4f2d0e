/*
 * Answers a browser's request for one shared file, whole or as a single byte range. file() checks
 * the request, opens and measures the file, lets range() choose the bytes, sets the headers and
 * hands the open descriptor to a FileBody. The server then draws the body piece by piece, through
 * piece() or next(), and both report to account(), which moves the position on and counts finished
 * downloads on the share. The length is announced before any byte is read, so a file that shrinks
 * meanwhile has to end in an error.
 */
#include "share/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/mime.hpp"
#include "base/unicode.hpp"
#include "platform/file_tree.hpp"
#include "rt/runtime.hpp"
#include "transfer/chunker.hpp"

namespace korvexa::share {
namespace {

std::string hex_of(std::uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}

std::optional<std::uint64_t> number(std::string_view s) {
  return net::http::parse_u64(s);
}

// The last component of a relative path, "file" when it has none.
std::string save_name(std::string_view relative) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole text is taken.
  // "photos/a.jpg" gives "a.jpg" and "photos/" gives "file".
  std::string_view last = relative.substr(relative.rfind('/') + 1);
  if (last.empty() || last == "." || last == "..") return "file";
  return std::string(last);
}

// Sole owner of a descriptor. A moved-from object holds -1 and closes nothing, so early returns in
// file() close the descriptor and a successful one passes it to the body.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The file from `offset`, `length` bytes, in pieces of at most kChunk, read
// only when the connection asks for the next piece.
class FileBody final : public net::http::Stream {
 public:
  FileBody(Fd fd, std::uint64_t offset, std::uint64_t length, bool to_end, Busy busy)
      : fd_(std::move(fd)),
        offset_(offset),
        left_(length),
        to_end_(to_end),
        busy_(std::move(busy)) {}

  // Sent straight from the file, one piece of at most kChunk at a time.
  [[nodiscard]] bool file_pieces() const override { return true; }

  // A piece is produced when the server asks for it, as a chunk read into
  // memory would be: it counts from then on (the last one as the download).
  Result<net::http::FilePiece> piece() override {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left_, kChunk));
    // Built before account() advances offset_. The descriptor is only lent to the server: this
    // object still owns it and has to live until the piece is sent.
    const net::http::FilePiece p{fd_.fd, offset_, want};
    account(want);
    return p;
  }

  // The same pieces read into memory, for a server that asks for them so.
  boost::asio::awaitable<Result<std::optional<std::string>>> next() override {
    // An empty optional marks the regular end of the body, as distinct from an error.
    if (left_ == 0) co_return std::optional<std::string>();
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left_, kChunk));
    // The job captures plain copies and not this object, so it never touches members that
    // account() changes.
    auto job = [fd = fd_.fd, offset = offset_, want]() -> Result<std::string> {
      std::string piece(want, '\0');
      std::size_t got = 0;
      // pread may return less than asked, so the loop runs until the piece is full. An interrupted
      // call is repeated. Zero bytes means the file is now shorter than it was when measured, and
      // a short piece would break the announced content-length.
      while (got < want) {
        const ssize_t n =
            ::pread(fd, piece.data() + got, want - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(std::strerror(errno));
        if (n == 0) return fail("the file ended early");
        got += static_cast<std::size_t>(n);
      }
      return piece;
    };
    Result<std::string> piece = co_await rt::blocking(std::move(job));
    if (!piece) co_return fail(piece.error());
    account(piece->size());
    co_return std::optional<std::string>(std::move(*piece));
  }

 private:
  // A piece of `n` bytes went out.
  void account(std::size_t n) {
    busy_.share()->touch();
    // Saved before the subtraction because the test below needs it: with 300 bytes left and a
    // piece of 300, the piece is the last one. An empty piece never counts.
    const std::uint64_t before = left_;
    left_ -= std::min<std::uint64_t>(left_, n);
    offset_ += n;
    // The last piece of a response that ends at the end of the file.
    if (n >= before && n > 0 && to_end_) busy_.share()->downloads.fetch_add(1);
  }

  Fd fd_;
  std::uint64_t offset_;
  std::uint64_t left_;
  // True when the response reaches the file's last byte. A range resuming at the middle thus
  // counts as a download once it is finished, while one that stops earlier does not.
  bool to_end_;
  Busy busy_;
};

}  // namespace

// A missing header, another unit or a list of several ranges yields Whole, so the header is
// ignored. A single "bytes=" range that cannot be read or met yields Invalid, which file() answers
// with 416.
Range range(std::optional<std::string_view> header, std::uint64_t size) {
  if (!header || header->empty()) return Whole{};
  for (char c : *header) {
    const auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 32 && u <= 126))) return Whole{};
  }
  std::string_view v = *header;
  if (!v.starts_with("bytes=")) return Whole{};
  v.remove_prefix(6);
  if (v.find(',') != std::string_view::npos) return Whole{};
  const std::size_t dash = v.find('-');
  if (dash == std::string_view::npos) return Invalid{};
  const std::string_view first = v.substr(0, dash);
  const std::string_view last = v.substr(dash + 1);
  const std::uint64_t last_byte = size == 0 ? 0 : size - 1;
  std::uint64_t start = 0, end = 0;
  if (!first.empty()) {
    auto s = number(first);
    if (!s) return Invalid{};
    start = *s;
    if (last.empty()) {
      end = last_byte;
    } else {
      auto e = number(last);
      if (!e) return Invalid{};
      // An end beyond the file is cut back: for 1000 bytes, "bytes=500-4999" gives 500 to 999.
      end = std::min(*e, last_byte);
    }
  } else {
    if (last.empty()) return Invalid{};
    auto n = number(last);
    if (!n) return Invalid{};
    // A suffix counts from the end: for 1000 bytes, "-200" gives 800 to 999, and "-5000" gives the
    // whole file as a range from 0.
    start = *n > size ? 0 : size - *n;
    end = last_byte;
  }
  // This also catches a start beyond the file, since end was cut to the last byte, and the suffix
  // "-0", where start equals size. An empty file can meet no range.
  if (size == 0 || end < start) return Invalid{};
  return Partial{start, end};
}

// Works by decoded character, not by byte, so "é.txt" becomes "_.txt" with one underscore. Quotes
// and backslashes are replaced because they would end or alter the quoted header value.
std::string ascii_name(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    const unicode::Scalar s = unicode::decode(name, i);
    i += s.size;
    const char32_t c = s.value;
    if (c == ' ') {
      out += ' ';
    } else if (c < 32 || c >= 127 || c == '"' || c == '%' || c == ';' || c == '\\') {
      out += '_';
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string encode_name(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : name) {
    // The shift below needs an unsigned value, as a byte above 127 may be negative in a plain
    // char. The two bytes of "é" give "%C3%A9".
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string disposition(std::string_view name) {
  return "attachment; filename=\"" + ascii_name(name) + "\"; filename*=UTF-8''" + encode_name(name);
}

// A size of 1000 and a time of 4096 ms give "3e8-1000" in quotes. A change of either value changes
// the tag, which ends resumption of the older content.
std::string entity_tag(std::uint64_t size, std::int64_t mtime_ms) {
  return "\"" + hex_of(size) + "-" + hex_of(static_cast<std::uint64_t>(mtime_ms)) + "\"";
}

boost::asio::awaitable<net::http::Response> file(SharePtr share, net::http::Request& request) {
  if (!admits(*share, request.param("t"))) co_return not_found();
  share->touch();
  const std::uint64_t i = request.param_u64("i");
  if (i >= share->files.size()) co_return not_found();
  const SharedFile& entry = share->files[i];

  Fd fd(::open(entry.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) co_return not_found();
  struct ::stat st {};
  // Measured on the open descriptor, not on the path, so size and tag belong to the very file that
  // is sent, even if the path is replaced meanwhile.
  if (::fstat(fd.fd, &st) != 0) co_return not_found();
  const platform::FileMeta meta = platform::file_meta(st);
  const std::uint64_t size = meta.size;
  const std::string tag = entity_tag(size, chunker::mtime_ms(meta));

  Range chosen = Whole{};
  const auto if_range = request.field("if-range");
  // With "if-range", the range counts only while the tag still matches. Any other value, a date
  // included, gets the whole file, so a browser does not join parts of two contents.
  if (!if_range || *if_range == tag) chosen = range(request.field("range"), size);
  if (std::holds_alternative<Invalid>(chosen)) {
    net::http::Response r = net::http::text(416, "", "");
    r.set("content-range", "bytes */" + std::to_string(size));
    co_return r;
  }
  std::uint64_t start = 0, length = size;
  unsigned status = 200;
  if (const auto* p = std::get_if<Partial>(&chosen)) {
    start = p->start;
    // Both ends are inclusive, hence the 1: bytes 0 to 499 are 500 bytes.
    length = p->end - p->start + 1;
    status = 206;
  }
  const std::string name = save_name(entry.name);
  net::http::Response r;
  r.status = status;
  r.set("content-length", std::to_string(length));
  r.set("accept-ranges", "bytes");
  r.set("etag", tag);
  r.set("content-type", std::string(mime::from_path(name).value_or("application/octet-stream")));
  r.set("content-disposition", disposition(name));
  if (status == 206)
    r.set("content-range", "bytes " + std::to_string(start) + "-" +
                               std::to_string(start + length - 1) + "/" + std::to_string(size));
  r.body =
      std::make_unique<FileBody>(std::move(fd), start, length, start + length == size, Busy(share));
  secure(r);
  co_return r;
}

}  // namespace korvexa::share
