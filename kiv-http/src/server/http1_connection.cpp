/*
 * A handle on a shared connection state that does the work: calls are forwarded to it, including
 * the parking setup, the resumption and the drain. The task from run() holds its own reference to
 * the state, so it can go on after the handle is destroyed.
 */
#include "kiv/http/http1_connection.hpp"

#include "http1_state.hpp"

namespace kiv::http {

namespace detail {

char* linger_scratch() {
  thread_local std::unique_ptr<char[]> scratch;
  // Allocated on a thread's first lingering close and left uninitialised, since its contents are
  // only ever overwritten.
  if (!scratch) scratch = std::make_unique_for_overwrite<char[]>(LINGER_SCRATCH_BYTES);
  return scratch.get();
}

}  // namespace detail

template <ByteStream Stream>
Http1Connection<Stream>::Http1Connection(Stream stream, Handler& handler,
                                         asio::ip::tcp::endpoint peer, Http1Options options)
    : state_(std::make_shared<detail::Http1State<Stream>>(std::move(stream), handler, peer,
                                                          options)) {}

template <ByteStream Stream>
Http1Connection<Stream>::~Http1Connection() = default;

template <ByteStream Stream>
Task<void> Http1Connection<Stream>::run() {
  // Not a coroutine of its own: the state's task holds a reference to the state, and one
  // frame fewer stays allocated for every idle connection.
  return state_->run_task(state_);
}

template <ByteStream Stream>
void Http1Connection<Stream>::park_with(Http1Parking<Stream> parking) noexcept {
  state_->park_with(parking);
}

template <ByteStream Stream>
void Http1Connection<Stream>::resume(const Http1Parked& parked) noexcept {
  state_->resume(parked);
}

template <ByteStream Stream>
void Http1Connection<Stream>::shutdown(DrainIdle idle) {
  state_->shutdown(idle);
}

template <ByteStream Stream>
std::uint64_t Http1Connection<Stream>::requests() const noexcept {
  return state_->requests();
}

// The member templates are defined in this file, so a further stream type needs its own
// instantiation here to link.
template class Http1Connection<TcpStream>;
template class Http1Connection<AnyStream>;
template class Http1Connection<MemoryStream>;
template class Http1Connection<TlsStream<TcpStream>>;

}  // namespace kiv::http
