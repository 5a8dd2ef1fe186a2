#include "kiv/common/unique_fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

namespace kiv::common {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Two fresh descriptors (the ends of a pipe), closed at the end unless a holder did it first.
struct Pair {
  int a = -1;
  int b = -1;
  Pair() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    a = fds[0];
    b = fds[1];
  }
  ~Pair() {
    // What no holder closed; nothing else opens descriptors meanwhile, so the numbers are still
    // these ones'.
    if (is_open(a)) ::close(a);
    if (is_open(b)) ::close(b);
  }
};

// Every way a holder lets go of a descriptor: exactly the one it held is closed, and a
// descriptor given away (released, moved, or reset to itself) stays open.
TEST(UniqueFd, ClosesWhatItHeldAndNothingElse) {
  {
    Pair p;
    { UniqueFd fd(p.a); }
    EXPECT_FALSE(is_open(p.a)) << "destruction";
  }
  {
    Pair p;
    UniqueFd fd(p.a);
    fd.reset(p.b);
    EXPECT_FALSE(is_open(p.a)) << "reset to another";
    EXPECT_TRUE(is_open(p.b));
    EXPECT_EQ(fd.get(), p.b);
    fd.reset();
    EXPECT_FALSE(is_open(p.b)) << "reset to nothing";
    EXPECT_FALSE(fd);
    fd.reset();  // an empty holder's reset closes nothing
    EXPECT_EQ(fd.get(), -1);
  }
  {
    Pair p;
    UniqueFd fd(p.a);
    fd.reset(p.a);
    EXPECT_TRUE(is_open(p.a)) << "reset to itself";
    EXPECT_EQ(fd.get(), p.a);
    EXPECT_EQ(fd.release(), p.a);
    EXPECT_FALSE(fd);
  }
  {
    Pair p;
    UniqueFd held(p.a);
    EXPECT_EQ(held.release(), p.a);
    held.reset();
    EXPECT_TRUE(is_open(p.a)) << "released";
  }
  {
    Pair p;
    UniqueFd from(p.a);
    UniqueFd to(std::move(from));
    EXPECT_FALSE(from);
    EXPECT_EQ(to.get(), p.a);
    UniqueFd other(p.b);
    to = std::move(other);
    EXPECT_FALSE(is_open(p.a)) << "move-assigned over";
    EXPECT_TRUE(is_open(p.b));
    EXPECT_FALSE(other);
    UniqueFd& self = to;
    to = std::move(self);
    EXPECT_TRUE(is_open(p.b)) << "move-assigned to itself";
    EXPECT_EQ(to.get(), p.b);
  }
}

}  // namespace
}  // namespace kiv::common
