/*
 * Checks how one parsed listen directive becomes a ListenSpec, or an error with an exact text.
 * Each test is a table of directive texts that go through one_directive and lower(): first
 * addresses, then options, then refusals. The option table takes the address as given, because the
 * address table already covers it. lower() stops at the first fault, so a refused directive yields
 * a single message, located at the directive as a whole.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kiv/facade_conf/lower/listen.hpp"
#include "parse_text.hpp"

namespace kiv::facade_conf::lower::listen {
namespace {

using testing::one_directive;
using testing::parse_text;

TEST(Listen, AcceptedAddresses) {
  struct Case {
    std::string text;
    std::string addr;  // as SocketAddr::to_string shows it
  };
  const Case cases[] = {
      {"listen 8080;", "0.0.0.0:8080"},
      {"listen 65535;", "0.0.0.0:65535"},
      {"listen 127.0.0.1;", "127.0.0.1:80"},
      {"listen 127.0.0.1:8080;", "127.0.0.1:8080"},
      {"listen 0.0.0.0:443;", "0.0.0.0:443"},
      {"listen [::];", "[::]:80"},
      {"listen [::]:8080;", "[::]:8080"},
      {"listen [::1]:8443;", "[::1]:8443"},
      {"listen [2001:db8::1]:+81;", "[2001:db8::1]:81"},
      // Without brackets the last ":" starts the port.
      {"listen 1::2:8080;", "[1::2]:8080"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Directive d = one_directive(c.text);
    const auto spec = lower(d);
    // The text after << is evaluated only if the assertion fails, so error() is not called on a
    // spec that holds a value.
    ASSERT_TRUE(spec.has_value()) << spec.error().message();
    EXPECT_EQ(spec->addr.to_string(), c.addr);
    EXPECT_EQ(spec->addr.flowinfo(), 0u);
    EXPECT_EQ(spec->addr.scope_id(), 0u);
    EXPECT_FALSE(spec->backlog.has_value());
    // No row of this table names an option, so the flags must keep their off state.
    EXPECT_FALSE(spec->default_server || spec->ssl || spec->http2 || spec->reuseport);
  }
}

TEST(Listen, Options) {
  struct Case {
    std::string text;
    ListenSpec expected;  // the address is checked apart
  };
  // Builds an expected spec inside a table row: a default ListenSpec with just the fields changed
  // that the options should change.
  const auto with = [](auto set) {
    ListenSpec s;
    set(s);
    return s;
  };
  // Repeating an option is allowed. A repeated flag has no further effect, and of repeated values
  // the last counts: backlog=+7 backlog=9 gives 9. The backlog rows also hold both ends of the
  // signed 32-bit range.
  const Case cases[] = {
      {"listen 80 default_server;", with([](ListenSpec& s) { s.default_server = true; })},
      {"listen 80 ssl http2;", with([](ListenSpec& s) {
         s.ssl = true;
         s.http2 = true;
       })},
      {"listen 80 reuseport reuseport;", with([](ListenSpec& s) { s.reuseport = true; })},
      {"listen 80 backlog=1024;", with([](ListenSpec& s) { s.backlog = 1024; })},
      {"listen 80 backlog=-1;", with([](ListenSpec& s) { s.backlog = -1; })},
      {"listen 80 backlog=+7 backlog=9;", with([](ListenSpec& s) { s.backlog = 9; })},
      {"listen 80 backlog=2147483647;", with([](ListenSpec& s) { s.backlog = 2147483647; })},
      {"listen 80 backlog=-2147483648;", with([](ListenSpec& s) { s.backlog = INT32_MIN; })},
      {"listen 80 ipv6only=off;", with([](ListenSpec& s) { s.ipv6only = false; })},
      {"listen 80 ipv6only=on ipv6only=off;", with([](ListenSpec& s) { s.ipv6only = false; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto spec = lower(one_directive(c.text));
    ASSERT_TRUE(spec.has_value()) << spec.error().message();
    ListenSpec expected = c.expected;
    // Taking over the lowered address lets the whole spec be compared at once, so an option that
    // changes an unrelated field is noticed too.
    expected.addr = spec->addr;
    EXPECT_EQ(*spec, expected);
  }
}

TEST(Listen, RefusedWithExactTexts) {
  struct Case {
    std::string text;
    std::string line;
  };
  const Case cases[] = {
      {"listen;", "listen: expected at least 1 arguments, got 0"},
      {"listen 80 { }", "listen: listen does not take a block"},
      {"listen 0;", "listen: invalid value `0` for port"},
      // A port alone is digits only; the sign is read only after an address.
      {"listen +8080;", "listen: invalid value `+8080` for address"},
      {"listen 127.0.0.1:0;", "listen: invalid value `0` for port"},
      {"listen [::1]:0;", "listen: invalid value `0` for port"},
      {"listen 70000;", "listen: invalid value `70000` for port"},
      {"listen 127.0.0.1:x;", "listen: invalid value `127.0.0.1:x` for port"},
      {"listen 127.0.0.1:;", "listen: invalid value `127.0.0.1:` for port"},
      {"listen 127.0.0.1:-1;", "listen: invalid value `127.0.0.1:-1` for port"},
      {"listen 127.0.0.1:65536;", "listen: invalid value `127.0.0.1:65536` for port"},
      {"listen [::1]:x;", "listen: invalid value `[::1]:x` for port"},
      {"listen localhost:80;", "listen: invalid value `localhost:80` for address"},
      {"listen localhost;", "listen: invalid value `localhost` for address"},
      // Host names and "*" are not addresses; nothing is looked up.
      {"listen *:80;", "listen: invalid value `*:80` for address"},
      {"listen [::1]x;", "listen: invalid value `[::1]x` for address"},
      {"listen [::1;", "listen: invalid value `[::1` for address"},
      {"listen [127.0.0.1]:80;", "listen: invalid value `[127.0.0.1]:80` for address"},
      {"listen ::1;", "listen: invalid value `::1` for address"},
      {"listen fe80::1;", "listen: invalid value `fe80::1` for address"},
      {"listen 256.0.0.1;", "listen: invalid value `256.0.0.1` for address"},
      {"listen '';", "listen: invalid value `` for address"},
      {"listen unix:/run/a.sock;", "listen: unix sockets not supported"},
      {"listen 80 backlog=;", "listen: invalid value `` for backlog"},
      {"listen 80 backlog=abc;", "listen: invalid value `abc` for backlog"},
      {"listen 80 backlog=-;", "listen: invalid value `-` for backlog"},
      {"listen 80 backlog=2147483648;", "listen: invalid value `2147483648` for backlog"},
      {"listen 80 backlog=-2147483649;", "listen: invalid value `-2147483649` for backlog"},
      {"listen 80 ipv6only=yes;", "listen: invalid value `yes` for ipv6only"},
      {"listen 80 deferred;", "listen: unknown flag `deferred`"},
      {"listen 80 SSL;", "listen: unknown flag `SSL`"},
      // The first error ends the directive.
      {"listen 0 deferred;", "listen: invalid value `0` for port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Directive d = one_directive(c.text);
    const auto spec = lower(d);
    ASSERT_FALSE(spec.has_value());
    EXPECT_EQ(spec.error().message(), c.line);
    // The error points at the whole directive, not at the faulty argument, which is why the
    // directive is kept in a variable for this comparison.
    EXPECT_EQ(spec.error().span, d.span);
  }
}

}  // namespace
}  // namespace kiv::facade_conf::lower::listen
