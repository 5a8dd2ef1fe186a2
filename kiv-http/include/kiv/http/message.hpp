#pragma once

// What the engine and the serving core exchange for one request: the request (parsed head,
// body reader, peer, upgrade handle), the response (status, header fields, body) and the
// Handler interface through which the engine asks for a response. The HTTP/1.1 connection
// and the HTTP/2 session drive the same interface; the session has its own RequestHead,
// BodyReader and Response per stream.

#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "kiv/common/expected.hpp"
#include "kiv/http/clock.hpp"
#include "kiv/http/fields.hpp"
#include "kiv/http/request_head.hpp"
#include "kiv/http/stream.hpp"

namespace kiv::http {

class BodyError {
 public:
  enum class Kind : std::uint8_t {
    TimedOut,   // no body bytes within the body-read timeout
    Closed,     // the client closed the connection before the body's end
    Malformed,  // the chunked framing is broken
    Io,         // a read failed
  };
  BodyError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind() const noexcept { return kind_; }
  std::string_view message() const noexcept { return text_; }

 private:
  Kind kind_;
  std::string text_;
};

// The request body, read on demand by the handler.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // The next piece of the body, as a view valid until the next call; an empty view at the
  // end of the body; or an error. Each wait is bounded by the engine's body-read timeout.
  virtual Task<Expected<std::string_view, BodyError>> read() = 0;
  // The declared length (Content-Length), or nothing for a chunked body.
  virtual std::optional<std::uint64_t> declared_length() const noexcept = 0;
  virtual bool at_end() const noexcept = 0;
  virtual std::uint64_t bytes_read() const noexcept = 0;
};

// A response body produced piece by piece (an upstream relay, a file reader).
class ChunkSource {
 public:
  virtual ~ChunkSource() = default;
  // The next piece, valid until the next call; an empty view at the end; or an error, after
  // which the engine abandons the response and closes the connection.
  virtual Task<Expected<std::string_view, BodyError>> next() = 0;
  // Memory the source keeps for as long as it lives, beside the piece it hands out (a
  // compressor's state): an engine that bounds what a connection holds for its client counts
  // it with the response.
  virtual std::size_t state_bytes() const noexcept { return 0; }
};

struct EmptyBody {};

// A descriptor lent by whoever keeps it open (a cache of open files) for as long as the lease
// lives: the keeper closes it only once its leases have ended. Taken and ended on one thread,
// so the count behind it needs no atomics.
class FileLease {
 public:
  using End = void (*)(void* keeper) noexcept;
  FileLease() = default;
  FileLease(int fd, void* keeper, End end) noexcept : fd_(fd), keeper_(keeper), end_(end) {}
  FileLease(FileLease&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)),
        keeper_(std::exchange(other.keeper_, nullptr)),
        end_(std::exchange(other.end_, nullptr)) {}
  FileLease& operator=(FileLease&& other) noexcept {
    if (this != &other) {
      end();
      fd_ = std::exchange(other.fd_, -1);
      keeper_ = std::exchange(other.keeper_, nullptr);
      end_ = std::exchange(other.end_, nullptr);
    }
    return *this;
  }
  FileLease(const FileLease&) = delete;
  FileLease& operator=(const FileLease&) = delete;
  ~FileLease() { end(); }

  int fd() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }

 private:
  void end() noexcept {
    if (end_ != nullptr) end_(keeper_);
    fd_ = -1;
    keeper_ = nullptr;
    end_ = nullptr;
  }

  int fd_ = -1;
  void* keeper_ = nullptr;
  End end_ = nullptr;
};

// One buffer: owned bytes, or borrowed bytes kept alive by `keep` or `lent` (or static).
struct BufferBody {
  std::string owned;
  std::string_view borrowed;
  std::shared_ptr<const void> keep;
  // A keeper on the sending thread (the thread's cache of small files) holds the borrowed
  // bytes for as long as this lease lives, without an atomic count.
  FileLease lent;
  bool uses_owned = false;
  std::string_view bytes() const noexcept {
    return uses_owned ? std::string_view(owned) : borrowed;
  }
};

struct StreamBody {
  std::unique_ptr<ChunkSource> source;  // never null in a response the engine sends
  std::optional<std::uint64_t> length;  // exact length when known; else chunked framing
};

// A file region, sent with sendfile where the stream allows it. The descriptor is the body's
// own (`file`), or lent (`lent`) when `file` is empty.
struct FileBody {
  UniqueFd file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  FileLease lent;
  int fd() const noexcept { return file ? file.get() : lent.fd(); }
};

using Body = std::variant<EmptyBody, BufferBody, StreamBody, FileBody>;

Body full(std::string bytes);
Body borrowed(std::string_view bytes, std::shared_ptr<const void> keep = {});
Body borrowed(std::string_view bytes, FileLease lent);
Body streaming(std::unique_ptr<ChunkSource> source, std::optional<std::uint64_t> length);
Body file_region(UniqueFd file, std::uint64_t offset, std::uint64_t length);
Body file_region(FileLease file, std::uint64_t offset, std::uint64_t length);

// The length of a body when it is known before it is sent.
std::optional<std::uint64_t> body_size(const Body& body) noexcept;

struct Response {
  // The largest buffer an answer's owned body leaves for the next answer to fill: a steady
  // stream of small answers reuses one buffer, and a large one is not kept for ever.
  static constexpr std::size_t MAX_SPARE_BODY_BYTES = 64 * 1024;

  // 100-999. The engine answers 500 in place of a response with any other status, with a
  // stream body without a source, or with a file body without a file.
  std::uint16_t status = 200;
  Fields headers;  // names as given (lower case by convention); written in title case
  Body body;

  // Back to an empty 200, keeping the header storage and the storage of an owned body of at
  // most MAX_SPARE_BODY_BYTES for `take_buffer`. Inline up to the body: an exchange resets its
  // response before the handler fills it too, when the body is empty already.
  void reset() noexcept {
    status = 200;
    headers.clear();
    if (!std::holds_alternative<EmptyBody>(body)) release_body();
  }
  // An empty string for the next owned body (`full(std::move(buffer))`), with the storage an
  // earlier body of this response left when there is one.
  std::string take_buffer() noexcept;
  // Whether the engine can send this response as it is (see `status`).
  bool sendable() const noexcept;

 private:
  // Empties a body that holds something, keeping an owned buffer for `take_buffer`.
  void release_body() noexcept;

  std::string spare_body_;
};

class UpgradeError {
 public:
  explicit UpgradeError(const char* text) noexcept : text_(text) {}
  std::string_view message() const noexcept { return text_; }

 private:
  const char* text_;
};

struct Upgraded {
  AnyStream stream;
  std::string leftover;  // bytes the client sent after the request head
};

// The client connection of a request that asks for an upgrade, handed to whoever waits on
// it once the engine has written a 101 answer. Created by the engine on the connection's
// thread, shared with the handler (and a tunnel task it starts); one waiter at most.
class UpgradeHandle {
 public:
  explicit UpgradeHandle(Executor executor);

  // Completes with the client's stream after the 101 is written, or fails when the
  // response is not a 101 or the connection ended first.
  Task<Expected<Upgraded, UpgradeError>> wait();

  // Engine side.
  void complete(Upgraded upgraded);
  void fail(const char* why) noexcept;
  bool settled() const noexcept { return settled_; }

 private:
  SteadyTimer signal_;  // never expires; cancelled to wake the waiter
  std::optional<Upgraded> result_;
  const char* failure_ = nullptr;
  bool settled_ = false;
};

struct Request {
  const RequestHead& head;
  BodyReader& body;
  const asio::ip::tcp::endpoint& peer;
  // Present only when the request asks for an upgrade (an Upgrade field with "upgrade" in
  // Connection) and has no body: body bytes must never reach the other protocol, so a
  // request with one is served as an ordinary request. Never on HTTP/2.
  std::shared_ptr<UpgradeHandle> upgrade;
};

// The serving core's side of the engine.
class Handler {
 public:
  virtual ~Handler() = default;
  // Called once per request with the connection's reused Response (reset to an empty 200);
  // fills it. The request and its views stay valid until the coroutine completes.
  //
  // Cancellation: when the client goes away (an HTTP/1.1 client that closes or resets its
  // connection while the request waits, an HTTP/2 stream reset by either side or a connection
  // that ends), the engine emits a terminal cancellation to the task that runs serve(). Every
  // operation serve() awaits carries the slot of that task's cancellation state, so a wait
  // under way ends at once with operation_aborted; the task does not throw for it, and a loop
  // that waits again should look at `this_coro::cancellation_state`. The engine then writes
  // no answer and drops the response, body included. A body source's own awaits, inside the
  // engine's send, see the same cancellation.
  virtual Task<void> serve(Request& request, Response& response) = 0;
  // Fills the answer to a head the engine refused (400, 414, 431 or 505) before any request
  // was made of it. The engine adds "Connection: close". The default leaves the body empty.
  virtual void refused(std::uint16_t status, Response& response);
};

}  // namespace kiv::http
