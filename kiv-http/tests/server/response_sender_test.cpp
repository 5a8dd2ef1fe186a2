/*
 * Drives a response sender over a memory stream and checks which answers wait, which leave
 * together and what bytes come out. The fixture plans each response, runs the send as a coroutine
 * until its context has nothing ready, and returns the result. Gathered answers stay in the sender
 * between calls, so a later send writes them ahead of its own.
 */
#include "server/response_sender.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "harness.hpp"
#include "kiv/http/memory_stream.hpp"

namespace kiv::http {
namespace {

// A sender over a memory stream, with its workspace; send() runs to completion.
class SenderTest : public ::testing::Test {
 protected:
  SenderTest() {
    auto [s, p] = make_memory_stream(context_.get_executor());
    stream_.emplace(std::move(s));
    peer_ = p;
    sender_.emplace(*stream_);
    sender_->bind(&ws_);
  }
  // The one Response in the workspace serves each call, so the bytes of an answer still pending
  // must outlast this reset. False comes back both when the sender reports failure and when the
  // coroutine has not finished once the context has nothing ready.
  bool send(Body body, bool gather, std::uint16_t status = 200) {
    Response& r = ws_.response;
    r.reset();
    r.status = status;
    r.body = std::move(body);
    const auto plan = plan_response(r.status, r.headers, body_size(r.body), Version::Http11, false);
    std::optional<bool> result;
    // The lambda captures nothing and takes pointers as parameters, because parameters are kept in
    // the coroutine's frame while captures would stay in the lambda object.
    auto run = [](ResponseSender<MemoryStream>* sender, Response* response, ResponsePlan plan,
                  bool gather, std::optional<bool>* out) -> Task<void> {
      out->emplace(co_await sender->send(*response, plan, Version::Http11, true, gather));
    };
    asio::co_spawn(context_, run(&*sender_, &r, plan, gather, &result), asio::detached);
    settle();
    return result.value_or(false);
  }
  bool flush() {
    std::optional<bool> result;
    auto run = [](ResponseSender<MemoryStream>* sender, std::optional<bool>* out) -> Task<void> {
      out->emplace(co_await sender->flush());
    };
    asio::co_spawn(context_, run(&*sender_, &result), asio::detached);
    settle();
    return result.value_or(false);
  }
  void settle() {
    // A context that has run out of work counts as stopped, and poll would run nothing without
    // this restart.
    context_.restart();
    while (context_.poll() > 0) {
    }
  }

  asio::io_context context_{1};
  Workspace ws_;
  std::optional<MemoryStream> stream_;
  MemoryPeer peer_;
  std::optional<ResponseSender<MemoryStream>> sender_;
};

TEST_F(SenderTest, GatheredAnswersStayPendingWithinTheLimits) {
  ASSERT_TRUE(send(full("one"), true));
  ASSERT_TRUE(send(Body{}, true));
  EXPECT_TRUE(sender_->has_pending());
  EXPECT_EQ(peer_.write_calls(), 0u);
  // A body above the gathering limit goes out at once, with everything before it.
  ASSERT_TRUE(send(full(std::string(MAX_GATHERED_BODY_BYTES + 1, 'b')), true));
  EXPECT_FALSE(sender_->has_pending());
  EXPECT_EQ(peer_.write_calls(), 1u);
  std::string out = peer_.take_output();
  const auto replies = testing::take_replies(out);
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0].body, "one");
  EXPECT_EQ(replies[2].body.size(), MAX_GATHERED_BODY_BYTES + 1);
  // Gathered answers stop growing at the total limit.
  while (send(full(std::string(MAX_GATHERED_BODY_BYTES, 'g')), true) && sender_->has_pending()) {
  }
  EXPECT_EQ(peer_.write_calls(), 2u);
  // The bound allows for pending bytes up to the total limit, the one body that went past it, and
  // 1024 bytes for heads.
  EXPECT_LE(peer_.take_output().size(), MAX_GATHERED_BYTES + MAX_GATHERED_BODY_BYTES + 1024);
}

TEST_F(SenderTest, AWriteWithoutWaitingLeavesTheRestFirstInLine) {
  ASSERT_TRUE(send(full("first answer"), true));
  peer_.set_window(10);
  // Ten bytes go out and the rest stays pending, so the next send, though not gathered, must
  // finish the first answer before its own for both replies to parse.
  sender_->flush_without_waiting();
  EXPECT_EQ(peer_.output().size(), 10u);
  EXPECT_TRUE(sender_->has_pending());
  peer_.set_window(MemoryPeer::UNLIMITED);
  ASSERT_TRUE(send(full("second"), false));
  std::string out = peer_.take_output();
  const auto replies = testing::take_replies(out);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].body, "first answer");
  EXPECT_EQ(replies[1].body, "second");
}

TEST_F(SenderTest, StreamBodiesAreFramedAndCutShortOnMismatch) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> length;
    bool fails;
    bool ok;
    std::string wire_body;  // after the head, when ok
  };
  // The three pieces come to 1 + 2 + 3 = 6 bytes: each becomes one chunk when no length is given,
  // a declared 6 matches, and 7 or 5 makes the send return false.
  const Case cases[] = {
      {"chunked", std::nullopt, false, true, "1\r\na\r\n2\r\nbc\r\n3\r\ndef\r\n0\r\n\r\n"},
      {"declared length", 6, false, true, "abcdef"},
      {"shorter than declared", 7, false, false, ""},
      {"longer than declared", 5, false, false, ""},
      {"source fails", std::nullopt, true, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer_.take_output();
    auto pieces =
        std::make_unique<testing::Pieces>(std::vector<std::string>{"a", "bc", "def"}, c.fails);
    EXPECT_EQ(send(streaming(std::move(pieces), c.length), false), c.ok);
    if (c.ok) {
      const std::string out = peer_.take_output();
      EXPECT_EQ(out.substr(out.find("\r\n\r\n") + 4), c.wire_body);
    }
  }
}

TEST_F(SenderTest, FileBodiesLeaveWithTheHeadInOneWrite) {
  const int fd = ::memfd_create("kiv-http-test", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "0123456789", 10), 10);
  ASSERT_TRUE(send(full("before"), true));
  // The body owns a duplicate, so fd stays open for the second region below. Four bytes from
  // offset 3 of the ten digits are 3456.
  ASSERT_TRUE(send(file_region(UniqueFd(::dup(fd)), 3, 4), false));
  EXPECT_EQ(peer_.write_calls(), 1u);
  std::string out = peer_.take_output();
  const auto replies = testing::take_replies(out);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[1].body, "3456");
  // A file that is shorter than its region ends the answer short.
  EXPECT_FALSE(send(file_region(UniqueFd(::dup(fd)), 8, 4), false));
  ::close(fd);
}

}  // namespace
}  // namespace kiv::http
