// FastCGI end to end: PHP scripts run by Debian's php-fpm over TCP and Unix-domain sockets
// (status and Location handling, what a script logs, request bodies of 10 MB, fail-over and
// rotation over the pools of a group), and a responder of our own whose scripted answers break
// the protocol in every way the client must notice (records of another version or request,
// unknown record types, heads that are invalid, too big or never end, silences, resets). The
// diagnostic events each failure reports are checked whole, as kivd prints them.

#include "support/fastcgi.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kiv/common/text.hpp"
#include "support/http.hpp"
#include "support/net.hpp"
#include "support/process.hpp"
#include "support/static_site.hpp"
#include "support/upstream.hpp"

namespace kiv::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// What a PHP script needs to run, and what the responder reports back: the usual CGI
// variables. The two that may be empty are left out then, as a script tells an absent
// CONTENT_LENGTH from a zero one.
constexpr std::string_view PARAMS = R"(
    fastcgi_param SCRIPT_FILENAME $document_root$fastcgi_script_name;
    fastcgi_param SCRIPT_NAME $fastcgi_script_name;
    fastcgi_param PATH_INFO $fastcgi_path_info;
    fastcgi_param REQUEST_METHOD $request_method;
    fastcgi_param CONTENT_LENGTH $content_length if_not_empty;
    fastcgi_param CONTENT_TYPE $content_type if_not_empty;
    fastcgi_param QUERY_STRING $query_string;
    fastcgi_param REQUEST_URI $request_uri;
    fastcgi_param DOCUMENT_URI $document_uri;
    fastcgi_param DOCUMENT_ROOT $document_root;
    fastcgi_param SERVER_PROTOCOL $server_protocol;
    fastcgi_param GATEWAY_INTERFACE CGI/1.1;
    fastcgi_param REMOTE_ADDR $remote_addr;
    fastcgi_param REMOTE_PORT $remote_port;
    fastcgi_param SERVER_ADDR $server_addr;
    fastcgi_param SERVER_PORT $server_port;
    fastcgi_param SERVER_NAME $server_name;
)";

// How much the daemon's resident memory may grow while a large body passes through it. What
// it holds by design is a few records of 64 KiB and the buffers of its two connections, which
// come to a few hundred kilobytes even in this sanitizer build; the rest is headroom for its
// allocator. A daemon that gathered a body of 10 MB, or a copy of one, would exceed it.
constexpr std::uint64_t RESIDENT_GROWTH_LIMIT = std::uint64_t{4} << 20;

// A diagnostic event as kivd prints it: "TIME LEVEL TARGET: MESSAGE".
struct Diagnostic {
  std::string level;  // "ERROR", "WARN", ...
  std::string target;
  std::string message;
  bool operator==(const Diagnostic&) const = default;
};

void PrintTo(const Diagnostic& d, std::ostream* out) {
  *out << d.level << " " << d.target << ": " << d.message;
}

constexpr std::string_view TARGET = "kiv_proxy::fastcgi::serve";

Diagnostic error(std::string message) {
  return Diagnostic{"ERROR", std::string(TARGET), std::move(message)};
}

// The line of a failed exchange with the endpoint displayed as `upstream`.
Diagnostic failed(const std::string& what, const std::string& upstream) {
  return error(
      fmt::format("{} while reading response header from upstream, upstream: \"fastcgi://{}\"",
                  what, upstream));
}

// The operating system's text for `errnum`, as connection errors are shown.
std::string system_text(int errnum) { return std::strerror(errnum); }

// The values of the header `name` in a raw response head, in order; names compared without
// regard to case, as the daemon may write them in either.
std::vector<std::string> values_of(const std::string& head, const std::string& name) {
  std::vector<std::string> values;
  for (const auto& [n, v] : fields_of(head)) {
    if (common::iequals(n, name)) values.push_back(v);
  }
  return values;
}

// The MD5 digest of `data` in hexadecimal, by the system's md5sum.
std::string md5_hex(TempDir& dir, const std::string& data) {
  const std::string path = dir.write("md5-input", data);
  const auto r = run("/usr/bin/md5sum", SpawnOptions{.args = {path}});
  if (!r || !r->status.exited_with(0)) {
    ADD_FAILURE() << "md5sum failed";
    return "";
  }
  return r->out.substr(0, 32);
}

class FastcgiTest : public StaticSiteTest {
 protected:
  void SetUp() override {
    StaticSiteTest::SetUp();
    auto started = FastcgiFixture::start(dir_ + "fastcgi.log");
    ASSERT_TRUE(started.has_value()) << started.error();
    fixture_ = *std::move(started);
  }

  void TearDown() override {
    // The daemon first, so that the applications' ends are no event of the test.
    StaticSiteTest::TearDown();
    fixture_.reset();
    second_.reset();
    fpm_.reset();
    other_fpm_.reset();
  }

  // Starts kivd with `http` as StaticSiteTest::serve does, where "PARAMS" stands for the CGI
  // parameters above, "FIXTURE" for the responder's address and "CLOSED" for an address where
  // nothing listens.
  bool start(std::string http, const EnvChanges& env = SINGLE) {
    http = replace_all(std::move(http), "PARAMS", std::string(PARAMS));
    http = replace_all(std::move(http), "FIXTURE", fixture_->address());
    http = replace_all(std::move(http), "CLOSED", closed_.address());
    return serve(std::move(http), "", env);
  }

  // One request for `target` on a connection of its own, with `extra` header lines and
  // `body` after the head; nothing when no whole answer came.
  std::optional<RawConnection::Response> request(const std::string& method,
                                                 const std::string& target,
                                                 const std::string& extra = "",
                                                 const std::string& body = "") {
    RawConnection connection(port_.port());
    if (!connection.connected() ||
        !connection.send(method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n" + extra +
                         "Connection: close\r\n\r\n" + body)) {
      return std::nullopt;
    }
    return connection.response(method == "HEAD");
  }

  // kivd's diagnostic events so far, in order.
  std::vector<Diagnostic> diagnostics() const {
    std::vector<Diagnostic> events;
    for (const std::string& line : text_lines(kivd_->output(Stream::Out))) {
      // "2026-12-13T05:06:07.123456Z ERROR target: message"
      const std::size_t time_end = line.find(' ');
      const std::size_t level = line.find_first_not_of(' ', time_end);
      const std::size_t level_end = line.find(' ', level);
      const std::size_t target_end = line.find(": ", level_end);
      if (time_end == std::string::npos || level == std::string::npos ||
          level_end == std::string::npos || target_end == std::string::npos) {
        continue;
      }
      events.push_back(Diagnostic{line.substr(level, level_end - level),
                                  line.substr(level_end + 1, target_end - level_end - 1),
                                  line.substr(target_end + 2)});
    }
    return events;
  }

  // The diagnostic events of the FastCGI side from number `from` on.
  std::vector<Diagnostic> fastcgi_diagnostics(std::size_t from) const {
    std::vector<Diagnostic> all = diagnostics();
    std::vector<Diagnostic> picked;
    for (std::size_t i = from; i < all.size(); ++i) {
      if (all[i].target.starts_with("kiv_proxy::fastcgi")) picked.push_back(all[i]);
    }
    return picked;
  }

  // Whether every event of `want` came, in that order, among the events from number `from`
  // on, waiting a little for them.
  bool came(const std::vector<Diagnostic>& want, std::size_t from) {
    const auto in_order = [&](std::size_t start) {
      const std::vector<Diagnostic> got = fastcgi_diagnostics(start);
      std::size_t next = 0;
      for (const Diagnostic& d : got) {
        if (next < want.size() && d == want[next]) ++next;
      }
      return next == want.size();
    };
    return eventually([&] { return in_order(from); }, 5s);
  }

  // Starts php-fpm with `pools` into `slot`; false (and a test failure) when it cannot start.
  bool start_fpm(std::unique_ptr<PhpFpm>& slot, const std::vector<PhpFpm::Pool>& pools) {
    auto started = PhpFpm::start(pools);
    if (!started) {
      ADD_FAILURE() << started.error();
      return false;
    }
    slot = *std::move(started);
    return true;
  }

  // The scripts of the PHP tests, under the document root's `dir`.
  void write_scripts(const std::string& dir) {
    const auto script = [&](const std::string& name, const std::string& code) {
      document(dir + "/" + name, "<?php\n" + code + "\n");
    };
    script("hello.php",
           R"(echo "hello from ", getenv('POOL'), " ", $_SERVER['REQUEST_METHOD'], " ",)"
           R"( $_SERVER['QUERY_STRING'], " ", $_SERVER['SCRIPT_NAME'];)");
    script("missing.php", R"(http_response_code(404); echo "no such thing";)");
    script("created.php", R"(header("Status: 201 Made Here"); echo "made";)");
    script("redirect.php", R"(header("Location: /elsewhere");)");
    script("moved.php", R"(header("Location: /moved", true, 301);)");
    script("logs.php", R"(error_log("something went wrong"); echo "logged";)");
    script("upload.php",
           R"($in = file_get_contents('php://input'); echo strlen($in), " ", md5($in);)");
    script("length.php", R"($in = file_get_contents('php://input'); echo strlen($in), " ",)"
                         R"( $_SERVER['CONTENT_LENGTH'] ?? "none", " ", md5($in);)");
    script("headers.php", R"(header("X-App: from the script"); header("Set-Cookie: a=1", false);)"
                          R"( header("Set-Cookie: b=2", false); if (isset($_GET['code'])))"
                          R"( { http_response_code((int) $_GET['code']); } echo "headers";)");
  }

  std::unique_ptr<FastcgiFixture> fixture_;
  std::unique_ptr<FastcgiFixture> second_;  // a second responder, for groups
  std::unique_ptr<PhpFpm> fpm_;
  std::unique_ptr<PhpFpm> other_fpm_;  // a second php-fpm, stopped on its own
  ReservedPort closed_;                // bound but never listening: a connect is refused
};

// The tests that run PHP: skipped where php-fpm is not installed.
class PhpFastcgiTest : public FastcgiTest {
 protected:
  void SetUp() override {
    if (!PhpFpm::find_binary()) GTEST_SKIP() << "php-fpm is not installed";
    FastcgiTest::SetUp();
  }
};

// ---------------------------------------------------------------------------------------------
// PHP

TEST_F(PhpFastcgiTest, ScriptsAnswerOverTcpAndUnixSockets) {
  ASSERT_TRUE(start_fpm(fpm_, {{"tcp", PhpFpm::Listen::Tcp}, {"unix", PhpFpm::Listen::Unix}}));
  write_scripts("tcp");
  write_scripts("unix");
  ASSERT_TRUE(start(fmt::format(R"(
    PARAMS
    server {{
      LISTEN;
      root ROOT;
      location /tcp/ {{ fastcgi_pass {}; }}
      location /unix/ {{ fastcgi_pass unix:{}; }}
    }})",
                                fpm_->address("tcp"), fpm_->address("unix"))));
  struct Case {
    std::string what;
    std::string path;  // under /tcp/ and /unix/
    int status;
    std::string body;                      // with "POOL" for the pool's name
    std::vector<std::string> fields = {};  // field lines the answer has
    std::optional<Diagnostic> logged = {};
  };
  const std::vector<Case> cases = {
      {"a script's output",
       "hello.php?a=1&b=two",
       200,
       "hello from POOL GET a=1&b=two /POOL/hello.php",
       {"Content-Type: text/html; charset=UTF-8"}},
      {"a status the script sets", "missing.php", 404, "no such thing"},
      {"a Status line with a reason of the script's", "created.php", 201, "made"},
      {"a Location line makes a redirect", "redirect.php", 302, "", {"Location: /elsewhere"}},
      {"a redirect with a status of its own", "moved.php", 301, "", {"Location: /moved"}},
      {"what a script logs",
       "logs.php",
       200,
       "logged",
       {},
       error("FastCGI sent in stderr: \"PHP message: something went wrong\"")},
  };
  for (const std::string pool : {"tcp", "unix"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(pool + ": " + c.what);
      const std::size_t from = diagnostics().size();
      const std::string target = "/" + pool + "/" + c.path;
      const auto r = request("GET", target);
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->status, c.status) << r->head;
      // The status line is the daemon's: the script's reason text stays behind.
      EXPECT_THAT(r->head, Not(HasSubstr("Made Here")));
      EXPECT_EQ(r->body, replace_all(c.body, "POOL", pool));
      for (const std::string& field : c.fields) {
        const std::size_t colon = field.find(": ");
        EXPECT_THAT(values_of(r->head, field.substr(0, colon)),
                    ElementsAre(field.substr(colon + 2)))
            << r->head;
      }
      if (c.logged) {
        EXPECT_TRUE(came({*c.logged}, from)) << kivd_->output(Stream::Out);
      }
    }
  }
  // No exchange failed on the way.
  for (const Diagnostic& d : fastcgi_diagnostics(0)) {
    EXPECT_THAT(d.message, Not(HasSubstr("while reading response header"))) << d.message;
  }
}

TEST_F(PhpFastcgiTest, PoolsOfAGroupRotateAndStandInForEachOther) {
  ASSERT_TRUE(start_fpm(fpm_, {{"a", PhpFpm::Listen::Tcp}}));
  ASSERT_TRUE(start_fpm(other_fpm_, {{"b", PhpFpm::Listen::Tcp}}));
  for (const std::string dir : {"app", "down/app", "none/app"}) write_scripts(dir);
  const std::string a = fpm_->address("a");
  const std::string b = other_fpm_->address("b");
  ASSERT_TRUE(start(fmt::format(R"(
    PARAMS
    upstream pools {{ server {0}; server {1}; }}
    upstream first_down {{ server {0} down; server {1}; }}
    upstream all_down {{ server {0} down; server {1} down; }}
    server {{
      LISTEN;
      root ROOT;
      location /app/ {{ fastcgi_pass pools; }}
      location /down/app/ {{ fastcgi_pass first_down; }}
      location /none/app/ {{ fastcgi_pass all_down; }}
    }})",
                                a, b)));
  // The rotation belongs to a serving thread: one connection keeps the requests on one.
  const auto pools_of = [&](const std::string& path, int count) {
    std::vector<std::string> urls(count, url(path));
    std::vector<std::string> pools;
    for (const HttpReply& r : fetch_all(urls)) {
      EXPECT_EQ(r.status, 200) << r.error << r.body;
      pools.push_back(r.body.substr(0, r.body.find(" GET")));
    }
    return pools;
  };
  {
    SCOPED_TRACE("both pools running");
    const std::vector<std::string> pools = pools_of("/app/hello.php", 4);
    ASSERT_EQ(pools.size(), 4u);
    EXPECT_NE(pools[0], pools[1]);
    EXPECT_EQ(pools[0], pools[2]);
    EXPECT_EQ(pools[1], pools[3]);
    EXPECT_THAT(pools[0] + "|" + pools[1],
                ::testing::AnyOf("hello from a|hello from b", "hello from b|hello from a"));
  }
  {
    SCOPED_TRACE("a server marked down is never tried");
    EXPECT_THAT(pools_of("/down/app/hello.php", 3),
                ElementsAre("hello from b", "hello from b", "hello from b"));
  }
  {
    SCOPED_TRACE("every server down");
    const std::size_t from = diagnostics().size();
    const auto r = request("GET", "/none/app/hello.php");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 502);
    EXPECT_EQ(r->body, status_page(502, "Bad Gateway"));
    EXPECT_TRUE(came({error("no endpoint available for fastcgi_pass")}, from))
        << kivd_->output(Stream::Out);
  }
  {
    SCOPED_TRACE("one pool stopped");
    other_fpm_->stop();
    const std::size_t from = diagnostics().size();
    EXPECT_THAT(pools_of("/app/hello.php", 4),
                ElementsAre("hello from a", "hello from a", "hello from a", "hello from a"));
    // Half of the requests tried the stopped pool first and said so.
    EXPECT_TRUE(
        came({failed("connect() to upstream failed (" + system_text(ECONNREFUSED) + ")", b)}, from))
        << kivd_->output(Stream::Out);
  }
}

TEST_F(PhpFastcgiTest, LargeBodyReachesPhpWholeInBoundedMemory) {
  ASSERT_TRUE(start_fpm(fpm_, {{"app", PhpFpm::Listen::Unix}}));
  write_scripts("app");
  ASSERT_TRUE(start(fmt::format(R"(
    PARAMS
    server {{
      LISTEN;
      root ROOT;
      client_max_body_size 0;
      location /app/ {{ fastcgi_pass unix:{}; }}
    }})",
                                fpm_->address("app")),
                    measured()));
  const auto upload = [&](const std::string& body) {
    RawConnection connection(port_.port());
    EXPECT_TRUE(connection.connected());
    connection.send(
        fmt::format("POST /app/upload.php HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
                    "application/octet-stream\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                    body.size()));
    connection.send(body);
    return connection.response(false, 60s);
  };
  // A smaller upload first, so that the buffers and the allocator's caches of the path are in
  // place before the measure starts.
  const std::string warm = noise(300000, 40);
  const auto warmed = upload(warm);
  ASSERT_TRUE(warmed.has_value());
  EXPECT_EQ(warmed->body, "300000 " + md5_hex(temp_dir(), warm));

  const std::string body = noise(10 << 20, 41);
  const std::string digest = md5_hex(temp_dir(), body);
  const auto before = resident_bytes(kivd_->pid());
  ASSERT_TRUE(before.has_value());
  PeakResident peak(kivd_->pid());
  const auto r = upload(body);
  const std::uint64_t highest = peak.finish();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200) << r->head;
  EXPECT_EQ(r->body, fmt::format("{} {}", body.size(), digest));
  EXPECT_LE(highest, *before + RESIDENT_GROWTH_LIMIT)
      << "resident before " << *before << ", highest " << highest;
}

// PHP reads exactly CONTENT_LENGTH bytes of a body: one sent without a declared length
// reaches it whole only when the daemon has counted it first, in memory or, past 64 KiB, in a
// temporary file.
TEST_F(PhpFastcgiTest, ChunkedUploadsReachPhpWithTheirLength) {
  ASSERT_TRUE(start_fpm(fpm_, {{"app", PhpFpm::Listen::Tcp}}));
  write_scripts("app");
  ASSERT_TRUE(start(fmt::format(R"(
    PARAMS
    server {{
      LISTEN;
      root ROOT;
      client_max_body_size 0;
      location /app/ {{ fastcgi_pass {}; }}
    }})",
                                fpm_->address("app"))));
  struct Case {
    std::string what;
    std::size_t size;
    std::size_t piece;  // bytes per chunk
  };
  for (const Case& c : {Case{"an empty body", 0, 1}, Case{"a small body", 1000, 300},
                        Case{"a body of 64 KiB, the most kept in memory", 65536, 16384},
                        Case{"a body past the memory bound", 300001, 65536}}) {
    SCOPED_TRACE(c.what);
    const std::string body = noise(c.size, 90);
    const auto r = request("POST", "/app/length.php", "Transfer-Encoding: chunked\r\n",
                           chunked(body, c.piece));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200) << r->head;
    EXPECT_EQ(r->body, fmt::format("{0} {0} {1}", c.size, md5_hex(temp_dir(), body)));
  }
}

TEST_F(PhpFastcgiTest, HiddenAndAddedHeadersOfAScript) {
  ASSERT_TRUE(start_fpm(fpm_, {{"app", PhpFpm::Listen::Tcp}}));
  write_scripts("app");
  ASSERT_TRUE(start(fmt::format(R"(
    PARAMS
    server {{
      LISTEN;
      root ROOT;
      location /app/ {{
        fastcgi_pass {};
        fastcgi_hide_header x-powered-by;
        add_header X-Added added;
        add_header X-App replaced;
      }}
    }})",
                                fpm_->address("app"))));
  struct Case {
    std::string code;  // the status the script sets; empty for its default of 200
    int status;
    std::vector<std::string> app;    // the values of X-App the client gets
    std::vector<std::string> added;  // those of X-Added
  };
  for (const Case& c :
       {Case{"", 200, {"replaced"}, {"added"}}, Case{"404", 404, {"from the script"}, {}},
        Case{"500", 500, {"from the script"}, {}}}) {
    SCOPED_TRACE(c.status);
    const auto r = request("GET", "/app/headers.php" + (c.code.empty() ? "" : "?code=" + c.code));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status) << r->head;
    EXPECT_EQ(r->body, "headers");
    EXPECT_EQ(values_of(r->head, "X-App"), c.app) << r->head;
    EXPECT_EQ(values_of(r->head, "X-Added"), c.added) << r->head;
    EXPECT_THAT(values_of(r->head, "Set-Cookie"), ElementsAre("a=1", "b=2")) << r->head;
    EXPECT_THAT(values_of(r->head, "X-Powered-By"), ElementsAre()) << r->head;
  }
}

// ---------------------------------------------------------------------------------------------
// The responder of our own

TEST_F(FastcgiTest, WhatTheApplicationReceives) {
  ASSERT_TRUE(start(R"(
    PARAMS
    server {
      LISTEN;
      root ROOT;
      client_max_body_size 1k;
      location /fx/ { fastcgi_pass FIXTURE; }
      location /unsent/ { fastcgi_pass FIXTURE; fastcgi_pass_request_body off; }
      location /big/ { fastcgi_pass FIXTURE; client_max_body_size 100k; }
    })"));
  struct Case {
    std::string what;
    std::string path;
    std::string framing;
    std::string body;  // sent after the head; a declared length over the limit sends none
    int status;
    std::uint64_t received = 0;  // the body length the application got, for a 200
  };
  const std::string body1024 = noise(1024, 50);
  const std::vector<Case> cases = {
      {"a declared length over the limit", "/fx/a.php", "Content-Length: 1025\r\n", "", 413},
      {"the same when the body would not be sent", "/unsent/a.php", "Content-Length: 2000\r\n", "",
       413},
      {"a chunked body that grows over the limit", "/fx/a.php", "Transfer-Encoding: chunked\r\n",
       chunked(noise(1025, 51), 100), 413},
      {"a body of the limit", "/fx/a.php", "Content-Length: 1024\r\n", body1024, 200, 1024},
      {"a chunked body of the limit", "/fx/a.php", "Transfer-Encoding: chunked\r\n",
       chunked(body1024, 100), 200, 1024},
      {"a body not sent on", "/unsent/a.php", "Content-Length: 10\r\n", "0123456789", 200, 0},
      {"a large declared length over the limit", "/big/a.php", "Content-Length: 200000\r\n", "",
       413},
      {"a chunked body that passes the limit once it no longer fits in memory", "/big/a.php",
       "Transfer-Encoding: chunked\r\n", chunked(noise(200000, 52), 65536), 413},
      {"no body", "/fx/a.php", "", "", 200, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t accepted = fixture_->events("accept ");
    const std::size_t requests = fixture_->events("request ");
    const auto r =
        request("POST", c.path + "?x=1", c.framing + "X-Custom-Field: custom\r\n", c.body);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status) << r->head;
    if (c.status == 413) {
      EXPECT_EQ(r->body, status_page(413, "Request Entity Too Large"));
      // A declared length is judged before anything reaches the application, and a body
      // without one is gathered whole before the application is asked.
      EXPECT_EQ(fixture_->events("accept "), accepted);
      continue;
    }
    const std::string md5 = md5_hex(temp_dir(), c.received == 1024 ? body1024 : "");
    EXPECT_THAT(r->body, ::testing::StartsWith(fmt::format("stdin {} {}\n", c.received, md5)));
    const std::string got = fixture_->last_request(requests + 1);
    EXPECT_THAT(got, HasSubstr(fmt::format("\"stdin_bytes\": {}", c.received)));
    EXPECT_THAT(got, HasSubstr("\"REQUEST_METHOD\": \"POST\""));
    EXPECT_THAT(got, HasSubstr("\"QUERY_STRING\": \"x=1\""));
    EXPECT_THAT(got, HasSubstr("\"REQUEST_URI\": \"" + c.path + "?x=1\""));
    EXPECT_THAT(got, HasSubstr("\"SCRIPT_FILENAME\": \"" + root_ + c.path + "\""));
    EXPECT_THAT(got, HasSubstr("\"SERVER_PORT\": \"" + std::to_string(port_.port()) + "\""));
    // The request's own fields, as the CGI names them.
    EXPECT_THAT(got, HasSubstr("\"HTTP_X_CUSTOM_FIELD\": \"custom\""));
    EXPECT_THAT(got, HasSubstr("\"HTTP_HOST\": \"localhost\""));
    // The length of what the application reads: declared, or counted once a body without a
    // declared length has ended; none for a request without a body.
    if (!c.framing.empty()) {
      EXPECT_THAT(got, HasSubstr(fmt::format(
                           "\"CONTENT_LENGTH\": \"{}\"",
                           c.framing.starts_with("Content-Length") ? c.body.size() : c.received)));
    } else {
      EXPECT_THAT(got, Not(HasSubstr("CONTENT_LENGTH")));
    }
  }
}

TEST_F(FastcgiTest, LargeBodiesReachTheApplicationAsTheyArrive) {
  ASSERT_TRUE(start(R"(
    PARAMS
    server {
      LISTEN;
      client_max_body_size 0;
      location / { fastcgi_pass FIXTURE; }
    })"));
  const std::string body = noise(300000, 80);
  struct Case {
    std::string what;
    std::string framing;
    std::string first;  // sent with the head; the rest once the application has bytes, or not
    std::string rest;
    bool passed_on;  // whether the application gets bytes before the body has ended
  };
  const std::string coded = chunked(body, 65536);
  const std::vector<Case> cases = {
      {"a declared length above 64 KiB", "Content-Length: 300000\r\n", body.substr(0, 100000),
       body.substr(100000), true},
      // Its length is known only at its end, and the application needs it first: it reads
      // CONTENT_LENGTH bytes and no more.
      {"a chunked body", "Transfer-Encoding: chunked\r\n", coded.substr(0, 100000),
       coded.substr(100000), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t started = fixture_->events("stdin ");
    const std::size_t requests = fixture_->events("request ");
    RawConnection client(port_.port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send("POST /stream HTTP/1.1\r\nHost: localhost\r\n" + c.framing +
                            "Connection: close\r\n\r\n" + c.first));
    // A daemon that gathered a declared body first would wait for the rest forever.
    EXPECT_EQ(
        eventually([&] { return fixture_->events("stdin ") > started; }, c.passed_on ? 10s : 1s),
        c.passed_on);
    ASSERT_TRUE(client.send(c.rest));
    const auto r = client.response();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200) << r->head;
    EXPECT_THAT(r->body,
                ::testing::StartsWith(fmt::format("stdin 300000 {}\n", md5_hex(temp_dir(), body))));
    EXPECT_THAT(fixture_->last_request(requests + 1), HasSubstr("\"CONTENT_LENGTH\": \"300000\""));
  }
}

// A body gathered into a temporary file is read back as files are: with a file-I/O time-out,
// on the blocking pool, each read waiting for a permit. A read that hangs is given up after the
// time-out (500) and keeps the only permit, so that the next upload gets none in time (503).
TEST_F(FastcgiTest, SpooledUploadIsReadThroughTheFileGate) {
  ASSERT_TRUE(start(R"(
    kiv_file_io_timeout 1;
    kiv_file_io_concurrency 1;
    PARAMS
    server {
      LISTEN;
      client_max_body_size 0;
      location / { fastcgi_pass FIXTURE; }
    })"));
  // Several reads of the file, the last one short.
  const std::string body = noise(300001, 62);
  const std::string answer = fmt::format("stdin {} {}\n", body.size(), md5_hex(temp_dir(), body));
  const auto upload = [&] {
    return request("POST", "/upload", "Transfer-Encoding: chunked\r\n", chunked(body, 65536));
  };
  const auto whole = upload();
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->status, 200) << whole->head;
  EXPECT_THAT(whole->body, ::testing::StartsWith(answer));

  HeldFileCalls hung(kivd_->pid(), "kiv-blocking");
  ASSERT_GT(hung.found(), 0u) << "the body was not read on the blocking pool";
  if (hung.count() == 0) GTEST_SKIP() << "the blocking pool's threads cannot be held here";
  const auto failed = upload();
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->status, 500) << failed->head;
  EXPECT_TRUE(hung.holding()) << "the read never reached the file system";
  const auto refused = upload();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 503) << refused->head;

  // Once the read has run its permit is back.
  hung.release();
  std::optional<RawConnection::Response> again;
  EXPECT_TRUE(eventually([&] {
    again = upload();
    return again.has_value() && again->status != 503;
  }));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->status, 200) << again->head;
  EXPECT_THAT(again->body, ::testing::StartsWith(answer));
}

// A body without a declared length is gathered before the request goes, past 64 KiB in a
// temporary file: the daemon's memory does not grow with it.
TEST_F(FastcgiTest, ChunkedUploadIsGatheredInBoundedMemory) {
  ASSERT_TRUE(start(R"(
    PARAMS
    server {
      LISTEN;
      client_max_body_size 0;
      location / { fastcgi_pass FIXTURE; }
    })",
                    measured()));
  const auto upload = [&](const std::string& body) {
    RawConnection connection(port_.port());
    EXPECT_TRUE(connection.connected());
    connection.send(
        "POST /upload HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n"
        "Connection: close\r\n\r\n");
    connection.send(chunked(body, 65536));
    return connection.response(false, 120s);
  };
  const std::string warm = noise(300000, 60);
  const auto warmed = upload(warm);
  ASSERT_TRUE(warmed.has_value());
  EXPECT_THAT(warmed->body,
              ::testing::StartsWith(fmt::format("stdin 300000 {}\n", md5_hex(temp_dir(), warm))));

  // Far more than any buffer of the daemon's, and more than the allowance many times over.
  const std::string body = noise(std::size_t{64} << 20, 61);
  const std::string digest = md5_hex(temp_dir(), body);
  const auto before = resident_bytes(kivd_->pid());
  ASSERT_TRUE(before.has_value());
  PeakResident peak(kivd_->pid());
  const auto r = upload(body);
  const std::uint64_t highest = peak.finish();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200) << r->head;
  EXPECT_THAT(r->body, ::testing::StartsWith(fmt::format("stdin {} {}\n", body.size(), digest)));
  EXPECT_LE(highest, *before + RESIDENT_GROWTH_LIMIT)
      << "resident before " << *before << ", highest " << highest;
}

TEST_F(FastcgiTest, LargeAnswerToASlowClientHoldsBoundedMemory) {
  ASSERT_TRUE(start(R"(
    PARAMS
    server {
      LISTEN;
      location / { fastcgi_pass FIXTURE; fastcgi_read_timeout 60s; }
    })",
                    measured()));
  // An answer passed on first, for the same reason as with the uploads.
  const HttpReply warm = fetch(url("/warm?case=big&size=300000"));
  ASSERT_EQ(warm.status, 200) << warm.error;
  EXPECT_EQ(warm.body, generated_body(300000));

  constexpr std::size_t LARGE = std::size_t{64} << 20;
  const auto before = resident_bytes(kivd_->pid());
  ASSERT_TRUE(before.has_value());
  // A small receive window, so that the kernel holds little of the answer for the client and
  // the daemon has to wait for it.
  RawConnection client(port_.port(), 16384);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send(fmt::format(
      "GET /slow?case=big&size={} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
      LARGE)));
  PeakResident peak(kivd_->pid());
  std::string got;
  // Two seconds of reading a little and pausing: long enough for the application to have
  // sent its whole answer many times over, had the daemon read it all.
  ASSERT_TRUE(client.receive_slowly(got, 40, 50ms));
  const std::uint64_t highest = peak.finish();
  EXPECT_LE(highest, *before + RESIDENT_GROWTH_LIMIT)
      << "resident before " << *before << ", highest " << highest;
  EXPECT_LT(got.size(), LARGE);

  // The rest, as fast as it comes: the pauses lost nothing.
  while (client.receive(got, 20s)) {
  }
  const std::size_t end = got.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  const std::string head = got.substr(0, end + 2);
  // Framed by the daemon: a length, or the chunked coding, which is undone here.
  std::string body = got.substr(end + 4);
  if (values_of(head, "Transfer-Encoding") == std::vector<std::string>{"chunked"}) {
    std::string decoded;
    std::size_t at = 0;
    for (;;) {
      const std::size_t line_end = body.find("\r\n", at);
      ASSERT_NE(line_end, std::string::npos);
      const std::size_t size = std::stoul(body.substr(at, line_end - at), nullptr, 16);
      if (size == 0) break;
      decoded += body.substr(line_end + 2, size);
      at = line_end + 2 + size + 2;
    }
    body = std::move(decoded);
  }
  EXPECT_EQ(body.size(), LARGE);
  EXPECT_TRUE(body == generated_body(LARGE)) << "the bodies differ";
}

TEST_F(FastcgiTest, BrokenAnswersAreBadGatewayWithTheirLine) {
  ASSERT_TRUE(start(R"(
    PARAMS
    server {
      LISTEN;
      location / { fastcgi_pass FIXTURE; fastcgi_read_timeout 1s; }
    })"));
  const std::string at = fixture_->address();
  struct Case {
    std::string name;  // the fixture's case
    int status;
    std::vector<Diagnostic> logged;
  };
  const std::string header_read = "while reading response header from upstream";
  const std::vector<Case> cases = {
      {"version2", 502, {failed("upstream sent unsupported FastCGI protocol version: 2", at)}},
      {"request_id0", 502, {failed("upstream sent unexpected FastCGI request id: 0", at)}},
      {"type11", 502, {failed("upstream sent invalid FastCGI record type: 11", at)}},
      {"stderr_only",
       502,
       {error("FastCGI sent in stderr: \"stderr only\""),
        failed("upstream sent no FastCGI response", at)}},
      {"close", 502, {failed("upstream sent no FastCGI response", at)}},
      {"reset", 502, {failed(system_text(ECONNRESET), at)}},
      {"crlf_close", 502, {failed("upstream sent no valid HTTP/1.0 header", at)}},
      {"invalid_status", 502, {failed("upstream sent invalid status \"abc\"", at)}},
      {"cl_te",
       502,
       {failed(
           "upstream sent \"Content-Length\" and \"Transfer-Encoding\" headers at the same time",
           at)}},
      {"big_head", 502, {failed("upstream sent too big header", at)}},
      {"hold", 504, {failed("upstream timed out " + header_read, at)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t requests = fixture_->events("request ");
    const std::size_t from = diagnostics().size();
    const std::string target = "/broken?case=" + c.name;
    const auto started = std::chrono::steady_clock::now();
    const auto r = request("GET", target);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status) << r->head;
    EXPECT_EQ(r->body, c.status == 502 ? status_page(502, "Bad Gateway")
                                       : status_page(504, "Gateway Time-out"));
    if (c.status == 504) {
      EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms);
    }
    // The whole request reached the application, once.
    EXPECT_THAT(fixture_->last_request(requests + 1), HasSubstr("\"case\": \"" + c.name + "\""));
    EXPECT_TRUE(came(c.logged, from)) << kivd_->output(Stream::Out);
  }
}

TEST_F(FastcgiTest, AnswersThatArriveInPiecesOrWithTheirOwnFraming) {
  ASSERT_TRUE(start(R"(
    PARAMS
    server {
      LISTEN;
      LISTEN_TLS;
      location / { fastcgi_pass FIXTURE; fastcgi_read_timeout 1s; }
    })"));
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::vector<std::string> fields = {};  // field lines the answer has
    std::vector<Diagnostic> logged = {};
  };
  const std::vector<Case> cases = {
      {"one_record", 200, "head and body"},
      {"records", 200, "first second third"},
      {"padding", 200, "padded", {"X-Padded: yes"}},
      {"location", 302, "", {"Location: /elsewhere"}},
      {"status_location", 200, "stays", {"Location: /elsewhere"}},
      {"length_match", 200, "fives", {"Content-Length: 5"}},
      {"stderr_body", 200, "after stderr", {}, {error("FastCGI sent in stderr: \"late\"")}},
      {"dup_status",
       404,
       "first wins",
       {},
       {Diagnostic{"WARN", std::string(TARGET),
                   "upstream sent duplicate header line: \"Status: 500\", ignored"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t from = diagnostics().size();
    const std::string target = "/pieces?case=" + c.name;
    const auto r = request("GET", target);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status) << r->head;
    EXPECT_EQ(r->body, c.body);
    for (const std::string& field : c.fields) {
      const std::size_t colon = field.find(": ");
      EXPECT_THAT(values_of(r->head, field.substr(0, colon)), ElementsAre(field.substr(colon + 2)))
          << r->head;
    }
    if (!c.logged.empty()) {
      EXPECT_TRUE(came(c.logged, from)) << kivd_->output(Stream::Out);
    }
  }
  // The output ended with its empty record: the daemon let go of the connection without
  // waiting for an END_REQUEST that never comes, and reset it, so that the application keeps
  // nothing of it.
  const std::vector<std::string> log = fixture_->log();
  const auto held = std::ranges::find_if(log, [](const std::string& l) {
    return l.starts_with("request ") && l.find("\"case\": \"records\"") != std::string::npos;
  });
  ASSERT_NE(held, log.end());
  const std::string peer = held->substr(8, held->find(' ', 8) - 8);
  EXPECT_TRUE(
      eventually([&] { return fixture_->events("peer-closed " + peer + " reset") == 1; }, 10s))
      << testing::PrintToString(fixture_->log());

  {
    SCOPED_TRACE("records cut anywhere by the reads of a long output");
    // The body streams from the buffers it is read into, gathered over the record framing:
    // every byte must land where it belongs, and the STDERR records among them are logged.
    const std::size_t from = diagnostics().size();
    const auto r = request("GET", "/pieces?case=straddling");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200) << r->head;
    const std::size_t sizes[] = {1, 2, 65535, 3, 8, 40000, 7, 65535, 65535, 1, 1024, 9, 30000, 5};
    std::string body;
    for (const std::size_t size : sizes) {
      for (std::size_t k = 0; k < size; ++k) body.push_back(static_cast<char>(body.size() % 251));
    }
    ASSERT_EQ(r->body.size(), body.size());
    EXPECT_TRUE(r->body == body);
    EXPECT_TRUE(came(
        {error("FastCGI sent in stderr: \"note 3\""), error("FastCGI sent in stderr: \"note 11\"")},
        from))
        << kivd_->output(Stream::Out);
  }
  {
    SCOPED_TRACE("the application's framing headers");
    // HTTP/1.1: the daemon frames the body itself; one framing and no connection fields of
    // the application's.
    const auto r = request("GET", "/pieces?case=framing");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "plain body");
    EXPECT_THAT(values_of(r->head, "X-Kept"), ElementsAre("yes"));
    EXPECT_THAT(values_of(r->head, "Keep-Alive"), ElementsAre()) << r->head;
    EXPECT_THAT(values_of(r->head, "Connection"), ElementsAre("close")) << r->head;
    EXPECT_LE(values_of(r->head, "Transfer-Encoding").size(), 1u) << r->head;
    // HTTP/1.0 has no chunked coding: the body ends with the connection, and no
    // Transfer-Encoding reaches the client.
    RawConnection old(port_.port());
    ASSERT_TRUE(old.send("GET /pieces?case=framing HTTP/1.0\r\nHost: localhost\r\n\r\n"));
    const auto r10 = old.response();
    ASSERT_TRUE(r10.has_value());
    EXPECT_EQ(r10->status, 200);
    EXPECT_EQ(r10->body, "plain body");
    EXPECT_THAT(values_of(r10->head, "Transfer-Encoding"), ElementsAre()) << r10->head;
    EXPECT_THAT(values_of(r10->head, "Keep-Alive"), ElementsAre()) << r10->head;
    // HTTP/2 forbids the connection's own fields in an answer: a client refuses one that
    // carries them.
    for (const Transport& t : transports()) {
      SCOPED_TRACE(t.name);
      const HttpReply reply = fetch(t.url("/pieces?case=framing"), t.options);
      EXPECT_EQ(reply.status, 200) << reply.error;
      EXPECT_EQ(reply.body, "plain body");
      EXPECT_EQ(reply.header("keep-alive"), std::nullopt);
    }
  }
  {
    SCOPED_TRACE("outputs that disagree with their own Content-Length");
    // One rule whether the output came with its head or after it: a short one is a cut
    // answer, whose client sees the connection end before the announced length; a long one is
    // cut at the announced length, a complete answer after which the client's connection
    // serves the next request.
    struct Disagreeing {
      std::string name;
      bool complete;
      Diagnostic logged;
    };
    const Diagnostic short_output = error("upstream prematurely closed connection");
    const Diagnostic long_output =
        error("upstream sent more data than specified in \"Content-Length\" header");
    for (const Disagreeing& c : {Disagreeing{"length_short", false, short_output},
                                 Disagreeing{"length_short_streamed", false, short_output},
                                 Disagreeing{"length_long", true, long_output},
                                 Disagreeing{"length_long_streamed", true, long_output}}) {
      SCOPED_TRACE(c.name);
      const std::size_t from = diagnostics().size();
      RawConnection client(port_.port());
      ASSERT_TRUE(
          client.send("GET /pieces?case=" + c.name + " HTTP/1.1\r\nHost: localhost\r\n\r\n"));
      if (c.complete) {
        const auto r = client.response();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->status, 200) << r->head;
        EXPECT_THAT(values_of(r->head, "Content-Length"), ElementsAre("5")) << r->head;
        EXPECT_EQ(r->body, "fives");
        ASSERT_TRUE(
            client.send("GET /pieces?case=one_record HTTP/1.1\r\nHost: localhost\r\nConnection: "
                        "close\r\n\r\n"));
        const auto next = client.response();
        ASSERT_TRUE(next.has_value());
        EXPECT_EQ(next->body, "head and body");
      } else {
        std::string got;
        while (client.receive(got, 10s)) {
        }
        EXPECT_TRUE(client.closed(0ms)) << got;
        const std::size_t end = got.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos) << got;
        const std::string head = got.substr(0, end + 2);
        EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 200") << head;
        EXPECT_THAT(values_of(head, "Content-Length"), ElementsAre("10")) << head;
        EXPECT_EQ(got.substr(end + 4), "short");
      }
      EXPECT_TRUE(came({c.logged}, from)) << kivd_->output(Stream::Out);
    }
    // An application may announce the length of the body a GET would get and send none to a
    // HEAD: the client learns that length, and nothing is cut or reported.
    const std::size_t from = diagnostics().size();
    const auto r = request("HEAD", "/pieces?case=length_short");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200) << r->head;
    EXPECT_THAT(values_of(r->head, "Content-Length"), ElementsAre("10")) << r->head;
    EXPECT_THAT(fastcgi_diagnostics(from), ElementsAre());
  }
  {
    SCOPED_TRACE("answers without a body that announce a length");
    // A 304 or 204 of an application commonly keeps the length of the body a 200 would have,
    // and a HEAD may get one with or without a body after it: each is a whole answer, with the
    // head or after it, and nothing is reported.
    struct Bodiless {
      std::string method;
      std::string query;
      int status;
    };
    for (const Bodiless& c :
         {Bodiless{"GET", "status=304", 304}, Bodiless{"GET", "status=304&pause=0.2", 304},
          Bodiless{"GET", "status=204", 204}, Bodiless{"GET", "status=204&pause=0.2", 204},
          Bodiless{"HEAD", "pause=0.2", 200}, Bodiless{"HEAD", "pause=0.2&body=short", 200},
          Bodiless{"HEAD", "body=short&times=20000", 200}}) {
      SCOPED_TRACE(c.method + " " + c.query);
      const std::size_t from = diagnostics().size();
      const std::size_t ended = fixture_->events("peer-closed ");
      RawConnection client(port_.port());
      ASSERT_TRUE(client.send(c.method + " /pieces?case=announced&" + c.query +
                              " HTTP/1.1\r\nHost: localhost\r\n\r\n"));
      const auto r = client.response(c.method == "HEAD");
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->status, c.status) << r->head;
      EXPECT_EQ(r->body, "");
      // The client's connection goes on to the next request.
      ASSERT_TRUE(
          client.send("GET /pieces?case=one_record HTTP/1.1\r\nHost: localhost\r\nConnection: "
                      "close\r\n\r\n"));
      const auto next = client.response();
      ASSERT_TRUE(next.has_value());
      EXPECT_EQ(next->body, "head and body");
      // The exchange with the application is over once the daemon has closed its connection;
      // whatever it reported about the output came before that.
      ASSERT_TRUE(eventually([&] { return fixture_->events("peer-closed ") > ended; }, 5s))
          << testing::PrintToString(fixture_->log());
      EXPECT_THAT(fastcgi_diagnostics(from), ElementsAre()) << kivd_->output(Stream::Out);
    }
  }
  {
    SCOPED_TRACE("failures after the head");
    struct Broken {
      std::string name;
      Diagnostic logged;
    };
    for (const Broken& c :
         {Broken{"type11_body", error("upstream sent invalid FastCGI record type: 11")},
          Broken{"close_body", error("upstream closed the FastCGI connection")}}) {
      SCOPED_TRACE(c.name);
      const std::size_t from = diagnostics().size();
      const auto fetch_cut = [&] {
        RawConnection client(port_.port());
        client.send("GET /pieces?case=" + c.name +
                    " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
        std::string got;
        while (client.receive(got, 10s)) {
        }
        return got;
      };
      const std::string got = fetch_cut();
      // The head and the body so far went out; the client sees the body end unfinished.
      EXPECT_THAT(got, ::testing::StartsWith("HTTP/1.1 200"));
      EXPECT_THAT(got, HasSubstr("partial"));
      EXPECT_FALSE(got.ends_with("0\r\n\r\n")) << got;
      EXPECT_TRUE(came({c.logged}, from)) << kivd_->output(Stream::Out);
    }
  }
  {
    SCOPED_TRACE("a pause longer than the read timeout between two body records");
    const std::size_t from = diagnostics().size();
    RawConnection client(port_.port());
    ASSERT_TRUE(client.send(
        "GET /pieces?case=pause HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
    std::string got;
    while (client.receive(got, 10s)) {
    }
    EXPECT_THAT(got, ::testing::StartsWith("HTTP/1.1 200"));
    EXPECT_THAT(got, HasSubstr("before the pause"));
    EXPECT_THAT(got, Not(HasSubstr("after the pause")));
    // The body never got its end: a chunked one lacks its last chunk.
    EXPECT_FALSE(got.ends_with("0\r\n\r\n")) << got;
    EXPECT_TRUE(came({error("upstream timed out while reading response body from upstream")}, from))
        << kivd_->output(Stream::Out);
  }
}

TEST_F(FastcgiTest, HiddenAndAddedHeaders) {
  ASSERT_TRUE(start(R"(
    PARAMS
    server {
      LISTEN;
      location / {
        fastcgi_pass FIXTURE;
        fastcgi_hide_header x-secret;
        add_header X-Added added;
        add_header X-App replaced;
      }
    })"));
  struct Case {
    std::string what;
    std::string status_line;  // an "h" value, or empty
    int status;
    std::vector<std::string> app;
    std::vector<std::string> added;
  };
  for (const Case& c : {Case{"a status that keeps added headers", "", 200, {"replaced"}, {"added"}},
                        Case{"a redirect", "Status: 301", 301, {"replaced"}, {"added"}},
                        Case{"a status that drops them", "Status: 404", 404, {"app"}, {}},
                        Case{"an error", "Status: 500", 500, {"app"}, {}}}) {
    SCOPED_TRACE(c.what);
    Query query = {{"case", "headers"},
                   {"h", "X-App: app"},
                   {"h", "X-SECRET: hidden in capitals"},
                   {"h", "X-Accel-Redirect: /hidden/by/default"},
                   {"h", "Set-Cookie: a=1"},
                   {"h", "Set-Cookie: b=2"},
                   {"h", "Bad Name: a space in the name"},
                   {"h",
                    "X-Control: a\x01"
                    "b"},
                   {"h", "X-Bare"},
                   {"h", "X-Tab:\tleft\tin\t"}};
    if (!c.status_line.empty()) query.emplace_back("h", c.status_line);
    const auto r = request("GET", fixture_target("/h", query));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status) << r->head;
    EXPECT_EQ(r->body, "headers");
    EXPECT_EQ(values_of(r->head, "X-App"), c.app) << r->head;
    EXPECT_EQ(values_of(r->head, "X-Added"), c.added) << r->head;
    EXPECT_THAT(values_of(r->head, "Set-Cookie"), ElementsAre("a=1", "b=2")) << r->head;
    EXPECT_THAT(values_of(r->head, "X-Bare"), ElementsAre("")) << r->head;
    EXPECT_THAT(values_of(r->head, "X-Tab"), ElementsAre("left\tin")) << r->head;
    for (const std::string name : {"X-Secret", "X-Accel-Redirect", "Bad Name", "X-Control"}) {
      EXPECT_THAT(values_of(r->head, name), ElementsAre()) << name << "\n" << r->head;
    }
  }
}

TEST_F(FastcgiTest, GroupsTryTheNextServerOnlyWhenOneCannotBeReached) {
  auto started = FastcgiFixture::start(dir_ + "second.log");
  ASSERT_TRUE(started.has_value()) << started.error();
  second_ = *std::move(started);
  const std::string first = fixture_->address();
  const std::string second = second_->address();
  ASSERT_TRUE(start(fmt::format(R"(
    PARAMS
    upstream refusing {{ server CLOSED; server FIXTURE; }}
    upstream pair {{ server FIXTURE; server {0}; }}
    upstream skipping {{ server FIXTURE; server CLOSED down; server {0}; }}
    server {{
      LISTEN;
      location /refusing/ {{ fastcgi_pass refusing; }}
      location /pair/ {{ fastcgi_pass pair; fastcgi_read_timeout 1s; }}
      location /skipping/ {{ fastcgi_pass skipping; }}
      location /missing/ {{ fastcgi_pass unix:DIR/missing.sock; }}
    }})",
                                second)));
  {
    SCOPED_TRACE("a refused connection: the next server answers");
    const std::size_t from = diagnostics().size();
    const auto r = request("GET", "/refusing/x");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200) << r->head;
    EXPECT_THAT(r->body, ::testing::StartsWith("stdin 0 "));
    EXPECT_TRUE(came({failed("connect() to upstream failed (" + system_text(ECONNREFUSED) + ")",
                             closed_.address())},
                     from))
        << kivd_->output(Stream::Out);
  }
  {
    SCOPED_TRACE("a body goes whole to the server that answers");
    // One collected before the exchange, and one passed on as it arrives: the refused
    // connect came before any of it was taken from the client.
    for (const std::size_t size : {std::size_t{1000}, std::size_t{300000}}) {
      SCOPED_TRACE(size);
      const std::string body = noise(size, 70);
      const auto r =
          request("POST", "/refusing/x", fmt::format("Content-Length: {}\r\n", size), body);
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->status, 200) << r->head;
      EXPECT_THAT(r->body, ::testing::StartsWith(
                               fmt::format("stdin {} {}\n", size, md5_hex(temp_dir(), body))));
    }
  }
  {
    SCOPED_TRACE("a broken answer: no other server is asked");
    const std::size_t first_before = fixture_->events("request ");
    const std::size_t from = diagnostics().size();
    // The group's first request on any thread starts at its first server.
    const auto r = request("GET", "/pair/x?case=type11");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 502) << r->head;
    EXPECT_EQ(fixture_->events("request ") - first_before, 1u);
    EXPECT_EQ(second_->events("accept "), 0u);
    EXPECT_TRUE(came({failed("upstream sent invalid FastCGI record type: 11", first)}, from))
        << kivd_->output(Stream::Out);
  }
  {
    SCOPED_TRACE("a silent server: the next one is asked, and its silence decides");
    const std::size_t first_before = fixture_->events("request ");
    const std::size_t second_before = second_->events("request ");
    const std::size_t from = diagnostics().size();
    const auto r = request("GET", "/pair/x?case=hold");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 504) << r->head;
    EXPECT_EQ(fixture_->events("request ") - first_before, 1u);
    EXPECT_EQ(second_->events("request ") - second_before, 1u);
    // Which of the two comes first depends on the serving thread the request met.
    const std::string timed_out = "upstream timed out while reading response header from upstream";
    EXPECT_TRUE(came({failed(timed_out, first)}, from)) << kivd_->output(Stream::Out);
    EXPECT_TRUE(came({failed(timed_out, second)}, from)) << kivd_->output(Stream::Out);
  }
  {
    SCOPED_TRACE("a server marked down is passed over in the rotation");
    const std::size_t first_before = fixture_->events("request ");
    const std::size_t second_before = second_->events("request ");
    const std::size_t from = diagnostics().size();
    // One connection: the rotation belongs to the serving thread.
    const std::vector<HttpReply> replies =
        fetch_all(std::vector<std::string>(4, url("/skipping/x")));
    for (const HttpReply& r : replies) EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(fixture_->events("request ") - first_before, 2u);
    EXPECT_EQ(second_->events("request ") - second_before, 2u);
    EXPECT_THAT(fastcgi_diagnostics(from), ElementsAre());
  }
  {
    SCOPED_TRACE("a socket that does not exist");
    const std::size_t from = diagnostics().size();
    const auto r = request("GET", "/missing/x");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 502) << r->head;
    EXPECT_EQ(r->body, status_page(502, "Bad Gateway"));
    EXPECT_TRUE(came({failed("connect() to upstream failed (" + system_text(ENOENT) + ")",
                             "unix:" + dir_ + "/missing.sock")},
                     from))
        << kivd_->output(Stream::Out);
  }
}

// An output after the head that arrives a few bytes at a time, records split everywhere, with
// STDERR records among the STDOUT ones, padding, and a record longer than a read buffer: the
// client gets the STDOUT contents exactly, over HTTP/1.1 (chunked) and HTTP/1.0 (until close).
TEST_F(FastcgiTest, RecordsDribbledAFewBytesAtATimeArriveExact) {
  ASSERT_TRUE(start(R"(
    PARAMS
    server {
      LISTEN;
      location / { fastcgi_pass FIXTURE; fastcgi_read_timeout 5s; }
    })"));
  std::string want;
  for (int i = 0; i < 120; ++i) {
    for (int k = 0; k < i % 7 + 1; ++k) want += fmt::format("{:04d}-", i);
    if (i == 60) {
      for (int j = 0; j < 65535; ++j) want += static_cast<char>(97 + j % 26);
    }
  }
  for (const char* version : {"HTTP/1.1", "HTTP/1.0"}) {
    SCOPED_TRACE(version);
    const std::size_t from = diagnostics().size();
    RawConnection client(port_.port());
    ASSERT_TRUE(client.send(fmt::format(
        "GET /pieces?case=dribble {}\r\nHost: localhost\r\nConnection: close\r\n\r\n", version)));
    const auto r = client.response();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200) << r->head;
    ASSERT_EQ(r->body.size(), want.size());
    EXPECT_TRUE(r->body == want) << "the bodies differ";
    EXPECT_TRUE(came(
        {error("FastCGI sent in stderr: \"err 0\""), error("FastCGI sent in stderr: \"err 115\"")},
        from))
        << kivd_->output(Stream::Out);
  }
}

// A client that goes away while its answer streams ends the exchange then: the daemon lets go of
// the application's connection (with a reset, as after every exchange) long before the read
// time-out, whether it was waiting on the application or on the client. Nothing is logged, since
// a client that leaves is no failure of the application's, and the daemon serves on.
TEST_F(FastcgiTest, ClientThatGoesAwayMidAnswerEndsTheExchange) {
  ASSERT_TRUE(start(R"(
    PARAMS
    server {
      LISTEN;
      location / { fastcgi_pass FIXTURE; fastcgi_read_timeout 60s; }
    })"));
  struct Case {
    const char* name;
    std::string target;
  };
  const Case cases[] = {
      // The body waits on the application, which sends nothing after the start.
      {"while the answer waits for the application", "/gone?case=start_held"},
      // The body waits on the client, which takes nothing after the start.
      {"while the answer waits for the client", fmt::format("/gone?case=big&size={}", 64 << 20)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t from = diagnostics().size();
    const std::size_t requests = fixture_->events("request ");
    {
      // A small receive window, so that the kernel holds little of a long answer.
      RawConnection client(port_.port(), 16384);
      ASSERT_TRUE(client.connected());
      ASSERT_TRUE(client.send("GET " + c.target + " HTTP/1.1\r\nHost: localhost\r\n\r\n"));
      // The head and the start of the body: the answer streams.
      std::string got;
      ASSERT_TRUE(eventually([&] {
        client.receive(got, 100ms);
        const std::size_t end = got.find("\r\n\r\n");
        return end != std::string::npos && got.size() > end + 4;
      })) << got;
      EXPECT_THAT(got, HasSubstr(" 200 "));
    }  // closed with the answer unread: the client has gone
    ASSERT_EQ(fixture_->events("request "), requests + 1);
    const std::vector<std::string> log = fixture_->log();
    const auto asked = std::ranges::find_if(
        log.rbegin(), log.rend(), [](const std::string& l) { return l.starts_with("request "); });
    ASSERT_NE(asked, log.rend());
    const std::string peer = asked->substr(8, asked->find(' ', 8) - 8);
    // A third of the read time-out: the end is the client's doing, not the time-out's.
    EXPECT_TRUE(
        eventually([&] { return fixture_->events("peer-closed " + peer + " reset") == 1; }, 20s))
        << testing::PrintToString(fixture_->log());
    EXPECT_THAT(fastcgi_diagnostics(from), ElementsAre()) << kivd_->output(Stream::Out);
    const auto next = request("GET", "/after?case=one_record");
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->body, "head and body");
  }
}

}  // namespace
}  // namespace kiv::e2e
