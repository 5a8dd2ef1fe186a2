// The HTTP/2 session over a memory stream, driven frame by frame with a manual clock: the
// server's settings, requests and responses, flow control, malformed requests, floods,
// deadlines and the graceful stop.

#include "kiv/http/http2_session.hpp"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "h2_client.hpp"
#include "harness.hpp"
#include "heap_bytes.hpp"
#include "server/http2_core.hpp"
#include "kiv/http/date.hpp"
#include "kiv/http/piece_buffer.hpp"


namespace kiv::http {
namespace {

using namespace std::chrono_literals;
using testing::Frame;
using testing::FrameClient;
using testing::HeaderList;
using testing::TestHandler;
namespace h2 = testing::h2;

constexpr std::uint32_t NO_ERROR = 0, PROTOCOL_ERROR = 1, INTERNAL_ERROR = 2, STREAM_CLOSED = 5,
                        CANCEL = 8, ENHANCE_YOUR_CALM = 11;

// What the client saw of one stream.
struct Reply {
  std::vector<HeaderList> interim;
  HeaderList headers;
  std::string body;
  std::size_t body_bytes = 0;
  bool ended = false;
  std::optional<std::uint32_t> reset;
  std::string header(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (n == name) return v;
    return "";
  }
  bool has(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (n == name) return true;
    return false;
  }
};

template <class H>
class BasicH2Harness {
 public:
  explicit BasicH2Harness(Http2Options options = {}) {
    options.clock = &clock_;
    auto [stream, peer] = make_memory_stream(context_.get_executor());
    peer_ = peer;
    session_.emplace(std::move(stream), handler_, asio::ip::tcp::endpoint{}, options);
    asio::co_spawn(context_, run(this), asio::detached);
    settle();
  }
  ~BasicH2Harness() {
    // The session must end once the client goes away, whatever state it was left in.
    peer_.set_window(MemoryPeer::UNLIMITED);
    peer_.send_eof();
    handler_.release_all();
    for (int i = 0; i < 10 && !finished_; ++i) advance(1h);
    EXPECT_TRUE(finished_) << "the session did not end";
    session_.reset();
    settle();
  }

  void settle() {
    context_.restart();
    while (context_.poll() > 0) {
    }
  }
  void advance(std::chrono::nanoseconds by) {
    clock_.advance(by);
    settle();
  }
  void send(const std::string& bytes) {
    peer_.send(bytes);
    settle();
  }
  // The client's preface and its acknowledgement of the server's SETTINGS. Unless told
  // otherwise, the client opens its windows wide, so that only the tests that are about
  // flow control see it.
  std::vector<Frame> connect(std::vector<std::pair<std::uint16_t, std::uint32_t>> s = {
                                 {4, 2147483647}}) {
    std::string hello = FrameClient::preface(s) + FrameClient::settings_ack();
    if (s.size() == 1 && s[0] == std::pair<std::uint16_t, std::uint32_t>{4, 2147483647})
      hello += FrameClient::window_update(0, 2147483647 - 65535);
    send(hello);
    return frames();
  }
  std::vector<Frame> frames() {
    pending_ += peer_.take_output();
    auto out = client.parse(pending_);
    // What was parsed leaves no room behind: the tests that measure the session's memory
    // would count it.
    if (pending_.empty()) pending_.shrink_to_fit();
    for (const Frame& f : out) record(f);
    return out;
  }
  const Reply& reply(std::int32_t stream) {
    frames();
    return replies_[stream];
  }
  std::optional<Frame> goaway() {
    frames();
    return goaway_;
  }

  FrameClient client;
  // Off: DATA is only counted (Reply::body_bytes), for tests that measure the session's memory.
  bool keep_bodies = true;
  // Drops what the client saw, for the same tests.
  void forget_replies() { replies_.clear(); }
  H& handler() { return handler_; }
  MemoryPeer& peer() { return peer_; }
  Executor executor() { return context_.get_executor(); }
  const ManualClock& clock() const { return clock_; }
  Http2Session<MemoryStream>& session() { return *session_; }
  bool finished() const { return finished_; }

 private:
  void record(const Frame& f) {
    Reply& r = replies_[f.stream];
    switch (f.type) {
      case h2::HEADERS:
        if (f.header(":status").starts_with("1")) {
          r.interim.push_back(f.headers);
        } else {
          r.headers = f.headers;
        }
        break;
      case h2::DATA:
        if (keep_bodies) r.body += f.payload;
        r.body_bytes += f.payload.size();
        break;
      case h2::RST_STREAM:
        r.reset = f.error_code();
        break;
      case h2::GOAWAY:
        goaway_ = f;
        break;
      default:
        break;
    }
    if ((f.type == h2::HEADERS || f.type == h2::DATA) && (f.flags & h2::END_STREAM) != 0)
      r.ended = true;
  }
  static asio::awaitable<void, Executor> run(BasicH2Harness* self) {
    co_await self->session_->run();
    self->finished_ = true;
  }

  asio::io_context context_{1};
  ManualClock clock_;
  H handler_;
  MemoryPeer peer_;
  std::optional<Http2Session<MemoryStream>> session_;
  bool finished_ = false;
  std::string pending_;
  std::map<std::int32_t, Reply> replies_;
  std::optional<Frame> goaway_;
};

using H2Harness = BasicH2Harness<TestHandler>;

Http2Options timeouts() {
  Http2Options o;
  o.idle_timeout = 10s;
  o.body_read_timeout = 10s;
  o.send_timeout = 5s;
  o.drain_send_timeout = 5s;
  o.linger_timeout = 1s;
  return o;
}

TEST(Http2Session, AnnouncesItsSettingsAndServesRequests) {
  H2Harness h;
  const auto first = h.connect();
  ASSERT_GE(first.size(), 3u);
  ASSERT_EQ(first[0].type, h2::SETTINGS);
  const std::map<std::uint16_t, std::uint32_t> expected = {
      {3, 128}, {4, 1048576}, {5, 16384}, {6, 16384}};
  EXPECT_EQ(first[0].settings(), expected);
  ASSERT_EQ(first[1].type, h2::WINDOW_UPDATE);
  EXPECT_EQ(first[1].stream, 0);
  EXPECT_EQ(first[1].increment(), 1048576u - 65535u);
  EXPECT_EQ(first[2].type, h2::SETTINGS);
  EXPECT_EQ(first[2].flags, h2::ACK);

  h.send(h.client.get(1, "/a"));
  const Reply& a = h.reply(1);
  EXPECT_EQ(a.header(":status"), "200");
  EXPECT_EQ(a.header("content-type"), "text/plain");
  EXPECT_EQ(a.header("content-length"), "5");
  EXPECT_TRUE(a.has("date"));
  EXPECT_EQ(a.body, "hello");
  EXPECT_TRUE(a.ended);

  h.send(h.client.request(3, "POST", "/echo", false, {{"content-length", "6"}}) +
         FrameClient::data(3, "abc", false) + FrameClient::data(3, "def", true));
  EXPECT_EQ(h.reply(3).body, "abcdef");

  h.send(h.client.get(5, "/stream"));
  EXPECT_EQ(h.reply(5).body, "abcdef");
  EXPECT_FALSE(h.reply(5).has("content-length"));

  h.send(h.client.request(7, "HEAD", "/", true));
  EXPECT_EQ(h.reply(7).header("content-length"), "5");
  EXPECT_EQ(h.reply(7).body, "");
  EXPECT_TRUE(h.reply(7).ended);

  const int fd = ::memfd_create("h2-file", MFD_CLOEXEC);
  ASSERT_EQ(::write(fd, "0123456789", 10), 10);
  h.handler().file_path = "/proc/self/fd/" + std::to_string(fd);
  h.send(h.client.get(9, "/file"));
  EXPECT_EQ(h.reply(9).body, "23456");
  EXPECT_EQ(h.reply(9).header("content-length"), "5");
  ::close(fd);
  EXPECT_EQ(h.session().requests(), 5u);
}

TEST(Http2Session, StreamsRunAsTasksOfTheirOwn) {
  H2Harness h;
  h.connect();
  // Header blocks share the compression state: built in order.
  std::string both = h.client.get(1, "/gate");
  both += h.client.get(3, "/a");
  h.send(both);
  EXPECT_EQ(h.reply(3).body, "hello");
  EXPECT_FALSE(h.reply(1).ended);
  h.handler().release_all();
  h.settle();
  EXPECT_EQ(h.reply(1).body, "gate");
}

TEST(Http2Session, RequestHeadAsTheHandlerSeesIt) {
  H2Harness h;
  h.connect();
  struct Seen {
    std::string method, target, host, cookie;
    Version version = Version::Http11;
    BodyFraming framing = BodyFraming::None;
    std::uint64_t length = 0;
    bool is_head = false;
  } seen;
  h.handler().on_request = [&](Request& r) {
    seen.method = r.head.method;
    seen.target = r.head.target;
    seen.host = r.head.find("host");
    seen.cookie = r.head.find("cookie");
    seen.version = r.head.version;
    seen.framing = r.head.framing;
    seen.length = r.head.content_length;
    seen.is_head = r.head.is_head;
  };
  h.send(h.client.request(1, "GET", "/p?q=1", true,
                          {{"cookie", "a=1"}, {"accept", "*/*"}, {"cookie", "b=2"}}));
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.target, "/p?q=1");
  EXPECT_EQ(seen.version, Version::Http2);
  EXPECT_EQ(seen.host, "example.test");  // from :authority
  EXPECT_EQ(seen.cookie, "a=1; b=2");    // crumbs joined
  EXPECT_EQ(seen.framing, BodyFraming::None);

  h.send(h.client.request(3, "POST", "/ignore", false, {{"content-length", "3"}}));
  EXPECT_EQ(seen.framing, BodyFraming::Length);
  EXPECT_EQ(seen.length, 3u);
  h.send(h.client.request(5, "POST", "/ignore", false, {{"host", "EXAMPLE.test"}}));
  EXPECT_EQ(seen.framing, BodyFraming::Chunked);  // a body of unknown length
  EXPECT_EQ(seen.host, "EXAMPLE.test");
  h.send(h.client.request(7, "HEAD", "/", true));
  EXPECT_TRUE(seen.is_head);
}

TEST(Http2Session, ResponseFieldsFitHttp2) {
  H2Harness h;
  h.connect();
  h.send(h.client.get(1, "/hop"));
  const Reply& r = h.reply(1);
  for (const char* gone : {"connection", "keep-alive", "proxy-connection", "transfer-encoding",
                           "upgrade", "te", "x-hop", "x-broken", "bad name"}) {
    SCOPED_TRACE(gone);
    EXPECT_FALSE(r.has(gone));
  }
  EXPECT_EQ(r.header("x-mixed-case"), "kept");
  EXPECT_EQ(r.header("content-length"), "3");  // the body's, not the handler's
  // ... in the handler's place for it, before the date the session adds at the end.
  const auto at = [&](std::string_view name) {
    return std::ranges::find_if(r.headers, [&](const auto& h) { return h.first == name; }) -
           r.headers.begin();
  };
  EXPECT_LT(at("content-length"), at("date"));
  EXPECT_EQ(r.body, "hop");
  for (const auto& [name, value] : r.headers) {
    for (const char c : name) EXPECT_FALSE(c >= 'A' && c <= 'Z') << name;
  }

  struct Case {
    const char* target;
    const char* method;
    const char* status;
    const char* content_length;  // nullptr: none
    const char* body;
  };
  const Case cases[] = {
      {"/empty", "GET", "200", nullptr, ""},        {"/status/204", "GET", "204", nullptr, ""},
      {"/not-modified", "GET", "304", "42", ""},    {"/length", "GET", "200", "6", "abcdef"},
      {"/stream", "GET", "200", nullptr, "abcdef"}, {"/big/10", "HEAD", "200", "10", ""},
      {"/null-stream", "GET", "500", nullptr, ""},  {"/status/1000", "GET", "500", nullptr, ""},
      {"/status/101", "GET", "500", nullptr, ""},   {"/status/103", "GET", "500", nullptr, ""},
  };
  std::int32_t id = 3;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    h.send(h.client.request(id, c.method, c.target, true));
    const Reply& x = h.reply(id);
    EXPECT_EQ(x.header(":status"), c.status);
    EXPECT_EQ(x.has("content-length"), c.content_length != nullptr);
    if (c.content_length != nullptr) {
      EXPECT_EQ(x.header("content-length"), c.content_length);
    }
    EXPECT_EQ(x.body, c.body);
    EXPECT_TRUE(x.ended);
    id += 2;
  }
}

TEST(Http2Session, ABodyThatFailsResetsItsStream) {
  H2Harness h;
  h.connect();
  std::int32_t id = 1;
  for (const char* target : {"/short", "/stream-fail", "/throw"}) {
    SCOPED_TRACE(target);
    h.send(h.client.get(id, target));
    EXPECT_EQ(h.reply(id).reset, INTERNAL_ERROR);
    EXPECT_FALSE(h.reply(id).ended);
    id += 2;
  }
  // The connection goes on.
  h.send(h.client.get(id, "/a"));
  EXPECT_EQ(h.reply(id).body, "hello");
}

TEST(Http2Session, MalformedRequestsAreRefusedWithAStreamError) {
  H2Harness h;
  h.connect();
  const HeaderList base = {
      {":method", "GET"}, {":scheme", "https"}, {":authority", "a.test"}, {":path", "/"}};
  auto with = [&](HeaderList extra) {
    HeaderList l = base;
    l.insert(l.end(), extra.begin(), extra.end());
    return l;
  };
  auto without = [&](std::string_view name) {
    HeaderList l;
    for (const auto& f : base)
      if (f.first != name) l.push_back(f);
    return l;
  };
  struct Case {
    const char* name;
    HeaderList fields;
  };
  const std::vector<Case> cases = {
      {"upper-case name", with({{"X-Upper", "v"}})},
      {"connection", with({{"connection", "keep-alive"}})},
      {"keep-alive", with({{"keep-alive", "5"}})},
      {"transfer-encoding", with({{"transfer-encoding", "chunked"}})},
      {"upgrade", with({{"upgrade", "websocket"}})},
      {"te other than trailers", with({{"te", "gzip"}})},
      {"no :method", without(":method")},
      {"no :path", without(":path")},
      {"no :scheme", without(":scheme")},
      {"repeated :path", with({{":path", "/again"}})},
      {"pseudo-header after a field", with({{"accept", "*/*"}, {":status", "200"}})},
      {"unknown pseudo-header", with({{":foo", "bar"}})},
      {"line break in a value", with({{"x-a", "1\r\nx-b: 2"}})},
      {"space in a name", with({{"x a", "1"}})},
      {"host beside another :authority", with({{"host", "b.test"}})},
      {"host twice", with({{"host", "a.test"}, {"host", "a.test"}})},
      {"empty :authority",
       {{":method", "GET"}, {":scheme", "https"}, {":authority", ""}, {":path", "/"}}},
      {"content-length twice", with({{"content-length", "0"}, {"content-length", "0"}})},
      {"content-length not a number", with({{"content-length", "1x"}})},
      {"a length on a head that ends the stream", with({{"content-length", "3"}})},
      {"value with white space around it", with({{"x-a", " 1"}})},
      {"path that is not one", {{":method", "GET"}, {":scheme", "https"}, {":path", "a"}}},
      {"CONNECT without :authority", {{":method", "CONNECT"}}},
      {"CONNECT with a :path",
       {{":method", "CONNECT"}, {":authority", "a.test:443"}, {":path", "/"}}},
  };
  std::int32_t id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int served = h.handler().served;
    h.send(h.client.headers(id, c.fields, true));
    EXPECT_EQ(h.reply(id).reset, PROTOCOL_ERROR);
    EXPECT_TRUE(h.reply(id).headers.empty());
    EXPECT_EQ(h.handler().served, served);
    id += 2;
  }
  // A content-length that the DATA frames do not match: the stream is reset and its answer,
  // whatever the handler made of the body, never leaves.
  for (const char* data : {"abc", "abcdefgh"}) {
    SCOPED_TRACE(data);
    h.send(h.client.request(id, "POST", "/echo", false, {{"content-length", "5"}}) +
           FrameClient::data(id, data, true));
    EXPECT_EQ(h.reply(id).reset, PROTOCOL_ERROR);
    EXPECT_TRUE(h.reply(id).headers.empty());
    id += 2;
  }
  // Trailers that carry a pseudo-header, or that do not end the stream.
  struct TrailerCase {
    const char* name;
    HeaderList fields;
    bool end_stream;
  };
  const TrailerCase trailers[] = {
      {"pseudo-header in trailers", {{":path", "/"}}, true},
      {"trailers that leave the stream open", {{"x-sum", "1"}}, false},
      {"upper-case trailer", {{"X-Sum", "1"}}, true},
  };
  for (const auto& t : trailers) {
    SCOPED_TRACE(t.name);
    h.send(h.client.request(id, "POST", "/echo", false) + FrameClient::data(id, "abc", false) +
           h.client.headers(id, t.fields, t.end_stream));
    EXPECT_EQ(h.reply(id).reset, PROTOCOL_ERROR);
    EXPECT_TRUE(h.reply(id).headers.empty());
    id += 2;
  }
  EXPECT_FALSE(h.goaway());
  h.send(h.client.get(id, "/a"));
  EXPECT_EQ(h.reply(id).body, "hello");
  id += 2;
  // Well-formed trailers end the body like END_STREAM on DATA.
  h.send(h.client.request(id, "POST", "/echo", false, {{"content-length", "3"}}) +
         FrameClient::data(id, "abc", false) + h.client.headers(id, {{"x-sum", "1"}}, true));
  EXPECT_EQ(h.reply(id).body, "abc");
}

// A request may have no authority to tell: without :authority and Host it is served, with no
// Host for the handler to read.
TEST(Http2Session, ARequestWithoutAnAuthorityIsServed) {
  H2Harness h;
  h.connect();
  bool has_host = true;
  h.handler().on_request = [&](Request& r) {
    has_host = std::any_of(r.head.fields.begin(), r.head.fields.end(),
                           [](const HeaderField& f) { return f.name == "host"; });
  };
  h.send(h.client.headers(1, {{":method", "GET"}, {":scheme", "https"}, {":path", "/a"}}, true));
  EXPECT_EQ(h.reply(1).header(":status"), "200");
  EXPECT_EQ(h.reply(1).body, "hello");
  EXPECT_FALSE(has_host);
  EXPECT_FALSE(h.goaway());
}

// The fields nearly every client sends are recognised by their exact names and values; one
// that differs from them by a byte, a case or a space is judged by the full rules, and comes
// out as it would without the shortcut.
TEST(Http2Session, UsualRequestFieldsAndTheirNearMisses) {
  H2Harness h;
  h.connect();
  std::vector<std::pair<std::string, std::string>> seen_fields;
  std::string seen_method, seen_target;
  h.handler().on_request = [&](Request& r) {
    seen_method = r.head.method;
    seen_target = r.head.target;
    seen_fields.clear();
    for (const HeaderField& f : r.head.fields) seen_fields.emplace_back(f.name, f.value);
  };
  const auto pseudo = [](std::string method, std::string scheme, std::string path) {
    return HeaderList{{":method", std::move(method)},
                      {":scheme", std::move(scheme)},
                      {":authority", "a.test"},
                      {":path", std::move(path)}};
  };
  const auto with = [&](HeaderList extra) {
    HeaderList l = pseudo("GET", "https", "/");
    l.insert(l.end(), extra.begin(), extra.end());
    return l;
  };
  struct Case {
    const char* name;
    HeaderList fields;
    bool served;
  };
  const std::vector<Case> cases = {
      {"usual fields",
       with({{"user-agent", "h2load nghttp2/1.52.0"},
             {"accept", "*/*"},
             {"accept-encoding", "gzip, deflate"},
             {"accept-language", "en"},
             {"te", "Trailers"}}),
       true},
      {"empty accept", with({{"accept", ""}}), true},
      {"control byte in user-agent", with({{"user-agent", "a\x7f"}}), false},
      {"accept with leading space", with({{"accept", " */*"}}), false},
      {"accept-encoding with trailing tab", with({{"accept-encoding", "gzip\t"}}), false},
      {"line break in accept-language", with({{"accept-language", "en\nx"}}), false},
      {"upper-case user-agent", with({{"User-Agent", "x"}}), false},
      {"one upper-case letter", with({{"accept-encodinG", "x"}}), false},
      {"digits and signs in a name", with({{"x-1_a.b~c!", "v"}}), true},
      {"GET with a space", pseudo("GET ", "https", "/"), false},
      {"lower-case method", pseudo("get", "https", "/"), true},
      {"HTTPS needs a path", pseudo("GET", "HTTPS", "a"), false},
      {"http needs a path", pseudo("GET", "http", "a"), false},
      {"Http needs a path", pseudo("GET", "Http", "a"), false},
      {"another scheme takes any target", pseudo("GET", "httpx", "a"), true},
      {"scheme with a trailing space", pseudo("GET", "https ", "/"), false},
      {"asterisk for GET", pseudo("GET", "https", "*"), false},
      {"asterisk for OPTIONS", pseudo("OPTIONS", "https", "*"), true},
      {"asterisk and more", pseudo("OPTIONS", "https", "**"), false},
  };
  std::int32_t id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int served = h.handler().served;
    h.send(h.client.headers(id, c.fields, true));
    if (!c.served) {
      EXPECT_EQ(h.reply(id).reset, PROTOCOL_ERROR);
      EXPECT_EQ(h.handler().served, served);
      id += 2;
      continue;
    }
    EXPECT_EQ(h.reply(id).header(":status"), "200");
    EXPECT_EQ(seen_method, c.fields[0].second);
    EXPECT_EQ(seen_target, c.fields[3].second);
    // The regular fields as sent, then the Host that :authority gives.
    std::vector<std::pair<std::string, std::string>> expected(c.fields.begin() + 4, c.fields.end());
    expected.emplace_back("host", "a.test");
    EXPECT_EQ(seen_fields, expected);
    id += 2;
  }
  EXPECT_FALSE(h.goaway());
}

// Answers with the fields it is given, in order, and a body of two bytes.
class FieldsHandler final : public Handler {
 public:
  Task<void> serve(Request&, Response& res) override {
    res.status = status;
    for (const auto& [n, v] : fields) res.headers.add(n, v);
    res.body = borrowed("ok");
    co_return;
  }
  void refused(std::uint16_t, Response&) override {}
  void release_all() {}
  HeaderList fields;
  std::uint16_t status = 200;
};

// The names this server's own answers use are recognised as they stand; their values are
// still tested, a Connection field may still name them, and a name in another case is still
// lower-cased. Each answer is what the full rules make of its fields.
TEST(Http2Session, KnownResponseFieldsFollowTheRulesOfAnyOther) {
  BasicH2Harness<FieldsHandler> h;
  h.connect();
  const HeaderList usual = {{"content-type", "text/plain"},
                            {"accept-ranges", "bytes"},
                            {"last-modified", "Sun, 13 Dec 2026 12:02:58 GMT"},
                            {"etag", "\"6b1e8972-64\""},
                            {"server", "kiv"},
                            {"vary", "accept-encoding"},
                            {"cache-control", "no-cache"},
                            {"expires", "0"},
                            {"location", "/x"}};
  struct Case {
    const char* name;
    HeaderList fields;
    HeaderList expected;  // without :status and date
    const char* date;     // the date expected, or nullptr for the session's own
  };
  HeaderList usual_with_length = usual;
  usual_with_length.insert(usual_with_length.begin() + 2, {"content-length", "999"});
  HeaderList usual_expected = usual;
  usual_expected.insert(usual_expected.begin() + 2, {"content-length", "2"});
  HeaderList usual_length_last = usual;  // without a length of its own, after its fields
  usual_length_last.emplace_back("content-length", "2");
  const std::vector<Case> cases = {
      {"usual fields", usual, usual_length_last, nullptr},
      {"the length in its place", usual_with_length, usual_expected, nullptr},
      {"bad values are left out",
       {{"etag", "a\r\nb"}, {"server", "a\x01"}, {"content-type", "a\tb"}, {"vary", "a\x7f"}},
       {{"content-type", "a\tb"}, {"content-length", "2"}},
       nullptr},
      {"named by connection",
       {{"Connection", "server, ETag"}, {"server", "s"}, {"etag", "e"}, {"expires", "0"}},
       {{"expires", "0"}, {"content-length", "2"}},
       nullptr},
      {"the handler's date",
       {{"date", "Mon, 01 Jan 2024 00:00:00 GMT"}, {"server", "s"}},
       {{"server", "s"}, {"content-length", "2"}},
       "Mon, 01 Jan 2024 00:00:00 GMT"},
      {"the handler's date in another case",
       {{"DATE", "Tue, 02 Jan 2024 00:00:00 GMT"}},
       {{"content-length", "2"}},
       "Tue, 02 Jan 2024 00:00:00 GMT"},
      {"other cases are lower-cased",
       {{"Content-Type", "a"}, {"ETag", "e"}, {"Content-Length", "7"}},
       {{"content-type", "a"}, {"etag", "e"}, {"content-length", "2"}},
       nullptr},
  };
  std::int32_t id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h.handler().fields = c.fields;
    h.send(h.client.get(id, "/"));
    const Reply& r = h.reply(id);
    EXPECT_EQ(r.header(":status"), "200");
    EXPECT_EQ(r.body, "ok");
    HeaderList got;
    std::vector<std::string> dates;
    for (const auto& [n, v] : r.headers) {
      if (n == "date") {
        dates.push_back(v);
      } else if (n != ":status") {
        got.emplace_back(n, v);
      }
    }
    EXPECT_EQ(got, c.expected);
    ASSERT_EQ(dates.size(), 1u);
    if (c.date != nullptr) {
      EXPECT_EQ(dates[0], c.date);
    }
    id += 2;
  }
}

// An answer like the one before it on the connection may be sent as the same bytes, but only
// while nothing it depends on has moved: the encoder's table (a field indexed in between
// shifts every dynamic index), the status, the framing of a HEAD answer, and the date the
// session adds. Every answer is decoded by an independent decoder and must be exactly what
// its fields say, whatever came before it.
TEST(Http2Session, AnswersLikeTheLastAreSentExactlyWhateverChangedInBetween) {
  BasicH2Harness<FieldsHandler> h;
  h.connect();
  const HeaderList plain = {{"content-type", "text/plain"},
                            {"etag", "\"6b1e8972-2\""},
                            {"server", "kiv"},
                            {"cache-control", "no-cache"}};
  HeaderList html = plain;
  html[0].second = "text/html";
  HeaderList dated = plain;
  dated.emplace_back("date", "Mon, 01 Jan 2024 00:00:00 GMT");
  struct Step {
    const char* name;
    const HeaderList* fields;
    std::uint16_t status;
    const char* method;
  };
  const std::vector<Step> steps = {
      {"first", &plain, 200, "GET"},
      {"again", &plain, 200, "GET"},
      {"and again", &plain, 200, "GET"},
      {"a new value indexed", &html, 200, "GET"},
      {"the first after the table moved", &plain, 200, "GET"},
      {"and again", &plain, 200, "GET"},
      {"another status", &plain, 404, "GET"},
      {"back to the first", &plain, 200, "GET"},
      {"a HEAD request", &plain, 200, "HEAD"},
      {"a GET after it", &plain, 200, "GET"},
      {"the handler's own date", &dated, 200, "GET"},
      {"again with it", &dated, 200, "GET"},
      {"the session's date again", &plain, 200, "GET"},
  };
  std::int32_t id = 1;
  const auto check = [&](const Step& step) {
    SCOPED_TRACE(step.name);
    h.handler().fields = *step.fields;
    h.handler().status = step.status;
    const std::string before(http_date_now());
    h.send(h.client.request(id, step.method, "/", true));
    const std::string after(http_date_now());
    const Reply& r = h.reply(id);
    id += 2;
    EXPECT_TRUE(r.ended);
    HeaderList expected = {{":status", std::to_string(step.status)}};
    expected.insert(expected.end(), step.fields->begin(), step.fields->end());
    std::erase_if(expected, [](const auto& f) { return f.first == "date"; });
    expected.emplace_back("content-length", "2");
    HeaderList got;
    std::string date;
    for (const auto& f : r.headers) {
      if (f.first == "date") {
        date = f.second;
      } else {
        got.push_back(f);
      }
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(r.body, std::string_view(step.method) == "HEAD" ? "" : "ok");
    if (step.fields == &dated) {
      EXPECT_EQ(date, "Mon, 01 Jan 2024 00:00:00 GMT");
    } else {
      EXPECT_TRUE(date == before || date == after)
          << date << " outside " << before << " .. " << after;
    }
    return date;
  };
  for (const Step& step : steps) check(step);

  // The same answer over and over while the clock passes a second: the date moves on with it.
  const Step same{"the same answer across a second", &plain, 200, "GET"};
  const std::string first = check(same);
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  std::string last = first;
  while (last == first && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(20ms);
    last = check(same);
  }
  EXPECT_NE(last, first);
  EXPECT_FALSE(h.goaway());
}

// Stream ids only go up: a HEADERS frame on a stream that was used and is gone (or on one
// skipped over, which the higher id closed) ends the connection with PROTOCOL_ERROR. A stream
// this side reset is forgiven a late HEADERS for a second: the client may have sent its
// trailers before the reset reached it.
TEST(Http2Session, HeadersOnAClosedStreamEndTheConnection) {
  struct Case {
    const char* name;
    std::int32_t late;  // the stream of the late HEADERS, after 1 and 5 were answered
    bool trailers;      // a trailer block (END_STREAM, no pseudo-headers) rather than a request
  };
  const Case cases[] = {
      {"a request on an answered stream", 1, false},
      {"trailers on an answered stream", 5, true},
      {"a request on a stream skipped over", 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    H2Harness h;
    h.connect();
    h.send(h.client.get(1, "/a"));
    h.send(h.client.get(5, "/a"));
    ASSERT_EQ(h.reply(5).body, "hello");
    const int served = h.handler().served;
    h.send(c.trailers ? h.client.headers(c.late, {{"x-sum", "1"}}, true)
                      : h.client.get(c.late, "/a"));
    ASSERT_TRUE(h.goaway());
    EXPECT_EQ(h.goaway()->error_code(), PROTOCOL_ERROR);
    EXPECT_EQ(h.goaway()->last_stream(), 5);
    EXPECT_EQ(h.handler().served, served);
  }
  H2Harness h;
  h.connect();
  // Refused (upper-case name) while its body was still to come: the reset crosses the
  // client's trailers.
  h.send(h.client.request(1, "POST", "/echo", false, {{"X-Upper", "v"}}));
  ASSERT_EQ(h.reply(1).reset, PROTOCOL_ERROR);
  h.send(FrameClient::data(1, "abc", false) + h.client.headers(1, {{"x-sum", "1"}}, true));
  EXPECT_FALSE(h.goaway());
  h.send(h.client.get(3, "/a"));
  EXPECT_EQ(h.reply(3).body, "hello");
  h.send(h.client.request(5, "POST", "/echo", false, {{"X-Upper", "v"}}));
  ASSERT_EQ(h.reply(5).reset, PROTOCOL_ERROR);
  h.advance(2s);
  h.send(h.client.headers(5, {{"x-sum", "1"}}, true));
  ASSERT_TRUE(h.goaway());
  EXPECT_EQ(h.goaway()->error_code(), PROTOCOL_ERROR);
}

// DATA on a stream that is closed is answered RST_STREAM STREAM_CLOSED, and the connection goes
// on; DATA the client sent before it saw a reset of this side's is forgiven for a second.
TEST(Http2Session, DataOnAClosedStreamIsAnsweredStreamClosed) {
  struct Case {
    const char* name;
    const char* target;                       // of stream 1
    bool request_ends;                        // its HEADERS end the request
    std::chrono::seconds wait;                // before the late DATA
    std::optional<std::uint32_t> late_reset;  // what the late DATA on stream 1 gets
  };
  const Case cases[] = {
      {"a stream answered and ended by both sides", "/a", true, 0s, STREAM_CLOSED},
      {"a stream whose answer came before the body's end", "/ignore", false, 0s, std::nullopt},
      {"... and a second later", "/ignore", false, 2s, STREAM_CLOSED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    H2Harness h;
    h.connect();
    h.send(h.client.request(1, "POST", c.target, c.request_ends));
    ASSERT_TRUE(h.reply(1).ended);
    const std::optional<std::uint32_t> first = h.reply(1).reset;
    h.advance(c.wait);
    h.send(FrameClient::data(1, "late", false));
    std::optional<std::uint32_t> late;
    for (const Frame& f : h.frames())
      if (f.type == h2::RST_STREAM && f.stream == 1) late = f.error_code();
    EXPECT_EQ(late, c.late_reset);
    EXPECT_EQ(h.reply(1).reset.has_value(), first.has_value() || late.has_value());
    EXPECT_FALSE(h.goaway());
    h.send(h.client.get(3, "/a"));
    EXPECT_EQ(h.reply(3).body, "hello");
  }
}

// Response bodies share the windows round-robin: while the connection's window is the limit,
// two large answers both move, frame by frame, and both go on as soon as the connection's
// window opens again.
TEST(Http2Session, LargeAnswersShareTheWindowsRoundRobin) {
  H2Harness h;
  h.connect({{4, 1000}});  // stream windows of 1000 bytes; the connection's stays at 65535
  // Header blocks share the compression state: built in order.
  std::string both = h.client.get(1, "/big/300000");
  both += h.client.get(3, "/big/300000");
  h.send(both);
  const auto received = [&](std::int32_t id) { return h.reply(id).body.size(); };
  EXPECT_EQ(received(1), 1000u);
  EXPECT_EQ(received(3), 1000u);

  // The streams' windows open wide; the connection's 63535 bytes left are shared.
  h.send(FrameClient::window_update(1, 1000000) + FrameClient::window_update(3, 1000000));
  EXPECT_EQ(received(1) + received(3), 65535u);
  EXPECT_GE(received(1), 1000u + 16384u);
  EXPECT_GE(received(3), 1000u + 16384u);
  std::vector<std::int32_t> order;
  const std::size_t before1 = received(1), before3 = received(3);
  h.send(FrameClient::window_update(0, 100000));
  for (const Frame& f : h.frames())
    if (f.type == h2::DATA) order.push_back(f.stream);
  EXPECT_EQ(received(1) + received(3), 165535u);
  EXPECT_GT(received(1), before1);
  EXPECT_GT(received(3), before3);
  // Frame by frame, one stream after the other.
  for (std::size_t i = 1; i < order.size(); ++i) EXPECT_NE(order[i], order[i - 1]) << i;
}

TEST(Http2Session, OversizedHeaderListsAreAnswered431) {
  H2Harness h;
  h.connect();
  h.send(h.client.request(1, "GET", "/a", true, {{"x-big", std::string(17000, 'v')}}));
  EXPECT_EQ(h.reply(1).header(":status"), "431");
  EXPECT_EQ(h.reply(1).body, "refused 431");
  // Small on the wire, large once decoded: a field put in the compression table once, then
  // referred to again and again.
  const std::string value(3000, 'w');
  h.send(h.client.request(3, "GET", "/a", true, {{"x-w", value}}));
  EXPECT_EQ(h.reply(3).header(":status"), "200");
  const std::string bomb = h.client.request(5, "GET", "/a", true,
                                            {{"x-w", value},
                                             {"x-w", value},
                                             {"x-w", value},
                                             {"x-w", value},
                                             {"x-w", value},
                                             {"x-w", value}});
  EXPECT_LT(bomb.size(), 100u);
  h.send(bomb);
  EXPECT_EQ(h.reply(5).header(":status"), "431");
  EXPECT_EQ(h.handler().served, 1);
  h.send(h.client.get(7, "/a"));
  EXPECT_EQ(h.reply(7).body, "hello");
}

TEST(Http2Session, ContinuationFloodEndsTheConnection) {
  H2Harness h(timeouts());
  h.connect();
  const std::string block = h.client.block(
      {{":method", "GET"}, {":scheme", "https"}, {":authority", "a.test"}, {":path", "/"}});
  std::string flood = FrameClient::frame(h2::HEADERS, h2::END_STREAM, 1, block.substr(0, 1));
  for (int i = 0; i < 20; ++i) flood += FrameClient::frame(h2::CONTINUATION, 0, 1, "");
  h.send(flood);
  const auto goaway = h.goaway();
  ASSERT_TRUE(goaway.has_value());
  EXPECT_EQ(goaway->error_code(), ENHANCE_YOUR_CALM);
  // It lingers, so that the GOAWAY is read before the close, and no longer than its bound.
  EXPECT_TRUE(h.peer().send_shut());
  h.advance(2s);
  EXPECT_TRUE(h.finished());
  EXPECT_EQ(h.handler().served, 0);
}

TEST(Http2Session, RapidResetEndsTheConnection) {
  // Requests reset in the same breath as they are made cost no handler work; more than 20
  // such streams waiting at once end the connection.
  for (const int pairs : {20, 21}) {
    SCOPED_TRACE(pairs);
    H2Harness h;
    h.connect();
    std::string burst;
    for (int i = 0; i < pairs; ++i) {
      const std::int32_t id = 1 + 2 * i;
      burst += h.client.get(id, "/gate") + FrameClient::rst(id, CANCEL);
    }
    h.send(burst);
    EXPECT_EQ(h.handler().served, 0);
    const auto goaway = h.goaway();
    if (pairs == 20) {
      EXPECT_FALSE(goaway);
      h.send(h.client.get(101, "/a"));
      EXPECT_EQ(h.reply(101).body, "hello");
    } else {
      ASSERT_TRUE(goaway);
      EXPECT_EQ(goaway->error_code(), ENHANCE_YOUR_CALM);
    }
  }
  // Resets that come after the handlers have started leave them running: as many as the
  // client may have streams open, no more.
  {
    H2Harness h;
    h.connect();
    std::int32_t id = 1;
    for (int round = 0; round < 2; ++round) {
      std::string requests, resets;
      for (int i = 0; i < 64; ++i, id += 2) {
        requests += h.client.get(id, "/gate");
        resets += FrameClient::rst(id, CANCEL);
      }
      h.send(requests);
      h.send(resets);
    }
    EXPECT_EQ(h.handler().served, 128);
    EXPECT_FALSE(h.goaway());
    h.send(h.client.get(id, "/gate"));
    h.send(FrameClient::rst(id, CANCEL));
    ASSERT_TRUE(h.goaway());
    EXPECT_EQ(h.goaway()->error_code(), ENHANCE_YOUR_CALM);
  }
  // Handlers that end as soon as their stream is reset (they wait for a body) leave nothing
  // running; then resets are bounded by the rate the client may send them at: a burst of
  // 1000, then 33 a second.
  H2Harness h;
  h.connect();
  std::int32_t id = 1;
  for (int round = 0; round < 20 && !h.goaway(); ++round) {
    std::string requests, resets;
    for (int i = 0; i < 100; ++i, id += 2) {
      requests += h.client.request(id, "POST", "/echo", false);
      resets += FrameClient::rst(id, CANCEL);
    }
    h.send(requests);
    h.send(resets);
  }
  ASSERT_TRUE(h.goaway());  // the limit on the rate of resets
  EXPECT_EQ(h.goaway()->error_code(), ENHANCE_YOUR_CALM);
  EXPECT_LT(h.handler().served, 2000);
}

// A stream reset by the client, or a connection that ends, cancels the work of the streams'
// requests at once: the handler's wait, or the wait of its body's source. Other streams go on.
TEST(Http2Session, AResetOrTheConnectionsEndCancelsTheStreamsWork) {
  struct Case {
    const char* target;
    bool whole_connection;  // the client closes instead of resetting the stream
  };
  const Case cases[] = {
      {"/wait", false},
      {"/parked", false},
      {"/wait", true},
      {"/parked", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.target << " " << c.whole_connection);
    H2Harness h(timeouts());
    const auto& seen = h.handler().cancellations;
    h.connect();
    h.send(h.client.get(1, c.target));
    h.send(h.client.get(3, "/wait"));
    if (c.whole_connection) {
      h.peer().send_eof();
      h.settle();  // no time passes
      EXPECT_TRUE(h.finished());
    } else {
      h.send(FrameClient::rst(1, CANCEL));
      EXPECT_FALSE(h.finished());
    }
    if (std::string_view(c.target) == "/wait") {
      EXPECT_EQ(seen.waits_cancelled, c.whole_connection ? 2 : 1);
    } else {
      EXPECT_EQ(seen.sources_parked, 1);
      EXPECT_EQ(seen.sources_stopped, 1);
      EXPECT_EQ(seen.sources_dropped, 1);
      EXPECT_EQ(seen.waits_cancelled, c.whole_connection ? 1 : 0);
    }
    if (!c.whole_connection) {
      EXPECT_FALSE(h.reply(1).ended);
      // The other stream is untouched and still answers.
      h.handler().release_all();
      h.settle();
      EXPECT_EQ(h.reply(3).body, "waited");
    }
  }
}

TEST(Http2Session, FramesWithoutRequestsAreBounded) {
  struct Case {
    const char* name;
    std::string frame;
  };
  const Case cases[] = {
      {"PING", FrameClient::ping("12345678")},
      {"SETTINGS", FrameClient::settings({})},
      {"PRIORITY", FrameClient::priority(3, 0)},
      {"empty DATA", FrameClient::data(1, "", false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    H2Harness h;
    h.connect();
    h.send(h.client.request(1, "POST", "/gate", false));  // a stream for the DATA frames
    std::string some;
    for (int i = 0; i < 400; ++i) some += c.frame;
    h.send(some);
    EXPECT_FALSE(h.goaway());
    // A completed response starts the count afresh.
    h.send(h.client.get(3, "/a"));
    EXPECT_TRUE(h.reply(3).ended);
    h.send(some);
    EXPECT_FALSE(h.goaway());
    h.send(some);
    ASSERT_TRUE(h.goaway());
    EXPECT_EQ(h.goaway()->error_code(), ENHANCE_YOUR_CALM);
  }
  // A client that sends PINGs and reads none of the answers is cut off.
  H2Harness h(timeouts());
  h.connect();
  h.peer().set_window(0);
  std::string pings;
  for (int i = 0; i < 2000; ++i) pings += FrameClient::ping("abcdefgh");
  h.send(pings);
  h.advance(5s);
  EXPECT_TRUE(h.finished());
}

TEST(Http2Session, ProtocolErrorsOfTheClientAreBounded) {
  H2Harness h;
  h.connect();
  std::int32_t id = 1;
  for (int round = 0; round < 11 && !h.goaway(); ++round) {
    std::string batch;
    for (int i = 0; i < 100; ++i, id += 2)
      batch += h.client.request(id, "GET", "/", true, {{"X-Upper", "v"}});
    h.send(batch);
  }
  ASSERT_TRUE(h.goaway());
  EXPECT_EQ(h.goaway()->error_code(), ENHANCE_YOUR_CALM);
  EXPECT_GT(id, 2 * 1024);
  EXPECT_EQ(h.handler().served, 0);
}

TEST(Http2Session, RequestBodiesAreFlowControlledByTheHandler) {
  H2Harness h;
  h.connect();
  // The handler waits before it reads: the client's window is not opened meanwhile.
  const std::string chunk(16384, 'x');
  std::string body;
  for (int i = 0; i < 48; ++i) body += chunk;  // 768 KiB, within both windows
  std::string frames = h.client.request(1, "POST", "/gate-echo", false);
  for (int i = 0; i < 48; ++i) frames += FrameClient::data(1, chunk, i == 47);
  h.send(frames);
  std::uint64_t opened = 0;
  for (const Frame& f : h.frames())
    if (f.type == h2::WINDOW_UPDATE) opened += f.increment();
  EXPECT_EQ(opened, 0u);
  h.handler().release_all();
  h.settle();
  std::uint64_t stream_opened = 0, connection_opened = 0;
  for (const Frame& f : h.frames()) {
    if (f.type != h2::WINDOW_UPDATE) continue;
    (f.stream == 0 ? connection_opened : stream_opened) += f.increment();
  }
  EXPECT_TRUE(h.reply(1).body == body) << h.reply(1).body.size();
  EXPECT_GT(connection_opened, 0u);
  EXPECT_LE(connection_opened, body.size());

  // A handler that answers without reading its body: the client is told to stop sending
  // (RST_STREAM NO_ERROR after the answer), and what it sent all the same, before and after,
  // goes back to the connection's window, so that the next upload can go on.
  h.send(h.client.request(3, "POST", "/ignore", false) + FrameClient::data(3, chunk, false));
  EXPECT_EQ(h.reply(3).body, "ignored");
  EXPECT_TRUE(h.reply(3).ended);
  EXPECT_EQ(h.reply(3).reset, NO_ERROR);
  std::string late;
  for (int i = 0; i < 40; ++i) late += FrameClient::data(3, chunk, false);
  h.send(late);
  // The upload goes as a client's would: half of it, and the rest once the handler has read
  // that (the server opens the window again half of it at a time, whatever its reads take).
  // Had the late bytes stayed in the window, even the first half would pass it.
  std::string echoed = h.client.request(5, "POST", "/echo", false);
  for (int i = 0; i < 20; ++i) echoed += FrameClient::data(5, chunk, false);
  h.send(echoed);
  echoed.clear();
  for (int i = 20; i < 40; ++i) echoed += FrameClient::data(5, chunk, i == 39);
  h.send(echoed);
  EXPECT_EQ(h.reply(5).body.size(), 40u * chunk.size());
  EXPECT_FALSE(h.goaway());
}

// A stream reset while its handler has not read what it was sent: those bytes go back to the
// connection's window only when the handler lets go of them, so resets cannot make a
// connection hold more unread body than its window.
TEST(Http2Session, ABodyHeldForAResetStreamStaysInTheConnectionWindow) {
  H2Harness h;
  h.connect();
  const std::string chunk(16384, 'x');
  std::string frames = h.client.request(1, "POST", "/gate-echo", false);
  for (int i = 0; i < 48; ++i) frames += FrameClient::data(1, chunk, false);
  const auto connection_opened = [&] {
    std::uint64_t opened = 0;
    for (const Frame& f : h.frames())
      if (f.type == h2::WINDOW_UPDATE && f.stream == 0) opened += f.increment();
    return opened;
  };
  h.send(frames);
  EXPECT_EQ(connection_opened(), 0u);  // the handler has begun and waits before it reads
  h.send(FrameClient::rst(1, CANCEL));
  EXPECT_EQ(connection_opened(), 0u);
  h.handler().release_all();
  h.settle();
  EXPECT_GT(connection_opened(), 0u);
  EXPECT_FALSE(h.goaway());
}

using testing::allocated_bytes;

// An idle connection holds its settings, its header tables and its stream records, not the
// buffers that its busiest moment needed: the batches written (which go back to the thread), a
// frame cut in two by the reads.
TEST(Http2Session, AnIdleConnectionHoldsLittleMemory) {
  constexpr std::int32_t STREAMS = 8;
  constexpr std::size_t ANSWER_BYTES = 100'000;
  // The connection's own state and a spare record per stream it had open at once (some 2 KiB
  // each). A batch buffer alone is 80 KiB.
  constexpr std::size_t IDLE_BOUND_BYTES = 40 * 1024;
  const auto busy_then_idle = [&](H2Harness& h) {
    h.keep_bodies = false;
    h.connect();
    std::string burst;
    for (std::int32_t i = 0; i < STREAMS; ++i)
      burst += h.client.get(1 + 2 * i, "/big/" + std::to_string(ANSWER_BYTES));
    // In two reads that cut a frame in two.
    h.send(burst.substr(0, burst.size() / 2 + 3));
    h.send(burst.substr(burst.size() / 2 + 3));
    for (std::int32_t i = 0; i < STREAMS; ++i) {
      const Reply& r = h.reply(1 + 2 * i);
      ASSERT_TRUE(r.ended);
      ASSERT_EQ(r.body_bytes, ANSWER_BYTES);
    }
    h.settle();
    h.forget_replies();
  };
  {
    // The thread's pools and the handler's first-use state, made once.
    H2Harness warm;
    busy_then_idle(warm);
  }
  const std::size_t before = allocated_bytes() - detail::pooled_write_bytes();
  H2Harness h;
  busy_then_idle(h);
  // What the pool keeps is the thread's (a connection's buffers that grew to a batch's room
  // join it), not the connection's.
  const std::size_t after = allocated_bytes() - detail::pooled_write_bytes();
  EXPECT_LT(std::max(after, before) - before, IDLE_BOUND_BYTES);

  // The records of the streams it had open at once (with their heads' and answers' room) are
  // the loop's now, for whichever connection's next request; and with no stream open, the watch
  // over windows has ended. Without the loop's records, what is left is the connection's own
  // state (and the test's client and harness): some 12 KiB here, where the records it kept
  // before took it past 20.
  auto& pool = detail::H2StreamPool::of(h.executor());
  EXPECT_GE(pool.size(), 2u);  // as many as were open at once: the two reads' streams overlap
  EXPECT_LE(pool.size(), static_cast<std::size_t>(STREAMS));
  pool.clear();
  constexpr std::size_t CONNECTION_BOUND_BYTES = 16 * 1024;
  const std::size_t alone = allocated_bytes() - detail::pooled_write_bytes();
  EXPECT_LT(std::max(alone, before) - before, CONNECTION_BOUND_BYTES);

  // The next request is served as the first were, by a record made anew.
  h.send(h.client.get(1 + 2 * STREAMS, "/big/1000"));
  EXPECT_TRUE(h.reply(1 + 2 * STREAMS).ended);
  EXPECT_EQ(h.reply(1 + 2 * STREAMS).body_bytes, 1000u);
  EXPECT_EQ(pool.size(), 1u);
}

// An idle connection gives its stream records back, not its header tables: what the client put
// in the table it compresses with (and the server in its own) is still there for the requests
// after an idle period, whether their records come from the loop's keeping or are made anew.
// The client's coder, and the decoding of the answers, are nghttp2's.
TEST(Http2Session, HeaderTablesOutliveAnIdlePeriod) {
  const HeaderList extra = {{"user-agent", "a-client/1.0 (idle test)"},
                            {"x-session", "0123456789abcdef0123456789abcdef"},
                            {"accept-language", "en-GB"}};
  for (const bool records_freed : {false, true}) {
    SCOPED_TRACE(records_freed ? "records freed while idle" : "records kept by the loop");
    H2Harness h;
    h.connect();
    std::vector<std::vector<std::pair<std::string, std::string>>> seen;
    h.handler().on_request = [&](Request& r) {
      auto& fields = seen.emplace_back();
      for (const HeaderField& f : r.head.fields) fields.emplace_back(f.name, f.value);
    };
    const std::string first = h.client.request(1, "GET", "/a", true, extra);
    h.send(first);
    ASSERT_TRUE(h.reply(1).ended);
    h.settle();
    auto& pool = detail::H2StreamPool::of(h.executor());
    EXPECT_EQ(pool.size(), 1u);  // idle: the connection holds no record
    if (records_freed) pool.clear();

    // The same fields again, now references to the client's table: a block far shorter.
    const std::string second = h.client.request(3, "GET", "/a", true, extra);
    EXPECT_LT(second.size() * 2, first.size());
    h.send(second);
    ASSERT_TRUE(h.reply(3).ended);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1], seen[0]);
    EXPECT_EQ(h.reply(3).body, h.reply(1).body);
    const auto without_date = [](HeaderList fields) {
      std::erase_if(fields, [](const auto& f) { return f.first == "date"; });
      return fields;
    };
    EXPECT_EQ(without_date(h.reply(3).headers), without_date(h.reply(1).headers));
    EXPECT_FALSE(h.goaway());
  }
}

// What a connection holds of request bodies is what the client has sent and the handlers have
// not read yet (within the window), in pooled pieces of PIECE_BYTES: one piece per stream being
// filled, the rest full. A stream whose handler has read everything and waits for more holds
// no buffer at all, whatever the size of the bursts its body came in; a body trickled in small
// frames fills one piece rather than taking one per frame.
TEST(Http2Session, RequestBodiesHoldWhatIsUnreadInPooledPieces) {
  constexpr std::int32_t STREAMS = 32;
  // Beside its body, a stream and its waiting handler hold a few kilobytes (more in the
  // sanitizer's padded allocations): far below a piece.
  constexpr std::size_t STREAM_OVERHEAD_BYTES = 24 * 1024;
  struct Case {
    const char* name;
    std::size_t body_bytes;   // per stream, never ended
    std::size_t frame_bytes;  // DATA frames of this size
    std::size_t send_bytes;   // sent (and let run) this much at a time
    const char* target;       // /gate-drain reads nothing until released
  };
  const Case cases[] = {
      {"1 MiB in one burst", 1 << 20, 16384, 1 << 20, "/drain"},
      {"1 MiB in 64 KiB steps", 1 << 20, 16384, 65536, "/drain"},
      {"a trickle of small frames, read late", 12000, 100, 100, "/gate-drain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    H2Harness h;
    h.connect();
    const std::string step(c.send_bytes, 'u');
    const auto upload = [&](std::int32_t id) {
      for (std::size_t sent = 0; sent < c.body_bytes; sent += c.send_bytes) {
        std::string frames;
        for (std::size_t at = 0; at < c.send_bytes; at += c.frame_bytes)
          frames += FrameClient::data(id, std::string_view(step).substr(at, c.frame_bytes), false);
        h.send(frames);
      }
      h.frames();  // the windows the server opened again
    };
    // A first stream warms up what every stream shares, and the thread's pool has its spare
    // pieces already, as it has once the streams give theirs back.
    h.send(h.client.request(1, "POST", c.target, false));
    upload(1);
    {
      std::vector<PieceBuffer> spares;
      for (std::size_t i = 0; i < SPARE_PIECE_BUFFERS; ++i) spares.push_back(PieceBuffer::take());
    }
    const std::size_t before = allocated_bytes();
    for (std::int32_t id = 3; id < 3 + 2 * STREAMS; id += 2) {
      h.send(h.client.request(id, "POST", c.target, false));
      upload(id);
    }
    const std::size_t unread = c.target == std::string_view("/drain") ? 0 : STREAMS * c.body_bytes;
    const std::size_t held = allocated_bytes() - std::min(allocated_bytes(), before);
    EXPECT_LE(held, unread + STREAMS * (PIECE_BYTES + STREAM_OVERHEAD_BYTES))
        << held / STREAMS << " bytes per stream";
    // Once read, the pieces go back: the streams hold what any waiting stream holds.
    h.handler().release_all();
    h.settle();
    const std::size_t drained = allocated_bytes() - std::min(allocated_bytes(), before);
    EXPECT_LE(drained, STREAMS * STREAM_OVERHEAD_BYTES) << drained / STREAMS << " bytes per stream";
    for (std::int32_t id = 1; id < 3 + 2 * STREAMS; id += 2) EXPECT_FALSE(h.reply(id).reset) << id;
    EXPECT_FALSE(h.goaway());
  }
}

TEST(Http2Session, AnAnswerMayStreamWhileTheRequestBodyArrives) {
  H2Harness h;
  h.connect();
  h.send(h.client.request(1, "POST", "/late-echo", false));
  EXPECT_EQ(h.reply(1).header(":status"), "200");
  EXPECT_EQ(h.reply(1).body, "x");
  h.send(FrameClient::data(1, "ping", false));
  EXPECT_EQ(h.reply(1).body, "xping");
  h.send(FrameClient::data(1, "pong", true));
  EXPECT_EQ(h.reply(1).body, "xpingpong");
  EXPECT_TRUE(h.reply(1).ended);
}

TEST(Http2Session, ExpectContinueGetsAnInterimAnswer) {
  H2Harness h;
  h.connect();
  h.send(h.client.request(1, "POST", "/echo", false, {{"expect", "100-continue"}}));
  ASSERT_EQ(h.reply(1).interim.size(), 1u);
  EXPECT_EQ(h.reply(1).interim[0][0].second, "100");
  h.send(FrameClient::data(1, "body", true));
  EXPECT_EQ(h.reply(1).header(":status"), "200");
  EXPECT_EQ(h.reply(1).body, "body");
}

TEST(Http2Session, BodyReadsEndOnTimeoutAndOnReset) {
  H2Harness h(timeouts());
  h.connect();
  h.send(h.client.request(1, "POST", "/echo", false));
  h.advance(9s);
  EXPECT_TRUE(h.reply(1).headers.empty());
  h.advance(1s);
  EXPECT_EQ(h.reply(1).header(":status"), "400");
  EXPECT_EQ(h.reply(1).body, "client body timed out");

  // Reset by the client while the handler reads: nothing is answered.
  h.send(h.client.request(3, "POST", "/echo", false) + FrameClient::data(3, "part", false));
  h.send(FrameClient::rst(3, CANCEL));
  EXPECT_TRUE(h.reply(3).headers.empty());
  h.send(h.client.get(5, "/a"));
  EXPECT_EQ(h.reply(5).body, "hello");
}

TEST(Http2Session, SendTimeoutCoversSocketAndWindow) {
  {
    // The client stops reading: the connection ends after the send time-out.
    H2Harness h(timeouts());
    h.connect();
    h.peer().set_window(1000);
    h.send(h.client.get(1, "/big/300000"));
    h.advance(4s);
    EXPECT_FALSE(h.finished());
    h.advance(1s);
    EXPECT_TRUE(h.finished());
  }
  {
    // The client keeps its window shut: the stream is reset, the connection goes on.
    H2Harness h(timeouts());
    h.connect({{4, 0}});  // SETTINGS_INITIAL_WINDOW_SIZE 0
    std::string both = h.client.get(1, "/a");
    both += h.client.get(3, "/a");
    h.send(both);
    EXPECT_EQ(h.reply(1).header(":status"), "200");
    h.advance(3s);
    h.send(FrameClient::window_update(3, 100));  // this one is let through
    EXPECT_EQ(h.reply(3).body, "hello");
    h.advance(2s);
    EXPECT_EQ(h.reply(1).reset, CANCEL);
    EXPECT_FALSE(h.finished());
  }
  {
    // The watch over windows ends with the connection's last open stream, and begins again
    // with the next answer that waits for a window.
    H2Harness h(timeouts());
    h.connect({{4, 0}});
    const std::size_t idle_waits = h.clock().sleepers();
    h.send(h.client.get(1, "/a"));
    EXPECT_GT(h.clock().sleepers(), idle_waits);  // the watch waits for the send time-out
    h.send(FrameClient::window_update(1, 100));
    EXPECT_EQ(h.reply(1).body, "hello");
    EXPECT_EQ(h.clock().sleepers(), idle_waits);  // and is gone with the last open stream
    // Idle past a send time-out: nothing to reset.
    h.advance(6s);
    EXPECT_FALSE(h.reply(1).reset);
    h.send(h.client.get(3, "/a"));
    EXPECT_EQ(h.reply(3).header(":status"), "200");
    h.advance(4s);
    EXPECT_FALSE(h.reply(3).reset);
    h.advance(1s);
    EXPECT_EQ(h.reply(3).reset, CANCEL);
    EXPECT_FALSE(h.finished());
  }
}

TEST(Http2Session, IdleConnectionsAreClosed) {
  {
    H2Harness h(timeouts());
    h.connect();
    h.send(h.client.get(1, "/a"));
    h.advance(9s);
    EXPECT_FALSE(h.goaway());
    h.advance(1s);
    ASSERT_TRUE(h.goaway());
    EXPECT_EQ(h.goaway()->error_code(), NO_ERROR);
    EXPECT_EQ(h.goaway()->last_stream(), 1);
    h.peer().send_eof();
    h.settle();
    EXPECT_TRUE(h.finished());
  }
  {
    // An open stream keeps the connection.
    H2Harness h(timeouts());
    h.connect();
    h.send(h.client.get(1, "/gate"));
    h.advance(30s);
    EXPECT_FALSE(h.goaway());
  }
  {
    // A header block begun and never finished opens no stream: the wait for a head ends it.
    H2Harness h(timeouts());
    h.connect();
    const std::string block = h.client.block(
        {{":method", "GET"}, {":scheme", "https"}, {":authority", "a.test"}, {":path", "/"}});
    h.send(FrameClient::frame(h2::HEADERS, h2::END_STREAM, 1, block.substr(0, 1)));
    h.advance(10s);
    ASSERT_TRUE(h.goaway());
    h.peer().send_eof();
    h.settle();
    EXPECT_TRUE(h.finished());
    EXPECT_EQ(h.handler().served, 0);
  }
  {
    // A client that never sends its preface.
    H2Harness h(timeouts());
    h.advance(10s);
    h.peer().send_eof();
    h.settle();
    EXPECT_TRUE(h.finished());
  }
  {
    // Not HTTP/2 at all.
    H2Harness h(timeouts());
    h.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(h.finished());
    EXPECT_EQ(h.handler().served, 0);
  }
}

TEST(Http2Session, GracefulStopFinishesAcceptedStreams) {
  H2Harness h(timeouts());
  h.connect();
  h.send(h.client.get(1, "/gate"));
  h.session().shutdown();
  h.settle();
  auto frames = h.frames();
  ASSERT_TRUE(h.goaway());
  EXPECT_EQ(h.goaway()->last_stream(), 2147483647);
  std::optional<Frame> ping;
  for (const Frame& f : frames)
    if (f.type == h2::PING) ping = f;
  ASSERT_TRUE(ping);
  // A request already on its way when the notice left is still served.
  h.send(h.client.get(3, "/a"));
  EXPECT_EQ(h.reply(3).body, "hello");
  h.send(FrameClient::ping(ping->payload, true));
  ASSERT_TRUE(h.goaway());
  EXPECT_EQ(h.goaway()->last_stream(), 3);
  EXPECT_EQ(h.goaway()->error_code(), NO_ERROR);
  // After it, new streams are ignored; the accepted one completes, then the connection ends.
  h.send(h.client.get(5, "/a"));
  EXPECT_TRUE(h.reply(5).headers.empty());
  EXPECT_FALSE(h.finished());
  h.handler().release_all();
  h.settle();
  EXPECT_EQ(h.reply(1).body, "gate");
  EXPECT_TRUE(h.peer().send_shut());  // lingering: the client may still be sending
  h.peer().send_eof();
  h.settle();
  EXPECT_TRUE(h.finished());
}

TEST(Http2Session, GracefulStopDoesNotWaitForeverForThePing) {
  H2Harness h(timeouts());
  h.connect();
  h.session().shutdown();
  h.settle();
  ASSERT_TRUE(h.goaway());
  EXPECT_EQ(h.goaway()->last_stream(), 2147483647);
  h.advance(1s);  // the PING is never answered
  ASSERT_TRUE(h.goaway());
  EXPECT_EQ(h.goaway()->last_stream(), 0);
  h.peer().send_eof();
  h.settle();
  EXPECT_TRUE(h.finished());
}

// Bytes that do not repeat with the frame size, so that a frame sent twice, out of order or
// left out shows.
std::string pattern(std::size_t n) {
  std::string out(n, '\0');
  std::uint32_t x = 12345;
  for (char& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>('a' + (x >> 16) % 26);
  }
  return out;
}

// A streamed body of `count` pieces of pattern(size); counts the pieces the engine fetched.
class CountedPieces final : public ChunkSource {
 public:
  CountedPieces(std::size_t size, int count, int& fetched)
      : piece_(pattern(size)), left_(count), fetched_(fetched) {}
  Task<Expected<std::string_view, BodyError>> next() override {
    if (left_ == 0) co_return std::string_view{};
    --left_;
    ++fetched_;
    co_return std::string_view(piece_);
  }

 private:
  std::string piece_;
  int left_;
  int& fetched_;
};

// Answers by target, at once, and records which handlers began, in order:
//   /file/O/N    N bytes of `file` from offset O
//   /big/N       pattern(N) in memory
//   /pieces/S/K  K pieces of pattern(S), streamed with their length declared
//   anything else "hello"
class BodyHandler final : public Handler {
 public:
  Task<void> serve(Request& req, Response& res) override {
    const std::string target(req.head.target);
    started.push_back(target);
    const auto number = [&](std::size_t from) { return std::stoull(target.substr(from)); };
    if (target.starts_with("/file/")) {
      res.body = file_region(UniqueFd(::dup(file)), number(6), number(target.find('/', 6) + 1));
    } else if (target.starts_with("/big/")) {
      res.body = full(pattern(number(5)));
    } else if (target.starts_with("/pieces/")) {
      const std::size_t size = number(8);
      const auto count = static_cast<int>(number(target.find('/', 8) + 1));
      res.body = streaming(std::make_unique<CountedPieces>(size, count, pieces_fetched),
                           size * static_cast<std::size_t>(count));
    } else if (target.starts_with("/tagged/")) {
      // A tag of its own keeps every answer's head long, whatever the encoder makes of the
      // fields that repeat.
      res.headers.add("etag", "\"" + std::string(64, 't') + target + "\"");
      res.body = borrowed("hello");
    } else {
      res.body = borrowed("hello");
    }
    co_return;
  }
  void release_all() {}

  int file = -1;
  std::vector<std::string> started;
  int pieces_fetched = 0;
};

using BodyHarness = BasicH2Harness<BodyHandler>;

int file_with(const std::string& content) {
  const int fd = ::memfd_create("h2-file", MFD_CLOEXEC);
  EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  return fd;
}

std::string open_windows(std::initializer_list<std::int32_t> streams, std::uint32_t bytes) {
  std::string frames = FrameClient::window_update(0, bytes);
  for (const std::int32_t id : streams) frames += FrameClient::window_update(id, bytes);
  return frames;
}

// A file is read straight into the frames as they are written: its answer arrives whole and
// in order across many frames, however the client's windows let it out, with END_STREAM on
// the frame that carries its last byte.
TEST(Http2Session, AFileArrivesWholeAcrossFramesAndWindows) {
  const std::string content = pattern(300000);
  const int fd = file_with(content);
  struct Case {
    std::uint64_t offset, length;
    std::uint32_t window;  // the stream's window at the start, and each update
  };
  const Case cases[] = {{0, 300000, 65535}, {7, 200000, 5000}, {123, 40000, 16384}, {299999, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.offset << "+" << c.length << " by " << c.window);
    BodyHarness h;
    h.handler().file = fd;
    h.connect({{4, c.window}});
    h.send(h.client.get(1, "/file/" + std::to_string(c.offset) + "/" + std::to_string(c.length)));
    std::string body;
    int data_frames = 0;
    bool ended = false;
    for (int round = 0; round < 1000 && !ended; ++round) {
      for (const Frame& f : h.frames()) {
        if (f.stream != 1 || f.type != h2::DATA) continue;
        ASSERT_FALSE(ended) << "a frame after END_STREAM";
        ASSERT_FALSE(f.payload.empty());
        ASSERT_LE(f.payload.size(), 16384u);
        body += f.payload;
        ++data_frames;
        ended = (f.flags & h2::END_STREAM) != 0;
      }
      if (!ended) h.send(open_windows({1}, c.window));
    }
    EXPECT_TRUE(ended);
    EXPECT_FALSE(h.reply(1).reset);
    EXPECT_EQ(h.reply(1).header("content-length"), std::to_string(c.length));
    EXPECT_EQ(body.size(), c.length);
    EXPECT_TRUE(body == content.substr(c.offset, c.length));
    EXPECT_GE(data_frames, static_cast<int>((c.length + 16383) / 16384));
  }
  ::close(fd);
}

// A file that shrinks while its answer is sent: no frame goes out short, the stream is reset
// rather than ended, and the connection goes on with its frames whole.
TEST(Http2Session, AFileThatShrinksUnderItsAnswerResetsTheStream) {
  struct Case {
    const char* name;
    off_t size_after;
    std::size_t received;  // what the client has when the stream is reset
  };
  const Case cases[] = {
      {"ends inside the next frame", 20000, 16384},
      {"ends where a frame begins", 32768, 32768},
      {"emptied", 0, 16384},
  };
  const std::string content = pattern(100000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = file_with(content);
    BodyHarness h;
    h.handler().file = fd;
    h.connect({{4, 16384}});  // one frame, then the window is shut
    h.send(h.client.get(1, "/file/0/100000"));
    ASSERT_EQ(h.reply(1).body.size(), 16384u);
    ASSERT_EQ(::ftruncate(fd, c.size_after), 0);
    h.send(open_windows({1}, 200000));
    const Reply& r = h.reply(1);
    EXPECT_EQ(r.reset, INTERNAL_ERROR);
    EXPECT_FALSE(r.ended);
    EXPECT_EQ(r.header("content-length"), "100000");
    EXPECT_EQ(r.body.size(), c.received);
    EXPECT_TRUE(r.body == content.substr(0, r.body.size()));
    h.send(h.client.get(3, "/a"));
    EXPECT_EQ(h.reply(3).body, "hello");
    EXPECT_FALSE(h.goaway());
    ::close(fd);
  }
}

// The answers a connection holds for a client that does not take them are bounded (2 MiB):
// past the bound, complete requests wait for their handlers in arrival order and start as
// the held bytes leave; all complete once the client opens its windows.
TEST(Http2Session, HeldAnswersHoldBackTheNextHandlers) {
  const int fd = file_with("0123456789");
  BodyHarness h;
  h.handler().file = fd;
  const auto& started = h.handler().started;
  using Started = std::vector<std::string>;
  h.connect({{4, 0}});  // every stream's window shut
  std::string burst = h.client.get(1, "/big/1500000");
  burst += h.client.get(3, "/big/1000000");  // 2.5 MB held: past the bound
  burst += h.client.get(5, "/big/1200000");
  burst += h.client.get(7, "/file/2/5");
  burst += h.client.get(9, "/a");
  h.send(burst);
  EXPECT_EQ(started, (Started{"/big/1500000", "/big/1000000"}));
  EXPECT_EQ(h.reply(3).header(":status"), "200");
  EXPECT_TRUE(h.reply(5).headers.empty());
  // Stream 1's answer leaves: 1 MB held. The next handler starts, and its answer takes the
  // count past the bound again: the others still wait.
  h.send(open_windows({1}, 1500000));
  EXPECT_TRUE(h.reply(1).ended);
  EXPECT_EQ(started, (Started{"/big/1500000", "/big/1000000", "/big/1200000"}));
  h.send(open_windows({3}, 1000000));
  EXPECT_TRUE(h.reply(3).ended);
  EXPECT_EQ(started, (Started{"/big/1500000", "/big/1000000", "/big/1200000", "/file/2/5", "/a"}));
  h.send(open_windows({5, 7, 9}, 2000000));
  EXPECT_TRUE(h.reply(1).body == pattern(1500000));
  EXPECT_TRUE(h.reply(3).body == pattern(1000000));
  EXPECT_TRUE(h.reply(5).body == pattern(1200000));
  EXPECT_EQ(h.reply(7).body, "23456");
  EXPECT_EQ(h.reply(9).body, "hello");
  for (const std::int32_t id : {1, 3, 5, 7, 9}) EXPECT_TRUE(h.reply(id).ended) << id;
  EXPECT_FALSE(h.goaway());
  ::close(fd);
}

// Past the bound, a streamed body fetches no further piece; it goes on once the held bytes
// fall below it.
TEST(Http2Session, HeldAnswersHoldBackTheNextPiece) {
  BodyHarness h;
  h.connect({{4, 0}});
  std::string both = h.client.get(1, "/pieces/262144/4");
  both += h.client.get(3, "/big/2100000");  // held with the first piece: past the bound
  h.send(both);
  EXPECT_EQ(h.handler().started.size(), 2u);
  EXPECT_EQ(h.handler().pieces_fetched, 1);
  h.send(open_windows({1}, 262144));  // the first piece leaves; 2.1 MB are still held
  EXPECT_EQ(h.reply(1).body.size(), 262144u);
  EXPECT_EQ(h.handler().pieces_fetched, 1);
  h.send(open_windows({3}, 100000));  // 2.0 MB: below the bound
  EXPECT_EQ(h.handler().pieces_fetched, 2);
  h.send(open_windows({1, 3}, 3000000));
  const std::string piece = pattern(262144);
  EXPECT_TRUE(h.reply(1).body == piece + piece + piece + piece);
  EXPECT_TRUE(h.reply(1).ended);
  EXPECT_TRUE(h.reply(3).body == pattern(2100000));
  EXPECT_TRUE(h.reply(3).ended);
}

// A request queued behind the bound starts once something frees it: the client taking the
// held answer or resetting its stream, the send time-out resetting a stream the client's
// window keeps shut, or the connection's graceful stop, which still finishes what it
// accepted. One that the client resets while it waits never starts.
TEST(Http2Session, QueuedRequestsStartWhenTheHeldBytesLeave) {
  enum class Freed { WindowOpened, ClientReset, SendTimeout, GracefulStop };
  for (const Freed how :
       {Freed::WindowOpened, Freed::ClientReset, Freed::SendTimeout, Freed::GracefulStop}) {
    SCOPED_TRACE(static_cast<int>(how));
    BodyHarness h(timeouts());
    const auto& started = h.handler().started;
    using Started = std::vector<std::string>;
    h.connect({{4, 0}});
    std::string requests = h.client.get(1, "/big/2200000");
    requests += h.client.get(3, "/dropped");
    requests += h.client.get(5, "/a");
    h.send(requests);
    h.send(FrameClient::rst(3, CANCEL));
    EXPECT_EQ(started, Started{"/big/2200000"});
    switch (how) {
      case Freed::WindowOpened:
        h.send(open_windows({1}, 2200000));
        EXPECT_TRUE(h.reply(1).ended);
        break;
      case Freed::ClientReset:
        h.send(FrameClient::rst(1, CANCEL));
        break;
      case Freed::SendTimeout:
        h.advance(4s);
        EXPECT_EQ(started.size(), 1u);
        h.advance(1s);
        EXPECT_EQ(h.reply(1).reset, CANCEL);
        break;
      case Freed::GracefulStop: {
        h.session().shutdown();
        h.settle();
        std::optional<Frame> ping;
        for (const Frame& f : h.frames())
          if (f.type == h2::PING) ping = f;
        ASSERT_TRUE(ping);
        h.send(FrameClient::ping(ping->payload, true));
        ASSERT_TRUE(h.goaway());
        EXPECT_EQ(h.goaway()->last_stream(), 5);
        EXPECT_EQ(started.size(), 1u);
        h.send(open_windows({1}, 2200000));
        break;
      }
    }
    EXPECT_EQ(started, (Started{"/big/2200000", "/a"}));
    h.send(FrameClient::window_update(5, 100));
    EXPECT_EQ(h.reply(5).body, "hello");
    EXPECT_TRUE(h.reply(5).ended);
    EXPECT_TRUE(h.reply(3).headers.empty());
    if (how == Freed::GracefulStop) {
      EXPECT_TRUE(h.peer().send_shut());  // every accepted stream is done: the connection ends
    } else {
      EXPECT_FALSE(h.goaway());
    }
  }
}

// Answers without a body hold no piece, yet their frames are held as surely when the client's
// socket takes nothing: the handlers stop once those frames fill the bound (the streams held
// back then fill the concurrent streams, and the client's further requests are refused).
TEST(Http2Session, FramesTheSocketDoesNotTakeHoldBackTheNextHandlers) {
  BodyHarness h;
  h.connect();
  h.frames();
  h.peer().set_window(0);  // the socket takes nothing more
  constexpr int REQUESTS = 60000;
  std::int32_t id = 1;
  for (int batch = 0; batch < REQUESTS / 100; ++batch) {
    std::string burst;
    for (int i = 0; i < 100; ++i, id += 2)
      burst += h.client.request(id, "HEAD", "/tagged/" + std::to_string(id), true);
    h.send(burst);
  }
  EXPECT_TRUE(h.peer().output().empty());
  const std::size_t started = h.handler().started.size();
  EXPECT_LT(started, static_cast<std::size_t>(REQUESTS));
  h.peer().set_window(MemoryPeer::UNLIMITED);
  h.settle();
  // What was held is the bound's worth, with the answers of the streams held back after it.
  const std::size_t held = h.peer().output().size();
  EXPECT_LE(held, std::size_t{2} * 1024 * 1024 + 64 * 1024) << "held for the client: " << held;
}

}  // namespace
}  // namespace kiv::http
