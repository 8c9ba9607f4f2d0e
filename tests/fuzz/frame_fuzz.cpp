// Binary data-channel frames: the decoder never reads outside the message,
// and a frame it accepts encodes back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "protocol/frame.hpp"

using namespace korvexa;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  Result<protocol::Frame> f = protocol::decode_frame(protocol::SharedBytes::copy(bytes));
  if (!f) return 0;
  protocol::SharedBytes again;
  if (const auto* d = f->data()) {
    again = protocol::encode_data(f->stream(), d->file, d->chunk, d->offset, d->payload.span());
  } else if (const auto* e = f->chunk_end()) {
    again = protocol::encode_chunk_end(f->stream(), e->file, e->chunk, e->length, e->digest);
  }
  if (again.span().size() != size || !std::equal(bytes.begin(), bytes.end(), again.data()))
    std::abort();
  return 0;
}
