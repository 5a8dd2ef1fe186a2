#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kiv/core/broker/allow.hpp"
#include "kiv/core/broker/server.hpp"
#include "kiv/core/log.hpp"
#include "kiv/core/testing/events.hpp"
#include "kiv/core/testing/temp_dir.hpp"

namespace kiv::core::broker::allow {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<std::string>;

TEST(AllowPermits, OnlyTheFilesThemselves) {
  struct Case {
    std::string path;
    Paths files;
    bool permitted;
  };
  const Paths cert{"/etc/ssl/site.pem"};
  const Case cases[] = {
      {"/etc/ssl/site.pem", cert, true},
      {"/etc//ssl/site.pem", cert, true},
      {"//etc/ssl/./site.pem", cert, true},
      {"/etc/ssl/site.pem/", cert, true},
      {"/etc/ssl/site.pem", {"/etc//ssl/./site.pem"}, true},
      // Nothing beside, below or above a file, and no textual prefix.
      {"/etc/ssl/other.pem", cert, false},
      {"/etc/ssl/site.pem/x", cert, false},
      {"/etc/ssl", cert, false},
      {"/etc/ssl/", cert, false},
      {"/etc/ssl/site.pe", cert, false},
      {"/etc/ssl/site.pem2", cert, false},
      {"/etc/shadow", {"/etc/ssl"}, false},
      {"/etc/ssl/../ssl/site.pem", cert, false},
      {"/etc/ssl/site.pem/..", cert, false},
      {"etc/ssl/site.pem", cert, false},
      {"./etc/ssl/site.pem", {"./etc/ssl/site.pem"}, false},
      {"", cert, false},
      {"", {""}, false},
      {"/", {"/"}, false},
      {"/var/log/kiv/a.log", {}, false},
      {"/var/log/kiv/a.log", {"/srv/x", "/var/log/kiv/b.log", "/var/log/kiv/a.log"}, true},
      // An entry written with ".." can never match: no permitted path holds one.
      {"/etc/ssl/x/../a.pem", {"/etc/ssl/x/../a.pem"}, false},
      // Bytes that are not text still compare as bytes.
      {"/srv/\xff/a", {"/srv/\xff/a"}, true},
      {"/srv/\xfe/a", {"/srv/\xff/a"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(permits(c.path, c.files), c.permitted);
  }
}

TEST(AllowPermits, ResolvedAcceptsEitherList) {
  Freeze freeze;
  freeze.push(Freeze::List::Read, "/etc/ssl/a.pem");
  freeze.push(Freeze::List::Append, "/var/log/kiv/a.log");
  const AllowList list = std::move(freeze).finish();
  EXPECT_TRUE(list.permits_read("/etc/ssl/a.pem"));
  EXPECT_FALSE(list.permits_read("/var/log/kiv/a.log"));
  EXPECT_TRUE(list.permits_append("/var/log/kiv/a.log"));
  EXPECT_FALSE(list.permits_append("/etc/ssl/a.pem"));
  EXPECT_TRUE(list.permits_resolved("/etc/ssl/a.pem"));
  EXPECT_TRUE(list.permits_resolved("/var/log/kiv/a.log"));
  EXPECT_FALSE(list.permits_resolved("/var/log/kiv/b.log"));
}

TEST(AllowFreeze, InsertionDropsEmptyRootAndDuplicatesAndSortsByComponents) {
  Freeze freeze;
  for (const char* path : {"/srv/a-b", "/etc//ssl/", "", "/", "//", "/.", "/etc/ssl", "/srv/a/b",
                           "/etc/./ssl/.", "/srv/a"}) {
    freeze.push(Freeze::List::Read, path);
  }
  const AllowList list = std::move(freeze).finish();
  EXPECT_EQ(list.read_files(), (Paths{"/etc//ssl/", "/srv/a", "/srv/a/b", "/srv/a-b"}));
  EXPECT_TRUE(list.append_files().empty());
}

TEST(AllowJoin, TheUnionOfBothWithoutDuplicates) {
  Freeze first, second;
  first.push(Freeze::List::Read, "/etc/ssl/b.pem");
  first.push(Freeze::List::Append, "/var/log/kiv/a.log");
  second.push(Freeze::List::Read, "/etc//ssl/b.pem");
  second.push(Freeze::List::Read, "/etc/ssl/a.pem");
  second.push(Freeze::List::Append, "/var/log/kiv/b.log");
  const AllowList a = std::move(first).finish();
  const AllowList b = std::move(second).finish();
  const AllowList joined = AllowList::join(a, b);
  EXPECT_EQ(joined.read_files(), (Paths{"/etc/ssl/a.pem", "/etc/ssl/b.pem"}));
  EXPECT_EQ(joined.append_files(), (Paths{"/var/log/kiv/a.log", "/var/log/kiv/b.log"}));
  EXPECT_EQ(AllowList::join(b, a).read_files(), (Paths{"/etc/ssl/a.pem", "/etc//ssl/b.pem"}));
  EXPECT_EQ(AllowList::join(a, AllowList{}), a);
  EXPECT_EQ(AllowList::join(AllowList{}, AllowList{}), AllowList{});
}

// The links operators make: a certificate directory that is a link (a system CA store), a
// chain of two file links (a live name leading to an archived one through a relative link),
// and a log that does not exist yet.
class AllowFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    d_ = fs::canonical(dir_.path()).native();
    dir_.write("share/ca/root.pem", "ca");
    fs::create_directories(d_ + "/ssl");
    fs::create_directory_symlink(d_ + "/share/ca", d_ + "/ssl/certs");
    dir_.write("le/archive/site/fullchain3.pem", "chain-3");
    dir_.write("le/archive/site/fullchain4.pem", "chain-4");
    fs::create_directories(d_ + "/le/live/site");
    fs::create_symlink("../../archive/site/fullchain3.pem", d_ + "/le/live/site/fullchain.pem");
    fs::create_symlink(d_ + "/le/live/site/fullchain.pem", d_ + "/ssl/site.pem");
    dir_.write("ssl/plain.pem", "plain");
    dir_.write("ssl/beside.pem", "beside");
    dir_.write("ssl/deeper/x.pem", "deeper");
    fs::create_directories(d_ + "/log");
  }

  std::string at(std::string_view relative) const { return d_ + "/" + std::string(relative); }

  testing::TempDir dir_{"kiv-allow"};
  std::string d_;
};

TEST_F(AllowFiles, EachFileAsWrittenAndEveryHopOfItsLinks) {
  struct Case {
    std::string file;
    Paths read;
  };
  const Case cases[] = {
      {at("ssl/plain.pem"), {at("ssl/plain.pem")}},
      {at("ssl//plain.pem"), {at("ssl//plain.pem")}},
      {at("ssl/certs/root.pem"), {at("share/ca/root.pem"), at("ssl/certs/root.pem")}},
      // The link of the link is taken where the first one really is; both hops are entered.
      {at("ssl/site.pem"),
       {at("le/archive/site/fullchain3.pem"), at("le/live/site/fullchain.pem"),
        at("ssl/site.pem")}},
      // A log is created on first use: as written, and in its real directory.
      {at("ssl/certs/new.log"), {at("share/ca/new.log"), at("ssl/certs/new.log")}},
      {at("missing/dir/x.pem"), {at("missing/dir/x.pem")}},
      // Never opened by the broker, so never entered.
      {at("ssl/x/../plain.pem"), {}},
      {"ssl/plain.pem", {}},
      {"", {}},
      {"/", {}},
      {at("ssl/plain.pem") + std::string("\0", 1), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Freeze freeze;
    freeze.read_file(c.file);
    const AllowList list = std::move(freeze).finish();
    EXPECT_EQ(list.read_files(), c.read);
    EXPECT_TRUE(list.append_files().empty());
  }

  Freeze both;
  both.append_file(at("ssl/certs/root.pem"));
  both.read_file(at("share/ca/root.pem"));
  const AllowList list = std::move(both).finish();
  EXPECT_EQ(list.read_files(), (Paths{at("share/ca/root.pem")}));
  EXPECT_EQ(list.append_files(), (Paths{at("share/ca/root.pem"), at("ssl/certs/root.pem")}));
}

TEST_F(AllowFiles, ALinkLoopStopsAtTheLinkLimit) {
  fs::create_symlink("b", at("ssl/a"));
  fs::create_symlink("a", at("ssl/b"));
  Freeze freeze;
  freeze.read_file(at("ssl/a"));
  EXPECT_EQ(std::move(freeze).finish().read_files(), (Paths{at("ssl/a"), at("ssl/b")}));
}

// The walk runs as root on every configuration the broker reads, which the serving process asks
// for: a link that the serving user planted where it may write (its own log directory) must
// not bring its target into the list.
TEST_F(AllowFiles, LinksOfAnotherUserAreNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
  fs::create_symlink("../ssl/plain.pem", at("log/access.log"));
  fs::create_symlink("../ssl", at("log/dir"));
  for (const char* name : {"log/access.log", "log/dir"}) {
    ASSERT_EQ(::lchown(at(name).c_str(), 65534, 65534), 0) << name;
  }
  struct Case {
    std::string file;
    Paths append;
  };
  const Case cases[] = {
      {at("log/access.log"), {at("log/access.log")}},
      {at("log/dir/plain.pem"), {at("log/dir/plain.pem")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Freeze freeze;
    freeze.append_file(c.file);
    const AllowList list = std::move(freeze).finish();
    EXPECT_EQ(list.append_files(), c.append);
    // The broker asked for it refuses: nothing of the certificate is appended to.
    const auto events = testing::capture_events();
    EXPECT_EQ(server::open_checked(list, proto::Mode::Append, c.file).status,
              proto::Status::Denied);
    log::install(log::Subscriber{});
  }
  std::ifstream in(at("ssl/plain.pem"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "plain");
}

std::string denied(const std::string& path, std::string_view mode) {
  return fmt::format(
      " WARN kiv_core::broker::server: broker denied a path that is not in the allow-list "
      "path={} mode={}\n",
      path, mode);
}

std::string resolved_outside(const std::string& requested, const std::string& resolved) {
  return fmt::format(
      " WARN kiv_core::broker::server: broker denied a path that resolved outside the "
      "allow-list; a symlink escape was attempted, or a link was re-pointed since the "
      "configuration was last read requested={} resolved={}\n",
      requested, resolved);
}

// The broker's open against a list built from the configured files: what the configuration
// names opens however it is reached, and nothing else does.
TEST_F(AllowFiles, TheBrokersOpenHandsOutExactlyTheConfiguredFiles) {
  const auto events = testing::capture_events();
  const auto built = [&] {
    Freeze freeze;
    for (const char* file : {"ssl/plain.pem", "ssl/certs/root.pem", "ssl/site.pem"}) {
      freeze.read_file(at(file));
    }
    freeze.append_file(at("log/access.log"));
    return std::move(freeze).finish();
  };
  AllowList list = built();
  using proto::Mode;
  using proto::Status;
  struct Case {
    std::string name;
    Mode mode;
    std::string path;
    Status status;
    std::string content_or_event;  // what a Read descriptor reads, or the WARN event
  };
  const auto check = [&](const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::size_t before = events->events().size();
      const auto reply = server::open_checked(list, c.mode, c.path);
      EXPECT_EQ(reply.status, c.status);
      const auto all = events->events();
      const std::vector<std::string> now(all.begin() + static_cast<std::ptrdiff_t>(before),
                                         all.end());
      if (c.status != Status::Success) {
        EXPECT_EQ(now, std::vector<std::string>{c.content_or_event});
        continue;
      }
      EXPECT_TRUE(now.empty());
      if (c.mode == Mode::Append) continue;
      char buffer[64];
      const ssize_t n = ::pread(reply.fd.get(), buffer, sizeof buffer, 0);
      EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n > 0 ? n : 0)), c.content_or_event);
    }
  };
  check({
      {"a plain file", Mode::Read, at("ssl/plain.pem"), Status::Success, "plain"},
      {"through a linked directory", Mode::Read, at("ssl/certs/root.pem"), Status::Success, "ca"},
      {"through two file links", Mode::Read, at("ssl/site.pem"), Status::Success, "chain-3"},
      {"a new log", Mode::Append, at("log/access.log"), Status::Success, ""},
      {"beside", Mode::Read, at("ssl/beside.pem"), Status::Denied,
       denied(at("ssl/beside.pem"), "Read")},
      {"deeper", Mode::Read, at("ssl/deeper/x.pem"), Status::Denied,
       denied(at("ssl/deeper/x.pem"), "Read")},
      {"beside, through the linked directory", Mode::Read, at("ssl/certs/../plain.pem"),
       Status::Denied, denied(at("ssl/certs/../plain.pem"), "Read")},
      {"the directory itself", Mode::Read, at("ssl"), Status::Denied, denied(at("ssl"), "Read")},
      {"a new file beside the log", Mode::Append, at("log/other.log"), Status::Denied,
       denied(at("log/other.log"), "Append")},
      {"a certificate for append", Mode::Append, at("ssl/plain.pem"), Status::Denied,
       denied(at("ssl/plain.pem"), "Append")},
  });
  EXPECT_TRUE(fs::exists(at("log/access.log")));
  EXPECT_FALSE(fs::exists(at("log/other.log")));

  // Renewal by a new file renamed over the path: the path is allowed, not the inode.
  dir_.write("ssl/plain.pem.new", "renewed");
  fs::rename(at("ssl/plain.pem.new"), at("ssl/plain.pem"));
  // Renewal by re-pointing the live link at a new archived file: refused until the list is
  // built again from the configuration, as every reload does.
  fs::remove(at("le/live/site/fullchain.pem"));
  fs::create_symlink("../../archive/site/fullchain4.pem", at("le/live/site/fullchain.pem"));
  check({
      {"renamed over", Mode::Read, at("ssl/plain.pem"), Status::Success, "renewed"},
      {"re-pointed", Mode::Read, at("ssl/site.pem"), Status::Denied,
       resolved_outside(at("ssl/site.pem"), at("le/archive/site/fullchain4.pem"))},
  });
  list = built();
  check({{"re-pointed, after a rebuild", Mode::Read, at("ssl/site.pem"), Status::Success,
          "chain-4"}});

  // A log replaced by a second name of another file, as anyone who may write the log's
  // directory can make: nothing is appended to that file. Nor is a file with a second name
  // read, whichever of its names is asked for.
  fs::remove(at("log/access.log"));
  fs::create_hard_link(at("ssl/plain.pem"), at("log/access.log"));
  check({{"a hard link in the log's place", Mode::Append, at("log/access.log"), Status::Denied,
          fmt::format(" WARN kiv_core::broker::server: broker refused to append to a file with "
                      "more than one name; a hard link may lead outside the allow-list path={}\n",
                      at("log/access.log"))},
         {"a certificate with a second name", Mode::Read, at("ssl/plain.pem"), Status::Denied,
          fmt::format(" WARN kiv_core::broker::server: broker refused to read a file with more "
                      "than one name; a hard link may lead outside the allow-list path={}\n",
                      at("ssl/plain.pem"))}});
  std::ifstream in(at("ssl/plain.pem"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "renewed");
  log::install(log::Subscriber{});
}

}  // namespace
}  // namespace kiv::core::broker::allow
