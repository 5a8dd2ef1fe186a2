/*
 * Carries bytes between a connected TCP socket and coroutines, with failures returned as an error
 * code beside the byte count instead of thrown. Both sending paths try the system call at once and
 * suspend only when the socket has no room, which relies on the non-blocking mode set at
 * construction. Counts cover the whole call, so after an error the caller still knows how much
 * went out.
 */
#include "kiv/http/stream.hpp"

#include <sys/sendfile.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <vector>

namespace kiv::http {

namespace {
// Makes co_await yield the error code as a tuple element rather than throw it.
constexpr auto as_result = asio::experimental::as_tuple(asio::use_awaitable);
}

TcpStream::TcpStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
  std::error_code ignored;
  socket_.non_blocking(true, ignored);
}

asio::awaitable<IoResult> TcpStream::read_some(asio::mutable_buffer buffer) {
  // Asio's own awaitable: no extra coroutine frame on the hottest path.
  return socket_.async_read_some(buffer, as_result);
}

asio::awaitable<IoResult> TcpStream::write(std::span<const asio::const_buffer> buffers) {
  // Most responses fit in the socket's send buffer: one writev, no wait.
  std::error_code ec;
  const std::size_t total = asio::buffer_size(buffers);
  const std::size_t first = socket_.write_some(buffers, ec);
  if (first == total || (ec && ec != asio::error::would_block && ec != asio::error::try_again))
    co_return IoResult{ec, first};
  // Slow path: wait for room and write the rest.
  std::vector<asio::const_buffer> rest;
  // Drops what already went out: with buffers of 100 and 50 bytes and 120 written, the first is
  // skipped and the second resumes at byte 20.
  std::size_t skip = first;
  for (const auto& b : buffers) {
    if (skip >= b.size()) {
      skip -= b.size();
      continue;
    }
    rest.push_back(b + skip);
    skip = 0;
  }
  auto [ec2, n] = co_await asio::async_write(socket_, rest, as_result);
  co_return IoResult{ec2, first + n};
}

asio::awaitable<IoResult> TcpStream::send_file(int fd, std::uint64_t offset, std::uint64_t length) {
  std::uint64_t sent = 0;
  while (sent < length) {
    // Recomputed from `sent` each round; sendfile updates this copy and leaves the descriptor's
    // own file position alone.
    off_t position = static_cast<off_t>(offset + sent);
    const auto count =
        static_cast<std::size_t>(std::min<std::uint64_t>(length - sent, SENDFILE_MAX_CALL_BYTES));
    const ssize_t n = ::sendfile(socket_.native_handle(), fd, &position, count);
    if (n > 0) {
      sent += static_cast<std::uint64_t>(n);
      continue;
    }
    // End of file before `length` bytes were sent.
    if (n == 0) co_return IoResult{make_error_code(Errc::FileShrank), sent};
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN) {
      auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_write, as_result);
      if (ec) co_return IoResult{ec, sent};
      continue;
    }
    if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) {
      // The file system cannot splice this file: read and send it instead.
      auto [ec, copied] = co_await copy_file(*this, fd, offset + sent, length - sent);
      co_return IoResult{ec, sent + copied};
    }
    co_return IoResult{std::error_code(err, std::system_category()), sent};
  }
  co_return IoResult{std::error_code{}, sent};
}

void TcpStream::cancel() {
  std::error_code ignored;
  socket_.cancel(ignored);
}

// Ends only the sending direction; reads can still go on.
void TcpStream::shutdown_send() {
  std::error_code ignored;
  socket_.shutdown(asio::socket_base::shutdown_send, ignored);
}

void TcpStream::close() {
  std::error_code ignored;
  socket_.close(ignored);
}

}  // namespace kiv::http
