// The HTTP/1.1 connection over a memory stream with scripted input, write back-pressure and
// a manual clock: every timing is driven by the test, nothing sleeps.

#include "kiv/http/http1_connection.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "harness.hpp"
#include "server/client_watch.hpp"
#include "server/workspace.hpp"

namespace kiv::http {
namespace {

using namespace std::chrono_literals;
using testing::ConnectionHarness;
using testing::Reply;
using testing::TestHandler;
using Harness = ConnectionHarness<TestHandler>;

Http1Options timeouts(std::chrono::milliseconds header, std::chrono::milliseconds send) {
  Http1Options o;
  o.header_timeout = header;
  o.body_read_timeout = header;
  o.send_timeout = send;
  return o;
}

Http1Options drain_grace(std::chrono::milliseconds grace) {
  Http1Options o;
  o.drain_grace = grace;
  return o;
}

TEST(Http1Connection, KeepAliveAndPipelinedRequestsInOrder) {
  Harness h;
  h.send(
      "GET /a HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nxyz"
      "GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = h.replies();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].status, 200);
  EXPECT_EQ(r[0].body, "hello");
  EXPECT_TRUE(r[0].has("Content-Type: text/plain"));
  EXPECT_NE(r[0].head.find("\r\nDate: "), std::string::npos);
  EXPECT_TRUE(r[0].has("Content-Length: 5"));
  EXPECT_EQ(r[0].head.find("Connection"), std::string::npos);
  EXPECT_EQ(r[1].body, "xyz");
  EXPECT_TRUE(r[2].has("Transfer-Encoding: chunked"));
  EXPECT_EQ(r[2].body, "abcdef");
  EXPECT_TRUE(h.unparsed().empty());
  h.send("HEAD / HTTP/1.1\r\n\r\n");
  auto head = h.reply(true);
  ASSERT_TRUE(head);
  EXPECT_TRUE(head->has("Content-Length: 5"));
  EXPECT_EQ(head->body, "");
  h.send("GET /close HTTP/1.1\r\n\r\n");
  auto last = h.reply();
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->has("Connection: close"));
  EXPECT_TRUE(h.peer().send_shut());
  h.peer().send_eof();
  h.settle();
  EXPECT_TRUE(h.finished());
}

TEST(Http1Connection, AnswersToBufferedRequestsLeaveInOneWrite) {
  Harness h;
  std::string batch;
  for (int i = 0; i < 16; ++i) batch += "GET /n HTTP/1.1\r\n\r\n";
  h.send(batch);
  EXPECT_EQ(h.replies().size(), 16u);
  EXPECT_EQ(h.peer().write_calls(), 1u);
  // A batch whose last head is still incomplete: the complete ones are answered together,
  // before the connection waits for the rest.
  h.send("GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\nGET /c HT");
  EXPECT_EQ(h.replies().size(), 2u);
  EXPECT_EQ(h.peer().write_calls(), 2u);
  h.send("TP/1.1\r\n\r\n");
  EXPECT_EQ(h.replies().size(), 1u);
}

TEST(Http1Connection, GatheredAnswersDoNotWaitForASlowHandler) {
  // The answer to /a is ready; /gate waits. The client gets /a while /gate is pending.
  Harness h;
  h.send("GET /a HTTP/1.1\r\n\r\nGET /gate HTTP/1.1\r\n\r\n");
  auto r = h.replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].body, "hello");
  h.handler().release_all();
  h.settle();
  r = h.replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].body, "gate");
}

TEST(Http1Connection, RequestBodiesInPiecesAndLargeReads) {
  Harness h;
  h.send("POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel");
  EXPECT_TRUE(h.replies().empty());
  h.send("lo\r\n6;ext\r\n world\r\n0\r\nTrailer: t\r\n\r\n");
  auto r = h.replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].body, "hello world");
  // A body far larger than the read buffer arrives in one piece: it is read 64 KB at a time.
  const std::string big(300000, 'b');
  h.send("POST /echo HTTP/1.1\r\nContent-Length: 300000\r\n\r\n");
  h.send(big);
  r = h.replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].body, big);
  EXPECT_EQ(h.peer().largest_read(), BODY_READ_BYTES);
}

TEST(Http1Connection, BrokenBodiesAreAnswered400AndClosed) {
  struct Case {
    const char* name;
    std::string request;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"bad chunk size", "zz\r\n", "bad chunk size"},
      // A trailer line is a field line, refused like a malformed field in a head.
      {"trailer without a colon", "1\r\nx\r\n0\r\nNoColon\r\n\r\n", "malformed chunk trailer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.send("POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + c.request +
           "GET /next HTTP/1.1\r\n\r\n");
    auto r = h.replies();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].status, 400);
    EXPECT_EQ(r[0].body, c.error);
    EXPECT_TRUE(r[0].has("Connection: close"));
    EXPECT_TRUE(h.peer().send_shut());
  }
}

TEST(Http1Connection, RefusedHeadsAreAnsweredAndClosed) {
  struct Case {
    const char* name;
    std::string request;
    int status;  // 0: closed without an answer
  };
  std::string many = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 101; ++i) many += "X-F: v\r\n";
  const std::vector<Case> cases = {
      {"obs-fold", "GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", 400},
      {"bare LF", "GET / HTTP/1.1\nHost: x\n\n", 400},
      {"smuggling", "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       400},
      {"long target", "GET /" + std::string(MAX_TARGET_BYTES + 1, 'a') + " HTTP/1.1\r\n\r\n", 414},
      {"many fields", many + "\r\n", 431},
      {"huge head", "GET / HTTP/1.1\r\nX: " + std::string(READ_BUFFER_MAX_BYTES, 'v'), 431},
      {"HTTP/2.0 request line", "GET / HTTP/2.0\r\n\r\n", 505},
      {"http2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.send(c.request);
    if (c.status == 0) {
      EXPECT_TRUE(h.finished());
      EXPECT_TRUE(h.unparsed().empty());
      continue;
    }
    auto r = h.replies();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].status, c.status);
    EXPECT_EQ(r[0].body, "refused " + std::to_string(c.status));
    EXPECT_TRUE(r[0].has("Connection: close"));
    EXPECT_TRUE(h.peer().send_shut());
    EXPECT_EQ(h.handler().served, 0);
  }
}

TEST(Http1Connection, LaterMinorVersionIsAnsweredAsHttp11) {
  Harness h;
  h.send("GET / HTTP/1.2\r\n\r\nGET / HTTP/1.1\r\n\r\n");
  auto r = h.replies();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].head.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(r[0].head.find("Connection"), std::string::npos);
}

TEST(Http1Connection, LargeHeadGrowsTheBufferAndItShrinksBack) {
  Harness h;
  h.send("GET / HTTP/1.1\r\nX-Big: " + std::string(50000, 'v') + "\r\n\r\nGET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(h.replies().size(), 2u);
  h.send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(h.replies().size(), 1u);
}

TEST(Http1Connection, HeaderTimeoutClosesWithoutAnswer) {
  {
    SCOPED_TRACE("partial head");
    Harness h(timeouts(10s, 60s));
    h.send("GET / HT");
    h.advance(9s);
    EXPECT_FALSE(h.finished());
    h.advance(1s);
    EXPECT_TRUE(h.finished());
    EXPECT_TRUE(h.unparsed().empty());
  }
  {
    SCOPED_TRACE("idle after a response, counted from the response");
    Harness h(timeouts(10s, 60s));
    h.advance(6s);
    h.send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(h.replies().size(), 1u);
    h.advance(6s);
    h.send("GET / HTTP/1.1\r\n\r\n");  // 12 s after the start, 6 s after the response
    EXPECT_EQ(h.replies().size(), 1u);
    h.advance(9s);
    EXPECT_FALSE(h.finished());
    h.advance(1s);
    EXPECT_TRUE(h.finished());
  }
}

TEST(Http1Connection, ContinueOnlyWhenTheBodyIsRead) {
  {
    Harness h;
    h.send("POST /echo HTTP/1.1\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_EQ(h.unparsed(), "HTTP/1.1 100 Continue\r\n\r\n");
    h.unparsed().clear();
    h.send("data");
    auto r = h.reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "data");
  }
  {
    SCOPED_TRACE("a request answered without reading its body gets no interim answer");
    Harness h;
    h.send("POST /ignore HTTP/1.1\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
    auto r = h.reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(r->has("Connection: close"));
  }
  {
    SCOPED_TRACE("a body first read after the response has started gets no interim answer");
    Harness h;
    h.send("POST /late-echo HTTP/1.1\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_NE(h.unparsed().find("\r\n1\r\nx\r\n"), std::string::npos);
    h.send("data");
    auto r = h.reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "xdata");
  }
  {
    SCOPED_TRACE("the interim answer follows the answers before it");
    Harness h;
    h.send(
        "GET /a HTTP/1.1\r\n\r\nPOST /echo HTTP/1.1\r\nContent-Length: 2\r\n"
        "Expect: 100-continue\r\n\r\n");
    auto first = h.reply();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->body, "hello");
    EXPECT_EQ(h.unparsed(), "HTTP/1.1 100 Continue\r\n\r\n");
  }
}

TEST(Http1Connection, UnreadBodyIsDroppedOrTheConnectionCloses) {
  {
    Harness h;
    h.send(
        "POST /ignore HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789"
        "POST /ignore HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
        "GET /next HTTP/1.1\r\n\r\n");
    auto r = h.replies();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].head.find("Connection"), std::string::npos);
    EXPECT_EQ(r[2].body, "hello");
  }
  {
    SCOPED_TRACE("a declared remainder too long to read for nothing");
    Harness h;
    h.send("POST /ignore HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n");
    auto r = h.reply();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->has("Connection: close"));
  }
  {
    // Dropping a chunked body counts its framing too: chunks of one byte behind long
    // extensions are mostly framing, and would otherwise keep the connection reading.
    SCOPED_TRACE("framing bytes count");
    Harness h;
    h.send("POST /ignore HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n");
    ASSERT_TRUE(h.reply());
    const std::string chunk = "1;" + std::string(4000, 'e') + "\r\nx\r\n";
    std::size_t sent = 0;
    while (!h.finished() && !h.peer().send_shut() && sent < 4 * MAX_DISCARD_BODY_BYTES) {
      h.send(chunk);
      sent += chunk.size();
    }
    EXPECT_TRUE(h.peer().send_shut());
    EXPECT_LE(sent, MAX_DISCARD_BODY_BYTES + 2 * chunk.size() + BODY_READ_BYTES);
  }
}

TEST(Http1Connection, UpgradeNeedsTheConnectionOptionAndNoBody) {
  {
    Harness h;
    h.send("GET /upgrade HTTP/1.1\r\nConnection: upgrade\r\nUpgrade: echo\r\n\r\nearly");
    auto r = h.reply(true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 101);
    EXPECT_TRUE(r->has("Connection: upgrade"));
    EXPECT_EQ(h.unparsed(), "early");
    h.unparsed().clear();
    h.send("more");
    EXPECT_EQ(h.unparsed(), "more");
  }
  struct Case {
    const char* name;
    std::string request;
  };
  const std::vector<Case> ordinary = {
      {"no Connection option", "GET /upgrade HTTP/1.1\r\nUpgrade: echo\r\n\r\n"},
      {"with a body",
       "POST /upgrade HTTP/1.1\r\nConnection: upgrade\r\nUpgrade: echo\r\nContent-Length: 4\r\n"
       "\r\nbody"},
      {"with a chunked body",
       "POST /upgrade HTTP/1.1\r\nConnection: upgrade\r\nUpgrade: echo\r\nTransfer-Encoding: "
       "chunked\r\n\r\n4\r\nbody\r\n0\r\n\r\n"},
  };
  for (const auto& c : ordinary) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.send(c.request + "GET / HTTP/1.1\r\n\r\n");
    EXPECT_FALSE(h.handler().upgrade_offered);
    auto r = h.replies();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].status, 200);
    EXPECT_EQ(r[1].body, "hello");
  }
}

TEST(Http1Connection, DrainClosesIdleConnectionsAndFinishesTheRequestInProgress) {
  {
    SCOPED_TRACE("no grace, idle after a response: closed at once, lingering for the answer");
    Harness h(drain_grace(0ms));
    h.send("GET / HTTP/1.1\r\n\r\n");
    ASSERT_EQ(h.replies().size(), 1u);
    h.connection().shutdown();
    h.settle();
    EXPECT_TRUE(h.peer().send_shut());
    EXPECT_FALSE(h.finished());
    h.peer().send_eof();
    h.settle();
    EXPECT_TRUE(h.finished());
  }
  {
    SCOPED_TRACE("in progress: answered as the last");
    Harness h;
    h.send("GET /gate HTTP/1.1\r\n\r\n");
    h.connection().shutdown();
    h.handler().release_all();
    h.settle();
    auto r = h.replies();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].body, "gate");
    EXPECT_TRUE(r[0].has("Connection: close"));
  }
  {
    // Without a grace, a client that has answered nothing (a preconnect, or one stuck in its
    // first head) is closed at once, and without lingering, since no answer of ours could be
    // lost to a reset.
    struct Case {
      const char* name;
      std::string sent;
    };
    for (const Case& c : {Case{"fresh, nothing sent", ""},
                          Case{"fresh, part of a head", "GET / HTTP/1.1\r\nHost: a"}}) {
      SCOPED_TRACE(c.name);
      Harness h(drain_grace(0ms));
      if (!c.sent.empty()) h.send(c.sent);
      h.connection().shutdown();
      h.settle();
      EXPECT_TRUE(h.peer().send_shut());
      EXPECT_TRUE(h.finished());
      EXPECT_EQ(h.peer().output(), "");
      EXPECT_EQ(h.handler().served, 0);
    }
  }
  {
    SCOPED_TRACE("a head already complete in the buffer is not idle");
    Harness h;
    h.send("GET /gate HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n");
    h.handler().release_all();
    h.connection().shutdown();
    h.settle();
    auto r = h.replies();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_TRUE(r[0].has("Connection: close"));
  }
}

TEST(Http1Connection, DrainDuringTheYieldBeforeTheNextReadIsNotLost) {
  // After an answer the loop yields before it reads; a drain that comes right then must
  // still close the idle connection when its grace ends (at once without one), not leave it
  // waiting for the header timeout.
  for (const auto grace : {0ms, 500ms}) {
    SCOPED_TRACE(grace.count());
    Harness h(drain_grace(grace));
    h.peer().send("GET / HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(h.step_until([&] { return !h.peer().output().empty(); }));
    h.connection().shutdown();
    h.settle();
    if (grace > 0ms) {
      h.advance(grace - 1ms);
      EXPECT_FALSE(h.peer().send_shut());
      h.advance(1ms);
    }
    EXPECT_TRUE(h.peer().send_shut());
    h.send("GET / HTTP/1.1\r\n\r\n");  // too late: the connection is closing
    EXPECT_EQ(h.replies().size(), 1u);
    h.peer().send_eof();
    h.settle();
    EXPECT_TRUE(h.finished());
  }
}

// A kept-alive client has usually sent its next request, or is about to, when the drain
// begins: a connection with no request in progress (answered before, or not yet) answers one
// whose head is complete within the grace, as its last, and otherwise closes when the grace
// ends, dropping any part of a head. Bytes from the client do not stretch the grace.
TEST(Http1Connection, DrainGraceAnswersARequestThatArrivesInItAsTheLast) {
  constexpr auto GRACE = 500ms;
  struct Send {
    std::chrono::milliseconds at;  // since the drain
    std::string bytes;
  };
  struct Case {
    const char* name;
    bool answered_before;  // one request answered, keeping the connection, before the drain
    std::string before;    // sent before the drain (after that answer)
    std::vector<Send> sends;
    bool answered;  // a request is answered in the grace
  };
  const std::string request = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::vector<Case> cases = {
      {"kept alive, a request at the grace's last moment", true, "", {{499ms, request}}, true},
      {"kept alive, a head completed within the grace",
       true,
       "",
       {{100ms, "GET / HTTP/1.1\r\n"}, {499ms, "Host: a\r\n\r\n"}},
       true},
      {"kept alive, half a head before the drain, the rest within the grace",
       true,
       "GET / HTTP/1.1\r\nHo",
       {{300ms, "st: a\r\n\r\n"}},
       true},
      {"kept alive, nothing", true, "", {}, false},
      {"kept alive, a head still incomplete when the grace ends",
       true,
       "",
       {{100ms, "GET / HTTP/1.1\r\n"}, {300ms, "Host: a\r\n"}, {450ms, "X: y\r\n"}},
       false},
      {"fresh, a request within the grace", false, "", {{499ms, request}}, true},
      {"fresh, nothing", false, "", {}, false},
      {"fresh, a head still incomplete when the grace ends", false, "GET / HT", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(drain_grace(GRACE));
    if (c.answered_before) {
      h.send(request);
      const auto r = h.replies();
      ASSERT_EQ(r.size(), 1u);
      EXPECT_EQ(r[0].head.find("Connection"), std::string::npos);
    }
    if (!c.before.empty()) h.send(c.before);
    h.connection().shutdown();
    h.settle();
    auto elapsed = 0ms;
    for (const Send& s : c.sends) {
      h.advance(s.at - elapsed);
      elapsed = s.at;
      EXPECT_FALSE(h.peer().send_shut()) << "closed before the grace's end";
      h.send(s.bytes);
    }
    if (c.answered) {
      const auto r = h.replies();
      ASSERT_EQ(r.size(), 1u);
      EXPECT_EQ(r[0].body, "hello");
      EXPECT_TRUE(r[0].has("Connection: close"));
      EXPECT_TRUE(h.peer().send_shut());
      // Closing as an answered connection does: lingering until the client is done.
      EXPECT_FALSE(h.finished());
      h.peer().send_eof();
      h.settle();
      EXPECT_TRUE(h.finished());
      continue;
    }
    h.advance(GRACE - 1ms - elapsed);
    EXPECT_FALSE(h.peer().send_shut());
    h.advance(1ms);
    EXPECT_TRUE(h.peer().send_shut());
    // An answer before would be lost to a reset: that connection lingers; one with nothing
    // answered closes at once.
    EXPECT_EQ(h.finished(), !c.answered_before);
    h.send("\r\n" + request);  // too late, whatever was begun
    EXPECT_EQ(h.unparsed(), "");
    EXPECT_EQ(h.handler().served, c.answered_before ? 1 : 0);
  }
}

// The drain of a stop, with a first request awaited: a connection idle after its answers closes
// at once, and without lingering unless the client has sent bytes that were not read (which a
// close would answer with a reset); one that has answered nothing answers its first request
// as the last whenever it comes, the header timeout alone bounding the wait.
TEST(Http1Connection, DrainAtAStopClosesIdleConnectionsAtOnceAndAwaitsAFirstRequest) {
  constexpr auto HEADER_TIMEOUT = 10s;
  const std::string request = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  struct Case {
    const char* name;
    bool answered_before;  // one request answered, keeping the connection, before the drain
    std::string before;    // sent before the drain (after that answer)
    std::chrono::milliseconds wait;  // from the drain to the request, if one is sent
    bool request;
    bool closes_at_once;  // closed as the drain begins
    bool lingers;         // once closed, it reads until the client is done
  };
  const std::vector<Case> cases = {
      {"answered, nothing more", true, "", 0ms, false, true, false},
      {"answered, the start of the next head unread", true, "GET / HT", 0ms, false, true, true},
      {"fresh, a request at once", false, "", 0ms, true, false, true},
      {"fresh, a request long after the drain", false, "", 5s, true, false, true},
      {"fresh, the rest of a head long after the drain", false, "GET / HTTP/1.1\r\n", 5s, true,
       false, true},
      {"fresh, nothing", false, "", 0ms, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Http1Options o = timeouts(HEADER_TIMEOUT, 60s);
    o.drain_grace = 500ms;
    o.drain_waits_for_first = true;
    Harness h(o);
    if (c.answered_before) {
      h.send(request);
      ASSERT_EQ(h.replies().size(), 1u);
    }
    if (!c.before.empty()) h.send(c.before);
    h.connection().shutdown(DrainIdle::Close);
    h.settle();
    if (c.closes_at_once) {
      EXPECT_TRUE(h.peer().send_shut());
      EXPECT_EQ(h.finished(), !c.lingers);
      if (c.lingers) {
        h.peer().send_eof();
        h.settle();
        EXPECT_TRUE(h.finished());
      }
      EXPECT_EQ(h.handler().served, 1);
      continue;
    }
    h.advance(c.wait);
    EXPECT_FALSE(h.peer().send_shut()) << "closed while it awaits its first request";
    if (c.request) {
      h.send(c.before.empty() ? request : "Host: a\r\n\r\n");
      const auto r = h.replies();
      ASSERT_EQ(r.size(), 1u);
      EXPECT_EQ(r[0].body, "hello");
      EXPECT_TRUE(r[0].has("Connection: close"));
      EXPECT_TRUE(h.peer().send_shut());
      EXPECT_FALSE(h.finished());
      h.peer().send_eof();
      h.settle();
      EXPECT_TRUE(h.finished());
      continue;
    }
    // Silent: the header timeout ends it, unanswered.
    h.advance(HEADER_TIMEOUT - 1ms);
    EXPECT_FALSE(h.finished());
    h.advance(1ms);
    EXPECT_TRUE(h.finished());
    EXPECT_EQ(h.peer().output(), "");
  }
}

// The grace is a bound of its own, under the header timeout: a connection whose header timeout
// ends first closes then, as it would without a drain.
TEST(Http1Connection, DrainGraceDoesNotOutlastTheHeaderTimeout) {
  Http1Options o = timeouts(10s, 60s);
  o.drain_grace = 500ms;
  Harness h(o);
  h.send("GET / HTTP/1.1\r\n\r\n");
  ASSERT_EQ(h.replies().size(), 1u);
  h.advance(9800ms);
  h.connection().shutdown();
  h.send("GET / HT");
  h.advance(199ms);
  EXPECT_FALSE(h.finished());
  h.advance(1ms);
  EXPECT_TRUE(h.finished());
  EXPECT_EQ(h.unparsed(), "");
}

// An answer that already promised the next request when the drain began (its write blocked)
// goes out as it was; the connection gets its grace from the moment it has, so that the next
// request the client sends on the strength of that promise is still answered.
TEST(Http1Connection, DrainGraceStartsAfterAnAnswerThatPromisedKeepAlive) {
  for (const bool next : {true, false}) {
    SCOPED_TRACE(next ? "a next request in the grace" : "nothing more");
    Harness h(drain_grace(500ms));
    h.peer().set_window(0);
    h.send("GET /big/1000 HTTP/1.1\r\n\r\n");
    h.connection().shutdown();
    h.advance(2s);  // far beyond the grace, which has not begun
    h.peer().set_window(MemoryPeer::UNLIMITED);
    h.settle();
    auto r = h.reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->head.find("Connection"), std::string::npos);
    h.advance(499ms);
    EXPECT_FALSE(h.peer().send_shut());
    if (next) {
      h.send("GET / HTTP/1.1\r\n\r\n");
      r = h.reply();
      ASSERT_TRUE(r);
      EXPECT_TRUE(r->has("Connection: close"));
    } else {
      h.advance(1ms);
    }
    EXPECT_TRUE(h.peer().send_shut());
  }
}

TEST(Http1Connection, InterimOrRefusedStatusesEndTheConnection) {
  struct Case {
    const char* name;
    const char* target;
    int status;
  };
  const std::vector<Case> cases = {
      // A client takes a 1xx for an interim answer and would take the next answer for the
      // final one.
      {"interim status as the answer", "/status/103", 103},
      // Written modulo 1000 these would be other statuses; a stream without a source has
      // nothing to send; a 101 without an upgrade would switch the client to nothing.
      {"status 1000", "/status/1000", 500},
      {"status 99", "/status/99", 500},
      {"status 0", "/status/0", 500},
      {"101 without an upgrade", "/status/101", 500},
      {"stream body without a source", "/null-stream", 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.send(std::string("GET ") + c.target + " HTTP/1.1\r\n\r\nGET /next HTTP/1.1\r\n\r\n");
    auto r = h.replies();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].status, c.status);
    EXPECT_TRUE(r[0].has("Connection: close"));
    EXPECT_TRUE(h.peer().send_shut());
  }
}

TEST(Http1Connection, HalfCloseEndsTheConnectionAfterTheRequestsBeforeIt) {
  Harness h;
  h.peer().send("GET / HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n");
  h.peer().send_eof();
  h.settle();
  EXPECT_EQ(h.replies().size(), 2u);
  EXPECT_TRUE(h.finished());
}

TEST(Http1Connection, Http10) {
  Harness h;
  h.send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  auto r = h.reply();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->has("Connection: keep-alive"));
  h.send("GET /stream HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");  // unknown length
  h.peer().send_eof();
  h.settle();
  auto r2 = h.reply();
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->body, "abcdef");
  EXPECT_TRUE(r2->has("Connection: close"));
}

TEST(Http1Connection, FileRegionsThroughACopyingStream) {
  const int fd = ::memfd_create("kiv-http-test", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "0123456789", 10), 10);
  Harness h;
  h.handler().file_path = "/proc/self/fd/" + std::to_string(fd);
  h.send("GET /file HTTP/1.1\r\n\r\nGET /file HTTP/1.1\r\n\r\n");
  auto r = h.replies();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].body, "23456");
  EXPECT_EQ(r[1].body, "23456");
  ::close(fd);
}

TEST(Http1Connection, ClientThatNeverReadsIsDroppedAfterTheSendTimeout) {
  // A client pipelining requests without reading: the answers fill what it accepts, then
  // the blocked write fails once it has made no progress for the send time-out.
  Harness h(timeouts(60s, 10s));
  h.peer().set_window(100000);
  std::string batch;
  for (int i = 0; i < 100; ++i) batch += "GET /big/5000 HTTP/1.1\r\n\r\n";
  h.send(batch);
  EXPECT_FALSE(h.finished());
  h.advance(9s);
  EXPECT_FALSE(h.finished());
  h.advance(1s);
  EXPECT_TRUE(h.finished());
  EXPECT_EQ(h.peer().output().size(), 100000u);
}

// Two ticks of the loop's watch queue: a request that has waited this long is watched.
void let_watch_start(Harness& h) {
  for (int i = 0; i < 2; ++i) h.advance(kiv::http::detail::WatchQueue::TICK);
}

// A client that goes away while its request waits cancels the request once the watch has
// started (two ticks of the loop's watch queue at most, far short of any time-out): the wait
// of the handler, the wait of its body's source, or the blocked write of its answer ends,
// and the connection closes without an answer (beyond what was already written). A client
// that sends more bytes is still there.
TEST(Http1Connection, AClientThatGoesAwayCancelsItsWaitingRequest) {
  enum class Leave { Eof, Reset, Pipeline };
  struct Case {
    const char* target;
    Leave leave;
    std::size_t window;  // what the client reads before it stops
  };
  const Case cases[] = {
      {"/wait", Leave::Eof, MemoryPeer::UNLIMITED},
      {"/wait", Leave::Reset, MemoryPeer::UNLIMITED},
      {"/parked", Leave::Eof, MemoryPeer::UNLIMITED},
      {"/parked", Leave::Reset, MemoryPeer::UNLIMITED},
      {"/big/100000", Leave::Reset, 1000},
      {"/wait", Leave::Pipeline, MemoryPeer::UNLIMITED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.target << " " << static_cast<int>(c.leave));
    Harness h(timeouts(60s, 60s));
    const auto& seen = h.handler().cancellations;
    h.peer().set_window(c.window);
    h.send("GET " + std::string(c.target) + " HTTP/1.1\r\n\r\n");
    const std::size_t written = h.peer().output().size();
    switch (c.leave) {
      case Leave::Eof:
        h.peer().send_eof();
        break;
      case Leave::Reset:
        h.peer().reset();
        break;
      case Leave::Pipeline:
        h.peer().send("GET / HTTP/1.1\r\n\r\n");
        break;
    }
    let_watch_start(h);
    if (c.leave == Leave::Pipeline) {
      EXPECT_FALSE(h.finished());
      h.handler().release_all();
      h.settle();
      EXPECT_EQ(seen.waits_cancelled, 0);
      EXPECT_EQ(h.replies().size(), 2u);
      continue;
    }
    EXPECT_TRUE(h.finished());
    EXPECT_EQ(h.peer().output().size(), written) << "nothing more is written";
    if (std::string_view(c.target) == "/wait") {
      EXPECT_EQ(seen.waits_started, 1);
      EXPECT_EQ(seen.waits_cancelled, 1);
      EXPECT_TRUE(written == 0);
    } else if (std::string_view(c.target) == "/parked") {
      EXPECT_EQ(seen.sources_parked, 1);
      EXPECT_EQ(seen.sources_stopped, 1);
      EXPECT_EQ(seen.sources_dropped, 1);
    } else {
      EXPECT_EQ(written, c.window);
    }
  }
}

// A request answered without waiting leaves nothing behind that a later exchange or the
// client's close could trip over: keep-alive requests go on after a cancelled-free exchange,
// and one that waits after them is still cancelled by the close.
TEST(Http1Connection, RequestsThatDoNotWaitAreNotWatched) {
  Harness h(timeouts(60s, 60s));
  for (int i = 0; i < 3; ++i) h.send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(h.replies().size(), 3u);
  h.send("GET /wait HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(h.replies().empty());
  h.peer().send_eof();
  let_watch_start(h);
  EXPECT_EQ(h.handler().cancellations.waits_cancelled, 1);
  EXPECT_TRUE(h.finished());
}

// The watch is what a long wait pays: a request that waits less than a tick is never watched,
// so a client that half-closes meanwhile still gets its answer, and one that waits past it is
// cancelled by the same close.
TEST(Http1Connection, OnlyRequestsThatWaitATickHaveTheirClientWatched) {
  using kiv::http::detail::WatchQueue;
  const std::chrono::milliseconds waits[] = {0ms, WatchQueue::TICK - 1ms, 2 * WatchQueue::TICK};
  for (const std::chrono::milliseconds wait : waits) {
    SCOPED_TRACE(wait.count());
    Harness h(timeouts(60s, 60s));
    h.send("GET /wait HTTP/1.1\r\n\r\n");
    h.peer().send_eof();
    h.advance(wait);
    h.handler().release_all();
    h.settle();
    const bool watched = wait >= WatchQueue::TICK;
    EXPECT_EQ(h.handler().cancellations.waits_cancelled, watched ? 1 : 0);
    EXPECT_EQ(h.replies().size(), watched ? 0u : 1u);
    EXPECT_TRUE(h.finished());
  }
}

TEST(Http1Connection, SendTimeoutMeasuresOnlyTimeWithoutProgress) {
  // A slow reader whose reads let each blocked write go on within the limit keeps the
  // answer going however long it takes.
  Harness h(timeouts(60s, 10s));
  h.peer().set_window(0);
  h.send("GET /big/100000 HTTP/1.1\r\n\r\n");
  for (int i = 0; i < 20; ++i) {
    h.advance(9s);
    h.peer().set_window(5000);
    h.settle();
  }
  EXPECT_FALSE(h.finished());
  h.peer().set_window(MemoryPeer::UNLIMITED);
  h.settle();
  auto r = h.reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.size(), 100000u);
  // Once the writes are done, the stall limit no longer applies to the idle connection.
  h.advance(30s);
  EXPECT_FALSE(h.finished());
}

TEST(Http1Connection, SendTimeoutZeroWaitsButADrainEndsABlockedWrite) {
  Http1Options o = timeouts(60s, 0s);
  o.drain_send_timeout = 5s;
  Harness h(o);
  h.peer().set_window(10);
  h.send("GET /big/1000 HTTP/1.1\r\n\r\n");
  h.advance(24h);
  EXPECT_FALSE(h.finished());
  h.connection().shutdown();
  h.advance(4s);
  EXPECT_FALSE(h.finished());
  h.advance(1s);
  EXPECT_TRUE(h.finished());
}

TEST(Http1Connection, EveryWriteIsBounded) {
  // The interim "100 Continue" and file bodies wait under the same send time-out.
  struct Case {
    const char* name;
    std::string request;
  };
  const int fd = ::memfd_create("kiv-http-test", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "0123456789", 10), 10);
  const std::vector<Case> cases = {
      {"100 Continue", "POST /echo HTTP/1.1\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"},
      {"file", "GET /file HTTP/1.1\r\n\r\n"},
      {"stream", "GET /stream HTTP/1.1\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(timeouts(60s, 10s));
    h.handler().file_path = "/proc/self/fd/" + std::to_string(fd);
    h.peer().set_window(0);
    h.send(c.request);
    h.advance(10s);
    EXPECT_TRUE(h.finished());
  }
  ::close(fd);
}

TEST(Http1Connection, ClosingConnectionReadsWhatTheClientStillSends) {
  {
    // However much arrives after the last request, it is read and dropped until the client
    // closes: closing with it unread would reset the connection under the answers.
    Harness h;
    h.send("GET /close HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(h.reply());
    EXPECT_TRUE(h.peer().send_shut());
    const std::string junk(64 * 1024, 'j');
    for (int i = 0; i < 64; ++i) h.send(junk);
    EXPECT_TRUE(h.peer().input_drained());
    EXPECT_FALSE(h.finished());
    h.peer().send_eof();
    h.settle();
    EXPECT_TRUE(h.finished());
  }
  {
    SCOPED_TRACE("an ignored upload of a request that closes");
    Harness h;
    h.send("POST /ignore HTTP/1.1\r\nConnection: close\r\nContent-Length: 50000000\r\n\r\n");
    ASSERT_TRUE(h.reply());
    for (int i = 0; i < 32; ++i) h.send(std::string(65536, 'u'));
    EXPECT_TRUE(h.peer().input_drained());
    EXPECT_FALSE(h.finished());
  }
  {
    SCOPED_TRACE("bounded in time");
    Http1Options o;
    o.linger_timeout = 5s;
    Harness h(o);
    h.send("GET /close HTTP/1.1\r\n\r\n");
    h.advance(4s);
    EXPECT_FALSE(h.finished());
    h.advance(1s);
    EXPECT_TRUE(h.finished());
  }
}

TEST(Http1Connection, IdleConnectionGivesItsWorkspaceBack) {
  Harness h;
  h.send("GET / HTTP/1.1\r\n\r\n");
  ASSERT_EQ(h.replies().size(), 1u);
  const std::size_t pooled = Workspace::pooled();
  EXPECT_GE(pooled, 1u);
  h.send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(Workspace::pooled(), pooled);  // taken for the request, given back after it
}

// A connection idle after an answer parks where it has a place, once it has been idle for a
// tick of the watch queue: it hands its stream over and its run() ends without closing it. A
// connection resumed over the stream counts on from the parked one and keeps the header
// deadline of the wait that began before the park; it parks again when it is idle again. One
// that has answered nothing does not park.
TEST(Http1Connection, AnIdleConnectionParksAndAResumedOneKeepsItsCountsAndDeadline) {
  struct Place {
    std::optional<MemoryStream> stream;
    Http1Parked parked;
    int parks = 0;
  };
  const auto park = +[](void* owner, MemoryStream& stream, const Http1Parked& parked) {
    Place& place = *static_cast<Place*>(owner);
    place.stream.emplace(std::move(stream));
    place.parked = parked;
    ++place.parks;
    return true;
  };
  ManualClock clock;
  asio::io_context context(1);
  testing::TestHandler handler;
  auto [stream, peer] = make_memory_stream(context.get_executor());
  Http1Options options = timeouts(10s, 60s);
  options.clock = &clock;
  Place place;
  // Each connection in turn; `finished` when its run() has returned.
  std::vector<std::unique_ptr<Http1Connection<MemoryStream>>> connections;
  std::vector<bool> finished;
  const auto start = [&](MemoryStream over, const Http1Parked* resumed) {
    connections.push_back(std::make_unique<Http1Connection<MemoryStream>>(
        std::move(over), handler, asio::ip::tcp::endpoint{}, options));
    connections.back()->park_with({park, &place});
    if (resumed != nullptr) connections.back()->resume(*resumed);
    finished.push_back(false);
    const std::size_t index = finished.size() - 1;
    asio::co_spawn(context, connections.back()->run(),
                   [&finished, index](const std::exception_ptr&) { finished[index] = true; });
    context.restart();
    context.poll();
  };
  const auto settle = [&] {
    context.restart();
    context.poll();
  };
  std::string output;

  start(std::move(stream), nullptr);
  EXPECT_FALSE(finished[0]) << "a connection that has answered nothing waits in its task";
  peer.send("GET / HTTP/1.1\r\n\r\n");
  settle();
  EXPECT_EQ(testing::take_replies(output += peer.take_output()).size(), 1u);
  const auto answered = clock.now();
  EXPECT_EQ(place.parks, 0) << "a busy client's next request is usually on its way";
  clock.advance(2 * detail::WatchQueue::TICK);
  settle();
  ASSERT_EQ(place.parks, 1);
  EXPECT_TRUE(finished[0]);
  EXPECT_FALSE(peer.closed());
  EXPECT_EQ(place.parked.requests, 1u);
  EXPECT_EQ(place.parked.responses, 1u);
  EXPECT_EQ(place.parked.head_deadline, answered + 10s);

  // Woken 6 s after the answer by a request: answered, and parked again with the counts
  // carried on.
  clock.advance(6s - 2 * detail::WatchQueue::TICK);
  peer.send("GET / HTTP/1.1\r\n\r\n");
  start(*std::move(place.stream), &place.parked);
  EXPECT_EQ(connections[1]->requests(), 2u);
  EXPECT_EQ(testing::take_replies(output += peer.take_output()).size(), 1u);
  clock.advance(2 * detail::WatchQueue::TICK);
  settle();
  ASSERT_EQ(place.parks, 2);
  EXPECT_TRUE(finished[1]);
  EXPECT_EQ(place.parked.requests, 2u);
  EXPECT_EQ(place.parked.responses, 2u);
  EXPECT_EQ(place.parked.head_deadline, answered + 16s);

  // Woken by part of a head 4 s later: the deadline of the wait that began at the answer ends
  // the connection, not a new one from the wake-up.
  clock.advance(4s - 2 * detail::WatchQueue::TICK);
  peer.send("GET / HT");
  start(*std::move(place.stream), &place.parked);
  clock.advance(5s + 2 * detail::WatchQueue::TICK);
  settle();
  EXPECT_EQ(place.parks, 2) << "a connection with part of a head waits for the rest";
  EXPECT_FALSE(finished[2]);
  clock.advance(1s);
  settle();
  EXPECT_TRUE(finished[2]);
  EXPECT_EQ(place.parks, 2);
  EXPECT_TRUE(peer.closed());
}

// A parking place that refuses (its stream holds bytes that wake no readiness wait) is not
// asked again at every tick, which would wake the idle connection for nothing; once a head has
// come and been answered, the connection may park again.
TEST(Http1Connection, AConnectionWhoseParkWasRefusedWaitsForBytesBeforeAskingAgain) {
  struct Place {
    std::optional<MemoryStream> stream;
    int asked = 0;
    bool take = false;
  };
  const auto park = +[](void* owner, MemoryStream& stream, const Http1Parked&) {
    Place& place = *static_cast<Place*>(owner);
    ++place.asked;
    if (!place.take) return false;
    place.stream.emplace(std::move(stream));
    return true;
  };
  ManualClock clock;
  asio::io_context context(1);
  testing::TestHandler handler;
  auto [stream, peer] = make_memory_stream(context.get_executor());
  Http1Options options = timeouts(10s, 60s);
  options.clock = &clock;
  Place place;
  Http1Connection<MemoryStream> connection(std::move(stream), handler, asio::ip::tcp::endpoint{},
                                           options);
  connection.park_with({park, &place});
  bool finished = false;
  asio::co_spawn(context, connection.run(),
                 [&finished](const std::exception_ptr&) { finished = true; });
  const auto settle = [&] {
    context.restart();
    context.poll();
  };
  const auto ticks = [&](int n) {
    for (int i = 0; i < n; ++i) {
      clock.advance(2 * detail::WatchQueue::TICK);
      settle();
    }
  };
  std::string output;
  settle();
  peer.send("GET / HTTP/1.1\r\n\r\n");
  settle();
  EXPECT_EQ(testing::take_replies(output += peer.take_output()).size(), 1u);
  ticks(5);
  EXPECT_EQ(place.asked, 1);
  EXPECT_FALSE(finished);

  // Part of a head is no reason to ask again; the answer to the whole one is.
  place.take = true;
  peer.send("GET / HT");
  settle();
  ticks(3);
  EXPECT_EQ(place.asked, 1);
  peer.send("TP/1.1\r\n\r\n");
  settle();
  EXPECT_EQ(testing::take_replies(output += peer.take_output()).size(), 1u);
  ticks(1);
  EXPECT_EQ(place.asked, 2);
  EXPECT_TRUE(finished);
  EXPECT_FALSE(peer.closed());
  place.stream.reset();
  settle();
}

TEST(Http1Connection, FailedReadsAndWritesEndTheConnection) {
  // Fail the stream after each possible number of written bytes of a pipelined exchange:
  // the connection ends every time, and nothing leaks or hangs.
  const std::string requests =
      "GET / HTTP/1.1\r\n\r\nGET /stream HTTP/1.1\r\n\r\nPOST /echo HTTP/1.1\r\n"
      "Content-Length: 3\r\n\r\nabcGET /close HTTP/1.1\r\n\r\n";
  std::size_t total = 0;
  {
    Harness h;
    h.send(requests);
    total = h.unparsed().size();
    ASSERT_EQ(h.replies().size(), 4u);
  }
  for (std::size_t after = 0; after < total; after += 7) {
    SCOPED_TRACE(after);
    Harness h;
    h.peer().fail_writes(asio::error::connection_reset, after);
    h.send(requests);
    EXPECT_TRUE(h.finished());
    EXPECT_LE(h.unparsed().size(), after);
  }
  {
    SCOPED_TRACE("read error mid-body");
    Harness h;
    h.peer().send("POST /echo HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
    h.peer().fail_reads(asio::error::connection_reset);
    h.settle();
    EXPECT_TRUE(h.finished());
  }
}

}  // namespace
}  // namespace kiv::http

namespace kiv::http {
namespace {

TEST(Http1Connection, StoppingTheLoopMidConnectionLeaksNothing) {
  // A serving thread that ends with connections still open destroys their tasks with its
  // io_context; whatever they hold must go with them (the leak checker runs at exit).
  for (const char* input : {"GET / HT", "GET /gate HTTP/1.1\r\n\r\n", "GET / HTTP/1.1\r\n\r\n"}) {
    SCOPED_TRACE(input);
    ManualClock clock;
    {
      asio::io_context context(1);
      testing::TestHandler handler;
      auto [stream, peer] = make_memory_stream(context.get_executor());
      Http1Options options;
      options.clock = &clock;
      Http1Connection<MemoryStream> connection(std::move(stream), handler, {}, options);
      asio::co_spawn(context, connection.run(), asio::detached);
      peer.send(input);
      context.poll();
      peer = MemoryPeer();  // the connection's task is the last holder of the stream
    }
  }
}

}  // namespace
}  // namespace kiv::http
