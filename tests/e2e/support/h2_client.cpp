#include "support/h2_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "support/net.hpp"

namespace kiv::e2e::h2 {
namespace {

using Clock = std::chrono::steady_clock;

// One context for every client: no verification (the tests check what the server does with
// frames, not its certificate), only "h2" offered.
SSL_CTX* client_context() {
  // Built on the first call and kept until the process ends. A failed creation is kept too, as
  // null, which connect() reports.
  static SSL_CTX* const context = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    if (c == nullptr) return c;
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    // ALPN's wire format puts a length byte before each protocol name, so the 2 counts the two
    // characters of "h2".
    static const unsigned char alpn[] = {2, 'h', '2'};
    SSL_CTX_set_alpn_protos(c, alpn, sizeof alpn);
    return c;
  }();
  return context;
}

// Never negative, because poll() takes a negative timeout as "wait forever". A deadline already
// past gives 0, which makes poll() check once and return.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

}  // namespace

// The table is indexed by the code itself, so its order must stay as it is: 8 gives "CANCEL",
// while 14, one past the end, gives "error 14".
std::string error_name(std::uint32_t code) {
  static const char* const names[] = {"NO_ERROR",
                                      "PROTOCOL_ERROR",
                                      "INTERNAL_ERROR",
                                      "FLOW_CONTROL_ERROR",
                                      "SETTINGS_TIMEOUT",
                                      "STREAM_CLOSED",
                                      "FRAME_SIZE_ERROR",
                                      "REFUSED_STREAM",
                                      "CANCEL",
                                      "COMPRESSION_ERROR",
                                      "CONNECT_ERROR",
                                      "ENHANCE_YOUR_CALM",
                                      "INADEQUATE_SECURITY",
                                      "HTTP_1_1_REQUIRED"};
  if (code < std::size(names)) return names[code];
  return "error " + std::to_string(code);
}

// Reads four bytes in network order. A payload too short for them gives 0xffffffff instead of
// reading past its end, so a truncated frame shows up as an unlikely value.
std::uint32_t Frame::u32(std::size_t at) const {
  if (payload.size() < at + 4) return 0xffffffff;
  const auto* p = reinterpret_cast<const unsigned char*>(payload.data()) + at;
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

// Each entry takes six bytes: a two-byte id, then a four-byte value. A 13-byte payload thus yields
// two entries and its last byte is ignored; an id sent twice keeps its later value.
std::map<std::uint16_t, std::uint32_t> Frame::settings() const {
  std::map<std::uint16_t, std::uint32_t> out;
  for (std::size_t i = 0; i + 6 <= payload.size(); i += 6) {
    const auto* p = reinterpret_cast<const unsigned char*>(payload.data()) + i;
    out[static_cast<std::uint16_t>((p[0] << 8) | p[1])] = u32(i + 2);
  }
  return out;
}

// The first match wins and the comparison is exact, case included. Only frames that went through
// H2Client::decode() have headers to search.
std::optional<std::string> Frame::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (n == name) return v;
  return std::nullopt;
}

std::string Frame::describe() const {
  static const char* const types[] = {"DATA",          "HEADERS",      "PRIORITY", "RST_STREAM",
                                      "SETTINGS",      "PUSH_PROMISE", "PING",     "GOAWAY",
                                      "WINDOW_UPDATE", "CONTINUATION"};
  std::string out = type < std::size(types) ? types[type] : "type " + std::to_string(type);
  if (type == RST_STREAM || type == GOAWAY) out += " " + error_name(error_code());
  if (type == HEADERS) out += " :status " + header(":status").value_or("?");
  return out + " on " + std::to_string(stream);
}

std::optional<std::string> H2Client::Answer::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (n == name) return v;
  return std::nullopt;
}

void put32(std::string& out, std::uint32_t value) {
  out.push_back(static_cast<char>(value >> 24));
  out.push_back(static_cast<char>(value >> 16));
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value));
}

// The length field is independent of the payload, so a test can announce more or fewer bytes than
// follow. Only the low 24 bits of the length fit: 16384 becomes 00 40 00.
std::string frame_claiming(std::size_t length, std::uint8_t type, std::uint8_t flags,
                           std::int32_t stream, std::string_view payload) {
  std::string f;
  f.reserve(9 + payload.size());
  f.push_back(static_cast<char>(length >> 16));
  f.push_back(static_cast<char>(length >> 8));
  f.push_back(static_cast<char>(length));
  f.push_back(static_cast<char>(type));
  f.push_back(static_cast<char>(flags));
  // The stream id is not masked, so a negative one goes out with the reserved top bit set.
  put32(f, static_cast<std::uint32_t>(stream));
  f.append(payload);
  return f;
}

std::string frame(std::uint8_t type, std::uint8_t flags, std::int32_t stream,
                  std::string_view payload) {
  return frame_claiming(payload.size(), type, flags, stream, payload);
}

std::string settings(const Settings& entries) {
  std::string p;
  for (const auto& [id, value] : entries) {
    p.push_back(static_cast<char>(id >> 8));
    p.push_back(static_cast<char>(id));
    put32(p, value);
  }
  return frame(SETTINGS, 0, 0, p);
}

std::string settings_ack() { return frame(SETTINGS, ACK, 0, ""); }

// The payload goes out as given, neither padded nor cut to eight bytes, so its size decides
// whether the PING is well formed.
std::string ping(std::string_view opaque8, bool ack) {
  return frame(PING, ack ? ACK : 0, 0, opaque8);
}

// Makes one frame however many bytes it gets; splitting a body to suit the server's frame size
// limit and flow-control windows is up to the caller.
std::string data(std::int32_t stream, std::string_view bytes, bool end_stream) {
  return frame(DATA, end_stream ? END_STREAM : 0, stream, bytes);
}

std::string rst_stream(std::int32_t stream, std::uint32_t code) {
  std::string p;
  put32(p, code);
  return frame(RST_STREAM, 0, stream, p);
}

std::string window_update(std::int32_t stream, std::uint32_t increment) {
  std::string p;
  put32(p, increment);
  return frame(WINDOW_UPDATE, 0, stream, p);
}

std::string goaway(std::int32_t last_stream, std::uint32_t code) {
  std::string p;
  put32(p, static_cast<std::uint32_t>(last_stream));
  put32(p, code);
  return frame(GOAWAY, 0, 0, p);
}

// HPACK's prefix integer: a small value shares the first byte with the flag bits in `first`, a
// larger one fills the prefix with ones and continues in groups of seven bits, lowest first. With
// a 7-bit prefix, 300 leaves 300 - 127 = 173, written as 7f ad 01.
std::string hpack_integer(std::uint32_t value, int prefix_bits, std::uint8_t first) {
  std::string out;
  const std::uint32_t max_prefix = (1u << prefix_bits) - 1;
  // Strictly less: a value equal to the full prefix needs a following zero byte, so 127 with seven
  // bits is 7f 00.
  if (value < max_prefix) {
    out.push_back(static_cast<char>(first | value));
    return out;
  }
  out.push_back(static_cast<char>(first | max_prefix));
  value -= max_prefix;
  while (value >= 128) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
  return out;
}

// Encodes without the connection's deflater, so names and values reach the server byte for byte,
// even ones that are not valid in HTTP/2, and neither side's dynamic table changes. The zero top
// bit of each length says that the string is not Huffman-coded.
std::string literal_block(const HeaderList& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    out.push_back('\0');  // literal without indexing, new name
    out += hpack_integer(static_cast<std::uint32_t>(name.size()), 7, 0);
    out += name;
    out += hpack_integer(static_cast<std::uint32_t>(value.size()), 7, 0);
    out += value;
  }
  return out;
}

// The socket is non-blocking from the start, so that one deadline of five seconds covers both the
// TCP connection and the TLS handshake. On an early return the unique_ptr destroys the half-made
// client.
kiv::Expected<std::unique_ptr<H2Client>, std::string> H2Client::connect(std::uint16_t port,
                                                                        int receive_buffer_bytes) {
  std::unique_ptr<H2Client> c(new H2Client());
  c->fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!c->fd_) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  // Must come before connect(): TCP agrees on its window scale during the handshake, from the
  // buffer size set by then.
  if (receive_buffer_bytes > 0) {
    ::setsockopt(c->fd_.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer_bytes,
                 sizeof receive_buffer_bytes);
  }
  // Without this, Nagle's algorithm could hold back a small frame until the server acknowledges
  // earlier data, which would upset tests that depend on timing.
  const int one = 1;
  ::setsockopt(c->fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto deadline = Clock::now() + 5s;
  if (::connect(c->fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS)
      return std::unexpected(std::string("connect: ") + std::strerror(errno));
    if (!c->wait(POLLOUT, deadline)) return std::unexpected(std::string("connect: no answer"));
    // A socket becomes writable when the connection fails as well as when it succeeds; SO_ERROR
    // tells the two apart.
    int error = 0;
    socklen_t size = sizeof error;
    ::getsockopt(c->fd_.get(), SOL_SOCKET, SO_ERROR, &error, &size);
    if (error != 0) return std::unexpected(std::string("connect: ") + std::strerror(error));
  }
  SSL_CTX* context = client_context();
  if (context == nullptr) return std::unexpected(std::string("no TLS context"));
  c->ssl_ = SSL_new(context);
  SSL_set_fd(c->ssl_, c->fd_.get());
  // Partial writes let send() move on by whatever number of bytes was taken, and the second mode
  // allows a retry from a buffer at another address.
  SSL_set_mode(c->ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_set_tlsext_host_name(c->ssl_, "localhost");
  for (;;) {
    // SSL_get_error() also looks at the thread's error queue, so an old entry left there could
    // turn a plain "want read" into a failure.
    ERR_clear_error();
    const int rc = SSL_connect(c->ssl_);
    if (rc == 1) break;
    const int error = SSL_get_error(c->ssl_, rc);
    const short events = error == SSL_ERROR_WANT_READ    ? POLLIN
                         : error == SSL_ERROR_WANT_WRITE ? POLLOUT
                                                         : 0;
    if (events == 0) return std::unexpected(std::string("TLS handshake failed"));
    if (!c->wait(events, deadline)) return std::unexpected(std::string("TLS handshake: no answer"));
  }
  // The server's choice is only recorded; connect() succeeds whatever was chosen, and leaves alpn_
  // empty when nothing was.
  const unsigned char* chosen = nullptr;
  unsigned int chosen_size = 0;
  SSL_get0_alpn_selected(c->ssl_, &chosen, &chosen_size);
  c->alpn_.assign(reinterpret_cast<const char*>(chosen), chosen_size);
  nghttp2_hd_deflate_new(&c->deflater_, 4096);
  nghttp2_hd_inflate_new(&c->inflater_);
  return c;
}

std::uint16_t H2Client::local_port() const {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  return ntohs(address.sin_port);
}

// Adds what the kernel holds, still encrypted and with TLS record overhead, to the decrypted bytes
// waiting in in_. The sum therefore shows how much is piling up rather than an exact count of
// HTTP/2 bytes.
std::size_t H2Client::unread_bytes() const {
  int bytes = 0;
  if (::ioctl(fd_.get(), FIONREAD, &bytes) != 0 || bytes < 0) return 0;
  return static_cast<std::size_t>(bytes) + in_.size();
}

// Sends no TLS close_notify: the server just sees the TCP connection end. SSL_set_fd() leaves the
// descriptor with fd_, which closes it after this body has run. The null checks serve a connect()
// that gave up early.
H2Client::~H2Client() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (deflater_ != nullptr) nghttp2_hd_deflate_del(deflater_);
  if (inflater_ != nullptr) nghttp2_hd_inflate_del(inflater_);
}

// True also when poll() reports an error or a hang-up; the SSL call that the caller then repeats
// finds out which. An interrupted wait resumes with only the time that is left.
bool H2Client::wait(short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd_.get(), events, 0};
    const int n = ::poll(&p, 1, remaining_ms(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

// The limit covers the whole of `bytes`, not each write. After false, some of them may already
// have gone out, so the stream of frames can be cut in the middle.
bool H2Client::send(std::string_view bytes, Millis limit) {
  // Writing to a connection that the server has closed raises SIGPIPE, which by default would end
  // the test process.
  const NoSigpipe guard;
  const auto deadline = Clock::now() + limit;
  while (!bytes.empty()) {
    ERR_clear_error();
    const int n = SSL_write(ssl_, bytes.data(),
                            static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    const int error = SSL_get_error(ssl_, n);
    // TLS may have to read before it can write, so the direction to wait for comes from OpenSSL,
    // not from the call being made.
    const short events = error == SSL_ERROR_WANT_READ    ? POLLIN
                         : error == SSL_ERROR_WANT_WRITE ? POLLOUT
                                                         : 0;
    if (events == 0 || !wait(events, deadline)) return false;
  }
  return true;
}

// Returns after one successful read, since that may already complete a frame. False has two
// meanings, told apart by ended_: it stays unset when time ran out, and is set when the connection
// closed or failed. A read is tried even when the deadline has passed.
bool H2Client::fill(Clock::time_point deadline) {
  char chunk[65536];
  for (;;) {
    ERR_clear_error();
    const int n = SSL_read(ssl_, chunk, sizeof chunk);
    if (n > 0) {
      in_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    const int error = SSL_get_error(ssl_, n);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      if (!wait(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) return false;
      continue;
    }
    ended_ = true;
    return false;
  }
}

// Strips padding and priority fields, then inflates the rest into f.headers. Every block must pass
// through here in order of arrival, even one a test ignores, because each can change the dynamic
// table that later blocks refer to.
bool H2Client::decode(Frame& f) {
  std::string_view block = f.payload;
  if ((f.flags & PADDED) != 0 && !block.empty()) {
    // The first byte counts the padding at the end: with 10 bytes and a pad of 3, the six bytes
    // after the first remain. Padding that would exceed the block is refused.
    const std::size_t pad = static_cast<unsigned char>(block[0]);
    if (pad + 1 > block.size()) return false;
    block = block.substr(1, block.size() - 1 - pad);
  }
  if ((f.flags & PRIO) != 0) block.remove_prefix(std::min<std::size_t>(5, block.size()));
  const auto* in = reinterpret_cast<const std::uint8_t*>(block.data());
  std::size_t left = block.size();
  for (;;) {
    nghttp2_nv nv;
    int inflate_flags = 0;
    // The final 1 says that this input ends the block, which is why take() joins CONTINUATION
    // payloads before decoding.
    const auto n = nghttp2_hd_inflate_hd2(inflater_, &nv, &inflate_flags, in, left, 1);
    if (n < 0) return false;
    in += n;
    left -= static_cast<std::size_t>(n);
    // The inflater owns the memory behind nv and may reuse it on the next call, so name and value
    // are copied at once.
    if ((inflate_flags & NGHTTP2_HD_INFLATE_EMIT) != 0)
      f.headers.emplace_back(std::string(reinterpret_cast<char*>(nv.name), nv.namelen),
                             std::string(reinterpret_cast<char*>(nv.value), nv.valuelen));
    if ((inflate_flags & NGHTTP2_HD_INFLATE_FINAL) != 0) {
      // Readies the inflater for the next block; the dynamic table is kept.
      nghttp2_hd_inflate_end_headers(inflater_);
      return true;
    }
    if (n == 0 && left == 0) return true;
  }
}

// Removes one whole frame from the front of in_, or returns nothing and leaves an incomplete one
// for the next fill(). The length field excludes the 9-byte frame header, so a length of 4 needs
// 13 bytes.
std::optional<Frame> H2Client::take() {
  for (;;) {
    if (in_.size() < 9) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(in_.data());
    const std::size_t length = (std::size_t{p[0]} << 16) | (std::size_t{p[1]} << 8) | p[2];
    if (in_.size() < 9 + length) return std::nullopt;
    Frame f;
    f.type = p[3];
    f.flags = p[4];
    f.stream =
        static_cast<std::int32_t>(((std::uint32_t{p[5]} << 24) | (std::uint32_t{p[6]} << 16) |
                                   (std::uint32_t{p[7]} << 8) | p[8]) &
                                  0x7fffffff);
    f.payload.assign(in_, 9, length);
    in_.erase(0, 9 + length);
    // A HEADERS frame without END_HEADERS waits in open_headers_, across calls if need be, until
    // its last CONTINUATION arrives. Callers see a single HEADERS frame with the joined payload.
    if (f.type == CONTINUATION && open_headers_) {
      open_headers_->payload += f.payload;
      if ((f.flags & END_HEADERS) == 0) continue;
      Frame whole = *std::move(open_headers_);
      // Moving from an optional leaves it engaged, so without the reset the next CONTINUATION
      // would be joined to an emptied frame.
      open_headers_.reset();
      whole.flags |= END_HEADERS;
      if (!decode(whole)) ADD_FAILURE() << "the server's header block does not decode";
      return whole;
    }
    if (f.type == HEADERS && (f.flags & END_HEADERS) == 0) {
      open_headers_ = std::move(f);
      continue;
    }
    if (f.type == HEADERS && !decode(f))
      ADD_FAILURE() << "the server's header block does not decode";
    return f;
  }
}

// Buffered frames come first, so those received before the connection closed are still delivered
// after it.
std::optional<Frame> H2Client::next(Millis limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (auto f = take()) return f;
    if (ended_ || !fill(deadline)) return std::nullopt;
  }
}

// Sends the preface and the first SETTINGS together, then waits for the server's own SETTINGS and
// acknowledges it. Frames that arrive before it are dropped. Both sends and the wait each get the
// full limit, so a call can last up to three times as long.
bool H2Client::start(const Settings& entries, std::uint32_t connection_increment, Millis limit) {
  std::string hello(PREFACE);
  hello += settings(entries);
  // An increment of zero is a protocol error in HTTP/2, so here it stands for "send no
  // WINDOW_UPDATE".
  if (connection_increment != 0) hello += window_update(0, connection_increment);
  if (!send(hello, limit)) return false;
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    auto f = next(std::chrono::duration_cast<Millis>(deadline - Clock::now()));
    if (!f) return false;
    if (f->type == SETTINGS && (f->flags & ACK) == 0) return send(settings_ack(), limit);
  }
  return false;
}

// Stopping at ended_ loses no frame: next() reads only once take() finds nothing complete, so at
// most a fragment is left. With several GOAWAY frames the last one's code and stream are kept, and
// `closed` tells an end from a timeout.
H2Client::Ending H2Client::until_end(Millis limit) {
  Ending ending;
  const auto deadline = Clock::now() + limit;
  while (!ended_ && Clock::now() < deadline) {
    auto f = next(std::chrono::duration_cast<Millis>(deadline - Clock::now()));
    if (!f) continue;
    if (f->type == GOAWAY) {
      ending.goaway = f->error_code();
      ending.last_stream = f->last_stream();
    }
    ending.frames.push_back(*std::move(f));
  }
  ending.closed = ended_;
  return ending;
}

// Frames read on the way are used up: they go to `seen` if given and are otherwise lost to later
// calls.
std::optional<std::uint32_t> H2Client::reset_of(std::int32_t stream, Millis limit,
                                                std::vector<Frame>* seen) {
  const auto deadline = Clock::now() + limit;
  while (!ended_ && Clock::now() < deadline) {
    auto f = next(std::chrono::duration_cast<Millis>(deadline - Clock::now()));
    if (!f) continue;
    if (f->type == RST_STREAM && f->stream == stream) return f->error_code();
    if (seen != nullptr) seen->push_back(*std::move(f));
  }
  return std::nullopt;
}

H2Client::Answer H2Client::answer(std::int32_t stream, Millis limit) {
  Answer a;
  const auto deadline = Clock::now() + limit;
  while (!ended_ && Clock::now() < deadline) {
    auto f = next(std::chrono::duration_cast<Millis>(deadline - Clock::now()));
    if (!f) continue;
    // Checked before the stream filter, because GOAWAY belongs to stream 0 and would be skipped by
    // it.
    if (f->type == GOAWAY) a.goaway = f->error_code();
    if (f->stream != stream) continue;
    if (f->type == HEADERS) {
      // Only the first status is kept, while fields of later HEADERS frames, such as trailers, are
      // added to the same list.
      if (a.status == 0) {
        if (const auto status = f->header(":status")) a.status = std::atoi(status->c_str());
      }
      a.headers.insert(a.headers.end(), f->headers.begin(), f->headers.end());
    } else if (f->type == DATA) {
      a.body += f->payload;
      // Gives back the bytes just received to both the connection's window and the stream's, or a
      // long body would stall once either ran out. An empty DATA frame uses no window and would
      // make a forbidden increment of zero.
      if (!f->payload.empty()) {
        const auto n = static_cast<std::uint32_t>(f->payload.size());
        send(window_update(0, n) + window_update(stream, n));
      }
    } else if (f->type == RST_STREAM) {
      a.reset = f->error_code();
      return a;
    }
    if ((f->type == HEADERS || f->type == DATA) && (f->flags & END_STREAM) != 0) {
      a.complete = true;
      return a;
    }
  }
  // Reached on a timeout or a closed connection: `complete` stays false and the result holds
  // whatever had arrived.
  return a;
}

// Compresses with the connection's deflater, which may add fields to its dynamic table. Blocks
// must therefore be sent in the order they were made, with none left out, or the server's table no
// longer matches; literal_block() has no such tie.
std::string H2Client::block(const HeaderList& fields) {
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  for (const auto& [n, v] : fields) {
    nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                   reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                   NGHTTP2_NV_FLAG_NONE});
  }
  // Sized for the worst case first, then cut to the length really written; an error code, being
  // negative, gives an empty block.
  std::string out(nghttp2_hd_deflate_bound(deflater_, nva.data(), nva.size()), '\0');
  const auto n = nghttp2_hd_deflate_hd(deflater_, reinterpret_cast<std::uint8_t*>(out.data()),
                                       out.size(), nva.data(), nva.size());
  out.resize(static_cast<std::size_t>(std::max<decltype(n)>(n, 0)));
  return out;
}

// Only builds the bytes; the caller sends them. The pseudo-header fields come first, as HTTP/2
// demands, and `extra` follows unchecked. The block goes into one HEADERS frame whatever its size.
std::string H2Client::request(std::int32_t stream, const std::string& method,
                              const std::string& path, bool end_stream, const HeaderList& extra) {
  HeaderList fields = {
      {":method", method}, {":scheme", "https"}, {":authority", "localhost"}, {":path", path}};
  fields.insert(fields.end(), extra.begin(), extra.end());
  return frame(HEADERS, static_cast<std::uint8_t>(END_HEADERS | (end_stream ? END_STREAM : 0)),
               stream, block(fields));
}

}  // namespace kiv::e2e::h2
