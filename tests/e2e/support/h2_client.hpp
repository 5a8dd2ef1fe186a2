#pragma once

// An HTTP/2 client at the frame level over TLS (ALPN "h2"), for the tests that judge the
// daemon's HTTP/2 side from outside: it writes any frame, well-formed or not, and reads the
// server's frames back with a deadline on every wait, so that a test can say "the connection
// ends with GOAWAY <code> within a bound" without ever hanging. Header blocks are compressed
// with nghttp2's HPACK deflater (which checks nothing) and the server's are decoded with its
// inflater: a test tool, not the daemon's code.
//
// Lifecycle: made by H2Client::connect, which does the TCP connect and the TLS handshake;
// used by one test thread; closes the socket when destroyed.

#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/common/expected.hpp"
#include "kiv/common/unique_fd.hpp"
#include "support/process.hpp"

typedef struct ssl_st SSL;

namespace kiv::e2e::h2 {

// Frame types, flags, error codes and settings, by their protocol numbers.
enum : std::uint8_t {
  DATA = 0,
  HEADERS = 1,
  PRIORITY = 2,
  RST_STREAM = 3,
  SETTINGS = 4,
  PUSH_PROMISE = 5,
  PING = 6,
  GOAWAY = 7,
  WINDOW_UPDATE = 8,
  CONTINUATION = 9,
};
enum : std::uint8_t { END_STREAM = 0x1, ACK = 0x1, END_HEADERS = 0x4, PADDED = 0x8, PRIO = 0x20 };
enum : std::uint32_t {
  NO_ERROR = 0x0,
  PROTOCOL_ERROR = 0x1,
  INTERNAL_ERROR = 0x2,
  FLOW_CONTROL_ERROR = 0x3,
  SETTINGS_TIMEOUT = 0x4,
  STREAM_CLOSED = 0x5,
  FRAME_SIZE_ERROR = 0x6,
  REFUSED_STREAM = 0x7,
  CANCEL = 0x8,
  COMPRESSION_ERROR = 0x9,
  ENHANCE_YOUR_CALM = 0xb,
};
enum : std::uint16_t {
  HEADER_TABLE_SIZE = 0x1,
  ENABLE_PUSH = 0x2,
  MAX_CONCURRENT_STREAMS = 0x3,
  INITIAL_WINDOW_SIZE = 0x4,
  MAX_FRAME_SIZE = 0x5,
  MAX_HEADER_LIST_SIZE = 0x6,
};

// "PROTOCOL_ERROR", or the number for a code without a name.
std::string error_name(std::uint32_t code);

using HeaderList = std::vector<std::pair<std::string, std::string>>;
using Settings = std::vector<std::pair<std::uint16_t, std::uint32_t>>;

struct Frame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::int32_t stream = 0;
  std::string payload;  // of a HEADERS frame: with its CONTINUATIONs' fragments
  HeaderList headers;   // HEADERS, decoded

  std::uint32_t u32(std::size_t at) const;
  // RST_STREAM and GOAWAY.
  std::uint32_t error_code() const { return u32(type == GOAWAY ? 4 : 0); }
  std::int32_t last_stream() const { return static_cast<std::int32_t>(u32(0) & 0x7fffffff); }
  std::map<std::uint16_t, std::uint32_t> settings() const;
  std::optional<std::string> header(std::string_view name) const;
  // "GOAWAY PROTOCOL_ERROR on 0" and the like, for failure messages.
  std::string describe() const;
};

// Frame writers: the 9-byte header and the payload as given, whatever they say.
void put32(std::string& out, std::uint32_t value);
std::string frame(std::uint8_t type, std::uint8_t flags, std::int32_t stream,
                  std::string_view payload);
// A frame whose header announces `length` bytes while only `payload` follows.
std::string frame_claiming(std::size_t length, std::uint8_t type, std::uint8_t flags,
                           std::int32_t stream, std::string_view payload);
inline constexpr std::string_view PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
std::string settings(const Settings& entries);
std::string settings_ack();
std::string ping(std::string_view opaque8 = "12345678", bool ack = false);
std::string data(std::int32_t stream, std::string_view bytes, bool end_stream);
std::string rst_stream(std::int32_t stream, std::uint32_t code);
std::string window_update(std::int32_t stream, std::uint32_t increment);
std::string goaway(std::int32_t last_stream, std::uint32_t code);
// `fields` as HPACK literals without indexing, names and values as given (no Huffman coding),
// so that a block is made without any compression state.
std::string literal_block(const HeaderList& fields);
// One HPACK integer with a `prefix_bits` prefix whose other bits are `first`.
std::string hpack_integer(std::uint32_t value, int prefix_bits, std::uint8_t first);

class H2Client {
 public:
  // Connects to 127.0.0.1:`port` and completes the TLS handshake offering only "h2"; the
  // error tells what failed. A `receive_buffer_bytes` other than 0 sets the socket's receive
  // buffer before the connection is made, so that a client that does not read stops the
  // server's writes early.
  static kiv::Expected<std::unique_ptr<H2Client>, std::string> connect(
      std::uint16_t port, int receive_buffer_bytes = 0);

  ~H2Client();
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  // The client's own port of the connection.
  std::uint16_t local_port() const;

  // Bytes the server sent that the client has not read yet: in the socket's receive queue
  // (still encrypted) and read but not yet taken as frames.
  std::size_t unread_bytes() const;

  // The protocol ALPN chose ("h2" unless the server refused it).
  const std::string& alpn() const { return alpn_; }

  // Sends all of `bytes` within `limit`: false when the server stopped taking them in time or
  // the connection failed.
  bool send(std::string_view bytes, Millis limit = 5s);

  // Sends the preface with `entries`, and a WINDOW_UPDATE of the connection by
  // `connection_increment` when not 0; reads frames until the server's SETTINGS and
  // acknowledges it. False when the SETTINGS did not come within `limit`.
  bool start(const Settings& entries = {{INITIAL_WINDOW_SIZE, 1 << 24}},
             std::uint32_t connection_increment = 1 << 24, Millis limit = 5s);

  // The next frame from the server, waiting at most `limit`; nothing when the connection
  // ended (see ended()) or nothing came in time.
  std::optional<Frame> next(Millis limit);
  // Whether the server closed the connection (end of stream, reset or TLS failure).
  bool ended() const { return ended_; }

  // How a connection ended, as read until its end or a deadline: the code of the GOAWAY the
  // server sent (the last one, if several), and whether the connection was closed.
  struct Ending {
    std::optional<std::uint32_t> goaway;
    std::optional<std::int32_t> last_stream;
    bool closed = false;
    std::vector<Frame> frames;  // every frame read meanwhile, for the stream tests
  };
  Ending until_end(Millis limit = 5s);

  // Reads until the RST_STREAM of `stream` and returns its code; nothing when the connection
  // ended or the deadline passed first. Frames read meanwhile are kept in `seen` when given.
  std::optional<std::uint32_t> reset_of(std::int32_t stream, Millis limit = 5s,
                                        std::vector<Frame>* seen = nullptr);

  // The answer of one stream: status and fields from its HEADERS, body from its DATA
  // (with the windows given back as DATA arrives), until END_STREAM, a reset of the stream,
  // the connection's end or the deadline.
  struct Answer {
    int status = 0;
    HeaderList headers;
    std::string body;
    bool complete = false;                // END_STREAM came
    std::optional<std::uint32_t> reset;   // RST_STREAM's code
    std::optional<std::uint32_t> goaway;  // a GOAWAY's code met on the way
    std::optional<std::string> header(std::string_view name) const;
  };
  Answer answer(std::int32_t stream, Millis limit = 10s);

  // A HEADERS frame (END_HEADERS set) of a request, compressed with this connection's
  // deflater; `extra` fields follow the pseudo-headers.
  std::string request(std::int32_t stream, const std::string& method, const std::string& path,
                      bool end_stream, const HeaderList& extra = {});
  std::string get(std::int32_t stream, const std::string& path, const HeaderList& extra = {}) {
    return request(stream, "GET", path, true, extra);
  }
  // A header block compressed with this connection's deflater.
  std::string block(const HeaderList& fields);

 private:
  H2Client() = default;
  // Waits until the socket is ready for `events`, at most until `deadline`.
  bool wait(short events, std::chrono::steady_clock::time_point deadline);
  // Reads what has arrived into in_, waiting at most until `deadline`; false when nothing.
  bool fill(std::chrono::steady_clock::time_point deadline);
  std::optional<Frame> take();
  bool decode(Frame& f);

  common::UniqueFd fd_;
  SSL* ssl_ = nullptr;
  std::string alpn_;
  std::string in_;
  bool ended_ = false;
  std::optional<Frame> open_headers_;  // HEADERS waiting for its CONTINUATIONs
  nghttp2_hd_deflater* deflater_ = nullptr;
  nghttp2_hd_inflater* inflater_ = nullptr;
};

}  // namespace kiv::e2e::h2
