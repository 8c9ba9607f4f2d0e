/*
 * Turns the command line into a Config in one pass, each option but help taking the argument after
 * it. Checks that involve several options wait until the loop is done, so their order does not
 * matter. Failures come back as error texts, and a request for help travels the same way, as the
 * code "help", which the caller must tell apart.
 */
#include "signal/options.hpp"

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace korvexa::signal {
namespace {

// Reads the whole file as bytes. Callers put the option's name in front of the error.
Result<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Accepts the text only if all of it is a number that fits T. For "80x" parsing stops at the x and
// the end check fails; "70000" overflows a 16-bit port; an empty text, a leading space or a plus
// sign fails as well.
template <class T>
Result<T> number(std::string_view name, const std::string& text) {
  T value{};
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || p != text.data() + text.size())
    return fail(std::string(name) + ": not a number");
  return value;
}

// Strips the line end that text files usually carry, which would otherwise become part of the
// secret. Leading spaces and trailing tabs stay.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' '))
    s.pop_back();
  return s;
}

}  // namespace

// The defaults are written out by hand, so a change to the address or port that parse_options
// starts from has to be repeated here.
std::string usage() {
  return R"(korvexa-signal: the signaling service of Korvexa devices.

  --listen ADDRESS:PORT     where to listen (default 127.0.0.1:8080; [::]:443 for IPv6)
  --cert FILE --key FILE    serve wss:// with this PEM certificate chain and key;
                            without them plain ws://, for use behind a TLS proxy
  --stun URL                a STUN server handed to devices (repeatable)
  --ice-servers FILE        a JSON array of ICE servers handed out as they are
  --turn-url URL            a TURN server with time-limited credentials (repeatable)
  --turn-secret-file FILE   the secret shared with the TURN server (its
                            static-auth-secret); or the KORVEXA_TURN_SECRET variable
  --turn-ttl SECONDS        lifetime of TURN credentials (default 86400)
  --max-per-address N       open connections from one address (default 16)
  --max-connections N       open connections in all (default 4096)
)";
}

Result<Config> parse_options(const std::vector<std::string>& args) {
  Config c;
  c.address = "127.0.0.1";
  c.port = 8080;
  TurnConfig turn;
  std::string turn_secret_file;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& name = args[i];
    // Moves i onto the value, and the loop's own step then passes it. For "--cert a.pem --key
    // b.pem", i goes from 0 to 1 here and to 2 in the loop. The name stays bound to the option
    // itself.
    auto value = [&]() -> Result<std::string> {
      if (i + 1 >= args.size()) return fail(name + ": needs a value");
      return args[++i];
    };
    // Tested before a value is fetched, since help takes none.
    if (name == "--help" || name == "-h") return fail("help");
    Result<std::string> v = value();
    if (!v) return fail(v.error());
    if (name == "--listen") {
      // The last colon separates the port, as IPv6 addresses contain colons too: "[::]:443" splits
      // into "[::]" and "443", and the brackets are then removed to give "::".
      std::size_t colon = v->rfind(':');
      if (colon == std::string::npos) return fail("--listen: not address:port");
      std::string host = v->substr(0, colon);
      if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
      Result<std::uint16_t> port = number<std::uint16_t>("--listen", v->substr(colon + 1));
      if (!port) return fail(port.error());
      c.address = host;
      c.port = *port;
    } else if (name == "--cert") {
      c.cert_file = *v;
    } else if (name == "--key") {
      c.key_file = *v;
    } else if (name == "--stun") {
      c.ice_servers.push_back(json::Value{{"urls", *v}});
    } else if (name == "--ice-servers") {
      Result<std::string> text = read_file(*v);
      if (!text) return fail("--ice-servers: " + text.error().code);
      Result<json::Value> list = json::parse(*text);
      if (!list || !list->is_array()) return fail("--ice-servers: not a JSON array");
      // Appends, so entries from this file and from --stun add up in command-line order.
      for (json::Value& e : *list)
        c.ice_servers.push_back(std::move(e));
    } else if (name == "--turn-url") {
      turn.urls.push_back(*v);
    } else if (name == "--turn-secret-file") {
      turn_secret_file = *v;
    } else if (name == "--turn-ttl") {
      Result<std::int64_t> ttl = number<std::int64_t>(name, *v);
      // Parsed as signed, so a negative number gets as far as this test.
      if (!ttl || *ttl <= 0) return fail("--turn-ttl: not a positive number");
      turn.ttl = std::chrono::seconds(*ttl);
    } else if (name == "--max-per-address") {
      Result<std::size_t> n = number<std::size_t>(name, *v);
      if (!n || *n == 0) return fail(name + ": not a positive number");
      c.limits.per_address = *n;
    } else if (name == "--max-connections") {
      Result<std::size_t> n = number<std::size_t>(name, *v);
      if (!n || *n == 0) return fail(name + ": not a positive number");
      c.limits.total = *n;
    } else {
      return fail(name + ": unknown option");
    }
  }
  if (c.cert_file.empty() != c.key_file.empty()) return fail("--cert and --key go together");
  // TURN settings reach the configuration only if at least one URL was given.
  if (!turn.urls.empty()) {
    // Never on the command line, which every user of the machine can read.
    if (!turn_secret_file.empty()) {
      // A secret file takes precedence over the variable, and an unreadable one is an error, not a
      // reason to try the variable.
      Result<std::string> secret = read_file(turn_secret_file);
      if (!secret) return fail("--turn-secret-file: " + secret.error().code);
      turn.secret = trimmed(*secret);
    } else if (const char* env = std::getenv("KORVEXA_TURN_SECRET")) {
      turn.secret = env;
    }
    // Also catches a file that is empty once trimmed.
    if (turn.secret.empty())
      return fail("--turn-url needs --turn-secret-file or KORVEXA_TURN_SECRET");
    c.turn = std::move(turn);
  }
  return c;
}

}  // namespace korvexa::signal
