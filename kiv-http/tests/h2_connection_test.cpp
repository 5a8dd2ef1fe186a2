#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kiv/http/h2/connection.hpp"

namespace kiv::http::h2 {
namespace {

using K = H2Error::Kind;
using namespace std::chrono_literals;
using Clock = ServerConnection::Clock;

// Frames as a client writes them.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

std::string frame(FrameType type, std::uint8_t flags, std::uint32_t stream,
                  std::string_view payload) {
  std::string f(9, '\0');
  write_frame_header(reinterpret_cast<std::uint8_t*>(f.data()),
                     static_cast<std::uint32_t>(payload.size()), type, flags, stream);
  f.append(payload);
  return f;
}

std::string setting(SettingId id, std::uint32_t v) {
  const auto n = static_cast<std::uint16_t>(id);
  return std::string{static_cast<char>(n >> 8), static_cast<char>(n)} + be32(v);
}

std::string settings(std::string_view entries = {}) {
  return frame(FrameType::Settings, 0, 0, entries);
}

// The preface and an empty SETTINGS: what every client opens with.
std::string hello() { return std::string(CLIENT_PREFACE) + settings(); }

std::string headers(std::uint32_t stream, std::string_view block, bool end_stream,
                    std::uint8_t more_flags = flag::END_HEADERS) {
  return frame(FrameType::Headers, more_flags | (end_stream ? flag::END_STREAM : 0), stream, block);
}

std::string continuation(std::uint32_t stream, std::string_view block, bool end_headers) {
  return frame(FrameType::Continuation, end_headers ? flag::END_HEADERS : 0, stream, block);
}

std::string data(std::uint32_t stream, std::string_view bytes, bool end_stream) {
  return frame(FrameType::Data, end_stream ? flag::END_STREAM : 0, stream, bytes);
}

std::string window_update(std::uint32_t stream, std::uint32_t increment) {
  return frame(FrameType::WindowUpdate, 0, stream, be32(increment));
}

std::string rst(std::uint32_t stream, ErrorCode code) {
  return frame(FrameType::RstStream, 0, stream, be32(static_cast<std::uint32_t>(code)));
}

std::string ping(std::string_view opaque = "12345678", bool ack = false) {
  return frame(FrameType::Ping, ack ? flag::ACK : 0, 0, opaque);
}

// Records what the machine reports; answers as told.
struct Recorder final : ServerEvents {
  std::vector<std::string> events;
  std::function<void(std::uint32_t, BlockKind, bool)> on_block;  // the user's answer
  bool on_header_block(std::uint32_t id, void* user, std::span<const std::uint8_t> block,
                       BlockKind kind, bool end) override {
    if (kind != BlockKind::Discard) check_user(id, user);  // a discarded block has no stream
    const std::string text(block.begin(), block.end());
    static constexpr const char* kinds[] = {"request", "trailers", "discard"};
    events.push_back("block " + std::to_string(id) + " " + kinds[static_cast<int>(kind)] + " " +
                     text + (end ? " end" : ""));
    if (on_block) on_block(id, kind, end);
    return text != "bad";
  }
  // A frame split across reads comes in pieces: with merge_data, the pieces of one stream's
  // body that follow each other are recorded as one.
  void on_data(std::uint32_t id, void* user, std::span<const std::uint8_t> d, bool end) override {
    check_user(id, user);
    const std::string head = "data " + std::to_string(id) + " ";
    const std::string bytes(d.begin(), d.end());
    if (merge_data && data_open && !events.empty() && events.back().starts_with(head)) {
      events.back() += bytes;
    } else {
      events.push_back(head + bytes);
    }
    data_open = !end && !d.empty();
    if (end) events.back() += " end";
  }
  bool merge_data = false;
  bool data_open = false;
  void on_stream_reset(std::uint32_t id, void* user, ErrorCode code, bool by_peer) override {
    check_user(id, user);
    events.push_back("reset " + std::to_string(id) + " " + std::string(error_code_name(code)) +
                     (by_peer ? " peer" : " local"));
  }
  void on_goaway(std::uint32_t last, ErrorCode code, std::span<const std::uint8_t>) override {
    events.push_back("goaway " + std::to_string(last) + " " + std::string(error_code_name(code)));
  }
  void on_window_open(std::uint32_t id, void* user) override {
    check_user(id, user);
    events.push_back("window " + std::to_string(id));
  }
  void on_stream_closed(std::uint32_t id, void* user) override {
    check_user(id, user);
    closed.push_back(id);
  }
  // Streams the user attached a record to (set_stream_user(id, &users[id])) get it back.
  void check_user(std::uint32_t id, void* user) {
    const auto it = users.find(id);
    EXPECT_EQ(user, it == users.end() ? nullptr : static_cast<void*>(&it->second)) << id;
  }
  std::map<std::uint32_t, int> users;
  std::vector<std::uint32_t> closed;  // on_stream_closed, in order
};

// One frame of the server's output, decoded for checks.
struct Out {
  FrameType type;
  std::uint8_t flags;
  std::uint32_t stream;
  std::uint32_t value;  // error code, increment, last stream id
  std::string payload;
};

std::vector<Out> drain(ServerConnection& c) {
  std::vector<Out> frames;
  OutputBytes taken;
  c.take_output(taken);
  std::span<const std::uint8_t> in = taken;
  while (in.size() >= FRAME_HEADER_BYTES) {
    const FrameHeader h = parse_frame_header(in.data());
    const auto p = in.subspan(FRAME_HEADER_BYTES, h.length);
    Out o{static_cast<FrameType>(h.type), h.flags, h.stream_id, 0, {p.begin(), p.end()}};
    if (o.type == FrameType::Goaway) o.value = (p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]);
    if (o.type == FrameType::RstStream || o.type == FrameType::WindowUpdate)
      o.value = p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3];
    if (o.type == FrameType::Goaway) o.payload = o.payload.substr(4, 4);
    frames.push_back(o);
    in = in.subspan(FRAME_HEADER_BYTES + h.length);
  }
  EXPECT_TRUE(in.empty());
  return frames;
}

std::uint32_t code_of(const Out& o) {
  const auto& p = o.payload;
  if (o.type == FrameType::Goaway)
    return static_cast<std::uint32_t>(
        static_cast<std::uint8_t>(p[0]) << 24 | static_cast<std::uint8_t>(p[1]) << 16 |
        static_cast<std::uint8_t>(p[2]) << 8 | static_cast<std::uint8_t>(p[3]));
  return o.value;
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

const Clock::time_point T0 = Clock::time_point{} + 1000s;

struct Fixture {
  explicit Fixture(const ServerOptions& o = {}) : c(rec, o) { drain(c); }
  Expected<void, H2Error> feed(std::string_view bytes, Clock::time_point at = T0) {
    return c.receive(as_bytes(bytes), at);
  }
  Recorder rec;
  ServerConnection c;
};

TEST(H2Connection, OpensWithItsSettingsAndTheConnectionWindow) {
  Recorder rec;
  ServerConnection c(rec);
  const auto out = drain(c);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].type, FrameType::Settings);
  EXPECT_EQ(out[0].payload, setting(SettingId::MaxConcurrentStreams, 128) +
                                setting(SettingId::InitialWindowSize, 1048576) +
                                setting(SettingId::MaxFrameSize, 16384) +
                                setting(SettingId::MaxHeaderListSize, 16384));
  EXPECT_EQ(out[1].type, FrameType::WindowUpdate);
  EXPECT_EQ(out[1].stream, 0u);
  EXPECT_EQ(out[1].value, 1048576u - 65535u);
}

// A client's conversation, and what the machine reports of it. Each script is fed whole and
// also cut at every byte: the same events come out either way.
TEST(H2Connection, ScriptsGiveTheSameEventsWholeOrCutAnywhere) {
  struct Case {
    const char* name;
    std::string script;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"request without body", hello() + headers(1, "GET /", true), {"block 1 request GET / end"}},
      {"request with body",
       hello() + headers(1, "POST", false) + data(1, "ab", false) + data(1, "cd", true),
       {"block 1 request POST", "data 1 abcd end"}},
      {"body then trailers",
       hello() + headers(1, "POST", false) + data(1, "ab", false) + headers(1, "trl", true),
       {"block 1 request POST", "data 1 ab", "block 1 trailers trl end"}},
      {"padded body in frames",
       hello() + headers(1, "POST", false) +
           frame(FrameType::Data, flag::PADDED, 1, std::string("\x02", 1) + "abcPP") +
           frame(FrameType::Data, flag::PADDED | flag::END_STREAM, 1,
                 std::string("\x04", 1) + "PPPP") +
           headers(3, "G", true),
       {"block 1 request POST", "data 1 abc end", "block 3 request G end"}},
      {"continuation",
       hello() + headers(3, "he", true, 0) + continuation(3, "ad", false) +
           continuation(3, "er", true),
       {"block 3 request header end"}},
      {"padded data and priority ignored",
       hello() + frame(FrameType::Priority, 0, 5, be32(1) + "\x20") + headers(1, "G", false) +
           frame(FrameType::Data, flag::PADDED | flag::END_STREAM, 1,
                 std::string("\x03", 1) + "xyPPP"),
       {"block 1 request G", "data 1 xy end"}},
      {"unknown frame and setting ignored",
       hello() + frame(static_cast<FrameType>(0x33), 0, 1, "??") +
           settings(setting(static_cast<SettingId>(0x77), 5)) + headers(1, "G", true),
       {"block 1 request G end"}},
      // The client's GOAWAY is about the streams this side would open: its own go on.
      {"client goaway, then a request",
       hello() + frame(FrameType::Goaway, 0, 0, be32(0) + be32(0)) + headers(1, "G", true),
       {"goaway 0 NO_ERROR", "block 1 request G end"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t cut = 0; cut <= c.script.size(); ++cut) {
      Fixture f;
      f.rec.merge_data = true;
      ASSERT_TRUE(f.feed(std::string_view(c.script).substr(0, cut)).has_value());
      ASSERT_TRUE(f.feed(std::string_view(c.script).substr(cut)).has_value()) << cut;
      ASSERT_EQ(f.rec.events, c.events) << "cut at " << cut;
    }
    Fixture g;  // and one byte at a time
    g.rec.merge_data = true;
    for (char ch : c.script) ASSERT_TRUE(g.feed(std::string_view(&ch, 1)).has_value());
    EXPECT_EQ(g.rec.events, c.events);
  }
}

TEST(H2Connection, AnswersAtOnceFromTheHeaderBlockAndTheStreamCloses) {
  Fixture f;
  const std::string body = "hello";
  f.rec.on_block = [&](std::uint32_t id, BlockKind kind, bool) {
    if (kind != BlockKind::Request) return;
    EXPECT_TRUE(f.c.send_headers(id, as_bytes("resp"), false));
    EXPECT_EQ(f.c.send_data(id, as_bytes(body), true), body.size());
  };
  ASSERT_TRUE(f.feed(hello() + headers(1, "GET", true) + headers(3, "GET", true)).has_value());
  EXPECT_EQ(f.c.open_streams(), 0u);
  const auto out = drain(f.c);
  // The SETTINGS ack, then each stream's HEADERS and DATA, all in one output.
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0].type, FrameType::Settings);
  EXPECT_EQ(out[1].type, FrameType::Headers);
  EXPECT_EQ(out[1].flags, flag::END_HEADERS);
  EXPECT_EQ(out[2].type, FrameType::Data);
  EXPECT_EQ(out[2].flags, flag::END_STREAM);
  EXPECT_EQ(out[2].payload, body);
  EXPECT_EQ(out[4].stream, 3u);
  // The stream is gone: nothing more may be sent on it.
  EXPECT_FALSE(f.c.send_headers(1, as_bytes("x"), true));
  EXPECT_EQ(f.c.send_data(1, as_bytes("x"), true), 0u);
}

// A large response is paused by the client's windows and resumed by its WINDOW_UPDATEs.
TEST(H2Connection, LargeResponseWaitsForTheWindows) {
  Fixture f;
  ASSERT_TRUE(f.feed(hello() + headers(1, "GET", true)).has_value());
  ASSERT_TRUE(f.c.send_headers(1, as_bytes("resp"), false));
  const std::string body(100000, 'b');
  std::size_t sent = f.c.send_data(1, as_bytes(body), true);
  EXPECT_EQ(sent, 65535u);  // the default windows
  EXPECT_EQ(f.c.send_window(1), 0u);
  auto out = drain(f.c);
  std::size_t frames = 0, bytes = 0;
  for (const Out& o : out) {
    if (o.type != FrameType::Data) continue;
    ++frames;
    bytes += o.payload.size();
    EXPECT_LE(o.payload.size(), 16384u);
    EXPECT_EQ(o.flags, 0);
  }
  EXPECT_EQ(frames, 4u);
  EXPECT_EQ(bytes, 65535u);

  // The stream's window alone does not free the connection's.
  ASSERT_TRUE(f.feed(window_update(1, 50000)).has_value());
  EXPECT_EQ(f.c.send_window(1), 0u);
  ASSERT_TRUE(f.feed(window_update(0, 20000)).has_value());
  EXPECT_EQ(f.c.send_window(1), 20000u);
  EXPECT_EQ(f.rec.events.back(), "window 0");
  sent += f.c.send_data(1, as_bytes(body).subspan(sent), true);
  EXPECT_EQ(sent, 65535u + 20000u);
  EXPECT_EQ(f.c.open_streams(), 1u);
  ASSERT_TRUE(f.feed(window_update(0, 100000)).has_value());
  sent += f.c.send_data(1, as_bytes(body).subspan(sent), true);
  EXPECT_EQ(sent, body.size());
  out = drain(f.c);
  EXPECT_EQ(out.back().flags, flag::END_STREAM);
  EXPECT_EQ(f.c.open_streams(), 0u);

  // A larger frame size from the client makes larger frames.
  Fixture g;
  ASSERT_TRUE(g.feed(hello() + settings(setting(SettingId::MaxFrameSize, 65536)) +
                     window_update(0, 1 << 20) + headers(1, "GET", true))
                  .has_value());
  drain(g.c);
  ASSERT_TRUE(g.c.send_headers(1, as_bytes("resp"), false));
  EXPECT_EQ(g.c.send_data(1, as_bytes(body), true), 65535u);
  out = drain(g.c);
  EXPECT_EQ(out.back().payload.size(), 65535u);
}

// A body read straight into the output: the room follows the windows and the frame size, what
// is committed is sent as one frame, and room given up leaves no trace.
TEST(H2Connection, DataWithoutACopy) {
  Fixture f;
  ASSERT_TRUE(f.feed(hello() + headers(1, "GET", true) + headers(3, "GET", true)).has_value());
  ASSERT_TRUE(f.c.send_headers(1, as_bytes("r"), false));
  drain(f.c);
  auto room = f.c.prepare_data(1, 100000);
  ASSERT_EQ(room.size(), 16384u);  // the client's frame size
  std::fill(room.begin(), room.begin() + 10, 'x');
  ASSERT_TRUE(f.c.commit_data(1, 10, false));
  EXPECT_EQ(f.c.send_window(1), 65535u - 10);
  // Given up: nothing is sent, the window is as it was.
  ASSERT_EQ(f.c.prepare_data(1, 5).size(), 5u);
  ASSERT_TRUE(f.c.commit_data(1, 0, false));
  // More than the room, or on another stream: refused, nothing sent.
  ASSERT_EQ(f.c.prepare_data(1, 5).size(), 5u);
  EXPECT_FALSE(f.c.commit_data(1, 6, true));
  ASSERT_EQ(f.c.prepare_data(1, 5).size(), 5u);
  EXPECT_FALSE(f.c.commit_data(3, 5, true));
  EXPECT_FALSE(f.c.commit_data(1, 5, true));  // nothing prepared any more
  room = f.c.prepare_data(1, 3);
  std::fill(room.begin(), room.end(), 'y');
  ASSERT_TRUE(f.c.commit_data(1, 3, true));
  EXPECT_EQ(f.c.open_streams(), 1u);
  auto out = drain(f.c);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].payload, "xxxxxxxxxx");
  EXPECT_EQ(out[0].flags, 0);
  EXPECT_EQ(out[1].payload, "yyy");
  EXPECT_EQ(out[1].flags, flag::END_STREAM);
  // An empty end; and no room where the window is shut.
  ASSERT_TRUE(f.c.send_headers(3, as_bytes("r"), false));
  ASSERT_TRUE(f.c.commit_data(3, 0, true));
  EXPECT_EQ(f.c.open_streams(), 0u);
  Fixture g;
  ASSERT_TRUE(
      g.feed(hello() + settings(setting(SettingId::InitialWindowSize, 0)) + headers(1, "GET", true))
          .has_value());
  EXPECT_TRUE(g.c.prepare_data(1, 100).empty());
}

// Several frames of one stream's body at once, for one read to fill: laid out as they are
// sent, and a commit of fewer bytes (a read that came up short) sends the frames it reaches,
// the last cut to its part.
TEST(H2Connection, SeveralDataFramesWithoutACopy) {
  struct Case {
    const char* name;
    std::size_t max;
    std::size_t rooms;
    std::vector<std::size_t> laid_out;  // the payload of each frame prepared
    std::size_t committed;
    bool end;
    std::vector<std::size_t> sent;  // the payload of each frame sent
  };
  const Case cases[] = {
      {"the window's worth in four frames",
       100000,
       8,
       {16384, 16384, 16384, 16383},
       65535,
       true,
       {16384, 16384, 16384, 16383}},
      {"as many frames as there are rooms",
       100000,
       2,
       {16384, 16384},
       32768,
       false,
       {16384, 16384}},
      {"a read that came up short", 40000, 4, {16384, 16384, 7232}, 20000, false, {16384, 3616}},
      {"ends where a frame begins", 40000, 4, {16384, 16384, 7232}, 16384, false, {16384}},
      {"given up", 40000, 4, {16384, 16384, 7232}, 0, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ASSERT_TRUE(f.feed(hello() + headers(1, "GET", true)).has_value());
    ASSERT_TRUE(f.c.send_headers(1, as_bytes("r"), false));
    drain(f.c);
    std::vector<std::span<std::uint8_t>> rooms(c.rooms);
    const std::size_t frames = f.c.prepare_data_frames(1, c.max, rooms);
    ASSERT_EQ(frames, c.laid_out.size());
    std::size_t at = 0;
    for (std::size_t i = 0; i < frames; ++i) {
      ASSERT_EQ(rooms[i].size(), c.laid_out[i]);
      for (auto& b : rooms[i]) b = static_cast<std::uint8_t>('a' + at++ % 26);
    }
    ASSERT_TRUE(f.c.commit_data(1, c.committed, c.end));
    EXPECT_EQ(f.c.open_streams(), c.end ? 0u : 1u);
    if (!c.end) {
      EXPECT_EQ(f.c.send_window(1), 65535u - c.committed);
    }
    const auto out = drain(f.c);
    ASSERT_EQ(out.size(), c.sent.size());
    std::string body;
    for (std::size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].type, FrameType::Data);
      EXPECT_EQ(out[i].payload.size(), c.sent[i]);
      EXPECT_EQ(out[i].flags, c.end && i + 1 == out.size() ? flag::END_STREAM : 0);
      body += out[i].payload;
    }
    for (std::size_t i = 0; i < body.size(); ++i)
      ASSERT_EQ(body[i], static_cast<char>('a' + i % 26)) << i;
  }
}

TEST(H2Connection, InitialWindowChangeMovesOpenStreams) {
  Fixture f;
  ASSERT_TRUE(f.feed(hello() + headers(1, "GET", true)).has_value());
  ASSERT_TRUE(f.feed(settings(setting(SettingId::InitialWindowSize, 100))).has_value());
  EXPECT_EQ(f.c.send_window(1), 100u);
  ASSERT_TRUE(f.c.send_headers(1, as_bytes("r"), false));
  EXPECT_EQ(f.c.send_data(1, as_bytes(std::string(300, 'x')), false), 100u);
  // Down below what was sent: the window goes negative and must be earned back.
  ASSERT_TRUE(f.feed(settings(setting(SettingId::InitialWindowSize, 50))).has_value());
  ASSERT_TRUE(f.feed(window_update(1, 40)).has_value());
  EXPECT_EQ(f.c.send_window(1), 0u);
  ASSERT_TRUE(f.feed(window_update(1, 20)).has_value());
  EXPECT_EQ(f.c.send_window(1), 10u);
  // A stream opened later starts from the new value.
  ASSERT_TRUE(f.feed(headers(3, "GET", true)).has_value());
  EXPECT_EQ(f.c.send_window(3), 50u);
}

// The client's windows open again as the user consumes the body, not before.
TEST(H2Connection, ReceiveWindowsOpenWhenTheUserConsumes) {
  ServerOptions o;
  o.initial_window_bytes = DEFAULT_WINDOW;
  Fixture f(o);
  const std::string chunk(10000, 'a');
  ASSERT_TRUE(f.feed(hello() + headers(1, "POST", false) + data(1, chunk, false) +
                     data(1, chunk, false) + data(1, chunk, false) + data(1, chunk, false))
                  .has_value());
  drain(f.c);
  f.c.consume(1, 30000);
  EXPECT_TRUE(drain(f.c).empty());  // under half of the window: no update yet
  f.c.consume(1, 3000);             // half of the window: announced
  auto out = drain(f.c);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].stream, 1u);
  EXPECT_EQ(out[0].value, 33000u);
  f.c.consume(1, 10);
  // Beyond the stream's window (58535 now): the stream is reset, the connection goes on.
  const std::string full(16000, 'a');
  ASSERT_TRUE(f.feed(data(1, full, false) + data(1, full, false) + data(1, full, false) +
                     data(1, std::string(10536, 'a'), false))
                  .has_value());
  EXPECT_EQ(f.rec.events.back(), "reset 1 FLOW_CONTROL_ERROR local");
  // Giving back more than was taken changes nothing.
  f.c.consume(1, 100000000);
  for (const Out& x : drain(f.c)) {
    if (x.type == FrameType::WindowUpdate) {
      EXPECT_LE(x.value, H2_CONNECTION_WINDOW_BYTES);
    }
  }
}

// Connection errors: each ends in GOAWAY with its code, and nothing is reported after it.
TEST(H2Connection, ProtocolErrors) {
  struct Case {
    const char* name;
    std::string script;
    K kind;
    bool answer = false;  // the user answers each request at once
  };
  const std::string ok = hello();
  const std::vector<Case> cases = {
      {"first frame not settings", std::string(CLIENT_PREFACE) + ping(), K::FirstFrameNotSettings},
      {"frame too large", ok + frame(FrameType::Data, 0, 1, std::string(16385, 'x')),
       K::FrameTooLarge},
      {"data on stream 0", ok + data(0, "x", false), K::StreamIdRequired},
      {"data on idle stream", ok + data(1, "x", false), K::IdleStream},
      {"headers on even stream", ok + headers(2, "G", true), K::BadStreamId},
      {"headers on a lower id skipped over", ok + headers(3, "G", true) + headers(1, "G", true),
       K::BadStreamId},
      {"headers on a lower id that ended",
       ok + headers(1, "G", true) + headers(3, "G", true) + headers(1, "G", true), K::BadStreamId,
       true},
      {"push promise", ok + frame(FrameType::PushPromise, 4, 1, be32(2)), K::PushPromise},
      {"settings ack with payload", ok + frame(FrameType::Settings, flag::ACK, 0, "123456"),
       K::BadFrameLength},
      {"enable push 2", ok + settings(setting(SettingId::EnablePush, 2)), K::BadSettingValue},
      {"initial window too large", ok + settings(setting(SettingId::InitialWindowSize, 1u << 31)),
       K::InitialWindowTooLarge},
      {"max frame size too small", ok + settings(setting(SettingId::MaxFrameSize, 100)),
       K::BadSettingValue},
      {"interrupted header block", ok + headers(1, "G", true, 0) + ping(), K::ExpectedContinuation},
      {"unknown frame inside a header block",
       ok + headers(1, "G", true, 0) + frame(static_cast<FrameType>(0x40), 0, 0, ""),
       K::ExpectedContinuation},
      {"continuation on another stream", ok + headers(1, "G", true, 0) + continuation(3, "x", true),
       K::UnexpectedContinuation},
      {"stray continuation", ok + continuation(1, "x", true), K::UnexpectedContinuation},
      {"window update of 0 on the connection", ok + window_update(0, 0), K::ZeroWindowIncrement},
      {"connection window overflow", ok + window_update(0, 0x7fffffff - 65535 + 1),
       K::ConnectionWindowOverflow},
      {"window overflow by settings",
       ok + headers(1, "G", true) + window_update(1, 0x7fffffff - 65535) +
           settings(setting(SettingId::InitialWindowSize, 65536)),
       K::InitialWindowTooLarge},
      {"window update on idle stream", ok + window_update(5, 1), K::IdleStream},
      {"zero increment on idle stream", ok + window_update(7, 0), K::IdleStream},
      {"bad rst length on idle stream", ok + frame(FrameType::RstStream, 0, 7, "123"),
       K::BadFrameLength},
      {"rst on idle stream", ok + rst(1, ErrorCode::Cancel), K::IdleStream},
      {"too much data for the connection",
       ok + settings() + headers(1, "P", false) + data(1, std::string(16384, 'x'), false) +
           [] {
             std::string s;
             for (int i = 3; i < 135; i += 2) {
               s += headers(static_cast<std::uint32_t>(i), "P", false);
               s += data(static_cast<std::uint32_t>(i), std::string(16384, 'x'), false);
             }
             return s;
           }(),
       K::ConnectionWindowExceeded},
      {"header block does not decode", ok + headers(1, "bad", true), K::Compression},
      {"discarded block does not decode either",
       ok + headers(1, be32(1) + "\x10" + "bad", true, flag::END_HEADERS | flag::PRIORITY),
       K::Compression},
      {"too many continuations",
       ok + headers(1, "G", true, 0) +
           [] {
             std::string s;
             for (int i = 0; i < 9; ++i) s += continuation(1, "x", false);
             return s;
           }(),
       K::TooManyContinuations},
      {"header block too large",
       ok + headers(1, std::string(16384, 'h'), true, 0) +
           continuation(1, std::string(16384, 'h'), false) +
           continuation(1, std::string(16384, 'h'), false) +
           continuation(1, std::string(16384, 'h'), false) + continuation(1, "h", true),
       K::HeaderBlockTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const K kind = c.kind;
    if (c.answer)
      f.rec.on_block = [&](std::uint32_t id, BlockKind, bool) {
        f.c.send_headers(id, as_bytes("r"), true);
      };
    auto r = f.feed(c.script);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), kind) << r.error().message();
    const auto out = drain(f.c);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back().type, FrameType::Goaway);
    EXPECT_EQ(code_of(out.back()), static_cast<std::uint32_t>(H2Error(kind).code()));
    EXPECT_TRUE(f.c.finished());
    // Later bytes change nothing and report nothing.
    const auto events = f.rec.events.size();
    auto again = f.feed(headers(99, "G", true));
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind(), kind);
    EXPECT_EQ(f.rec.events.size(), events);
    EXPECT_TRUE(drain(f.c).empty());
  }
}

TEST(H2Connection, BadPrefaceEndsWithoutAFrame) {
  for (std::string_view start : {"GET / HTTP/1.1\r\n\r\n", "PRI * HTTP/2.0\r\n\r\nXX"}) {
    SCOPED_TRACE(start);
    Fixture f;
    ASSERT_TRUE(f.c.receive({}, T0).has_value());  // a read of nothing changes nothing
    auto r = f.feed(start);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), K::BadPreface);
    EXPECT_TRUE(drain(f.c).empty());
  }
}

// Stream errors: the stream is reset with the code, the user told, the connection goes on.
TEST(H2Connection, StreamErrors) {
  struct Case {
    const char* name;
    std::string script;
    ErrorCode code;
    std::vector<std::string> events;
  };
  const std::string ok = hello();
  const std::vector<Case> cases = {
      {"data after the end",
       ok + headers(1, "G", true) + data(1, "x", false),
       ErrorCode::StreamClosed,
       {"block 1 request G end", "reset 1 STREAM_CLOSED local"}},
      {"headers after the end",
       ok + headers(1, "G", true) + headers(1, "H", true),
       ErrorCode::StreamClosed,
       {"block 1 request G end", "reset 1 STREAM_CLOSED local", "block 1 discard H end"}},
      {"trailers without the end",
       ok + headers(1, "G", false) + headers(1, "T", false),
       ErrorCode::ProtocolError,
       {"block 1 request G", "reset 1 PROTOCOL_ERROR local", "block 1 discard T"}},
      {"self-dependent request",
       ok + headers(1, be32(1) + "\x10" + "G", true, flag::END_HEADERS | flag::PRIORITY),
       ErrorCode::ProtocolError,
       {"block 1 discard G end"}},
      {"self-dependent priority",
       ok + headers(1, "G", false) + frame(FrameType::Priority, 0, 1, be32(1) + "\x10"),
       ErrorCode::ProtocolError,
       {"block 1 request G", "reset 1 PROTOCOL_ERROR local"}},
      {"zero increment on a stream",
       ok + headers(1, "G", false) + window_update(1, 0),
       ErrorCode::ProtocolError,
       {"block 1 request G", "reset 1 PROTOCOL_ERROR local"}},
      {"stream window overflow",
       ok + headers(1, "G", false) + window_update(1, 0x7fffffff),
       ErrorCode::FlowControlError,
       {"block 1 request G", "reset 1 FLOW_CONTROL_ERROR local"}},
      {"too much data for the stream",
       ok + headers(1, "G", false) + data(1, std::string(16000, 'x'), false) +
           data(1, std::string(16000, 'x'), false) + data(1, std::string(16000, 'x'), false) +
           data(1, std::string(16000, 'x'), false) + data(1, std::string(1536, 'x'), false),
       ErrorCode::FlowControlError,
       {"block 1 request G", "data 1 " + std::string(16000, 'x'),
        "data 1 " + std::string(16000, 'x'), "data 1 " + std::string(16000, 'x'),
        "data 1 " + std::string(16000, 'x'), "reset 1 FLOW_CONTROL_ERROR local"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions o;
    o.initial_window_bytes = DEFAULT_WINDOW;
    Fixture f(o);
    ASSERT_TRUE(f.feed(c.script).has_value());
    EXPECT_EQ(f.rec.events, c.events);
    bool found = false;
    for (const Out& out : drain(f.c)) {
      EXPECT_NE(out.type, FrameType::Goaway);
      if (out.type == FrameType::RstStream && out.stream == 1) {
        found = true;
        EXPECT_EQ(out.value, static_cast<std::uint32_t>(c.code));
      }
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(f.c.open_streams(), 0u);
    // The connection takes the next request.
    ASSERT_TRUE(f.feed(headers(101, "G", true)).has_value());
    EXPECT_EQ(f.rec.events.back(), "block 101 request G end");
  }
}

TEST(H2Connection, StreamsBeyondTheAnnouncedCountAreRefused) {
  Fixture f;
  std::string script = hello();
  for (std::uint32_t id = 1; id <= 2 * 129; id += 2) script += headers(id, "G", false);
  ASSERT_TRUE(f.feed(script).has_value());
  EXPECT_EQ(f.c.open_streams(), 128u);
  EXPECT_EQ(f.rec.events.back(), "block 257 discard G");
  auto out = drain(f.c);
  EXPECT_EQ(out.back().type, FrameType::RstStream);
  EXPECT_EQ(out.back().stream, 257u);
  EXPECT_EQ(out.back().value, static_cast<std::uint32_t>(ErrorCode::RefusedStream));
  // Once one ends, a new one is taken.
  ASSERT_TRUE(f.feed(rst(1, ErrorCode::Cancel) + headers(259, "G", true)).has_value());
  EXPECT_EQ(f.rec.events.back(), "block 259 request G end");
}

// DATA the client sent on a stream that has closed: the connection's window gets the bytes
// back either way, so that the other streams do not starve. On a stream this side reset a
// moment ago it is forgiven quietly; later (or on a stream that ended otherwise) the stream is
// answered STREAM_CLOSED, and the connection goes on.
TEST(H2Connection, LateDataOnAClosedStream) {
  struct Case {
    const char* name;
    std::string script;                           // after hello()
    std::function<void(ServerConnection&)> user;  // then the user's calls
    std::string late;
    Clock::duration after;
    bool answered;  // RST_STREAM STREAM_CLOSED for the late DATA
  };
  const std::string body(16000, 'x');
  const std::vector<Case> cases = {
      {"reset by us a moment ago", headers(1, "P", false) + data(1, "abc", false),
       [](ServerConnection& c) { c.reset_stream(1, ErrorCode::Cancel); }, data(1, body, false),
       500ms, false},
      {"reset by us long ago", headers(1, "P", false) + data(1, "abc", false),
       [](ServerConnection& c) { c.reset_stream(1, ErrorCode::Cancel); }, data(1, body, false),
       1500ms, true},
      {"reset by the client", headers(1, "P", false) + rst(1, ErrorCode::Cancel),
       [](ServerConnection&) {}, data(1, body, false), 0ms, true},
      {"ended by the client", headers(1, "P", false) + data(1, "", true),
       [](ServerConnection& c) { c.send_headers(1, as_bytes("r"), true); }, data(1, body, false),
       0ms, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions o;
    o.connection_window_bytes = 65535;
    Fixture f(o);
    ASSERT_TRUE(f.feed(hello() + c.script).has_value());
    c.user(f.c);
    drain(f.c);
    const auto events = f.rec.events.size();
    // More late DATA than the connection's window holds unless it is given back.
    for (int i = 0; i < 6; ++i) {
      auto r = f.feed(c.late, T0 + c.after);
      ASSERT_TRUE(r.has_value()) << i << ": " << r.error().message();
    }
    EXPECT_EQ(f.rec.events.size(), events);
    std::size_t resets = 0, credit = 0;
    for (const Out& out : drain(f.c)) {
      EXPECT_NE(out.type, FrameType::Goaway);
      if (out.type == FrameType::RstStream) {
        ++resets;
        EXPECT_EQ(out.value, static_cast<std::uint32_t>(ErrorCode::StreamClosed));
      }
      if (out.type == FrameType::WindowUpdate && out.stream == 0) credit += out.value;
    }
    EXPECT_EQ(resets, c.answered ? 1u : 0u);  // told once: it is a reset of ours from then on
    EXPECT_GE(credit, 2 * body.size());
  }

  // The memory of resets is bounded: the oldest is forgotten first.
  ServerOptions o;
  o.remembered_resets = 2;
  Fixture g(o);
  ASSERT_TRUE(
      g.feed(hello() + headers(1, "P", false) + headers(3, "P", false) + headers(5, "P", false))
          .has_value());
  for (std::uint32_t id : {1u, 3u, 5u}) EXPECT_TRUE(g.c.reset_stream(id, ErrorCode::Cancel));
  drain(g.c);
  ASSERT_TRUE(g.feed(data(5, "x", false) + data(3, "x", false)).has_value());
  EXPECT_TRUE(drain(g.c).empty());
  ASSERT_TRUE(g.feed(data(1, "x", false)).has_value());
  const auto out = drain(g.c);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].type, FrameType::RstStream);
  // Trailers on a stream reset a moment ago are decoded for the table and dropped.
  Fixture h;
  ASSERT_TRUE(h.feed(hello() + headers(1, "P", false)).has_value());
  h.c.reset_stream(1, ErrorCode::Cancel);
  ASSERT_TRUE(h.feed(headers(1, "trl", true), T0 + 500ms).has_value());
  EXPECT_EQ(h.rec.events.back(), "block 1 discard trl end");
}

// A response that completes while the request body is still coming ends the stream: the client
// is told with RST_STREAM NO_ERROR, its late body is dropped, and a drain can finish.
TEST(H2Connection, ResponseBeforeTheBodyEndsTheStream) {
  Fixture f;
  ASSERT_TRUE(f.feed(hello() + headers(1, "P", false) + data(1, "ab", false)).has_value());
  drain(f.c);
  ASSERT_TRUE(f.c.send_headers(1, as_bytes("r"), true));
  auto out = drain(f.c);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].type, FrameType::Headers);
  EXPECT_EQ(out[1].type, FrameType::RstStream);
  EXPECT_EQ(out[1].value, static_cast<std::uint32_t>(ErrorCode::NoError));
  EXPECT_EQ(f.c.open_streams(), 0u);
  const auto events = f.rec.events.size();
  ASSERT_TRUE(f.feed(data(1, "cd", true)).has_value());
  EXPECT_EQ(f.rec.events.size(), events);
  f.c.shutdown();
  f.c.finish_drain();
  EXPECT_TRUE(f.c.finished());
}

// Every GOAWAY names the last stream taken, and never more than an earlier one: streams
// refused (by the drain or by their count) are not counted.
TEST(H2Connection, GoawayNeverNamesAStreamRefused) {
  struct Case {
    const char* name;
    ServerOptions options;
    std::string script;  // after hello()
    bool drained;        // a drain ran to its end before the script
    std::uint32_t last;
  };
  ServerOptions one_stream;
  one_stream.max_concurrent_streams = 1;
  const std::vector<Case> cases = {
      {"refused after the drain", {}, headers(3, "G", true), true, 1},
      {"refused by the count", one_stream, headers(3, "G", false) + headers(5, "G", false), false,
       3},
      {"refused by the count after a drain", one_stream, headers(3, "G", false), true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.options);
    ASSERT_TRUE(
        f.feed(hello() + headers(1, "G", c.options.max_concurrent_streams != 1)).has_value());
    if (c.options.max_concurrent_streams == 1 && !c.drained) f.c.reset_stream(1, ErrorCode::Cancel);
    if (c.drained) {
      f.c.shutdown();
      f.c.finish_drain();
    }
    ASSERT_TRUE(f.feed(c.script).has_value());
    EXPECT_EQ(f.c.last_stream_id(), c.last);
    f.c.terminate(ErrorCode::InternalError);
    std::uint32_t previous = MAX_STREAM_ID;
    for (const Out& out : drain(f.c)) {
      if (out.type != FrameType::Goaway) continue;
      EXPECT_LE(out.value, previous);
      previous = out.value;
    }
    EXPECT_EQ(previous, c.last);
  }
}

// Limits that must not catch a client that behaves.
TEST(H2Connection, BusyClientsStayWithinTheLimits) {
  // The output handed to a write that is still in flight, while PINGs and requests keep
  // coming and are answered: the unread answers count from each hand-off, not from an output
  // that is never empty; the bytes handed over stay as they were.
  {
    Fixture f;
    ASSERT_TRUE(f.feed(hello() + window_update(0, MAX_WINDOW - DEFAULT_WINDOW)).has_value());
    drain(f.c);
    const std::vector<std::uint8_t> body(100, 'b');
    OutputBytes in_flight, spare;
    std::uint32_t id = 1;
    for (int i = 0; i < 1200; ++i, id += 2) {
      const OutputBytes copy = in_flight;
      const auto* at = in_flight.data();
      auto r = f.feed(ping() + headers(id, "G", true));
      if (!r) {
        ADD_FAILURE() << i << ": " << r.error().message();
        break;
      }
      f.c.send_headers(id, as_bytes("r"), false);
      f.c.send_data(id, body, true);
      ASSERT_EQ(in_flight.data(), at);
      ASSERT_EQ(in_flight, copy);
      // That write completed: its buffer is the spare of the next hand-off.
      std::swap(in_flight, spare);
      f.c.take_output(in_flight);
    }
  }
  // A client that gives back the connection's window for every DATA frame it read, after the
  // response ended.
  {
    Fixture f;
    ASSERT_TRUE(f.feed(hello() + headers(1, "G", true)).has_value());
    ASSERT_TRUE(f.c.send_headers(1, as_bytes("r"), false));
    const std::string body(1000, 'b');
    for (std::size_t at = 0; at < body.size(); ++at)
      f.c.send_data(1, as_bytes(body).subspan(at, 1), at + 1 == body.size());
    drain(f.c);
    std::string updates;
    for (std::size_t i = 0; i < body.size(); ++i) updates += window_update(0, 1);
    auto r = f.feed(updates);
    EXPECT_TRUE(r.has_value()) << r.error().message();
  }
  // The same for the stream's own window, after the stream closed with its last frame: the
  // credit it was owed is no flood, credit beyond it is.
  {
    Fixture f;
    ASSERT_TRUE(f.feed(hello() + headers(1, "G", true) + headers(3, "G", true)).has_value());
    ASSERT_TRUE(f.c.send_headers(1, as_bytes("r"), false));
    ASSERT_TRUE(f.c.send_headers(3, as_bytes("r"), false));
    const std::string body(1000, 'b');
    for (std::size_t at = 0; at < body.size(); ++at) {
      f.c.send_data(1, as_bytes(body).subspan(at, 1), at + 1 == body.size());
      f.c.send_data(3, as_bytes(body).subspan(at, 1), at + 1 == body.size());
    }
    drain(f.c);
    std::string updates;
    for (std::size_t i = 0; i < body.size(); ++i)
      updates += window_update(1, 1) + window_update(3, 1) + window_update(0, 2);
    auto r = f.feed(updates);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    std::string beyond;
    for (int i = 0; i < 600; ++i) beyond += window_update(1, 1);
    r = f.feed(beyond);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), K::FrameFlood);
  }
  // Resets at the rate allowed: the fraction of a token earned is kept for the next one.
  {
    ServerOptions o;
    o.reset_burst = 2;
    o.reset_rate_per_s = 100;  // one every 10 ms
    Fixture f(o);
    ASSERT_TRUE(f.feed(hello()).has_value());
    std::uint32_t id = 1;
    for (auto at : {0ms, 0ms, 15ms, 20ms, 30ms, 40ms}) {
      SCOPED_TRACE(at.count());
      auto r = f.feed(headers(id, "G", false) + rst(id, ErrorCode::Cancel), T0 + at);
      ASSERT_TRUE(r.has_value()) << r.error().message();
      id += 2;
    }
  }
}

// The user's reset counts among the resets for the client's faults; the one past the limit
// ends the connection, and says so.
TEST(H2Connection, UserResetCanEndTheConnection) {
  ServerOptions o;
  o.max_error_resets = 1;
  Fixture f(o);
  ASSERT_TRUE(f.feed(hello() + headers(1, "G", false) + headers(3, "G", false)).has_value());
  EXPECT_TRUE(f.c.reset_stream(1, ErrorCode::ProtocolError));
  EXPECT_FALSE(f.c.reset_stream(3, ErrorCode::ProtocolError));
  EXPECT_TRUE(f.c.closed());
  EXPECT_FALSE(f.c.reset_stream(3, ErrorCode::Cancel));
}

// Every stream the user was told of is closed exactly once, with the record the user attached,
// however it ends; a connection that ends closes the streams left.
TEST(H2Connection, EveryStreamTakenIsClosedOnceWithItsRecord) {
  struct Case {
    const char* name;
    std::string script;  // after hello() and requests on streams 1 and 3 (3 without its end)
    std::function<void(ServerConnection&)> user;
    std::vector<std::uint32_t> closed;
    bool connection_ends;
  };
  auto answer = [](std::uint32_t id) {
    return [id](ServerConnection& c) { EXPECT_TRUE(c.send_headers(id, as_bytes("r"), true)); };
  };
  const std::vector<Case> cases = {
      {"answered", "", answer(1), {1}, false},
      {"answered before the body ended", "", answer(3), {3}, false},
      {"body ended after the answer",
       "",
       [](ServerConnection& c) { c.send_headers(3, as_bytes("r"), false); },
       {},
       false},
      {"reset by the client", rst(3, ErrorCode::Cancel), {}, {3}, false},
      {"reset for a fault", headers(3, "T", false), {}, {3}, false},
      {"reset by the user",
       "",
       [](ServerConnection& c) { EXPECT_TRUE(c.reset_stream(1, ErrorCode::InternalError)); },
       {1},
       false},
      {"connection error", ping("1234567"), {}, {1, 3}, true},
      {"terminated",
       "",
       [](ServerConnection& c) { c.terminate(ErrorCode::NoError); },
       {1, 3},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.rec.on_block = [&](std::uint32_t id, BlockKind kind, bool) {
      if (kind == BlockKind::Request) {
        EXPECT_TRUE(f.c.set_stream_user(id, &f.rec.users[id]));
      }
    };
    ASSERT_TRUE(f.feed(hello() + headers(1, "G", true) + headers(3, "P", false)).has_value());
    (void)f.feed(c.script);
    if (c.user) c.user(f.c);
    std::vector<std::uint32_t> closed = f.rec.closed;
    std::sort(closed.begin(), closed.end());
    EXPECT_EQ(closed, c.closed);
    EXPECT_EQ(f.c.open_streams(), 2 - c.closed.size());
    EXPECT_EQ(f.c.closed(), c.connection_ends);
    EXPECT_EQ(f.c.draining(), c.connection_ends);
  }
}

// Options out of range are brought within it: what is announced is what is enforced.
TEST(H2Connection, OptionsOutOfRangeAreBroughtWithinIt) {
  struct Case {
    const char* name;
    ServerOptions options;
    std::uint32_t streams, window, frame_size, connection_window;
  };
  auto with = [](auto set) {
    ServerOptions o;
    set(o);
    return o;
  };
  const std::vector<Case> cases = {
      {"small frames and windows", with([](ServerOptions& o) {
         o.max_frame_bytes = 100;
         o.initial_window_bytes = 10;
         o.connection_window_bytes = 10;
       }),
       128, DEFAULT_WINDOW, MIN_MAX_FRAME_SIZE, DEFAULT_WINDOW},
      {"large frames and windows", with([](ServerOptions& o) {
         o.max_frame_bytes = 1u << 30;
         o.initial_window_bytes = 0xffffffff;
         o.connection_window_bytes = 0xffffffff;
       }),
       128, MAX_WINDOW, MAX_MAX_FRAME_SIZE, MAX_WINDOW},
      {"many streams", with([](ServerOptions& o) {
         o.max_concurrent_streams = 0xffffffff;
         o.remembered_resets = std::size_t{1} << 40;
       }),
       MAX_TRACKED_STREAMS, 1048576, MIN_MAX_FRAME_SIZE, 1048576},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    ServerConnection conn(rec, c.options);
    EXPECT_LT(conn.held_bytes(), 1u << 20);
    const auto out = drain(conn);
    ASSERT_GE(out.size(), 1u);
    EXPECT_EQ(out[0].payload, setting(SettingId::MaxConcurrentStreams, c.streams) +
                                  setting(SettingId::InitialWindowSize, c.window) +
                                  setting(SettingId::MaxFrameSize, c.frame_size) +
                                  setting(SettingId::MaxHeaderListSize, 16384));
    std::uint32_t connection_window = DEFAULT_WINDOW;
    if (out.size() > 1) connection_window += out[1].value;
    EXPECT_EQ(connection_window, c.connection_window);
  }
}

// What the machine holds stays bounded: a large header block or frame is let go once used,
// and send_data fills the output only up to its bound, however wide the client's windows.
TEST(H2Connection, BuffersStayBounded) {
  ServerOptions o;
  o.max_frame_bytes = 1 << 20;
  o.max_output_bytes = 100000;
  Fixture f(o);
  f.rec.merge_data = true;
  const std::size_t at_rest = f.c.held_bytes();
  std::string big = hello() +
                    settings(setting(SettingId::InitialWindowSize, MAX_WINDOW) +
                             setting(SettingId::MaxFrameSize, 1 << 20)) +
                    window_update(0, MAX_WINDOW - DEFAULT_WINDOW) +
                    headers(1, std::string(16000, 'h'), false, 0);
  for (int i = 0; i < 3; ++i) big += continuation(1, std::string(16000, 'h'), false);
  big += continuation(1, "h", true);
  big += data(1, std::string(500000, 'd'), true);
  // Cut in two pieces, so that the large DATA frame is held until it is whole.
  ASSERT_TRUE(f.feed(std::string_view(big).substr(0, big.size() - 1000)).has_value());
  // The DATA frame's body so far is passed on, not held until the frame is whole.
  EXPECT_LE(f.c.held_bytes(), at_rest + 2 * 32 * 1024);
  EXPECT_TRUE(f.rec.events.back() == "data 1 " + std::string(499000, 'd'));
  ASSERT_TRUE(f.feed(std::string_view(big).substr(big.size() - 1000)).has_value());
  EXPECT_TRUE(f.rec.events.back() == "data 1 " + std::string(500000, 'd') + " end");
  EXPECT_LE(f.c.held_bytes(), at_rest + 2 * 32 * 1024);

  ASSERT_TRUE(f.c.send_headers(1, as_bytes("r"), false));
  const std::string body(1 << 20, 'b');
  std::size_t sent = f.c.send_data(1, as_bytes(body), true);
  EXPECT_LT(sent, body.size());
  EXPECT_LE(f.c.output_bytes(), o.max_output_bytes + 200);
  EXPECT_EQ(f.c.send_window(1), 0u);  // until the output is taken
  OutputBytes taken;
  while (sent < body.size()) {
    f.c.take_output(taken);
    const std::size_t n = f.c.send_data(1, as_bytes(body).subspan(sent), true);
    ASSERT_GT(n, 0u);
    sent += n;
    EXPECT_LE(f.c.output_bytes(), o.max_output_bytes + 200);
  }
  EXPECT_EQ(f.c.open_streams(), 0u);
}

// Floods: each ends the connection with its error and ENHANCE_YOUR_CALM, with the output
// bounded while the client does not read.
TEST(H2Connection, Floods) {
  auto repeat = [](const std::string& s, int n) {
    std::string r;
    for (int i = 0; i < n; ++i) r += s;
    return r;
  };
  auto rapid_reset = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
      s += headers(static_cast<std::uint32_t>(2 * i + 1), "G", true);
      s += rst(static_cast<std::uint32_t>(2 * i + 1), ErrorCode::Cancel);
    }
    return s;
  };
  struct Case {
    const char* name;
    std::string script;
    K kind;
    ServerOptions options = {};
  };
  ServerOptions many_idle;
  many_idle.max_idle_frames = 1 << 20;
  ServerOptions few_error_resets;
  few_error_resets.max_error_resets = 5;
  const std::vector<Case> cases = {
      {"ping", repeat(ping(), 600), K::FrameFlood},
      {"settings", repeat(settings(), 600), K::FrameFlood},
      {"priority", repeat(frame(FrameType::Priority, 0, 1, be32(3) + "\x10"), 600), K::FrameFlood},
      {"empty data", headers(1, "P", false) + repeat(data(1, "", false), 600), K::FrameFlood},
      {"window update", repeat(window_update(0, 1), 600), K::FrameFlood},
      // Credit that returns nothing owed asks for work whether streams are open or not.
      {"connection window update with a stream open",
       headers(1, "P", false) + repeat(window_update(0, 1), 600), K::FrameFlood},
      {"stream window update", headers(1, "P", false) + repeat(window_update(1, 1), 600),
       K::FrameFlood},
      {"frames of an unknown type", repeat(frame(static_cast<FrameType>(0x42), 0, 0, ""), 600),
       K::FrameFlood},
      {"settings of many entries",
       settings(repeat(setting(SettingId::InitialWindowSize, 1000), 33)), K::TooManySettings},
      {"unread acknowledgements", repeat(ping(), 1200), K::UnreadControlFrames, many_idle},
      {"rapid reset", rapid_reset(1100), K::ResetFlood},
      {"protocol errors",
       repeat(headers(1, "G", true) + data(1, "x", false), 1) +
           [] {
             std::string s;
             for (std::uint32_t id = 3; id < 40; id += 2)
               s += headers(id, "G", true) + data(id, "x", false);
             return s;
           }(),
       K::TooManyErrorResets, few_error_resets},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.options);
    auto r = f.feed(hello() + c.script);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind);
    const auto bytes = f.c.output_bytes();
    const auto out = drain(f.c);
    EXPECT_EQ(out.back().type, FrameType::Goaway);
    EXPECT_EQ(code_of(out.back()), static_cast<std::uint32_t>(ErrorCode::EnhanceYourCalm));
    EXPECT_LT(bytes, 1200u * 17 + 200);  // at most the limit's answers and the GOAWAY
  }
}

TEST(H2Connection, FloodCountsStartAgainWhenAResponseCompletes) {
  Fixture f;
  f.rec.on_block = [&](std::uint32_t id, BlockKind kind, bool) {
    if (kind == BlockKind::Request) f.c.send_headers(id, as_bytes("r"), true);
  };
  ASSERT_TRUE(f.feed(hello()).has_value());
  for (std::uint32_t id = 1; id < 20; id += 2) {
    std::string script;
    for (int i = 0; i < 400; ++i) script += ping();
    script += headers(id, "G", true);
    ASSERT_TRUE(f.feed(script).has_value());
    drain(f.c);  // the client reads its answers
  }
  // A client's resets are allowed again as time passes.
  std::string resets;
  std::uint32_t id = 1;
  for (int i = 0; i < 1000; ++i, id += 2)
    resets += headers(id, "G", true) + rst(id, ErrorCode::Cancel);
  const std::string one_more = headers(id, "G", true) + rst(id, ErrorCode::Cancel);
  Fixture g;
  ASSERT_TRUE(g.feed(hello() + resets).has_value());
  auto r = g.feed(one_more, T0 + 10ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), K::ResetFlood);
  Fixture h;
  ASSERT_TRUE(h.feed(hello() + resets).has_value());
  ASSERT_TRUE(h.feed(one_more, T0 + 1s).has_value());
  // So are the client's faults that reset a stream: past the limit at once they end the
  // connection, the same faults spread over time do not.
  ServerOptions o;
  o.max_error_resets = 5;
  o.error_reset_rate_per_s = 1;
  const auto fault = [](std::uint32_t stream) {
    return headers(stream, "G", true) + data(stream, "x", false);  // DATA after the end
  };
  Fixture burst(o), spread(o);
  ASSERT_TRUE(burst.feed(hello()).has_value());
  ASSERT_TRUE(spread.feed(hello()).has_value());
  id = 1;
  for (int i = 0; i < 5; ++i, id += 2) {
    ASSERT_TRUE(burst.feed(fault(id)).has_value());
    ASSERT_TRUE(spread.feed(fault(id)).has_value());
  }
  r = burst.feed(fault(id));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), K::TooManyErrorResets);
  for (int i = 1; i <= 20; ++i, id += 2) {
    auto ok = spread.feed(fault(id), T0 + std::chrono::seconds(i));
    ASSERT_TRUE(ok.has_value()) << i << ": " << ok.error().message();
  }
}

TEST(H2Connection, PingAndSettingsAreAcknowledged) {
  Fixture f;
  ASSERT_TRUE(f.feed(hello() + ping("abcdefgh") + ping("zzzzzzzz", true)).has_value());
  const auto out = drain(f.c);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].type, FrameType::Settings);
  EXPECT_EQ(out[0].flags, flag::ACK);
  EXPECT_EQ(out[1].type, FrameType::Ping);
  EXPECT_EQ(out[1].flags, flag::ACK);
  EXPECT_EQ(out[1].payload, "abcdefgh");
}

// The drain: GOAWAY with the largest id and a PING; the PING's answer brings GOAWAY with the
// last stream taken; streams taken before it are served, later ones refused.
TEST(H2Connection, GracefulDrain) {
  Fixture f;
  ASSERT_TRUE(f.feed(hello() + headers(1, "G", false)).has_value());
  drain(f.c);
  f.c.shutdown();
  auto out = drain(f.c);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].type, FrameType::Goaway);
  EXPECT_EQ(out[0].value, MAX_STREAM_ID);
  EXPECT_EQ(out[1].type, FrameType::Ping);
  const std::string opaque = out[1].payload;
  // A request on its way before the client saw the notice is still taken.
  ASSERT_TRUE(f.feed(headers(3, "G", true)).has_value());
  EXPECT_EQ(f.rec.events.back(), "block 3 request G end");
  EXPECT_FALSE(f.c.finished());
  ASSERT_TRUE(f.feed(ping("other!!!", true)).has_value());  // not our PING
  EXPECT_TRUE(drain(f.c).empty());
  ASSERT_TRUE(f.feed(ping(opaque, true)).has_value());
  out = drain(f.c);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].type, FrameType::Goaway);
  EXPECT_EQ(out[0].value, 3u);
  EXPECT_EQ(code_of(out[0]), 0u);
  ASSERT_TRUE(f.feed(headers(5, "G", true)).has_value());
  EXPECT_EQ(f.rec.events.back(), "block 5 discard G end");
  out = drain(f.c);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].type, FrameType::RstStream);
  EXPECT_EQ(out[0].value, static_cast<std::uint32_t>(ErrorCode::RefusedStream));
  // The streams taken finish; then the connection is done.
  ASSERT_TRUE(f.c.send_headers(3, as_bytes("r"), true));
  ASSERT_TRUE(f.feed(data(1, "", true)).has_value());
  EXPECT_FALSE(f.c.finished());
  ASSERT_TRUE(f.c.send_headers(1, as_bytes("r"), true));
  EXPECT_TRUE(f.c.finished());

  // Without an answer to the PING, the user's patience ends the wait.
  Fixture g;
  ASSERT_TRUE(g.feed(hello() + headers(1, "G", true)).has_value());
  drain(g.c);
  g.c.shutdown();
  g.c.finish_drain();
  out = drain(g.c);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[2].type, FrameType::Goaway);
  EXPECT_EQ(out[2].value, 1u);
}

TEST(H2Connection, PeerResetIsReportedAndSendsNothing) {
  Fixture f;
  ASSERT_TRUE(f.feed(hello() + headers(1, "G", false) + rst(1, ErrorCode::Cancel)).has_value());
  EXPECT_EQ(f.rec.events.back(), "reset 1 CANCEL peer");
  EXPECT_EQ(f.c.open_streams(), 0u);
  const auto out = drain(f.c);
  ASSERT_EQ(out.size(), 1u);  // the SETTINGS ack only
  EXPECT_FALSE(f.c.send_headers(1, as_bytes("r"), true));
  // A reset of a stream already closed is harmless.
  ASSERT_TRUE(f.feed(rst(1, ErrorCode::Cancel)).has_value());
}

TEST(H2Connection, TerminateEndsWithTheUsersCode) {
  Fixture f;
  ASSERT_TRUE(f.feed(hello() + headers(5, "G", true)).has_value());
  drain(f.c);
  f.c.terminate(ErrorCode::NoError);
  const auto out = drain(f.c);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].type, FrameType::Goaway);
  EXPECT_EQ(out[0].value, 5u);
  EXPECT_TRUE(f.c.finished());
  EXPECT_FALSE(f.c.send_headers(5, as_bytes("r"), true));
  EXPECT_FALSE(f.feed(ping()).has_value());
}

// Stream records are reused: many streams over a connection's life never grow its table.
TEST(H2Connection, ManyStreamsOverTime) {
  Fixture f;
  f.rec.on_block = [&](std::uint32_t id, BlockKind kind, bool) {
    if (kind == BlockKind::Request) f.c.send_headers(id, as_bytes("r"), true);
  };
  ASSERT_TRUE(f.feed(hello()).has_value());
  std::string batch;
  for (std::uint32_t id = 1; id < 200001; id += 2) {
    batch += headers(id, "G", id % 4 == 1);
    if (id % 4 == 3) batch += data(id, "b", true);
    if (batch.size() > 60000) {
      ASSERT_TRUE(f.feed(batch).has_value());
      drain(f.c);
      batch.clear();
    }
  }
  ASSERT_TRUE(f.feed(batch).has_value());
  EXPECT_EQ(f.c.open_streams(), 0u);
  EXPECT_EQ(f.c.last_stream_id(), 199999u);
}

// Streams far apart share a slot of the table; one that outlives its neighbours, and its
// leaving, must not hide the others.
TEST(H2Connection, StreamsSharingASlotStayFound) {
  Fixture f;
  f.rec.on_block = [&](std::uint32_t id, BlockKind kind, bool end) {
    if (kind == BlockKind::Request && end) f.c.send_headers(id, as_bytes("r"), true);
  };
  std::string script = hello() + headers(1, "P", false) + headers(3, "P", false);
  for (std::uint32_t id = 5; id < 2048; id += 2) script += headers(id, "G", true);
  // 1025 and 2049 land where 1 and 3 are (or after them).
  script += headers(2049, "P", false) + headers(2051, "P", false) + headers(4097, "P", false);
  ASSERT_TRUE(f.feed(script).has_value());
  ASSERT_EQ(f.c.open_streams(), 5u);
  ASSERT_TRUE(f.feed(rst(1, ErrorCode::Cancel) + rst(3, ErrorCode::Cancel)).has_value());
  for (std::uint32_t id : {2049u, 2051u, 4097u}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(f.feed(data(id, "x", true)).has_value());
    EXPECT_EQ(f.rec.events.back(), "data " + std::to_string(id) + " x end");
  }
  EXPECT_EQ(f.c.open_streams(), 3u);
}

// The table of streams starts small and grows as streams open, moving every record: each
// stream open before a growth is found after it, whichever ids share a slot.
TEST(H2Connection, StreamsStayFoundAsTheTableGrows) {
  Fixture f;
  std::string script = hello();
  for (std::uint32_t id = 1; id < 2 * 128; id += 2) script += headers(id, "P", false);
  ASSERT_TRUE(f.feed(script).has_value());
  ASSERT_EQ(f.c.open_streams(), 128u);
  for (std::uint32_t id = 255; id >= 1; id -= 2) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(f.feed(data(id, "x", true)).has_value());
    EXPECT_EQ(f.rec.events.back(), "data " + std::to_string(id) + " x end");
    if (id == 1) break;
  }
  // Reset one by one, from the middle: the rest stay found.
  for (std::uint32_t id = 129; id < 2 * 128; id += 2)
    ASSERT_TRUE(f.feed(rst(id, ErrorCode::Cancel)).has_value());
  EXPECT_EQ(f.c.open_streams(), 64u);
  ASSERT_TRUE(f.feed(headers(1001, "P", false) + data(1001, "y", true)).has_value());
  EXPECT_EQ(f.rec.events.back(), "data 1001 y end");
}

}  // namespace
}  // namespace kiv::http::h2
