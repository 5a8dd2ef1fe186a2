#pragma once

// The client's request body on its way to an upstream: the declared length, the collection of
// a body into memory under a size limit, and the body a proxied request sends, either complete
// bytes that every try can send again or the client's stream itself, which one try consumes.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kiv/common/expected.hpp"
#include "kiv/common/unique_fd.hpp"
#include "kiv/http/message.hpp"
#include "kiv/proxy/server/fileio.hpp"
#include "kiv/proxy/upstream/connection.hpp"

namespace kiv::proxy::upstream {

// Bodies declared longer than this are passed through as the client sends them, never held.
inline constexpr std::uint64_t MAX_BUFFERED_BODY_BYTES = 65536;

// Why a collection ended without the body.
enum class CollectFailure : std::uint8_t {
  TooLarge,   // over the size limit: 413
  TimedOut,   // no piece within the client body time-out: 408
  BodyError,  // the client's stream failed: 502
  Spool,      // the body could not be written to its temporary file: 500
};

// The status each failure is answered with.
std::uint16_t collect_status(CollectFailure failure) noexcept;

class OutgoingBody;

// The whole body of `reader` within `limit` (0: no limit), each wait bounded by the reader's own
// body time-out: in memory up to MAX_BUFFERED_BODY_BYTES, beyond that (only a body without a
// declared length gets there) in an unlinked temporary file under `temp_dir`, so that a body of
// any size holds no more memory than that, goes to an upstream with its length (whatever HTTP
// version the upstream speaks), and can be sent again. The file is read back through `io` (not
// null), the server's file-I/O gate, which must outlive the body. `spool_error` receives the
// system's text when the file fails.
http::Task<kiv::Expected<OutgoingBody, CollectFailure>> collect_or_spool(http::BodyReader& reader,
                                                                         std::uint64_t limit,
                                                                         std::string_view temp_dir,
                                                                         const fileio::FileIo* io,
                                                                         std::string& spool_error);

// Where bodies spill to disk: $TMPDIR, else /tmp.
std::string_view spool_dir() noexcept;

struct ProxyTimeouts {
  UpstreamTimeout connect{60};
  UpstreamTimeout send{60};
  UpstreamTimeout read{60};
  UpstreamTimeout client_body{60};
};

// The client's body stream of one proxied request as its tries see it: the first try that
// reads from it consumes it, and one that ended before reading (its connection refused, its
// TLS handshake or its head failed) leaves it whole for the next. Kept in the request's task
// beside the reader, for as long as the tries.
struct ClientStream {
  http::BodyReader& reader;
  std::uint64_t declared = 0;
  bool read_from = false;  // a try has asked the reader for bytes
};

// The body a proxied request sends.
class OutgoingBody {
 public:
  // No bytes.
  OutgoingBody() = default;
  // Complete bytes, shared by every copy.
  static OutgoingBody buffered(std::shared_ptr<const std::string> bytes) noexcept;
  // The client's stream with its declared length; `stream` must outlive the body.
  static OutgoingBody streamed(ClientStream& stream) noexcept;
  // `length` bytes of the file `file` from its start, shared by every copy, read through the
  // gate `io` (not null), which outlives the body.
  static OutgoingBody spooled(std::shared_ptr<const common::UniqueFd> file, std::uint64_t length,
                              const fileio::FileIo* io) noexcept;

  // The byte count of buffered bytes, the declared length of a stream.
  std::uint64_t len() const noexcept;
  bool is_streaming() const noexcept { return stream_ != nullptr; }
  // A stream that a try has begun to read: it cannot be sent again.
  bool consumed() const noexcept { return stream_ != nullptr && stream_->read_from; }
  // No body, or one whose bytes are all in memory (buffered_bytes).
  bool in_memory() const noexcept { return stream_ == nullptr && !file_; }
  // The bytes of a body held in memory; empty for any other.
  std::string_view buffered_bytes() const noexcept {
    return bytes_ ? std::string_view(*bytes_) : std::string_view();
  }
  // Whether the body's bytes are in a file (spooled), read with read_spooled.
  bool is_spooled() const noexcept { return static_cast<bool>(file_); }
  // The next piece of a spooled body, from byte `offset` of it (below len()): at most
  // PIECE_BYTES, read as files are read, through the server's file-I/O gate, so that a slow
  // disk holds this request and not its serving thread. Empty when the file ended early.
  // Borrows the body until it completes.
  http::Task<fileio::Chunks::PieceResult> read_spooled(std::uint64_t offset) const;
  // `head` and the bytes of a body held in memory (in_memory), as the buffers of one write;
  // `room` holds them.
  std::span<const asio::const_buffer> with_head(
      std::string_view head, std::array<asio::const_buffer, 2>& room) const noexcept;
  // A body that shares these bytes, this file or this stream (which goes out only while it is
  // not consumed).
  OutgoingBody share() const noexcept;

  // Writes the body to `conn`: buffered bytes under one send deadline; a stream or a file piece
  // by piece, each write under its own. A stream that delivers more than it declared fails
  // before the piece that passes the length is written; one that fails fails with
  // ClientBodyFailed "client body failed"; one that stops for longer than its time-out with
  // "upstream timed out". A file whose read the gate gives up on fails with BodyFile, answered
  // as a file read is: 503 when no permit came in time, 500 when the read did not end in time.
  http::Task<kiv::Expected<void, UpstreamError>> write_to(Connection& conn,
                                                          const ProxyTimeouts& timeouts);
  // Writes `head`, then the body: buffered bytes go with the head in one write, under one send
  // deadline.
  http::Task<kiv::Expected<void, UpstreamError>> write_with_head(Connection& conn,
                                                                 std::string_view head,
                                                                 const ProxyTimeouts& timeouts);

 private:
  std::shared_ptr<const std::string> bytes_;
  std::shared_ptr<const common::UniqueFd> file_;
  const fileio::FileIo* io_ = nullptr;  // the gate a file is read through
  ClientStream* stream_ = nullptr;
  std::uint64_t declared_ = 0;  // of a file
};

}  // namespace kiv::proxy::upstream
