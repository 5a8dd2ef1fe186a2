// HTTP/2 clients that break the protocol or flood the daemon, over TLS: each connection error
// ends the connection with GOAWAY and its code, each stream error resets only its stream,
// floods end the connection without the daemon's memory growing with them, and the daemon
// keeps serving fresh connections afterwards.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/h2_client.hpp"
#include "support/h2_site.hpp"
#include "support/net.hpp"

namespace kiv::e2e {
namespace {

using h2::H2Client;

constexpr std::uint64_t MiB = 1024 * 1024;

// Growth of the serving process's resident memory that no flood may cause. Generous: the
// sanitizer build keeps freed memory in quarantine and pads every allocation. Measured: at
// most 2 MiB on the sanitizer build, 0.1 MiB on a release build. The oversized header block
// below decodes to 64 MB, which a daemon that gathered it would hold; for the other floods
// the bound is a guard against growth without end, their limit shows in the GOAWAY.
constexpr std::uint64_t FLOOD_GROWTH_BYTES = 64 * MiB;

// An open stream: a request whose body has not ended, to a location that waits for it.
std::string open_stream(H2Client& c, std::int32_t stream) {
  return c.request(stream, "POST", "/up/echo", false);
}

// The row's text as a test name.
std::string row_name(std::string what) {
  std::replace_if(
      what.begin(), what.end(), [](char ch) { return !std::isalnum(ch); }, '_');
  return what;
}

class H2AttackTest : public H2SiteTest {
 protected:
  void SetUp() override {
    H2SiteTest::SetUp();
    // A short header time-out, so that a header block that never ends is not waited for long.
    ASSERT_TRUE(start_h2("client_header_timeout 2s;\n  send_timeout 3s;"));
  }
};

// ---------------------------------------------------------------------------------------------
// Connection errors: the connection ends with GOAWAY and the code the protocol names.

struct ConnectionCase {
  std::string what;
  std::function<std::string(H2Client&)> bytes;  // sent after the preface and SETTINGS
  std::uint32_t code;
};

void PrintTo(const ConnectionCase& c, std::ostream* out) { *out << c.what; }

std::string oversized_headers(H2Client& c) {
  std::string block = c.block(
      {{":method", "GET"}, {":scheme", "https"}, {":authority", "localhost"}, {":path", "/small"}});
  block += h2::literal_block({{"x-pad", std::string(16384 - block.size(), 'p')}});
  return h2::frame(h2::HEADERS, h2::END_STREAM | h2::END_HEADERS, 1, block);
}

const std::vector<ConnectionCase> CONNECTION_CASES = {
    {"HEADERS on stream 0", [](H2Client& c) { return c.get(0, "/small"); }, h2::PROTOCOL_ERROR},
    {"HEADERS on an even stream", [](H2Client& c) { return c.get(2, "/small"); },
     h2::PROTOCOL_ERROR},
    {"HEADERS on a stream below one already opened",
     [](H2Client& c) {
       // In this order: the blocks share the compression state.
       std::string out = c.get(5, "/small");
       return out + c.get(3, "/small");
     },
     h2::PROTOCOL_ERROR},
    {"DATA on an idle stream", [](H2Client&) { return h2::data(7, "x", true); },
     h2::PROTOCOL_ERROR},
    {"DATA on stream 0", [](H2Client&) { return h2::data(0, "x", false); }, h2::PROTOCOL_ERROR},
    {"WINDOW_UPDATE of 0 on the connection", [](H2Client&) { return h2::window_update(0, 0); },
     h2::PROTOCOL_ERROR},
    {"the connection's window past 2^31-1",
     [](H2Client&) { return h2::window_update(0, 0x7fffffff); }, h2::FLOW_CONTROL_ERROR},
    {"an initial stream window past 2^31-1",
     [](H2Client&) {
       return h2::settings({{h2::INITIAL_WINDOW_SIZE, 0x80000000u}});
     },
     h2::FLOW_CONTROL_ERROR},
    {"SETTINGS_ENABLE_PUSH of 2",
     [](H2Client&) {
       return h2::settings({{h2::ENABLE_PUSH, 2}});
     },
     h2::PROTOCOL_ERROR},
    {"SETTINGS_MAX_FRAME_SIZE below 16384",
     [](H2Client&) {
       return h2::settings({{h2::MAX_FRAME_SIZE, 16383}});
     },
     h2::PROTOCOL_ERROR},
    {"a HEADERS frame larger than SETTINGS_MAX_FRAME_SIZE", oversized_headers,
     h2::FRAME_SIZE_ERROR},
    {"PING of 7 bytes", [](H2Client&) { return h2::frame(h2::PING, 0, 0, "1234567"); },
     h2::FRAME_SIZE_ERROR},
    {"SETTINGS whose length is no multiple of 6",
     [](H2Client&) { return h2::frame(h2::SETTINGS, 0, 0, std::string(7, '\0')); },
     h2::FRAME_SIZE_ERROR},
    {"SETTINGS ACK with a payload",
     [](H2Client&) { return h2::frame(h2::SETTINGS, h2::ACK, 0, std::string(6, '\0')); },
     h2::FRAME_SIZE_ERROR},
    {"WINDOW_UPDATE of 3 bytes",
     [](H2Client&) { return h2::frame(h2::WINDOW_UPDATE, 0, 0, std::string(3, '\1')); },
     h2::FRAME_SIZE_ERROR},
    {"RST_STREAM of 3 bytes",
     [](H2Client& c) {
       return open_stream(c, 1) + h2::frame(h2::RST_STREAM, 0, 1, std::string(3, '\0'));
     },
     h2::FRAME_SIZE_ERROR},
    {"PING on a stream", [](H2Client&) { return h2::frame(h2::PING, 0, 1, "12345678"); },
     h2::PROTOCOL_ERROR},
    {"SETTINGS on a stream", [](H2Client&) { return h2::frame(h2::SETTINGS, 0, 1, ""); },
     h2::PROTOCOL_ERROR},
    {"CONTINUATION with no HEADERS before it",
     [](H2Client&) {
       return h2::frame(h2::CONTINUATION, h2::END_HEADERS, 1, h2::literal_block({{"a", "b"}}));
     },
     h2::PROTOCOL_ERROR},
    {"another frame between HEADERS and its CONTINUATION",
     [](H2Client&) {
       return h2::frame(h2::HEADERS, h2::END_STREAM, 1,
                        h2::literal_block({{":method", "GET"}, {":scheme", "https"}})) +
              h2::ping() +
              h2::frame(h2::CONTINUATION, h2::END_HEADERS, 1,
                        h2::literal_block({{":path", "/small"}, {":authority", "localhost"}}));
     },
     h2::PROTOCOL_ERROR},
    {"CONTINUATION of another stream",
     [](H2Client&) {
       return h2::frame(h2::HEADERS, h2::END_STREAM, 1,
                        h2::literal_block({{":method", "GET"}, {":scheme", "https"}})) +
              h2::frame(h2::CONTINUATION, h2::END_HEADERS, 3,
                        h2::literal_block({{":path", "/small"}, {":authority", "localhost"}}));
     },
     h2::PROTOCOL_ERROR},
    {"a header block that names no table entry",
     // Index 0 is no entry; 70 is past the static table and the empty dynamic one.
     [](H2Client&) {
       return h2::frame(h2::HEADERS, h2::END_STREAM | h2::END_HEADERS, 1,
                        std::string("\x82\x87\x84") + h2::hpack_integer(70, 7, 0x80));
     },
     h2::COMPRESSION_ERROR},
};

class H2ConnectionErrorTest : public H2AttackTest,
                              public ::testing::WithParamInterface<ConnectionCase> {};

TEST_P(H2ConnectionErrorTest, EndsTheConnectionWithGoaway) {
  const ConnectionCase& c = GetParam();
  auto client = started();
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->send(c.bytes(*client)));
  const auto ending = client->until_end(5s);
  ASSERT_TRUE(ending.goaway.has_value()) << "no GOAWAY; closed: " << ending.closed;
  EXPECT_EQ(h2::error_name(*ending.goaway), h2::error_name(c.code));
  EXPECT_TRUE(ending.closed) << "the connection stayed open after its GOAWAY";
  EXPECT_TRUE(serves_fresh());
}

INSTANTIATE_TEST_SUITE_P(Rows, H2ConnectionErrorTest, ::testing::ValuesIn(CONNECTION_CASES),
                         [](const auto& info) { return row_name(info.param.what); });

// ---------------------------------------------------------------------------------------------
// Stream errors: only the stream is reset, with the code the protocol names; the connection
// goes on serving. Where the protocol lets a receiver treat the fault as a connection error
// too, a GOAWAY with the same code is taken instead.

struct StreamCase {
  std::string what;
  std::function<std::string(H2Client&)> bytes;  // they fault stream 1
  std::uint32_t code;
  bool connection_error_allowed = false;
  // Sent first, the response read before `bytes` go.
  std::function<std::string(H2Client&)> before = {};
};

void PrintTo(const StreamCase& c, std::ostream* out) { *out << c.what; }

const std::vector<StreamCase> STREAM_CASES = {
    {"WINDOW_UPDATE of 0 on an open stream",
     [](H2Client& c) { return open_stream(c, 1) + h2::window_update(1, 0); }, h2::PROTOCOL_ERROR,
     false},
    {"a stream's window past 2^31-1",
     [](H2Client& c) { return open_stream(c, 1) + h2::window_update(1, 0x7fffffff); },
     h2::FLOW_CONTROL_ERROR},
    {"DATA after the client ended the stream, while it is answered",
     [](H2Client& c) {
       return c.get(1, "/up/slow?delay=1500&text=late") + h2::data(1, "more", true);
     },
     h2::STREAM_CLOSED, true},
    {"DATA after the client reset the stream",
     [](H2Client& c) {
       return open_stream(c, 1) + h2::rst_stream(1, h2::CANCEL) + h2::data(1, "more", true);
     },
     h2::STREAM_CLOSED, true},
    {"DATA on a stream answered and closed", [](H2Client&) { return h2::data(1, "more", true); },
     h2::STREAM_CLOSED, true, [](H2Client& c) { return c.get(1, "/small"); }},
    {"an upper-case field name",
     [](H2Client& c) {
       return c.get(1, "/small", {{"X-Upper", "1"}});
     },
     h2::PROTOCOL_ERROR},
    {"a request without :path",
     [](H2Client& c) {
       return h2::frame(
           h2::HEADERS, h2::END_STREAM | h2::END_HEADERS, 1,
           c.block({{":method", "GET"}, {":scheme", "https"}, {":authority", "localhost"}}));
     },
     h2::PROTOCOL_ERROR},
    {"a connection-specific field",
     [](H2Client& c) {
       return c.get(1, "/small", {{"connection", "keep-alive"}});
     },
     h2::PROTOCOL_ERROR},
    {"DATA longer than the content-length",
     [](H2Client& c) {
       return c.request(1, "POST", "/up/echo", false, {{"content-length", "3"}}) +
              h2::data(1, "12345", true);
     },
     h2::PROTOCOL_ERROR},
};

class H2StreamErrorTest : public H2AttackTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(H2StreamErrorTest, ResetsTheStreamAndTheConnectionGoesOn) {
  const StreamCase& c = GetParam();
  auto client = started();
  ASSERT_NE(client, nullptr);
  if (c.before) {
    ASSERT_TRUE(client->send(c.before(*client)));
    ASSERT_TRUE(client->answer(1).complete);
  }
  ASSERT_TRUE(client->send(c.bytes(*client)));
  std::vector<h2::Frame> seen;
  const auto reset = client->reset_of(1, 5s, &seen);
  std::string frames;
  for (const auto& f : seen) frames += " " + f.describe() + ",";
  SCOPED_TRACE("frames before:" + frames);
  if (!reset) {
    const auto goaway =
        std::find_if(seen.begin(), seen.end(), [](const auto& f) { return f.type == h2::GOAWAY; });
    ASSERT_TRUE(goaway != seen.end()) << "neither RST_STREAM nor GOAWAY came";
    EXPECT_TRUE(c.connection_error_allowed) << goaway->describe() << " where a reset was due";
    EXPECT_EQ(h2::error_name(goaway->error_code()), h2::error_name(c.code));
    EXPECT_TRUE(serves_fresh());
    return;
  }
  EXPECT_EQ(h2::error_name(*reset), h2::error_name(c.code));
  // The connection goes on: a new stream on it is answered.
  ASSERT_TRUE(client->send(client->get(11, "/small")));
  const auto answer = client->answer(11);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "small\n");
  EXPECT_TRUE(serves_fresh());
}

INSTANTIATE_TEST_SUITE_P(Rows, H2StreamErrorTest, ::testing::ValuesIn(STREAM_CASES),
                         [](const auto& info) { return row_name(info.param.what); });

// ---------------------------------------------------------------------------------------------

TEST_F(H2AttackTest, ABadPrefaceEndsTheConnectionUnanswered) {
  struct Case {
    std::string what;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"an HTTP/1.1 request", "GET /small HTTP/1.1\r\nHost: localhost\r\n\r\n"},
      {"a preface with the wrong ending", "PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n" + h2::settings({})},
      {"a preface followed by no SETTINGS",
       std::string(h2::PREFACE) + h2::ping() + h2::settings({})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto client = connect();
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client->send(c.bytes));
    const auto ending = client->until_end(5s);
    EXPECT_TRUE(ending.closed);
    // The server may say why before it closes, never anything else.
    if (ending.goaway) {
      EXPECT_EQ(h2::error_name(*ending.goaway), "PROTOCOL_ERROR");
    }
    for (const auto& f : ending.frames) {
      EXPECT_NE(f.type, h2::HEADERS) << "a request was answered";
    }
  }
  // HTTP/2 is had only through ALPN on a TLS listener: a client that starts it with prior
  // knowledge on the plain port gets no answer.
  {
    SCOPED_TRACE("the preface on the plain port");
    RawConnection plain(port_.port());
    ASSERT_TRUE(plain.send(std::string(h2::PREFACE) + h2::settings({})));
    EXPECT_TRUE(plain.closed(5s));
  }
  EXPECT_TRUE(serves_fresh());
}

// ---------------------------------------------------------------------------------------------
// Floods: the connection ends (GOAWAY ENHANCE_YOUR_CALM), the memory of the process that
// serves does not grow with the flood, and fresh connections are served.

struct FloodCase {
  std::string what;
  // The flood, made for a started client: sent in one go, without reading.
  std::function<std::string(H2Client&)> bytes;
};

void PrintTo(const FloodCase& c, std::ostream* out) { *out << c.what; }

std::string repeated(const std::string& one, std::size_t times) {
  std::string out;
  out.reserve(one.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += one;
  return out;
}

const std::vector<FloodCase> FLOOD_CASES = {
    {"streams opened and reset at once",
     [](H2Client& c) {
       std::string out;
       for (std::int32_t id = 1; id < 2 * 3000; id += 2) {
         out += c.get(id, "/small") + h2::rst_stream(id, h2::CANCEL);
       }
       return out;
     }},
    {"SETTINGS",
     [](H2Client&) {
       return repeated(h2::settings({{h2::ENABLE_PUSH, 0}}), 50000);
     }},
    {"PING", [](H2Client&) { return repeated(h2::ping(), 50000); }},
    {"empty DATA on an open stream",
     [](H2Client& c) { return open_stream(c, 1) + repeated(h2::data(1, "", false), 50000); }},
    {"PRIORITY on idle streams",
     [](H2Client&) {
       std::string out;
       for (std::int32_t id = 1; id < 2 * 50000; id += 2) {
         std::string p;
         h2::put32(p, 0);
         p.push_back(15);
         out += h2::frame(h2::PRIORITY, 0, id, p);
       }
       return out;
     }},
    {"CONTINUATION frames of one header block",
     [](H2Client&) {
       std::string out = h2::frame(h2::HEADERS, h2::END_STREAM, 1,
                                   h2::literal_block({{":method", "GET"}, {":scheme", "https"}}));
       // Frames that carry nothing, so that no header-list limit ends them: only a limit on
       // the frames does.
       return out + repeated(h2::frame(h2::CONTINUATION, 0, 1, ""), 50000);
     }},
};

class H2FloodTest : public H2AttackTest, public ::testing::WithParamInterface<FloodCase> {};

TEST_P(H2FloodTest, EndsTheConnectionWithinBoundedMemory) {
  const FloodCase& c = GetParam();
  ASSERT_TRUE(serves_fresh());  // warm-up: the serving thread's first connection is behind it
  auto client = started();
  ASSERT_NE(client, nullptr);
  const std::string flood = c.bytes(*client);
  const std::uint64_t baseline = resident();
  PeakResident peak(serving_pid_);
  // The daemon may stop reading once it has seen enough: what it did not take is not sent.
  client->send(flood, 5s);
  const auto ending = client->until_end(5s);
  const std::uint64_t highest = peak.finish();
  RecordProperty("growth_kib",
                 std::to_string(highest > baseline ? (highest - baseline) / 1024 : 0));
  EXPECT_TRUE(ending.closed) << "the connection stayed open";
  ASSERT_TRUE(ending.goaway.has_value()) << "no GOAWAY";
  EXPECT_EQ(h2::error_name(*ending.goaway), "ENHANCE_YOUR_CALM");
  EXPECT_LT(highest, baseline + FLOOD_GROWTH_BYTES)
      << "grew by " << (highest - baseline) / MiB << " MiB";
  EXPECT_TRUE(serves_fresh());
}

INSTANTIATE_TEST_SUITE_P(Rows, H2FloodTest, ::testing::ValuesIn(FLOOD_CASES),
                         [](const auto& info) { return row_name(info.param.what); });

// Clients cancel streams all the time (a page left, a download stopped): a handful of streams
// opened and reset is no flood, and the connection goes on serving.
TEST_F(H2AttackTest, AFewStreamsResetAtOnceAreNoFlood) {
  auto client = started();
  ASSERT_NE(client, nullptr);
  std::string burst;
  for (std::int32_t id = 1; id < 2 * 10; id += 2) {
    burst += client->get(id, "/up/cancelled?delay=200") + h2::rst_stream(id, h2::CANCEL);
  }
  ASSERT_TRUE(client->send(burst));
  ASSERT_TRUE(client->send(client->get(101, "/small")));
  const auto answer = client->answer(101);
  EXPECT_EQ(answer.status, 200);
  EXPECT_FALSE(answer.goaway.has_value()) << h2::error_name(*answer.goaway);
}

// A WINDOW_UPDATE flood asks for nothing to be sent: the daemon may end the connection for it
// or go on serving it, but its memory does not grow with it.
TEST_F(H2AttackTest, AWindowUpdateFloodHoldsNoMemory) {
  ASSERT_TRUE(serves_fresh());
  auto client = started({{h2::INITIAL_WINDOW_SIZE, 65535}}, 0);
  ASSERT_NE(client, nullptr);
  std::string flood = repeated(h2::window_update(0, 1), 100000);
  const std::uint64_t baseline = resident();
  PeakResident peak(serving_pid_);
  client->send(flood, 5s);
  client->send(client->get(1, "/small"), 5s);
  const auto answer = client->answer(1, 5s);
  const std::uint64_t highest = peak.finish();
  RecordProperty("growth_kib",
                 std::to_string(highest > baseline ? (highest - baseline) / 1024 : 0));
  if (answer.status == 0) {
    // Ended for it: as a flood.
    ASSERT_TRUE(answer.goaway.has_value());
    EXPECT_EQ(h2::error_name(*answer.goaway), "ENHANCE_YOUR_CALM");
  } else {
    EXPECT_EQ(answer.status, 200);
    EXPECT_TRUE(answer.complete);
  }
  EXPECT_LT(highest, baseline + FLOOD_GROWTH_BYTES)
      << "grew by " << (highest - baseline) / MiB << " MiB";
  EXPECT_TRUE(serves_fresh());
}

// A header block whose fields refer to one large entry of the dynamic table again and again:
// a few kilobytes that decode to megabytes. The request is refused (431, or its stream or
// connection ended) without the decoded list ever being held.
TEST_F(H2AttackTest, AHeaderBlockThatDecodesFarPastTheLimitIsRefused) {
  ASSERT_TRUE(serves_fresh());
  auto client = started();
  ASSERT_NE(client, nullptr);
  // Static entries 2 (:method GET), 7 (:scheme https) and 4 (:path /); a literal :authority;
  // then a 4000-byte field added to the dynamic table (index 62) and referred to 16000 times
  // across a HEADERS frame and CONTINUATIONs: 64 MB of fields.
  std::string block = "\x82\x87\x84";
  block += h2::literal_block({{":authority", "localhost"}});
  block.push_back('\x40');
  block += h2::hpack_integer(5, 7, 0) + "x-big";
  block += h2::hpack_integer(4000, 7, 0) + std::string(4000, 'b');
  std::string refs(16000, '\xbe');  // indexed field 62
  std::string frames = h2::frame(h2::HEADERS, h2::END_STREAM, 1, block);
  for (std::size_t at = 0; at < refs.size(); at += 8000) {
    const bool last = at + 8000 >= refs.size();
    frames += h2::frame(h2::CONTINUATION, last ? h2::END_HEADERS : 0, 1, refs.substr(at, 8000));
  }
  const std::uint64_t baseline = resident();
  PeakResident peak(serving_pid_);
  client->send(frames, 5s);
  const auto answer = client->answer(1, 5s);
  const std::uint64_t highest = peak.finish();
  RecordProperty("growth_kib",
                 std::to_string(highest > baseline ? (highest - baseline) / 1024 : 0));
  if (answer.status != 0) {
    EXPECT_EQ(answer.status, 431);
  } else if (answer.reset) {
    EXPECT_NE(*answer.reset, h2::NO_ERROR);
  } else {
    ASSERT_TRUE(answer.goaway.has_value()) << "neither an answer nor an error";
    EXPECT_NE(*answer.goaway, h2::NO_ERROR);
  }
  EXPECT_LT(highest, baseline + FLOOD_GROWTH_BYTES)
      << "grew by " << (highest - baseline) / MiB << " MiB";
  EXPECT_TRUE(serves_fresh());
}

// A header list just past the limit, in plain fields: the request is answered 431 and the
// connection serves on; one just within it is served.
TEST_F(H2AttackTest, AHeaderListPastTheLimitIsAnswered431) {
  struct Case {
    std::string what;
    std::size_t value_bytes;
    int status;
  };
  // Each field counts its name, its value and 32 bytes.
  const std::vector<Case> cases = {
      {"within the limit", 8000, 200},
      {"past the limit", 17000, 431},
  };
  auto client = started();
  ASSERT_NE(client, nullptr);
  std::int32_t stream = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Split across a HEADERS frame and CONTINUATIONs, as a client must for a block this size.
    const std::string block =
        h2::literal_block({{":method", "GET"},
                           {":scheme", "https"},
                           {":authority", "localhost"},
                           {":path", "/small"},
                           {"x-a", std::string(c.value_bytes / 2, 'a')},
                           {"x-b", std::string(c.value_bytes - c.value_bytes / 2, 'b')}});
    std::string frames;
    for (std::size_t at = 0; at < block.size(); at += 4096) {
      const bool first = at == 0;
      const bool last = at + 4096 >= block.size();
      const auto flags =
          static_cast<std::uint8_t>((first ? h2::END_STREAM : 0) | (last ? h2::END_HEADERS : 0));
      frames +=
          h2::frame(first ? h2::HEADERS : h2::CONTINUATION, flags, stream, block.substr(at, 4096));
    }
    ASSERT_TRUE(client->send(frames));
    const auto answer = client->answer(stream);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_TRUE(answer.complete);
    stream += 2;
  }
}

// A header block that never ends holds no stream open for ever: the header time-out ends the
// connection.
TEST_F(H2AttackTest, AHeaderBlockThatNeverEndsIsNotWaitedForLong) {
  auto client = started();
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(
      client->send(h2::frame(h2::HEADERS, h2::END_STREAM, 1,
                             h2::literal_block({{":method", "GET"}, {":scheme", "https"}})) +
                   h2::frame(h2::CONTINUATION, 0, 1, h2::literal_block({{":path", "/small"}}))));
  // client_header_timeout is 2 s.
  const auto ending = client->until_end(8s);
  EXPECT_TRUE(ending.closed) << "the connection still waits for the block's end";
  EXPECT_TRUE(serves_fresh());
}

// Streams of proxied bodies that trickle in (chunked or until close, a little at a time) are
// reset by the client while their bodies wait on the upstream, some while their last piece is
// still held: each stream's wait for its next piece ends at once, the relays stop, nothing
// leaks, and the connection goes on to serve a large proxied body whole.
TEST_F(H2AttackTest, StreamsResetWhileTheirBodiesWaitOnTheUpstream) {
  auto client = started();
  ASSERT_NE(client, nullptr);
  constexpr std::int32_t LAST = 2 * 12;
  std::string requests;
  for (std::int32_t id = 1; id < LAST; id += 2) {
    requests += client->get(
        id, "/up/trickle?frame=" + std::string(id % 4 == 1 ? "chunked" : "close") +
                "&chunk=" + std::to_string(50 + id) + "&gap=30&body=40000");
  }
  ASSERT_TRUE(client->send(requests));
  std::map<std::int32_t, std::size_t> data;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (data.size() < LAST / 2 && std::chrono::steady_clock::now() < deadline) {
    auto f = client->next(2s);
    ASSERT_TRUE(f.has_value());
    if (f->type == h2::DATA) data[f->stream] += f->payload.size();
  }
  ASSERT_EQ(data.size(), static_cast<std::size_t>(LAST / 2));
  std::string resets;
  for (std::int32_t id = 1; id < LAST; id += 2) resets += h2::rst_stream(id, h2::CANCEL);
  ASSERT_TRUE(client->send(resets));
  ASSERT_TRUE(client->send(client->get(101, "/up/after?frame=chunked&chunk=70001&body=300000")));
  const auto answer = client->answer(101);
  EXPECT_EQ(answer.status, 200);
  EXPECT_TRUE(answer.complete);
  ASSERT_EQ(answer.body.size(), 300000u);
  for (std::size_t i = 0; i < answer.body.size(); ++i) {
    ASSERT_EQ(static_cast<unsigned char>(answer.body[i]), i % 251) << "at " << i;
  }
  EXPECT_FALSE(answer.goaway.has_value());
  EXPECT_TRUE(serves_fresh());
}

}  // namespace
}  // namespace kiv::e2e
