#include "kiv/http/stream.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <asio/post.hpp>

#include "kiv/http/deadline.hpp"

namespace kiv::http {

namespace {

// sendfile has no MSG_NOSIGNAL: a peer that has gone away would raise SIGPIPE, whose
// default action ends the process. Blocking it in the serving thread turns that into the
// EPIPE error alone; the signal, left pending, is taken off again after the failed call.
void block_sigpipe_in_this_thread() noexcept {
  thread_local bool blocked = false;
  if (blocked) return;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  blocked = true;
}

void take_pending_sigpipe() noexcept {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  const timespec zero{};
  while (sigtimedwait(&set, nullptr, &zero) > 0) {
  }
}

// The buffers of a gather write from a byte offset on, a few at a time.
class BufferCursor {
 public:
  BufferCursor(std::span<const asio::const_buffer> buffers, std::size_t skip) : buffers_(buffers) {
    advance(skip);
  }
  bool done() const noexcept { return index_ == buffers_.size(); }
  void advance(std::size_t n) noexcept {
    while (n > 0 && index_ < buffers_.size()) {
      const std::size_t left = buffers_[index_].size() - offset_;
      if (n < left) {
        offset_ += n;
        return;
      }
      n -= left;
      ++index_;
      offset_ = 0;
    }
    while (index_ < buffers_.size() && buffers_[index_].size() == offset_) {
      ++index_;
      offset_ = 0;
    }
  }
  template <std::size_t N>
  std::span<const asio::const_buffer> fill(std::array<asio::const_buffer, N>& out) const noexcept {
    std::size_t count = 0;
    for (std::size_t i = index_; i < buffers_.size() && count < N; ++i)
      out[count++] = buffers_[i] + (i == index_ ? offset_ : 0);
    return {out.data(), count};
  }

 private:
  std::span<const asio::const_buffer> buffers_;
  std::size_t index_ = 0;
  std::size_t offset_ = 0;
};

}  // namespace

TcpStream::TcpStream(Socket socket) : socket_(std::move(socket)) {
  std::error_code ignored;
  socket_.non_blocking(true, ignored);
}

IoResult TcpStream::try_read_some(asio::mutable_buffer buffer) {
  std::error_code ec;
  const std::size_t n = socket_.read_some(buffer, ec);
  return {ec, n};
}

Task<WaitResult> TcpStream::wait_readable() {
  auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_read, use_task_result);
  // The end of the stream, or a reset, is something to read too: the caller learns which
  // from its next read or look at the peer. Only a cancelled wait fails.
  if (ec && ec != asio::error::operation_aborted) ec = {};
  co_return WaitResult{ec};
}

PeerState TcpStream::peer_state() {
  char byte;
  ssize_t n;
  do {
    n = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n > 0) return PeerState::Sent;
  if (n == 0) return PeerState::Gone;
  return errno == EAGAIN || errno == EWOULDBLOCK ? PeerState::Quiet : PeerState::Gone;
}

IoResult TcpStream::try_write(std::span<const asio::const_buffer> buffers) {
  std::error_code ec;
  const std::size_t n = socket_.write_some(buffers, ec);  // sendmsg with MSG_NOSIGNAL
  if (n > 0 && deadline_ != nullptr) deadline_->write_progressed();
  return {ec, n};
}

Task<IoResult> TcpStream::write(std::span<const asio::const_buffer> buffers) {
  // Most writes fit in the socket's send buffer: one sendmsg, no wait.
  auto [ec, first] = try_write(buffers);
  if ((ec && !would_block(ec)) || first == asio::buffer_size(buffers))
    co_return IoResult{ec, first};
  co_return co_await write_rest(buffers, first, 0);
}

Task<IoResult> TcpStream::write_rest(std::span<const asio::const_buffer> buffers, std::size_t done,
                                     int flags) {
  BufferCursor cursor(buffers, done);
  std::array<asio::const_buffer, 16> batch;
  while (!cursor.done()) {
    std::error_code ec;
    const std::size_t n = socket_.send(cursor.fill(batch), flags, ec);
    if (n > 0) {
      if (deadline_ != nullptr) deadline_->write_progressed();
      done += n;
      cursor.advance(n);
      continue;
    }
    if (ec && !would_block(ec)) co_return IoResult{ec, done};
    if (deadline_ != nullptr) deadline_->write_blocked();
    auto [wait_ec] = co_await socket_.async_wait(asio::socket_base::wait_write, use_task_result);
    if (wait_ec) {
      if (deadline_ != nullptr && deadline_->write_expired())
        co_return IoResult{make_error_code(Errc::SendTimedOut), done};
      co_return IoResult{wait_ec, done};
    }
  }
  co_return IoResult{std::error_code{}, done};
}

Task<IoResult> TcpStream::send_file(std::span<const asio::const_buffer> prefix, int fd,
                                    std::uint64_t offset, std::uint64_t length) {
  if (length == 0) co_return co_await write(prefix);
  block_sigpipe_in_this_thread();
  if (!unsent_limited_) {
    // Once per connection, and only on connections that send files (see
    // SENDFILE_UNSENT_LOWAT_BYTES); a socket that refuses it just goes without.
    unsent_limited_ = true;
    const int lowat = SENDFILE_UNSENT_LOWAT_BYTES;
    ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, sizeof lowat);
  }
  std::uint64_t written = 0;
  if (asio::buffer_size(prefix) > 0) {
    // The head is held back (MSG_MORE) to leave in one segment with the file's first bytes
    // rather than as a small packet of its own.
    auto [ec, n] = co_await write_rest(prefix, 0, MSG_MORE);
    written += n;
    if (ec) co_return IoResult{ec, written};
  }
  std::uint64_t sent = 0;
  while (sent < length) {
    off_t position = static_cast<off_t>(offset + sent);
    const auto count =
        static_cast<std::size_t>(std::min<std::uint64_t>(length - sent, SENDFILE_CALL_BYTES));
    const ssize_t n = ::sendfile(socket_.native_handle(), fd, &position, count);
    if (n > 0) {
      if (deadline_ != nullptr) deadline_->write_progressed();
      sent += static_cast<std::uint64_t>(n);
      if (sent == length) break;
      // The thread's other connections go first (see SENDFILE_CALL_BYTES). This is a wait
      // like any other: a cancel() that comes meanwhile ends the transfer.
      const std::uint32_t cancels = cancels_;
      co_await asio::post(socket_.get_executor(), use_task);
      if (cancels != cancels_)
        co_return IoResult{make_error_code(asio::error::operation_aborted), written + sent};
      continue;
    }
    if (n == 0) co_return IoResult{make_error_code(Errc::FileShrank), written + sent};
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN) {
      if (deadline_ != nullptr) deadline_->write_blocked();
      auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_write, use_task_result);
      if (ec) {
        if (deadline_ != nullptr && deadline_->write_expired())
          co_return IoResult{make_error_code(Errc::SendTimedOut), written + sent};
        co_return IoResult{ec, written + sent};
      }
      continue;
    }
    if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) {
      // The file system cannot splice this file: read and send it instead.
      auto [ec, copied] = co_await copy_file(*this, {}, fd, offset + sent, length - sent);
      co_return IoResult{ec, written + sent + copied};
    }
    if (err == EPIPE) take_pending_sigpipe();
    co_return IoResult{std::error_code(err, std::system_category()), written + sent};
  }
  co_return IoResult{std::error_code{}, written + sent};
}

void TcpStream::cancel() {
  ++cancels_;
  std::error_code ignored;
  socket_.cancel(ignored);
}

void TcpStream::shutdown_send() {
  std::error_code ignored;
  socket_.shutdown(asio::socket_base::shutdown_send, ignored);
}

void TcpStream::close() {
  std::error_code ignored;
  socket_.close(ignored);
}

}  // namespace kiv::http
