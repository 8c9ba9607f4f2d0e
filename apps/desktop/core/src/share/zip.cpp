/*
 * Streams the shared folders and files as one uncompressed ZIP64 archive whose exact size is
 * announced before the first byte. all_zip() lists the entries, takes the content-length from
 * archive_length() and gives the writer task one end of a channel, while ZipBody, the response's
 * body, reads the other. On a blocking thread write_archive() reads each file twice, first for the
 * CRC-32 its local header needs, then for the data, and ends with the central directory. The fixed
 * sizes, archive_length() and the bytes written have to agree, or the content-length is wrong.
 */
#include "share/zip.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/clock.hpp"
#include "rt/runtime.hpp"
#include "share/download.hpp"

namespace korvexa::share {
namespace {

constexpr std::size_t kLocalFixed = 30 + 20;    // with its ZIP64 extra field
constexpr std::size_t kCentralFixed = 46 + 28;  // with its ZIP64 extra field
// 56 bytes of ZIP64 end record, 20 of its locator and 22 of the classic end record.
constexpr std::size_t kEndingSize = 98;

// ZIP stores numbers with the low byte first: 0x04034B50 goes out as 50 4B 03 04.
void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}
void put64(std::string& out, std::uint64_t v) {
  put32(out, static_cast<std::uint32_t>(v));
  put32(out, static_cast<std::uint32_t>(v >> 32));
}

// Days since 1970-01-01 to a proleptic Gregorian date.
void civil(std::int64_t days, std::int64_t& y, unsigned& m, unsigned& d) {
  // Shifts the count to start at 0000-03-01, so that a leap day is the last day of its year. Day 0
  // becomes 719468: era 4, day 135080 of the era, year 369 of it, day 306 of that year, which is
  // month 10 counted from March, so January 1; the year 1969 then goes up to 1970.
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd >= 0) ::close(fd);
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Result<Fd> open_source(const std::filesystem::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(std::strerror(errno));
  return Fd(fd);
}

// Reads up to `size` bytes; 0 at the end.
Result<std::size_t> read_some(int fd, char* into, std::size_t size) {
  while (true) {
    const ssize_t n = ::read(fd, into, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(std::strerror(errno));
  }
}

std::uint32_t crc_update(std::uint32_t crc, const char* data, std::size_t n) {
  return static_cast<std::uint32_t>(
      ::crc32_z(crc, reinterpret_cast<const Bytef*>(data), static_cast<z_size_t>(n)));
}

rt::awaitable<bool> send_on_runtime(const ZipSender* tx, ZipItem* item) {
  co_return co_await tx->send(std::move(*item));
}

// Sends from the writer's blocking thread: at once when there is room, else
// waiting for it on the runtime.
bool send_waiting(const ZipSender& tx, ZipItem item) {
  // Relies on a failed try leaving the item in place, as the waiting send below uses it.
  if (tx.try_send_kept(item)) return true;
  if (tx.is_closed()) return false;
  return rt::block_on(send_on_runtime(&tx, &item));
}

// The archive's body: the channel's chunks until it closes, or its error.
class ZipBody final : public net::http::Stream {
 public:
  explicit ZipBody(rt::Receiver<ZipItem> rx) : rx_(std::move(rx)) {}
  boost::asio::awaitable<Result<std::optional<std::string>>> next() override {
    std::optional<ZipItem> item = co_await rx_.recv();
    if (!item) co_return std::optional<std::string>();
    if (!*item) co_return fail(item->error());
    co_return std::optional<std::string>(std::move(**item));
  }
  // The CRC pass of a large file sends nothing for a while; with chunks
  // queued the next one is there at once.
  [[nodiscard]] bool may_stall() const override { return rx_.size() == 0; }

 private:
  rt::Receiver<ZipItem> rx_;
};

Result<> write_archive(const std::vector<ZipEntry>& entries, const ZipSender& tx, Share& share) {
  std::uint64_t offset = 0;
  std::string central;
  const auto closed = [] { return fail("closed"); };
  // The CRC pass's buffer, made once: clearing 256 KiB for each of many
  // small files cost more than reading them.
  std::string buffer;
  for (const ZipEntry& e : entries) {
    std::uint32_t crc = 0;
    Fd data;
    if (e.source) {
      if (buffer.empty()) buffer.resize(kChunk);
      Fd first = KX_TRY(open_source(*e.source));
      std::uint64_t total = 0;
      while (true) {
        const std::size_t n = KX_TRY(read_some(first.fd, buffer.data(), buffer.size()));
        if (n == 0) break;
        crc = crc_update(crc, buffer.data(), n);
        total += n;
        // Probe after every read, so an abandoned download stops within one.
        if (!push_chunk(tx, share, {})) return closed();
      }
      // The content-length was computed from the scan's size, so a file that grew or shrank since
      // then stops the archive before its header goes out.
      if (total != e.size) return fail("changed");
      data = KX_TRY(open_source(*e.source));
    }
    // offset still points at this entry's local header here and moves on only afterwards: for
    // "a.txt" of 100 bytes at offset 0, the header takes 55 bytes and the next entry starts at
    // 155.
    central += header(e, crc, true, offset);
    std::string local = header(e, crc, false, 0);
    offset += local.size() + e.size;
    if (!push_chunk(tx, share, std::move(local))) return closed();
    if (!e.source) continue;
    // The data pass computes the CRC-32 again: a file rewritten between the
    // passes with its size unchanged would otherwise go out under the first
    // pass's CRC, a corrupt archive counted as a download.
    std::uint32_t again = 0;
    for (std::uint64_t left = e.size; left > 0;) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunk));
      std::string piece(want, '\0');
      std::size_t got = 0;
      while (got < want) {
        const std::size_t n = KX_TRY(read_some(data.fd, piece.data() + got, want - got));
        if (n == 0) return fail("failed to fill whole buffer");
        got += n;
      }
      again = crc_update(again, piece.data(), piece.size());
      if (!push_chunk(tx, share, std::move(piece))) return closed();
      left -= want;
    }
    // The data is out by now, but without the central directory the body stays short of its
    // content-length, so the browser can tell that the download failed.
    if (again != crc) return fail("changed");
  }
  central += ending(entries.size(), central.size(), offset);
  if (!push_chunk(tx, share, std::move(central))) return closed();
  return Result<>();
}

// The writer on the blocking pool, as a task nobody waits for.
rt::awaitable<void> run_writer(std::vector<ZipEntry> entries, ZipSender tx, Busy busy) {
  // The references stay valid because the coroutine frame holds all three while the job is
  // awaited. zip_task takes busy by value, so the request stops counting as active when the writer
  // is done.
  auto job = [&entries, &tx, &busy] {
    zip_task(std::move(entries), std::move(tx), std::move(busy));
  };
  co_await rt::blocking(std::move(job));
}

}  // namespace

std::pair<std::uint16_t, std::uint16_t> dos_time(std::int64_t mtime_ms) {
  std::int64_t secs = mtime_ms / 1000;
  if (mtime_ms % 1000 < 0) --secs;  // floor
  // 1980-01-01 00:00 UTC, the earliest date the format holds; it gives time 0 and date 33, which
  // is month 1 times 32 plus day 1.
  secs = std::max<std::int64_t>(secs, 315532800);
  const std::int64_t days = secs / 86400;
  const std::int64_t sod = secs % 86400;
  std::int64_t y = 0;
  unsigned m = 0, d = 0;
  civil(days, y, m, d);
  const auto hour = static_cast<unsigned>(sod / 3600);
  const auto minute = static_cast<unsigned>((sod / 60) % 60);
  const auto second = static_cast<unsigned>(sod % 60);
  // Seconds are kept in steps of two: 13:45:30 becomes 26624 + 1440 + 15 = 28079. The year below
  // has 7 bits, hence its cap at 2107, 127 years after 1980.
  const auto time = static_cast<std::uint16_t>(hour * 2048 + minute * 32 + second / 2);
  const auto date =
      static_cast<std::uint16_t>((std::min<std::int64_t>(y, 2107) - 1980) * 512 + m * 32 + d);
  return {time, date};
}

std::string header(const ZipEntry& e, std::uint32_t crc, bool central, std::uint64_t offset) {
  const auto [time, date] = dos_time(e.mtime);
  const auto name_len = static_cast<std::uint32_t>(e.name.size());
  std::string out;
  out.reserve((central ? kCentralFixed : kLocalFixed) + e.name.size());
  if (central) {
    put32(out, 0x02014B50);
    put16(out, 0x032D);
  } else {
    put32(out, 0x04034B50);
  }
  put16(out, 45);
  // The flag for UTF-8 names. The method after it is 0, stored, which is what lets the archive's
  // length be computed in advance.
  put16(out, 0x0800);
  put16(out, 0);
  put16(out, time);
  put16(out, date);
  put32(out, crc);
  // All ones send the reader to the ZIP64 extra field for the real sizes. Small files use it too,
  // so that a header's length depends on nothing but its kind and the name.
  put32(out, 0xFFFFFFFF);
  put32(out, 0xFFFFFFFF);
  put16(out, name_len);
  put16(out, central ? 28 : 20);
  if (central) {
    put16(out, 0);  // comment
    put16(out, 0);  // disk
    put16(out, 0);  // internal attributes
    // The upper half is the Unix mode, 0100644 for a file and 040755 for a folder; the folder's
    // low byte 0x10 is the DOS directory bit.
    put32(out, e.source ? 0x81A40000 : 0x41ED0010);
    put32(out, 0xFFFFFFFF);
  }
  out += e.name;
  put16(out, 0x0001);
  put16(out, central ? 24 : 16);
  put64(out, e.size);
  put64(out, e.size);
  if (central) put64(out, offset);
  return out;
}

std::string ending(std::uint64_t entries, std::uint64_t cd_size, std::uint64_t cd_offset) {
  std::string out;
  out.reserve(kEndingSize);
  put32(out, 0x06064B50);
  // The record's length without its first 12 bytes, the signature and this field: 56 - 12.
  put64(out, 44);
  put16(out, 45);
  put16(out, 45);
  put32(out, 0);
  put32(out, 0);
  put64(out, entries);
  put64(out, entries);
  put64(out, cd_size);
  put64(out, cd_offset);
  put32(out, 0x07064B50);
  put32(out, 0);
  put64(out, cd_offset + cd_size);
  put32(out, 1);
  put32(out, 0x06054B50);
  put16(out, 0);
  put16(out, 0);
  put16(out, 0xFFFF);
  put16(out, 0xFFFF);
  put32(out, 0xFFFFFFFF);
  put32(out, 0xFFFFFFFF);
  put16(out, 0);
  return out;
}

std::vector<ZipEntry> zip_entries(const Share& share) {
  std::vector<ZipEntry> out;
  out.reserve(share.dirs.size() + share.files.size());
  // The trailing slash marks a folder entry. The share keeps only a folder's path, so the entry
  // gets the current time.
  for (const std::string& d : share.dirs)
    out.push_back(ZipEntry{d + "/", std::nullopt, 0, now_ms()});
  for (const SharedFile& f : share.files)
    out.push_back(ZipEntry{f.name, f.path, f.size, f.mtime});
  return out;
}

std::uint64_t archive_length(std::span<const ZipEntry> entries) {
  // For one file "a.txt" of 100 bytes: 98 + 50 + 74 + 10 + 100 = 332. The name counts twice, once
  // in each header.
  std::uint64_t n = kEndingSize;
  for (const ZipEntry& e : entries)
    n += kLocalFixed + kCentralFixed + 2 * e.name.size() + e.size;
  return n;
}

bool push_chunk(const ZipSender& tx, Share& share, std::string chunk) {
  // An empty chunk is a probe: it asks whether the receiving end is still there, sends nothing and
  // leaves last_activity alone.
  if (chunk.empty()) return !tx.is_closed();
  share.touch();
  return send_waiting(tx, ZipItem(std::move(chunk)));
}

void zip_task(std::vector<ZipEntry> entries, ZipSender tx, Busy busy) {
  Result<> r = write_archive(entries, tx, *busy.share());
  if (r) {
    busy.share()->downloads.fetch_add(1);
  } else {
    // The error waits for room like a chunk; dropped when nobody listens.
    (void)send_waiting(tx, ZipItem(fail(r.error())));
  }
}

boost::asio::awaitable<net::http::Response> all_zip(SharePtr share, net::http::Request& request) {
  if (!admits(*share, request.param("t"))) co_return not_found();
  share->touch();
  if (share->files.empty()) co_return not_found();
  std::vector<ZipEntry> entries = zip_entries(*share);
  const std::uint64_t length = archive_length(entries);
  auto [tx, rx] = rt::channel<ZipItem>(kZipQueue);
  // Counts the request from here and travels with the writer, so the share stays active after this
  // function has returned its response.
  Busy busy(share);
  net::http::Response r;
  r.status = 200;
  r.set("content-type", "application/zip");
  r.set("content-length", std::to_string(length));
  r.set("content-disposition", disposition(share->name + ".zip"));
  secure(r);
  r.body = std::make_unique<ZipBody>(std::move(rx));
  rt::spawn(run_writer(std::move(entries), std::move(tx), std::move(busy)));
  co_return r;
}

}  // namespace korvexa::share
