#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kiv/core/broker/allow.hpp"

namespace kiv::core::broker::allow {
namespace {

using Paths = std::vector<std::string>;

TEST(AllowPermits, PathLogicAgainstPrefixes) {
  struct Case {
    std::string path;
    Paths prefixes;
    bool permitted;
  };
  const Paths ssl{"/etc/ssl"};
  const Case cases[] = {
      {"/etc/ssl/certs/a.pem", ssl, true},
      {"/etc/ssl", ssl, true},
      {"/etc/ssl/", ssl, true},
      {"/etc/ssl/./a.pem", ssl, true},
      {"/etc//ssl/a.pem", ssl, true},
      {"//etc/ssl/a.pem", ssl, true},
      {"/etc/ssl/../shadow", ssl, false},
      {"/etc/ssl/a/../b.pem", ssl, false},
      {"/etc/ssl/..", ssl, false},
      {"/etc/ssl2/a", ssl, false},
      {"/etc/ssl.pem", ssl, false},
      {"/etc", ssl, false},
      {"etc/ssl/a.pem", ssl, false},
      {"./etc/ssl/a.pem", ssl, false},
      {"", ssl, false},
      {"/etc/kivx/kiv.conf", {"/etc/kiv"}, false},
      {"/etc/kiv/kiv.conf", {"/etc/kiv"}, true},
      {"/etc/kiv/kiv.conf", {"/etc/kiv/"}, true},
      {"/etc/kiv/kiv.conf", {"/etc/./kiv"}, true},
      {"/etc/kiv/x", {"/etc/kivx", "/srv", "/etc/kiv"}, true},
      {"/var/log/kiv/a.log", {}, false},
      // An entry written with ".." can never match: no permitted path holds one.
      {"/etc/ssl/x/../a.pem", {"/etc/ssl/x/.."}, false},
      {"/etc/ssl/a.pem", {"/etc/ssl/x/.."}, false},
      // Bytes that are not text still compare as bytes.
      {"/srv/\xff/a", {"/srv/\xff"}, true},
      {"/srv/\xfe/a", {"/srv/\xff"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(permits(c.path, c.prefixes), c.permitted);
  }
}

TEST(AllowPermits, ResolvedAcceptsEitherList) {
  Freeze freeze;
  freeze.push(Freeze::List::Read, "/etc/ssl");
  freeze.push(Freeze::List::Append, "/var/log/kiv");
  const AllowList list = std::move(freeze).finish();
  EXPECT_TRUE(list.permits_read("/etc/ssl/a.pem"));
  EXPECT_FALSE(list.permits_read("/var/log/kiv/a.log"));
  EXPECT_TRUE(list.permits_append("/var/log/kiv/a.log"));
  EXPECT_FALSE(list.permits_append("/etc/ssl/a.pem"));
  EXPECT_TRUE(list.permits_resolved("/etc/ssl/a.pem"));
  EXPECT_TRUE(list.permits_resolved("/var/log/kiv/a.log"));
  EXPECT_FALSE(list.permits_resolved("/var/log/other.log"));
}

TEST(AllowFreeze, InsertionDropsEmptyRootAndDuplicatesAndSortsByComponents) {
  Freeze freeze;
  for (const char* path : {"/srv/a-b", "/etc//ssl/", "", "/", "//", "/.", "/etc/ssl", "/srv/a/b",
                           "/etc/./ssl/.", "/srv/a"}) {
    freeze.push(Freeze::List::Read, path);
  }
  const AllowList list = std::move(freeze).finish();
  EXPECT_EQ(list.read_prefixes(), (Paths{"/etc//ssl/", "/srv/a", "/srv/a/b", "/srv/a-b"}));
  EXPECT_TRUE(list.append_prefixes().empty());
}

TEST(AllowFreeze, ParentsAsWrittenAndResolved) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("kiv-allow-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "real");
  std::ofstream(dir / "real" / "site.pem") << "x";
  std::filesystem::create_directory_symlink(dir / "real", dir / "link");
  // Canonical, so that a temporary directory reached through a link does not add its target.
  const std::string d = std::filesystem::canonical(dir).string();

  struct Case {
    std::string file;
    Paths read;
  };
  const Case cases[] = {
      {d + "/link/site.pem", {d + "/link", d + "/real"}},
      {d + "/real/site.pem", {d + "/real"}},
      {d + "//real//site.pem", {d + "//real"}},
      {d + "/missing/site.pem", {d + "/missing"}},
      {d + "/real/x/../site.pem", {d + "/real/x/.."}},
      {"/site.pem", {}},
      {"certs/site.pem", {}},
      {"", {}},
      {"/", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Freeze freeze;
    freeze.read_beside(c.file);
    const AllowList list = std::move(freeze).finish();
    EXPECT_EQ(list.read_prefixes(), c.read);
    EXPECT_TRUE(list.append_prefixes().empty());
  }

  Freeze both;
  both.append_beside(d + "/link/site.pem");
  both.read_beside(d + "/real/site.pem");
  const AllowList list = std::move(both).finish();
  EXPECT_EQ(list.read_prefixes(), (Paths{d + "/real"}));
  EXPECT_EQ(list.append_prefixes(), (Paths{d + "/link", d + "/real"}));
  std::filesystem::remove_all(dir);
}

TEST(AllowText, DecodeSkipsWhatItCannotUse) {
  const AllowList list = AllowList::decode(
      "r:/a\r\nx:/b\nr:relative\na:\na:/var/log\nr/c\nR:/d\nr:/srv/a:b\n"
      "r:/\na://var/log/\nr:/last");
  EXPECT_EQ(list.read_prefixes(), (Paths{"/a", "/last", "/srv/a:b"}));
  EXPECT_EQ(list.append_prefixes(), (Paths{"/var/log"}));
  EXPECT_EQ(AllowList::decode(""), AllowList{});
}

TEST(AllowText, EncodeRoundTripsAndLeavesOutWhatCannotBeCarried) {
  Freeze freeze;
  freeze.push(Freeze::List::Read, "/etc/ssl/private");
  freeze.push(Freeze::List::Read, "/etc/ssl/certs");
  freeze.push(Freeze::List::Read, "/srv/a:b");
  freeze.push(Freeze::List::Read, "/srv/new\nline");
  freeze.push(Freeze::List::Append, "/var/log/kiv");
  freeze.push(Freeze::List::Append, "/etc/ssl/certs");
  const AllowList list = std::move(freeze).finish();
  const std::string text = list.encode();
  EXPECT_EQ(text, "r:/etc/ssl/certs\nr:/etc/ssl/private\na:/etc/ssl/certs\na:/var/log/kiv\n");
  const AllowList back = AllowList::decode(text);
  EXPECT_EQ(back.read_prefixes(), (Paths{"/etc/ssl/certs", "/etc/ssl/private"}));
  EXPECT_EQ(back.append_prefixes(), list.append_prefixes());
  EXPECT_EQ(AllowList::decode(back.encode()), back);
  EXPECT_EQ(AllowList{}.encode(), "");
}

TEST(AllowText, Describe) {
  EXPECT_EQ(AllowList{}.describe(), "");
  Freeze freeze;
  freeze.push(Freeze::List::Append, "/var/log/kiv");
  freeze.push(Freeze::List::Read, "/etc/ssl");
  freeze.push(Freeze::List::Read, "/srv/\xff");
  EXPECT_EQ(std::move(freeze).finish().describe(),
            "\n  read /etc/ssl\n  read /srv/\xEF\xBF\xBD\n  append /var/log/kiv");
}

}  // namespace
}  // namespace kiv::core::broker::allow
