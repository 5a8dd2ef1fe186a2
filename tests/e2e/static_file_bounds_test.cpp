// What a static file costs the daemon and what its answers claim, at the edges: memory that
// stays bounded whatever clients ask for and however slowly they read, HEAD answers that read
// nothing, files that go away or change between requests, answers that end early
// looking incomplete, and the head fields of multipart and location-headed answers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/http.hpp"
#include "support/kivd_test.hpp"
#include "support/net.hpp"
#include "support/static_site.hpp"

namespace kiv::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::size_t NINE_MB = 9 * 1024 * 1024;
// Two ranges that make a multipart body of nearly 8 MB, short enough of the 9 MB file to be
// served as ranges.
constexpr std::string_view TWO_RANGES = "bytes=0-4000000,4000001-8000000";
// How far the daemon's resident memory may grow while it serves clients that never read: the
// chunks in flight, not the answers.
constexpr std::uint64_t MEMORY_BOUND = 6 * 1024 * 1024;

// Text of `size` bytes in lines of words of random letters: it compresses, but not even
// twofold, so that far more of a compressed answer is still to come than the sockets between
// the daemon and a client can hold.
std::string words(std::size_t size) {
  std::string out = noise(size, 99);
  for (std::size_t i = 0; i < size; ++i) {
    const auto byte = static_cast<unsigned char>(out[i]);
    out[i] = i % 64 == 63 ? '\n' : byte % 7 == 0 ? ' ' : static_cast<char>('a' + byte % 26);
  }
  return out;
}

std::vector<std::string> names_of(const Fields& fields) {
  std::vector<std::string> names;
  for (const auto& [name, value] : fields) names.push_back(name);
  return names;
}

// The values of the fields named `name`, whatever the case of the name.
std::vector<std::string> values_of(const Fields& fields, std::string_view name) {
  std::vector<std::string> values;
  for (const auto& [n, v] : fields) {
    if (n.size() == name.size() && std::ranges::equal(n, name, [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      values.push_back(v);
    }
  }
  return values;
}

// The environment of a daemon whose memory a test measures: the sanitizer then reuses freed
// memory at once rather than keeping it aside for a while, where it would count as resident,
// so that the measure is what the daemon holds and not how often it allocates.
EnvChanges measuring_memory() {
  EnvChanges env = SINGLE;
  const char* asan = std::getenv("ASAN_OPTIONS");
  env.emplace_back("ASAN_OPTIONS",
                   std::string(asan != nullptr ? asan : "") + ":quarantine_size_mb=0");
  return env;
}

// Every test here runs once under each gate: what a file costs and what its answers claim
// must not depend on which thread opens and reads it.
class StaticFileBoundsTest : public StaticSiteGatesTest {
 protected:
  std::uint64_t resident() const { return resident_bytes(kivd_->pid()).value_or(0); }

  // The largest growth of the daemon's resident memory over `before` seen within `limit`,
  // polling; it stops early once the growth passes the bound.
  std::uint64_t growth_within(std::uint64_t before, Millis limit) const {
    std::uint64_t most = 0;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline && most <= MEMORY_BOUND) {
      const std::uint64_t now = resident();
      if (now > before) most = std::max(most, now - before);
      std::this_thread::sleep_for(50ms);
    }
    return most;
  }
};

INSTANTIATE_TEST_SUITE_P(FileGates, StaticFileBoundsTest,
                         ::testing::Values(FileGate::Inline, FileGate::Pooled), gate_name);

// ---------------------------------------------------------------------------------------------
// Memory under clients that never read

TEST_P(StaticFileBoundsTest, MultipartAnswersToClientsThatNeverReadHoldNoWholeBody) {
  ASSERT_TRUE(serve("server { LISTEN; root ROOT; location / {} }", "", measuring_memory()));
  document("big", noise(NINE_MB));
  document("small.txt", "small");
  // The same kind of answer once, read in full, so that what a first answer sets up for good
  // is in the measure before.
  const HttpReply warm = fetch(url("/big"), FetchOptions{.headers = {"Range: bytes=0-9,20-29"}});
  ASSERT_EQ(warm.status, 206) << warm.error;

  const std::uint64_t before = resident();
  ASSERT_GT(before, 0u);
  std::vector<std::unique_ptr<RawConnection>> clients;
  for (int i = 0; i < 3; ++i) {
    // A small window, so that the kernel holds little of the answer for the client.
    clients.push_back(std::make_unique<RawConnection>(port_.port(), 4096));
    ASSERT_TRUE(clients.back()->connected());
    ASSERT_TRUE(clients.back()->send(
        "GET /big HTTP/1.1\r\nHost: a\r\nRange: " + std::string(TWO_RANGES) + "\r\n\r\n"));
  }
  const std::uint64_t growth = growth_within(before, 1500ms);
  EXPECT_LE(growth, MEMORY_BOUND) << "the daemon grew by " << growth / 1024
                                  << " KiB for three multipart answers nobody reads";
  // They are multipart answers under way, not refusals.
  for (const auto& client : clients) {
    std::string start;
    ASSERT_TRUE(client->receive(start, 5s));
    EXPECT_THAT(start, StartsWith("HTTP/1.1 206 "));
  }
  EXPECT_EQ(fetch(url("/small.txt")).body, "small");
}

TEST_P(StaticFileBoundsTest, StreamsOfAnHttp2ClientThatNeverReadsHoldNoWholeBody) {
  ASSERT_TRUE(serve("server { LISTEN_TLS; root ROOT; location / {} }", "", measuring_memory()));
  document("big", noise(NINE_MB));
  document("small.txt", "small");
  FetchOptions warm_options = tls(true);
  warm_options.headers = {"Range: bytes=0-9,20-29"};
  const HttpReply warm = fetch(tls_url("/big"), warm_options);
  ASSERT_EQ(warm.status, 206) << warm.error;

  // Whatever the answer, a stream may hold no more of it than its window lets through.
  for (const std::string& range :
       {std::string(TWO_RANGES), std::string("bytes=0-8000000"), std::string()}) {
    SCOPED_TRACE(range.empty() ? "the whole file" : range);
    const std::uint64_t before = resident();
    ASSERT_GT(before, 0u);
    // Twenty streams on one connection whose stream window is one byte: each answer is asked
    // for and can hardly move.
    std::vector<std::string> args = {"-n", "-w", "1", "-W", "16", "-m", "20"};
    if (!range.empty()) args.insert(args.end(), {"-H", "range: " + range});
    args.push_back("https://127.0.0.1:" + std::to_string(tls_port_.port()) + "/big");
    auto client = Process::start("/usr/bin/nghttp", SpawnOptions{.args = args});
    ASSERT_TRUE(client.has_value()) << client.error();
    const std::uint64_t growth = growth_within(before, 2000ms);
    EXPECT_LE(growth, MEMORY_BOUND)
        << "the daemon grew by " << growth / 1024 << " KiB for twenty streams nobody reads";
    // The client stalled on its window rather than ending: the streams were there to answer.
    EXPECT_FALSE((*client)->wait(0ms).has_value())
        << "the client ended: " << (*client)->output(Stream::Out) << (*client)->output(Stream::Err);
    (*client)->stop(SIGKILL, 5s);
  }
  EXPECT_EQ(fetch(tls_url("/small.txt"), tls(true)).body, "small");
}

// ---------------------------------------------------------------------------------------------
// Files that change between requests

TEST_P(StaticFileBoundsTest, AFileThatChangedIsAnsweredForAsItIsNow) {
  ASSERT_TRUE(serve(R"(
    server {
      LISTEN;
      root ROOT;
      error_log DIR/error.log;
      location / {}
      location /t/ { try_files $uri /fallback.txt; }
      location /marker { add_header X-Echo $uri; return 200; }
    })"));
  const std::string gone = document("gone.txt", "soon gone");
  const std::string became_dir = document("shape", "a file for now");
  const std::string tried = document("t/first.txt", "the first candidate");
  document("fallback.txt", "the fallback");

  for (const auto& [target, body] :
       std::vector<std::pair<std::string, std::string>>{{"/gone.txt", "soon gone"},
                                                        {"/shape", "a file for now"},
                                                        {"/t/first.txt", "the first candidate"}}) {
    const HttpReply r = fetch(url(target));
    ASSERT_EQ(r.status, 200) << target << ": " << r.error;
    EXPECT_EQ(r.body, body);
  }
  // A request refused after its lookup opened the file may leave it open until the next one.
  const auto refused = raw("POST", "/gone.txt", "Content-Length: 0\r\n");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 405);
  ASSERT_EQ(::unlink(gone.c_str()), 0);
  ASSERT_EQ(::unlink(became_dir.c_str()), 0);
  ASSERT_EQ(::mkdir(became_dir.c_str(), 0755), 0);
  ASSERT_EQ(::unlink(tried.c_str()), 0);

  // A file that is no more was not found: nothing forbids it, and nothing is wrong with the
  // server.
  const HttpReply missing = fetch(url("/gone.txt"));
  EXPECT_EQ(missing.status, 404) << missing.error;
  EXPECT_THAT(missing.body, Not(HasSubstr("soon gone")));
  // Nor is the deleted file kept open past the request that found it gone.
  EXPECT_TRUE(eventually([&] { return !holds_open(kivd_->pid(), gone, true); }, 2s))
      << "the deleted file is still open";

  const HttpReply directory = fetch(url("/shape"));
  EXPECT_EQ(directory.status, 301) << directory.error;
  EXPECT_EQ(directory.header("location"), url("/shape/"));

  const HttpReply fallback = fetch(url("/t/first.txt"));
  EXPECT_EQ(fallback.status, 200) << fallback.error;
  EXPECT_EQ(fallback.body, "the fallback");

  // The missing file left no line in the error log.
  expect_not_logged("gone.txt");
}

// ---------------------------------------------------------------------------------------------
// Filtered answers of a file cut short

// How a chunked HTTP/1.1 body ends: the last, empty chunk after the previous chunk's end.
constexpr std::string_view LAST_CHUNK = "\r\n0\r\n\r\n";

TEST_P(StaticFileBoundsTest, AFilteredFileCutWhileSentEndsWithoutTheLastChunk) {
  ASSERT_TRUE(serve(R"(
    server {
      LISTEN;
      LISTEN_TLS;
      root ROOT;
      location /z/ { gzip on; gzip_types text/plain; }
      location /s/ { sub_filter 'abc' 'ABC'; sub_filter_once off; }
    })"));
  constexpr std::size_t SIZE = 20 * 1024 * 1024;
  const std::string text = words(SIZE);
  struct Case {
    std::string path;
    std::vector<std::string> headers;
  };
  const std::vector<Case> cases = {
      {"z/cut.txt", {"Accept-Encoding: gzip"}},
      {"s/cut.html", {}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " over a raw HTTP/1.1 connection");
    const std::string path = document(c.path, text);
    RawConnection connection(port_.port(), 4096);
    ASSERT_TRUE(connection.connected());
    // A connection kept open: only the framing can tell where the answer ends.
    std::string request = "GET /" + c.path + " HTTP/1.1\r\nHost: a\r\n";
    for (const std::string& h : c.headers) request += h + "\r\n";
    ASSERT_TRUE(connection.send(request + "\r\n"));
    std::string stream;
    while (stream.find("\r\n\r\n") == std::string::npos) {
      ASSERT_TRUE(connection.receive(stream, 5s)) << stream;
    }
    const std::string head = stream.substr(0, stream.find("\r\n\r\n") + 2);
    ASSERT_THAT(head, StartsWith("HTTP/1.1 200 "));
    ASSERT_THAT(head, HasSubstr("\r\nTransfer-Encoding: chunked\r\n"));
    // A quarter of the file is left, while most of it is still to be read.
    ASSERT_EQ(::truncate(path.c_str(), SIZE / 4), 0);
    // To the end of the exchange: the connection closes, or (the fault) the last chunk comes
    // and the connection waits for the next request.
    while (!stream.ends_with(LAST_CHUNK) && connection.receive(stream, 10s)) {
    }
    EXPECT_FALSE(stream.ends_with(LAST_CHUNK))
        << "the answer ends as a complete one after " << stream.size() << " bytes";
    EXPECT_TRUE(connection.closed(2s)) << "the connection stays open after the cut answer";
  }

  // A client library takes such an answer for what it is, over HTTP/1.1 and HTTP/2.
  for (const Transport& t : transports()) {
    if (t.name == "HTTP/1.1 over TLS") continue;  // the same reads as HTTP/2 over TLS
    for (const Case& c : cases) {
      SCOPED_TRACE(t.name + " " + c.path);
      const std::string path = document(c.path, text);
      FetchOptions slow = t.options;
      slow.headers = c.headers;
      slow.max_receive_speed = 1024 * 1024;
      slow.receive_buffer_bytes = 16384;
      slow.timeout = 60s;
      HttpReply reply;
      std::thread client([&] { reply = fetch(t.url("/" + c.path), slow); });
      // Cut once the daemon has the file open for this answer and has begun sending it.
      EXPECT_TRUE(eventually([&] { return holds_open(kivd_->pid(), path); }));
      std::this_thread::sleep_for(300ms);
      // Cut shorter than over the raw connection, so that less is left to read slowly.
      ASSERT_EQ(::truncate(path.c_str(), SIZE / 8), 0);
      client.join();
      EXPECT_NE(reply.error, "") << "a cut answer taken as complete after " << reply.body.size()
                                 << " bytes with status " << reply.status;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// HEAD

TEST_P(StaticFileBoundsTest, HeadAnswersReadNothingOfTheFileAndMatchTheirGets) {
  ASSERT_TRUE(serve("server { LISTEN; root ROOT; location / {} }"));
  document("mid.bin", noise(200 * 1024, 3));
  document("big", noise(NINE_MB));
  document("warm.txt", "warm");
  const std::string two_ranges = "Range: " + std::string(TWO_RANGES) + "\r\n";
  // What a first request sets up (and reads: configuration of its own, libraries) is done
  // before the measure.
  ASSERT_TRUE(raw("GET", "/warm.txt").has_value());

  const std::uint64_t before = read_bytes(kivd_->pid()).value_or(0);
  ASSERT_GT(before, 0u);
  const auto head_whole = raw("HEAD", "/mid.bin");
  const auto head_parts = raw("HEAD", "/big", two_ranges);
  ASSERT_TRUE(head_whole && head_parts);
  const std::uint64_t read = read_bytes(kivd_->pid()).value_or(0) - before;
  EXPECT_LT(read, 64u * 1024) << "two HEAD answers read " << read << " bytes";
  EXPECT_EQ(head_whole->status, 200);
  EXPECT_EQ(head_parts->status, 206);
  EXPECT_EQ(head_whole->body, "");

  // A HEAD answer is the head of the GET answer: the same fields in the same order, with the
  // length of the body it leaves out. (A multipart answer has a boundary of its own each
  // time.)
  const auto normalised = [](const RawConnection::Response& r) {
    Fields fields = without(fields_of(r.head), "Date");
    for (auto& [name, value] : fields) {
      if (name == "Content-Type" && value.starts_with("multipart/byteranges; boundary=")) {
        value = "multipart/byteranges; boundary=(each its own)";
      }
    }
    return fields;
  };
  const auto get_whole = raw("GET", "/mid.bin");
  const auto get_parts = raw("GET", "/big", two_ranges);
  ASSERT_TRUE(get_whole && get_parts);
  EXPECT_EQ(get_whole->body.size(), 200u * 1024);
  EXPECT_THAT(normalised(*head_whole), ElementsAreArray(normalised(*get_whole)));
  EXPECT_THAT(normalised(*head_parts), ElementsAreArray(normalised(*get_parts)));
  EXPECT_EQ(values_of(fields_of(head_parts->head), "content-length"),
            std::vector<std::string>{std::to_string(get_parts->body.size())});
}

// ---------------------------------------------------------------------------------------------
// Head fields

TEST_P(StaticFileBoundsTest, AMultipartAnswerSendsItsLengthBeforeTheValidators) {
  ASSERT_TRUE(serve("server { LISTEN; root ROOT; location / {} }"));
  document("k.txt", std::string(1000, 'k'));
  const auto r = raw("GET", "/k.txt", "Range: bytes=0-0,2-3\r\n");
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->status, 206) << r->head;
  const Fields fields = without(without(fields_of(r->head), "Date"), "Connection");
  EXPECT_THAT(names_of(fields), ElementsAreArray({"Content-Type", "Server", "Content-Length",
                                                  "Last-Modified", "Etag"}))
      << r->head;
  ASSERT_FALSE(fields.empty());
  EXPECT_THAT(fields[0].second, StartsWith("multipart/byteranges; boundary="));
}

TEST_P(StaticFileBoundsTest, ValidatorsAndRangesTheLocationGivesAreSentOnce) {
  ASSERT_TRUE(serve(R"(
    server {
      LISTEN;
      root ROOT;
      location / { add_header etag '"fixed"'; add_header accept-ranges none; }
    })"));
  // One read whole, one streamed.
  document("small.bin", noise(1024, 5));
  document("large.bin", noise(300 * 1024, 7));
  struct Case {
    std::string target;
    std::string range;
    int status;
    bool whole;  // the whole file, with the location's accept-ranges
  };
  const std::vector<Case> cases = {
      {"/small.bin", "", 200, true},
      {"/large.bin", "", 200, true},
      {"/small.bin", "bytes=0-9", 206, false},
      {"/large.bin", "bytes=0-9", 206, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.range);
    const auto r = raw("GET", c.target, c.range.empty() ? "" : "Range: " + c.range + "\r\n");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status) << r->head;
    const Fields fields = fields_of(r->head);
    EXPECT_EQ(values_of(fields, "etag"), std::vector<std::string>{"\"fixed\""}) << r->head;
    if (c.whole) {
      EXPECT_EQ(values_of(fields, "accept-ranges"), std::vector<std::string>{"none"}) << r->head;
    } else {
      EXPECT_LE(values_of(fields, "accept-ranges").size(), 1u) << r->head;
    }
  }
}

}  // namespace
}  // namespace kiv::e2e
