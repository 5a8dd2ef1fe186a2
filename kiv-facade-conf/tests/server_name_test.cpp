/*
 * Tests how one server_name argument is read: parse_all() turns it into the names it stands for or
 * an error, and suspicious_warning() looks at the same kind of text for signs of a mistyped
 * configuration. A warning is not a refusal: "a;b/" parses as an exact name and has a warning as
 * well. show() flattens names into strings so that the tables can hold them.
 */
#include "kiv/facade_conf/server_name.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kiv/common/overloaded.hpp"

namespace kiv::facade_conf::server_name {
namespace {

namespace sn = ir::server_name;

// A readable picture of one name: its form and text.
std::string show(const ir::ServerName& name) {
  // std::visit needs a handler for each form, so a new form of name does not compile until it gets
  // one here. The handlers must share one return type, hence the explicit std::string around plain
  // literals.
  return std::visit(overloaded{
                        [](const sn::Exact& n) { return "exact " + n.name; },
                        [](const sn::LeadingWildcard& n) { return "leading " + n.suffix; },
                        [](const sn::TrailingWildcard& n) { return "trailing " + n.prefix; },
                        [](const sn::Regex& n) {
                          return std::string(n.pattern.caseless() ? "regex~* " : "regex~ ") +
                                 n.pattern.source();
                        },
                        [](const sn::CatchAll&) { return std::string("catch-all"); },
                    },
                    name);
}

// A leading dot gives two names, the bare domain first and then its subdomains. Names are
// lower-cased outside ASCII too (c3 89 becomes c3 a9), and wildcards lose the star but keep the
// dot next to it. The literal with those bytes is split because the "c" of "cole" would otherwise
// be read as part of the hex escape.
TEST(ServerName, EveryFormOfOneArgument) {
  struct Case {
    std::string text;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"example.com", {"exact example.com"}},
      {"Example.COM", {"exact example.com"}},
      {"*.example.com", {"leading .example.com"}},
      {"*.Example.com", {"leading .example.com"}},
      {"api.example.*", {"trailing api.example."}},
      {".example.org", {"exact example.org", "leading .example.org"}},
      {".Example.ORG", {"exact example.org", "leading .example.org"}},
      {"_", {"catch-all"}},
      {"a", {"exact a"}},
      {"A", {"exact a"}},
      {"~^(?<x>.+)\\.test$", {"regex~ ^(?<x>.+)\\.test$"}},
      {"~*^WWW\\.", {"regex~* ^WWW\\."}},  // expressions keep their case
      {"~", {"regex~ "}},                  // the empty expression
      {"\xc3\x89"
       "cole.fr",
       {"exact \xc3\xa9"
        "cole.fr"}},
      // Not the dot form: it holds a "*", so it is a trailing wildcard.
      {".example.*", {"trailing .example."}},
      {"a;b/", {"exact a;b/"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto names = parse_all(c.text);
    ASSERT_TRUE(names.has_value()) << names.error().message();
    std::vector<std::string> shown;
    for (const ir::ServerName& n : *names) shown.push_back(show(n));
    EXPECT_EQ(shown, c.names);
  }
}

// InvalidName carries the argument as written, while InvalidRegex carries the expression without
// its ~ or ~* marker.
TEST(ServerName, RefusedArguments) {
  struct Case {
    std::string text;
    ServerNameError error;
  };
  const Case cases[] = {
      {"", {ServerNameError::Empty{}}},
      {"*", {ServerNameError::InvalidName{"*"}}},
      {".", {ServerNameError::InvalidName{"."}}},
      {"*.", {ServerNameError::InvalidName{"*."}}},
      // A wildcard stands for whole labels: without its dot, *example.com would also match
      // evilexample.com.
      {"*example.com", {ServerNameError::InvalidName{"*example.com"}}},
      {"**.example.com", {ServerNameError::InvalidName{"**.example.com"}}},
      {"www.example*", {ServerNameError::InvalidName{"www.example*"}}},
      {"~(", {ServerNameError::InvalidRegex{"("}}},
      {"~*[a-", {ServerNameError::InvalidRegex{"[a-"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto names = parse_all(c.text);
    ASSERT_FALSE(names.has_value());
    EXPECT_EQ(names.error(), c.error);
  }
}

// The form needs text after its dot, so a lone "." does not have it.
TEST(ServerName, DotForm) {
  EXPECT_TRUE(is_dot_form(".a"));
  EXPECT_TRUE(is_dot_form(".example.com"));
  EXPECT_FALSE(is_dot_form("."));
  EXPECT_FALSE(is_dot_form("example.com"));
  EXPECT_FALSE(is_dot_form(".*.com"));
}

TEST(ServerName, SuspiciousSymbolsWarnWithTheArgumentEscaped) {
  struct Case {
    std::string text;
    std::optional<std::string> warning;
  };
  const std::string tail =
      " has suspicious symbols -- a directive above it may be missing its semicolon";
  const Case cases[] = {
      {"example.com", std::nullopt},
      {"a;b/", "server name \"a;b/\"" + tail},
      {"say\"hi\"", "server name \"say\\\"hi\\\"\"" + tail},
      {"a\\b/", "server name \"a\\\\b/\"" + tail},
      {"/\n\t\x1b", "server name \"/\\n\\t\\u{1b}\"" + tail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(suspicious_warning(c.text), c.warning);
  }
}

}  // namespace
}  // namespace kiv::facade_conf::server_name
