#pragma once

// What the engine and the serving core exchange for one request: the request (parsed head,
// body reader, peer, upgrade handle), the response (status, header fields, body) and the
// Handler interface through which the engine asks for a response. The HTTP/1.1 connection
// drives a Handler today; an HTTP/2 session drives the same interface with its own
// RequestHead, BodyReader and Response per stream.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kiv/common/expected.hpp"
#include "kiv/http/request_head.hpp"
#include "kiv/http/stream.hpp"

namespace kiv::http {

// Response header fields in order, stored in one arena so that a response reused across
// requests allocates nothing once warm. Views returned by get()/at() are valid until the
// next change.
class Fields {
 public:
  void add(std::string_view name, std::string_view value);
  // Replaces every field of that name with one.
  void set(std::string_view name, std::string_view value);
  void remove(std::string_view name) noexcept;
  // The first value of `name` (ASCII case-insensitive), or nothing.
  std::optional<std::string_view> get(std::string_view name) const noexcept;
  bool contains(std::string_view name) const noexcept { return get(name).has_value(); }
  std::size_t size() const noexcept { return entries_.size(); }
  HeaderField at(std::size_t i) const noexcept;
  void clear() noexcept;

 private:
  struct Entry {
    std::uint32_t name_off, name_len, value_off, value_len;
  };
  std::string arena_;
  std::vector<Entry> entries_;
};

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
  virtual asio::awaitable<Expected<std::string_view, BodyError>> read() = 0;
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
  virtual asio::awaitable<Expected<std::string_view, BodyError>> next() = 0;
};

struct EmptyBody {};

// One buffer: owned bytes, or borrowed bytes kept alive by `keep` (or static).
struct BufferBody {
  std::string owned;
  std::string_view borrowed;
  std::shared_ptr<const void> keep;
  bool uses_owned = false;
  std::string_view bytes() const noexcept {
    return uses_owned ? std::string_view(owned) : borrowed;
  }
};

struct StreamBody {
  std::unique_ptr<ChunkSource> source;
  std::optional<std::uint64_t> length;  // exact length when known; else chunked framing
};

// A file region, sent with sendfile where the stream allows it.
struct FileBody {
  UniqueFd file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

using Body = std::variant<EmptyBody, BufferBody, StreamBody, FileBody>;

Body full(std::string bytes);
Body borrowed(std::string_view bytes, std::shared_ptr<const void> keep = {});
Body streaming(std::unique_ptr<ChunkSource> source, std::optional<std::uint64_t> length);
Body file_region(UniqueFd file, std::uint64_t offset, std::uint64_t length);

// The length of a body when it is known before it is sent.
std::optional<std::uint64_t> body_size(const Body& body) noexcept;

struct Response {
  std::uint16_t status = 200;
  Fields headers;  // names as given (lower case by convention); written in title case
  Body body;

  // Back to an empty 200, keeping the header storage.
  void reset() noexcept;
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

// The client connection of a request that carries "Upgrade", handed to whoever waits on
// it once the engine has written a 101 answer. Created by the engine on the connection's
// thread, shared with the handler (and a tunnel task it starts); one waiter at most.
class UpgradeHandle {
 public:
  explicit UpgradeHandle(asio::any_io_executor executor);

  // Completes with the client's stream after the 101 is written, or fails when the
  // response is not a 101 or the connection ended first.
  asio::awaitable<Expected<Upgraded, UpgradeError>> wait();

  // Engine side.
  void complete(Upgraded upgraded);
  void fail(const char* why) noexcept;
  bool settled() const noexcept { return settled_; }

 private:
  asio::steady_timer signal_;  // never expires; cancelled to wake the waiter
  std::optional<Upgraded> result_;
  const char* failure_ = nullptr;
  bool settled_ = false;
};

struct Request {
  const RequestHead& head;
  BodyReader& body;
  const asio::ip::tcp::endpoint& peer;
  // Present only when the request carries an "Upgrade" header.
  std::shared_ptr<UpgradeHandle> upgrade;
};

// The serving core's side of the engine.
class Handler {
 public:
  virtual ~Handler() = default;
  // Called once per request with the connection's reused Response (reset to an empty 200);
  // fills it. The request and its views stay valid until the coroutine completes.
  virtual asio::awaitable<void> serve(Request& request, Response& response) = 0;
  // Fills the answer to a head the engine refused (400, 414 or 431) before any request was
  // made of it. The engine adds "Connection: close". The default leaves the body empty.
  virtual void refused(std::uint16_t status, Response& response);
};

}  // namespace kiv::http
