#include "kiv/facade_conf/include.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "kiv/facade_conf/lexer.hpp"
#include "temp_dir.hpp"
#include "tree_text.hpp"

namespace kiv::facade_conf {
namespace {

using testing::show;
using testing::TempDir;

TEST(GlobMatch, Table) {
  struct Case {
    std::string pattern;
    std::string name;
    bool matches;
  };
  const Case cases[] = {
      {"*", "", true},
      {"*", "anything.conf", true},
      {"*.conf", "a.conf", true},
      {"*.conf", ".conf", true},
      {"*.conf", "a.conf.bak", false},
      {"*.conf", "a.conf.conf", true},  // needs backtracking past the first ".conf"
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYc_", false},
      {"?", "x", true},
      {"?", "", false},
      {"?", "xy", false},
      {"?.conf", "\xC3\xA9.conf", true},  // one character, two bytes
      {"??.conf", "\xC3\xA9.conf", false},
      {"\xC3\xA9*", "\xC3\xA9t\xC3\xA9", true},
      {"[ab].conf", "a.conf", false},  // brackets are literal
      {"[ab].conf", "[ab].conf", true},
      {"a\\*", "a\\b", true},  // so is a backslash
      {"a\\*", "ab", false},
      {"**", "", true},
      {"a**", "a", true},
      {"*a", "ba", true},
      {"*a", "ab", false},
      {"exact", "exact", true},
      {"exact", "exac", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern + " ~ " + c.name);
    EXPECT_EQ(glob_match(c.pattern, c.name), c.matches);
  }
}

TEST(PathHelpers, IsGlobResolveSamePath) {
  EXPECT_TRUE(is_glob("conf.d/*.conf"));
  EXPECT_TRUE(is_glob("site?.conf"));
  EXPECT_FALSE(is_glob("[ab].conf"));

  EXPECT_EQ(resolve("/abs/x.conf", "/etc/kiv"), "/abs/x.conf");
  EXPECT_EQ(resolve("x.conf", "/etc/kiv"), "/etc/kiv/x.conf");
  EXPECT_EQ(resolve("sub/x.conf", "rel"), "rel/sub/x.conf");
  EXPECT_EQ(resolve("x.conf", ""), "x.conf");
  EXPECT_EQ(resolve("", "/etc/kiv"), "/etc/kiv/");

  struct Case {
    std::string a, b;
    bool same;
  };
  const Case cases[] = {
      {"/etc/a.conf", "/etc/a.conf", true},
      {"/etc//a.conf", "/etc/a.conf", true},
      {"/etc/./a.conf", "/etc/a.conf", true},
      {"/etc/a.conf/", "/etc/a.conf", true},
      {"/etc/../etc/a.conf", "/etc/a.conf", false},  // no canonical form
      {"etc/a.conf", "/etc/a.conf", false},
      {"./a.conf", "a.conf", false},  // a leading "." is a component
      {"a/b", "a/c", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(same_path(c.a, c.b), c.same);
  }
}

TEST(RealFsRead, TextAndErrors) {
  TempDir dir;
  RealFs fs;
  const auto ok = dir.write("ok.conf", "a \xC3\xA9;\n");
  EXPECT_EQ(fs.read(ok), "a \xC3\xA9;\n");

  EXPECT_EQ(fs.read(dir.path("missing.conf")).error(), "No such file or directory (os error 2)");
  EXPECT_EQ(fs.read(dir.write("bad.conf", "a \xC3(;")).error(),
            "stream did not contain valid UTF-8");
}

// The error of a read or glob, or a text saying that it succeeded.
template <class Result>
std::string error_of(const Result& result) {
  return result ? std::string("(no error)") : result.error();
}

TEST(RealFsRead, APathHoldingNulNamesNoFile) {
  TempDir dir;
  RealFs fs;
  // The C library would stop at the NUL and read "a" instead.
  const std::string path = dir.write("a", "a;") + std::string("\0b", 2);
  EXPECT_EQ(error_of(fs.read(path)), "file name contained an unexpected NUL byte");
  dir.write("d/x.conf", "x;");
  const std::string pattern = dir.path("d") + std::string("\0e/*.conf", 9);
  EXPECT_EQ(error_of(fs.glob(pattern)), "file name contained an unexpected NUL byte");
}

TEST(RealFsRead, OnlyRegularFilesAreRead) {
  TempDir dir;
  RealFs fs;
  // A FIFO without a writer would block the reader for ever, and a device such as /dev/zero
  // never ends. The alarm only turns a hang into a failure.
  const std::string fifo = dir.path("fifo.conf");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ::alarm(60);
  EXPECT_EQ(error_of(fs.read(fifo)), "not a regular file");
  ::alarm(0);
  EXPECT_EQ(error_of(fs.read("/dev/null")), "not a regular file");
  EXPECT_EQ(error_of(fs.read(dir.mkdir("sub"))), "Is a directory (os error 21)");
}

std::vector<std::string> names(const GlobResult& result) {
  std::vector<std::string> out;
  for (const auto& p : *result) out.push_back(p.filename().native());
  return out;
}

TEST(RealFsGlob, MatchesSortedByBytes) {
  TempDir dir;
  for (const char* name : {"b.conf", "a.conf", "B.conf", "\xC3\xA9.conf", ".hidden.conf", "ab.conf",
                           "[ab].conf", "a.txt"}) {
    dir.write(std::string("d/") + name, "");
  }
  dir.mkdir("d/z.conf");  // entries are not filtered by type
  RealFs fs;

  auto all = fs.glob(dir.path("d/*.conf"));
  ASSERT_TRUE(all.has_value()) << all.error();
  EXPECT_EQ(names(all), (std::vector<std::string>{".hidden.conf", "B.conf", "[ab].conf", "a.conf",
                                                  "ab.conf", "b.conf", "z.conf", "\xC3\xA9.conf"}));
  EXPECT_EQ((*all)[0], dir.path("d/.hidden.conf"));

  EXPECT_EQ(names(fs.glob(dir.path("d/?.conf"))),
            (std::vector<std::string>{"B.conf", "a.conf", "b.conf", "z.conf", "\xC3\xA9.conf"}));
  EXPECT_EQ(names(fs.glob(dir.path("d/[ab].con?"))), (std::vector<std::string>{"[ab].conf"}));
  EXPECT_TRUE(fs.glob(dir.path("d/*.none"))->empty());
}

TEST(RealFsGlob, UnlistableDirectories) {
  TempDir dir;
  RealFs fs;
  // A directory that does not exist matches nothing.
  auto missing = fs.glob(dir.path("nowhere/*.conf"));
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->empty());

  // One that exists but cannot be listed is an error, not an empty list.
  const auto file = dir.write("plain", "");
  auto not_dir = fs.glob(file + "/*.conf");
  ASSERT_FALSE(not_dir.has_value());
  EXPECT_EQ(not_dir.error(), "Not a directory (os error 20)");

  if (::geteuid() != 0) {  // root lists any directory
    const auto locked = dir.mkdir("locked");
    dir.write("locked/a.conf", "");
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
    auto denied = fs.glob(locked + "/*.conf");
    ::chmod(locked.c_str(), 0700);
    ASSERT_FALSE(denied.has_value());
    EXPECT_EQ(denied.error(), "Permission denied (os error 13)");
  }
}

TEST(RealFsGlob, BarePatternListsTheWorkingDirectory) {
  TempDir dir;
  dir.write("x1.conf", "");
  dir.write("x2.conf", "");
  testing::ScopedChdir cd(dir.root());
  auto found = RealFs{}.glob("x*.conf");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, (std::vector<std::filesystem::path>{"x1.conf", "x2.conf"}));
  // A last component that names nothing matches nothing.
  EXPECT_TRUE(RealFs{}.glob("/")->empty());
  EXPECT_TRUE(RealFs{}.glob("x*/..")->empty());
}

// Expands the directives of `main_text` as the main file `main.conf` in `dir`.
class ExpandTest : public ::testing::Test {
 protected:
  Expected<std::vector<Directive>, IncludeError> run(std::string_view main_text) {
    const auto main_path = dir_.write("main.conf", main_text);
    sources_ = {Source{main_path, std::string(main_text)}};
    auto tree = parse(lex(main_text).value());
    EXPECT_TRUE(tree.has_value());
    return expand(std::move(*tree), dir_.root(), sources_);
  }

  std::string error_of(std::string_view main_text) {
    auto result = run(main_text);
    EXPECT_FALSE(result.has_value());
    return result ? std::string() : result.error().message();
  }

  TempDir dir_;
  SourceTable sources_;
};

TEST_F(ExpandTest, SplicesInPlaceAtEveryLevel) {
  dir_.write("one.conf", "x 1;\ny 2;\n");
  dir_.write("conf.d/b.conf", "b;");
  dir_.write("conf.d/a.conf", "a { include one.conf; }");
  dir_.write("conf.d/skip.txt", "never;");

  auto tree =
      run("first;\n"
          "include one.conf;\n"
          "http { include conf.d/*.conf; server { include one.conf { ignored; } } }\n"
          "include empty.d/*.conf;\n"
          "include conf.d/*.none;\n"
          "last;\n");
  ASSERT_TRUE(tree.has_value()) << tree.error().message();
  EXPECT_EQ(show(*tree), "first() x(1) y(2) http(){a(){x(1) y(2)} b() server(){x(1) y(2)}} last()");

  // The same file may be included from several places; each read is its own source, and
  // each directive names the source it was read from.
  ASSERT_EQ(sources_.size(), 6u);
  EXPECT_EQ(sources_[1].path, dir_.path("one.conf"));
  EXPECT_EQ(sources_[1].text, "x 1;\ny 2;\n");
  EXPECT_EQ(sources_[2].path, dir_.path("conf.d/a.conf"));
  EXPECT_EQ(sources_[3].path, dir_.path("one.conf"));
  EXPECT_EQ(sources_[4].path, dir_.path("conf.d/b.conf"));
  const auto& http = *(*tree)[3].block;
  EXPECT_EQ((*tree)[0].file, 0u);
  EXPECT_EQ((*tree)[1].file, 1u);
  EXPECT_EQ((*tree)[3].file, 0u);
  EXPECT_EQ(http[0].file, 2u);
  EXPECT_EQ((*http[0].block)[0].file, 3u);
  EXPECT_EQ(http[1].file, 4u);
  EXPECT_EQ((*http[2].block)[1].file, 5u);
  EXPECT_EQ((*http[2].block)[1].span, (Span{5, 9}));
}

TEST_F(ExpandTest, RelativePathsResolveAgainstTheMainDirectory) {
  // sub/inner.conf names "leaf.conf": that is the main file's neighbour, not sub/leaf.conf.
  dir_.write("sub/inner.conf", "include leaf.conf;");
  dir_.write("leaf.conf", "top;");
  dir_.write("sub/leaf.conf", "wrong;");
  auto tree = run("include sub/inner.conf;");
  ASSERT_TRUE(tree.has_value()) << tree.error().message();
  EXPECT_EQ(show(*tree), "top()");

  // An absolute argument is used as it stands.
  auto abs = run("include " + dir_.path("sub/leaf.conf") + ";");
  ASSERT_TRUE(abs.has_value());
  EXPECT_EQ(show(*abs), "wrong()");
}

TEST_F(ExpandTest, Errors) {
  dir_.write("self.conf", "a;\ninclude self.conf;");
  dir_.write("ping.conf", "include .//pong.conf;");
  dir_.write("pong.conf", "include ./ping.conf;");
  dir_.write("quote.conf", "a 'open;");
  dir_.write("brace.conf", "a {\n");
  dir_.write("utf8.conf", "a \xFF;");
  dir_.write("notdir", "");
  dir_.mkdir("conf.d/dir.conf");
  dir_.mkdir("empty");

  struct Case {
    std::string main;
    std::string message;
  };
  const Case cases[] = {
      {"include self.conf;", "include cycle: " + dir_.path("self.conf")},
      // Equal by components although spelled differently.
      {"include ping.conf;", "include cycle: " + dir_.path("./ping.conf")},
      {"include missing.conf;",
       "cannot read " + dir_.path("missing.conf") + ": No such file or directory (os error 2)"},
      // A NUL cannot be part of a file name: the read fails instead of reading "self.conf".
      {std::string("include \"self.conf\0x\";", 22),
       "cannot read " + dir_.path("self.conf") + std::string("\0x", 2) +
           ": file name contained an unexpected NUL byte"},
      {"include utf8.conf;",
       "cannot read " + dir_.path("utf8.conf") + ": stream did not contain valid UTF-8"},
      {"include conf.d/*.conf;",
       "cannot read " + dir_.path("conf.d/dir.conf") + ": Is a directory (os error 21)"},
      {"include notdir/*.conf;",
       "cannot read " + dir_.path("notdir/*.conf") + ": Not a directory (os error 20)"},
      {"include;", "include requires exactly one argument"},
      {"http { include a b; }", "include requires exactly one argument"},
      {"include quote.conf;", "parse error in " + dir_.path("quote.conf") +
                                  ": unterminated quoted string starting at byte 2"},
      {"include brace.conf;",
       "parse error in " + dir_.path("brace.conf") + ": unclosed block opened at byte 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.main);
    EXPECT_EQ(error_of(c.main), c.message);
  }
}

TEST_F(ExpandTest, DepthLimit) {
  // f1 includes f2 ... ; the last file of the chain holds a directive.
  auto chain = [&](std::size_t files) {
    for (std::size_t i = 1; i <= files; ++i) {
      const std::string next = i < files ? "include f" + std::to_string(i + 1) + ".conf;" : "end;";
      dir_.write("f" + std::to_string(i) + ".conf", next);
    }
  };
  chain(MAX_INCLUDE_DEPTH);
  auto ok = run("include f1.conf;");
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(show(*ok), "end()");
  EXPECT_EQ(sources_.size(), 1 + MAX_INCLUDE_DEPTH);

  chain(MAX_INCLUDE_DEPTH + 1);
  EXPECT_EQ(error_of("include f1.conf;"), "include depth exceeded at " + dir_.path("f33.conf"));
}

// A file source in memory, for what the real file system cannot show on demand.
struct FakeFs {
  std::map<std::string, std::string> files;
  std::map<std::string, GlobResult> globs;
  std::vector<std::string> reads;

  ReadResult read(const std::filesystem::path& p) {
    reads.push_back(p.native());
    auto it = files.find(p.native());
    if (it == files.end()) return std::unexpected(std::string("gone"));
    return it->second;
  }
  GlobResult glob(const std::filesystem::path& p) { return globs.at(p.native()); }
};
static_assert(FileSource<FakeFs>);

TEST(ExpandWithFileSource, GlobFailureNamesTheResolvedPattern) {
  FakeFs fs;
  fs.files["/c/a.conf"] = "a;";
  fs.files["/c/b.conf"] = "b;";
  fs.globs["/c/d/*.conf"] = std::vector<std::filesystem::path>{"/c/b.conf", "/c/a.conf"};
  fs.globs["/c/x/*.conf"] = std::unexpected(std::string("Input/output error (os error 5)"));

  SourceTable sources(1);
  auto tree =
      expand(parse(lex("include d/*.conf; include a.conf;").value()).value(), "/c", sources, fs);
  ASSERT_TRUE(tree.has_value());
  EXPECT_EQ(show(*tree), "b() a() a()");  // glob order is kept as given
  EXPECT_EQ(fs.reads, (std::vector<std::string>{"/c/b.conf", "/c/a.conf", "/c/a.conf"}));

  // The first error stops everything: nothing after it is read.
  fs.reads.clear();
  auto failed =
      expand(parse(lex("include x/*.conf; include a.conf;").value()).value(), "/c", sources, fs);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(),
            (IncludeError{IncludeError::Read{"/c/x/*.conf", "Input/output error (os error 5)"}}));
  EXPECT_EQ(failed.error().message(), "cannot read /c/x/*.conf: Input/output error (os error 5)");
  EXPECT_TRUE(fs.reads.empty());
}

// `levels` nested blocks "b { ... }" around `inner`.
std::string nested(std::size_t levels, const std::string& inner) {
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) text += "b { ";
  text += inner;
  for (std::size_t i = 0; i < levels; ++i) text += " }";
  return text;
}

TEST(ExpandWithFileSource, BlocksNestAtMostTheLimitCountingTheBlocksAroundAnInclude) {
  // A chain of included files, each deep within the limit of one file, would nest thousands of
  // blocks and overflow the stack of every recursive walk over the tree.
  FakeFs fs;
  for (std::size_t i = 1; i <= MAX_INCLUDE_DEPTH; ++i) {
    const std::string inner =
        i < MAX_INCLUDE_DEPTH ? "include f" + std::to_string(i + 1) + ".conf;" : "end;";
    fs.files["/c/f" + std::to_string(i) + ".conf"] = nested(MAX_BLOCK_DEPTH - 1, inner);
  }
  SourceTable sources(1);
  auto deep = expand(parse(lex("include f1.conf;").value()).value(), "/c", sources, fs);
  ASSERT_FALSE(deep.has_value());
  // f2 stands 99 blocks deep: its first block is the 100th level, its second one too many.
  EXPECT_EQ(deep.error().message(),
            "parse error in /c/f2.conf: block opened at byte 6 nests deeper than 100 levels, "
            "counting the blocks around the include of this file");

  // Exactly the limit across two files loads.
  fs.files["/c/g1.conf"] = nested(40, "include g2.conf;");
  fs.files["/c/g2.conf"] = nested(MAX_BLOCK_DEPTH - 41, "end;");
  auto at_limit = expand(parse(lex("b { include g1.conf; }").value()).value(), "/c", sources, fs);
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error().message();
  std::size_t depth = 0;
  for (const auto* list = &*at_limit; !list->empty() && list->front().block; ++depth) {
    list = &*list->front().block;
  }
  EXPECT_EQ(depth, MAX_BLOCK_DEPTH);

  // One level more is refused in the innermost file, where the block stands.
  fs.files["/c/g2.conf"] = nested(MAX_BLOCK_DEPTH - 40, "end;");
  auto past = expand(parse(lex("b { include g1.conf; }").value()).value(), "/c", sources, fs);
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error(),
            (IncludeError{IncludeError::Parse{
                "/c/g2.conf", ParseError{ParseError::Kind::NestedTooDeep, 4 * 59 + 2}.message()}}));
}

}  // namespace
}  // namespace kiv::facade_conf
