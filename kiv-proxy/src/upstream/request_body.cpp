#include "kiv/proxy/upstream/request_body.hpp"

// GCC 12 inlines Asio's recycling allocator into the destruction of coroutine frames that
// await other coroutines and then takes the recycled block for one that plain operator new
// returned: a false warning, since Asio allocates and frees every frame through the same pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kiv::proxy::upstream {

namespace {

// How a collection ends when the client's stream fails: a body that stopped arriving is the
// client's time-out, any other failure the stream's.
CollectFailure failure_of(const http::BodyError& error) noexcept {
  return error.kind() == http::BodyError::Kind::TimedOut ? CollectFailure::TimedOut
                                                         : CollectFailure::BodyError;
}

}  // namespace

std::uint16_t collect_status(CollectFailure failure) noexcept {
  switch (failure) {
    case CollectFailure::Spool:
      return 500;
    case CollectFailure::TooLarge:
      return 413;
    case CollectFailure::TimedOut:
      return 408;
    case CollectFailure::BodyError:
      return 502;
  }
  return 502;
}

namespace {

// An unlinked file of our own in `dir`, readable and writable; gone with its last descriptor.
kiv::Expected<common::UniqueFd, std::string> temp_file(std::string_view dir) {
  const std::string path(dir);
  int fd = ::open(path.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return common::UniqueFd(fd);
  // File systems without unnamed files: a named one, unlinked at once.
  std::string name = path + "/kivd-body-XXXXXX";
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  ::unlink(name.c_str());
  return common::UniqueFd(fd);
}

bool write_all(int fd, std::string_view bytes, std::string& error) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? std::strerror(errno) : "no space written";
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Why a read of a spooled body gave no bytes. The gate's failures are answered as a file
// read's are; the file's own error (or its early end) fails the write as the system's error.
UpstreamError spool_failure(const fileio::Chunks::PieceResult& read) {
  if (!read) {
    switch (read.error()) {
      case fileio::FileIoError::Cancelled:
        return UpstreamError(UpstreamError::Kind::Cancelled, "the request was cancelled");
      case fileio::FileIoError::Overloaded:
        return UpstreamError::body_file(503, std::string(fileio::name(read.error())));
      case fileio::FileIoError::TimedOut:
        break;
    }
    return UpstreamError::body_file(500, std::string(fileio::name(read.error())));
  }
  if (!*read) return UpstreamError(UpstreamError::Kind::Io, read->error().message());
  return UpstreamError(UpstreamError::Kind::Io, "request body file ended early");
}

// The result of a write that followed the head: whatever it took, the head went first.
kiv::Expected<void, UpstreamError> after_head(kiv::Expected<void, UpstreamError> written) {
  if (!written) written.error().set_nothing_sent(false);
  return written;
}

}  // namespace

std::string_view spool_dir() noexcept {
  static const std::string dir = [] {
    const char* env = std::getenv("TMPDIR");
    return std::string(env != nullptr && env[0] == '/' ? env : "/tmp");
  }();
  return dir;
}

http::Task<kiv::Expected<OutgoingBody, CollectFailure>> collect_or_spool(http::BodyReader& reader,
                                                                         std::uint64_t limit,
                                                                         std::string_view temp_dir,
                                                                         const fileio::FileIo* io,
                                                                         std::string& spool_error) {
  std::string memory;
  common::UniqueFd file;
  std::uint64_t total = 0;
  for (;;) {
    auto piece = co_await reader.read();
    if (!piece) co_return std::unexpected(failure_of(piece.error()));
    if (piece->empty()) break;
    if (limit != 0 && total + piece->size() > limit) {
      co_return std::unexpected(CollectFailure::TooLarge);
    }
    total += piece->size();
    if (!file && memory.size() + piece->size() <= MAX_BUFFERED_BODY_BYTES) {
      memory.append(*piece);
      continue;
    }
    if (!file) {
      auto made = temp_file(temp_dir);
      if (!made) {
        spool_error = std::move(made).error();
        co_return std::unexpected(CollectFailure::Spool);
      }
      file = std::move(*made);
      if (!write_all(file.get(), memory, spool_error)) {
        co_return std::unexpected(CollectFailure::Spool);
      }
      std::string().swap(memory);
    }
    if (!write_all(file.get(), *piece, spool_error)) {
      co_return std::unexpected(CollectFailure::Spool);
    }
  }
  if (!file) {
    // Most requests have no body: nothing to share.
    if (memory.empty()) co_return OutgoingBody();
    co_return OutgoingBody::buffered(std::make_shared<const std::string>(std::move(memory)));
  }
  co_return OutgoingBody::spooled(std::make_shared<const common::UniqueFd>(std::move(file)), total,
                                  io);
}

OutgoingBody OutgoingBody::spooled(std::shared_ptr<const common::UniqueFd> file,
                                   std::uint64_t length, const fileio::FileIo* io) noexcept {
  OutgoingBody body;
  body.file_ = std::move(file);
  body.io_ = io;
  body.declared_ = length;
  return body;
}

OutgoingBody OutgoingBody::buffered(std::shared_ptr<const std::string> bytes) noexcept {
  OutgoingBody body;
  body.bytes_ = std::move(bytes);
  return body;
}

OutgoingBody OutgoingBody::streamed(ClientStream& stream) noexcept {
  OutgoingBody body;
  body.stream_ = &stream;
  return body;
}

std::uint64_t OutgoingBody::len() const noexcept {
  if (stream_ != nullptr) return stream_->declared;
  if (file_) return declared_;
  return bytes_ ? bytes_->size() : 0;
}

OutgoingBody OutgoingBody::share() const noexcept {
  OutgoingBody body;
  body.bytes_ = bytes_;
  body.file_ = file_;
  body.io_ = io_;
  body.stream_ = stream_;
  body.declared_ = declared_;
  return body;
}

http::Task<kiv::Expected<void, UpstreamError>> OutgoingBody::write_with_head(
    Connection& conn, std::string_view head, const ProxyTimeouts& timeouts) {
  if (file_) {
    auto written = co_await conn.write(head, timeouts.send);
    if (!written) co_return written;
    co_return after_head(co_await write_to(conn, timeouts));
  }
  if (stream_ != nullptr) {
    auto written = co_await conn.write(head, timeouts.send);
    if (!written) co_return written;
    co_return after_head(co_await write_to(conn, timeouts));
  }
  std::array<asio::const_buffer, 2> room;
  co_return co_await conn.write(with_head(head, room), timeouts.send);
}

std::span<const asio::const_buffer> OutgoingBody::with_head(
    std::string_view head, std::array<asio::const_buffer, 2>& room) const noexcept {
  const std::string_view bytes = buffered_bytes();
  room[0] = asio::const_buffer(head.data(), head.size());
  room[1] = asio::const_buffer(bytes.data(), bytes.size());
  return {room.data(), bytes.empty() ? std::size_t{1} : std::size_t{2}};
}

http::Task<fileio::Chunks::PieceResult> OutgoingBody::read_spooled(std::uint64_t offset) const {
  const auto want =
      static_cast<std::size_t>(std::min<std::uint64_t>(declared_ - offset, server::PIECE_BYTES));
  return fileio::read_shared_at(*io_, file_, offset, want, server::PieceBuffer::take());
}

http::Task<kiv::Expected<void, UpstreamError>> OutgoingBody::write_to(
    Connection& conn, const ProxyTimeouts& timeouts) {
  if (file_) {
    // The file is read a piece at a time, into the thread's piece buffers; every try reads it
    // from its start.
    std::uint64_t offset = 0;
    while (offset < declared_) {
      const fileio::Chunks::PieceResult read = co_await read_spooled(offset);
      if (!read || !*read || (*read)->empty()) co_return std::unexpected(spool_failure(read));
      const server::Piece& piece = **read;
      offset += piece.size();
      auto written = co_await conn.write(piece.bytes(), timeouts.send);
      if (!written) co_return written;
    }
    co_return kiv::Expected<void, UpstreamError>();
  }
  if (stream_ == nullptr) {
    if (!bytes_ || bytes_->empty()) co_return kiv::Expected<void, UpstreamError>();
    co_return co_await conn.write(*bytes_, timeouts.send);
  }
  // From here on the stream is this try's: whatever the reader gives up is gone for any other.
  stream_->read_from = true;
  const std::uint64_t declared = stream_->declared;
  std::uint64_t total = 0;
  for (;;) {
    auto piece = co_await stream_->reader.read();
    if (!piece) {
      if (piece.error().kind() == http::BodyError::Kind::TimedOut)
        co_return std::unexpected(timed_out());
      co_return std::unexpected(
          UpstreamError(UpstreamError::Kind::ClientBodyFailed, "client body failed"));
    }
    if (piece->empty()) break;
    total += piece->size();
    if (total > declared) {
      co_return std::unexpected(invalid_data("client body exceeded its declared length"));
    }
    auto written = co_await conn.write(*piece, timeouts.send);
    if (!written) co_return written;
  }
  // The upstream waits for the bytes still due and would read the next request on this
  // connection as their rest: the exchange fails and the connection is closed.
  if (total < declared) {
    co_return std::unexpected(
        UpstreamError(UpstreamError::Kind::ClientBodyFailed, "client body failed"));
  }
  co_return kiv::Expected<void, UpstreamError>();
}

}  // namespace kiv::proxy::upstream
