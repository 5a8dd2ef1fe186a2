#include "kiv/http/http2_session.hpp"

#include <vector>

#include "http2_connection.hpp"

namespace kiv::http {

namespace detail {

namespace {

constexpr std::size_t MAX_POOLED_WRITE_BUFFERS = 32;

std::vector<h2::OutputBytes>& write_buffers() {
  thread_local std::vector<h2::OutputBytes> pool;
  return pool;
}

}  // namespace

h2::OutputBytes take_write_buffer() {
  auto& pool = write_buffers();
  if (pool.empty()) {
    h2::OutputBytes fresh;
    // A full batch and the frame that crosses its end.
    fresh.reserve(H2_WRITE_BATCH_BYTES + H2_MAX_FRAME_BYTES + 64);
    return fresh;
  }
  h2::OutputBytes buffer = std::move(pool.back());
  pool.pop_back();
  return buffer;
}

void give_back_write_buffer(h2::OutputBytes buffer) noexcept {
  auto& pool = write_buffers();
  // A buffer without room for a batch would grow again, frame by frame, wherever it went.
  if (pool.size() >= MAX_POOLED_WRITE_BUFFERS || buffer.capacity() < H2_WRITE_BATCH_BYTES) return;
  buffer.clear();
  try {
    pool.push_back(std::move(buffer));
  } catch (...) {
    // Out of memory for the pool: the buffer is simply freed.
  }
}

std::size_t pooled_write_bytes() noexcept {
  std::size_t bytes = 0;
  for (const h2::OutputBytes& buffer : write_buffers()) bytes += buffer.capacity();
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

}  // namespace kiv::http
