// Throughput of the wire formats on the data path: encoding and decoding of
// 32 KiB data frames, control messages (acks, the most frequent), and the
// signing and checking of envelopes. Prints one line per figure.

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "identity/identity.hpp"
#include "protocol/control.hpp"
#include "protocol/envelope.hpp"
#include "protocol/frame.hpp"
#include "protocol/signature.hpp"

using namespace korvexa;
using Clock = std::chrono::steady_clock;

namespace {

// Times each wire operation by passing a small lambda to one helper, which calls it a fixed number
// of times and divides that count by the elapsed steady-clock time. Later steps use what earlier
// ones made: the signature check works on the last envelope the sealing loop produced, so sealing
// has to run first. Inputs for decoding are built outside the timed loops, so their cost stays out
// of the figures.
template <class Fn>
double per_second(int iterations, Fn&& fn) {
  const auto start = Clock::now();
  for (int i = 0; i < iterations; ++i)
    fn(i);
  const std::chrono::duration<double> took = Clock::now() - start;
  return iterations / took.count();
}

// Reads and writes of a volatile count as visible effects, so the compiler cannot drop the results
// that the timed lambdas add here.
volatile std::size_t sink = 0;

}  // namespace

int main() {
  const std::vector<std::uint8_t> payload(32768, 0x5a);

  const double encode = per_second(200000, [&](int i) {
    const auto frame = protocol::encode_data(1, 0, static_cast<std::uint32_t>(i), 0, payload);
    sink = sink + frame.size();
  });
  // The MB/s figure counts payload bytes only, in decimal megabytes: 10000 frames/s gives 10000 *
  // 32768 / 1e6, printed as 328 MB/s.
  std::printf("encode_data 32 KiB: %.0f frames/s (%.0f MB/s)\n", encode, encode * 32768 / 1e6);

  const protocol::SharedBytes wire = protocol::encode_data(1, 0, 0, 0, payload);
  const double decode = per_second(2000000, [&](int) {
    const auto frame = protocol::decode_frame(wire);
    sink = sink + frame->data()->payload.size();
  });
  std::printf("decode_frame 32 KiB: %.0f frames/s\n", decode);

  const double ack_out = per_second(200000, [&](int i) {
    const std::string text =
        protocol::Control(protocol::Control::Ack{3, 1, static_cast<std::uint32_t>(i), true})
            .serialize();
    sink = sink + text.size();
  });
  std::printf("Control::serialize ack: %.0f messages/s\n", ack_out);

  const std::string ack_text =
      protocol::Control(protocol::Control::Ack{3, 1, 77, true}).serialize();
  const double ack_in = per_second(200000, [&](int) {
    const auto control = protocol::Control::deserialize(ack_text);
    sink = sink + control->stream();
  });
  std::printf("Control::deserialize ack: %.0f messages/s\n", ack_in);

  const Identity id = Identity::from_secret(std::vector<std::uint8_t>(32, 7)).value();
  const json::Value body = {{"sdp", std::string(2000, 'v')}};
  std::string sealed;
  // Each pass overwrites sealed, and the string of the last pass is the one parsed below.
  const double seal = per_second(2000, [&](int) {
    sealed = protocol::seal_signal(id, "0123456789abcdef0123456789abcdef", "s", "offer", body);
  });
  std::printf("seal_signal (2 kB body): %.0f envelopes/s\n", seal);

  // Parsed once, before the clock starts, so the last figure covers signed_by without
  // deserialization.
  const protocol::Envelope envelope = protocol::Envelope::deserialize(sealed).value();
  const double open =
      per_second(2000, [&](int) { sink = sink + envelope.signed_by(id.public_key()); });
  std::printf("Envelope::signed_by: %.0f envelopes/s\n", open);
  return 0;
}
