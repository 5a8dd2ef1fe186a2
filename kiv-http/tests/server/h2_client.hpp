/*
 * Plays the client side of an HTTP/2 connection on byte strings alone, with no socket. The static
 * builders keep no state and leave their arguments unchecked, while block() and parse() work
 * through HPACK tables held by the object. One FrameClient therefore serves one connection: header
 * blocks must reach the server in the order block() made them, and parse() must be given the
 * server's bytes in the order they were sent. Each parsed Frame keeps its raw payload, which the
 * accessors read on demand.
 */
#pragma once

// An HTTP/2 client at the frame level, for tests: builds any frame, well-formed or not (header
// blocks compressed with nghttp2's HPACK encoder, which checks nothing), and reads the
// server's frames back, header blocks decoded. What a well-behaved client library would
// refuse to send is exactly what the tests need to send.

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv::http::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

namespace h2 {
constexpr std::uint8_t DATA = 0, HEADERS = 1, PRIORITY = 2, RST_STREAM = 3, SETTINGS = 4, PING = 6,
                       GOAWAY = 7, WINDOW_UPDATE = 8, CONTINUATION = 9;
// END_STREAM and ACK share bit 1; the frame type decides which of them it means.
constexpr std::uint8_t END_STREAM = 1, ACK = 1, END_HEADERS = 4, PADDED = 8;
}  // namespace h2

struct Frame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::int32_t stream = 0;
  // For HEADERS this still includes padding and priority bytes, with the CONTINUATION payloads
  // appended.
  std::string payload;
  HeaderList headers;  // HEADERS, with its CONTINUATIONs

  // Big-endian read; the payload must hold at least at + 4 bytes. The unsigned cast keeps bytes
  // from 0x80 up from being sign-extended.
  std::uint32_t u32(std::size_t at) const {
    const auto* p = reinterpret_cast<const unsigned char*>(payload.data()) + at;
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           p[3];
  }
  // RST_STREAM and GOAWAY.
  std::uint32_t error_code() const { return u32(type == h2::GOAWAY ? 4 : 0); }
  // For GOAWAY. The mask drops the reserved top bit.
  std::int32_t last_stream() const { return static_cast<std::int32_t>(u32(0) & 0x7fffffff); }
  std::uint32_t increment() const { return u32(0) & 0x7fffffff; }
  // Six bytes an entry: 00 03 00 00 00 64 gives out[3] = 100. A repeated identifier keeps its last
  // value, and a tail shorter than six bytes is ignored.
  std::map<std::uint16_t, std::uint32_t> settings() const {
    std::map<std::uint16_t, std::uint32_t> out;
    for (std::size_t i = 0; i + 6 <= payload.size(); i += 6) {
      const auto* p = reinterpret_cast<const unsigned char*>(payload.data()) + i;
      out[static_cast<std::uint16_t>((p[0] << 8) | p[1])] = u32(i + 2);
    }
    return out;
  }
  // Exact, case-sensitive match, first field wins. An absent field and an empty value both give
  // "", so has_header() is needed to tell them apart.
  std::string header(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (n == name) return v;
    return "";
  }
  bool has_header(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (n == name) return true;
    return false;
  }
};

class FrameClient {
 public:
  FrameClient() {
    // 4096 is HTTP/2's default header table size, so a server that has announced no other size can
    // follow the encoder.
    nghttp2_hd_deflate_new(&deflater_, 4096);
    nghttp2_hd_inflate_new(&inflater_);
  }
  ~FrameClient() {
    nghttp2_hd_deflate_del(deflater_);
    nghttp2_hd_inflate_del(inflater_);
  }
  // The object owns both raw nghttp2 pointers; a copy would free them twice.
  FrameClient(const FrameClient&) = delete;
  FrameClient& operator=(const FrameClient&) = delete;

  static std::string frame(std::uint8_t type, std::uint8_t flags, std::int32_t stream,
                           std::string_view payload) {
    std::string f;
    // The length field has 24 bits: 300 bytes go out as 0, 1, 44. The stream number is not masked,
    // so a negative one sets the reserved bit.
    const auto n = static_cast<std::uint32_t>(payload.size());
    f.push_back(static_cast<char>(n >> 16));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n));
    f.push_back(static_cast<char>(type));
    f.push_back(static_cast<char>(flags));
    put32(f, static_cast<std::uint32_t>(stream));
    f.append(payload);
    return f;
  }
  // Entries go out in the given order, duplicates included.
  static std::string settings(const std::vector<std::pair<std::uint16_t, std::uint32_t>>& entries) {
    std::string p;
    for (const auto& [id, value] : entries) {
      p.push_back(static_cast<char>(id >> 8));
      p.push_back(static_cast<char>(id));
      put32(p, value);
    }
    return frame(h2::SETTINGS, 0, 0, p);
  }
  static std::string preface(
      const std::vector<std::pair<std::uint16_t, std::uint32_t>>& entries = {}) {
    return std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + settings(entries);
  }
  static std::string settings_ack() { return frame(h2::SETTINGS, h2::ACK, 0, ""); }
  static std::string ping(std::string_view opaque8, bool ack = false) {
    return frame(h2::PING, ack ? h2::ACK : 0, 0, opaque8);
  }
  static std::string data(std::int32_t stream, std::string_view bytes, bool end_stream) {
    return frame(h2::DATA, end_stream ? h2::END_STREAM : 0, stream, bytes);
  }
  static std::string rst(std::int32_t stream, std::uint32_t code) {
    std::string p;
    put32(p, code);
    return frame(h2::RST_STREAM, 0, stream, p);
  }
  static std::string window_update(std::int32_t stream, std::uint32_t increment) {
    std::string p;
    put32(p, increment);
    return frame(h2::WINDOW_UPDATE, 0, stream, p);
  }
  static std::string priority(std::int32_t stream, std::int32_t depends_on) {
    std::string p;
    put32(p, static_cast<std::uint32_t>(depends_on));
    // The wire carries the weight less one, so 15 means 16.
    p.push_back(15);
    return frame(h2::PRIORITY, 0, stream, p);
  }

  // A header block, compressed as it stands.
  std::string block(const HeaderList& fields) {
    std::vector<nghttp2_nv> nva;
    for (const auto& [n, v] : fields) {
      // The entries only point into `fields`, which outlives the call. With no flag set, the
      // encoder may index a field, so later blocks can depend on this one.
      nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                     reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(),
                     v.size(), NGHTTP2_NV_FLAG_NONE});
    }
    std::string out(nghttp2_hd_deflate_bound(deflater_, nva.data(), nva.size()), '\0');
    const ssize_t n = nghttp2_hd_deflate_hd(deflater_, reinterpret_cast<std::uint8_t*>(out.data()),
                                            out.size(), nva.data(), nva.size());
    EXPECT_GE(n, 0);
    // EXPECT_GE does not return, so a failed encoding is clamped to an empty block instead of
    // becoming a huge size.
    out.resize(static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    return out;
  }
  std::string headers(std::int32_t stream, const HeaderList& fields, bool end_stream) {
    // The whole block goes in one frame, whatever its size; a split one is built from block() and
    // frame().
    return frame(h2::HEADERS,
                 static_cast<std::uint8_t>(h2::END_HEADERS | (end_stream ? h2::END_STREAM : 0)),
                 stream, block(fields));
  }
  // A request with the usual pseudo-headers and `extra` fields.
  std::string request(std::int32_t stream, std::string method, std::string path, bool end_stream,
                      const HeaderList& extra = {}) {
    HeaderList fields = {{":method", std::move(method)},
                         {":scheme", "https"},
                         {":authority", "example.test"},
                         {":path", std::move(path)}};
    // `extra` follows the pseudo-headers, as HTTP/2 requires, but may itself hold repeated or
    // malformed fields.
    fields.insert(fields.end(), extra.begin(), extra.end());
    return headers(stream, fields, end_stream);
  }
  std::string get(std::int32_t stream, std::string path) {
    return request(stream, "GET", std::move(path), true);
  }

  // Takes every complete frame off the front of `bytes`.
  std::vector<Frame> parse(std::string& bytes) {
    std::vector<Frame> out;
    std::size_t at = 0;
    while (bytes.size() - at >= 9) {
      const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + at;
      const std::size_t length = (std::size_t{p[0]} << 16) | (std::size_t{p[1]} << 8) | p[2];
      // With 12 bytes left and a length of 5, 14 are needed: the partial frame stays in `bytes`
      // for a later call.
      if (bytes.size() - at < 9 + length) break;
      Frame f;
      f.type = p[3];
      f.flags = p[4];
      f.stream =
          static_cast<std::int32_t>(((std::uint32_t{p[5]} << 24) | (std::uint32_t{p[6]} << 16) |
                                     (std::uint32_t{p[7]} << 8) | p[8]) &
                                    0x7fffffff);
      f.payload.assign(bytes, at + 9, length);
      at += 9 + length;
      // A fragment joins its HEADERS frame, since a field may be cut anywhere; decoding waits for
      // END_HEADERS. END_STREAM stays as the HEADERS frame set it.
      if (f.type == h2::CONTINUATION && !out.empty() && out.back().type == h2::HEADERS) {
        out.back().payload += f.payload;
        out.back().flags |= f.flags & h2::END_HEADERS;
        if ((f.flags & h2::END_HEADERS) != 0) decode(out.back());
        continue;
      }
      if (f.type == h2::HEADERS && (f.flags & h2::END_HEADERS) != 0) decode(f);
      out.push_back(std::move(f));
    }
    bytes.erase(0, at);
    return out;
  }

 private:
  static void put32(std::string& s, std::uint32_t v) {
    s.push_back(static_cast<char>(v >> 24));
    s.push_back(static_cast<char>(v >> 16));
    s.push_back(static_cast<char>(v >> 8));
    s.push_back(static_cast<char>(v));
  }

  void decode(Frame& f) {
    std::string_view block = f.payload;
    if ((f.flags & h2::PADDED) != 0) {
      const std::size_t pad = static_cast<unsigned char>(block[0]);
      // A 10-byte payload starting with 3 keeps bytes 1 to 6.
      block = block.substr(1, block.size() - 1 - pad);
    }
    // Four bytes of dependency and one of weight, which come after the pad length, so padding is
    // removed first.
    if ((f.flags & 0x20) != 0) block.remove_prefix(5);  // PRIORITY
    auto* in = reinterpret_cast<const std::uint8_t*>(block.data());
    std::size_t left = block.size();
    for (;;) {
      nghttp2_nv nv;
      int inflate_flags = 0;
      // The final 1 says that the block ends with this input. A call emits at most one field, so
      // the loop goes on, even with nothing left, until FINAL.
      const ssize_t n = nghttp2_hd_inflate_hd2(inflater_, &nv, &inflate_flags, in, left, 1);
      // On failure this returns from decode(), which gtest allows only in a void function, before
      // a negative n could move `in` backwards.
      ASSERT_GE(n, 0);
      in += n;
      left -= static_cast<std::size_t>(n);
      if ((inflate_flags & NGHTTP2_HD_INFLATE_EMIT) != 0)
        f.headers.emplace_back(std::string(reinterpret_cast<char*>(nv.name), nv.namelen),
                               std::string(reinterpret_cast<char*>(nv.value), nv.valuelen));
      if ((inflate_flags & NGHTTP2_HD_INFLATE_FINAL) != 0) {
        // Readies the inflater for the next block; its dynamic table carries over.
        nghttp2_hd_inflate_end_headers(inflater_);
        break;
      }
      if (n == 0 && left == 0) break;
    }
  }

  nghttp2_hd_deflater* deflater_ = nullptr;
  nghttp2_hd_inflater* inflater_ = nullptr;
};

}  // namespace kiv::http::testing
