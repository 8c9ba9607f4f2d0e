#pragma once
// WebRTC peer connections carrying data channels only, with the calls,
// events and fields of the W3C RTCPeerConnection in this code base's naming:
// create_offer, create_answer, set_local_description, set_remote_description,
// add_ice_candidate, on_ice_candidate, on_connection_state_change,
// on_data_channel, create_data_channel, connection_state,
// selected_candidate_pair, close.
//
// Threads: the calls may be made from any thread. Every callback runs on the
// executor given to create(), one at a time per connection and in the order
// the events happened; nothing the layer keeps refers back to the owner.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "base/result.hpp"
#include "rtc/data_channel.hpp"

namespace korvexa::rtc {

// RTCIceServer: STUN and TURN over UDP ("stun:", "turn:" URLs). "turns:" and
// "?transport=tcp" URLs are accepted and left unused.
struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

// Whether a connection can be made with this server: every URL parses and a
// TURN server has a username and a credential. A configuration holding one
// server that fails this is refused as a whole.
[[nodiscard]] Result<> check_ice_server(const IceServer& server);

enum class IceTransportPolicy { all, relay };

// Longest message this layer sends, whatever the peer advertises: its SCTP
// send buffer must take a message in one piece.
inline constexpr std::size_t kMaxSendMessageSize = 4718592;

// Which DTLS role an answer takes: active makes this end the DTLS client.
enum class DtlsSetup { active, passive };

struct Configuration {
  std::vector<IceServer> ice_servers;
  IceTransportPolicy ice_transport_policy = IceTransportPolicy::all;
  // Nothing received for this long: disconnected; for the longer one: failed.
  // The failed time also bounds how long establishing the connection may take.
  std::chrono::milliseconds ice_disconnected_timeout{6000};
  std::chrono::milliseconds ice_failed_timeout{12000};
  // Something is sent at least this often on an idle connection.
  std::chrono::milliseconds ice_keepalive_interval{2000};
  // Largest message this end accepts (a=max-message-size).
  std::size_t max_message_size = 4194304;
  // When not empty, candidates are gathered on these local addresses only.
  std::vector<std::string> host_addresses;
  DtlsSetup answer_setup = DtlsSetup::active;
  // On a direct pair, datagrams leave in GSO batches from the pair's socket
  // and arrive coalesced, where the kernel offers that; libnice still runs
  // the connectivity checks. Off (or relayed): every datagram goes through
  // libnice, one send each.
  bool udp_offload = true;
};

// What the connection's UDP transport has done so far.
struct TransportStats {
  std::uint64_t datagrams_sent = 0;
  std::uint64_t send_calls = 0;  // kernel calls (or libnice sends) that carried them
  std::uint64_t datagrams_received = 0;
  std::uint64_t receive_calls = 0;  // reads that brought them
  bool offload = false;             // the selected pair sends in batches now
  bool coalescing = false;          // and its socket takes the peer's bursts whole
};

enum class SdpType { offer, answer };

struct SessionDescription {
  SdpType type = SdpType::offer;
  std::string sdp;

  // A description from SDP text, refused when the text does not parse.
  [[nodiscard]] static Result<SessionDescription> offer(std::string sdp);
  [[nodiscard]] static Result<SessionDescription> answer(std::string sdp);
};

// RTCIceCandidateInit. An empty candidate marks the end of candidates.
struct IceCandidateInit {
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;
};

enum class CandidateType { host, srflx, prflx, relay };

struct CandidateInfo {
  CandidateType type = CandidateType::host;
  std::string address;
  std::uint16_t port = 0;
};

struct CandidatePair {
  CandidateInfo local;
  CandidateInfo remote;
};

// RTCPeerConnectionState. After a close by either end the state is closed.
enum class PeerConnectionState { new_, connecting, connected, disconnected, failed, closed };

[[nodiscard]] std::string_view to_string(PeerConnectionState state);

// Connections of this process whose transports still run: a closed one
// lingers for up to a second while the SCTP SHUTDOWN handshake finishes.
// Shutdown code and tests wait for this to reach 0.
[[nodiscard]] std::size_t live_connections();
[[nodiscard]] std::string_view to_string(CandidateType type);

class PeerConnection {
 public:
  class Impl;

  [[nodiscard]] static Result<std::shared_ptr<PeerConnection>> create(
      boost::asio::any_io_executor executor, Configuration config);
  ~PeerConnection();  // closes the connection
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  [[nodiscard]] Result<SessionDescription> create_offer();
  [[nodiscard]] Result<SessionDescription> create_answer();
  // Takes a description made by create_offer or create_answer, unchanged.
  // Gathering starts here; candidates then arrive through on_ice_candidate.
  [[nodiscard]] Result<void> set_local_description(const SessionDescription& description);
  [[nodiscard]] Result<void> set_remote_description(const SessionDescription& description);
  [[nodiscard]] std::optional<SessionDescription> local_description() const;
  [[nodiscard]] std::optional<SessionDescription> remote_description() const;
  // Only after the remote description; TCP and unresolvable (mDNS) candidates
  // are accepted and ignored.
  [[nodiscard]] Result<void> add_ice_candidate(const IceCandidateInit& candidate);

  // A reliable, ordered channel announced in band (RFC 8832) with an empty
  // protocol; it opens once the connection is up.
  [[nodiscard]] Result<std::shared_ptr<DataChannel>> create_data_channel(std::string label);

  // Longest message send() takes: the peer's a=max-message-size (0 there:
  // any size) capped by kMaxSendMessageSize; the cap alone before the remote
  // description is set.
  [[nodiscard]] std::size_t max_message_size() const;

  [[nodiscard]] PeerConnectionState connection_state() const;
  [[nodiscard]] std::optional<CandidatePair> selected_candidate_pair() const;
  [[nodiscard]] TransportStats transport_stats() const;

  // Each local candidate, then nothing once gathering is done.
  void on_ice_candidate(std::function<void(std::optional<IceCandidateInit>)> handler);
  void on_connection_state_change(std::function<void(PeerConnectionState)> handler);
  // A channel the peer opened; set its handlers inside this call to see all
  // of its messages.
  void on_data_channel(std::function<void(std::shared_ptr<DataChannel>)> handler);
  // The selected candidate pair as it is now, each time it changes: a new
  // pair, or its remote candidate named by the peer after the pair was
  // selected with it as peer-reflexive.
  void on_selected_pair_change(std::function<void(CandidatePair)> handler);

  // Closes every channel (both ends see their close events) and ends the
  // association with an SCTP SHUTDOWN. Reports closed at once.
  void close();

 private:
  explicit PeerConnection(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace korvexa::rtc
