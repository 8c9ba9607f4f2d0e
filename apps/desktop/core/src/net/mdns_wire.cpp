/*
 * Parses multicast DNS packets into a Message and serialises a Message back into bytes, with
 * helpers for names and TXT strings. The read function checks the header and its counts, then
 * takes one Reader through the questions and the three record sections; the Reader's position is
 * their shared state, so fields must be read in wire order. The first failure ends the parse, and
 * no partial message is returned. The write function appends to one buffer in the same order and
 * drops it on failure. Names travel as escaped dotted text: the Reader escapes each label, and
 * write_name undoes it.
 */
#include "net/mdns_wire.hpp"

#include <algorithm>
#include <cctype>

namespace korvexa::net::mdns {
namespace {

// Six 16-bit fields: the id, the flags and the four section counts.
constexpr std::size_t kHeader = 12;
constexpr std::size_t kMaxName = 255;  // RFC 1035 §3.1, on the wire
constexpr std::size_t kMaxLabel = 63;
// The smallest question is the root name and type and class; the smallest
// record adds a TTL and a data length.
constexpr std::size_t kMinQuestion = 5;
constexpr std::size_t kMinRecord = 11;

// A cursor over borrowed bytes, which must outlive it. The position never passes the end, so
// left() cannot wrap around, and a fixed-size read that fails leaves the position where it was.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> p) : p_(p) {}

  [[nodiscard]] std::size_t pos() const { return pos_; }
  [[nodiscard]] std::size_t left() const { return p_.size() - pos_; }

  Result<std::uint16_t> u16() {
    if (left() < 2) return fail("truncated");
    // The high byte comes first: 0x14 0xE9 reads as 0x14E9, which is 5353.
    std::uint16_t v = static_cast<std::uint16_t>((p_[pos_] << 8) | p_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  Result<std::uint32_t> u32() {
    if (left() < 4) return fail("truncated");
    // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would be
    // shifted into the sign bit.
    std::uint32_t v = (std::uint32_t{p_[pos_]} << 24) | (std::uint32_t{p_[pos_ + 1]} << 16) |
                      (std::uint32_t{p_[pos_ + 2]} << 8) | std::uint32_t{p_[pos_ + 3]};
    pos_ += 4;
    return v;
  }
  Result<std::string> bytes(std::size_t n) {
    if (left() < n) return fail("truncated");
    std::string s(reinterpret_cast<const char*>(p_.data() + pos_), n);
    pos_ += n;
    return s;
  }

  // A name at the current position; labels read directly must end by `end`.
  // Each compression pointer must point before the place it was read from,
  // so a chain of them always moves backwards and cannot loop.
  Result<std::string> name(std::size_t end) {
    std::string out;
    std::size_t wire = 0;
    std::size_t at = pos_;
    // The bytes below are indexed without a further check against the packet, so `end` must not
    // lie beyond the packet's size.
    std::size_t limit = end;
    bool jumped = false;
    for (;;) {
      if (at >= limit) return fail("name runs past its data");
      std::uint8_t len = p_[at];
      if ((len & 0xC0) == 0xC0) {
        if (at + 1 >= limit) return fail("name runs past its data");
        std::size_t target = (std::size_t{len & 0x3Fu} << 8) | p_[at + 1];
        // Reading resumes after the first pointer, however long the chain behind it. For a name at
        // 40 that is just the pointer 0xC0 0x0C, `at` moves to 12 and the position to 42.
        if (!jumped) pos_ = at + 2;
        if (target >= at) return fail("compression pointer does not point back");
        jumped = true;
        // The labels at the target must end before the pointer that led there, so the readable
        // range shrinks with each jump.
        limit = at;
        at = target;
        continue;
      }
      if ((len & 0xC0) != 0) return fail("label over 63 bytes");
      if (len > kMaxLabel) return fail("label over 63 bytes");
      if (len == 0) {
        if (!jumped) pos_ = at + 1;
        if (out.empty()) out = ".";
        return out;
      }
      // The labels so far, their length bytes and the closing root byte.
      wire += 1 + len;
      // The added 1 is the root byte. The count runs on across jumps, since pointers let a few
      // bytes stand for a long name.
      if (wire + 1 > kMaxName) return fail("name over 255 bytes");
      if (at + 1 + len > limit) return fail("name runs past its data");
      // A label may itself contain a dot, so it is escaped before the separating dot is added.
      out += escape_label(std::string_view(reinterpret_cast<const char*>(p_.data() + at + 1), len));
      out += '.';
      at += 1 + len;
    }
  }

 private:
  std::span<const std::uint8_t> p_;
  std::size_t pos_ = 0;
};

// Reads one record and leaves the reader exactly at its end, which is where the next one starts.
// The owner name may extend up to the packet's end, while names in the data are held to the
// record's own length.
Result<Record> read_record(Reader& r, std::size_t packet_size) {
  Record rec;
  Result<std::string> name = r.name(packet_size);
  if (!name) return fail(name.error());
  rec.name = std::move(*name);
  Result<std::uint16_t> type = r.u16();
  // A failure is passed down this chain, so the single test of the length covers all four fields.
  Result<std::uint16_t> klass = type ? r.u16() : type;
  Result<std::uint32_t> ttl = klass ? r.u32() : Result<std::uint32_t>(fail("truncated"));
  Result<std::uint16_t> length = ttl ? r.u16() : Result<std::uint16_t>(fail("truncated"));
  if (!length) return fail("record header runs past the packet");
  rec.type = *type;
  rec.cache_flush = (*klass & 0x8000) != 0;
  rec.klass = *klass & 0x7FFF;
  rec.ttl = *ttl;
  // The data readers below dereference results without testing them; this check, with the size
  // checks in the cases, is what keeps those reads from failing.
  if (*length > r.left()) return fail("record runs past the packet");
  const std::size_t start = r.pos();
  const std::size_t end = start + *length;

  switch (rec.type) {
    case rr::PTR: {
      Result<std::string> target = r.name(end);
      if (!target) return fail(target.error());
      rec.target = std::move(*target);
      break;
    }
    case rr::SRV: {
      // Three 16-bit numbers and at least the root byte of the target make 7.
      if (*length < 7) return fail("SRV record too short");
      rec.priority = *r.u16();
      rec.weight = *r.u16();
      rec.port = *r.u16();
      Result<std::string> target = r.name(end);
      if (!target) return fail(target.error());
      rec.target = std::move(*target);
      break;
    }
    case rr::TXT: {
      while (r.pos() < end) {
        // The position is below the record's end, which lies within the packet, so the length byte
        // is there. A record of length 0 skips the loop and gives no strings.
        Result<std::string> n = r.bytes(1);
        std::size_t len = static_cast<std::uint8_t>((*n)[0]);
        if (r.pos() + len > end) return fail("TXT string runs past its record");
        rec.txt.push_back(*r.bytes(len));
      }
      break;
    }
    case rr::A:
    case rr::AAAA: {
      std::size_t want = rec.type == rr::A ? 4 : 16;
      if (*length != want) return fail("address of the wrong size");
      rec.address = *r.bytes(want);
      break;
    }
    default:
      rec.raw = *r.bytes(*length);
      break;
  }
  // A PTR or SRV target can end before the stated length does; such a record is refused, as the
  // next one would otherwise be read from the wrong place.
  if (r.pos() != end) return fail("record data of the wrong length");
  return rec;
}

// Encodes dotted text as length-prefixed labels: "a.local." becomes 1 a 5 local 0, 9 bytes. The
// final dot may be missing, and "" and "." both give the root name. On false, part of the name may
// already be in `out`, so the caller must discard the buffer.
bool write_name(std::vector<std::uint8_t>& out, std::string_view name) {
  std::size_t wire = 0;
  std::string label;
  auto flush = [&]() {
    // An empty label would be written as a 0 byte and end the name early, so "a..b" is refused.
    if (label.empty() || label.size() > kMaxLabel) return false;
    wire += 1 + label.size();
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    label.clear();
    return true;
  };
  if (name != "." && !name.empty()) {
    for (std::size_t i = 0; i < name.size(); ++i) {
      char c = name[i];
      // The character after a backslash is taken literally, so an escaped dot stays inside its
      // label. A backslash at the very end stands for itself.
      if (c == '\\' && i + 1 < name.size()) {
        label.push_back(name[++i]);
      } else if (c == '.') {
        if (!flush()) return false;
      } else {
        label.push_back(c);
      }
    }
    if (!label.empty() && !flush()) return false;
  }
  out.push_back(0);
  return wire + 1 <= kMaxName;
}

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}

bool write_record(std::vector<std::uint8_t>& out, const Record& rec) {
  if (!write_name(out, rec.name)) return false;
  put16(out, rec.type);
  put16(out, static_cast<std::uint16_t>(rec.klass | (rec.cache_flush ? 0x8000 : 0)));
  put32(out, rec.ttl);
  // The data length is known only after the data is written, so two zero bytes hold its place and
  // are filled in below.
  const std::size_t length_at = out.size();
  put16(out, 0);
  switch (rec.type) {
    case rr::PTR:
      if (!write_name(out, rec.target)) return false;
      break;
    case rr::SRV:
      put16(out, rec.priority);
      put16(out, rec.weight);
      put16(out, rec.port);
      if (!write_name(out, rec.target)) return false;
      break;
    case rr::TXT:
      // RFC 6763 §6.1: an empty TXT record holds one empty string.
      if (rec.txt.empty()) out.push_back(0);
      for (const std::string& s : rec.txt) {
        if (s.size() > 255) return false;
        out.push_back(static_cast<std::uint8_t>(s.size()));
        out.insert(out.end(), s.begin(), s.end());
      }
      break;
    case rr::A:
    case rr::AAAA:
      out.insert(out.end(), rec.address.begin(), rec.address.end());
      break;
    default:
      out.insert(out.end(), rec.raw.begin(), rec.raw.end());
      break;
  }
  // The 2 is the length field itself, which does not count as data.
  std::size_t length = out.size() - length_at - 2;
  if (length > 0xFFFF) return false;
  out[length_at] = static_cast<std::uint8_t>(length >> 8);
  out[length_at + 1] = static_cast<std::uint8_t>(length);
  return true;
}

// Folds ASCII letters alone, whatever the locale, so the bytes of UTF-8 names pass through
// unchanged.
char fold(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

// The key leaves out the type, name, class and TTL, so callers have to compare those themselves
// where they matter.
std::string Record::data_key() const {
  switch (type) {
    case rr::PTR:
      return lower_name(target);
    case rr::SRV:
      return std::to_string(priority) + " " + std::to_string(weight) + " " + std::to_string(port) +
             " " + lower_name(target);
    case rr::TXT: {
      std::string k;
      for (const std::string& s : txt) {
        // The length byte keeps string boundaries apart: "ab","c" and "a","bc" would otherwise
        // give the same key.
        k.push_back(static_cast<char>(s.size()));
        k += s;
      }
      return k;
    }
    case rr::A:
    case rr::AAAA:
      return address;
    default:
      return raw;
  }
}

Result<Message> read(std::span<const std::uint8_t> packet) {
  if (packet.size() < kHeader) return fail("shorter than a header");
  Reader r(packet);
  Message m;
  m.id = *r.u16();
  std::uint16_t flags = *r.u16();
  m.response = (flags & 0x8000) != 0;
  // RFC 6762 §18.3 and §18.11: other opcodes and response codes are ignored.
  if (((flags >> 11) & 0xF) != 0) return fail("opcode other than a query");
  if ((flags & 0xF) != 0) return fail("response code other than 0");
  std::uint16_t qd = *r.u16(), an = *r.u16(), ns = *r.u16(), ar = *r.u16();
  // Bounds the reserves below by the packet's real size: 1 question and 2 answers need at least 5
  // + 22 = 27 bytes after the header, so a tiny packet cannot ask for memory for thousands of
  // records.
  std::size_t least = qd * kMinQuestion + (std::size_t{an} + ns + ar) * kMinRecord;
  if (least > packet.size() - kHeader) return fail("counts the packet cannot hold");

  m.questions.reserve(qd);
  for (std::uint16_t i = 0; i < qd; ++i) {
    Question q;
    Result<std::string> name = r.name(packet.size());
    if (!name) return fail(name.error());
    q.name = std::move(*name);
    Result<std::uint16_t> type = r.u16();
    Result<std::uint16_t> klass = type ? r.u16() : type;
    if (!klass) return fail("question runs past the packet");
    q.type = *type;
    q.unicast_response = (*klass & 0x8000) != 0;
    // A question of another class is dropped only here, after it was read in full, so that the
    // reader stands at the next one.
    if ((*klass & 0x7FFF) == rr::IN || (*klass & 0x7FFF) == rr::ANY)
      m.questions.push_back(std::move(q));
  }
  // Nothing on the wire separates the sections, so they must be read in the order of their counts.
  for (auto [count, section] :
       {std::pair{an, &m.answers}, std::pair{ns, &m.authority}, std::pair{ar, &m.additional}}) {
    section->reserve(count);
    for (std::uint16_t i = 0; i < count; ++i) {
      Result<Record> rec = read_record(r, packet.size());
      if (!rec) return fail(rec.error());
      section->push_back(std::move(*rec));
    }
  }
  if (r.left() != 0) return fail("bytes after the last record");
  return m;
}

Result<std::vector<std::uint8_t>> write(const Message& m) {
  std::vector<std::uint8_t> out;
  out.reserve(512);
  put16(out, m.id);
  // RFC 6762 §18.4: responses are authoritative.
  put16(out, m.response ? 0x8400 : 0);
  put16(out, static_cast<std::uint16_t>(m.questions.size()));
  put16(out, static_cast<std::uint16_t>(m.answers.size()));
  put16(out, static_cast<std::uint16_t>(m.authority.size()));
  put16(out, static_cast<std::uint16_t>(m.additional.size()));
  for (const Question& q : m.questions) {
    if (!write_name(out, q.name)) return fail("invalid name");
    put16(out, q.type);
    put16(out, static_cast<std::uint16_t>(rr::IN | (q.unicast_response ? 0x8000 : 0)));
  }
  // The same order as the counts in the header, by which a reader tells the sections apart.
  for (const auto* section : {&m.answers, &m.authority, &m.additional})
    for (const Record& rec : *section)
      if (!write_record(out, rec)) return fail("invalid record");
  return out;
}

bool same_name(std::string_view a, std::string_view b) noexcept {
  // The sizes are compared first because std::equal takes the length from `a` alone.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return fold(x) == fold(y); });
}

std::string lower_name(std::string_view name) {
  std::string s(name);
  for (char& c : s)
    c = fold(c);
  return s;
}

std::string escape_label(std::string_view label) {
  std::string out;
  out.reserve(label.size());
  for (char c : label) {
    if (c == '.' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Only the label is unescaped; the rest stays escaped and can be split again. "a\.b._tcp.local."
// gives "a.b" and "_tcp.local.". Without a dot the whole name is the label and the rest is empty.
std::pair<std::string, std::string> split_first(std::string_view name) {
  std::string label;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '\\' && i + 1 < name.size()) {
      label.push_back(name[++i]);
    } else if (c == '.') {
      return {label, std::string(name.substr(i + 1))};
    } else {
      label.push_back(c);
    }
  }
  return {label, ""};
}

TxtEntries txt_entries(const std::vector<std::string>& strings) {
  TxtEntries out;
  for (const std::string& s : strings) {
    if (s.empty() || s[0] == '=') continue;
    std::size_t eq = s.find('=');
    // Without "=" the position is npos and the whole string becomes the key. The first "=" splits,
    // so "a=b=c" gives key "a" and value "b=c", and "k=" gives an empty value where "k" gives
    // none.
    std::string key = s.substr(0, eq);
    bool seen =
        std::any_of(out.begin(), out.end(), [&](const auto& e) { return same_name(e.first, key); });
    if (seen) continue;
    if (eq == std::string::npos)
      out.emplace_back(std::move(key), std::nullopt);
    else
      out.emplace_back(std::move(key), s.substr(eq + 1));
  }
  return out;
}

// Keeps the order of the entries and does not check lengths; a string over 255 bytes makes the
// later write fail.
std::vector<std::string> txt_strings(const TxtEntries& entries) {
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const auto& [key, value] : entries)
    out.push_back(value ? key + "=" + *value : key);
  return out;
}

}  // namespace korvexa::net::mdns
