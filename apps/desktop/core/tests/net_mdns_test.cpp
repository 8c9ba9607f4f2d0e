// Multicast DNS messages: what we write reads back, and the reader refuses a
// table of hostile packets; the link test for the source of a packet.

#include "net/mdns_wire.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/mdns.hpp"

namespace korvexa::net::mdns {
namespace {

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

}  // namespace
}  // namespace korvexa::net::mdns
