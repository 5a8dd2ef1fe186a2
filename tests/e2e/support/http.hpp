#pragma once

// HTTP clients of the end-to-end tests: libcurl for what real clients send (HTTP/1.1, and
// HTTP/2 over TLS), and a raw socket for byte-exact and malformed input and for clients that
// misbehave (pipelining, never reading).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/common/unique_fd.hpp"

namespace kiv::e2e {

struct HttpReply {
  long status = 0;           // 0 when the exchange failed
  long http_version = 0;     // 11 or 20
  std::string error;         // libcurl's text when the exchange failed
  long new_connections = 0;  // connections libcurl opened for this exchange
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in order
  std::string body;

  // The first value of `name` (lower case), or nothing.
  std::optional<std::string> header(std::string_view name) const;
};

struct FetchOptions {
  std::vector<std::string> headers = {};  // "Name: value" lines added to the request
  std::string method = {};                // GET when empty
  bool http2 = false;                     // HTTP/2 over TLS, by ALPN
  std::string ca_file = {};               // trust for https URLs
  std::string client_cert = {};           // a client certificate (PEM) and its key, for TLS
  std::string client_key = {};
  bool path_as_is = false;  // send the URL's path without resolving dot segments
  // "host:port:address" entries, as curl's --resolve takes them.
  std::vector<std::string> resolve = {};
  std::chrono::milliseconds timeout = std::chrono::seconds(20);
  // Gives up on the answer once more than this many body bytes have come (0: never), as a
  // client that goes away in the middle of a transfer; the reply then has libcurl's error.
  std::size_t abort_after_bytes = 0;
  // Reads no faster than this many bytes a second (0: as fast as they come), as a slow
  // client, so that a large answer is still under way a while after it started.
  long max_receive_speed = 0;
  // The receive buffer of the connection's socket (0: the system's own, which grows), so that
  // a slow client holds only this much of an answer the server has already sent.
  int receive_buffer_bytes = 0;
};

// One request with libcurl, without proxies or configuration files.
HttpReply fetch(const std::string& url, const FetchOptions& options = {});

// One request after the other, on one connection as long as the server keeps it.
std::vector<HttpReply> fetch_all(const std::vector<std::string>& urls,
                                 const FetchOptions& options = {});

// `body` as a client sends it in the chunked coding, in chunks of `piece` bytes.
std::string chunked(const std::string& body, std::size_t piece);

// A blocking TCP connection to 127.0.0.1 with a deadline on every wait.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port, int receive_buffer_bytes = 0);
  bool connected() const { return connected_; }
  int fd() const { return fd_.get(); }

  bool send(std::string_view bytes);

  // The next response: its head and its body (framed by Content-Length or chunked, or up to
  // the end of the stream when neither is given); nothing when the connection ended before
  // it was complete or the deadline passed.
  struct Response {
    int status = 0;
    std::string head;  // the status line and fields, up to the empty line
    std::string body;
    bool has(std::string_view field_line) const;
  };
  std::optional<Response> response(bool head_request = false,
                                   std::chrono::milliseconds limit = std::chrono::seconds(20));

  // Appends to `into` what has arrived, waiting up to `limit` for something: false when the
  // peer closed the connection or nothing came in time.
  bool receive(std::string& into, std::chrono::milliseconds limit = std::chrono::seconds(20));

  // Reads as a slow client does: `reads` times, what has arrived, then a pause of `pause`.
  // False when a read got nothing (the peer closed, or nothing came within 20 seconds).
  bool receive_slowly(std::string& into, int reads, std::chrono::milliseconds pause);

  // Whether the peer closed the connection, with nothing more sent, before the deadline.
  bool closed(std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);

  common::UniqueFd fd_;
  bool connected_ = false;
  bool eof_ = false;
  std::string buffer_;
};

}  // namespace kiv::e2e
