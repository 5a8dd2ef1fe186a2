// HTTP/2 over TLS over a memory stream, against a TLS client driven by hand that reads the
// records as they come and the frame client of the tests: large answers arrive exact across
// record and frame boundaries however the windows and the socket let them out, and full
// write batches leave as full records, one write each.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <optional>
#include <string>
#include <vector>

#include "../../src/server/client_watch.hpp"
#include "h2_client.hpp"
#include "harness.hpp"
#include "heap_bytes.hpp"
#include "kiv/http/http2_session.hpp"
#include "kiv/http/limits.hpp"
#include "kiv/http/tls_stream.hpp"
#include "tls_support.hpp"

namespace kiv::http {
namespace {

using testing::Authority;
using testing::CertSpec;
using testing::Frame;
using testing::FrameClient;
using testing::TlsClient;
namespace h2 = testing::h2;

// Bytes that differ from one position to the next, so that a byte moved, lost or repeated
// shows.
std::string numbered(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// /file/OFFSET/LENGTH: that region of `file`; /big/N: N bytes in one buffer.
class LargeAnswers final : public Handler {
 public:
  Task<void> serve(Request& req, Response& res) override {
    const std::string target(req.head.target);
    const auto number = [&](std::size_t from) { return std::stoull(target.substr(from)); };
    if (target.starts_with("/file/")) {
      res.body = file_region(UniqueFd(::dup(file)), number(6), number(target.find('/', 6) + 1));
    } else {
      res.body = full(numbered(number(5)));
    }
    co_return;
  }
  int file = -1;
};

// A TLS 1.3 record's header and the tag and content type it adds to its plaintext.
constexpr std::size_t RECORD_HEADER = 5, RECORD_OVERHEAD = 17;

// One connection: the server's TLS stream and HTTP/2 session on a memory stream, and the
// client's end of it.
class Connection {
 public:
  Connection() {
    auto leaf = ca_.issue(CertSpec("kiv.test").dns("kiv.test").usage("serverAuth"));
    server_ctx_ = testing::server_context(leaf.cert.get(), leaf.key.get());
    client_ctx_ = testing::client_context(ca_.cert.get());
    SSL_CTX_set_min_proto_version(client_ctx_.get(), TLS1_3_VERSION);
    auto [stream, peer] = make_memory_stream(context_.get_executor());
    peer_ = peer;
    asio::co_spawn(context_,
                   serve(this, TlsStream<MemoryStream>(std::move(stream), server_ctx_.get())),
                   asio::detached);
    client_.emplace(client_ctx_.get(), peer_, [this] { settle(); });
    settle();
  }
  ~Connection() {
    peer_.set_window(MemoryPeer::UNLIMITED);
    peer_.send_eof();
    settle();
    EXPECT_TRUE(finished_) << "the session did not end";
    session_.reset();
    client_.reset();
    settle();
    if (handler_.file >= 0) ::close(handler_.file);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The answers' file.
  void file_with(const std::string& content) {
    handler_.file = ::memfd_create("h2-tls-file", MFD_CLOEXEC);
    EXPECT_EQ(::write(handler_.file, content.data(), content.size()),
              static_cast<ssize_t>(content.size()));
  }

  // The handshake, then the client's preface with this initial window of its streams.
  void connect(std::uint32_t stream_window) {
    ASSERT_TRUE(client_->handshake()) << client_->last_error;
    send(FrameClient::preface({{4, stream_window}}) + FrameClient::settings_ack());
    receive();  // the server's SETTINGS, the session tickets
  }

  // Encrypted by the client and handed to the server.
  void send(std::string_view plaintext) {
    std::size_t written = 0;
    ASSERT_EQ(SSL_write_ex(client_->ssl(), plaintext.data(), plaintext.size(), &written), 1);
    BIO* out = SSL_get_wbio(client_->ssl());
    char* data = nullptr;
    const long n = BIO_get_mem_data(out, &data);
    peer_.send(std::string_view(data, static_cast<std::size_t>(std::max(n, 0L))));
    (void)BIO_reset(out);
    settle();
  }

  // The frames of what the server has written, decrypted by the client; the plaintext length
  // of each record goes to `records` (the writes must have been taken whole then).
  std::vector<Frame> receive(std::vector<std::size_t>* records = nullptr) {
    const std::string raw = peer_.take_output();
    for (std::size_t at = 0; records != nullptr && at + RECORD_HEADER <= raw.size();) {
      const auto* h = reinterpret_cast<const unsigned char*>(raw.data() + at);
      const std::size_t length = (std::size_t{h[3]} << 8) | h[4];
      if (h[0] == 23) records->push_back(length - RECORD_OVERHEAD);
      at += RECORD_HEADER + length;
    }
    BIO_write(SSL_get_rbio(client_->ssl()), raw.data(), static_cast<int>(raw.size()));
    char buffer[16384];
    std::size_t got = 0;
    while (SSL_read_ex(client_->ssl(), buffer, sizeof buffer, &got) == 1)
      plain_.append(buffer, got);
    ERR_clear_error();
    return frames.parse(plain_);
  }

  void settle() {
    context_.restart();
    while (context_.poll() > 0) {
    }
  }

  MemoryPeer& peer() { return peer_; }
  // Time passes for the session's deadlines and the loop's ticks.
  void advance(std::chrono::nanoseconds by) {
    clock_.advance(by);
    settle();
  }
  FrameClient frames;

 private:
  static Task<void> serve(Connection* self, TlsStream<MemoryStream> tls) {
    const std::error_code ec = co_await tls.handshake();
    if (!ec) {
      Http2Options options;
      options.clock = &self->clock_;
      self->session_.emplace(std::move(tls), self->handler_, asio::ip::tcp::endpoint{}, options);
      co_await self->session_->run();
    }
    self->finished_ = true;
  }

  asio::io_context context_{1};
  ManualClock clock_;
  Authority ca_;
  testing::Ctx server_ctx_;
  testing::Ctx client_ctx_;
  MemoryPeer peer_;
  LargeAnswers handler_;
  std::optional<Http2Session<TlsStream<MemoryStream>>> session_;
  std::optional<TlsClient> client_;
  std::string plain_;
  bool finished_ = false;
};

// A large answer, from a file or from a buffer, arrives byte for byte exact while records and
// frames cut it at different places: the client's windows open a little at a time (less than
// a frame, less than a record, or a few frames) and the socket takes a few bytes per turn, so
// that writes are cut inside records.
TEST(Http2Tls, LargeAnswersArriveExactAcrossRecordsFramesAndWindows) {
  struct Case {
    const char* path;
    std::uint32_t window;  // the stream's window at the start, and each update of both windows
    std::size_t socket;    // what the socket takes per turn
  };
  const std::string content = numbered(300000);
  const Case cases[] = {
      {"/file/0/300000", 65535, MemoryPeer::UNLIMITED},
      {"/file/5/299995", 16375, 9000},
      {"/file/1/200000", 1000, 777},
      {"/file/16384/100000", 40000, 16384 + 5},
      {"/big/300000", 16384, 5000},
      {"/big/120000", 999, 65536},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Connection conn;
    conn.file_with(content);
    conn.connect(c.window);
    conn.peer().set_window(c.socket);
    conn.send(conn.frames.get(1, c.path));
    const std::string path = c.path;
    const bool from_file = path.starts_with("/file/");
    const std::size_t offset = from_file ? std::stoull(path.substr(6)) : 0;
    const std::size_t length = std::stoull(path.substr(path.rfind('/') + 1));
    const std::string expected = from_file ? content.substr(offset, length) : numbered(length);
    std::string body;
    bool ended = false;
    for (int round = 0; round < 20000 && !ended; ++round) {
      for (const Frame& f : conn.receive()) {
        if (f.type == h2::RST_STREAM || f.type == h2::GOAWAY) FAIL() << "frame type " << +f.type;
        if (f.stream != 1 || f.type != h2::DATA) continue;
        ASSERT_FALSE(ended) << "a frame after END_STREAM";
        ASSERT_LE(f.payload.size(), 16384u);
        body += f.payload;
        ended = (f.flags & h2::END_STREAM) != 0;
      }
      if (ended) break;
      // Both windows open a little, and the socket takes a little more.
      conn.peer().set_window(c.socket);
      conn.send(FrameClient::window_update(0, c.window) + FrameClient::window_update(1, c.window));
    }
    EXPECT_TRUE(ended);
    ASSERT_EQ(body.size(), expected.size());
    EXPECT_TRUE(body == expected) << "the body arrived changed";
  }
}

// With the windows wide open a large file leaves in batches that are whole records: every
// record but the answer's last carries a full 16 KiB of plaintext, and each write carries a
// batch of them, not a batch and a small record of frame headers in a write of its own.
TEST(Http2Tls, FullBatchesLeaveAsFullRecordsOneWriteEach) {
  const std::string content = numbered(300000);
  Connection conn;
  conn.file_with(content);
  conn.connect(2147483647);
  conn.send(FrameClient::window_update(0, 2147483647 - 65535));
  const std::uint64_t writes_before = conn.peer().write_calls();
  conn.send(conn.frames.get(1, "/file/0/300000"));
  std::vector<std::size_t> records;
  std::string body;
  bool ended = false;
  for (const Frame& f : conn.receive(&records)) {
    if (f.stream != 1 || f.type != h2::DATA) continue;
    body += f.payload;
    ended = (f.flags & h2::END_STREAM) != 0;
  }
  ASSERT_TRUE(ended);
  EXPECT_TRUE(body == content);
  ASSERT_GE(records.size(), 2u);
  for (std::size_t i = 0; i + 1 < records.size(); ++i)
    EXPECT_EQ(records[i], TLS_RECORD_BYTES) << "record " << i << " of " << records.size();
  const std::uint64_t writes = conn.peer().write_calls() - writes_before;
  const std::size_t records_per_batch = H2_WRITE_BATCH_BYTES / TLS_RECORD_BYTES;
  EXPECT_LE(writes, (records.size() + records_per_batch - 1) / records_per_batch);
}

// An answer that reaches a little past one batch (a 64 KiB body with its head and frame
// headers) leaves in one write, whether the body is a file or a buffer: its last bytes do not
// go in a small record and a write of their own.
TEST(Http2Tls, AnAnswerJustPastABatchLeavesInOneWrite) {
  const std::string content = numbered(65536);
  for (const char* target : {"/file/0/65536", "/big/65536"}) {
    SCOPED_TRACE(target);
    Connection conn;
    conn.file_with(content);
    conn.connect(2147483647);
    conn.send(FrameClient::window_update(0, 2147483647 - 65535));
    const std::uint64_t writes_before = conn.peer().write_calls();
    conn.send(conn.frames.get(1, target));
    std::string body;
    bool ended = false;
    for (const Frame& f : conn.receive()) {
      if (f.stream != 1 || f.type != h2::DATA) continue;
      body += f.payload;
      ended = (f.flags & h2::END_STREAM) != 0;
    }
    ASSERT_TRUE(ended);
    EXPECT_TRUE(body == content);
    EXPECT_EQ(conn.peer().write_calls() - writes_before, 1u);
  }
}

// An idle connection's TLS stream rests once the connection has been idle for a whole tick of
// the loop: it gives back its cipher contexts, and the records of the next request and answer
// make them again, for the client one unbroken run of records. A stream whose records wait for
// the socket does not rest however long they wait: the answer arrives exact once it takes them.
TEST(Http2Tls, AnIdleConnectionsStreamRestsAndWakesExact) {
  const auto body_of = [](Connection& conn, std::int32_t stream, bool* ended) {
    std::string body;
    for (const Frame& f : conn.receive()) {
      if (f.type == h2::RST_STREAM || f.type == h2::GOAWAY) ADD_FAILURE() << "frame " << +f.type;
      if (f.stream != stream || f.type != h2::DATA) continue;
      body += f.payload;
      *ended = *ended || (f.flags & h2::END_STREAM) != 0;
    }
    return body;
  };
  {
    Connection conn;
    conn.connect(65535);
    for (std::int32_t stream = 1; stream <= 5; stream += 2) {
      SCOPED_TRACE(stream);
      conn.send(conn.frames.get(stream, "/big/1000"));
      bool ended = false;
      EXPECT_EQ(body_of(conn, stream, &ended), numbered(1000));
      EXPECT_TRUE(ended);
      const std::size_t busy = testing::allocated_bytes();
      conn.advance(detail::WatchQueue::TICK * 3);
      EXPECT_GT(busy, testing::allocated_bytes() + 1000) << "the stream did not rest";
    }
  }
  {
    Connection conn;
    conn.connect(2147483647);
    conn.send(FrameClient::window_update(0, 2147483647 - 65535));
    conn.peer().set_window(3000);
    conn.send(conn.frames.get(1, "/big/200000"));
    bool ended = false;
    std::string body = body_of(conn, 1, &ended);
    for (int round = 0; round < 1000 && !ended; ++round) {
      conn.advance(detail::WatchQueue::TICK * 3);
      conn.peer().set_window(3000);
      conn.settle();
      body += body_of(conn, 1, &ended);
    }
    EXPECT_TRUE(ended);
    EXPECT_TRUE(body == numbered(200000)) << "the body arrived changed";
  }
}

}  // namespace
}  // namespace kiv::http
