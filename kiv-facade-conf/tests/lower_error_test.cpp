/*
 * Checks how a lowering error becomes text and where its fields come from. One test passes bare
 * kinds to `kind_message`, one builds a `LowerError` and sets `location` by hand before asking for
 * `message()`, and one goes through the helpers that fill the error from a parsed `Directive`.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kiv/facade_conf/lower/error.hpp"

namespace kiv::facade_conf::lower {
namespace {

namespace ek = lower_error_kind;

// The accepted count in `Arity` is free text, so "1 or 2" and "1+" are printed as given. An empty
// `Invalid` value still prints its pair of backquotes.
TEST(LowerErrorKind, Messages) {
  struct Case {
    LowerErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {ek::Arity{"1 or 2", 3}, "expected 1 or 2 arguments, got 3"},
      {ek::Arity{"1+", 0}, "expected 1+ arguments, got 0"},
      {ek::Invalid{"yes", "daemon flag"}, "invalid value `yes` for daemon flag"},
      {ek::Invalid{"", "worker_connections"}, "invalid value `` for worker_connections"},
      {ek::UnknownFlag{"extra"}, "unknown flag `extra`"},
      {ek::Regex{"missing )"}, "invalid regex: missing )"},
      {ek::Message{"http requires a block"}, "http requires a block"},
      {ek::UnknownVariable{"nosuch"}, "unknown \"nosuch\" variable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(kind_message(c.kind), c.message);
  }
}

// Location and directive name are independent prefixes: each one that is absent takes its own ": "
// with it, so no stray separator remains. The span never shows in the text.
TEST(LowerError, DisplayShowsTheKnownParts) {
  struct Case {
    std::string directive;
    std::optional<std::string> location;
    std::string line;
  };
  const Case cases[] = {
      {"pid", "main.conf:3:5", "main.conf:3:5: pid: expected 1 arguments, got 2"},
      {"", "main.conf:3:5", "main.conf:3:5: expected 1 arguments, got 2"},
      {"pid", std::nullopt, "pid: expected 1 arguments, got 2"},
      {"", std::nullopt, "expected 1 arguments, got 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    LowerError e(c.directive, Span{4, 10}, ek::Arity{"1", 2});
    e.location = c.location;
    EXPECT_EQ(e.message(), c.line);
  }
}

TEST(LowerError, ConstructorsTakeTheDirectivesPlace) {
  const Directive d{.name = "user", .args = {}, .block = {}, .span = Span{7, 12}, .file = 3};
  const LowerError arity = LowerError::arity(d, "1 or 2", 0);
  EXPECT_EQ(arity.directive, "user");
  EXPECT_EQ(arity.span, (Span{7, 12}));
  EXPECT_EQ(arity.file, 3u);
  // A `Directive` carries only a span and a file number, so the readable place stays unset here.
  EXPECT_FALSE(arity.location.has_value());
  EXPECT_EQ(arity.kind, LowerErrorKind(ek::Arity{"1 or 2", 0}));
  EXPECT_EQ(LowerError::invalid(d, "x", "y").kind, LowerErrorKind(ek::Invalid{"x", "y"}));
}

}  // namespace
}  // namespace kiv::facade_conf::lower
