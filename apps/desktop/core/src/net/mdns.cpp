/*
 * Announces services on the local network over multicast DNS and finds those of others. A socket
 * loop reads packets: queries are answered from the published services, while records in responses
 * are checked against our own names and put in a cache. From that cache evaluate() works out which
 * browsed services are complete, changed or gone, and sends events to the browsers. A timer loop
 * repeats browse questions and expires old records. All of this state lives in one State object
 * with no lock, so it has to be touched on its strand; the public methods post their work there,
 * and the tasks hold a shared pointer that keeps it alive after the Responder has gone.
 */
#include "net/mdns.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <exception>
#include <map>
#include <optional>
#include <random>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "rt/time.hpp"

namespace korvexa::net::mdns {

namespace asio = boost::asio;
using asio::ip::address_v4;
using asio::ip::udp;
using namespace std::chrono_literals;

namespace {

// A PTR query for this name asks which service types exist; on_query() answers with the type of
// each announced service.
constexpr std::string_view kServices = "_services._dns-sd._udp.local.";
const address_v4 kGroup = asio::ip::make_address_v4("224.0.0.251");
// RFC 6762 §10: host records live 120 s, the others 75 minutes.
constexpr std::uint32_t kHostTtl = 120;
constexpr std::uint32_t kOtherTtl = 4500;
// What one link may make us remember.
constexpr std::size_t kMaxCache = 2000;
constexpr std::size_t kMaxPacket = 9000;  // RFC 6762 §17
// Packets read in one go before the strand's other work (the timers, a
// browse, the shutdown) gets its turn.
constexpr std::size_t kReadBatch = 64;
// The least time between two looks over the cache that packets ask for;
// each look costs time in the size of the cache.
constexpr auto kEvaluateGap = 50ms;
// RFC 6762 §5.2: the pause between two questions for the same records
// starts at a second and at least doubles each time, up to an hour. A name
// that never answers (a pointer to nothing) is asked about ever less often.
constexpr auto kFirstAskGap = std::chrono::seconds(1);
constexpr auto kLastAskGap = std::chrono::seconds(3600);
// RFC 6762 §6: one of our records goes to the group at most once a second
// on an interface, however often it is asked for.
constexpr auto kGroupGap = std::chrono::seconds(1);

// One IPv4 address of a network interface. The index ties a packet to its link, the address goes
// into the A records sent there, and address and mask together decide whether a sender is on the
// link.
struct Interface {
  unsigned index = 0;
  address_v4 address;
  address_v4 netmask;
};

std::vector<Interface> multicast_interfaces() {
  std::vector<Interface> out;
  ifaddrs* list = nullptr;
  // On failure the list stays empty: the responder still starts, but has no link to send
  // multicasts on and drops what it receives.
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* p = list; p != nullptr; p = p->ifa_next) {
    if (p->ifa_addr == nullptr || p->ifa_addr->sa_family != AF_INET || p->ifa_netmask == nullptr)
      continue;
    if ((p->ifa_flags & IFF_UP) == 0 || (p->ifa_flags & IFF_MULTICAST) == 0 ||
        (p->ifa_flags & IFF_LOOPBACK) != 0)
      continue;
    unsigned index = if_nametoindex(p->ifa_name);
    // Zero means the name no longer maps to an interface. Leaving it out also keeps 0 free for
    // receive_loop(), where it stands for a packet without interface information.
    if (index == 0) continue;
    auto v4 = [](const sockaddr* sa) {
      return address_v4(ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr));
    };
    out.push_back(Interface{index, v4(p->ifa_addr), v4(p->ifa_netmask)});
  }
  freeifaddrs(list);
  return out;
}

// The service type is what follows the first part of an instance name. publish() refuses names
// where this is empty, so the record builders can rely on it.
std::string type_of(const std::string& instance) {
  return split_first(instance).second;
}

// Key of a record: lower-case name, type and data with a NUL between them. Records of one name and
// type are therefore neighbours in the map and can be walked by prefix. The NUL after the type
// matters: without it, a search for type 1 (A) would also hit type 16 (TXT).
std::string cache_key(const Record& r) {
  std::string k = lower_name(r.name);
  k.push_back('\0');
  k += std::to_string(r.type);
  k.push_back('\0');
  k += r.data_key();
  return k;
}

// Tells whether a browser needs a new event. The instance is not compared, because both sides come
// from the same tracked entry. The address lists compare in order, which is stable since
// evaluate() builds them in cache key order and not in order of arrival.
bool same_service(const Service& a, const Service& b) {
  return a.port == b.port && same_name(a.host, b.host) && a.addresses == b.addresses &&
         a.txt == b.txt;
}

// Starts a task of the responder on its strand; defined below.
void run_on(const std::shared_ptr<Responder::State>& s, asio::awaitable<void> task);

}  // namespace

// Both addresses are cut down to their network part and compared: with a 24-bit mask, a source
// that differs from ours in the last byte passes, one that differs in the third does not.
bool on_link(const address_v4& source, const address_v4& interface_address,
             const address_v4& netmask) noexcept {
  const std::uint32_t mask = netmask.to_uint();
  return (source.to_uint() & mask) == (interface_address.to_uint() & mask);
}

struct Responder::State : std::enable_shared_from_this<State> {
  // A service starts as probing and becomes announced when its probes meet no conflict. A conflict
  // moves it to refused from either phase, and nothing leads back from there. Queries, goodbyes
  // and announcements concern announced services only.
  enum class Phase : std::uint8_t { probing, announced, refused };
  struct Published {
    Service service;
    Phase phase = Phase::probing;
  };
  struct Browse {
    std::string type;
    rt::Sender<Event> tx;
    rt::TimePoint next_query;
    rt::Duration interval = 1s;
  };
  // A record with its time of arrival, which find() uses to pick the newest and remember() to
  // spare fresh ones from a flush, and the moment from which evaluate() drops it.
  struct Cached {
    Record record;
    rt::TimePoint received;
    rt::TimePoint expires;
  };
  // What a browse knows of one instance: the service as last reported, empty until the first
  // resolved event, and the pacing of the follow-up questions.
  struct Tracked {
    std::optional<Service> reported;
    std::optional<rt::TimePoint> asked;
    rt::Duration ask_gap = kFirstAskGap;  // before the next question may go
  };

  explicit State(const rt::Executor& ex)
      : strand(asio::make_strand(ex)), socket(strand), timer(rt::Executor(strand)) {}

  asio::strand<rt::Executor> strand;
  udp::socket socket;
  rt::Timer timer;
  std::vector<Interface> interfaces;
  // Entries are appended and not removed, because probe_and_announce() finds its service by index
  // across its pauses.
  std::vector<Published> published;
  std::vector<Browse> browses;
  std::map<std::string, Cached> cache;
  std::map<std::string, Tracked> tracked;  // by browse type and lower-case instance
  bool stopped = false;
  // When each of our records last went to the group, by interface: only
  // our own records, so it stays small.
  std::map<std::string, rt::TimePoint> sent_to_group;
  rt::TimePoint evaluated{};    // the last look over the cache
  bool evaluation_due = false;  // a look is set for kEvaluateGap after it
  std::mt19937 random{std::random_device{}()};

  spdlog::logger& log() { return log::target("korvexa_core::net::mdns"); }

  // ---- sending

  void send_to(const Message& m, const udp::endpoint& to, const Interface* via) {
    Result<std::vector<std::uint8_t>> bytes = write(m);
    // A message that cannot be encoded is dropped without a sign to the caller, as are send errors
    // below. Nothing goes out once stopped is set, so goodbyes have to be sent before that.
    if (!bytes || stopped) return;
    boost::system::error_code ec;
    // Picks the outgoing link for a multicast. The option stays on the socket, so it is set anew
    // for each multicast; unicast replies pass null and leave it to routing.
    if (via != nullptr) {
      ip_mreqn req{};
      req.imr_ifindex = static_cast<int>(via->index);
      ::setsockopt(socket.native_handle(), IPPROTO_IP, IP_MULTICAST_IF, &req, sizeof req);
    }
    socket.send_to(asio::buffer(*bytes), to, 0, ec);
  }

  void multicast(const Message& m, const Interface& via) {
    send_to(m, udp::endpoint(kGroup, 5353), &via);
  }

  // The interface index is part of the key because each link has its own limit: an answer sent on
  // one link must not silence the same answer on another.
  static std::string sent_key(const Interface& via, const Record& r) {
    return std::to_string(via.index) + '\0' + cache_key(r);
  }

  // Multicasts a response and notes when its records went.
  void multicast_response(const Message& m, const Interface& via) {
    // Additional records count as sent too, and announcements also pass through here, so a query
    // that comes right after an announcement finds its records already noted.
    const rt::TimePoint now = MonoClock::now();
    for (const auto* section : {&m.answers, &m.additional})
      for (const Record& r : *section)
        sent_to_group[sent_key(via, r)] = now;
    multicast(m, via);
  }

  // ---- our records

  std::vector<Record> records_of(const Service& s, const Interface& via, std::uint32_t ttl_scale,
                                 bool with_ptr) const {
    // The order is fixed: PTR, SRV, TXT, A with the pointer, and the same without its head
    // otherwise. on_query() picks records by these positions, so a new record belongs at the end.
    std::vector<Record> out;
    const std::string type = type_of(s.instance);
    // Not a factor despite its name: 0 turns every TTL into 0, which makes the records a goodbye,
    // and any other value leaves them as they are.
    auto ttl = [&](std::uint32_t t) { return ttl_scale == 0 ? 0 : t; };
    if (with_ptr) {
      // No cache_flush here, unlike the others: many hosts may hold pointers under the same type
      // name, and the flag would make listeners drop the pointers of the rest.
      Record ptr{.name = type, .type = rr::PTR, .ttl = ttl(kOtherTtl), .target = s.instance};
      out.push_back(ptr);
    }
    Record srv{.name = s.instance,
               .type = rr::SRV,
               .cache_flush = true,
               .ttl = ttl(kHostTtl),
               .target = s.host,
               .port = s.port};
    out.push_back(srv);
    Record txt{.name = s.instance,
               .type = rr::TXT,
               .cache_flush = true,
               .ttl = ttl(kOtherTtl),
               .txt = txt_strings(s.txt)};
    out.push_back(txt);
    out.push_back(a_record(s, via, ttl(kHostTtl)));
    return out;
  }

  // The address is that of the link the message goes out on, not one from the service's own
  // address list, so that hosts on each link get an address they can reach.
  static Record a_record(const Service& s, const Interface& via, std::uint32_t ttl) {
    auto bytes = via.address.to_bytes();
    return Record{.name = s.host,
                  .type = rr::A,
                  .cache_flush = true,
                  .ttl = ttl,
                  .address = std::string(bytes.begin(), bytes.end())};
  }

  // ---- lifecycle

  void stop(bool goodbye) {
    // Makes a second call harmless, such as the one from the destructor after a socket error has
    // already stopped the responder.
    if (stopped) return;
    if (goodbye) {
      for (const Published& p : published) {
        if (p.phase != Phase::announced) continue;
        for (const Interface& i : interfaces) {
          Message m{.response = true, .answers = records_of(p.service, i, 0, true)};
          multicast(m, i);
        }
      }
    }
    // Set before the socket is closed and the timer cancelled: both wake their loops, which look
    // at this flag to tell a shutdown from an error or an ordinary tick.
    stopped = true;
    boost::system::error_code ec;
    socket.close(ec);
    timer.cancel();
    browses.clear();  // the streams end
  }

  asio::awaitable<void> receive_loop() {
    auto self = shared_from_this();
    std::vector<std::uint8_t> buffer(kMaxPacket);
    while (!stopped) {
      auto [ec] =
          co_await socket.async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
      if (stopped) co_return;
      if (ec) {
        log().warn("mdns: {}", ec.message());
        stop(false);
        co_return;
      }
      // A bounded batch, then the wait again: a flood that comes in faster
      // than it is read keeps this loop busy, not the strand.
      for (std::size_t read = 0; read < kReadBatch && !stopped; ++read) {
        // Built anew for each packet, since recvmsg overwrites the lengths and flags in the
        // header. recvmsg is called directly because the control data it returns tells on which
        // interface the packet came in.
        sockaddr_in from{};
        alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(in_pktinfo))> control{};
        iovec iov{buffer.data(), buffer.size()};
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control.data();
        msg.msg_controllen = control.size();
        ssize_t n = ::recvmsg(socket.native_handle(), &msg, MSG_DONTWAIT);
        // Mostly this means that the queue is empty; the outer loop then waits for the socket to
        // become readable again.
        if (n < 0) break;
        // A packet larger than the buffer arrives cut off and is skipped rather than parsed in
        // part.
        if ((msg.msg_flags & MSG_TRUNC) != 0 || from.sin_family != AF_INET) continue;
        unsigned index = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
          if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            index = static_cast<unsigned>(info.ipi_ifindex);
          }
        }
        udp::endpoint source(address_v4(ntohl(from.sin_addr.s_addr)), ntohs(from.sin_port));
        on_packet(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)), source,
                  index);
      }
    }
  }

  // Bounds how late things happen without traffic: browse questions, expiry and follow-up
  // questions are looked at four times a second.
  asio::awaitable<void> tick_loop() {
    auto self = shared_from_this();
    while (!stopped) {
      timer.expires_after(250ms);
      (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (stopped) co_return;
      query_browses();
      evaluate();
    }
  }

  // ---- incoming packets

  const Interface* interface_of(unsigned index) const {
    for (const Interface& i : interfaces)
      if (i.index == index) return &i;
    return nullptr;
  }

  void on_packet(std::span<const std::uint8_t> bytes, const udp::endpoint& from, unsigned index) {
    const Interface* via = interface_of(index);
    // A packet without a known interface, or from a source outside that link's subnet, is ignored.
    // Here via is also settled for the query path, which needs it to choose the address it answers
    // with.
    if (via == nullptr || !on_link(from.address().to_v4(), via->address, via->netmask)) return;
    Result<Message> m = read(bytes);
    if (!m) return;
    if (m->response) {
      // RFC 6762 §11: responses come from port 5353.
      if (from.port() == 5353) on_response(*m);
    } else {
      on_query(*m, from, *via);
    }
  }

  void on_response(const Message& m) {
    const rt::TimePoint now = MonoClock::now();
    for (const auto* section : {&m.answers, &m.additional}) {
      for (const Record& r : *section) {
        if (r.klass != rr::IN) continue;
        // Runs for our own multicasts as well, since they are looped back to this socket. They
        // have to be recognised as ours there, and they enter the cache like the records of
        // others.
        note_conflict(r);
        remember(r, now);
      }
    }
    evaluate_soon();
  }

  // A look over the cache now, or kEvaluateGap after the last one when that
  // was more recent: a stream of packets costs at most one look per gap.
  void evaluate_soon() {
    if (evaluation_due) return;
    const rt::TimePoint due = evaluated + kEvaluateGap;
    if (MonoClock::now() >= due) {
      evaluate();
      return;
    }
    // Packets that arrive until then rely on this one pending look. After a look at 0 ms, packets
    // at 10 and 30 ms together cause one more, at 50 ms.
    evaluation_due = true;
    run_on(shared_from_this(), evaluate_at(due));
  }

  asio::awaitable<void> evaluate_at(rt::TimePoint due) {
    auto self = shared_from_this();
    co_await rt::sleep_until(due);
    // Cleared before the look, so that later packets can set the next one.
    evaluation_due = false;
    evaluate();
  }

  // A record another host gives for a name we are probing or own.
  void note_conflict(const Record& r) {
    for (Published& p : published) {
      if (p.phase == Phase::refused) continue;
      const Service& s = p.service;
      bool ours = false, same = false;
      if (same_name(r.name, s.instance) && (r.type == rr::SRV || r.type == rr::TXT)) {
        ours = true;
        // Compared with our records for every interface, not just the one the packet came from: a
        // host with two links into the same network hears its own A record for the other address,
        // which is no conflict.
        for (const Interface& i : interfaces)
          for (const Record& mine : records_of(s, i, 1, false))
            if (mine.type == r.type && mine.data_key() == r.data_key()) same = true;
      } else if (same_name(r.name, s.host) && r.type == rr::A) {
        ours = true;
        for (const Interface& i : interfaces)
          if (a_record(s, i, 1).address == r.address) same = true;
      }
      // A record with TTL 0 is a goodbye from a host giving the name up, so it does not count
      // against us.
      if (ours && !same && r.ttl != 0) {
        log().warn("mdns: name in use: {}", r.name);
        p.phase = Phase::refused;
      }
    }
  }

  void remember(const Record& r, rt::TimePoint now) {
    const std::string key = cache_key(r);
    // Records received within the last second are spared because they may belong to the same set:
    // a host with two addresses sends two A records, both with the flag, and the second must not
    // push out the first.
    if (r.cache_flush) {
      // RFC 6762 §10.2: other data for this name and type received more than
      // a second ago is flushed.
      const std::string prefix = key.substr(0, key.find('\0', key.find('\0') + 1) + 1);
      for (auto it = cache.lower_bound(prefix); it != cache.end() && it->first.starts_with(prefix);
           ++it)
        if (it->first != key && now - it->second.received > 1s)
          it->second.expires = std::min(it->second.expires, now + 1s);
    }
    auto it = cache.find(key);
    if (r.ttl == 0) {
      // A goodbye: the record goes a second from now (RFC 6762 §10.1).
      if (it != cache.end()) it->second.expires = std::min(it->second.expires, now + 1s);
      return;
    }
    if (it == cache.end()) {
      // A full cache takes no new records but still refreshes those it has; room comes back as
      // evaluate() removes expired ones.
      if (cache.size() >= kMaxCache) return;
      cache.emplace(key, Cached{r, now, now + std::chrono::seconds(r.ttl)});
    } else {
      // Renews both times, so a record seen again after a goodbye or a flush is kept for its full
      // TTL.
      it->second = Cached{r, now, now + std::chrono::seconds(r.ttl)};
    }
  }

  void on_query(const Message& q, const udp::endpoint& from, const Interface& via) {
    std::vector<Record> answers, additional;
    // Adds a record once, although several questions, or several services of one type, may lead to
    // it.
    auto add = [](std::vector<Record>& to, Record r) {
      for (const Record& have : to)
        if (have.type == r.type && same_name(have.name, r.name) && have.data_key() == r.data_key())
          return;
      to.push_back(std::move(r));
    };
    // Stays true only if each question asks for a unicast reply; a single one that does not sends
    // the whole answer to the group.
    bool all_unicast = !q.questions.empty();
    for (const Question& question : q.questions) {
      all_unicast = all_unicast && question.unicast_response;
      const bool any = question.type == rr::ANY;
      for (const Published& p : published) {
        if (p.phase != Phase::announced) continue;
        const Service& s = p.service;
        std::vector<Record> mine = records_of(s, via, 1, true);
        const std::string type = type_of(s.instance);
        if (same_name(question.name, type) && (any || question.type == rr::PTR)) {
          // The pointer is the answer; SRV, TXT and A go along as additional records, which spares
          // the asker a second round of questions.
          add(answers, mine[0]);
          for (std::size_t i = 1; i < mine.size(); ++i)
            add(additional, mine[i]);
        } else if (same_name(question.name, kServices) && (any || question.type == rr::PTR)) {
          add(answers, Record{.name = std::string(kServices),
                              .type = rr::PTR,
                              .ttl = kOtherTtl,
                              .target = type});
        } else if (same_name(question.name, s.instance)) {
          if (any || question.type == rr::SRV) add(answers, mine[1]);
          if (any || question.type == rr::TXT) add(answers, mine[2]);
          add(additional, mine[3]);
        } else if (same_name(question.name, s.host) && (any || question.type == rr::A)) {
          add(answers, mine[3]);
        }
      }
    }
    // RFC 6762 §7.1: leave out what the asker already knows well enough.
    std::erase_if(answers, [&](const Record& r) {
      // Known well enough means at least half of our TTL is left: for a host record of 120 s, a
      // known TTL of 60 suppresses the answer and 59 does not.
      return std::any_of(q.answers.begin(), q.answers.end(), [&](const Record& known) {
        return known.type == r.type && same_name(known.name, r.name) &&
               known.data_key() == r.data_key() && known.ttl >= r.ttl / 2;
      });
    });
    std::erase_if(additional, [&](const Record& r) {
      return std::any_of(answers.begin(), answers.end(), [&](const Record& a) {
        return a.type == r.type && same_name(a.name, r.name) && a.data_key() == r.data_key();
      });
    });
    if (answers.empty()) return;

    Message reply{
        .response = true, .answers = std::move(answers), .additional = std::move(additional)};
    if (from.port() != 5353) {
      // RFC 6762 §6.7: a legacy resolver gets a plain DNS answer to itself.
      reply.id = q.id;
      reply.questions = q.questions;
      for (auto* section : {&reply.answers, &reply.additional})
        for (Record& r : *section) {
          // Ordinary DNS has no flush flag; it shares the class field, and a plain resolver would
          // read it as an unknown class.
          r.cache_flush = false;
          r.ttl = std::min<std::uint32_t>(r.ttl, 10);
        }
      send_to(reply, from, nullptr);
    } else if (all_unicast) {
      send_to(reply, from, nullptr);
    } else {
      // A record that went to the group less than a second ago is left out
      // (a stream of queries gets no stream of answers), except when the
      // query is a probe for one of our names, which is answered at once.
      if (q.authority.empty()) {
        const rt::TimePoint now = MonoClock::now();
        auto recent = [&](const Record& r) {
          auto it = sent_to_group.find(sent_key(via, r));
          return it != sent_to_group.end() && now - it->second < kGroupGap;
        };
        std::erase_if(reply.answers, recent);
        std::erase_if(reply.additional, recent);
        // Additional records alone are not worth a packet.
        if (reply.answers.empty()) return;
      }
      multicast_response(reply, via);
    }
  }

  // ---- publishing

  asio::awaitable<void> probe_and_announce(std::size_t index) {
    auto self = shared_from_this();
    std::uniform_int_distribution<int> first(0, 250);
    // A random start keeps hosts that come up together from probing in step.
    co_await rt::sleep(std::chrono::milliseconds(first(random)));
    // RFC 6762 §8.1: three probes 250 ms apart, then two announcements.
    for (int round = 0; round < 3; ++round) {
      // While this task sleeps, other work on the strand may stop the responder or refuse the
      // service through note_conflict(), so the state is checked after each pause. The reference
      // below is taken anew each round, as a publish() in between may move the vector's elements.
      if (stopped || published[index].phase != Phase::probing) co_return;
      const Service& s = published[index].service;
      for (const Interface& i : interfaces) {
        // Without the pointer: it is shared between hosts and so not something to claim. The
        // records go into the authority section, which marks the query as a probe for other
        // responders.
        std::vector<Record> proposed = records_of(s, i, 1, false);
        Message probe{
            .questions = {Question{s.instance, rr::ANY, true}, Question{s.host, rr::ANY, true}},
            .authority = std::move(proposed)};
        multicast(probe, i);
      }
      co_await rt::sleep(250ms);
    }
    if (stopped || published[index].phase != Phase::probing) co_return;
    // Set before the first announcement goes out; from here on on_query() answers for the service.
    published[index].phase = Phase::announced;
    for (int round = 0; round < 2; ++round) {
      if (stopped || published[index].phase != Phase::announced) co_return;
      for (const Interface& i : interfaces) {
        Message m{.response = true, .answers = records_of(published[index].service, i, 1, true)};
        multicast_response(m, i);
      }
      co_await rt::sleep(1s);
    }
  }

  // ---- browsing

  void query_browses() {
    const rt::TimePoint now = MonoClock::now();
    for (Browse& b : browses) {
      if (now < b.next_query) continue;
      Message q{.questions = {Question{b.type, rr::PTR, false}}};
      for (const auto& [key, c] : cache) {
        const auto left = c.expires - now;
        // Pointers with more than half their TTL left are listed as known, so their owners stay
        // silent. Below that, 2250 s for a TTL of 4500, they are left out, the owners answer and
        // the entry is renewed.
        if (c.record.type == rr::PTR && same_name(c.record.name, b.type) &&
            left > std::chrono::seconds(c.record.ttl) / 2) {
          Record known = c.record;
          // The remaining time, not the original TTL, since responders judge by it whether the
          // asker's copy is still fresh enough.
          known.ttl = static_cast<std::uint32_t>(
              std::chrono::duration_cast<std::chrono::seconds>(left).count());
          q.answers.push_back(known);
        }
      }
      for (const Interface& i : interfaces)
        multicast(q, i);
      // The gap is used first and doubled after: questions follow each other after 1, 2, 4, 8, 16
      // and 32 seconds, then every 60, each rounded up to the next tick.
      b.next_query = now + b.interval;
      b.interval = std::min<rt::Duration>(b.interval * 2, 60s);
    }
  }

  // The newest record of that name and type, or null. Several can coexist for a moment, for
  // instance an SRV with the old port that a flush leaves for one more second.
  const Cached* find(std::string_view name, std::uint16_t type) const {
    const Cached* best = nullptr;
    const std::string prefix = lower_name(name) + '\0' + std::to_string(type) + '\0';
    for (auto it = cache.lower_bound(prefix); it != cache.end() && it->first.starts_with(prefix);
         ++it)
      if (best == nullptr || it->second.received > best->received) best = &it->second;
    return best;
  }

  void ask(Tracked& t, const std::string& instance, const std::string& host, rt::TimePoint now) {
    if (t.asked && now - *t.asked < t.ask_gap) return;
    // The first question leaves the gap at 1 s; each later one doubles it, so questions go at
    // about 0, 1, 3 and 7 seconds while the answer stays out.
    if (t.asked) t.ask_gap = std::min<rt::Duration>(t.ask_gap * 2, kLastAskGap);
    t.asked = now;
    Message q{
        .questions = {Question{instance, rr::SRV, false}, Question{instance, rr::TXT, false}}};
    // The host is known only once an SRV record has arrived, so a new instance may need two
    // rounds.
    if (!host.empty()) q.questions.push_back(Question{host, rr::A, false});
    for (const Interface& i : interfaces)
      multicast(q, i);
  }

  static bool fading(const Cached* c, rt::TimePoint now) {
    // RFC 6762 §5.2: ask again before a record we rely on runs out.
    return c != nullptr && (c->expires - now) < std::chrono::seconds(c->record.ttl) / 5;
  }

  void evaluate() {
    if (stopped) return;
    const rt::TimePoint now = MonoClock::now();
    evaluated = now;
    // Done first, so what follows sees live records only. The cache does not change during the
    // rest of the look, which keeps the pointers from find() valid.
    std::erase_if(cache, [&](const auto& e) { return e.second.expires <= now; });
    for (Browse& b : browses) {
      const std::string browse_key = lower_name(b.type) + '\0';
      std::set<std::string> present;
      const std::string prefix = lower_name(b.type) + '\0' + std::to_string(rr::PTR) + '\0';
      for (auto it = cache.lower_bound(prefix); it != cache.end() && it->first.starts_with(prefix);
           ++it) {
        const std::string& instance = it->second.record.target;
        // Noted before the records are checked: an instance counts as there while its pointer
        // lives, even if its SRV, TXT or address is missing for a while.
        present.insert(browse_key + lower_name(instance));
        Tracked& t = tracked[browse_key + lower_name(instance)];
        const Cached* srv = find(instance, rr::SRV);
        const Cached* txt = find(instance, rr::TXT);
        std::vector<asio::ip::address> addresses;
        const Cached* a = nullptr;
        if (srv != nullptr) {
          const std::string ap = lower_name(srv->record.target) + '\0';
          for (std::uint16_t type : {rr::A, rr::AAAA}) {
            const std::string p = ap + std::to_string(type) + '\0';
            for (auto at = cache.lower_bound(p); at != cache.end() && at->first.starts_with(p);
                 ++at) {
              const std::string& raw = at->second.record.address;
              if (type == rr::A) {
                address_v4::bytes_type v;
                std::copy(raw.begin(), raw.end(), v.begin());
                addresses.emplace_back(address_v4(v));
                a = &at->second;
              } else {
                asio::ip::address_v6::bytes_type v;
                std::copy(raw.begin(), raw.end(), v.begin());
                addresses.emplace_back(asio::ip::address_v6(v));
              }
            }
          }
        }
        const std::string host = srv != nullptr ? srv->record.target : std::string();
        // Incomplete: ask for the rest and report nothing. A service reported earlier stays
        // reported, as only the loss of its pointer removes it.
        if (srv == nullptr || txt == nullptr || addresses.empty()) {
          ask(t, instance, host, now);
          continue;
        }
        if (fading(srv, now) || fading(txt, now) || fading(a, now))
          ask(t, instance, host, now);
        else
          t.ask_gap = kFirstAskGap;  // answered: the next round of questions starts afresh
        Service s{.instance = instance,
                  .host = host,
                  .port = srv->record.port,
                  .addresses = std::move(addresses),
                  .txt = txt_entries(txt->record.txt)};
        if (!t.reported || !same_service(*t.reported, s)) {
          // Copied before the event takes the service by move; later looks compare against this
          // copy.
          t.reported = s;
          (void)b.tx.try_send(Event{Event::Kind::resolved, std::move(s)});
        }
      }
      // Drops the instances of this browse whose pointer has gone. A removed event goes out only
      // for those that were reported, so a browser hears of no removal without an earlier resolved
      // event.
      for (auto it = tracked.lower_bound(browse_key);
           it != tracked.end() && it->first.starts_with(browse_key);) {
        if (present.contains(it->first)) {
          ++it;
          continue;
        }
        if (it->second.reported) {
          Service gone{.instance = it->second.reported->instance};
          (void)b.tx.try_send(Event{Event::Kind::removed, std::move(gone)});
        }
        it = tracked.erase(it);
      }
    }
  }
};

namespace {

// An exception ends the task it came from and is logged here; the other tasks of the responder
// carry on.
void run_on(const std::shared_ptr<Responder::State>& s, asio::awaitable<void> task) {
  asio::co_spawn(s->strand, std::move(task), [](const std::exception_ptr& e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      log::target("korvexa_core::net::mdns").error("mdns: {}", x.what());
    }
  });
}

}  // namespace

Responder::Responder(std::shared_ptr<State> state) : state_(std::move(state)) {}

Result<std::unique_ptr<Responder>> Responder::start(const rt::Executor& ex, std::uint16_t port) {
  auto s = std::make_shared<State>(ex);
  boost::system::error_code ec;
  s->socket.open(udp::v4(), ec);
  if (ec) return fail("mdns socket: " + ec.message());
  const int on = 1;
  const int ttl = 255;  // RFC 6762 §11
  // Has to come before the bind, as does SO_REUSEPORT below: together they let other mDNS programs
  // on the same machine share the port.
  s->socket.set_option(asio::socket_base::reuse_address(true), ec);
  const int fd = s->socket.native_handle();
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  ::setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &on, sizeof on);
  s->socket.bind(udp::endpoint(address_v4::any(), port), ec);
  if (ec) return fail("mdns bind: " + ec.message());
  s->socket.non_blocking(true, ec);
  // Read once at start; interfaces that appear later are neither joined nor sent to.
  s->interfaces = multicast_interfaces();
  for (const Interface& i : s->interfaces) {
    ip_mreqn req{};
    req.imr_multiaddr.s_addr = htonl(kGroup.to_uint());
    req.imr_ifindex = static_cast<int>(i.index);
    ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req);
  }
  // Started last, when socket and interfaces are ready: from here on the state belongs to the
  // strand.
  run_on(s, s->receive_loop());
  run_on(s, s->tick_loop());
  return std::unique_ptr<Responder>(new Responder(std::move(s)));
}

Responder::~Responder() {
  // Does not wait: the goodbyes go out when the strand gets to them, so the executor must still be
  // running then. The captured pointer keeps the state alive until that point.
  asio::post(state_->strand, [s = state_]() { s->stop(true); });
}

Result<rt::Receiver<Event>> Responder::browse(std::string service_type) {
  auto [tx, rx] = rt::unbounded_channel<Event>();
  asio::post(state_->strand, [s = state_, type = std::move(service_type), tx = std::move(tx)]() {
    if (s->stopped) return;
    // Due at once, so the call below sends the first question without waiting for a tick.
    // evaluate() then reports what the cache already holds.
    s->browses.push_back(State::Browse{type, tx, MonoClock::now(), 1s});
    s->query_browses();
    s->evaluate();
  });
  return std::move(rx);
}

// Checks what can be checked at once and returns before any probing. Success therefore does not
// mean the name is ours: a later conflict shows up in the log and stops the service from being
// answered for.
Result<> Responder::publish(Service service) {
  if (split_first(service.instance).first.empty() || type_of(service.instance).empty())
    return fail("mdns: invalid instance name");
  for (const std::string& t : txt_strings(service.txt))
    if (t.size() > 255) return fail("mdns: TXT entry over 255 bytes");
  // A trial encoding of both names; later, send_to() would drop a message that fails to encode
  // without telling anyone.
  Message check{
      .response = true,
      .answers = {Record{.name = service.instance, .type = rr::SRV, .target = service.host}}};
  if (!write(check)) return fail("mdns: invalid name");
  asio::post(state_->strand, [s = state_, service = std::move(service)]() mutable {
    if (s->stopped) return;
    s->published.push_back(State::Published{std::move(service)});
    run_on(s, s->probe_and_announce(s->published.size() - 1));
  });
  return {};
}

}  // namespace korvexa::net::mdns
