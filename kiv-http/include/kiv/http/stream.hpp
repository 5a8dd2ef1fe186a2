#pragma once

// The byte streams the engine serves on. A stream is any type with the small set of
// coroutine operations of the ByteStream concept: plain TCP (TcpStream, with sendfile), and
// whatever wraps it later (TLS, a send-stall timer), directly or through AnyStream.
//
// Every operation reports errors as values ({error_code, bytes}); none throws for I/O.

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <tuple>
#include <utility>

#include "kiv/common/unique_fd.hpp"

namespace kiv::http {

using IoResult = std::tuple<std::error_code, std::size_t>;

using UniqueFd = common::UniqueFd;

template <class S>
concept ByteStream = std::movable<S> &&
    requires(S& s, asio::mutable_buffer in, std::span<const asio::const_buffer> out, int fd,
             std::uint64_t n) {
  // Reads at least one byte, or reports end of stream as 0 bytes, or an error.
  { s.read_some(in) } -> std::same_as<asio::awaitable<IoResult>>;
  // Writes every byte of the buffers (gather write) or reports an error.
  { s.write(out) } -> std::same_as<asio::awaitable<IoResult>>;
  // Sends n bytes of the file fd from offset n.
  { s.send_file(fd, n, n) } -> std::same_as<asio::awaitable<IoResult>>;
  // Makes a pending read complete at once (with an error); the stream stays usable.
  s.cancel();
  s.shutdown_send();
  s.close();
  { s.get_executor() } -> std::convertible_to<asio::any_io_executor>;
};

// Sends a file region by reading it into memory and writing it: for streams that cannot
// hand a file to the kernel (TLS) and for files the kernel refuses to splice.
template <class S>
asio::awaitable<IoResult> copy_file(S& stream, int fd, std::uint64_t offset, std::uint64_t length);

// A connected TCP socket, put in non-blocking mode so that writes try at once before they
// wait, and file regions go to the socket with sendfile.
class TcpStream {
 public:
  explicit TcpStream(asio::ip::tcp::socket socket);

  asio::any_io_executor get_executor() { return socket_.get_executor(); }
  asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer);
  asio::awaitable<IoResult> write(std::span<const asio::const_buffer> buffers);
  asio::awaitable<IoResult> send_file(int fd, std::uint64_t offset, std::uint64_t length);
  void cancel();
  void shutdown_send();
  void close();
  asio::ip::tcp::socket& socket() noexcept { return socket_; }

 private:
  asio::ip::tcp::socket socket_;
};

// A type-erased ByteStream: one heap object per connection, one virtual call per operation.
class AnyStream {
 public:
  template <ByteStream S>
  requires(!std::same_as<std::remove_cvref_t<S>, AnyStream>) explicit AnyStream(S stream)
      : impl_(std::make_unique<Model<S>>(std::move(stream))) {}

  asio::any_io_executor get_executor() { return impl_->get_executor(); }
  asio::awaitable<IoResult> read_some(asio::mutable_buffer b) { return impl_->read_some(b); }
  asio::awaitable<IoResult> write(std::span<const asio::const_buffer> b) { return impl_->write(b); }
  asio::awaitable<IoResult> send_file(int fd, std::uint64_t offset, std::uint64_t length) {
    return impl_->send_file(fd, offset, length);
  }
  void cancel() { impl_->cancel(); }
  void shutdown_send() { impl_->shutdown_send(); }
  void close() { impl_->close(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual asio::any_io_executor get_executor() = 0;
    virtual asio::awaitable<IoResult> read_some(asio::mutable_buffer) = 0;
    virtual asio::awaitable<IoResult> write(std::span<const asio::const_buffer>) = 0;
    virtual asio::awaitable<IoResult> send_file(int, std::uint64_t, std::uint64_t) = 0;
    virtual void cancel() = 0;
    virtual void shutdown_send() = 0;
    virtual void close() = 0;
  };
  template <class S>
  struct Model final : Base {
    explicit Model(S s) : stream(std::move(s)) {}
    asio::any_io_executor get_executor() override { return stream.get_executor(); }
    asio::awaitable<IoResult> read_some(asio::mutable_buffer b) override {
      return stream.read_some(b);
    }
    asio::awaitable<IoResult> write(std::span<const asio::const_buffer> b) override {
      return stream.write(b);
    }
    asio::awaitable<IoResult> send_file(int fd, std::uint64_t o, std::uint64_t n) override {
      return stream.send_file(fd, o, n);
    }
    void cancel() override { stream.cancel(); }
    void shutdown_send() override { stream.shutdown_send(); }
    void close() override { stream.close(); }
    S stream;
  };
  std::unique_ptr<Base> impl_;
};

}  // namespace kiv::http

#include "kiv/http/stream_impl.hpp"
