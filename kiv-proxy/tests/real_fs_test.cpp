#include "kiv/proxy/server/real_fs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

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

  // Paths enough to push `small` out of the thread's cache, least recently used first.
  std::vector<std::string> rivals;
  for (std::size_t i = 0; i < FILE_CACHE_ENTRIES; ++i) {
    rivals.push_back(dir.write("rival" + std::to_string(i) + ".txt", "rival"));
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
  for (const std::string& rival : rivals) EXPECT_TRUE(serve(rival).kept);
  // The cache has let go of `small`; the answer still holds it.
  char bytes[16];
  EXPECT_EQ(::pread(std::get<http::FileBody>(body).fd(), bytes, sizeof bytes, 0), 5);
  EXPECT_EQ(std::string(bytes, 5), "small");
  EXPECT_EQ(::fcntl(kept, F_GETFD), FD_CLOEXEC);
  body = http::Body();
  EXPECT_EQ(::fcntl(kept, F_GETFD), -1) << "the lent descriptor outlived its last holder";
  // The duplicate is the holder's own.
  EXPECT_EQ(::pread(own.get(), bytes, sizeof bytes, 0), 5);

  // A lookup that does not use the cache keeps nothing.
  forget_opened();
  ASSERT_EQ(RealFs::lookup(small, false), Stat::file());
  auto owned = take_opened(small);
  ASSERT_TRUE(owned.has_value());
  EXPECT_TRUE(owned->file);
}

// ---------------------------------------------------------------------------------------------
// Turns of the event loop

void set_times(const std::string& path, std::int64_t secs) {
  const struct timespec times[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Waits until the files written so far have settled: their bytes may then be kept.
void wait_until_settled() {
  std::this_thread::sleep_for(std::chrono::seconds(SMALL_BODY_SETTLED_SECS + 1));
}

// Three sockets of one loop, each read once; what the reads' handlers do is up to the test.
// The loop is bound to the thread's lookups as the serving core binds it.
class Turns {
 public:
  Turns() {
    bind_file_turns(loop_);
    for (int i = 0; i < 3; ++i) {
      ends_.emplace_back(loop_);
      peers_.emplace_back(loop_);
      asio::local::connect_pair(ends_.back(), peers_.back());
    }
  }
  // Reads socket `i` once, then runs `then`.
  void on_read(std::size_t i, std::function<void()> then) {
    ends_[i].async_read_some(asio::buffer(byte_[i]), [then = std::move(then)](auto ec, auto) {
      ASSERT_FALSE(ec);
      then();
    });
  }
  // Makes socket `i` readable.
  void poke(std::size_t i) { asio::write(peers_[i], asio::buffer("x", 1)); }
  void run() { loop_.run(); }

 private:
  asio::io_context loop_{ASIO_CONCURRENCY_HINT_UNSAFE_IO};  // as serving threads run theirs
  std::vector<asio::local::stream_protocol::socket> ends_;
  std::vector<asio::local::stream_protocol::socket> peers_;
  char byte_[3][1]{};
};

// Asio's scheduler runs a handler posted from its thread after its next wait for events and
// before the completions that wait brought: lookups of one turn share one status query, and a
// lookup of a later turn queries afresh, whatever came in between. So does a lookup made after
// the turn took input without a wait (a connection accepted straight after another), which may
// have arrived after the turn's answers went out.
TEST(RealFsTest, LookupsOfOneTurnShareOneStatusAndALaterTurnAsksAgain) {
  e2e::TempDir dir;
  struct Case {
    const char* what;
    bool same_wait;         // the second and third sockets are made ready together
    bool taken_unwaited;    // input was taken without a wait between the two lookups
    std::uint64_t queries;  // by the lookups of the second and third
  };
  const Case cases[] = {
      {"ready in one wait", true, false, 1},
      {"ready in separate waits", false, false, 2},
      {"ready in one wait, input taken unwaited between", true, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string page = dir.write(std::string(c.what) + ".txt", "page");
    Turns loop;
    std::uint64_t before = 0;
    std::uint64_t turns[2] = {0, 0};
    // The first read uses the cache in a turn that began without the loop's bump queued, so
    // its outcome serves no other lookup; it makes the next ones ready.
    loop.on_read(0, [&] {
      forget_opened();
      EXPECT_EQ(RealFs::lookup(page, true), Stat::file());
      before = status_queries();
      loop.poke(1);
      if (c.same_wait) loop.poke(2);
    });
    loop.on_read(1, [&] {
      forget_opened();
      EXPECT_EQ(RealFs::lookup(page, true), Stat::file());
      turns[0] = file_turn();
      if (c.taken_unwaited) end_turn_reuse();
      if (!c.same_wait) loop.poke(2);
    });
    loop.on_read(2, [&] {
      forget_opened();
      EXPECT_EQ(RealFs::lookup(page, true), Stat::file());
      turns[1] = file_turn();
    });
    loop.poke(0);
    loop.run();
    EXPECT_EQ(status_queries() - before, c.queries);
    EXPECT_EQ(turns[0] == turns[1], c.same_wait && !c.taken_unwaited);
  }
}

// Whatever changed a file, the first lookup of a later turn sees it, and the bytes kept with
// its descriptor serve only the very file they were read from.
TEST(RealFsTest, ALaterTurnSeesEveryChangeAndKeptBytesOnlyTheirFile) {
  e2e::TempDir dir;
  struct Case {
    const char* what;
    std::function<void(const std::string& page, const std::string& spare)> change;
    Stat stat;
    const char* bytes;  // what the answer sends
  };
  const Case cases[] = {
      {"replaced by a rename",
       [](const std::string& p, const std::string& o) {
         ASSERT_EQ(std::rename(o.c_str(), p.c_str()), 0);
       },
       Stat::file(), "spare text"},
      // Same size and modification time: only the time of change tells. (The file system
      // stamps changes with a coarse clock: the pause puts this one on another tick.)
      {"rewritten in place, same size and time",
       [](const std::string& p, const std::string&) {
         std::this_thread::sleep_for(std::chrono::milliseconds(20));
         rewrite_in_place(p, "other text");
         set_times(p, 1700000000);
       },
       Stat::file(), "other text"},
      {"truncated",
       [](const std::string& p, const std::string&) { ASSERT_EQ(::truncate(p.c_str(), 4), 0); },
       Stat::file(), "page"},
      {"removed", [](const std::string& p, const std::string&) { ::unlink(p.c_str()); },
       Stat::not_found(), ""},
  };
  // What an answer of this turn sends: the kept bytes when they are there, else a read (which
  // it keeps for later ones).
  const auto answer = [](const std::string& path, bool* from_cache) {
    forget_opened();
    *from_cache = false;
    const Stat stat = RealFs::lookup(path, true);
    auto taken = take_opened(path);
    if (!taken) return std::pair(stat, std::string());
    const auto size = static_cast<std::uint64_t>(taken->meta.st_size);
    if (auto kept = taken->kept_body(size)) {
      *from_cache = true;
      return std::pair(stat, std::string(std::get<http::BufferBody>(*kept).bytes()));
    }
    std::string bytes(size, '\0');
    bytes.resize(static_cast<std::size_t>(
        std::max<ssize_t>(0, ::pread(taken->fd(), bytes.data(), bytes.size(), 0))));
    taken->remember(bytes);
    return std::pair(stat, bytes);
  };
  std::vector<std::pair<std::string, std::string>> files;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string page = dir.write("page" + std::to_string(i) + ".txt", "page text!");
    set_times(page, 1700000000);
    files.emplace_back(page, dir.write("spare" + std::to_string(i) + ".txt", "spare text"));
  }
  wait_until_settled();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const auto& [page, spare] = files[i];
    Turns loop;
    bool from_cache = false;
    std::pair<Stat, std::string> got[3] = {
        {Stat::not_found(), ""}, {Stat::not_found(), ""}, {Stat::not_found(), ""}};
    bool cached[3] = {};
    loop.on_read(0, [&] {
      got[0] = answer(page, &from_cache);
      cached[0] = from_cache;
      loop.poke(1);
    });
    loop.on_read(1, [&] {
      got[1] = answer(page, &from_cache);
      cached[1] = from_cache;
      c.change(page, spare);
      loop.poke(2);
    });
    loop.on_read(2, [&] {
      got[2] = answer(page, &from_cache);
      cached[2] = from_cache;
    });
    loop.poke(0);
    loop.run();
    EXPECT_EQ(got[0].second, "page text!");
    EXPECT_FALSE(cached[0]);
    // A later turn, the file unchanged: its bytes come from the cache, not from a read.
    EXPECT_EQ(got[1].second, "page text!");
    EXPECT_TRUE(cached[1]);
    EXPECT_EQ(got[2].first, c.stat);
    EXPECT_EQ(got[2].second, c.bytes);
    EXPECT_FALSE(cached[2]);
  }

  // The bytes of a file that has just changed are read every time: a writer may still be at
  // work within the same tick of the file system's clock.
  const std::string fresh = dir.write("fresh.txt", "fresh");
  bool from_cache = true;
  EXPECT_EQ(answer(fresh, &from_cache).second, "fresh");
  EXPECT_EQ(answer(fresh, &from_cache).second, "fresh");
  EXPECT_FALSE(from_cache);
}

// The cache holds at most FILE_CACHE_ENTRIES outcomes (and so descriptors) and
// SMALL_BODY_BUDGET_BYTES of content, however many paths and bytes go through it; bytes an
// answer still sends stay valid after the cache has let go of them.
TEST(RealFsTest, TheCacheKeepsItsBoundsWithMorePathsAndBytesThanItHolds) {
  e2e::TempDir dir;
  const auto open_descriptors = [] {
    std::size_t n = 0;
    for (int fd = 0; fd < 4096; ++fd) n += ::fcntl(fd, F_GETFD) != -1 ? 1 : 0;
    return n;
  };
  const std::string first = dir.write("first.txt", std::string(MAX_SMALL_BODY_BYTES, 'f'));
  const std::size_t files = FILE_CACHE_ENTRIES + 64;
  const auto content_of = [](std::size_t i) {
    return std::string(MAX_SMALL_BODY_BYTES, static_cast<char>('a' + i % 26));
  };
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < files; ++i) {
    paths.push_back(dir.write("f" + std::to_string(i) + ".txt", content_of(i)));
  }
  wait_until_settled();
  forget_opened();
  ASSERT_EQ(RealFs::lookup(first, true), Stat::file());
  auto taken = take_opened(first);
  ASSERT_TRUE(taken && taken->kept());
  taken->remember(std::string(MAX_SMALL_BODY_BYTES, 'f'));
  std::optional<http::Body> held = taken->kept_body(MAX_SMALL_BODY_BYTES);
  ASSERT_TRUE(held.has_value());
  taken.reset();

  const std::size_t descriptors = open_descriptors();
  for (std::size_t i = 0; i < files; ++i) {
    const std::string content = content_of(i);
    const std::string& path = paths[i];
    forget_opened();
    ASSERT_EQ(RealFs::lookup(path, true), Stat::file());
    auto file = take_opened(path);
    ASSERT_TRUE(file && file->kept());
    file->remember(content);
    // The newest file's bytes are always kept: older ones make room.
    auto body = file->kept_body(content.size());
    ASSERT_TRUE(body.has_value()) << i;
    EXPECT_EQ(std::get<http::BufferBody>(*body).bytes(), content);
    EXPECT_LE(kept_body_bytes(), SMALL_BODY_BUDGET_BYTES);
    EXPECT_LE(kept_outcomes(), FILE_CACHE_ENTRIES);
  }
  forget_opened();
  EXPECT_EQ(kept_outcomes(), FILE_CACHE_ENTRIES);
  EXPECT_LE(open_descriptors(), descriptors + FILE_CACHE_ENTRIES);
  // The first file left the cache long ago; the answer holding its bytes still has them.
  EXPECT_EQ(std::get<http::BufferBody>(*held).bytes(), std::string(MAX_SMALL_BODY_BYTES, 'f'));
}

TEST(RealFsTest, BytesPushedOutWhileSentGoWithTheirAnswerAndMayBeKeptAgain) {
  // Bytes an answer still sends when newer files take their place in the budget leave the
  // count at once and the memory with the answer: the file's entry stays, and once the answer
  // has ended its bytes may be kept again.
  e2e::TempDir dir;
  const std::string content(MAX_SMALL_BODY_BYTES, 'k');
  const std::string kept_path = dir.write("kept.txt", content);
  const std::size_t others = SMALL_BODY_BUDGET_BYTES / MAX_SMALL_BODY_BYTES + 1;
  ASSERT_LT(others + 1, FILE_CACHE_ENTRIES);
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < others; ++i) {
    paths.push_back(dir.write("o" + std::to_string(i) + ".txt", content));
  }
  wait_until_settled();
  const auto keep = [&](const std::string& path) {
    forget_opened();
    EXPECT_EQ(RealFs::lookup(path, true), Stat::file());
    auto file = take_opened(path);
    EXPECT_TRUE(file && file->kept());
    if (!file) return std::optional<http::Body>();
    file->remember(content);
    return file->kept_body(content.size());
  };
  std::optional<http::Body> held = keep(kept_path);
  ASSERT_TRUE(held.has_value());
  for (const std::string& path : paths) EXPECT_TRUE(keep(path).has_value());
  EXPECT_LE(kept_body_bytes(), SMALL_BODY_BUDGET_BYTES);
  EXPECT_EQ(std::get<http::BufferBody>(*held).bytes(), content);
  held.reset();  // the answer ends
  EXPECT_TRUE(keep(kept_path).has_value());
  forget_opened();
}

}  // namespace
}  // namespace kiv::proxy::server
