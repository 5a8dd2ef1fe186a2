// Access logs and the request-time error log of the running daemon: the lines of plain, TLS and
// HTTP/2 requests in their formats, `if=`, escaping, the periodic write-out of the buffered
// lines and the last one when the daemon stops, and request errors in a server's error_log.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/http.hpp"
#include "support/kivd_test.hpp"
#include "support/net.hpp"

namespace kiv::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

class AccessLogTest : public KivdTest {
 protected:
  void SetUp() override { dir_ = temp_dir().file(""); }

  // Starts kivd with `http` in the http context, where "LISTEN" is the listen directive of the
  // test's port, "LISTEN_TLS" that of a second port with TLS and HTTP/2, and "DIR" the test's
  // directory. False when it does not serve.
  bool serve(std::string http) {
    replace_all(http, "LISTEN_TLS",
                "listen " + tls_port_.address() + " ssl http2; ssl_certificate " + dir_ +
                    "server.pem; ssl_certificate_key " + dir_ + "server.key");
    replace_all(http, "LISTEN", "listen " + port_.address());
    replace_all(http, "DIR", dir_);
    const std::string conf = "worker_processes 2;\nevents {}\nhttp {\n" + http + "\n}\n";
    kivd_ = start_kivd({"-c", temp_dir().write("kiv.conf", conf)}, SINGLE);
    return kivd_ != nullptr && wait_until_serving(*kivd_);
  }

  static void replace_all(std::string& text, std::string_view what, const std::string& with) {
    for (std::size_t at; (at = text.find(what)) != std::string::npos;) {
      text.replace(at, what.size(), with);
    }
  }

  void make_certificate() {
    const auto made = e2e::make_certificate(dir_ + "server.key", dir_ + "server.pem");
    ASSERT_TRUE(made.has_value()) << made.error();
  }

  // Waits (as a failure guard only) until the log `name` holds `count` lines, and returns them.
  std::vector<std::string> wait_for_lines(const std::string& name, std::size_t count,
                                          std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<std::string> lines;
    for (;;) {
      lines = lines_of(read_file(dir_ + name));
      if (lines.size() >= count || std::chrono::steady_clock::now() >= deadline) return lines;
      std::this_thread::sleep_for(10ms);
    }
  }

  std::string url(const std::string& path) const { return "http://" + port_.address() + path; }
  std::string tls_url(const std::string& path) const {
    return "https://localhost:" + std::to_string(tls_port_.port()) + path;
  }
  FetchOptions tls(bool http2) const {
    FetchOptions options;
    options.http2 = http2;
    options.ca_file = dir_ + "server.pem";
    options.resolve = {"localhost:" + std::to_string(tls_port_.port()) + ":127.0.0.1"};
    return options;
  }

  std::string dir_;
  ReservedPort port_;
  ReservedPort tls_port_;
  Process* kivd_ = nullptr;
};

// Every request of the table in the order sent: the counts of the lines are what went over the
// wire (raw HTTP/1.1) or what the same head is as HTTP/1.1 text (TLS and HTTP/2).
TEST_F(AccessLogTest, LinesOfPlainTlsAndHttp2RequestsMatchTheFormatsToTheByte) {
  ASSERT_NO_FATAL_FAILURE(make_certificate());
  ASSERT_TRUE(serve(R"(
    log_format exact '$remote_addr "$request" $status $body_bytes_sent $bytes_sent '
                     '$request_length $server_protocol $scheme $https "$http_user_agent" '
                     '$connection_requests $server_name';
    access_log DIR/combined.log;
    access_log DIR/exact.log exact;
    server {
      LISTEN;
      LISTEN_TLS;
      server_name example.com;
      location = /text { return 200 "hello\n"; }
      location = /tagged { add_header ETag '"v1"'; return 200 "tagged\n"; }
      location = /moved { return 301 /text; }
    })"));

  // Raw HTTP/1.1: a GET, a HEAD, a conditional GET answered 304, a POST with a body and a
  // redirect, on one connection. The POST's body is not read before its answer is made, so
  // its request length is that of the head.
  struct Raw {
    std::string request;
    bool head = false;
    int status;
  };
  const Raw raw[] = {
      {"GET /text?q=1 HTTP/1.1\r\nHost: example.com\r\nUser-Agent: raw \"one\"\r\n\r\n", false,
       200},
      {"HEAD /text HTTP/1.1\r\nHost: example.com\r\n\r\n", true, 200},
      {"GET /tagged HTTP/1.1\r\nHost: example.com\r\nIf-None-Match: \"v1\"\r\n\r\n", true, 304},
      {"POST /text HTTP/1.1\r\nHost: example.com\r\nContent-Length: 11\r\n\r\nhello world", false,
       200},
      {"GET /moved HTTP/1.1\r\nHost: example.com\r\n\r\n", false, 301},
  };
  std::vector<std::string> want;
  std::vector<std::string> want_combined;
  RawConnection connection(port_.port());
  ASSERT_TRUE(connection.connected());
  int n = 0;
  std::size_t first_sent = 0;
  for (const Raw& r : raw) {
    SCOPED_TRACE(r.request);
    ASSERT_TRUE(connection.send(r.request));
    const auto response = connection.response(r.head);
    ASSERT_TRUE(response.has_value());
    ASSERT_EQ(response->status, r.status);
    ++n;
    const std::string request_line = r.request.substr(0, r.request.find("\r\n"));
    // The head ends with an empty line that `head` leaves out.
    const std::size_t sent = response->head.size() + 2 + response->body.size();
    // A HEAD answer and a 304 log the length their head announces, not what was sent.
    std::string body_len = std::to_string(response->body.size());
    std::size_t announced_sent = sent;
    if (r.head) {
      const std::size_t at = response->head.find("Content-Length: ");
      body_len = at == std::string::npos
                     ? "0"
                     : response->head.substr(at + 16, response->head.find("\r\n", at) - at - 16);
      announced_sent = sent + std::stoul(body_len);
    }
    if (n == 1) first_sent = announced_sent;
    const std::string agent = n == 1 ? "raw \\x22one\\x22" : "-";
    want.push_back("127.0.0.1 \"" + request_line + "\" " + std::to_string(r.status) + " " +
                   body_len + " " + std::to_string(announced_sent) + " " +
                   std::to_string(r.request.find("\r\n\r\n") + 4) + " HTTP/1.1 http - \"" + agent +
                   "\" " + std::to_string(n) + " example.com");
    want_combined.push_back("127.0.0.1 - - [] \"" + request_line + "\" " +
                            std::to_string(r.status) + " " + body_len + " \"-\" \"" + agent + "\"");
  }

  // The same answer over TLS with HTTP/1.1 and with HTTP/2: the head of the first answer above
  // counted as HTTP/1.1 text is as long for both, and so is the request as libcurl sends it.
  const std::string curl_request =
      "GET /text?q=1 HTTP/1.1\r\nHost: localhost:" + std::to_string(tls_port_.port()) +
      "\r\nAccept: */*\r\n\r\n";
  for (const bool http2 : {false, true}) {
    const HttpReply reply = fetch(tls_url("/text?q=1"), tls(http2));
    ASSERT_EQ(reply.status, 200) << reply.error;
    const std::string protocol = http2 ? "HTTP/2.0" : "HTTP/1.1";
    want.push_back("127.0.0.1 \"GET /text?q=1 " + protocol + "\" 200 6 " +
                   std::to_string(first_sent) + " " + std::to_string(curl_request.size()) + " " +
                   protocol + " https on \"-\" 1 example.com");
  }

  EXPECT_THAT(wait_for_lines("exact.log", want.size()), ::testing::ContainerEq(want));
  const std::vector<std::string> combined = wait_for_lines("combined.log", want.size());
  ASSERT_EQ(combined.size(), want.size());
  for (std::size_t i = 0; i < want_combined.size(); ++i) {
    // The time of the request is checked for its shape, the rest to the byte.
    std::string line = combined[i];
    const std::size_t open = line.find('[');
    const std::size_t close = line.find(']');
    ASSERT_NE(close, std::string::npos) << line;
    EXPECT_THAT(line.substr(open + 1, close - open - 1),
                MatchesRegex("[0-9]{2}/[A-Z][a-z]{2}/[0-9]{4}:[0-9]{2}:[0-9]{2}:[0-9]{2} \\+0000"));
    line.erase(open + 1, close - open - 1);
    EXPECT_EQ(line, want_combined[i]);
  }
}

TEST_F(AccessLogTest, ConditionsAndEscapesChooseAndShapeTheLines) {
  ASSERT_TRUE(serve(R"(
    map $status $failed { ~^[45] 1; default 0; }
    log_format plain '$request_uri|$http_x_note|$status';
    log_format js escape=json '{"uri":"$request_uri","note":"$http_x_note"}';
    log_format raw escape=none '$request_uri|$http_x_note';
    server {
      LISTEN;
      access_log DIR/all.log plain;
      access_log DIR/failed.log plain if=$failed;
      access_log DIR/asked.log js if=$arg_log;
      access_log DIR/raw.log raw if=$arg_log;
      location / { return 200 "ok"; }
      location = /missing { return 404; }
      location /quiet { access_log off; return 200; }
    })"));
  RawConnection connection(port_.port());
  ASSERT_TRUE(connection.connected());
  for (const std::string request :
       {"GET /a HTTP/1.1\r\nHost: x\r\n\r\n",
        "GET /missing HTTP/1.1\r\nHost: x\r\nX-Note: gone\r\n\r\n",
        "GET /b?log=1 HTTP/1.1\r\nHost: x\r\nX-Note: say \"hi\"\\\t!\r\n\r\n",
        "GET /c?log=0 HTTP/1.1\r\nHost: x\r\n\r\n", "GET /quiet HTTP/1.1\r\nHost: x\r\n\r\n",
        "GET /d HTTP/1.1\r\nHost: x\r\n\r\n"}) {
    ASSERT_TRUE(connection.send(request));
    ASSERT_TRUE(connection.response().has_value()) << request;
  }
  // The last request's line follows the others into every file it goes to.
  EXPECT_THAT(wait_for_lines("all.log", 5), ElementsAre("/a|-|200", "/missing|gone|404",
                                                        "/b?log=1|say \\x22hi\\x22\\x5C\\x09!|200",
                                                        "/c?log=0|-|200", "/d|-|200"));
  EXPECT_THAT(wait_for_lines("failed.log", 1), ElementsAre("/missing|gone|404"));
  EXPECT_THAT(wait_for_lines("asked.log", 1),
              ElementsAre("{\"uri\":\"/b?log=1\",\"note\":\"say \\\"hi\\\"\\\\\\t!\"}"));
  EXPECT_THAT(wait_for_lines("raw.log", 1), ElementsAre("/b?log=1|say \"hi\"\\\t!"));
}

TEST_F(AccessLogTest, BufferedLinesReachTheFileWithoutMoreTrafficAndWhenTheDaemonStops) {
  ASSERT_TRUE(serve(R"(
    server { LISTEN; access_log DIR/access.log; location / { return 200 "ok"; } }
  )"));
  // A single line stays far below the buffer's size: only the periodic write-out brings it to
  // the file, with no other request to push it.
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(fetch(url("/first")).status, 200);
  const auto first = wait_for_lines("access.log", 1);
  const auto waited = std::chrono::steady_clock::now() - sent;
  ASSERT_EQ(first.size(), 1u);
  EXPECT_THAT(first[0], HasSubstr("\"GET /first HTTP/1.1\" 200 2"));
  RecordProperty(
      "first_line_ms",
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));

  // A burst right before the stop: every line is in the file once the daemon has ended.
  constexpr int BURST = 200;
  std::vector<std::string> urls;
  for (int i = 0; i < BURST; ++i) urls.push_back(url("/burst/" + std::to_string(i)));
  for (const HttpReply& r : fetch_all(urls)) ASSERT_EQ(r.status, 200);
  stop_kivd(*kivd_, SIGQUIT);
  const auto lines = lines_of(read_file(dir_ + "access.log"));
  ASSERT_EQ(lines.size(), 1u + BURST);
  for (int i = 0; i < BURST; ++i) {
    EXPECT_THAT(lines[1 + i], HasSubstr("\"GET /burst/" + std::to_string(i) + " HTTP/1.1\""));
  }
}

TEST_F(AccessLogTest, RequestErrorsGoToTheErrorLogOfTheirServer) {
  // A value with a control byte cannot go into a header: the engine refuses the request with
  // a 500 and says why, which lands in the server's error_log, framed with the time, the level
  // and the process id twice.
  ASSERT_TRUE(serve(R"(
    server {
      LISTEN;
      error_log DIR/server-error.log;
      location / { add_header X-Echo $uri; return 200 "ok"; }
    })"));
  FetchOptions as_is;
  as_is.path_as_is = true;
  EXPECT_EQ(fetch(url("/a%01b"), as_is).status, 500);
  const std::string pid = std::to_string(kivd_->pid());
  const auto lines = wait_for_lines("server-error.log", 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                     "\\[error\\] " +
                                     pid + "#" + pid +
                                     ": value of response header \"[Xx]-[Ee]cho\" holds a "
                                     "control byte"));
}

}  // namespace
}  // namespace kiv::e2e
