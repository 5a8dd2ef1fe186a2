/*
 * Tests the path from a configuration file on disk to the finished model, and the placing of
 * messages on the way. `read_config` returns the directives, with includes expanded, together with
 * a table of the texts they came from; a directive points back into that table with a file index
 * and a byte span. `locate` turns such a pair into `path:line:column`, and `load` joins reading,
 * lowering and placing in one call. Tests that need files write them into a temporary directory,
 * so their expected paths are built at run time.
 */
#include "kiv/facade_conf/load.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "temp_dir.hpp"
#include "tree_text.hpp"

namespace kiv::facade_conf {
namespace {

using testing::show;
using testing::TempDir;

// The last component is dropped, and a slash at the end does not count as one: `/etc/kiv/` gives
// `/etc`. A bare file name gives an empty base, while `/` and the empty string give `.`. `..` is
// treated as a plain name and is not resolved.
TEST(BaseDirectory, Table) {
  struct Case {
    std::string main;
    std::string base;
  };
  const Case cases[] = {
      {"/etc/x.conf", "/etc"},
      {"/etc/kiv/kiv.conf", "/etc/kiv"},
      {"/x.conf", "/"},
      {"x.conf", ""},  // relative includes then resolve against the working directory
      {"conf/x.conf", "conf"},
      {"/etc//x.conf", "/etc"},
      {"/etc/kiv/", "/etc"},
      {"/etc/..", "/etc"},
      {".", ""},
      {"/", "."},
      {"", "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.main);
    // Compares the raw text of the path, so that a doubled separator left behind would count as a
    // difference.
    EXPECT_EQ(base_directory(c.main).native(), c.base);
  }
}

// The pattern is resolved against the main file's directory and its matches come in name order.
// The `include` leaves no node of its own: what it brings in takes its place inside `http`.
TEST(ReadConfig, ExpandsIncludesAndKeepsSources) {
  TempDir dir;
  dir.write("conf.d/10-a.conf", "a 1;\n");
  dir.write("conf.d/20-b.conf", "b { c; }\n");
  const auto main = dir.write("kiv.conf", "http {\n  include conf.d/*.conf;\n}\nlast;\n");

  auto tree = read_config(main);
  ASSERT_TRUE(tree.has_value()) << tree.error().message();
  EXPECT_EQ(show(tree->directives), "http(){a(1) b(){c()}} last()");
  // The main file is entry 0 and included files follow in the order of expansion. The main text
  // still holds its `include`, since spans count bytes of the file as written.
  ASSERT_EQ(tree->sources.size(), 3u);
  EXPECT_EQ(tree->sources[0].path, main);
  EXPECT_EQ(tree->sources[0].text, "http {\n  include conf.d/*.conf;\n}\nlast;\n");
  EXPECT_EQ(tree->sources[2].path, dir.path("conf.d/20-b.conf"));
}

// A file included twice, once by name and once through a pattern, gets a source entry each time.
// With an empty base the paths stay relative and gain no prefix.
TEST(ReadConfig, BareMainFileNameResolvesAgainstWorkingDirectory) {
  TempDir dir;
  dir.write("kiv.conf", "include part.conf;\ninclude p*.conf;");
  dir.write("part.conf", "p;");
  testing::ScopedChdir cd(dir.root());
  auto tree = read_config("kiv.conf");
  ASSERT_TRUE(tree.has_value()) << tree.error().message();
  EXPECT_EQ(show(tree->directives), "p() p()");
  EXPECT_EQ(tree->sources[1].path, "part.conf");
  EXPECT_EQ(tree->sources[2].path, "part.conf");
}

// An offset counts from the start of the file at fault. In the `lex.conf` row the quote is byte 5:
// `a;` and the line end take bytes 0 to 2, `b` and the space 3 and 4.
TEST(ReadConfig, FirstErrorStops) {
  TempDir dir;
  dir.write("inc/bad.conf", "x {");
  dir.mkdir("sub");
  struct Case {
    std::string main_text;  // empty: the main file is not written
    std::string main_name;
    std::string message;
  };
  const Case cases[] = {
      {"", "absent.conf",
       "cannot read " + dir.path("absent.conf") + ": No such file or directory (os error 2)"},
      {"", "sub", "cannot read " + dir.path("sub") + ": Is a directory (os error 21)"},
      {"a \xC0\xAF;", "latin.conf",
       "cannot read " + dir.path("latin.conf") + ": stream did not contain valid UTF-8"},
      // Errors of the main file carry a byte offset but no path.
      {"a;\nb \"x;", "lex.conf", "unterminated quoted string starting at byte 5"},
      {"a;\n}", "parse.conf", "unexpected '}' at byte 3"},
      {"include inc/bad.conf;", "inc.conf",
       "parse error in " + dir.path("inc/bad.conf") + ": unclosed block opened at byte 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.main_name);
    // Rows without text must not create a file: `absent.conf` has to stay missing and `sub` is
    // already a directory.
    if (!c.main_text.empty()) dir.write(c.main_name, c.main_text);
    auto tree = read_config(dir.path(c.main_name));
    ASSERT_FALSE(tree.has_value());
    EXPECT_EQ(tree.error().message(), c.message);
  }
}

// Errors can be told apart by comparing values, without reading the message. The quote is the
// first byte of the file so that its offset, 0, equals that of a default `LexError`.
TEST(ReadConfig, ErrorsKeepTheirCase) {
  TempDir dir;
  auto lexed = read_config(dir.write("l.conf", "'"));
  ASSERT_FALSE(lexed.has_value());
  EXPECT_EQ(lexed.error(), (FacadeError{FacadeError::Lex{LexError{}}}));
  auto included = read_config(dir.write("i.conf", "include;"));
  ASSERT_FALSE(included.has_value());
  EXPECT_EQ(included.error(),
            (FacadeError{FacadeError::Include{IncludeError{IncludeError::Arity{}}}}));
}

TEST(Locate, MainFile) {
  const SourceTable sources = {Source{"main.conf", "a;\nb;\n    listen 80;\n\xC3\xA9x;\n"}};
  struct Case {
    std::string name;
    std::size_t start;
    std::optional<std::string> location;
  };
  const Case cases[] = {
      {"a", 0, "main.conf:1:1"},
      {"b", 3, "main.conf:2:1"},
      {"listen", 10, "main.conf:3:5"},
      // Leading white space before the name is passed over; the column is that of the span.
      {"listen", 6, "main.conf:3:1"},
      {"b", 2, "main.conf:1:3"},
      {"x", 23, "main.conf:4:3"},    // columns count bytes
      {"listen", 11, std::nullopt},  // the text there is not the name
      {"", 0, std::nullopt},
      {"x", 22, std::nullopt},  // inside a multi-byte character
      {"x", 99, std::nullopt},  // past the end
      {"x", 26, std::nullopt},  // at the end
  };
  // One by one, and all at once in the order given (which is not the order of the lines).
  std::vector<lower::LowerError> errors;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " at " + std::to_string(c.start));
    // The span is one byte long even for `listen`, so the name is compared from the span's start
    // and is not limited by its end.
    EXPECT_EQ(locate(sources, 0, c.name, Span{c.start, c.start + 1}), c.location);
    errors.emplace_back(c.name, Span{c.start, c.start + 1}, lower::lower_error_kind::Message{""});
  }
  // This overload writes into each error's `location` and keeps the list's order, so errors and
  // cases still pair up by index.
  locate(sources, errors);
  for (std::size_t i = 0; i < errors.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(errors[i].location, cases[i].location);
  }
  EXPECT_EQ(locate(sources, 1, "a", Span{0, 1}), std::nullopt);  // no such file
}

TEST(Locate, DirectiveOfAnIncludedFileIsPlacedInThatFile) {
  TempDir dir;
  dir.write("conf.d/site.conf", "# site\nserver {\n  listen 8080;\n  bogus on;\n}\n");
  // The main file holds "bogus" at an offset too, so that a lookup in the wrong file would
  // also "succeed" there.
  const auto main = dir.write("kiv.conf", "bogus x;\n\n\nhttp {\n include conf.d/site.conf;\n}\n");

  auto tree = read_config(main);
  ASSERT_TRUE(tree.has_value()) << tree.error().message();
  // Index 1 is `http`, after the main file's own `bogus`; its first child is `server` because the
  // included contents replaced the `include`.
  const Directive& server = (*tree->directives[1].block)[0];
  const Directive& bogus = (*server.block)[1];
  ASSERT_EQ(bogus.name, "bogus");
  EXPECT_EQ(locate(tree->sources, bogus.file, bogus.name, bogus.span),
            dir.path("conf.d/site.conf") + ":4:3");
  EXPECT_EQ(locate(tree->sources, server.file, server.name, server.span),
            dir.path("conf.d/site.conf") + ":2:1");
  const Directive& main_bogus = tree->directives[0];
  EXPECT_EQ(locate(tree->sources, main_bogus.file, main_bogus.name, main_bogus.span),
            main + ":1:1");
}

// The lookup answers with port 0 and the endpoint ends up with port 81: the address comes from the
// lookup, the port from the `server` directive.
TEST(Load, ModelOfAValidConfiguration) {
  TempDir dir;
  dir.write("conf.d/pid.conf", "pid /run/kiv.pid;\n");
  const auto main = dir.write("kiv.conf",
                              "worker_processes 2;\ninclude conf.d/*.conf;\n"
                              "events { worker_connections 64; }\n"
                              "http { upstream app { server app.test:81; } }\n");
  // Host names go to the lookup the caller hands in, never to the system resolver.
  resolver::TableLookup lookup({{"app.test", {common::SocketAddr(common::IpAddr(), 0)}}});
  auto config = load(main, lookup);
  ASSERT_TRUE(config.has_value()) << config.error().message();
  ASSERT_NE(*config, nullptr);
  EXPECT_EQ((*config)->globals.worker_processes, 2u);
  EXPECT_EQ((*config)->globals.pid_file, "/run/kiv.pid");
  EXPECT_EQ((*config)->globals.worker_connections, 64u);
  EXPECT_EQ((*config)->version, 1u);
  EXPECT_EQ(lookup.asked(), std::vector<std::string>{"app.test"});
  ASSERT_EQ((*config)->upstreams.size(), 1u);
  ASSERT_EQ((*config)->upstreams[0].endpoints.size(), 1u);
  EXPECT_EQ((*config)->upstreams[0].endpoints[0].addr.to_string(), "0.0.0.0:81");
}

TEST(Load, WarningsArePlacedInTheirOwnFile) {
  TempDir dir;
  const auto site = dir.write("site.conf", "server {\n  server_name ok.example a/b;\n}\n");
  const auto main = dir.write("kiv.conf",
                              "http {\n  include site.conf;\n"
                              "  server { server_name\n    'x\"y'; }\n}\n");
  resolver::TableLookup lookup;
  auto config = load(main, lookup);
  ASSERT_TRUE(config.has_value()) << config.error().message();
  const std::string tail =
      " has suspicious symbols -- a directive above it may be missing its "
      "semicolon";
  EXPECT_EQ((*config)->warnings,
            (std::vector<std::string>{site + ":2:3: server_name: server name \"a/b\"" + tail,
                                      main + ":3:12: server_name: server name \"x\\\"y\"" + tail}));
}

TEST(Load, ReadErrorsStopBeforeLowering) {
  TempDir dir;
  resolver::TableLookup lookup;
  auto config = load(dir.path("absent.conf"), lookup);
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().message(),
            "cannot read " + dir.path("absent.conf") + ": No such file or directory (os error 2)");
}

// Lowering goes on after an error and reports them in the order of the expanded configuration: the
// two from `part.conf` stand between `pid` and `worker_connections`, where the include is.
TEST(Load, EveryLoweringErrorIsPlacedInItsOwnFile) {
  TempDir dir;
  // The main file holds "user" at offset 0 too: an error of the included file must not be
  // placed there.
  const auto part = dir.write("part.conf", "user a b c;\n\n  bogus on;\n");
  const auto main = dir.write("kiv.conf",
                              "user www;\n"
                              "  pid;\n"
                              "include part.conf;\n"
                              "events {\n    worker_connections many;\n}\n"
                              "http {\n  server { listen 0; }\n}\n");
  resolver::TableLookup lookup;
  auto config = load(main, lookup);
  ASSERT_FALSE(config.has_value());
  const auto* lowered = std::get_if<FacadeError::Lower>(&config.error().kind);
  ASSERT_NE(lowered, nullptr) << config.error().message();
  EXPECT_EQ(config.error().message(),
            main + ":2:3: pid: expected 1 arguments, got 0\n" +  //
                part + ":1:1: user: expected 1 or 2 arguments, got 3\n" + part +
                ":3:3: bogus: bogus is not supported at the top level\n" +  //
                main + ":5:5: worker_connections: invalid value `many` for worker_connections\n" +
                main + ":8:12: listen: invalid value `0` for port");
  for (const auto& e : lowered->errors) EXPECT_TRUE(e.location.has_value()) << e.message();
}

// An error without a location just prints without the position prefix. The second one has no
// directive name to look for, and the third names file 7 in a table of one.
TEST(Load, ErrorsThatCannotBePlacedKeepTheirText) {
  std::vector<lower::LowerError> errors;
  errors.emplace_back("pid", Span{0, 4}, lower::lower_error_kind::Arity{"1", 0});
  errors.emplace_back("", Span{0, 0}, lower::lower_error_kind::UnknownVariable{"x"});
  errors.emplace_back("user", Span{3, 4}, lower::lower_error_kind::Arity{"1 or 2", 0}, 7);
  const SourceTable sources = {Source{"m.conf", "pid;\n"}};
  // Has to run before the list goes into the `FacadeError`, whose message prints the locations its
  // errors already hold.
  locate(sources, errors);
  const FacadeError error{FacadeError::Lower{errors}};
  EXPECT_EQ(error.message(),
            "m.conf:1:1: pid: expected 1 arguments, got 0\n"
            "unknown \"x\" variable\n"
            "user: expected 1 or 2 arguments, got 0");
}

}  // namespace
}  // namespace kiv::facade_conf
