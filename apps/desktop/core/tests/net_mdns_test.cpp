// Multicast DNS messages: what we write reads back, and the reader refuses a
// table of hostile packets; the link test for the source of a packet; the
// responder under a flood of announcements from a neighbour (a veth pair
// inside the test's own network namespace).

#include "net/mdns_wire.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "net/mdns.hpp"
#include "rt/runtime.hpp"
#include "support/loopback_netns.hpp"
#include "support/rt_wait.hpp"

static const bool kInNamespace = korvexa::test::enter_loopback_netns();

namespace korvexa::net::mdns {
namespace {

using namespace std::chrono_literals;

using Bytes = std::vector<std::uint8_t>;

Bytes header(std::uint16_t qd, std::uint16_t an, std::uint16_t ns = 0, std::uint16_t ar = 0,
             std::uint16_t flags = 0x8400) {
  return {0,
          0,
          static_cast<std::uint8_t>(flags >> 8),
          static_cast<std::uint8_t>(flags),
          static_cast<std::uint8_t>(qd >> 8),
          static_cast<std::uint8_t>(qd),
          static_cast<std::uint8_t>(an >> 8),
          static_cast<std::uint8_t>(an),
          static_cast<std::uint8_t>(ns >> 8),
          static_cast<std::uint8_t>(ns),
          static_cast<std::uint8_t>(ar >> 8),
          static_cast<std::uint8_t>(ar)};
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes label(const std::string& s) {
  Bytes b;
  b.reserve(s.size() + 1);
  b.push_back(static_cast<std::uint8_t>(s.size()));
  for (char c : s)
    b.push_back(static_cast<std::uint8_t>(c));
  return b;
}

// "a.local." as labels.
const Bytes kName = label("a") + label("local") + Bytes{0};

// type, class IN, TTL 120, the data length.
Bytes rr_head(std::uint16_t type, std::uint16_t length) {
  return {
      static_cast<std::uint8_t>(type >> 8),   static_cast<std::uint8_t>(type),  0, 1, 0, 0, 0, 120,
      static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

TEST(MdnsWire, WrittenMessageReadsBack) {
  Message m{.response = true,
            .answers = {Record{.name = "_korvexa._tcp.local.",
                               .type = rr::PTR,
                               .ttl = 4500,
                               .target = "korvexa-0123456789ab._korvexa._tcp.local."},
                        Record{.name = "korvexa-0123456789ab._korvexa._tcp.local.",
                               .type = rr::SRV,
                               .cache_flush = true,
                               .ttl = 120,
                               .target = "korvexa-0123456789ab.local.",
                               .port = 48000},
                        Record{.name = "korvexa-0123456789ab._korvexa._tcp.local.",
                               .type = rr::TXT,
                               .ttl = 4500,
                               .txt = {"v=1", "name=Desk", "flag"}},
                        Record{.name = "korvexa-0123456789ab.local.",
                               .type = rr::A,
                               .ttl = 120,
                               .address = std::string("\xc0\xa8\x01\x05", 4)}}};
  Result<Bytes> bytes = write(m);
  ASSERT_TRUE(bytes);
  Result<Message> back = read(*bytes);
  ASSERT_TRUE(back) << back.error().code;
  ASSERT_EQ(back->answers.size(), 4u);
  EXPECT_TRUE(back->response);
  EXPECT_EQ(back->answers[0].target, m.answers[0].target);
  EXPECT_EQ(back->answers[1].port, 48000);
  EXPECT_TRUE(back->answers[1].cache_flush);
  EXPECT_EQ(back->answers[1].target, "korvexa-0123456789ab.local.");
  EXPECT_EQ(back->answers[2].txt, m.answers[2].txt);
  EXPECT_EQ(back->answers[3].address, m.answers[3].address);

  TxtEntries txt = txt_entries({"v=1", "V=2", "name=", "flag", "=x"});
  ASSERT_EQ(txt.size(), 3u);
  EXPECT_EQ(txt[0], (std::pair<std::string, std::optional<std::string>>{"v", "1"}));
  EXPECT_EQ(txt[1].second, std::optional<std::string>(""));
  EXPECT_EQ(txt[2].second, std::nullopt);
}

TEST(MdnsWire, CompressedNamesAndEscapedLabelsRead) {
  // The answer's name points back at the question's name.
  Bytes p = header(1, 1) + kName + Bytes{0, 1, 0, 1} + Bytes{0xC0, 12} + rr_head(rr::A, 4) +
            Bytes{10, 0, 0, 1};
  Result<Message> m = read(p);
  ASSERT_TRUE(m) << m.error().code;
  EXPECT_EQ(m->answers[0].name, "a.local.");
  EXPECT_TRUE(same_name("A.Local.", m->answers[0].name));

  Bytes dotted = header(0, 1) + label("my.box") + label("local") + Bytes{0} + rr_head(rr::A, 4) +
                 Bytes{1, 2, 3, 4};
  m = read(dotted);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->answers[0].name, "my\\.box.local.");
  EXPECT_EQ(split_first(m->answers[0].name).first, "my.box");
  Result<Bytes> again = write(*m);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, dotted);
}

TEST(MdnsWire, HostilePacketsAreRefused) {
  std::string long_label(64, 'x');
  Bytes name_256;  // four labels of 63 bytes: 256 bytes with the root
  for (int i = 0; i < 4; ++i)
    name_256 = name_256 + label(std::string(63, 'n'));
  name_256.push_back(0);
  Bytes name_255;  // 255 bytes in all: the largest name
  for (int i = 0; i < 3; ++i)
    name_255 = name_255 + label(std::string(63, 'n'));
  name_255 = name_255 + label(std::string(61, 'n')) + Bytes{0};
  ASSERT_EQ(name_255.size(), 255u);

  struct Case {
    const char* what;
    Bytes packet;
  };
  const std::vector<Case> cases = {
      {"shorter than a header", Bytes{0, 0, 0x84, 0, 0, 0, 0, 1}},
      {"a count the packet cannot hold",
       header(0, 2) + kName + rr_head(rr::A, 4) + Bytes{1, 2, 3, 4}},
      {"65535 questions in a small packet", header(0xFFFF, 0) + kName + Bytes{0, 1, 0, 1}},
      {"a pointer to itself",
       header(0, 1) + Bytes{0xC0, 12} + rr_head(rr::A, 4) + Bytes{1, 2, 3, 4}},
      {"a loop of two pointers", header(1, 1) + Bytes{0xC0, 31} + Bytes{0, 1, 0, 1} +
                                     Bytes{0xC0, 12} + rr_head(rr::A, 4) + Bytes{1, 2, 3, 4}},
      {"a pointer forward", header(1, 0, 0, 0, 0) + Bytes{0xC0, 18} + Bytes{0, 1, 0, 1} + kName},
      {"a pointer past the packet", header(1, 0, 0, 0, 0) + Bytes{0xFF, 0xFF} + Bytes{0, 1, 0, 1}},
      {"a label over 63 bytes", header(1, 0, 0, 0, 0) + Bytes{64} +
                                    Bytes(long_label.begin(), long_label.end()) + Bytes{0} +
                                    Bytes{0, 1, 0, 1}},
      {"a reserved label type", header(1, 0, 0, 0, 0) + Bytes{0x80, 1, 0} + Bytes{0, 1, 0, 1}},
      {"a name over 255 bytes", header(1, 0, 0, 0, 0) + name_256 + Bytes{0, 1, 0, 1}},
      {"a name without its end", header(1, 0, 0, 0, 0) + label("a") + label("local")},
      {"a record running past the packet",
       header(0, 1) + kName + rr_head(rr::A, 40) + Bytes{1, 2, 3, 4}},
      {"a record header cut short", header(0, 1) + kName + Bytes{0, 1, 0, 1, 0, 0}},
      {"a TXT string past its record",
       header(0, 1) + kName + rr_head(rr::TXT, 4) + Bytes{9, 'v', '=', '1'}},
      {"a PTR target past its record",
       header(0, 1) + kName + rr_head(rr::PTR, 3) + label("local") + Bytes{0}},
      {"an SRV record too short for its fields",
       header(0, 1) + kName + rr_head(rr::SRV, 4) + Bytes{0, 0, 0, 0}},
      {"an A record of 5 bytes", header(0, 1) + kName + rr_head(rr::A, 5) + Bytes{1, 2, 3, 4, 5}},
      {"an AAAA record of 4 bytes",
       header(0, 1) + kName + rr_head(rr::AAAA, 4) + Bytes{1, 2, 3, 4}},
      {"bytes after the last record",
       header(0, 1) + kName + rr_head(rr::A, 4) + Bytes{1, 2, 3, 4, 0}},
      {"an opcode other than a query", header(1, 0, 0, 0, 0x2800) + kName + Bytes{0, 1, 0, 1}},
      {"a response code",
       header(0, 1, 0, 0, 0x8403) + kName + rr_head(rr::A, 4) + Bytes{1, 2, 3, 4}},
  };
  for (const Case& c : cases)
    EXPECT_FALSE(read(c.packet)) << c.what;

  // The edges that are allowed.
  Result<Message> longest = read(header(1, 0, 0, 0, 0) + name_255 + Bytes{0, 1, 0, 1});
  EXPECT_TRUE(longest) << longest.error().code;
  EXPECT_TRUE(read(header(0, 1) + kName + rr_head(rr::TXT, 0)));
}

TEST(MdnsWire, InvalidNamesAreNotWritten) {
  Message too_long{.questions = {Question{std::string(64, 'x') + ".local.", rr::PTR, false}}};
  EXPECT_FALSE(write(too_long));
  Message empty_label{.questions = {Question{"a..local.", rr::PTR, false}}};
  EXPECT_FALSE(write(empty_label));
}

TEST(MdnsLink, OnlySourcesOfTheInterfacesSubnet) {
  using boost::asio::ip::make_address_v4;
  const auto iface = make_address_v4("10.213.7.1");
  const auto mask = make_address_v4("255.255.255.0");
  EXPECT_TRUE(on_link(make_address_v4("10.213.7.2"), iface, mask));
  EXPECT_TRUE(on_link(make_address_v4("10.213.7.1"), iface, mask));
  EXPECT_FALSE(on_link(make_address_v4("10.213.8.2"), iface, mask));
  EXPECT_FALSE(on_link(make_address_v4("8.8.8.8"), iface, mask));
}

// The veth pair kxf0 (10.213.9.1) - kxf1 (10.213.9.2) inside this
// namespace: what goes out of kxf1 comes in on kxf0, and the other way.
void make_pair() {
  static const int made = std::system(
      "ip link add kxf0 type veth peer name kxf1 && "
      "ip addr add 10.213.9.1/24 dev kxf0 && ip addr add 10.213.9.2/24 dev kxf1 && "
      "ip link set kxf0 up && ip link set kxf1 up && "
      // Each end takes packets from the other's address, which is local too.
      "sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.kxf0.rp_filter=0 "
      "net.ipv4.conf.kxf0.accept_local=1 net.ipv4.conf.kxf1.rp_filter=0 "
      "net.ipv4.conf.kxf1.accept_local=1");
  ASSERT_EQ(made, 0);
}

const std::string kType = "_korvexa._tcp.local.";

std::string instance_of(int i) {
  return "flood-" + std::to_string(i) + "." + kType;
}

// `services` different services of our type, five to a packet; with
// `pointers_only`, the pointers to them and nothing else.
std::vector<Bytes> announcements(int services, bool pointers_only = false) {
  std::vector<Bytes> out;
  for (int first = 0; first < services; first += 5) {
    Message m{.response = true};
    for (int i = first; i < first + 5 && i < services; ++i) {
      const std::string host = "flood-" + std::to_string(i) + ".local.";
      m.answers.push_back(
          Record{.name = kType, .type = rr::PTR, .ttl = 4500, .target = instance_of(i)});
      if (pointers_only) continue;
      m.answers.push_back(Record{.name = instance_of(i),
                                 .type = rr::SRV,
                                 .cache_flush = true,
                                 .ttl = 120,
                                 .target = host,
                                 .port = 9});
      m.answers.push_back(Record{.name = instance_of(i),
                                 .type = rr::TXT,
                                 .cache_flush = true,
                                 .ttl = 4500,
                                 .txt = {"v=1", "id=" + std::to_string(i)}});
      m.answers.push_back(Record{.name = host,
                                 .type = rr::A,
                                 .cache_flush = true,
                                 .ttl = 120,
                                 .address = std::string("\x0a\xd5\x09\x02", 4)});
    }
    out.push_back(*write(m));
  }
  return out;
}

// A neighbour on kxf1 (10.213.9.2, port 5353) that sends packets to the
// group, once or over and over until stopped (20 s at most), and hears
// what is sent to the group.
class Neighbour {
 public:
  explicit Neighbour(std::vector<Bytes> packets) : packets_(std::move(packets)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int on = 1, off = 0;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(5353);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0;
    ip_mreqn join{};
    ::inet_pton(AF_INET, "224.0.0.251", &join.imr_multiaddr);
    ::inet_pton(AF_INET, "10.213.9.2", &join.imr_address);
    bound_ = bound_ && ::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) == 0;
    in_addr via = join.imr_address;
    ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via);
    ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_LOOP, &off, sizeof off);
  }
  ~Neighbour() {
    stop();
    ::close(fd_);
  }
  [[nodiscard]] bool bound() const { return bound_; }
  void send(const Bytes& p) {
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(5353);
    ::inet_pton(AF_INET, "224.0.0.251", &group.sin_addr);
    (void)::sendto(fd_, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
  }
  void send_all() {
    for (const Bytes& p : packets_)
      send(p);
  }
  void flood() {
    thread_ = std::thread([this] {
      const auto end = std::chrono::steady_clock::now() + 20s;
      while (!stop_ && std::chrono::steady_clock::now() < end)
        send_all();
    });
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // The packets heard since the last call: queries, or responses.
  std::vector<Message> heard(bool responses = false) {
    std::vector<Message> out;
    std::vector<std::uint8_t> buffer(9000);
    for (;;) {
      ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n < 0) return out;
      Result<Message> m = read(std::span<const std::uint8_t>(buffer.data(), std::size_t(n)));
      if (m && m->response == responses) out.push_back(std::move(*m));
    }
  }

 private:
  std::vector<Bytes> packets_;
  int fd_ = -1;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(MdnsFlood, AnnouncementsFasterThanTheyAreReadHoldUpNeitherBrowseNorShutdown) {
  make_pair();
  Result<std::unique_ptr<Responder>> responder = Responder::start(rt::runtime().executor());
  ASSERT_TRUE(responder) << responder.error().code;
  Result<rt::Receiver<Event>> events = (*responder)->browse(kType);
  ASSERT_TRUE(events);
  // 3000 services: more records than the responder keeps (2000).
  Neighbour flood(announcements(3000));
  ASSERT_TRUE(flood.bound());
  flood.flood();

  // Services resolve while the flood goes on.
  const int resolved = rt::block_on([](rt::Receiver<Event>& in) -> rt::awaitable<int> {
    int n = 0;
    auto count = [&]() -> rt::awaitable<void> {
      while (n < 100) {
        std::optional<Event> e = co_await in.recv();
        if (!e) co_return;
        if (e->kind == Event::Kind::resolved) ++n;
      }
    };
    (void)co_await test::completes_within(count(), 10000ms);
    co_return n;
  }(*events));
  EXPECT_EQ(resolved, 100);

  // Dropping the responder asks its strand to shut down: the browse stream
  // ends at once although the packets keep coming.
  responder->reset();
  const bool ended = rt::block_on([](rt::Receiver<Event>& in) -> rt::awaitable<bool> {
    auto drain = [&]() -> rt::awaitable<void> {
      while (co_await in.recv()) {
      }
    };
    co_return co_await test::completes_within(drain(), 2000ms);
  }(*events));
  flood.stop();
  EXPECT_TRUE(ended) << "the browse stream went on while the flood lasted";
}

TEST(MdnsFlood, PointersThatNeverResolveAreAskedAboutAfterEverLongerPauses) {
  make_pair();
  clock::Manual manual;
  Result<std::unique_ptr<Responder>> responder = Responder::start(rt::runtime().executor());
  ASSERT_TRUE(responder) << responder.error().code;
  Result<rt::Receiver<Event>> events = (*responder)->browse(kType);
  ASSERT_TRUE(events);
  // 200 pointers, sent once: their services never answer.
  Neighbour neighbour(announcements(200, true));
  ASSERT_TRUE(neighbour.bound());
  neighbour.send_all();

  // The questions about one of them in 16 s, a quarter of a second at a
  // time: at 0, 1, 3, 7 and 15 s (a question every second would be 16).
  // Each is heard more than once (it goes out on both ends of the pair and
  // comes back on the other): the steps in which it was heard count.
  const std::string one = instance_of(0);
  int asked = 0;
  for (int step = 0; step <= 64; ++step) {
    rt::block_on(test::real_delay(5ms));
    bool heard = false;
    for (const Message& q : neighbour.heard())
      for (const Question& question : q.questions)
        heard = heard || (question.type == rr::SRV && same_name(question.name, one));
    asked += heard ? 1 : 0;
    manual.advance(250ms);
  }
  EXPECT_GE(asked, 4);
  EXPECT_LE(asked, 6);
}

TEST(MdnsFlood, AStreamOfQueriesGetsOneAnswerASecond) {
  make_pair();
  clock::Manual manual;
  Result<std::unique_ptr<Responder>> responder = Responder::start(rt::runtime().executor());
  ASSERT_TRUE(responder) << responder.error().code;
  ASSERT_TRUE(
      (*responder)
          ->publish(Service{
              .instance = "me." + kType, .host = "me.local.", .port = 4000, .txt = {{"v", "1"}}}));
  Neighbour neighbour({});
  ASSERT_TRUE(neighbour.bound());
  // Probes and announcements: 4 s on the clock.
  for (int step = 0; step < 80; ++step) {
    rt::block_on(test::real_delay(2ms));
    manual.advance(50ms);
  }
  rt::block_on(test::real_delay(20ms));
  (void)neighbour.heard(true);

  // Answers to our pointer, heard in one go (each more than once: it comes
  // back on both ends of the pair). Steps of 50 ms with a question each.
  auto answers = [&] {
    int n = 0;
    for (const Message& m : neighbour.heard(true))
      for (const Record& r : m.answers)
        n += r.type == rr::PTR && same_name(r.target, "me." + kType) ? 1 : 0;
    return n;
  };
  const Bytes query = *write(Message{.questions = {Question{kType, rr::PTR, false}}});
  int steps_answered = 0;
  for (int step = 0; step < 40; ++step) {  // 2 s
    neighbour.send(query);
    rt::block_on(test::real_delay(5ms));
    steps_answered += answers() > 0 ? 1 : 0;
    manual.advance(50ms);
  }
  // 40 questions in 2 s: an answer at 0 s and at 1 s.
  EXPECT_GE(steps_answered, 2);
  EXPECT_LE(steps_answered, 3);
}

}  // namespace
}  // namespace korvexa::net::mdns
