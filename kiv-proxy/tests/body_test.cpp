#include "kiv/proxy/server/body.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <string>
#include <vector>

#include "body_support.hpp"

namespace kiv::proxy::server {
namespace {

using http::BodyError;

using testing::BodyRead;
using Read = BodyRead;

http::Task<void> produce(BodySender sender, std::vector<std::string> pieces,
                         std::optional<std::string> failure, int& sent) {
  for (std::string& piece : pieces) {
    if (!co_await sender.send(std::move(piece))) co_return;
    ++sent;
  }
  if (failure) co_await sender.fail(BodyError(BodyError::Kind::Io, *failure));
}

class BodyTest : public ::testing::Test {
 protected:
  asio::io_context context_{1};
  http::Executor executor() { return context_.get_executor(); }
};

TEST_F(BodyTest, PiecesArriveInOrderThenTheEnd) {
  auto [sender, receiver] = body_channel(executor(), 2);
  http::Body body = streaming(std::move(receiver), 9);
  EXPECT_EQ(http::body_size(body), 9u);
  int sent = 0;
  Read read;
  asio::co_spawn(context_, produce(std::move(sender), {"abc", "", "def", "ghi"}, {}, sent),
                 asio::detached);
  asio::co_spawn(context_, testing::read_body(std::move(body), read), asio::detached);
  context_.run();
  EXPECT_EQ(read.pieces, (std::vector<std::string>{"abc", "def", "ghi"}));
  EXPECT_TRUE(read.ended);
  EXPECT_EQ(read.error, std::nullopt);
}

TEST_F(BodyTest, PiecesSentBeforeTheEndAreAllRead) {
  auto [sender, receiver] = body_channel(executor(), 4);
  int sent = 0;
  asio::co_spawn(context_, produce(std::move(sender), {"abc", "def"}, {}, sent), asio::detached);
  context_.poll();  // the producer has finished before the engine reads anything
  ASSERT_EQ(sent, 2);
  Read read;
  asio::co_spawn(context_, testing::read_body(streaming(std::move(receiver), std::nullopt), read),
                 asio::detached);
  context_.restart();  // it ran out of work
  context_.run();
  EXPECT_EQ(read.pieces, (std::vector<std::string>{"abc", "def"}));
  EXPECT_TRUE(read.ended);
}

TEST_F(BodyTest, AnErrorEndsTheBodyAfterThePiecesBeforeIt) {
  auto [sender, receiver] = body_channel(executor(), 4);
  int sent = 0;
  Read read;
  asio::co_spawn(context_, produce(std::move(sender), {"abc"}, "read failed", sent),
                 asio::detached);
  asio::co_spawn(context_, testing::read_body(streaming(std::move(receiver), std::nullopt), read),
                 asio::detached);
  context_.run();
  EXPECT_EQ(read.pieces, (std::vector<std::string>{"abc"}));
  EXPECT_EQ(read.error, "read failed");
  EXPECT_FALSE(read.ended);
}

TEST_F(BodyTest, TheProducerWaitsForRoomAndStopsWhenTheBodyIsDropped) {
  auto [sender, receiver] = body_channel(executor(), 1);
  auto body = std::make_unique<http::Body>(streaming(std::move(receiver), std::nullopt));
  int sent = 0;
  asio::co_spawn(context_, produce(std::move(sender), {"a", "b", "c", "d"}, {}, sent),
                 asio::detached);
  // Nothing takes the pieces: one fits, the next waits.
  context_.poll();
  EXPECT_EQ(sent, 1);
  // The client went away: the engine drops the body, and the waiting send fails.
  body.reset();
  context_.run();
  EXPECT_EQ(sent, 1);
}

}  // namespace
}  // namespace kiv::proxy::server
