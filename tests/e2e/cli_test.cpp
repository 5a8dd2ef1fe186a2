// The command-line answers of the built daemon: what it prints where, and its exit status.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/kivd_test.hpp"

namespace kiv::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Ends in a newline, so a match covers the whole line. It holds the name `kivd`, so a test that
// starts the daemon under another name has to spell out its own usage text.
constexpr std::string_view USAGE_FIRST_LINE = "Usage: kivd [-?hvVtTq] [-s signal] [-p prefix]\n";
constexpr std::string_view USAGE_LAST_LINE =
    "  filename      : configuration file, as a bare argument (kiv extension)\n";

class CommandLine : public KivdTest {};

TEST_F(CommandLine, HelpGoesToStandardOutput) {
  // `-x` alone is refused with status 1, so status 0 here shows that parsing stopped at the help
  // option.
  for (const char* option : {"-h", "-?", "--help"}) {
    SCOPED_TRACE(option);
    // Later arguments are not looked at, even invalid ones.
    const RunResult r = run_kivd({option, "-x"});
    EXPECT_TRUE(r.status.exited_with(0)) << r.status.describe();
    EXPECT_THAT(r.out, StartsWith(USAGE_FIRST_LINE));
    EXPECT_TRUE(r.out.ends_with(USAGE_LAST_LINE));
    // The checks on the first and last line would miss a change in between. This count catches a
    // line added or dropped there, and has to change along with the usage text.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 17);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(CommandLine, VersionGoesToStandardError) {
  const RunResult v = run_kivd({"-v"});
  EXPECT_TRUE(v.status.exited_with(0)) << v.status.describe();
  EXPECT_EQ(v.err, "kiv version: kiv/0.1.0\n");
  EXPECT_EQ(v.out, "");

  const RunResult big_v = run_kivd({"-V"});
  EXPECT_TRUE(big_v.status.exited_with(0)) << big_v.status.describe();
  EXPECT_THAT(big_v.err, StartsWith("kiv version: kiv/0.1.0\nbuilt by "));
  EXPECT_THAT(big_v.err, HasSubstr("\nTLS library: OpenSSL"));
  // The first newline comes before `built by` and a later one before `TLS library`, so a further
  // line of output would break this count.
  EXPECT_EQ(std::count(big_v.err.begin(), big_v.err.end(), '\n'), 3);
  EXPECT_EQ(big_v.out, "");
}

TEST_F(CommandLine, RefusedCommandLinePrintsErrorAndUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
  // The message quotes what follows the first dash: `-x` gives `x`, while `--version`, which is
  // not a known long option, gives `-version`. In `-t -p` the first option is accepted, and the
  // refusal comes from `-p` having no value after it.
  const Case cases[] = {
      {{"-x"}, "kivd: invalid option: \"x\"\n"},
      {{"--version"}, "kivd: invalid option: \"-version\"\n"},
      {{"-c"}, "kivd: option \"-c\" requires file name\n"},
      {{"-t", "-p"}, "kivd: option \"-p\" requires directory name\n"},
      {{"-s", "restart"}, "kivd: invalid option: \"-s restart\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const RunResult r = run_kivd(c.args);
    EXPECT_TRUE(r.status.exited_with(1)) << r.status.describe();
    EXPECT_EQ(r.out, "");
    // The usage must follow the error line directly, on standard error this time, where help
    // prints it to standard output.
    EXPECT_THAT(r.err, StartsWith(c.first_line + std::string(USAGE_FIRST_LINE)));
    EXPECT_TRUE(r.err.ends_with(USAGE_LAST_LINE));
  }
}

TEST_F(CommandLine, UnimplementedOptionsAreRefused) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // A value may be attached, as in `-p/usr/share/kiv`. That path lacks the final slash of the
  // accepted default prefix and is refused. In the message a quote, a backslash and a tab in the
  // value come out as `\"`, `\\` and `\t`.
  const Case cases[] = {
      {{"-p", "/other/"}, "kivd: -p \"/other/\" is not implemented yet\n"},
      {{"-p/usr/share/kiv"}, "kivd: -p \"/usr/share/kiv\" is not implemented yet\n"},
      {{"-e", "x"}, "kivd: -e \"x\" is not implemented yet\n"},
      {{"-g", "x"}, "kivd: -g \"x\" is not implemented yet\n"},
      {{"-g", "a\"b\\c\td"}, "kivd: -g \"a\\\"b\\\\c\\td\" is not implemented yet\n"},
      // Only the first refusal is reported, in the order -p, -e, -g.
      {{"-g", "x", "-e", "/y", "-p", "/x"}, "kivd: -p \"/x\" is not implemented yet\n"},
      {{"-g", "x", "-e", "/y"}, "kivd: -e \"/y\" is not implemented yet\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const RunResult r = run_kivd(c.args);
    EXPECT_TRUE(r.status.exited_with(1)) << r.status.describe();
    EXPECT_EQ(r.out, "");
    // The whole of standard error is compared, so no usage text may follow this kind of refusal.
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(CommandLine, ProgramNameComesFromTheInvokedName) {
  // The executable is still the built one and only `argv[0]` differs. The messages must use its
  // last path component, `kiv-server`, without `/opt/bin/`.
  auto r = run(kivd_path(), SpawnOptions{.args = {"-x"}, .argv0 = "/opt/bin/kiv-server"});
  ASSERT_TRUE(r.has_value()) << r.error();
  expect_clean(*r, "kiv-server -x");
  EXPECT_TRUE(r->status.exited_with(1));
  EXPECT_THAT(r->err, StartsWith("kiv-server: invalid option: \"x\"\n"
                                 "Usage: kiv-server [-?hvVtTq] [-s signal] [-p prefix]\n"
                                 "                  [-e filename]"));
}

TEST_F(CommandLine, DefaultPrefixIsAccepted) {
  // Accepted, so start-up goes on to the configuration.
  const std::string conf = temp_dir().write("kiv.conf", "events {}\n");
  const RunResult r = run_kivd({"-p", "/usr/share/kiv/", "-t", "-c", conf});
  // The exit status is left unchecked, because this case is about the prefix and not about whether
  // the configuration loads.
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("not implemented")));
}

}  // namespace
}  // namespace kiv::e2e
