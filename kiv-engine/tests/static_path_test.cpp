#include "kiv/engine/static_path.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kiv::engine::static_path {
namespace {

using Kind = ResolveError::Kind;

TEST(StaticPath, ResolvesUnderRootAndAlias) {
  struct Case {
    std::string_view base;
    bool alias;
    std::string_view prefix;
    std::string_view uri;
    Expected<std::string, ResolveError> path;
  };
  const auto refused = [](Kind k) { return std::unexpected(ResolveError(k)); };
  const Case cases[] = {
      // root: the whole URI below the base.
      {"/srv", false, "/", "/a/../b", "/srv/b"},
      {"/srv", false, "/", "/", "/srv/"},
      {"/srv/", false, "/", "/x", "/srv/x"},
      {"/srv", false, "/", "/a/./b/", "/srv/a/b/"},
      {"/srv", false, "/", "/a/.", "/srv/a"},  // a final dot segment leaves no slash
      {"/srv", false, "/", "/a/..", "/srv/"},
      {"/srv", false, "/", "//a//b", "/srv/a/b"},
      {"", false, "/", "/x", "/x"},
      {"/srv", false, "/", "/../etc/passwd", refused(Kind::Invalid)},
      {"/srv", false, "/", "/a/../../etc", refused(Kind::Invalid)},
      {"/srv", false, "/", "", refused(Kind::Invalid)},
      {"/srv", false, "/", "a", refused(Kind::Invalid)},
      // The prefix matters only with alias.
      {"/srv", false, "/img/", "/other", "/srv/other"},
      // alias: the location prefix is cut off first, byte for byte.
      {"/data/", true, "/img/", "/img/x.png", "/data/x.png"},
      {"/data/", true, "/img/", "/img/", "/data/"},
      {"/data/", true, "/img/", "/img/a/../b", "/data/b"},
      {"/data/", true, "/img/", "/other", refused(Kind::OutsideAlias)},
      {"/data/", true, "/img/", "/im", refused(Kind::OutsideAlias)},
      {"/data/", true, "/img", "/imgx.png", "/data/x.png"},  // no segment boundary
      {"/data", true, "/img/", "/img/x", "/data/x"},
      {"/data/", true, "/img/", "/img/../x", refused(Kind::Invalid)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.base << " " << c.alias << " " << c.prefix << " " << c.uri);
    EXPECT_EQ(resolve(c.base, c.alias, c.prefix, c.uri), c.path);
  }
}

// A URI with nothing to normalize is joined as it stands; these are the URIs at the edge of
// that shortcut, with dots and slashes where a segment begins or ends, under a root and under
// an alias whose rest starts without a "/".
TEST(StaticPath, DotsAndSlashesAtSegmentEdges) {
  struct Case {
    std::string_view base;
    bool alias;
    std::string_view uri;
    Expected<std::string, ResolveError> path;
  };
  const auto refused = [](Kind k) { return std::unexpected(ResolveError(k)); };
  const Case cases[] = {
      {"/srv", false, "/.hidden", "/srv/.hidden"},
      {"/srv", false, "/..x", "/srv/..x"},
      {"/srv", false, "/a..b/c.", "/srv/a..b/c."},
      {"/srv", false, "/a/.b/", "/srv/a/.b/"},
      {"/srv", false, "/a/", "/srv/a/"},
      {"/srv/", false, "/a/b", "/srv/a/b"},
      {"", false, "/", "/"},
      {"/srv", false, "/.", "/srv/"},
      {"/srv", false, "/./", "/srv/"},
      {"/srv", false, "/a/./", "/srv/a/"},
      {"/srv", false, "/a//", "/srv/a/"},
      {"/srv", false, "/a/b/..", "/srv/a"},
      {"/srv", false, "/..", refused(Kind::Invalid)},
      // Under the alias "/img/" the rest of the URI starts with its first segment.
      {"/data", true, "/img/x", "/data/x"},
      {"/data", true, "/img/.x", "/data/.x"},
      {"/data", true, "/img/..x/", "/data/..x/"},
      {"/data", true, "/img/", "/data/"},
      {"/data", true, "/img/.", "/data/"},
      {"/data", true, "/img/./x", "/data/x"},
      {"/data", true, "/img/x/.", "/data/x"},
      {"/data", true, "/img/x/..", "/data/"},
      {"/data", true, "/img/..", refused(Kind::Invalid)},
      {"/data", true, "/img/../x", refused(Kind::Invalid)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.base << " " << c.alias << " " << c.uri);
    EXPECT_EQ(resolve(c.base, c.alias, "/img/", c.uri), c.path);
  }
}

TEST(StaticPath, JoinsWithOneSlash) {
  struct Case {
    std::string_view base;
    std::string_view relative;
    std::string_view joined;
  };
  const Case cases[] = {
      {"/srv/", "/x", "/srv/x"}, {"/srv/", "x", "/srv/x"}, {"/srv", "/x", "/srv/x"},
      {"/srv", "x", "/srv/x"},   {"/srv", "", "/srv/"},    {"/srv/", "", "/srv/"},
      {"", "x", "/x"},           {"", "/x", "/x"},         {"", "", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.base << " + " << c.relative);
    EXPECT_EQ(join(c.base, c.relative), c.joined);
  }
}

}  // namespace
}  // namespace kiv::engine::static_path
