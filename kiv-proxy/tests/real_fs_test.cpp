#include "kiv/proxy/server/real_fs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "support/temp_dir.hpp"

namespace kiv::proxy::server {
namespace {

using engine::phases::Stat;

// What a request that starts now gets of `path` through the thread's kept descriptors: the
// lookup's answer, and the bytes and size of the file it hands to the answer.
struct Served {
  Stat stat = Stat::not_found();
  std::string bytes;
  off_t size = -1;
  bool kept = false;  // the descriptor came from the thread's cache
};

Served serve(const std::string& path) {
  forget_opened();  // as every request starts
  Served out;
  out.stat = RealFs::lookup(path, true);
  auto taken = take_opened(path);
  if (!taken) return out;
  out.kept = taken->kept();
  out.size = taken->meta.st_size;
  char buffer[256];
  const ssize_t n = ::pread(taken->fd(), buffer, sizeof buffer, 0);
  if (n > 0) out.bytes.assign(buffer, static_cast<std::size_t>(n));
  return out;
}

void rewrite_in_place(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// A kept descriptor serves a later request only while a stat of the path shows the very file
// it was kept as, unchanged: every change an fstat would show makes the next request open the
// path anew, and a removed file is gone for the next request.
TEST(RealFsTest, KeptDescriptorsNeverOutliveAChangeOfTheirFile) {
  e2e::TempDir dir;
  const std::string page = dir.write("page.txt", "first");
  const std::string other = dir.write("other.txt", "second version");

  Served first = serve(page);
  EXPECT_EQ(first.stat, Stat::file());
  EXPECT_EQ(first.bytes, "first");
  EXPECT_TRUE(first.kept);
  // Unchanged: the same kept descriptor, no open.
  Served again = serve(page);
  EXPECT_TRUE(again.kept);
  EXPECT_EQ(again.bytes, "first");

  struct Case {
    const char* what;
    void (*change)(const std::string& page, const std::string& other);
    Stat stat;
    const char* bytes;
    off_t size;
  };
  const Case cases[] = {
      {"rewritten in place, longer",
       [](const std::string& p, const std::string&) { rewrite_in_place(p, "first, and more"); },
       Stat::file(), "first, and more", 15},
      {"replaced by a rename",
       [](const std::string& p, const std::string& o) {
         ASSERT_EQ(std::rename(o.c_str(), p.c_str()), 0);
       },
       Stat::file(), "second version", 14},
      {"permissions changed",
       [](const std::string& p, const std::string&) { ASSERT_EQ(::chmod(p.c_str(), 0600), 0); },
       Stat::file(), "second version", 14},
      {"removed", [](const std::string& p, const std::string&) { ::unlink(p.c_str()); },
       Stat::not_found(), "", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.change(page, other);
    const Served after = serve(page);
    EXPECT_EQ(after.stat, c.stat);
    EXPECT_EQ(after.bytes, c.bytes);
    EXPECT_EQ(after.size, c.size);
  }
}

// Large files are opened for each request and owned by it. A kept descriptor is lent: an
// answer that sends it holds it open after the cache has let go of it, and it closes when the
// last holder lets go; one that wants a descriptor of its own gets a duplicate.
TEST(RealFsTest, OnlySmallFilesAreKeptAndKeptOnesStayOpenWhileLent) {
  e2e::TempDir dir;
  const std::string big = dir.write("big.bin", std::string(MAX_KEPT_FILE_BYTES + 1, 'x'));
  const std::string small = dir.write("small.txt", "small");
  EXPECT_FALSE(serve(big).kept);
  EXPECT_FALSE(serve(big).kept);

  // A path the cache keeps in the same slot as `small`, so that keeping it lets go of `small`.
  const auto slot = [](std::string_view path) {
    return std::hash<std::string_view>{}(path) % FILE_CACHE_SLOTS;
  };
  std::string rival;
  for (int i = 0; rival.empty(); ++i) {
    const std::string name = dir.path() + "/rival" + std::to_string(i) + ".txt";
    if (slot(name) == slot(small)) rival = dir.write(name.substr(dir.path().size() + 1), "rival");
  }

  serve(small);
  forget_opened();
  ASSERT_EQ(RealFs::lookup(small, true), Stat::file());
  auto taken = take_opened(small);
  ASSERT_TRUE(taken.has_value());
  ASSERT_TRUE(taken->kept());
  const int kept = taken->fd();
  common::UniqueFd own = taken->take_owned();
  ASSERT_TRUE(own);
  EXPECT_NE(own.get(), kept);

  ASSERT_EQ(RealFs::lookup(small, true), Stat::file());
  taken = take_opened(small);
  ASSERT_TRUE(taken.has_value() && taken->kept());
  http::Body body = taken->region(0, 5);
  taken.reset();
  forget_opened();
  EXPECT_TRUE(serve(rival).kept);
  // The cache has let go of `small`; the answer still holds it.
  char bytes[16];
  EXPECT_EQ(::pread(std::get<http::FileBody>(body).fd(), bytes, sizeof bytes, 0), 5);
  EXPECT_EQ(std::string(bytes, 5), "small");
  EXPECT_EQ(::fcntl(kept, F_GETFD), FD_CLOEXEC);
  body = http::Body();
  EXPECT_EQ(::fcntl(kept, F_GETFD), -1) << "the lent descriptor outlived its last holder";
  // The duplicate is the holder's own.
  EXPECT_EQ(::pread(own.get(), bytes, sizeof bytes, 0), 5);

  // Without the cache (a pooled gate) nothing is kept.
  forget_opened();
  ASSERT_EQ(RealFs::lookup(small, false), Stat::file());
  auto owned = take_opened(small);
  ASSERT_TRUE(owned.has_value());
  EXPECT_TRUE(owned->file);
}

}  // namespace
}  // namespace kiv::proxy::server
