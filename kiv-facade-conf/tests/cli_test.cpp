/*
 * Pins down the command line behaviour: which arguments parse accepts and what invocation they
 * produce, the exact text of each refusal, the signal words and the usage text. Two tables drive
 * the parser tests, one comparing whole invocations field by field and the other comparing error
 * messages. Arguments are listed without the program name, so an empty list is a plain run with
 * the default configuration path.
 */
#include "kiv/facade_conf/cli.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kiv::facade_conf::cli {
namespace {

using Args = std::vector<std::string>;

// Builds an expected result in which just the action and the configuration path are chosen; the
// other fields keep the defaults of Invocation.
Invocation with(Action action, std::string conf_path = std::string(DEFAULT_CONF_PATH)) {
  Invocation inv;
  inv.action = action;
  inv.conf_path = std::move(conf_path);
  return inv;
}

// Comparing each field separately makes a failure name the field that differs. A new field of
// Invocation needs its own line here, or a wrong value in it would go unnoticed.
void expect_same(const Invocation& got, const Invocation& want) {
  EXPECT_EQ(got.action, want.action);
  EXPECT_EQ(got.conf_path, want.conf_path);
  EXPECT_EQ(got.prefix, want.prefix);
  EXPECT_EQ(got.error_log, want.error_log);
  EXPECT_EQ(got.directives, want.directives);
  EXPECT_EQ(got.quiet, want.quiet);
}

TEST(CliParse, Accepts) {
  struct Case {
    Args args;
    Invocation want;
  };
  Invocation quiet_test = with(action::Test{});
  quiet_test.quiet = true;
  // The action is left at its default, because -p, -e and -g set values without choosing what to
  // do.
  Invocation values;
  values.prefix = "/usr/share/kiv/";
  values.error_log = "/var/log/e.log";
  values.directives = "daemon off;";
  // Expected result for values glued to their option letter: "-ee" sets the error log to "e", and
  // "-gg" sets the directives to "g".
  Invocation attached;
  attached.conf_path = "a.conf";
  attached.prefix = "/p/";
  attached.error_log = "e";
  attached.directives = "g";
  // An empty argument still counts as a value, unlike a missing one, which the refusal table
  // expects to fail.
  Invocation empty_values;
  empty_values.conf_path = "";
  empty_values.error_log = "";

  // Repeated settings follow the last one given: a later -s replaces an earlier one, and a bare
  // file name and -c override each other by position. The dump flag is different, since "-T"
  // followed by "-t" still dumps. Options read before a help request are kept, which is why one
  // help case expects "a.conf".
  const Case cases[] = {
      {{}, with(action::Run{})},
      {{"-h"}, with(action::Help{})},
      {{"-?"}, with(action::Help{})},
      {{"--help"}, with(action::Help{})},
      // Help and version stop reading: later arguments are not looked at, even bad ones.
      {{"-h", "-x"}, with(action::Help{})},
      {{"-c", "a.conf", "-?", "-s", "restart"}, with(action::Help{}, "a.conf")},
      {{"-v", "-x"}, with(action::Version{.verbose = false})},
      {{"-V"}, with(action::Version{.verbose = true})},
      {{"-t"}, with(action::Test{.dump = false})},
      {{"--test"}, with(action::Test{.dump = false})},
      {{"-T"}, with(action::Test{.dump = true})},
      {{"-T", "-t"}, with(action::Test{.dump = true})},
      {{"-t", "-q"}, quiet_test},
      // A test request wins over -s in either order.
      {{"-t", "-s", "stop"}, with(action::Test{})},
      {{"-s", "stop", "-t"}, with(action::Test{})},
      {{"-s", "stop"}, with(action::Signal{.signal = Signal::Stop})},
      {{"-squit"}, with(action::Signal{.signal = Signal::Quit})},
      {{"-s", "reopen"}, with(action::Signal{.signal = Signal::Reopen})},
      {{"-sreload"}, with(action::Signal{.signal = Signal::Reload})},
      {{"-s", "stop", "-s", "reload"}, with(action::Signal{.signal = Signal::Reload})},
      {{"my.conf"}, with(action::Run{}, "my.conf")},
      {{"-c", "my.conf"}, with(action::Run{}, "my.conf")},
      {{"-cmy.conf"}, with(action::Run{}, "my.conf")},
      {{"-c", "a.conf", "b.conf"}, with(action::Run{}, "b.conf")},
      {{"b.conf", "-c", "a.conf"}, with(action::Run{}, "a.conf")},
      {{"-"}, with(action::Run{}, "-")},
      {{""}, with(action::Run{}, "")},
      // The value is the next argument whatever it looks like.
      {{"-c", "-t"}, with(action::Run{}, "-t")},
      {{"-c", ""}, with(action::Run{}, "")},
      {{"-p", "/usr/share/kiv/", "-e", "/var/log/e.log", "-g", "daemon off;"}, values},
      {{"-ca.conf", "-p/p/", "-ee", "-gg"}, attached},
      {{"-c", "", "-e", ""}, empty_values},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto got = parse(c.args);
    // An ASSERT leaves the whole test function, so the cases after a failing one do not run; it
    // also guards the dereference on the next line.
    ASSERT_TRUE(got.has_value()) << got.error().message();
    expect_same(*got, c.want);
  }
}

TEST(CliParse, Refuses) {
  struct Case {
    Args args;
    std::string message;
  };
  // The message quotes the argument without its first dash, so "--version" shows as "-version".
  // Flags cannot be bundled: "-tq" is refused as a whole. A bad signal word is shown after "-s "
  // even when it was attached, and matching is case-sensitive, so "STOP" fails.
  const Case cases[] = {
      {{"-x"}, "invalid option: \"x\""},
      {{"--version"}, "invalid option: \"-version\""},
      {{"-tq"}, "invalid option: \"tq\""},
      {{"-hx"}, "invalid option: \"hx\""},
      {{"-H"}, "invalid option: \"H\""},
      {{"-x", "-h"}, "invalid option: \"x\""},
      {{"-c"}, "option \"-c\" requires file name"},
      {{"-e"}, "option \"-e\" requires file name"},
      {{"-p"}, "option \"-p\" requires directory name"},
      {{"-g"}, "option \"-g\" requires parameter"},
      {{"-t", "-s"}, "option \"-s\" requires parameter"},
      {{"-s", "restart"}, "invalid option: \"-s restart\""},
      {{"-sSTOP"}, "invalid option: \"-s STOP\""},
      {{"-s", ""}, "invalid option: \"-s \""},
      // The first error ends parsing, even when a test request follows.
      {{"-s", "restart", "-t"}, "invalid option: \"-s restart\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto got = parse(c.args);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.message);
  }
}

// These are the same words that -s accepts in the parser tests.
TEST(CliSignal, Words) {
  EXPECT_EQ(as_word(Signal::Stop), "stop");
  EXPECT_EQ(as_word(Signal::Quit), "quit");
  EXPECT_EQ(as_word(Signal::Reopen), "reopen");
  EXPECT_EQ(as_word(Signal::Reload), "reload");
}

// The default paths are written out in full, so changing one in the usage text means changing it
// here as well.
TEST(CliUsage, ExactText) {
  EXPECT_EQ(usage("kivd"),
            "Usage: kivd [-?hvVtTq] [-s signal] [-p prefix]\n"
            "            [-e filename] [-c filename] [-g directives]\n"
            "            [filename]\n"
            "\n"
            "Options:\n"
            "  -?,-h         : this help\n"
            "  -v            : show version and exit\n"
            "  -V            : show version and build information then exit\n"
            "  -t            : test configuration and exit\n"
            "  -T            : test configuration, dump it and exit\n"
            "  -q            : suppress non-error messages during configuration testing\n"
            "  -s signal     : send signal to a master process: stop, quit, reopen, reload\n"
            "  -p prefix     : set prefix path (default: /usr/share/kiv/)\n"
            "  -e filename   : set error log file (default: stderr)\n"
            "  -c filename   : set configuration file (default: /etc/kiv/kiv.conf)\n"
            "  -g directives : set global directives out of configuration file\n"
            "  filename      : configuration file, as a bare argument (kiv extension)\n");
}

TEST(CliUsage, ContinuationLinesFollowTheNameWidth) {
  struct Case {
    std::string program;
    std::size_t pad;
  };
  // The pad is 7 for "Usage: " plus the characters of the name: "kivd-1.2" has 8, giving 15.
  // Counting bytes would give 12 instead of 11 for the last name.
  const Case cases[] = {
      {"", 7}, {"k", 8}, {"kivd-1.2", 15}, {"k\xC3\xAFvd", 11},  // four characters, five bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    const std::string text = usage(c.program);
    const auto first_nl = text.find('\n');
    // Cuts out the second line, from just after the first newline up to the next one.
    const std::string second =
        text.substr(first_nl + 1, text.find('\n', first_nl + 1) - first_nl - 1);
    // The space before the bracket comes on top of the pad, so "[-e" lines up under "[-?hvVtTq]"
    // in the first line.
    EXPECT_EQ(second, std::string(c.pad, ' ') + " [-e filename] [-c filename] [-g directives]");
    EXPECT_TRUE(text.starts_with("Usage: " + c.program + " [-?hvVtTq]"));
  }
}

}  // namespace
}  // namespace kiv::facade_conf::cli
