/*
 * Checks how parsed main-context directives become the typed configuration, and which error lines
 * a bad input produces. Two tables of cases go from text through parse_text to lower_config, one
 * for accepted forms and one for refusals. The later tests drive a Walk by hand: they feed it
 * directives or templates, read its globals and errors while it is still alive, or consume it with
 * finish(), which yields either the finished model or the collected errors. Template names
 * registered in the walk's variable table before finish() decide part of that outcome.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kiv/facade_conf/lower/tree.hpp"
#include "kiv/facade_conf/template.hpp"
#include "parse_text.hpp"

namespace kiv::facade_conf::lower::tree {
namespace {

using ir::Globals;
using ir::LogLevel;
using testing::lines;
using testing::parse_text;
namespace ca = ir::cpu_affinity;

// An empty directive list is a valid configuration. Settings that were never given stay as empty
// optionals, so later code can tell "not set" from a chosen value, while the three numeric
// settings carry concrete defaults.
TEST(LowerConfig, EmptyConfigurationHasEveryDefault) {
  const auto config = lower_config({}, resolver::no_lookup());
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->version, 1u);
  EXPECT_TRUE(config->listeners.empty());
  EXPECT_TRUE(config->warnings.empty());
  // Must be an ASSERT, because the next line dereferences the pointer.
  ASSERT_NE(config->vars, nullptr);
  EXPECT_EQ(config->vars->len(), 0u);
  const Globals& g = config->globals;
  EXPECT_FALSE(g.worker_processes.has_value());
  EXPECT_FALSE(g.cpu_affinity.has_value());
  EXPECT_FALSE(g.run_as.has_value());
  EXPECT_FALSE(g.pid_file.has_value());
  EXPECT_FALSE(g.error_log.has_value());
  EXPECT_EQ(g.worker_connections, 512u);
  EXPECT_EQ(g.keepalive_timeout_secs, 75u);
  EXPECT_EQ(g.file_io_concurrency, 256u);
}

// Besides plain values, the rows pin the lenient cases: a surplus argument is ignored after
// `worker_processes 2`, a leading plus sign is accepted, zero is kept as zero, and `auto` is
// stored as an empty optional, so it also clears an earlier number. When a directive repeats, the
// last one wins. After `worker_cpu_affinity auto` the next argument is not checked as a mask, so
// `0x` passes there although a mask with an `x` is refused.
TEST(LowerConfig, MainContextAcceptedForms) {
  struct Case {
    std::string text;
    std::function<void(const Globals&)> check;
  };
  const Case cases[] = {
      {"daemon off; worker_priority -5; worker_rlimit_nofile 65536 extra;",
       [](const Globals& g) {
         // These directives are accepted without error and leave the checked globals at their
         // defaults, even with a negative value or an extra argument.
         EXPECT_FALSE(g.worker_processes.has_value());
         EXPECT_EQ(g.worker_connections, 512u);
       }},
      {"worker_processes auto;",
       [](const Globals& g) { EXPECT_EQ(g.worker_processes, std::nullopt); }},
      {"worker_processes 4; worker_processes auto;",
       [](const Globals& g) { EXPECT_EQ(g.worker_processes, std::nullopt); }},
      {"worker_processes +4;", [](const Globals& g) { EXPECT_EQ(g.worker_processes, 4u); }},
      {"worker_processes 0;", [](const Globals& g) { EXPECT_EQ(g.worker_processes, 0u); }},
      {"worker_processes 2 ignored;", [](const Globals& g) { EXPECT_EQ(g.worker_processes, 2u); }},
      {"worker_cpu_affinity 01 10;",
       [](const Globals& g) {
         // Each mask is one set of CPU numbers, and the rightmost digit is CPU 0. So `01` gives
         // {0} and `10` gives {1}.
         EXPECT_EQ(g.cpu_affinity, ir::CpuAffinity(ca::Masks{{{0}, {1}}}));
       }},
      {"worker_cpu_affinity 0101 1100;",
       [](const Globals& g) {
         // Reading from the right, `0101` has ones at positions 0 and 2, and `1100` at positions 2
         // and 3.
         EXPECT_EQ(g.cpu_affinity, ir::CpuAffinity(ca::Masks{{{0, 2}, {2, 3}}}));
       }},
      {"worker_cpu_affinity auto 0x;",
       [](const Globals& g) { EXPECT_EQ(g.cpu_affinity, ir::CpuAffinity(ca::Auto{})); }},
      {"worker_cpu_affinity auto; worker_cpu_affinity 1;",
       [](const Globals& g) { EXPECT_EQ(g.cpu_affinity, ir::CpuAffinity(ca::Masks{{{0}}})); }},
      {"user www;",
       [](const Globals& g) {
         // An omitted group stays empty; it is not filled in with the user name.
         EXPECT_EQ(g.run_as, (ir::RunAs{"www", std::nullopt}));
       }},
      {"user www staff;",
       [](const Globals& g) {
         EXPECT_EQ(g.run_as, (ir::RunAs{"www", "staff"}));
       }},
      {"pid /run/a.pid; pid /run/b.pid;",
       [](const Globals& g) { EXPECT_EQ(g.pid_file, "/run/b.pid"); }},
      {"events { use epoll; worker_connections 1024; multi_accept on; }",
       [](const Globals& g) { EXPECT_EQ(g.worker_connections, 1024u); }},
      {"events { worker_connections +0; }",
       [](const Globals& g) { EXPECT_EQ(g.worker_connections, 0u); }},
      {"events { worker_connections 7; worker_connections 9; }",
       [](const Globals& g) { EXPECT_EQ(g.worker_connections, 9u); }},
      {"events {} events;", [](const Globals& g) { EXPECT_EQ(g.worker_connections, 512u); }},
      {"error_log /var/log/kiv/error.log;",
       [](const Globals& g) {
         // With only a path given, the level falls back to Error.
         EXPECT_EQ(g.error_log, (ir::ErrorLog{"/var/log/kiv/error.log", false, LogLevel::Error}));
       }},
      {"error_log a.log; error_log b.log debug;",
       [](const Globals& g) {
         // The field holds a single log, so a second error_log replaces both path and level of the
         // first.
         EXPECT_EQ(g.error_log, (ir::ErrorLog{"b.log", false, LogLevel::Debug}));
       }},
      {"error_log off;",
       [](const Globals& g) {
         // `off` is recorded through the flag with an empty path, so it is not mistaken for a file
         // named "off".
         EXPECT_EQ(g.error_log, (ir::ErrorLog{"", true, LogLevel::Error}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto directives = parse_text(c.text);
    const auto config = lower_config(directives, resolver::no_lookup());
    // A failed ASSERT leaves the whole test, so later rows do not run. It has to stop here because
    // the check below reads through the result.
    ASSERT_TRUE(config.has_value()) << ::testing::PrintToString(lines(config.error()));
    c.check(config->globals);
  }
}

// Each row must give exactly one error line, compared word for word, so changing a message means
// changing it here too.
TEST(LowerConfig, MainContextRefusals) {
  const std::string daemon_on =
      "daemon: daemon on is not supported: kiv never forks to the background, so the pid an "
      "init system tracks stays the one it started. Use `daemon off` (which is what kiv does), "
      "and let systemd, s6 or Docker supervise the process.";
  const std::string load_module =
      "load_module: load_module is not supported: kiv is a single statically linked binary with "
      "no dynamic module ABI. Every module is either built in here or refused by name.";
  struct Case {
    std::string text;
    // The directive name, a colon and the message. For a bad child of a block the name is the
    // child's, as with worker_connections inside events.
    std::string line;
  };
  // Keywords and directive names are case-sensitive, hence the refusals of `OFF`, `AUTO`, `WARN`
  // and `PID`. The big numbers sit just past a power of two: 4294967297 is 2^32 + 1 and would wrap
  // to 1 in 32 bits, 18446744073709551617 is 2^64 + 1 and would do the same in 64. Mask errors
  // stop at the first bad character, so `01 1x0 y` reports only the `x`. That character is a whole
  // UTF-8 sequence, not a byte, and control characters and quotes are printed escaped.
  const Case cases[] = {
      {"daemon on;", daemon_on},
      {"daemon;", "daemon: invalid value `` for daemon flag"},
      {"daemon yes;", "daemon: invalid value `yes` for daemon flag"},
      {"daemon on off;", "daemon: invalid value `on off` for daemon flag"},
      {"daemon OFF;", "daemon: invalid value `OFF` for daemon flag"},
      {"worker_processes;", "worker_processes: expected 1 arguments, got 0"},
      {"worker_processes -1;", "worker_processes: invalid value `-1` for worker_processes"},
      {"worker_processes four;", "worker_processes: invalid value `four` for worker_processes"},
      {"worker_processes AUTO;", "worker_processes: invalid value `AUTO` for worker_processes"},
      // Too large for the count: refused, never wrapped to a small number.
      {"worker_processes 4294967297;",
       "worker_processes: invalid value `4294967297` for worker_processes"},
      {"worker_processes 18446744073709551617;",
       "worker_processes: invalid value `18446744073709551617` for worker_processes"},
      {"worker_cpu_affinity;", "worker_cpu_affinity: expected 1+ arguments, got 0"},
      {"worker_cpu_affinity 0012;",
       "worker_cpu_affinity: worker_cpu_affinity mask must be binary, found '2'"},
      {"worker_cpu_affinity 01 1x0 y;",
       "worker_cpu_affinity: worker_cpu_affinity mask must be binary, found 'x'"},
      {"worker_cpu_affinity 0\xC3\xA9;",
       "worker_cpu_affinity: worker_cpu_affinity mask must be binary, found '\xC3\xA9'"},
      {"worker_cpu_affinity \"1\\t0\";",
       "worker_cpu_affinity: worker_cpu_affinity mask must be binary, found '\\t'"},
      {"worker_cpu_affinity \"1\x01\";",
       "worker_cpu_affinity: worker_cpu_affinity mask must be binary, found '\\u{1}'"},
      {"worker_cpu_affinity \"1'\";",
       "worker_cpu_affinity: worker_cpu_affinity mask must be binary, found '\\''"},
      {"user;", "user: expected 1 or 2 arguments, got 0"},
      {"user a b c;", "user: expected 1 or 2 arguments, got 3"},
      {"pid;", "pid: expected 1 arguments, got 0"},
      {"pid a b;", "pid: expected 1 arguments, got 2"},
      {"events { worker_connections x; }",
       "worker_connections: invalid value `x` for worker_connections"},
      {"events { worker_connections; }",
       "worker_connections: invalid value `` for worker_connections"},
      {"events { worker_connections 4294967296; }",
       "worker_connections: invalid value `4294967296` for worker_connections"},
      {"error_log;", "error_log: expected 1 or 2 arguments, got 0"},
      {"error_log off debug;", "error_log: expected 1 arguments, got 2"},
      {"error_log e.log WARN;", "error_log: invalid value `WARN` for error_log level"},
      {"load_module modules/x.so;", load_module},
      {"stream { }", "stream: stream is not supported at the top level"},
      {"worker_connections 1024;",
       "worker_connections: worker_connections is not supported at the top level"},
      {"PID /run/kiv.pid;", "PID: PID is not supported at the top level"},
      {"http;", "http: http requires a block"},
      {"http { server { listen 0; } }", "listen: invalid value `0` for port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto directives = parse_text(c.text);
    const auto config = lower_config(directives, resolver::no_lookup());
    // Guards the error() call below, which is meaningful only when there is no value.
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(lines(config.error()), std::vector<std::string>{c.line});
  }
}

TEST(LowerConfig, RefusedDirectiveChangesNothing) {
  // Uses Walk directly because its globals stay readable after a refusal, whereas a failed
  // lower_config hands back only errors.
  Walk walk;
  for (const Directive& d :
       parse_text("worker_processes 3; worker_processes x;"
                  "worker_cpu_affinity 10; worker_cpu_affinity 1 2;"
                  "error_log a.log; error_log b.log loud;"
                  "user www; user a b c; pid /p; pid;"
                  "events { worker_connections 64; worker_connections -1; }")) {
    walk.main_directive(d);
  }
  // One error for the second directive of each of the six pairs.
  EXPECT_EQ(walk.errors.size(), 6u);
  const Globals& g = walk.globals;
  EXPECT_EQ(g.worker_processes, 3u);
  // `1 2` starts with a valid mask, yet {0} must not show up: all masks have to parse before the
  // field is assigned. The stored value is still the one from `10`.
  EXPECT_EQ(g.cpu_affinity, ir::CpuAffinity(ca::Masks{{{1}}}));
  // The same holds for error_log: b.log is a usable path, but the bad level `loud` rejects the
  // directive as a whole.
  EXPECT_EQ(g.error_log, (ir::ErrorLog{"a.log", false, LogLevel::Error}));
  EXPECT_EQ(g.run_as, (ir::RunAs{"www", std::nullopt}));
  EXPECT_EQ(g.pid_file, "/p");
  EXPECT_EQ(g.worker_connections, 64u);
}

TEST(LowerConfig, EveryErrorInFileOrderThenUnknownVariables) {
  Walk walk;
  // Templates lowered inside blocks leave names that nothing defined as `Unresolved`; the
  // sweep reports them in slot order after every directive's errors.
  ASSERT_TRUE(parse_template("$nosuch $uri ${other}", walk.vars).has_value());
  const auto directives = parse_text(
      "bogus 1;\n"
      "daemon on;\n"
      "pid;\n"
      "worker_processes 2;\n"  // fine: nothing reported
      "events { use epoll; worker_connections x; }\n"
      "http { server { listen x; } }\n"
      "user;\n");
  for (const Directive& d : directives) walk.main_directive(d);
  // finish() is called on an rvalue and takes the walk's contents, so the walk must not be used
  // after this.
  const auto config = std::move(walk).finish();
  ASSERT_FALSE(config.has_value());
  const std::vector<LowerError>& errors = config.error();
  // Six directive errors plus two unknown names; `$uri` is known and adds none. The ASSERT also
  // protects the fixed indexes used below.
  ASSERT_EQ(errors.size(), 8u);
  std::vector<std::string> names;
  for (const LowerError& e : errors) names.push_back(e.directive);
  EXPECT_EQ(names, (std::vector<std::string>{"bogus", "daemon", "pid", "worker_connections",
                                             "listen", "user", "", ""}));
  EXPECT_EQ(errors[6].message(), "unknown \"nosuch\" variable");
  EXPECT_EQ(errors[7].message(), "unknown \"other\" variable");
  // An unknown variable belongs to no directive, so its name is empty and its span is zero.
  EXPECT_EQ(errors[6].span, (Span{0, 0}));
  // Each directive's error carries its own span, the child's for a child of events.
  EXPECT_EQ(errors[0].span, directives[0].span);
  // The valid worker_processes line adds no error, so errors[3] comes from directives[4], the
  // events block, whose second child is worker_connections.
  EXPECT_EQ(errors[3].span, (*directives[4].block)[1].span);
}

// No directive is lowered here, so the failure comes from finish() alone. `$host` is known and is
// not reported.
TEST(LowerConfig, UnknownVariableAloneFailsTheLoad) {
  Walk walk;
  ASSERT_TRUE(parse_template("$host$undefined", walk.vars).has_value());
  const auto config = std::move(walk).finish();
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(lines(config.error()), std::vector<std::string>{"unknown \"undefined\" variable"});
}

// Both names end up in the model's table, and `$http_x_y` passes although nothing here defines it,
// unlike `$undefined` in the test above.
TEST(LowerConfig, ModelTakesTheWalksTable) {
  Walk walk;
  ASSERT_TRUE(parse_template("$host $http_x_y", walk.vars).has_value());
  // These directives only lend their name to the warnings; they are never passed to
  // main_directive.
  const auto directives = parse_text("pid x;");
  walk.warn(directives[0], "a warning");
  walk.warnings.push_back(LowerWarning(directives[0], "a placed warning"));
  // Once a location is set, it is printed in front of the directive name. The first warning has
  // none and starts with `pid:`.
  walk.warnings.back().location = "k.conf:1:1";
  const auto config = std::move(walk).finish();
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->vars->len(), 2u);
  EXPECT_EQ(config->warnings,
            (std::vector<std::string>{"pid: a warning", "k.conf:1:1: pid: a placed warning"}));
}

}  // namespace
}  // namespace kiv::facade_conf::lower::tree
