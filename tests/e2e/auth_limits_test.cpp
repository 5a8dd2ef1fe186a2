// Basic credentials and request-rate zones as clients meet them: password files of both
// hashed forms made by openssl, the schemes and encodings a client may send over HTTP/1.1 and
// HTTP/2, the 401 challenge and its page; requests over a zone's rate refused with the 503
// page, delayed one leak time apiece with a burst, or let through at once with nodelay.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <latch>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/http.hpp"
#include "support/process.hpp"
#include "support/static_site.hpp"

namespace kiv::e2e {
namespace {

using namespace std::chrono_literals;

// The page a status without a body of its own gets from a daemon with the default signature.
std::string default_page(int status, const std::string& reason) {
  const std::string line = std::to_string(status) + " " + reason;
  return "<html>\r\n<head><title>" + line + "</title></head>\r\n<body>\r\n<center><h1>" + line +
         "</h1></center>\r\n<hr><center>kiv/0.1.0</center>\r\n</body>\r\n</html>\r\n";
}

std::string base64(const std::string& bytes) {
  static constexpr char ALPHABET[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = static_cast<std::uint8_t>(bytes[i]) << 16 |
                            static_cast<std::uint8_t>(bytes[i + 1]) << 8 |
                            static_cast<std::uint8_t>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += ALPHABET[(n >> shift) & 63];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t n = static_cast<std::uint8_t>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    out += ALPHABET[(n >> 18) & 63];
    out += ALPHABET[(n >> 12) & 63];
    out += rest == 2 ? ALPHABET[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// What a shell command printed on its standard output, without the line end; a test failure
// and nothing when it failed.
std::string shell(const std::string& command) {
  const auto r = run("/bin/sh", SpawnOptions{.args = {"-c", command}});
  if (!r || !r->status.exited_with(0)) {
    ADD_FAILURE() << command << ": " << (r ? r->err : r.error());
    return "";
  }
  std::string out = r->out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

class AuthLimitsTest : public StaticSiteTest {
 protected:
  // The answers to `count` requests for `target` sent together on connections of their own,
  // each with the time from just before the first was sent to its answer, in the order the
  // answers came.
  std::vector<std::pair<HttpReply, Millis>> together(const Transport& transport,
                                                     const std::string& target, int count) {
    std::vector<std::pair<HttpReply, Millis>> answers(static_cast<std::size_t>(count));
    std::latch ready(count + 1);
    std::chrono::steady_clock::time_point start;
    std::vector<std::thread> clients;
    for (auto& answer : answers) {
      clients.emplace_back([&] {
        ready.arrive_and_wait();
        answer.first = fetch(transport.url(target), transport.options);
        answer.second =
            std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - start);
      });
    }
    start = std::chrono::steady_clock::now();
    ready.arrive_and_wait();
    for (auto& client : clients) client.join();
    std::ranges::sort(answers, {}, &std::pair<HttpReply, Millis>::second);
    return answers;
  }
};

// ---------------------------------------------------------------------------------------------
// Basic credentials

TEST_F(AuthLimitsTest, BasicCredentialsAreCheckedAgainstApr1AndShaEntries) {
  // "alice" has an MD5-crypt entry, "bob" a SHA-1 one; each password's encoding with its user
  // needs "=" padding, so that a client that drops it can be refused.
  const std::string alice_hash = shell("openssl passwd -apr1 'wonder land'");
  const std::string bob_hash = shell("printf %s 'b:u:i:l:d' | openssl dgst -sha1 -binary | base64");
  ASSERT_TRUE(alice_hash.starts_with("$apr1$")) << alice_hash;
  ASSERT_EQ(bob_hash.size(), 28u) << bob_hash;
  temp_dir().write("users", "alice:" + alice_hash + "\nbob:{SHA}" + bob_hash + "\n");
  ASSERT_TRUE(serve(R"(
    server {
      LISTEN;
      LISTEN_TLS;
      root ROOT;
      location /members/ {
        auth_basic "Members only";
        auth_basic_user_file DIRusers;
      }
      location /guarded/ {
        auth_basic_user_file DIRusers;
        error_page 401 /login.txt;
      }
      location = /login.txt {}
    })"));
  document("members/page.txt", "for members\n");
  document("guarded/page.txt", "guarded\n");
  document("login.txt", "log in first\n");

  const std::string alice = base64("alice:wonder land");
  const std::string bob = base64("bob:b:u:i:l:d");
  ASSERT_TRUE(alice.ends_with("=") && bob.ends_with("=")) << alice << " " << bob;
  const std::string unpadded = alice.substr(0, alice.find('='));

  struct Case {
    std::string what;
    std::vector<std::string> headers;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"apr1 entry", {"Authorization: Basic " + alice}, true},
      {"SHA entry", {"Authorization: Basic " + bob}, true},
      {"scheme in lower case", {"Authorization: basic " + alice}, true},
      // Not after it: HTTP/2 refuses a field value that ends in whitespace as malformed.
      {"spaces before the encoding", {"Authorization: Basic    " + bob}, true},
      {"no credentials", {}, false},
      {"scheme in capitals", {"Authorization: BASIC " + alice}, false},
      {"scheme in mixed case", {"Authorization: BaSiC " + bob}, false},
      {"tab after the scheme", {"Authorization: Basic\t" + alice}, false},
      {"scheme alone", {"Authorization: Basic"}, false},
      {"padding left out", {"Authorization: Basic " + unpadded}, false},
      {"padding doubled", {"Authorization: Basic " + alice + "=="}, false},
      {"wrong password", {"Authorization: Basic " + base64("alice:wonderland")}, false},
      {"SHA password with a colon less", {"Authorization: Basic " + base64("bob:b:u:i:l")}, false},
      {"one user's password for another",
       {"Authorization: Basic " + base64("bob:wonder land")},
       false},
      {"user in another case", {"Authorization: Basic " + base64("Alice:wonder land")}, false},
      {"user not in the file", {"Authorization: Basic " + base64("carol:wonder land")}, false},
      {"no colon", {"Authorization: Basic " + base64("alice")}, false},
  };
  const std::string challenge = "Basic realm=\"Members only\"";
  for (const Transport& transport : transports()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(transport.name + ", " + c.what);
      FetchOptions options = transport.options;
      options.headers = c.headers;
      const HttpReply r = fetch(transport.url("/members/page.txt"), options);
      if (c.accepted) {
        EXPECT_EQ(r.status, 200) << r.error;
        EXPECT_EQ(r.body, "for members\n");
        EXPECT_EQ(r.header("www-authenticate"), std::nullopt);
      } else {
        EXPECT_EQ(r.status, 401) << r.error;
        EXPECT_EQ(r.header("www-authenticate"), challenge);
        EXPECT_EQ(r.header("content-type"), "text/html");
        EXPECT_EQ(r.body, default_page(401, "Authorization Required"));
      }
    }
  }

  // The challenge is answered as it is, not through the location's error pages; without a
  // realm of its own it names the default one.
  for (const Transport& transport : transports()) {
    SCOPED_TRACE(transport.name);
    const HttpReply challenged = fetch(transport.url("/guarded/page.txt"), transport.options);
    EXPECT_EQ(challenged.status, 401) << challenged.error;
    EXPECT_EQ(challenged.header("www-authenticate"), "Basic realm=\"Restricted\"");
    EXPECT_EQ(challenged.body, default_page(401, "Authorization Required"));
    FetchOptions options = transport.options;
    options.headers = {"Authorization: Basic " + bob};
    const HttpReply admitted = fetch(transport.url("/guarded/page.txt"), options);
    EXPECT_EQ(admitted.status, 200) << admitted.error;
    EXPECT_EQ(admitted.body, "guarded\n");
  }
}

// ---------------------------------------------------------------------------------------------
// Request-rate zones

TEST_F(AuthLimitsTest, ARequestOverTheRateIsRefusedWithThe503Page) {
  // One key per client run ($arg_k), so that every transport starts with a fresh bucket.
  ASSERT_TRUE(serve(R"(
    limit_req_zone $arg_k zone=strict:64k rate=1r/s;
    server {
      LISTEN;
      LISTEN_TLS;
      root ROOT;
      location /limited/ { limit_req zone=strict; }
      location /paged/ { limit_req zone=strict; error_page 503 /busy.txt; }
      location = /busy.txt {}
    })"));
  document("limited/a.txt", "limited\n");
  document("paged/a.txt", "paged\n");
  document("busy.txt", "come back later\n");

  int key = 0;
  for (const Transport& transport : transports()) {
    SCOPED_TRACE(transport.name);
    const std::string target = "/limited/a.txt?k=" + std::to_string(++key);
    const auto sent = std::chrono::steady_clock::now();
    const HttpReply admitted = fetch(transport.url(target), transport.options);
    const auto answered = std::chrono::steady_clock::now();
    EXPECT_EQ(admitted.status, 200) << admitted.error;
    EXPECT_EQ(admitted.body, "limited\n");

    // The next requests of the same key within a second are over the rate.
    for (int attempt = 0; attempt < 2; ++attempt) {
      const HttpReply refused = fetch(transport.url(target), transport.options);
      if (std::chrono::steady_clock::now() - sent >= 900ms) break;  // too slow to tell
      EXPECT_EQ(refused.status, 503) << refused.error;
      EXPECT_EQ(refused.header("content-type"), "text/html");
      EXPECT_EQ(refused.body, default_page(503, "Service Temporarily Unavailable"));
    }
    // Another key has a bucket of its own.
    const HttpReply other =
        fetch(transport.url("/limited/a.txt?k=other" + std::to_string(key)), transport.options);
    EXPECT_EQ(other.status, 200) << other.error;

    // Once the admitted request has leaked away the key is let through again: the refusals
    // in between neither counted nor moved the time the bucket leaks from.
    std::this_thread::sleep_until(answered + 1050ms);
    const HttpReply again = fetch(transport.url(target), transport.options);
    EXPECT_EQ(again.status, 200) << again.error;
    EXPECT_EQ(again.body, "limited\n");
  }

  // The refusal is an error answer, so the location's error page stands in for the default.
  const auto first = std::chrono::steady_clock::now();
  EXPECT_EQ(fetch(url("/paged/a.txt?k=paged")).status, 200);
  const HttpReply refused = fetch(url("/paged/a.txt?k=paged"));
  if (std::chrono::steady_clock::now() - first < 900ms) {
    EXPECT_EQ(refused.status, 503) << refused.error;
    EXPECT_EQ(refused.body, "come back later\n");
  }
}

TEST_F(AuthLimitsTest, ABurstDelaysEachExcessRequestByOneLeakTime) {
  // At one request a second with a burst of 2, four requests at once: the first is answered
  // at once, the next two a second and two seconds after it arrived, the fourth is refused.
  ASSERT_TRUE(serve(R"(
    limit_req_zone $arg_k zone=paced:64k rate=1r/s;
    server {
      LISTEN;
      LISTEN_TLS;
      root ROOT;
      location /paced/ { limit_req zone=paced burst=2; }
    })"));
  document("paced/a.txt", "paced\n");

  int key = 0;
  for (const Transport& transport : transports()) {
    SCOPED_TRACE(transport.name);
    const auto answers = together(transport, "/paced/a.txt?k=" + std::to_string(++key), 4);
    std::vector<Millis> admitted;
    int refused = 0;
    for (const auto& [reply, took] : answers) {
      if (reply.status == 200) {
        EXPECT_EQ(reply.body, "paced\n");
        admitted.push_back(took);
      } else {
        EXPECT_EQ(reply.status, 503) << reply.error;
        EXPECT_EQ(reply.body, default_page(503, "Service Temporarily Unavailable"));
        ++refused;
      }
    }
    ASSERT_EQ(admitted.size(), 3u);
    EXPECT_EQ(refused, 1);
    // Whatever the order of arrival, the k-th admitted request (from 0) is held until k
    // seconds after the first one arrived, and every request here was sent after `start`.
    // The margin is for the whole milliseconds the daemon counts in.
    for (std::size_t k = 1; k < admitted.size(); ++k) {
      EXPECT_GE(admitted[k], Millis(1000 * k) - 20ms) << "request " << k;
    }
  }
}

TEST_F(AuthLimitsTest, ABurstWithNodelayIsAnsweredAtOnceAndRefusesBeyondIt) {
  ASSERT_TRUE(serve(R"(
    limit_req_zone $arg_k zone=eager:64k rate=1r/s;
    server {
      LISTEN;
      LISTEN_TLS;
      root ROOT;
      location /eager/ { limit_req zone=eager burst=2 nodelay; }
    })"));
  document("eager/a.txt", "eager\n");

  int key = 0;
  for (const Transport& transport : transports()) {
    SCOPED_TRACE(transport.name);
    const auto answers = together(transport, "/eager/a.txt?k=" + std::to_string(++key), 4);
    int admitted = 0;
    for (const auto& [reply, took] : answers) {
      if (reply.status == 200) {
        EXPECT_EQ(reply.body, "eager\n");
        ++admitted;
      } else {
        EXPECT_EQ(reply.status, 503) << reply.error;
        EXPECT_EQ(reply.body, default_page(503, "Service Temporarily Unavailable"));
      }
    }
    EXPECT_EQ(admitted, 3);
    // With delays the last admitted answer would come two seconds after the first; without
    // them all come well within the first second.
    EXPECT_LT(answers.back().second, 1500ms);
  }
}

}  // namespace
}  // namespace kiv::e2e
