#include "kiv/proxy/server/static_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kiv/http/request_head.hpp"
#include "kiv/proxy/server/proxy_server.hpp"
#include "kiv/proxy/server/file_source.hpp"
#include "kiv/proxy/server/real_fs.hpp"
#include "kiv/proxy/server/signature.hpp"
#include "model_support.hpp"
#include "request_support.hpp"
#include "pipe_support.hpp"

namespace kiv::proxy::server {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// 2023-11-14 22:13:20 UTC.
constexpr std::int64_t MTIME = 1700000000;
constexpr std::string_view MTIME_TEXT = "Tue, 14 Nov 2023 22:13:20 GMT";

void set_mtime(const std::string& path, std::int64_t secs) {
  const struct timespec times[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
  return bytes;
}

enum class BodyKind { None, Buffer, Stream, Region };

// A response with its body read out as the serving core would send it.
struct Answer {
  std::uint16_t status = 0;
  Headers headers;
  BodyKind kind = BodyKind::None;
  std::vector<std::size_t> pieces;  // of a streamed body
  std::string body;
  std::optional<std::string> body_error;

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) return v;
    }
    return std::nullopt;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& h : headers) out.push_back(h.first);
    return out;
  }
};

http::Task<void> drain(http::Response& response, Answer& out) {
  out.status = response.status;
  for (std::size_t i = 0; i < response.headers.size(); ++i) {
    out.headers.emplace_back(response.headers.at(i).name, response.headers.at(i).value);
  }
  if (auto* buffer = std::get_if<http::BufferBody>(&response.body)) {
    out.kind = BodyKind::Buffer;
    out.body = buffer->bytes();
  } else if (auto* region = std::get_if<http::FileBody>(&response.body)) {
    out.kind = BodyKind::Region;
    out.body.resize(region->length);
    const ssize_t n = ::pread(region->fd(), out.body.data(), region->length,
                              static_cast<off_t>(region->offset));
    out.body.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  } else if (auto* stream = std::get_if<http::StreamBody>(&response.body)) {
    out.kind = BodyKind::Stream;
    for (;;) {
      auto piece = co_await stream->source->next();
      if (!piece) {
        out.body_error = std::string(piece.error().message());
        break;
      }
      if (piece->empty()) break;
      out.pieces.push_back(piece->size());
      out.body += *piece;
    }
  }
}

using test_support::NoBody;

// A server whose documents live in its own directory ("DIR" in the configuration names it).
class Site {
 public:
  explicit Site(std::string config) {
    for (std::size_t at; (at = config.find("DIR")) != std::string::npos;) {
      config.replace(at, 3, dir_.path());
    }
    auto model = test_support::load_model(dir_, config);
    auto prepared = Prepared::load(*model);
    EXPECT_TRUE(prepared.has_value());
    server_ = *ProxyServer::create(std::make_shared<const Runtime>(model),
                                   std::make_shared<const Prepared>(std::move(*prepared)), 0);
  }

  // Writes a document with the fixed modification time; gives its path.
  std::string put(std::string_view name, std::string_view bytes) {
    const std::string path = dir_.write(std::string("www/") + std::string(name), bytes);
    set_mtime(path, MTIME);
    return path;
  }
  std::string file(std::string_view relative) const { return dir_.file(relative); }

  // The answer to `head_lines` (request line and headers, without the final empty line).
  // `reused` stands for the response a connection keeps across its requests: reset between
  // them as the connection does.
  // `tls`: the connection is one over TLS, which reads the file regions it sends.
  Answer get(const std::string& head_lines, bool sendfile = true, http::Response* reused = nullptr,
             bool tls = false) {
    // Outlives the response: a streamed body lets go of its channel on the loop.
    asio::io_context context;
    const std::string text = head_lines + "\r\n";
    http::RequestHeadParser parser;
    EXPECT_EQ(parser.parse(text), http::RequestHeadParser::Status::Complete) << text;
    const http::RequestHead head = parser.head();
    NoBody body;
    const asio::ip::tcp::endpoint peer(asio::ip::make_address("127.0.0.1"), 40000);
    http::Request request{head, body, peer, nullptr};
    ConnectionFacts connection;
    connection.scheme = tls ? "https" : "http";
    connection.file_regions = sendfile;
    MatchedScope scope;
    RequestMeter meter;
    http::Response own;
    http::Response& response = reused != nullptr ? *reused : own;
    response.reset();
    Answer out;
    const HostCheck host = validate_client_host(head);
    forget_opened();
    auto task = [](ProxyServer& server, http::Request& request, const HostCheck& host,
                   const ConnectionFacts& connection, MatchedScope& scope, RequestMeter& meter,
                   http::Response& response, Answer& out) -> http::Task<void> {
      co_await server.handle_request(request, host, connection, scope, meter, response);
      co_await drain(response, out);
    };
    asio::co_spawn(context, task(*server_, request, host, connection, scope, meter, response, out),
                   [](const std::exception_ptr& error) { EXPECT_EQ(error, nullptr); });
    context.run();
    return out;
  }

  ProxyServer& server() { return *server_; }

 private:
  e2e::TempDir dir_;
  std::shared_ptr<ProxyServer> server_;
};

std::string site_config(std::string_view location) {
  return std::string(R"(
    events {}
    http {
      server {
        listen 127.0.0.1:1;
        root DIR/www;
        error_log DIR/error.log;
        )") +
         std::string(location) + "\n      }\n    }\n";
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(StaticFileTest, ConditionalRequests) {
  Site site(site_config(R"(
        location / { add_header X-A 1; }
        location /off/ { if_modified_since off; }
        location /before/ { if_modified_since before; }
  )"));
  for (const char* name : {"a.txt", "off/a.txt", "before/a.txt"}) site.put(name, "abcdefghij");
  const std::string tag = "\"6553f100-a\"";
  struct Case {
    std::string request;
    std::uint16_t status;
  };
  const std::string get = "GET /a.txt HTTP/1.1\r\nHost: h\r\n";
  const Case cases[] = {
      {get + "If-None-Match: " + tag + "\r\n", 304},
      {get + "If-None-Match: W/" + tag + ", \"x\"\r\n", 304},
      {get + "If-None-Match: *\r\n", 304},
      {get + "If-None-Match: \"other\"\r\n", 200},
      // Both headers must pass.
      {get + "If-None-Match: " + tag + "\r\nIf-Modified-Since: Tue, 14 Nov 2023 22:13:19 GMT\r\n",
       200},
      {get + "If-Modified-Since: " + std::string(MTIME_TEXT) + "\r\n", 304},
      {get + "If-Modified-Since: Wed, 15 Nov 2023 00:00:00 GMT\r\n", 200},
      {get + "If-Modified-Since: not a date\r\n", 200},
      {"GET /before/a.txt HTTP/1.1\r\nHost: h\r\nIf-Modified-Since: Wed, 15 Nov 2023 00:00:00 "
       "GMT\r\n",
       304},
      {"GET /off/a.txt HTTP/1.1\r\nHost: h\r\nIf-Modified-Since: " + std::string(MTIME_TEXT) +
           "\r\n",
       200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const Answer a = site.get(c.request);
    EXPECT_EQ(a.status, c.status);
    if (c.status == 304) {
      std::vector<std::string> names = {"last-modified", "etag", "server", "content-length"};
      if (c.request.starts_with("GET /a.txt")) names.insert(names.begin(), "x-a");
      EXPECT_EQ(a.names(), names);
      EXPECT_EQ(a.header("etag"), tag);
      EXPECT_EQ(a.header("last-modified"), std::string(MTIME_TEXT));
      EXPECT_TRUE(a.body.empty());
    }
  }

  // A file changed before 1970 has no validators and is never answered 304.
  set_mtime(site.file("www/a.txt"), -10);
  const Answer old = site.get(get + "If-None-Match: *\r\n");
  EXPECT_EQ(old.status, 200);
  EXPECT_EQ(old.header("etag"), std::nullopt);
  EXPECT_EQ(old.header("last-modified"), std::nullopt);
}

TEST(StaticFileTest, SingleRangesAndUnsatisfiableOnes) {
  Site site(site_config("location / { add_header X-A 1; }"));
  site.put("a.txt", "abcdefghij");
  struct Case {
    std::string range;
    bool sendfile;
    std::uint16_t status;
    std::string content_range;
    std::string body;
  };
  const Case cases[] = {
      {"bytes=0-0", true, 206, "bytes 0-0/10", "a"},
      {"bytes=3-5", true, 206, "bytes 3-5/10", "def"},
      {"bytes=3-5", false, 206, "bytes 3-5/10", "def"},
      {"bytes=-2", false, 206, "bytes 8-9/10", "ij"},
      {"bytes=7-", true, 206, "bytes 7-9/10", "hij"},
      {"bytes=20-30", true, 416, "bytes */10", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range + (c.sendfile ? " sendfile" : " stream"));
    const Answer a =
        site.get("GET /a.txt HTTP/1.1\r\nHost: h\r\nRange: " + c.range + "\r\n", c.sendfile);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.header("content-range"), c.content_range);
    EXPECT_EQ(a.header("accept-ranges"), std::nullopt);
    if (c.status == 206) {
      EXPECT_EQ(a.names(), (std::vector<std::string>{"x-a", "content-type", "last-modified", "etag",
                                                     "content-range", "server", "content-length"}));
      EXPECT_EQ(a.header("content-length"), std::to_string(c.body.size()));
      EXPECT_EQ(a.kind, c.sendfile ? BodyKind::Region : BodyKind::Stream);
      EXPECT_EQ(a.body, c.body);
    } else {
      EXPECT_EQ(a.names(), (std::vector<std::string>{"x-a", "content-type", "content-range",
                                                     "server", "content-length"}));
    }
  }
}

TEST(StaticFileTest, MultipartRangesToTheByte) {
  Site site(site_config("location / { add_header X-A 1; }"));
  // Long enough that the document is not longer than the file.
  site.put("a.txt", pattern(1000));
  std::set<std::string> boundaries;
  for (int round = 0; round < 2; ++round) {
    const Answer a = site.get("GET /a.txt HTTP/1.1\r\nHost: h\r\nRange: bytes=0-0,2-3\r\n");
    ASSERT_EQ(a.status, 206);
    const std::string type = a.header("content-type").value_or("");
    const std::string prefix = "multipart/byteranges; boundary=";
    ASSERT_TRUE(type.starts_with(prefix)) << type;
    const std::string b = type.substr(prefix.size());
    ASSERT_EQ(b.size(), 16u);
    EXPECT_EQ(b.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    boundaries.insert(b);
    const std::string want =
        "\r\n--" + b +
        "\r\nContent-Type: text/plain\r\nContent-Range: bytes 0-0/1000\r\n\r\na"
        "\r\n--" +
        b +
        "\r\nContent-Type: text/plain\r\nContent-Range: bytes 2-3/1000\r\n\r\ncd"
        "\r\n--" +
        b + "--\r\n";
    EXPECT_EQ(a.body, want);
    // No location headers and no accept-ranges.
    EXPECT_EQ(a.names(), (std::vector<std::string>{"content-type", "server", "content-length",
                                                   "last-modified", "etag"}));
    EXPECT_EQ(a.header("content-length"), std::to_string(want.size()));
  }
  EXPECT_EQ(boundaries.size(), 2u);
}

// A multipart document beyond 8 MiB is not assembled: the whole file goes out with 200.
TEST(StaticFileTest, AMultipartDocumentTooLargeGivesTheWholeFile) {
  Site site(site_config("location / { }"));
  const std::string bytes = pattern(10485760);
  site.put("big.bin", bytes);
  for (const bool sendfile : {true, false}) {
    SCOPED_TRACE(sendfile);
    const Answer a = site.get(
        "GET /big.bin HTTP/1.1\r\nHost: h\r\nRange: bytes=0-4499999,5000000-9499999\r\n", sendfile);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header("content-length"), "10485760");
    EXPECT_EQ(a.header("accept-ranges"), "bytes");
    EXPECT_EQ(a.kind, sendfile ? BodyKind::Region : BodyKind::Stream);
    EXPECT_TRUE(a.body == bytes);
  }
}

// A connection over TLS reads the regions it sends into its memory anyway: a file whose content
// the thread keeps (or can keep, once it has settled) goes from memory there, read once and
// then sent from the kept bytes. A plain connection still has the system send it, and a file
// that cannot be kept is still sent as a region, without an extra copy.
TEST(StaticFileTest, OverTlsAKeptFileIsSentFromMemoryReadOnce) {
  Site site(site_config("location / { }"));
  const std::string mid = pattern(40000);
  const std::string big = pattern(MAX_SMALL_BODY_BYTES + 1);
  site.put("mid.bin", mid);
  site.put("big.bin", big);
  struct Case {
    std::string path;
    bool tls;
    BodyKind kind;
    std::size_t kept_growth;  // what the thread's kept content grows by
  };
  struct Asked {
    Answer answer;
    std::size_t kept_growth;
  };
  const auto ask = [&](const Case& c) {
    const std::size_t before = kept_body_bytes();
    Answer a = site.get("GET " + c.path + " HTTP/1.1\r\nHost: h\r\n", true, nullptr, c.tls);
    return Asked{std::move(a), kept_body_bytes() - before};
  };
  const auto expect = [&](const Case& c, const Asked& got) {
    SCOPED_TRACE(c.path + (c.tls ? " tls" : " plain"));
    EXPECT_EQ(got.answer.status, 200);
    EXPECT_EQ(got.answer.kind, c.kind);
    EXPECT_TRUE(got.answer.body == (c.path == "/big.bin" ? big : mid));
    EXPECT_EQ(got.kept_growth, c.kept_growth);
  };
  // Just written: not to be kept yet, so sent from the file. A file stays unsettled while the
  // coarse clock has moved at most one second since before it was written; a try that a loaded
  // machine stretched past that shows nothing and is made again with a file of its own.
  const auto coarse_seconds = [] {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return static_cast<std::int64_t>(now.tv_sec);
  };
  for (int attempt = 0;; ++attempt) {
    ASSERT_LT(attempt, 20) << "no try asked for a file while it was still unsettled";
    const Case fresh{"/fresh" + std::to_string(attempt) + ".bin", true, BodyKind::Region, 0};
    const std::int64_t written_after = coarse_seconds();
    site.put(fresh.path.substr(1), mid);
    const Asked got = ask(fresh);
    if (coarse_seconds() - written_after > 1) continue;
    expect(fresh, got);
    break;
  }
  std::this_thread::sleep_for(std::chrono::seconds(SMALL_BODY_SETTLED_SECS + 1));
  const Case settled[] = {
      {"/mid.bin", false, BodyKind::Region, 0},
      {"/mid.bin", true, BodyKind::Buffer, mid.size()},  // read, and kept
      {"/mid.bin", true, BodyKind::Buffer, 0},           // from the kept bytes
      {"/mid.bin", false, BodyKind::Region, 0},
      {"/big.bin", true, BodyKind::Region, 0},
  };
  for (const Case& c : settled) expect(c, ask(c));
}

// Up to 256 KiB a file is answered from memory, unless the connection sends file regions
// itself; beyond, it is sent from the file. All carry the same fields in the same order and
// take the type from the location's types.
TEST(StaticFileTest, InMemoryUpTo256KiBStreamedBeyond) {
  Site site(site_config(R"(
        location / { types { text/own html; } add_header X-A 1; }
        location /norange/ { max_ranges 0; }
  )"));
  const std::string small = pattern(262144);
  const std::string large = pattern(262145);
  site.put("small.html", small);
  site.put("large.html", large);
  site.put("norange/small.html", small);
  site.put("norange/large.html", large);
  struct Case {
    std::string path;
    bool sendfile;
    BodyKind kind;
    std::string type;
    std::vector<std::string> names;
  };
  const std::vector<std::string> memory = {"x-a",  "content-type", "accept-ranges", "last-modified",
                                           "etag", "server",       "content-length"};
  const std::vector<std::string> streamed = {
      "x-a", "content-type", "accept-ranges", "last-modified", "etag", "server", "content-length"};
  const Case cases[] = {
      {"/small.html", false, BodyKind::Buffer, "text/own", memory},
      {"/small.html", true, BodyKind::Region, "text/own", memory},
      {"/large.html", true, BodyKind::Region, "text/own", streamed},
      {"/large.html", false, BodyKind::Stream, "text/own", streamed},
      // Ranges off: no accept-ranges, and a Range header changes nothing.
      {"/norange/small.html",
       false,
       BodyKind::Buffer,
       "text/html",
       {"content-type", "last-modified", "etag", "server", "content-length"}},
      {"/norange/large.html",
       true,
       BodyKind::Region,
       "text/html",
       {"content-type", "last-modified", "etag", "server", "content-length"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (c.sendfile ? " sendfile" : " stream"));
    const bool norange = c.path.starts_with("/norange/");
    const Answer a = site.get(
        "GET " + c.path + " HTTP/1.1\r\nHost: h\r\n" + (norange ? "Range: bytes=0-0\r\n" : ""),
        c.sendfile);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.kind, c.kind);
    EXPECT_EQ(a.header("content-type"), c.type);
    EXPECT_EQ(a.names(), c.names);
    const std::string& want = c.path.find("small") != std::string::npos ? small : large;
    EXPECT_EQ(a.header("content-length"), std::to_string(want.size()));
    EXPECT_TRUE(a.body == want);
    if (c.kind == BodyKind::Stream) {
      EXPECT_EQ(a.pieces, (std::vector<std::size_t>{65536, 65536, 65536, 65536, 1}));
    }
  }
  // HEAD gets the very head of GET, and no body to read.
  for (const bool regions : {false, true}) {
    for (const char* path : {"/small.html", "/large.html"}) {
      SCOPED_TRACE(::testing::Message() << path << " " << regions);
      const Answer head = site.get(std::string("HEAD ") + path + " HTTP/1.1\r\nHost: h\r\n", regions);
      EXPECT_EQ(head.names(), streamed);
      EXPECT_EQ(head.header("content-length"),
                std::string_view(path) == "/small.html" ? "262144" : "262145");
      EXPECT_EQ(head.kind, BodyKind::None);
    }
  }
}

// A file keeps the type its location gives it whether it is answered from memory, streamed, or
// in ranges: a download resumed with Range must not change type.
// A response reused across requests fills each in-memory body into the storage the earlier
// one left: a shorter file after a longer one must show none of the longer one's bytes, and a
// large body's storage is not kept.
TEST(StaticFileTest, AReusedResponseNeverShowsAnEarlierBody) {
  Site site(site_config(""));
  struct Case {
    std::string name;
    std::size_t size;
  };
  const std::vector<Case> cases = {
      {"/long.txt", 5000},  {"/short.txt", 7}, {"/empty.txt", 0},   {"/mid.txt", 300},
      {"/big.txt", 200000}, {"/tiny.txt", 1},  {"/long.txt", 5000}, {"/short.txt", 7},
  };
  for (const Case& c : cases) {
    std::string bytes = pattern(c.size);
    // Each file's bytes differ from every other's at the same offsets.
    for (char& b : bytes) b = static_cast<char>(b - 'a' + 'A' + (c.name.size() % 3));
    site.put(c.name.substr(1), bytes);
  }
  http::Response response;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = site.get("GET " + c.name + " HTTP/1.1\r\nHost: a\r\n", true, &response);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, read_file(site.file("www" + c.name)));
    EXPECT_EQ(answer.header("content-length"), std::to_string(c.size));
    // A 304 in between leaves no body, and the next file is whole again.
    const Answer not_modified = site.get("GET " + c.name +
                                             " HTTP/1.1\r\nHost: a\r\n"
                                             "If-None-Match: " +
                                             answer.header("etag").value_or("") + "\r\n",
                                         true, &response);
    EXPECT_EQ(not_modified.status, 304);
    EXPECT_TRUE(not_modified.body.empty());
  }

  // The storage kept for the next body: an earlier body's, but none beyond the bound.
  http::Response kept;
  kept.body = http::full(std::string(5000, 'x'));
  kept.reset();
  std::string buffer = kept.take_buffer();
  EXPECT_TRUE(buffer.empty());
  EXPECT_GE(buffer.capacity(), 5000u);
  EXPECT_LT(kept.take_buffer().capacity(), 5000u);
  kept.body = http::full(std::string(http::Response::MAX_SPARE_BODY_BYTES + 1, 'x'));
  kept.reset();
  EXPECT_LE(kept.take_buffer().capacity(), http::Response::MAX_SPARE_BODY_BYTES);
}

TEST(StaticFileTest, EveryAnswerOfAFileTakesTheLocationsType) {
  Site site(site_config("location / { types { text/x-log log; } }"));
  site.put("small.log", pattern(1000));
  site.put("large.log", pattern(262145));
  struct Case {
    std::string path;
    std::string range;
    bool sendfile;
    std::uint16_t status;
  };
  const Case cases[] = {
      {"/small.log", "", true, 200},
      {"/large.log", "", true, 200},
      {"/large.log", "", false, 200},
      {"/small.log", "bytes=0-9", true, 206},
      {"/large.log", "bytes=0-9", true, 206},
      {"/large.log", "bytes=-9", false, 206},
      {"/small.log", "bytes=0-0,2-3", true, 206},
      {"/large.log", "bytes=0-0,262140-", true, 206},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.range + (c.sendfile ? " sendfile" : " stream"));
    const Answer a = site.get("GET " + c.path + " HTTP/1.1\r\nHost: h\r\n" +
                                  (c.range.empty() ? "" : "Range: " + c.range + "\r\n"),
                              c.sendfile);
    EXPECT_EQ(a.status, c.status);
    const std::string type = a.header("content-type").value_or("");
    if (c.range.find(',') == std::string::npos) {
      EXPECT_EQ(type, "text/x-log");
    } else {
      // Each part names the type, and the announced length counts those part headers.
      EXPECT_TRUE(type.starts_with("multipart/byteranges; boundary=")) << type;
      EXPECT_NE(a.body.find("\r\nContent-Type: text/x-log\r\nContent-Range: bytes 0-0/"),
                std::string::npos);
      EXPECT_EQ(a.body.find("text/plain"), std::string::npos);
      EXPECT_EQ(a.header("content-length"), std::to_string(a.body.size()));
    }
  }
}

// A small file's answer takes the location's own type, validators and accept-ranges in place of
// the file's, each once; with ranges off no accept-ranges is left, not even the location's.
TEST(StaticFileTest, TheLocationsHeadersStandInForTheFilesOwn) {
  Site site(site_config(R"(
        location /a/ { add_header ETag '"mine"'; add_header Content-Type text/mine; }
        location /b/ { add_header Accept-Ranges none; add_header Last-Modified yesterday; }
        location /c/ { max_ranges 0; add_header Accept-Ranges bytes; add_header X-C 1; }
  )"));
  for (const char* name : {"a/f.txt", "b/f.txt", "c/f.txt"}) site.put(name, "abcdefghij");
  const std::string modified(MTIME_TEXT);
  const std::string tag = "\"6553f100-a\"";
  const std::string server(signature());
  struct Case {
    std::string path;
    Headers headers;
  };
  const Case cases[] = {
      {"/a/f.txt",
       {{"etag", "\"mine\""},
        {"content-type", "text/mine"},
        {"accept-ranges", "bytes"},
        {"last-modified", modified},
        {"server", server},
        {"content-length", "10"}}},
      {"/b/f.txt",
       {{"accept-ranges", "none"},
        {"last-modified", "yesterday"},
        {"content-type", "text/plain"},
        {"etag", tag},
        {"server", server},
        {"content-length", "10"}}},
      {"/c/f.txt",
       {{"x-c", "1"},
        {"content-type", "text/plain"},
        {"last-modified", modified},
        {"etag", tag},
        {"server", server},
        {"content-length", "10"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Answer a = site.get("GET " + c.path + " HTTP/1.1\r\nHost: h\r\n");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.kind, BodyKind::Buffer);
    EXPECT_EQ(a.headers, c.headers);
    EXPECT_EQ(a.body, "abcdefghij");
  }
}

// A location header that HTTP cannot carry makes the assembled answers a bare 500.
TEST(StaticFileTest, AnUnsendableLocationHeaderGivesABare500) {
  Site site(site_config("location / { }"));
  site.put("large.bin", pattern(300000));
  site.put("a.txt", "abcdefghij");
  struct Case {
    std::string file;
    std::optional<std::string_view> range;
  };
  const Case cases[] = {
      {"large.bin", std::nullopt}, {"a.txt", "bytes=1-2"}, {"a.txt", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    engine::phases::Action::File action;
    action.path = site.file("www/" + c.file);
    action.headers = {{"x-bad", "a\nb"}};
    FileRequest request;
    request.range = c.range;
    request.file_regions = true;
    engine::response::Presentation presentation;
    presentation.signature = "kiv";
    asio::io_context context;
    http::Response response;
    asio::co_spawn(context,
                   serve_static_file(site.server(), action, std::nullopt, request, presentation,
                                     MatchedScope(), response),
                   [](const std::exception_ptr& error) { EXPECT_EQ(error, nullptr); });
    context.run();
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.headers.size(), 0u);
    EXPECT_TRUE(std::holds_alternative<http::EmptyBody>(response.body));
  }
}

// gzip and sub_filter rewrite a file as it streams: no length is known, the validators the
// filters invalidate go, and the bytes are the filtered file.
TEST(StaticFileTest, FiltersStreamTheFile) {
  Site site(site_config(R"(
        location /sub/ { sub_filter world there; sub_filter_once off; }
        location /gz/ { gzip on; gzip_types text/plain; gzip_vary on; }
  )"));
  std::string page;
  for (int i = 0; i < 20000; ++i) page += "hello world ";
  site.put("sub/p.html", page);
  site.put("gz/p.txt", page);

  const Answer sub = site.get("GET /sub/p.html HTTP/1.1\r\nHost: h\r\nRange: bytes=0-0\r\n");
  EXPECT_EQ(sub.status, 200);
  EXPECT_EQ(sub.kind, BodyKind::Stream);
  EXPECT_EQ(sub.header("content-length"), std::nullopt);
  EXPECT_EQ(sub.header("etag"), std::nullopt);
  EXPECT_EQ(sub.header("accept-ranges"), std::nullopt);
  std::string want;
  for (int i = 0; i < 20000; ++i) want += "hello there ";
  // Matches that straddle the 64 KiB reads are replaced too.
  EXPECT_TRUE(sub.body == want);
  EXPECT_GT(sub.pieces.size(), 1u);

  const Answer gz = site.get(
      "GET /gz/p.txt HTTP/1.1\r\nHost: h\r\nAccept-Encoding: gzip\r\nRange: bytes=0-0\r\n");
  EXPECT_EQ(gz.status, 200);
  EXPECT_EQ(gz.kind, BodyKind::Stream);
  EXPECT_EQ(gz.header("content-encoding"), "gzip");
  EXPECT_EQ(gz.header("vary"), "Accept-Encoding");
  EXPECT_EQ(gz.header("content-length"), std::nullopt);
  EXPECT_EQ(gz.header("etag"), "\"6553f100-3a980\"");
  ASSERT_GE(gz.body.size(), 18u);
  EXPECT_EQ(gz.body.substr(0, 2), "\x1f\x8b");
  EXPECT_LT(gz.body.size(), page.size() / 10);
  // The gzip trailer ends with the input's length.
  const auto* tail = reinterpret_cast<const unsigned char*>(gz.body.data() + gz.body.size() - 4);
  EXPECT_EQ(tail[0] | tail[1] << 8 | tail[2] << 16 | static_cast<std::uint32_t>(tail[3]) << 24,
            page.size());

  // A client that takes no gzip gets the file as it is, ranges included, with the vary header.
  const Answer plain = site.get("GET /gz/p.txt HTTP/1.1\r\nHost: h\r\nRange: bytes=0-4\r\n");
  EXPECT_EQ(plain.status, 206);
  EXPECT_EQ(plain.body, "hello");
  EXPECT_EQ(plain.header("vary"), "Accept-Encoding");
}

// Where "vary" stands in the head, field by field: an answer of the kind made from the file in
// memory (a file of at most 256 KiB, or one that gzip compresses) has it after the validators,
// where the gzip step adds it; a larger file sent as it is, or a range, before them. How the
// bytes travel (a buffer, a file region, a stream) does not change the head, nor does HEAD.
TEST(StaticFileTest, VaryStandsWhereTheAnswersKindPutsIt) {
  Site site(site_config(R"(
        location /gz/ { gzip on; gzip_types text/plain; gzip_vary on; }
  )"));
  site.put("gz/small.txt", pattern(1000));
  site.put("gz/mid.txt", pattern(20000));
  site.put("gz/large.txt", pattern(262145));
  const std::string modified(MTIME_TEXT);
  const std::string server(signature());
  struct Case {
    std::string what;
    std::string request;  // request line and fields
    bool sendfile;
    BodyKind kind;
    Headers want;
  };
  const std::string gzip = "Accept-Encoding: gzip\r\n";
  const std::vector<Case> cases = {
      {"compressed",
       "GET /gz/small.txt HTTP/1.1\r\nHost: h\r\n" + gzip,
       true,
       BodyKind::Stream,
       {{"content-type", "text/plain"},
        {"last-modified", modified},
        {"etag", "\"6553f100-3e8\""},
        {"vary", "Accept-Encoding"},
        {"content-encoding", "gzip"},
        {"server", server}}},
      {"small, read into memory",
       "GET /gz/small.txt HTTP/1.1\r\nHost: h\r\n",
       false,
       BodyKind::Buffer,
       {{"content-type", "text/plain"},
        {"accept-ranges", "bytes"},
        {"last-modified", modified},
        {"etag", "\"6553f100-3e8\""},
        {"vary", "Accept-Encoding"},
        {"server", server},
        {"content-length", "1000"}}},
      {"small, HEAD",
       "HEAD /gz/small.txt HTTP/1.1\r\nHost: h\r\n",
       false,
       BodyKind::None,
       {{"content-type", "text/plain"},
        {"accept-ranges", "bytes"},
        {"last-modified", modified},
        {"etag", "\"6553f100-3e8\""},
        {"vary", "Accept-Encoding"},
        {"server", server},
        {"content-length", "1000"}}},
      {"small enough for memory, sent as a file region",
       "GET /gz/mid.txt HTTP/1.1\r\nHost: h\r\n",
       true,
       BodyKind::Region,
       {{"content-type", "text/plain"},
        {"accept-ranges", "bytes"},
        {"last-modified", modified},
        {"etag", "\"6553f100-4e20\""},
        {"vary", "Accept-Encoding"},
        {"server", server},
        {"content-length", "20000"}}},
      {"large, sent from the file",
       "GET /gz/large.txt HTTP/1.1\r\nHost: h\r\n",
       true,
       BodyKind::Region,
       {{"content-type", "text/plain"},
        {"accept-ranges", "bytes"},
        {"vary", "Accept-Encoding"},
        {"last-modified", modified},
        {"etag", "\"6553f100-40001\""},
        {"server", server},
        {"content-length", "262145"}}},
      {"a range",
       "GET /gz/small.txt HTTP/1.1\r\nHost: h\r\nRange: bytes=0-9\r\n",
       false,
       BodyKind::Stream,
       {{"content-type", "text/plain"},
        {"vary", "Accept-Encoding"},
        {"last-modified", modified},
        {"etag", "\"6553f100-3e8\""},
        {"content-range", "bytes 0-9/1000"},
        {"server", server},
        {"content-length", "10"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Answer a = site.get(c.request, c.sendfile);
    EXPECT_EQ(a.kind, c.kind);
    EXPECT_EQ(a.headers, c.want);
  }
}

// A file the engine selected that cannot be opened any more: 403 and a line in the error log.
TEST(StaticFileTest, AFileThatCannotBeOpenedGives403AndALogLine) {
  Site site(site_config("location / { }"));
  engine::phases::Action::File action;
  action.path = site.file("www/gone.txt");
  FileRequest request;
  engine::response::Presentation presentation;
  presentation.signature = "kiv";
  MatchedScope scope;
  scope.server = 0;
  http::Response response;
  asio::io_context context;
  asio::co_spawn(context,
                 serve_static_file(site.server(), action, std::nullopt, request, presentation,
                                   scope, response),
                 [](const std::exception_ptr& error) { EXPECT_EQ(error, nullptr); });
  context.run();
  EXPECT_EQ(response.status, 403);
  const std::string log = read_file(site.file("error.log"));
  EXPECT_NE(log.find("cannot open file the engine selected path=" + action.path +
                     " err=No such file or directory (os error 2)"),
            std::string::npos)
      << log;
}

// With a pooled gate whose one permit a hung call holds, the file cannot be opened in time:
// 503 from the standard page, nothing logged.
TEST(StaticFileTest, AGateWithoutAPermitGives503) {
  Site site(R"(
    events {}
    http {
      kiv_file_io_timeout 1;
      kiv_file_io_concurrency 1;
      server { listen 127.0.0.1:1; root DIR/www; error_log DIR/error.log; location / { } }
    })");
  ASSERT_FALSE(site.server().file_io().is_inline());
  engine::phases::Action::File action;
  action.path = site.put("a.txt", "abcdefghij");
  FileRequest request;
  engine::response::Presentation presentation;
  presentation.signature = "kiv";
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  asio::io_context context;
  http::Response response;
  asio::co_spawn(context, testing::hold_gate(site.server().file_io(), released), asio::detached);
  asio::co_spawn(context,
                 serve_static_file(site.server(), action, std::nullopt, request, presentation,
                                   MatchedScope(), response),
                 asio::detached);
  context.run();
  release.set_value();
  EXPECT_EQ(response.status, 503);
  EXPECT_EQ(response.headers.get("content-type"), "text/html");
  EXPECT_EQ(read_file(site.file("error.log")), "");
}

// Two answers whose reads go through a pooled gate interleave on one serving thread: the one
// that waited for its read is made after the other file's validators were formatted, and must
// still carry its own file's.
TEST(StaticFileTest, AnAnswerReadThroughTheGateKeepsItsOwnValidators) {
  Site site(R"(
    events {}
    http {
      kiv_file_io_timeout 60;
      server { listen 127.0.0.1:1; root DIR/www; error_log DIR/error.log; location / { } }
    })");
  ASSERT_FALSE(site.server().file_io().is_inline());
  struct File {
    std::string name;
    std::string bytes;
    std::int64_t mtime;
    std::string etag;
    std::string last_modified;
    engine::phases::Action::File action;
    http::Response response;
  };
  File files[] = {
      {"a.txt", pattern(10), MTIME, "\"6553f100-a\"", std::string(MTIME_TEXT), {}, {}},
      {"b.txt",
       pattern(300),
       MTIME + 86400,
       "\"65554280-12c\"",
       "Wed, 15 Nov 2023 22:13:20 GMT",
       {},
       {}},
  };
  FileRequest request;
  engine::response::Presentation presentation;
  presentation.signature = "kiv";
  const MatchedScope scope;
  asio::io_context context;
  // Each starts with its file already open, as a lookup leaves it, so both reach their read's
  // wait in the order they were spawned, and the first one's answer is made last.
  for (File& f : files) {
    f.action.path = site.put(f.name, f.bytes);
    set_mtime(f.action.path, f.mtime);
    TakenFile taken;
    taken.file.reset(::open(f.action.path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(taken.file);
    ASSERT_EQ(::fstat(taken.file.get(), &taken.meta), 0);
    asio::co_spawn(context,
                   serve_static_file(site.server(), f.action, std::move(taken), request,
                                     presentation, scope, f.response),
                   [](const std::exception_ptr& error) { EXPECT_EQ(error, nullptr); });
  }
  context.run();
  for (File& f : files) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(f.response.status, 200);
    EXPECT_EQ(f.response.headers.get("etag"), f.etag);
    EXPECT_EQ(f.response.headers.get("last-modified"), f.last_modified);
    const auto* body = std::get_if<http::BufferBody>(&f.response.body);
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(body->bytes(), f.bytes);
  }
}

// Drains a body made of `source`.
Answer drain_source(std::unique_ptr<http::ChunkSource> source) {
  Answer a;
  asio::io_context context;
  auto task = [](std::unique_ptr<http::ChunkSource> source, Answer& a) -> http::Task<void> {
    http::Response response;
    response.body = http::streaming(std::move(source), std::nullopt);
    co_await drain(response, a);
  };
  asio::co_spawn(context, task(std::move(source), a),
                 [](const std::exception_ptr& error) { EXPECT_EQ(error, nullptr); });
  context.run();
  return a;
}

// A file body read as it is sent: pieces of at most 64 KiB from each span, inline and through
// a pooled gate; multipart framing around the spans; a file that ends before its span does
// ends the body with an error rather than a short body that looks whole.
TEST(FileSourceTest, SpansAndPartsReadPieceByPiece) {
  e2e::TempDir dir;
  const std::string bytes = pattern(3 * 65536 + 100);
  const std::string path = dir.write("f", bytes);
  using engine::range::Range;
  struct Case {
    std::vector<Range> ranges;
    bool multipart;
    std::vector<std::size_t> pieces;
    bool ends_early;
  };
  const Case cases[] = {
      {{{0, 3 * 65536 + 99}}, false, {65536, 65536, 65536, 100}, false},
      {{{65537, 65546}}, false, {10}, false},
      {{{0, 0}, {65536, 65536 + 65536}}, true, {1, 65536, 1}, false},
      // Announced longer than the file: the body fails where the file ends.
      {{{3 * 65536, 3 * 65536 + 499}}, false, {100}, true},
  };
  for (const std::uint64_t timeout : {0, 5}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << timeout << " " << c.ranges.front().first);
      common::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      std::optional<MultipartFrame> frame;
      if (c.multipart) frame = MultipartFrame{"B", "text/plain", bytes.size()};
      const Answer a = drain_source(std::make_unique<FileSource>(
          std::move(file), fileio::FileIo(timeout, 4), c.ranges, frame));
      // The bytes and pieces expected: each part header and the terminator are pieces of
      // their own; the file's pieces of each span follow its header.
      std::string want;
      std::vector<std::size_t> pieces;
      std::size_t next_piece = 0;
      for (const Range& r : c.ranges) {
        if (c.multipart) {
          want += engine::range::multipart_part_header("B", "text/plain", r, bytes.size());
          pieces.push_back(
              engine::range::multipart_part_header("B", "text/plain", r, bytes.size()).size());
        }
        const std::uint64_t end = std::min<std::uint64_t>(r.last + 1, bytes.size());
        want += bytes.substr(r.first, end - r.first);
        for (std::uint64_t got = 0; got < end - r.first && next_piece < c.pieces.size();) {
          got += c.pieces[next_piece];
          pieces.push_back(c.pieces[next_piece++]);
        }
      }
      if (c.multipart) {
        want += engine::range::multipart_terminator("B");
        pieces.push_back(engine::range::multipart_terminator("B").size());
      }
      EXPECT_TRUE(a.body == want);
      EXPECT_EQ(a.pieces, pieces);
      EXPECT_EQ(a.body_error.has_value(), c.ends_early);
    }
  }
}

// A gate that admits no read in time ends the body with the gate's error.
TEST(FileSourceTest, AReadTheGateRefusesEndsTheBodyWithItsError) {
  e2e::TempDir dir;
  const std::string path = dir.write("f", "abc");
  asio::io_context context;
  const fileio::FileIo io(1, 1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The only permit, held by a call that hangs until the end of the test.
  asio::co_spawn(context, testing::hold_gate(io, released), asio::detached);
  Answer a;
  auto task = [](fileio::FileIo io, std::string path, Answer& a) -> http::Task<void> {
    http::Response response;
    common::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    response.body = http::streaming(
        std::make_unique<FileSource>(std::move(file), io,
                                     std::vector<engine::range::Range>{{0, 2}}),
        3);
    co_await drain(response, a);
  };
  asio::co_spawn(context, task(io, path, a),
                 [](const std::exception_ptr& error) { EXPECT_EQ(error, nullptr); });
  context.run();
  release.set_value();
  EXPECT_EQ(a.body_error, "Overloaded");
  EXPECT_EQ(a.body, "");
}

// A file that shrinks under a filtered body fails the body: no gzip trailer closes the cut
// content as if it were whole.
TEST(FileSourceTest, AFilteredFileThatShrinksFailsItsBody) {
  e2e::TempDir dir;
  const std::string bytes = pattern(4 * 65536);
  const std::string path = dir.write("f", bytes);
  for (const std::uint64_t timeout : {0, 5}) {
    SCOPED_TRACE(timeout);
    common::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::truncate(path.c_str(), 65536), 0);
    auto gzip = engine::gzip::Compressor::create(1);
    ASSERT_TRUE(gzip.has_value());
    const Answer a = drain_source(std::make_unique<FilteredSource>(
        std::move(file), fileio::FileIo(timeout, 4), bytes.size(), std::nullopt,
        std::move(*gzip)));
    EXPECT_TRUE(a.body_error.has_value());
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(bytes.size())), 0);
  }
}

TEST(MultipartBoundaryTest, SixteenUpperCaseDigitsNeverRepeated) {
  const Boundary a = next_multipart_boundary();
  const Boundary b = next_multipart_boundary();
  EXPECT_EQ(a.text().size(), 16u);
  EXPECT_EQ(a.text().find_first_not_of("0123456789ABCDEF"), std::string_view::npos);
  EXPECT_EQ(std::stoull(std::string(b.text()), nullptr, 16),
            std::stoull(std::string(a.text()), nullptr, 16) + 1);
}

// The lookup: what a path names, and the opened-file slot it fills.
TEST(RealFsTest, LookupAndTheOpenedFileSlot) {
  e2e::TempDir dir;
  const std::string a = dir.write("a.txt", "aaa");
  const std::string b = dir.write("b.txt", "bbbb");
  const std::string sub = dir.path() + "/sub";
  ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
  const std::string fifo = dir.path() + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  using engine::phases::Stat;
  struct Case {
    std::string path;
    Stat want;
    bool stored;
  };
  const Case cases[] = {
      {sub + "/", Stat::directory(), false},
      {sub, Stat::directory(), false},
      {a + "/", Stat::not_found(), false},
      {dir.path() + "/missing", Stat::not_found(), false},
      {dir.path() + "/missing/", Stat::not_found(), false},
      {std::string("a\0b", 3), Stat::not_found(), false},
      // A named pipe answers file without waiting for a writer, and is not kept.
      {fifo, Stat::file(), false},
      {a, Stat::file(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    forget_opened();
    EXPECT_EQ(RealFs::lookup(c.path), c.want);
    EXPECT_EQ(already_opened(c.path), c.stored);
  }

  // The second lookup of a kept file is answered from the slot: the same descriptor stays.
  forget_opened();
  EXPECT_EQ(RealFs::lookup(a), Stat::file());
  ASSERT_EQ(::unlink(a.c_str()), 0);
  EXPECT_EQ(RealFs::lookup(a), Stat::file());
  // A later file replaces it; taking the earlier one gives nothing and keeps the later.
  EXPECT_EQ(RealFs::lookup(b), Stat::file());
  EXPECT_FALSE(take_opened(a).has_value());
  EXPECT_TRUE(already_opened(b));
  auto taken = take_opened(b);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->meta.st_size, 4);
  EXPECT_FALSE(already_opened(b));
  EXPECT_FALSE(take_opened(b).has_value());
}

// What the engine pass asks first: an inline gate answers at once, on this thread, and fills
// its slot; a pooled one says the answer must be waited for, and has then done nothing.
TEST(RealFsTest, AnInlineGateAnswersAtOnceAndAPooledOneMustBeWaitedFor) {
  e2e::TempDir dir;
  const std::string a = dir.write("a.txt", "aaa");
  using engine::phases::Stat;

  forget_opened();
  RealFs inline_fs;
  EXPECT_EQ(inline_fs.stat_now(a), Stat::file());
  EXPECT_TRUE(already_opened(a));
  EXPECT_EQ(inline_fs.stat_now(dir.file("missing")), Stat::not_found());
  forget_opened();

  RealFs pooled{fileio::FileIo(5, 0)};
  EXPECT_EQ(pooled.stat_now(a), std::nullopt);
  EXPECT_FALSE(already_opened(a));
  // The test of `-x` is answered at once whatever the gate.
  EXPECT_EQ(pooled.is_executable_now(a), false);
  EXPECT_EQ(inline_fs.is_executable_now("/bin/sh"), true);
}

// A lookup through a pooled gate runs on a pool thread, whose slot no request reads: its answer
// brings the file it opened back to the serving thread's slot.
TEST(RealFsTest, APooledLookupKeepsItsFileForTheServingThread) {
  e2e::TempDir dir;
  const std::string a = dir.write("a.txt", "aaa");
  const std::string sub = dir.write("sub/b.txt", "b");
  const std::string missing = dir.file("missing");
  using engine::phases::Stat;

  forget_opened();
  RealFs pooled{fileio::FileIo(5, 0)};
  struct Asked {
    std::string path;
    std::optional<Stat> answer;
  };
  std::vector<Asked> asked = {{a, {}}, {dir.path() + "/sub/", {}}, {missing, {}}};
  auto ask = [](RealFs& fs, Asked& q) -> engine::Task<void> {
    q.answer = co_await fs.stat(q.path);
  };
  asio::io_context context;
  asio::co_spawn(context, ask(pooled, asked[0]), asio::detached);
  context.run();
  EXPECT_EQ(asked[0].answer, Stat::file());
  auto taken = take_opened(a);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->meta.st_size, 3);

  // A directory or a missing path brings nothing back, and leaves the slot as it was.
  ASSERT_EQ(RealFs::lookup(sub), Stat::file());
  for (std::size_t i = 1; i < asked.size(); ++i) {
    context.restart();
    asio::co_spawn(context, ask(pooled, asked[i]), asio::detached);
    context.run();
  }
  EXPECT_EQ(asked[1].answer, Stat::directory());
  EXPECT_EQ(asked[2].answer, Stat::not_found());
  EXPECT_TRUE(already_opened(sub));
  forget_opened();
}

// Through a pooled gate whose one permit a hung call holds: 503.
TEST(RealFsTest, AGateWithoutAPermitAnswers503) {
  e2e::TempDir dir;
  const std::string a = dir.write("a.txt", "aaa");
  const fileio::FileIo io(1, 1);
  RealFs fs(io);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  asio::io_context context;
  std::optional<engine::phases::Stat> answer;
  auto ask = [](RealFs& fs, std::string path,
                std::optional<engine::phases::Stat>& out) -> engine::Task<void> {
    out = co_await fs.stat(path);
  };
  asio::co_spawn(context, testing::hold_gate(io, released), asio::detached);
  asio::co_spawn(context, ask(fs, a, answer), asio::detached);
  context.run();
  EXPECT_EQ(answer, engine::phases::Stat::unavailable_with(503));
  release.set_value();
}

}  // namespace
}  // namespace kiv::proxy::server
