/*
 * Tests the broker's wire format and the socket pair that carries it. A request is a four-byte
 * header (verb, mode, payload length with the low byte first) followed by the payload; a reply is
 * eight bytes holding a status and an error number. The Proto cases encode and decode these in
 * memory, with frame() building raw requests by hand so that the bytes are checked apart from the
 * encoder. The Channel cases then send messages between two connected ends, with and without a
 * descriptor, and check size limits, the end of the channel and deadlines.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <string>

#include "kiv/core/broker/proto.hpp"
#include "kiv/core/broker/sock.hpp"

namespace kiv::core::broker {
namespace {

using proto::Malformed;
using Kind = Malformed::Kind;

// The length is passed separately from the payload so that a frame can lie about its size. It is
// stored low byte first: 4097, or 0x1001, becomes the bytes 01 10.
std::string frame(std::uint8_t verb, std::uint8_t mode, std::uint16_t length,
                  const std::string& payload) {
  std::string out{static_cast<char>(verb), static_cast<char>(mode),
                  static_cast<char>(length & 0xff), static_cast<char>(length >> 8)};
  return out + payload;
}

// F_GETFD fails on a number that is not open. The kernel reuses closed numbers, so ask before
// anything else opens a descriptor.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(ProtoRequest, FramesRoundTrip) {
  // One slash and 4095 letters make 4096 bytes, the largest payload that is accepted.
  const std::string long_path = "/" + std::string(4095, 'p');
  const proto::Request requests[] = {
      {proto::Verb::Open, proto::Mode::Read, "/etc/ssl/site.pem"},
      {proto::Verb::Open, proto::Mode::Append, "/var/log/kiv/\xff.log"},
      {proto::Verb::Open, proto::Mode::Read, long_path},
      {proto::Verb::Bind, proto::Mode::Read, "[2001:db8::1]:443/17"},
      {proto::Verb::Exec, proto::Mode::Read, {}},
      {proto::Verb::Ping, proto::Mode::Read, {}},
      {proto::Verb::Load, proto::Mode::Read, {}},
      {proto::Verb::Settle, proto::Mode::Read, {}, true},
      {proto::Verb::Settle, proto::Mode::Read, {}, false},
  };
  for (const auto& request : requests) {
    SCOPED_TRACE(static_cast<int>(request.verb));
    auto encoded = proto::encode(request);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(encoded->size, 4 + request.payload.size());
    auto decoded = proto::decode(encoded->view());
    ASSERT_TRUE(decoded) << decoded.error().text();
    EXPECT_EQ(decoded->verb, request.verb);
    EXPECT_EQ(decoded->mode, request.mode);
    EXPECT_EQ(decoded->payload, request.payload);
    EXPECT_EQ(decoded->taken, request.taken);
  }
  // A mode given to a verb that has none is not sent: the broker would refuse the frame.
  auto ping = proto::encode({proto::Verb::Ping, proto::Mode::Append, {}});
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->view(), frame(4, 0, 0, ""));
  // Settle's flag travels in the mode byte.
  auto taken = proto::encode({proto::Verb::Settle, proto::Mode::Append, {}, true});
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->view(), frame(6, 1, 0, ""));
}

TEST(ProtoRequest, PayloadOverTheLimitIsRefusedBeforeSending) {
  const std::string path(4097, 'p');
  auto encoded = proto::encode({proto::Verb::Open, proto::Mode::Read, path});
  ASSERT_FALSE(encoded);
  EXPECT_EQ(encoded.error().kind, Kind::TooLong);
}

TEST(ProtoRequest, MalformedFramesAreRefusedWithTheirKind) {
  struct Case {
    const char* name;
    std::string bytes;
    Malformed expected;
    std::string text;
  };
  // The size is judged before the contents: the 4097-byte payload gives TooLong although its
  // length field is honest. Open, Bind and Settle report a bad mode as UnknownMode with its value,
  // while Ping and Load, which have no mode, call it BadArgument. A bind argument may hold 1 to 64
  // bytes. The three-byte case passes an explicit length because its zero bytes would otherwise
  // end the string early.
  const Case cases[] = {
      {"empty", "", {Kind::TooShort}, "TooShort"},
      {"three bytes", std::string("\x04\x00\x00", 3), {Kind::TooShort}, "TooShort"},
      {"over 4100 bytes", frame(1, 0, 4097, std::string(4097, 'a')), {Kind::TooLong}, "TooLong"},
      {"length says 5, carries 4",
       frame(1, 0, 5, "/abc"),
       {Kind::LengthMismatch},
       "LengthMismatch"},
      {"length says 0, carries 1", frame(4, 0, 0, "x"), {Kind::LengthMismatch}, "LengthMismatch"},
      {"verb 0", frame(0, 0, 0, ""), {Kind::UnknownVerb, 0}, "UnknownVerb(0)"},
      {"verb 7", frame(7, 0, 0, ""), {Kind::UnknownVerb, 7}, "UnknownVerb(7)"},
      {"verb 255", frame(255, 0, 0, ""), {Kind::UnknownVerb, 255}, "UnknownVerb(255)"},
      {"open mode 2", frame(1, 2, 2, "/a"), {Kind::UnknownMode, 2}, "UnknownMode(2)"},
      {"bind mode 1", frame(2, 1, 4, ":1/0"), {Kind::UnknownMode, 1}, "UnknownMode(1)"},
      {"open empty", frame(1, 0, 0, ""), {Kind::BadArgument}, "BadArgument"},
      {"bind empty", frame(2, 0, 0, ""), {Kind::BadArgument}, "BadArgument"},
      {"bind 65 bytes", frame(2, 0, 65, std::string(65, '1')), {Kind::BadArgument}, "BadArgument"},
      {"ping with mode 1", frame(4, 1, 0, ""), {Kind::BadArgument}, "BadArgument"},
      {"exec with payload", frame(3, 0, 1, "x"), {Kind::BadArgument}, "BadArgument"},
      {"load with mode 1", frame(5, 1, 0, ""), {Kind::BadArgument}, "BadArgument"},
      {"load with payload", frame(5, 0, 1, "x"), {Kind::BadArgument}, "BadArgument"},
      {"settle mode 2", frame(6, 2, 0, ""), {Kind::UnknownMode, 2}, "UnknownMode(2)"},
      {"settle with payload", frame(6, 1, 1, "x"), {Kind::BadArgument}, "BadArgument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = proto::decode(c.bytes);
    ASSERT_FALSE(decoded);
    // The whole error is compared, so the offending byte counts as well as the kind: verb 7 must
    // give UnknownVerb carrying 7.
    EXPECT_EQ(decoded.error(), c.expected);
    EXPECT_EQ(decoded.error().text(), c.text);
  }
}

TEST(ProtoRequest, EdgesThatDecode) {
  auto ping = proto::decode(frame(4, 0, 0, ""));
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->verb, proto::Verb::Ping);
  // Sixty-four ones are no address, yet the frame decodes: decode() checks the size of a bind
  // argument, not its form.
  auto bind = proto::decode(frame(2, 0, 64, std::string(64, '1')));
  ASSERT_TRUE(bind);
  EXPECT_EQ(bind->payload.size(), 64u);
  auto longest = proto::decode(frame(1, 1, 4096, std::string(4096, 'a')));
  ASSERT_TRUE(longest);
  EXPECT_EQ(longest->mode, proto::Mode::Append);
  EXPECT_EQ(proto::mode_name(proto::Mode::Read), "Read");
  EXPECT_EQ(proto::mode_name(proto::Mode::Append), "Append");
}

TEST(ProtoReply, StatusesDecodeAndStrayDescriptorsAreClosed) {
  struct Case {
    const char* name;
    std::string bytes;
    bool with_fd;
    proto::Reply::Kind kind;
    int os_error;
    bool keeps_fd;
  };
  using R = proto::Reply::Kind;
  auto reply = [](proto::Status s, std::int32_t e = 0) {
    auto a = proto::encode_response(s, e);
    return std::string(a.data(), a.size());
  };
  // Only Success keeps a descriptor; with any other outcome the one that came along must be
  // closed, or it would leak. Success without a descriptor still decodes as Descriptor, so a
  // caller has to check fd itself. A status of 5, or a size other than eight bytes, gives
  // Malformed. The error number is signed, hence the -2.
  const Case cases[] = {
      {"success with fd", reply(proto::Status::Success), true, R::Descriptor, 0, true},
      {"success without fd", reply(proto::Status::Success), false, R::Descriptor, 0, false},
      {"done with fd", reply(proto::Status::Done), true, R::Done, 0, false},
      {"denied with fd", reply(proto::Status::Denied), true, R::Denied, 0, false},
      {"os error 13", reply(proto::Status::OsError, 13), true, R::OsError, 13, false},
      {"os error negative", reply(proto::Status::OsError, -2), false, R::OsError, -2, false},
      {"malformed", reply(proto::Status::Malformed), true, R::Malformed, 0, false},
      {"status 5", reply(static_cast<proto::Status>(5)), true, R::Malformed, 0, false},
      {"seven bytes", reply(proto::Status::Success).substr(0, 7), true, R::Malformed, 0, false},
      {"nine bytes", reply(proto::Status::Done) + "x", true, R::Malformed, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // raw remembers the number after ownership has moved into decode_response(), so the test can
    // still ask whether it was closed.
    int raw = -1;
    common::UniqueFd fd;
    if (c.with_fd) {
      raw = ::dup(0);
      ASSERT_GE(raw, 0);
      fd.reset(raw);
    }
    proto::Reply decoded = proto::decode_response(c.bytes, std::move(fd));
    EXPECT_EQ(decoded.kind, c.kind);
    EXPECT_EQ(decoded.os_error, c.os_error);
    EXPECT_EQ(decoded.fd.get(), c.keeps_fd ? raw : -1);
    if (c.with_fd && !c.keeps_fd) {
      EXPECT_FALSE(is_open(raw));
    }
  }
  // Pins the layout: status 3 in the first byte, then 13 as 0x0d at offset 4, low byte first. The
  // explicit size of 8 keeps the embedded zeros.
  EXPECT_EQ(reply(proto::Status::OsError, 13), std::string("\x03\0\0\0\x0d\0\0\0", 8));
}

// Gives each case a fresh connected pair, closed again when the fixture is destroyed. Both ends
// must be close-on-exec, or a program started meanwhile would hold the channel open and hide its
// end from the peer.
class Channel : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ends = sock::pair();
    ASSERT_TRUE(ends) << ends.error().message();
    a_ = std::move(ends->first);
    b_ = std::move(ends->second);
    EXPECT_TRUE(::fcntl(a_.get(), F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(::fcntl(b_.get(), F_GETFD) & FD_CLOEXEC);
  }
  common::UniqueFd a_, b_;
};

TEST_F(Channel, ADescriptorCrossesThePair) {
  // A pipe shows that the received descriptor refers to the same open file: what is written
  // through it must come out at read_end.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  common::UniqueFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
  const auto reply = proto::encode_response(proto::Status::Success);
  // send() gets the bare number and does not take it over, so the sender still has its own copy to
  // close.
  ASSERT_TRUE(sock::send(a_.get(), {reply.data(), reply.size()}, write_end.get()));
  write_end.reset();  // the sender's copy goes; the received one keeps the pipe open

  std::array<char, proto::REPLY_BYTES> buffer{};
  auto got = sock::recv(b_.get(), buffer);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->size, proto::REPLY_BYTES);
  ASSERT_TRUE((*got)->fd);
  // Close-on-exec belongs to a descriptor, not to the open file, so it does not travel with the
  // message and has to be set on the receiving side.
  EXPECT_TRUE(::fcntl((*got)->fd.get(), F_GETFD) & FD_CLOEXEC);
  ASSERT_EQ(::write((*got)->fd.get(), "hi", 2), 2);
  char text[2];
  ASSERT_EQ(::read(read_end.get(), text, 2), 2);
  EXPECT_EQ(std::string(text, 2), "hi");
}

TEST_F(Channel, ZeroBytesWithADescriptorIsNotTheEnd) {
  // The 0 is a real descriptor, standard input, not a sign for "none". Zero bytes usually mean the
  // end of a channel; the attached descriptor is what tells this message apart.
  ASSERT_TRUE(sock::send(a_.get(), "", 0));
  std::array<char, proto::MAX_REQUEST_BYTES> buffer{};
  auto got = sock::recv(b_.get(), buffer);
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->size, 0u);
  EXPECT_TRUE((*got)->fd);
  // Only the first size bytes of the buffer belong to the message, here none, so the decoder sees
  // an empty frame.
  auto decoded = proto::decode({buffer.data(), (*got)->size});
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().kind, Kind::TooShort);
}

TEST_F(Channel, OverlongMessageFailsTheReceive) {
  // One byte more than a reply. Cutting it to eight would leave something that could decode as a
  // valid reply, so the receive fails instead.
  const std::string nine(9, '\0');
  ASSERT_TRUE(sock::send(a_.get(), nine, 0));
  std::array<char, proto::REPLY_BYTES> buffer{};
  auto got = sock::recv(b_.get(), buffer);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), IoErrorKind::InvalidData);
  EXPECT_EQ(got.error().message(), "broker message exceeded the receive buffer");

  // One byte more than the largest request, which is 4 header bytes plus 4096 of payload.
  const std::string big(4101, 'x');
  ASSERT_TRUE(sock::send(a_.get(), big));
  std::array<char, proto::MAX_REQUEST_BYTES> request{};
  got = sock::recv(b_.get(), request);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), sock::EXCEEDED);
}

TEST_F(Channel, EndOfChannelAndVanishedPeer) {
  a_.reset();
  std::array<char, proto::REPLY_BYTES> buffer{};
  auto got = sock::recv(b_.get(), buffer);
  ASSERT_TRUE(got);
  // The end of the channel is a successful receive holding no message, so callers must check both
  // layers before using the result.
  EXPECT_FALSE(got->has_value());
  // No SIGPIPE: the send fails with EPIPE as a value.
  auto sent = sock::send(b_.get(), "ping");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().os_error(), EPIPE);
}

TEST_F(Channel, ReceiveGivesUpAtItsDeadlineAndLeavesTheMessage) {
  std::array<char, proto::REPLY_BYTES> buffer{};
  // The deadline is a point in time, not a duration. Nothing has been sent yet, so the call must
  // return by itself after about 20 ms.
  auto got = sock::recv_until(b_.get(), buffer,
                              std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().os_error(), ETIMEDOUT);
  const auto reply = proto::encode_response(proto::Status::Done);
  ASSERT_TRUE(sock::send(a_.get(), {reply.data(), reply.size()}));
  // The channel stays usable after a timeout. The reply is already waiting, so the five seconds
  // are only an upper bound and do not slow the test.
  got = sock::recv_until(b_.get(), buffer,
                         std::chrono::steady_clock::now() + std::chrono::seconds(5));
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->size, 8u);
}

}  // namespace
}  // namespace kiv::core::broker
