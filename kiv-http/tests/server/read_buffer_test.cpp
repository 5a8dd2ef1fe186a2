/*
 * Checks that the read buffer keeps its unread bytes intact while its block grows, shrinks or goes
 * back to the first size. The tests fill a buffer through one helper, which checks the room,
 * copies into the space and commits, and then compare the view or the capacity with what should
 * remain.
 */
#include "server/read_buffer.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace kiv::http {
namespace {

// The copied bytes count only once they are committed. A failed room check leaves this helper
// before the copy, but the calling test goes on.
void put(ReadBuffer& b, std::string_view bytes) {
  ASSERT_GE(b.room(), bytes.size());
  std::memcpy(b.space(), bytes.data(), bytes.size());
  b.commit(bytes.size());
}

TEST(ReadBuffer, GrowingKeepsTheBytesAndHandsBackTheOldBlock) {
  ReadBuffer b;
  put(b, "GET / HTTP/1.1\r\n");
  const char* before = b.data();
  EXPECT_FALSE(b.grow_to(b.capacity()));  // nothing to do: nothing moves
  auto old = b.grow_to(3 * READ_BUFFER_INITIAL_BYTES);
  ASSERT_TRUE(old);
  EXPECT_EQ(old.get(), before);  // still readable, so views into it can be moved along
  EXPECT_EQ(b.view(), "GET / HTTP/1.1\r\n");
  EXPECT_EQ(b.capacity(), 3 * READ_BUFFER_INITIAL_BYTES);
}

TEST(ReadBuffer, DroppingTheFrontShrinksAGrownBlockWhenTheRestFits) {
  struct Case {
    const char* name;
    std::size_t grown_to, filled, dropped;
    std::size_t capacity_after;
  };
  constexpr std::size_t SMALL = READ_BUFFER_INITIAL_BYTES;
  // What is left decides: 2 * SMALL filled less SMALL dropped leaves SMALL, which just fits the
  // first size, while 3 * SMALL less SMALL leaves 2 * SMALL and keeps the grown block.
  const Case cases[] = {
      {"first size stays", SMALL, 100, 40, SMALL},
      {"grown, rest fits", 4 * SMALL, 3 * SMALL, 3 * SMALL - 10, SMALL},
      {"grown, rest exactly fits", 4 * SMALL, 2 * SMALL, SMALL, SMALL},
      {"grown, rest too big", 4 * SMALL, 3 * SMALL, SMALL, 4 * SMALL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReadBuffer b;
    b.grow_to(c.grown_to);
    std::string bytes(c.filled, 'x');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
    put(b, bytes);
    b.drop_front(c.dropped);
    EXPECT_EQ(b.capacity(), c.capacity_after);
    EXPECT_EQ(b.view(), std::string_view(bytes).substr(c.dropped));
  }
}

TEST(ReadBuffer, ResetGoesBackToTheFirstSize) {
  ReadBuffer b;
  b.grow_to(100000);
  put(b, "abc");
  b.reset();
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b.capacity(), READ_BUFFER_INITIAL_BYTES);
}

}  // namespace
}  // namespace kiv::http
