#include "kiv/proxy/server/body.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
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
    if (!co_await sender.send(*Piece::copy_of(piece))) co_return;
    ++sent;
  }
  if (failure) sender.fail(BodyError(BodyError::Kind::Io, *failure));
}

class BodyTest : public ::testing::Test {
 protected:
  asio::io_context context_{1};
  http::Executor executor() { return context_.get_executor(); }
  // Runs what is ready: a coroutine parked in a channel is no work of the loop's, so the loop
  // may have stopped for want of work since it last ran.
  void settle() {
    context_.restart();
    context_.poll();
  }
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
  settle();
  EXPECT_EQ(sent, 1);
}

// Sends `pieces` and counts each send that was taken and each that failed.
http::Task<void> produce_counted(BodySender sender, std::vector<std::string> pieces, int& taken,
                                 int& refused) {
  for (std::string& piece : pieces) {
    if (!co_await sender.send(*Piece::copy_of(piece))) {
      ++refused;
      co_return;
    }
    ++taken;
  }
}

// Takes one piece, as the engine's send does, and keeps the body.
http::Task<void> take_one(http::ChunkSource& source, std::optional<std::string>& got,
                          std::optional<std::string>& error) {
  auto piece = co_await source.next();
  if (piece) {
    got = std::string(*piece);
  } else {
    error = std::string(piece.error().message());
  }
}

// A full channel holds its producer until the engine takes a piece, then lets exactly one more
// in; the ring keeps the order across its wrap.
TEST_F(BodyTest, AFullChannelHoldsTheProducerUntilAPieceIsTaken) {
  struct Case {
    std::size_t capacity;
  };
  const Case cases[] = {{1}, {2}, {MAX_CHANNEL_PIECES}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capacity);
    auto [sender, receiver] = body_channel(executor(), c.capacity);
    http::Body body = streaming(std::move(receiver), std::nullopt);
    http::ChunkSource& source = *std::get<http::StreamBody>(body).source;
    std::vector<std::string> pieces;
    for (std::size_t i = 0; i < c.capacity + 3; ++i) pieces.push_back(std::to_string(i));
    int taken = 0;
    int refused = 0;
    asio::co_spawn(context_, produce_counted(std::move(sender), pieces, taken, refused),
                   asio::detached);
    settle();
    EXPECT_EQ(taken, static_cast<int>(c.capacity));
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      std::optional<std::string> got;
      std::optional<std::string> error;
      asio::co_spawn(context_, take_one(source, got, error), asio::detached);
      settle();
      ASSERT_EQ(got, pieces[i]) << error.value_or("");
      // The taken piece made room for one more, and no more.
      EXPECT_EQ(taken, static_cast<int>(std::min(pieces.size(), c.capacity + i + 1)));
    }
    EXPECT_EQ(refused, 0);
  }
}

// Each end's wait ends at once when it is cancelled or when the other end goes: nothing stays
// parked in the channel (a parked coroutine would leak, which the sanitizer reports).
TEST_F(BodyTest, AWaitingEndIsReleasedAtOnce) {
  enum class Ends : std::uint8_t {
    ProducerCancelled,  // the producer's task is cancelled while the channel is full
    ReceiverDropped,    // the engine drops the body while the producer waits for room
    ConsumerCancelled,  // the engine's wait for a piece is cancelled
    SenderFinished,     // the sender ends the body while the engine waits
    SenderFailed,       // the sender fails the body while the engine waits
  };
  struct Case {
    const char* name;
    Ends ends;
    std::optional<std::string> error;  // what the engine's waiting read gives, if it waits
    bool ended = false;                // or: the end of the body
  };
  const Case cases[] = {
      {"producer cancelled", Ends::ProducerCancelled, std::nullopt},
      {"receiver dropped", Ends::ReceiverDropped, std::nullopt},
      {"consumer cancelled", Ends::ConsumerCancelled, "the request was cancelled"},
      {"sender finished", Ends::SenderFinished, std::nullopt, true},
      {"sender failed", Ends::SenderFailed, "upstream broke"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [sender, receiver] = body_channel(executor(), 1);
    auto body = std::make_unique<http::Body>(streaming(std::move(receiver), std::nullopt));
    http::ChunkSource& source = *std::get<http::StreamBody>(*body).source;
    const bool producer_waits = c.ends == Ends::ProducerCancelled || c.ends == Ends::ReceiverDropped;
    if (producer_waits) {
      asio::cancellation_signal cancel;
      int taken = 0;
      int refused = 0;
      asio::co_spawn(context_, produce_counted(std::move(sender), {"a", "b"}, taken, refused),
                     asio::bind_cancellation_slot(cancel.slot(), asio::detached));
      settle();
      ASSERT_EQ(taken, 1);
      ASSERT_EQ(refused, 0);
      if (c.ends == Ends::ProducerCancelled) {
        cancel.emit(asio::cancellation_type::terminal);
      } else {
        body.reset();
      }
      settle();
      EXPECT_EQ(refused, 1);
      EXPECT_EQ(taken, 1);
      continue;
    }
    asio::cancellation_signal cancel;
    std::optional<std::string> got;
    std::optional<std::string> error;
    asio::co_spawn(context_, take_one(source, got, error),
                   asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    settle();
    ASSERT_FALSE(got || error);  // it waits
    switch (c.ends) {
      case Ends::ConsumerCancelled:
        cancel.emit(asio::cancellation_type::terminal);
        break;
      case Ends::SenderFinished:
        sender.finish();
        break;
      case Ends::SenderFailed:
        sender.fail(BodyError(BodyError::Kind::Io, "upstream broke"));
        break;
      default:
        break;
    }
    settle();
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(got, c.ended ? std::optional<std::string>("") : std::nullopt);
  }
}

// Piece buffers go back to the thread's pool when the engine takes the next piece or drops the
// body, pieces still in the ring included; many bodies ending together leave only the bounded
// spares behind.
TEST_F(BodyTest, PieceBuffersReturnToABoundedPool) {
  const PiecePoolCounts before = piece_pool_counts();
  {
    auto [sender, receiver] = body_channel(executor(), 2);
    auto body = std::make_unique<http::Body>(streaming(std::move(receiver), std::nullopt));
    http::ChunkSource& source = *std::get<http::StreamBody>(*body).source;
    int taken = 0;
    int refused = 0;
    asio::co_spawn(context_, produce_counted(std::move(sender), {"a", "b", "c"}, taken, refused),
                   asio::detached);
    settle();
    // Two in the ring, and the third, made, waiting with its producer.
    EXPECT_EQ(piece_pool_counts().out, before.out + 3);
    std::optional<std::string> got;
    std::optional<std::string> error;
    asio::co_spawn(context_, take_one(source, got, error), asio::detached);
    settle();
    ASSERT_EQ(got, "a");
    // The engine holds "a", the ring "b" and "c" (which the room made let in).
    EXPECT_EQ(piece_pool_counts().out, before.out + 3);
    got.reset();
    asio::co_spawn(context_, take_one(source, got, error), asio::detached);
    settle();
    ASSERT_EQ(got, "b");
    EXPECT_EQ(piece_pool_counts().out, before.out + 2);  // "a" went back
    body.reset();
    EXPECT_EQ(piece_pool_counts().out, before.out);
    settle();
  }

  // Many bodies with full rings, dropped together.
  std::vector<std::unique_ptr<http::Body>> bodies;
  std::vector<int> counts(2 * 64, 0);
  for (std::size_t i = 0; i < 64; ++i) {
    auto [sender, receiver] = body_channel(executor(), 2);
    bodies.push_back(std::make_unique<http::Body>(streaming(std::move(receiver), std::nullopt)));
    asio::co_spawn(context_,
                   produce_counted(std::move(sender), {"x", "y", "z"}, counts[2 * i],
                                   counts[2 * i + 1]),
                   asio::detached);
  }
  settle();
  EXPECT_EQ(piece_pool_counts().out, before.out + 3 * 64);
  bodies.clear();
  // The rings let go of their pieces at once; each producer still holds the piece it waited
  // to send until it runs again.
  EXPECT_EQ(piece_pool_counts().out, before.out + 64);
  settle();
  const PiecePoolCounts after = piece_pool_counts();
  EXPECT_EQ(after.out, before.out);
  EXPECT_EQ(after.spare, SPARE_PIECE_BUFFERS);
  for (std::size_t i = 0; i < 64; ++i) EXPECT_EQ(counts[2 * i + 1], 1);  // each refused "z"
}

// A buffer given back on a thread other than the one it came from (a file read abandoned on
// the blocking pool) is freed there: it joins no pool and leaves this one's count alone.
TEST(PiecePoolTest, ABufferEndingOnAnotherThreadIsFreedThere) {
  PieceBuffer buffer = PieceBuffer::take();
  const PiecePoolCounts before = piece_pool_counts();
  std::memset(buffer.data(), 'x', PIECE_BYTES);
  PiecePoolCounts there;
  std::thread([&buffer, &there] {
    PieceBuffer moved = std::move(buffer);
    moved.reset();
    there = piece_pool_counts();
  }).join();
  EXPECT_EQ(there.spare, 0u);
  EXPECT_EQ(there.out, 0u);
  // Taken here and never given back here: it still counts as out on this thread.
  EXPECT_EQ(piece_pool_counts().out, before.out);
  EXPECT_EQ(piece_pool_counts().spare, before.spare);
}

// A piece that has been moved from, by construction or assignment, holds nothing and says so:
// its size is that of its bytes. A copy too large for one buffer is refused, not cut.
TEST(PieceTest, MovesAndCopiesLeaveNothingHalfDone) {
  struct Case {
    const char* name;
    bool assign;
  };
  for (const Case& c : {Case{"constructed", false}, Case{"assigned", true}}) {
    SCOPED_TRACE(c.name);
    Piece from = *Piece::copy_of("abc");
    Piece to = *Piece::copy_of("old");
    if (c.assign) {
      to = std::move(from);
    } else {
      Piece made(std::move(from));
      to = std::move(made);
    }
    EXPECT_EQ(to.bytes(), "abc");
    EXPECT_EQ(from.bytes(), "");
    EXPECT_EQ(from.size(), from.bytes().size());
    EXPECT_TRUE(from.empty());
  }
  const std::string most(PIECE_BYTES, 'x');
  ASSERT_TRUE(Piece::copy_of(most).has_value());
  EXPECT_EQ(Piece::copy_of(most)->bytes(), most);
  EXPECT_FALSE(Piece::copy_of(most + "y").has_value());
}

// A body that failed keeps failing when asked again, rather than seeming to end.
TEST_F(BodyTest, AFailedBodyFailsAgainWhenAskedAgain) {
  auto [sender, receiver] = body_channel(executor(), 2);
  http::Body body = streaming(std::move(receiver), std::nullopt);
  http::ChunkSource& source = *std::get<http::StreamBody>(body).source;
  sender.fail(BodyError(BodyError::Kind::Io, "upstream broke"));
  for (int i = 0; i < 2; ++i) {
    std::optional<std::string> got;
    std::optional<std::string> error;
    asio::co_spawn(context_, take_one(source, got, error), asio::detached);
    settle();
    EXPECT_EQ(got, std::nullopt);
    EXPECT_EQ(error, "upstream broke");
  }
}

// Writes `text` into the sender's room and hands it over; `commits` counts the ones taken.
http::Task<void> write_commit(BodySender& sender, std::string text, int& commits) {
  const std::span<char> room = sender.room();
  std::memcpy(room.data(), text.data(), text.size());
  if (co_await sender.commit(text.size())) ++commits;
}

// What a producer that writes into the lent room holds. Bytes handed over go on at once when
// the engine waits; while it holds earlier ones they join the piece the engine has not taken
// yet, in the buffer they share; a buffer the engine has sent whole is written again from its
// start; one that runs low while the engine still holds some of it is let go for a fresh one
// and freed with the last piece that views it. Every byte arrives in order.
TEST_F(BodyTest, ARoomLentToTheProducerHoldsBuffersInProportionToTheBytes) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;  // each commit's size, the engine holding the first
    std::size_t held;                // buffers out while the engine holds the first piece
    std::size_t pieces;              // pieces the engine then reads, the first included
  };
  const Case cases[] = {
      {"trickle", {100, 100, 100, 100, 100, 100, 100}, 1, 2},
      {"one full buffer", {PIECE_BYTES}, 1, 1},
      {"half a buffer then smaller reads", {PIECE_BYTES / 2, PIECE_BYTES / 8, PIECE_BYTES / 8},
       1, 2},
      // The room left after the first is too small: a fresh buffer, the old one kept.
      {"a room run low", {PIECE_BYTES - 100, 100, 50}, 2, 2},
      // Full buffers each held by their one piece, and the trickle after them in one more.
      {"two buffers and a trickle", {PIECE_BYTES - 100, PIECE_BYTES, 7, 9}, 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PiecePoolCounts before = piece_pool_counts();
    {
      auto [sender, receiver] = body_channel(executor(), 2);
      http::Body body = streaming(std::move(receiver), std::nullopt);
      http::ChunkSource& source = *std::get<http::StreamBody>(body).source;
      std::optional<std::string> first;
      std::optional<std::string> error;
      asio::co_spawn(context_, take_one(source, first, error), asio::detached);
      settle();
      std::string want;
      int commits = 0;
      for (std::size_t i = 0; i < c.sizes.size(); ++i) {
        std::string text(c.sizes[i], '\0');
        for (std::size_t k = 0; k < text.size(); ++k) {
          text[k] = static_cast<char>('a' + (want.size() + k) % 23);
        }
        want += text;
        asio::co_spawn(context_, write_commit(sender, text, commits), asio::detached);
        settle();
        if (i == 0) {
          // The engine waited: the first bytes went on at once.
          ASSERT_EQ(first, text) << error.value_or("");
        }
      }
      EXPECT_EQ(commits, static_cast<int>(c.sizes.size()));
      EXPECT_EQ(piece_pool_counts().out - before.out, c.held);
      sender.finish();
      Read read;
      asio::co_spawn(context_, testing::read_body(std::move(body), read), asio::detached);
      settle();
      EXPECT_TRUE(read.ended);
      EXPECT_EQ(read.pieces.size() + 1, c.pieces);
      EXPECT_TRUE(*first + read.joined() == want);
    }
    EXPECT_EQ(piece_pool_counts().out, before.out);
  }
}

// The engine sends each piece before the producer writes again: the producer writes every
// time from the start of one buffer, and the engine still gets what it was handed, unchanged,
// until it asks for the next.
TEST_F(BodyTest, ABufferSentWholeIsWrittenAgainFromItsStart) {
  const PiecePoolCounts before = piece_pool_counts();
  auto [sender, receiver] = body_channel(executor(), 2);
  {
    http::Body body = streaming(std::move(receiver), std::nullopt);
    http::ChunkSource& source = *std::get<http::StreamBody>(body).source;
    const char* start = nullptr;
    for (const char* text : {"one", "two", "three"}) {
      SCOPED_TRACE(text);
      std::optional<std::string> got;
      std::optional<std::string> error;
      asio::co_spawn(context_, take_one(source, got, error), asio::detached);
      settle();
      const std::span<char> room = sender.room();
      if (start == nullptr) start = room.data();
      EXPECT_EQ(room.data(), start);
      EXPECT_EQ(room.size(), PIECE_BYTES);
      int commits = 0;
      asio::co_spawn(context_, write_commit(sender, text, commits), asio::detached);
      settle();
      EXPECT_EQ(got, text);
      // Held by the engine now: the next room is past it.
      EXPECT_EQ(sender.room().data(), start + std::strlen(text));
      EXPECT_EQ(piece_pool_counts().out, before.out + 1);
    }
    sender.finish();
  }
  EXPECT_EQ(piece_pool_counts().out, before.out);
}

// Takes one piece and keeps the view the engine was handed, as HTTP/2 keeps a body's last piece.
http::Task<void> take_view(http::ChunkSource& source, std::string_view& view) {
  auto piece = co_await source.next();
  if (piece) view = *piece;
}

// Whichever way a body ends, the view the engine holds stays whole until it lets go, and
// every buffer goes back.
TEST_F(BodyTest, TheRoomEndsCleanWhicheverWayTheBodyEnds) {
  enum class End { Finish, Fail, ReceiverGoneMidRoom, SenderGoneAfterRoom };
  struct Case {
    const char* name;
    End end;
    std::vector<std::size_t> sizes;
  };
  const Case cases[] = {
      {"finish", End::Finish, {100, 200, PIECE_BYTES - 1000, 300, PIECE_BYTES / 2, 7}},
      {"fail", End::Fail, {100, 200, PIECE_BYTES - 1000, 300}},
      {"receiver gone while the producer holds room",
       End::ReceiverGoneMidRoom,
       {100, PIECE_BYTES - 200, 50}},
      {"sender gone after room without commit", End::SenderGoneAfterRoom, {100, 200}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PiecePoolCounts before = piece_pool_counts();
    {
      auto [sender_, receiver] = body_channel(executor(), 2);
      auto sender = std::make_unique<BodySender>(std::move(sender_));
      auto body = std::make_unique<http::Body>(streaming(std::move(receiver), std::nullopt));
      http::ChunkSource& source = *std::get<http::StreamBody>(*body).source;
      std::string_view held;
      asio::co_spawn(context_, take_view(source, held), asio::detached);
      settle();
      std::string want;
      int commits = 0;
      for (std::size_t size : c.sizes) {
        std::string text(size, '\0');
        for (std::size_t k = 0; k < size; ++k) {
          text[k] = static_cast<char>('a' + (want.size() + k) % 23);
        }
        want += text;
        asio::co_spawn(context_, write_commit(*sender, text, commits), asio::detached);
        settle();
      }
      ASSERT_EQ(held, want.substr(0, c.sizes[0]));
      switch (c.end) {
        case End::Finish:
          sender->finish();
          break;
        case End::Fail:
          sender->fail(BodyError(BodyError::Kind::Io, "broke"));
          break;
        case End::ReceiverGoneMidRoom: {
          std::span<char> room = sender->room();
          std::memset(room.data(), 'z', std::min<std::size_t>(room.size(), 10));
          body.reset();
          settle();
          // The producer's read lands after the engine went: nothing is taken.
          bool taken = true;
          auto late = [&](BodySender& s) -> http::Task<void> { taken = co_await s.commit(10); };
          asio::co_spawn(context_, late(*sender), asio::detached);
          settle();
          EXPECT_FALSE(taken);
          // Nor is any room lent for a further read.
          EXPECT_TRUE(sender->room().empty());
          sender.reset();
          break;
        }
        case End::SenderGoneAfterRoom:
          (void)sender->room();
          sender.reset();
          break;
      }
      if (body) {
        EXPECT_EQ(held, want.substr(0, c.sizes[0]));
        Read read;
        asio::co_spawn(context_, testing::read_body(std::move(*body), read), asio::detached);
        settle();
        EXPECT_TRUE(want.substr(c.sizes[0]).starts_with(read.joined()));
        body.reset();
      }
      sender.reset();
      settle();
    }
    EXPECT_EQ(piece_pool_counts().out, before.out);
  }
}

}  // namespace
}  // namespace kiv::proxy::server
