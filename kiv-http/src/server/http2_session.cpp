#include "kiv/http/http2_session.hpp"

#include <vector>

#include "http2_connection.hpp"
#include "kept.hpp"

namespace kiv::http {

namespace detail {

namespace {

struct WriteBuffers {
  using Buffer = h2::OutputBytes;
  static constexpr std::size_t MAX = 32;
};

}  // namespace

h2::OutputBytes take_write_buffer() {
  return take_kept<WriteBuffers>([] {
    h2::OutputBytes fresh;
    // A full batch and the frame that crosses its end.
    fresh.reserve(H2_WRITE_BATCH_BYTES + H2_MAX_FRAME_BYTES + 64);
    return fresh;
  });
}

void give_back_write_buffer(h2::OutputBytes buffer) noexcept {
  // A buffer without room for a batch would grow again, frame by frame, wherever it went.
  if (buffer.capacity() < H2_WRITE_BATCH_BYTES) return;
  buffer.clear();
  keep<WriteBuffers>(buffer);
}

std::size_t pooled_write_bytes() noexcept {
  std::size_t bytes = 0;
  for (const h2::OutputBytes& buffer : kept<WriteBuffers>()) bytes += buffer.capacity();
  return bytes;
}

char* h2_read_scratch() {
  thread_local std::unique_ptr<char[]> scratch;
  if (!scratch) scratch = std::make_unique_for_overwrite<char[]>(H2_READ_BYTES);
  return scratch.get();
}

}  // namespace detail

template <ByteStream Stream>
Http2Session<Stream>::Http2Session(Stream stream, Handler& handler, asio::ip::tcp::endpoint peer,
                                   Http2Options options)
    : state_(std::make_shared<detail::H2Connection<Stream>>(std::move(stream), handler, peer,
                                                            options)) {}

template <ByteStream Stream>
Http2Session<Stream>::~Http2Session() = default;

template <ByteStream Stream>
Task<void> Http2Session<Stream>::run() {
  // Not a coroutine of its own: one frame fewer per connection.
  return state_->run(state_);
}

template <ByteStream Stream>
void Http2Session<Stream>::shutdown() {
  state_->shutdown();
}

template <ByteStream Stream>
std::uint64_t Http2Session<Stream>::requests() const noexcept {
  return state_->requests();
}

template class Http2Session<TcpStream>;
template class Http2Session<AnyStream>;
template class Http2Session<MemoryStream>;
template class Http2Session<TlsStream<TcpStream>>;
template class Http2Session<TlsStream<MemoryStream>>;

}  // namespace kiv::http
