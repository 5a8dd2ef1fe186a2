/*
 * Checks the HTTP/2 frame layer from both sides: raw bytes go through the parser against tables of
 * expected results, and frames made by the writers are parsed back. Most expectations are rows of
 * a table local to one test, and a loop feeds each row to a single call, so a new rule usually
 * means a new row. Strings of raw bytes serve as payloads, built by small helpers that keep zero
 * bytes. The writer tests append to one output buffer and walk it with a shared reader, which
 * depends on each header's length to find the next frame. That makes those tests depend on the
 * parser being right as well.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kiv/http/h2/frame.hpp"

namespace kiv::http::h2 {
namespace {

using K = H2Error::Kind;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Each cast keeps the low eight bits of the shifted value, so the most significant byte comes
// first: be32(8) gives 00 00 00 08. The braces build the string from four separate characters, so
// zero bytes stay in it and the size is always 4.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

TEST(H2Frame, HeaderParsesAndDropsTheReservedBit) {
  // The length takes three bytes, type and flags one each, and the stream id the last four. Those
  // four read 80 00 00 05; with the top bit dropped the id is 5, not 0x80000005.
  const std::uint8_t raw[9] = {0x01, 0x02, 0x03, 0x09, 0x24, 0x80, 0x00, 0x00, 0x05};
  const FrameHeader h = parse_frame_header(raw);
  EXPECT_EQ(h.length, 0x010203u);
  EXPECT_EQ(h.type, 0x09);
  EXPECT_EQ(h.flags, 0x24);
  EXPECT_EQ(h.stream_id, 5u);

  // Left uninitialised, so the zero expected in byte 5 has to come from the writer.
  std::uint8_t back[9];
  write_frame_header(back, 0x010203, FrameType::Continuation, 0x24, 5);
  EXPECT_EQ(parse_frame_header(back).length, h.length);
  EXPECT_EQ(back[5], 0x00);  // never written with the reserved bit
}

// Every type's payload rules, valid and malformed, with the error and its code.
TEST(H2Frame, PayloadRules) {
  // A row with an error set checks only the error's kind; body, value and self_dependent count
  // only for frames that parse. The value is what the parser takes out of the payload: the code of
  // a reset or GOAWAY, or a window increment. It stays 0 for the other types.
  struct Case {
    const char* name;
    FrameType type;
    std::uint8_t flags;
    std::uint32_t stream;
    std::string payload;
    std::optional<K> error = {};
    std::string body = {};  // the payload view of a valid frame
    std::uint32_t value = 0;
    bool self_dependent = false;
  };
  // Four bytes of stream dependency, then one of weight. The rows that use this string are on
  // stream 1, so a dependency on 1 points at the frame's own stream, while prio_other points at
  // stream 3.
  const std::string prio_self = be32(1) + "\x10";
  const std::string prio_other = be32(3) + "\x10";
  // The length byte of the padding is a string of its own because a hex escape takes in every hex
  // digit after it: "\x02abXY" would read "ab" as part of the number. The explicit size also keeps
  // the zero byte in "\x00\x03". For "data padded", five bytes less the length byte and two of
  // padding leave "ab"; a pad length of 4 with three bytes left is an error, while 3 with three
  // left gives an empty block. A self-dependency fails a PRIORITY frame, but a HEADERS frame still
  // parses and only carries the mark.
  const std::vector<Case> cases = {
      {"data", FrameType::Data, 0, 1, "abc", {}, "abc"},
      {"data padded", FrameType::Data, flag::PADDED, 1, std::string("\x02", 1) + "abXY", {}, "ab"},
      {"data all padding", FrameType::Data, flag::PADDED, 1, std::string("\x02", 1) + "XY", {}, ""},
      {"data pad as long as frame", FrameType::Data, flag::PADDED, 1,
       std::string("\x04", 1) + "XYZ", K::BadPadding},
      {"data padded empty", FrameType::Data, flag::PADDED, 1, "", K::BadFrameLength},
      {"data on stream 0", FrameType::Data, 0, 0, "abc", K::StreamIdRequired},
      {"headers", FrameType::Headers, flag::END_HEADERS, 1, "blk", {}, "blk"},
      {"headers priority", FrameType::Headers, flag::PRIORITY, 1, prio_other + "blk", {}, "blk"},
      {"headers priority self",
       FrameType::Headers,
       flag::PRIORITY,
       1,
       prio_self + "blk",
       {},
       "blk",
       0,
       true},
      {"headers padded priority",
       FrameType::Headers,
       flag::PRIORITY | flag::PADDED,
       1,
       std::string("\x01", 1) + prio_other + "blkP",
       {},
       "blk"},
      {"headers padding eats the block",
       FrameType::Headers,
       flag::PADDED,
       1,
       std::string("\x03", 1) + "PPP",
       {},
       ""},
      {"headers padding too long", FrameType::Headers, flag::PADDED, 1,
       std::string("\x04", 1) + "PPP", K::BadPadding},
      {"headers priority too short", FrameType::Headers, flag::PRIORITY, 1, "1234",
       K::BadFrameLength},
      {"headers on stream 0", FrameType::Headers, 0, 0, "", K::StreamIdRequired},
      {"priority", FrameType::Priority, 0, 1, prio_other},
      {"priority self", FrameType::Priority, 0, 1, prio_self, K::SelfDependency},
      {"priority short", FrameType::Priority, 0, 1, "1234", K::PriorityLength},
      {"priority on stream 0", FrameType::Priority, 0, 0, prio_other, K::StreamIdRequired},
      {"rst", FrameType::RstStream, 0, 1, be32(8), {}, be32(8), 8},
      {"rst long", FrameType::RstStream, 0, 1, be32(8) + "x", K::BadFrameLength},
      {"rst on stream 0", FrameType::RstStream, 0, 0, be32(8), K::StreamIdRequired},
      {"settings",
       FrameType::Settings,
       0,
       0,
       std::string("\x00\x03", 2) + be32(100),
       {},
       std::string("\x00\x03", 2) + be32(100)},
      {"settings ragged", FrameType::Settings, 0, 0, "12345", K::BadFrameLength},
      {"settings ack with payload", FrameType::Settings, flag::ACK, 0,
       std::string("\x00\x03", 2) + be32(100), K::BadFrameLength},
      {"settings on a stream", FrameType::Settings, 0, 1, "", K::StreamIdForbidden},
      {"push promise", FrameType::PushPromise, flag::END_HEADERS, 1, be32(2), K::PushPromise},
      {"ping", FrameType::Ping, 0, 0, "12345678", {}, "12345678"},
      {"ping short", FrameType::Ping, 0, 0, "1234567", K::BadFrameLength},
      {"ping on a stream", FrameType::Ping, 0, 3, "12345678", K::StreamIdForbidden},
      {"goaway", FrameType::Goaway, 0, 0, be32(7) + be32(2) + "bye", {}, "bye", 2},
      {"goaway short", FrameType::Goaway, 0, 0, be32(7), K::BadFrameLength},
      {"goaway on a stream", FrameType::Goaway, 0, 1, be32(7) + be32(2), K::StreamIdForbidden},
      {"window update",
       FrameType::WindowUpdate,
       0,
       1,
       be32(0x80000010),
       {},
       be32(0x80000010),
       0x10},
      {"window update zero on stream", FrameType::WindowUpdate, 0, 1, be32(0),
       K::StreamZeroIncrement},
      {"window update zero on connection", FrameType::WindowUpdate, 0, 0, be32(0),
       K::ZeroWindowIncrement},
      {"window update short", FrameType::WindowUpdate, 0, 0, "123", K::BadFrameLength},
      {"continuation", FrameType::Continuation, flag::END_HEADERS, 1, "blk", {}, "blk"},
      {"continuation on stream 0", FrameType::Continuation, 0, 0, "blk", K::StreamIdRequired},
      {"unknown type", static_cast<FrameType>(0x42), 0xff, 0, "anything", {}, "anything"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A named local, since the parsed frame's payload is a view and these bytes must outlive the
    // checks below.
    const auto payload = bytes(c.payload);
    // The length is taken from the payload itself, so a length error here comes from the type's
    // own rules and not from a header that disagrees with its bytes. The header holds the type as
    // a plain byte, which lets the unknown 0x42 through.
    FrameHeader h{static_cast<std::uint32_t>(payload.size()), static_cast<std::uint8_t>(c.type),
                  c.flags, c.stream};
    auto f = parse_frame(h, payload);
    if (c.error) {
      // Must come before error() is read, which is valid only when there is no value. A fatal
      // failure leaves the whole test, so later rows do not run.
      ASSERT_FALSE(f.has_value());
      EXPECT_EQ(f.error().kind(), *c.error) << f.error().message();
      continue;
    }
    ASSERT_TRUE(f.has_value()) << f.error().message();
    // The PRIORITY rows give no body to compare; their value and self_dependent are still checked
    // below.
    if (c.type != FrameType::Priority) {
      EXPECT_EQ(std::string(f->payload.begin(), f->payload.end()), c.body);
    }
    EXPECT_EQ(f->value, c.value);
    EXPECT_EQ(f->self_dependent, c.self_dependent);
  }
}

// What each error tells the peer, and whether only the stream ends.
TEST(H2Frame, ErrorCodesAndScope) {
  struct Case {
    K kind;
    ErrorCode code;
    bool stream;
  };
  // The code alone does not settle the scope: PriorityLength and FrameTooLarge both send
  // FrameSizeError, yet the first ends only its stream and the second the connection. Both parts
  // therefore need checking for a kind.
  const Case cases[] = {
      {K::BadPadding, ErrorCode::ProtocolError, false},
      {K::FrameTooLarge, ErrorCode::FrameSizeError, false},
      {K::PriorityLength, ErrorCode::FrameSizeError, true},
      {K::SelfDependency, ErrorCode::ProtocolError, true},
      {K::InitialWindowTooLarge, ErrorCode::FlowControlError, false},
      {K::StreamWindowExceeded, ErrorCode::FlowControlError, true},
      {K::ConnectionWindowOverflow, ErrorCode::FlowControlError, false},
      {K::ClosedStream, ErrorCode::StreamClosed, false},
      {K::StreamHalfClosed, ErrorCode::StreamClosed, true},
      {K::TooManyStreams, ErrorCode::RefusedStream, true},
      {K::Compression, ErrorCode::CompressionError, false},
      {K::ResetFlood, ErrorCode::EnhanceYourCalm, false},
      {K::TooManyContinuations, ErrorCode::EnhanceYourCalm, false},
  };
  for (const Case& c : cases) {
    const H2Error e(c.kind);
    SCOPED_TRACE(e.message());
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.stream_scope(), c.stream);
    EXPECT_FALSE(e.message().empty());
  }
  EXPECT_EQ(error_code_name(ErrorCode::EnhanceYourCalm), "ENHANCE_YOUR_CALM");
  // A code outside the named ones gets a fallback name, as a peer may send any 32-bit number.
  EXPECT_EQ(error_code_name(static_cast<ErrorCode>(0x99)), "UNKNOWN");
}

TEST(H2Frame, SettingValues) {
  struct Case {
    SettingId id;
    std::uint32_t value;
    std::optional<K> error;
  };
  // The limits are tried on both sides: 0x7fffffff (2^31 - 1) passes as a window and one more
  // fails; a frame size passes from 16384 (2^14) to 0xffffff (2^24 - 1), both included. The table
  // size takes even the largest 32-bit value.
  const Case cases[] = {
      {SettingId::EnablePush, 0, {}},
      {SettingId::EnablePush, 1, {}},
      {SettingId::EnablePush, 2, K::BadSettingValue},
      {SettingId::InitialWindowSize, 0x7fffffff, {}},
      {SettingId::InitialWindowSize, 0x80000000, K::InitialWindowTooLarge},
      {SettingId::MaxFrameSize, 16383, K::BadSettingValue},
      {SettingId::MaxFrameSize, 16384, {}},
      {SettingId::MaxFrameSize, 0xffffff, {}},
      {SettingId::MaxFrameSize, 0x1000000, K::BadSettingValue},
      {SettingId::HeaderTableSize, 0xffffffff, {}},
      {static_cast<SettingId>(0x99), 0xffffffff, {}},  // unknown: ignored
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.id));
    SCOPED_TRACE(c.value);
    auto r = check_setting({static_cast<std::uint16_t>(c.id), c.value});
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), *c.error);
    } else {
      EXPECT_TRUE(r.has_value());
    }
  }
}

// Reads back what the writers produced, frame by frame.
std::vector<Frame> read_all(const OutputBytes& out) {
  std::vector<Frame> frames;
  std::span<const std::uint8_t> in(out);
  // Stops when fewer bytes than a header are left; a leftover tail is then caught by the check for
  // an empty rest after the loop.
  while (in.size() >= FRAME_HEADER_BYTES) {
    const FrameHeader h = parse_frame_header(in.data());
    // EXPECT and not ASSERT, because the fatal form returns without a value and cannot be used in
    // a function that returns one.
    EXPECT_GE(in.size(), FRAME_HEADER_BYTES + h.length);
    auto f = parse_frame(h, in.subspan(FRAME_HEADER_BYTES, h.length));
    EXPECT_TRUE(f.has_value());
    // A frame that fails to parse is left out, so callers check the count before they index. The
    // frames view the caller's buffer, which must stay alive and unchanged while they are used.
    if (f) frames.push_back(*f);
    in = in.subspan(FRAME_HEADER_BYTES + h.length);
  }
  EXPECT_TRUE(in.empty());
  return frames;
}

TEST(H2Frame, HeadersAreSplitByThePeersFrameSize) {
  struct Case {
    std::size_t block;
    std::uint32_t max_frame;
    std::size_t frames;
  };
  // An empty block still needs one HEADERS frame. 16385 bytes split into 16384 and 1, and 40000
  // into 16384, 16384 and 7232; with a limit of 40000 the same block fits in one frame.
  const Case cases[] = {{0, 16384, 1},     {10, 16384, 1},    {16384, 16384, 1},
                        {16385, 16384, 2}, {40000, 16384, 3}, {40000, 40000, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block);
    std::vector<std::uint8_t> block(c.block);
    // Neighbouring bytes differ, so a byte lost, doubled or moved at a split shows when the pieces
    // are joined.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 7);
    for (bool end : {false, true}) {
      OutputBytes out;
      write_headers(out, 3, block, end, c.max_frame);
      const auto frames = read_all(out);
      ASSERT_EQ(frames.size(), c.frames);
      std::vector<std::uint8_t> joined;
      for (std::size_t i = 0; i < frames.size(); ++i) {
        const FrameHeader& h = frames[i].header;
        EXPECT_EQ(h.type,
                  static_cast<std::uint8_t>(i == 0 ? FrameType::Headers : FrameType::Continuation));
        EXPECT_EQ(h.stream_id, 3u);
        EXPECT_LE(h.length, c.max_frame);
        // Only the last frame closes the block; with a single frame that is the HEADERS frame
        // itself.
        EXPECT_EQ((h.flags & flag::END_HEADERS) != 0, i + 1 == frames.size());
        // The end of the stream is marked on the HEADERS frame even when CONTINUATION frames
        // follow, and never on those.
        EXPECT_EQ((h.flags & flag::END_STREAM) != 0, i == 0 && end);
        joined.insert(joined.end(), frames[i].payload.begin(), frames[i].payload.end());
      }
      EXPECT_EQ(joined, block);
    }
  }
}

TEST(H2Frame, ControlFramesReadBack) {
  // Every writer appends here, so the index of a frame read back is the order of the calls; a new
  // call in the middle shifts the indexes below.
  OutputBytes out;
  const Setting settings[] = {{3, 128}, {4, 1048576}};
  write_settings(out, settings);
  write_settings_ack(out);
  const std::uint8_t opaque[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  write_ping(out, true, opaque);
  write_rst_stream(out, 5, ErrorCode::RefusedStream);
  write_goaway(out, 7, ErrorCode::EnhanceYourCalm, "calm");
  // The largest increment that fits in 31 bits, so it must come back whole although the parser
  // drops the top bit.
  write_window_update(out, 0, 0x7fffffff);
  const std::uint8_t data[3] = {'a', 'b', 'c'};
  write_data(out, 9, data, true);
  const auto f = read_all(out);
  ASSERT_EQ(f.size(), 7u);
  // Fatal, because setting_at(1) reads the second entry, counted from zero.
  ASSERT_EQ(f[0].setting_count(), 2u);
  EXPECT_EQ(f[0].setting_at(1).id, 4);
  EXPECT_EQ(f[0].setting_at(1).value, 1048576u);
  EXPECT_EQ(f[1].header.flags, flag::ACK);
  EXPECT_EQ(f[1].header.length, 0u);
  EXPECT_EQ(f[2].header.flags, flag::ACK);
  EXPECT_EQ(f[2].payload[7], 8);
  EXPECT_EQ(f[3].value, static_cast<std::uint32_t>(ErrorCode::RefusedStream));
  // A GOAWAY carries two numbers: the last stream id has its own field, and the error code goes in
  // value.
  EXPECT_EQ(f[4].last_stream_id, 7u);
  EXPECT_EQ(f[4].value, static_cast<std::uint32_t>(ErrorCode::EnhanceYourCalm));
  EXPECT_EQ(std::string(f[4].payload.begin(), f[4].payload.end()), "calm");
  EXPECT_EQ(f[5].value, 0x7fffffffu);
  EXPECT_EQ(f[6].header.flags, flag::END_STREAM);
  EXPECT_EQ(std::string(f[6].payload.begin(), f[6].payload.end()), "abc");
}

}  // namespace
}  // namespace kiv::http::h2
