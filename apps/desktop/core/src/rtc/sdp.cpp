/*
 * Turns session description text into a Description and back, and splits single candidate
 * attributes into typed fields. parse() makes one pass over the lines, gathering credentials,
 * fingerprint and setup role into one Level for the session part and one for the media section.
 * After the last line it chooses between the two levels, checks the chosen values and converts
 * them to their final types. parse_candidate() also acts inside parse() as the check on each
 * candidate line. Malformed input comes back as a failed Result, and no state outlives a call.
 */
#include "rtc/sdp.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <limits>

namespace korvexa::rtc::sdp {
namespace {

bool is_ice_char(char c) {
  // RFC 8839 §5.1: ice-char = ALPHA / DIGIT / "+" / "/"
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

bool all_ice_chars(std::string_view s) {
  return std::all_of(s.begin(), s.end(), is_ice_char);
}

bool is_token_char(char c) {
  // RFC 8866 §9: token-char, without the rarely used punctuation.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`{|}~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_token_char);
}

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// ASCII-only comparison through lower(), so the result does not depend on the process locale.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string to_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    c = lower(c);
  return out;
}

// Digits only: an empty string, a sign or a space gives nullopt. The digit cap bounds the text and
// from_chars bounds the value: with a 16-bit T and 5 digits, "65535" is read, while "70000" passes
// the cap and then fails as out of range. Leading zeros count towards the cap, so "00080" is 80
// but "000080" is refused.
template <class T>
std::optional<T> parse_uint(std::string_view s, std::size_t max_digits) {
  if (s.empty() || s.size() > max_digits) return std::nullopt;
  if (!std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Runs of spaces and tabs count as one separator, and leading or trailing ones yield no empty
// field. The returned views point into the caller's text, which must outlive them.
std::vector<std::string_view> split_ws(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
      ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t')
      ++j;
    // Trailing blanks leave i and j both at the end; without this test they would add an empty
    // last field.
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// "sha-256 AB:CD:..." -> normalised upper-case value, when the hash is sha-256.
Result<std::optional<std::string>> read_fingerprint(std::string_view value) {
  auto parts = split_ws(value);
  if (parts.size() != 2) return fail("sdp: bad fingerprint");
  // Three outcomes: an error for malformed text, an empty optional for another hash, and the value
  // for sha-256. Another hash is no error because a description may list several fingerprints; its
  // digest is not examined.
  if (!iequals(parts[0], "sha-256")) return std::optional<std::string>{};
  std::string_view hex = parts[1];
  // 32 pairs and 31 colons.
  if (hex.size() != 32 * 3 - 1) return fail("sdp: bad fingerprint");
  std::string out;
  out.reserve(hex.size());
  for (std::size_t i = 0; i < hex.size(); ++i) {
    char c = hex[i];
    // Characters go in groups of three, two hex digits and a colon, so colons belong at indexes 2,
    // 5, up to 92. The last index is 94, and 94 % 3 is 1, so the text ends on a digit.
    if (i % 3 == 2) {
      if (c != ':') return fail("sdp: bad fingerprint");
      out.push_back(':');
      continue;
    }
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!ok) return fail("sdp: bad fingerprint");
    out.push_back((c >= 'a' && c <= 'f') ? static_cast<char>(c - 'a' + 'A') : c);
  }
  return std::optional<std::string>(std::move(out));
}

// Tests length and character set, not how labels are formed. A colon is not in the set, so IPv6
// literals fail here and callers must try is_ip_literal() as well.
bool is_host_name(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
  });
}

// Raw attribute values seen at one level of the description. An unset optional means the attribute
// was absent there, which is what lets parse() fall back to the other level.
struct Level {
  std::optional<std::string> ufrag, pwd, fingerprint, setup;
  // Set by a fingerprint line of any hash, even when no sha-256 value was stored, so parse() can
  // tell "none given here" from "none usable here".
  bool saw_fingerprint = false;
};

}  // namespace

bool is_ip_literal(std::string_view address) {
  // inet_pton needs a terminated string, which a string_view does not promise, hence the copy.
  std::string s(address);
  in_addr a4;
  in6_addr a6;
  return inet_pton(AF_INET, s.c_str(), &a4) == 1 || inet_pton(AF_INET6, s.c_str(), &a6) == 1;
}

std::string_view to_string(CandidateType t) {
  switch (t) {
    case CandidateType::host:
      return "host";
    case CandidateType::srflx:
      return "srflx";
    case CandidateType::prflx:
      return "prflx";
    case CandidateType::relay:
      return "relay";
  }
  // Reached only by a value outside the enumerators.
  return "host";
}

std::string_view to_string(Setup s) {
  switch (s) {
    case Setup::actpass:
      return "actpass";
    case Setup::active:
      return "active";
    case Setup::passive:
      return "passive";
  }
  return "actpass";
}

// Fields are positional: foundation, component, transport, priority, address, port, the word "typ"
// and the type, then name and value pairs. The first bad field ends the parse, so a returned
// Candidate has passed every check below.
Result<Candidate> parse_candidate(std::string_view attribute) {
  std::string_view s = attribute;
  if (s.starts_with("a=")) s.remove_prefix(2);
  if (!s.starts_with("candidate:")) return fail("candidate: missing prefix");
  s.remove_prefix(10);
  auto t = split_ws(s);
  // The eight mandatory fields; this guards the fixed indexes t[0] to t[7] used below.
  if (t.size() < 8) return fail("candidate: too few fields");

  Candidate c;
  if (t[0].size() > 32 || t[0].empty() || !all_ice_chars(t[0]))
    return fail("candidate: bad foundation");
  c.foundation = std::string(t[0]);
  auto comp = parse_uint<std::uint32_t>(t[1], 5);
  if (!comp || *comp < 1 || *comp > 256) return fail("candidate: bad component");
  c.component = *comp;
  if (!is_token(t[2])) return fail("candidate: bad transport");
  c.transport = to_lower(t[2]);
  // Ten digits can exceed 32 bits: 4294967295 is accepted, and 4294967296 fails inside parse_uint.
  auto prio = parse_uint<std::uint32_t>(t[3], 10);
  if (!prio) return fail("candidate: bad priority");
  c.priority = *prio;
  if (!is_ip_literal(t[4]) && !is_host_name(t[4])) return fail("candidate: bad address");
  c.address = std::string(t[4]);
  auto port = parse_uint<std::uint16_t>(t[5], 5);
  if (!port) return fail("candidate: bad port");
  c.port = *port;
  if (t[6] != "typ") return fail("candidate: missing typ");
  if (t[7] == "host")
    c.type = CandidateType::host;
  else if (t[7] == "srflx")
    c.type = CandidateType::srflx;
  else if (t[7] == "prflx")
    c.type = CandidateType::prflx;
  else if (t[7] == "relay")
    c.type = CandidateType::relay;
  else
    return fail("candidate: bad type");

  // Extensions must come in pairs, which also keeps t[i + 1] in range. With raddr and rport
  // present there are 12 fields and (12 - 8) % 2 is 0; a lone trailing name makes 9 and is
  // refused.
  if ((t.size() - 8) % 2 != 0) return fail("candidate: bad extension");
  for (std::size_t i = 8; i < t.size(); i += 2) {
    std::string_view name = t[i], value = t[i + 1];
    if (!is_token(name)) return fail("candidate: bad extension");
    if (name == "raddr") {
      if (!is_ip_literal(value) && !is_host_name(value)) return fail("candidate: bad raddr");
      c.related_address = std::string(value);
    } else if (name == "rport") {
      auto rp = parse_uint<std::uint16_t>(value, 5);
      if (!rp) return fail("candidate: bad rport");
      c.related_port = *rp;
    } else if (name == "tcptype") {
      if (value != "active" && value != "passive" && value != "so")
        return fail("candidate: bad tcptype");
      c.tcptype = std::string(value);
    } else if (name == "ufrag") {
      if (value.size() > 256 || !all_ice_chars(value)) return fail("candidate: bad ufrag");
      c.ufrag = std::string(value);
    }
    // Other extensions (generation, network-id, network-cost) carry nothing we use.
  }
  return c;
}

// Attributes before the m= line belong to the session and later ones to the media section. Unknown
// attributes and unused line types are skipped, but every line must still have the "x=" form with
// a lower-case letter.
Result<Description> parse(std::string_view text) {
  if (text.size() > kMaxSdpSize) return fail("sdp: too large");

  Description d;
  Level session, media;
  bool in_media = false;
  int media_count = 0;
  bool first = true;
  std::optional<std::string> sctp_port, max_size;
  std::size_t line_no = 0;

  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // Advancing before the line is examined lets every continue below move on to the next line. A
    // last line without a line break puts pos at the end of the text.
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    ++line_no;
    // Both CRLF and bare LF endings are accepted.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      // Only a trailing line break may leave an empty line behind.
      if (pos >= text.size()) break;
      return fail("sdp: empty line " + std::to_string(line_no));
    }
    if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z')
      return fail("sdp: malformed line " + std::to_string(line_no));
    char type = line[0];
    std::string_view value = line.substr(2);

    // The first line must be exactly v=0, and it is consumed here. Later v= lines fall under the
    // ignored types.
    if (first) {
      if (type != 'v' || value != "0") return fail("sdp: missing version");
      first = false;
      continue;
    }

    if (type == 'm') {
      ++media_count;
      if (media_count > 1) return fail("sdp: more than one media section");
      in_media = true;
      auto f = split_ws(value);
      // Media, port, protocol and at least one format. This minimum also makes f.begin() + 3 valid
      // in the search below.
      if (f.size() < 4) return fail("sdp: bad media line");
      if (f[0] != "application") return fail("sdp: unsupported media section");
      // Read as 32 bits, so five digits such as 70000 parse and are then refused by the range
      // test. Port 0 gets its own error because in SDP it marks a rejected section.
      auto port = parse_uint<std::uint32_t>(f[1], 5);
      if (!port || *port > 65535) return fail("sdp: bad media line");
      if (*port == 0) return fail("sdp: data section rejected");
      if (f[2] != "UDP/DTLS/SCTP" && f[2] != "TCP/DTLS/SCTP")
        return fail("sdp: unsupported media section");
      if (std::find(f.begin() + 3, f.end(), "webrtc-datachannel") == f.end())
        return fail("sdp: unsupported media section");
      continue;
    }
    if (type != 'a') continue;  // o=, s=, t=, c=, b= carry nothing we need

    std::string_view name = value, arg;
    bool has_arg = false;
    // Split at the first colon only, since arguments such as fingerprints contain colons
    // themselves. A flag attribute without a colon keeps its whole value as the name.
    if (auto colon = value.find(':'); colon != std::string_view::npos) {
      name = value.substr(0, colon);
      arg = value.substr(colon + 1);
      has_arg = true;
    }
    Level& level = in_media ? media : session;

    if (name == "ice-ufrag") {
      if (!has_arg) return fail("sdp: bad ice-ufrag");
      // Stored unchecked; length and characters are tested after the level is chosen, so a bad
      // session value does no harm when the media section overrides it. A repeated line at the
      // same level replaces the earlier one.
      level.ufrag = std::string(arg);
    } else if (name == "ice-pwd") {
      if (!has_arg) return fail("sdp: bad ice-pwd");
      level.pwd = std::string(arg);
    } else if (name == "fingerprint") {
      if (!has_arg) return fail("sdp: bad fingerprint");
      auto fp = read_fingerprint(arg);
      if (!fp) return fail(fp.error());
      level.saw_fingerprint = true;
      // The first sha-256 value at a level is kept, unlike the other attributes, where the last
      // one wins. Later fingerprint lines must still be well formed.
      if (*fp && !level.fingerprint) level.fingerprint = std::move(**fp);
    } else if (name == "setup") {
      if (!has_arg) return fail("sdp: bad setup");
      level.setup = std::string(arg);
    } else if (!in_media) {
      continue;  // group, msid-semantic, ice-options, extmap-allow-mixed, ...
    } else if (name == "mid") {
      if (!is_token(arg) || arg.size() > 32) return fail("sdp: bad mid");
      d.mid = std::string(arg);
    } else if (name == "sctp-port") {
      sctp_port = std::string(arg);
    } else if (name == "max-message-size") {
      max_size = std::string(arg);
    } else if (name == "candidate") {
      // The parsed fields are dropped and the text is stored, still starting with "candidate:" as
      // write() expects. One malformed candidate fails the whole description.
      auto c = parse_candidate(value);
      if (!c) return fail("sdp: bad candidate");
      d.candidates.emplace_back(value);
    } else if (name == "end-of-candidates") {
      d.end_of_candidates = true;
    }
  }
  // Also the result for empty text, where the loop never runs.
  if (first) return fail("sdp: missing version");
  if (media_count == 0) return fail("sdp: no data section");

  // The media section's value takes precedence over the session's, attribute by attribute: ufrag
  // may come from one level and pwd from the other.
  auto pick = [](const std::optional<std::string>& m, const std::optional<std::string>& s) {
    return m ? m : s;
  };
  auto ufrag = pick(media.ufrag, session.ufrag);
  auto pwd = pick(media.pwd, session.pwd);
  if (!ufrag) return fail("sdp: missing ice-ufrag");
  if (!pwd) return fail("sdp: missing ice-pwd");
  // RFC 8839 §5.4: ufrag 4 to 256 ice-chars, password 22 to 256.
  if (ufrag->size() < 4 || ufrag->size() > 256 || !all_ice_chars(*ufrag))
    return fail("sdp: bad ice-ufrag");
  if (pwd->size() < 22 || pwd->size() > 256 || !all_ice_chars(*pwd))
    return fail("sdp: bad ice-pwd");
  d.ice_ufrag = std::move(*ufrag);
  d.ice_pwd = std::move(*pwd);

  // A media section that lists fingerprints overrides the session even when none is sha-256. With
  // only sha-1 there and sha-256 at session level, this yields nothing and the parse fails.
  auto fp = media.saw_fingerprint ? media.fingerprint : session.fingerprint;
  if (!fp) return fail("sdp: missing sha-256 fingerprint");
  d.fingerprint = std::move(*fp);

  // RFC 4145 §4: the default when the attribute is absent is active.
  auto setup = pick(media.setup, session.setup);
  // Every successful path assigns the role, so the actpass default of Description does not survive
  // a parse.
  if (!setup || *setup == "active")
    d.setup = Setup::active;
  else if (*setup == "passive")
    d.setup = Setup::passive;
  else if (*setup == "actpass")
    d.setup = Setup::actpass;
  else
    return fail("sdp: bad setup");

  // When absent, the default of 5000 in Description stays.
  if (sctp_port) {
    auto p = parse_uint<std::uint16_t>(*sctp_port, 5);
    if (!p || *p == 0) return fail("sdp: bad sctp-port");
    d.sctp_port = *p;
  }
  if (max_size) {
    // Fifteen digits always fit in 64 bits. Zero is accepted here, unlike for the port, because it
    // means no limit.
    auto m = parse_uint<std::uint64_t>(*max_size, 15);
    if (!m) return fail("sdp: bad max-message-size");
    d.max_message_size = static_cast<std::size_t>(*m);
  }
  return d;
}

// Emits one data section that parse() can read back. Session and media lines must stay in this
// order, as parse() assigns attributes to a level by their position relative to the m= line.
std::string write(const Description& d) {
  // The same identifier goes into the BUNDLE group and a=mid, which have to match; an empty one is
  // written as "0" in both.
  std::string mid = d.mid.empty() ? "0" : d.mid;
  std::string s;
  s.reserve(512 + d.candidates.size() * 96);
  s += "v=0\r\n";
  s +=
      "o=- " + (d.session_id.empty() ? std::string("0") : d.session_id) + " 2 IN IP4 127.0.0.1\r\n";
  s += "s=-\r\n";
  s += "t=0 0\r\n";
  s += "a=group:BUNDLE " + mid + "\r\n";
  // The port must not be 0, which parse() takes as a rejected section.
  s += "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
  s += "c=IN IP4 0.0.0.0\r\n";
  s += "a=ice-ufrag:" + d.ice_ufrag + "\r\n";
  s += "a=ice-pwd:" + d.ice_pwd + "\r\n";
  s += "a=ice-options:trickle\r\n";
  s += "a=fingerprint:sha-256 " + d.fingerprint + "\r\n";
  s += "a=setup:" + std::string(to_string(d.setup)) + "\r\n";
  s += "a=mid:" + mid + "\r\n";
  s += "a=sctp-port:" + std::to_string(d.sctp_port) + "\r\n";
  s += "a=max-message-size:" + std::to_string(d.max_message_size) + "\r\n";
  // Entries already carry their "candidate:" name, so only "a=" is added.
  for (const auto& c : d.candidates)
    s += "a=" + c + "\r\n";
  if (d.end_of_candidates) s += "a=end-of-candidates\r\n";
  return s;
}

}  // namespace korvexa::rtc::sdp
