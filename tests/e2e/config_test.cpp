// The configuration step of the built daemon: -t, -T and -q on configurations that load and on
// ones that do not, as an operator sees them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/kivd_test.hpp"

namespace kiv::e2e {
namespace {

using ::testing::HasSubstr;

class ConfigTest : public KivdTest {};

// The relative `include` pattern is meant to match files in `conf.d` beside the main file, which
// the test writes there. The text opens with a comment and keeps its own layout, so a dump that
// was rebuilt from parsed directives instead of copied would not compare equal.
constexpr std::string_view MAIN_CONTEXT =
    "# every main-context directive\n"
    "user nobody nogroup;\n"
    "worker_processes 2;\n"
    "worker_cpu_affinity 01 10;\n"
    "worker_priority -5;\n"
    "worker_rlimit_nofile 65536;\n"
    "daemon off;\n"
    "pid /run/kiv-test.pid;\n"
    "error_log /var/log/kiv/error.log warn;\n"
    "events {\n    use epoll;\n    worker_connections 1024;\n}\n"
    "include conf.d/*.conf;\n";

TEST_F(ConfigTest, TestActionOnAValidConfiguration) {
  // This sets `pid` a second time, with another value than the main file. The load must still
  // succeed without a word about it, and the line must not turn up in the dump.
  temp_dir().write("conf.d/pid.conf", "pid /run/kiv-other.pid;\n");
  const std::string conf = temp_dir().write("kiv.conf", MAIN_CONTEXT);
  // The dump is a header line, the file's text unchanged, and one more newline. As the text
  // already ends in a newline, the dump ends with an empty line.
  const std::string dump =
      "# configuration file " + conf + ":\n" + std::string(MAIN_CONTEXT) + "\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
  };
  // `-q` silences the success lines on standard error but leaves the dump on standard output.
  // `--test` takes the file as a bare argument, without `-c`.
  const Case cases[] = {
      {{"-t", "-c", conf}, "", test_success_lines(conf)},
      {{"--test", conf}, "", test_success_lines(conf)},
      {{"-t", "-q", "-c", conf}, "", ""},
      // Only the main file is dumped, never the included ones.
      {{"-T", "-c", conf}, dump, test_success_lines(conf)},
      {{"-T", "-q", "-c", conf}, dump, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const RunResult r = run_kivd(c.args);
    EXPECT_TRUE(r.status.exited_with(0)) << r.status.describe() << "\n" << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(ConfigTest, EveryLoweringErrorIsReportedAtOnceWithItsPlace) {
  const std::string part = temp_dir().write("conf.d/part.conf", "\nuser a b c;\nstream { }\n");
  const std::string conf = temp_dir().write("kiv.conf",
                                            "pid;\n"
                                            "worker_processes four;\n"
                                            "include conf.d/part.conf;\n"
                                            "events {\n  worker_connections x;\n}\n"
                                            "  daemon on;\n");
  for (const char* option : {"-t", "-T"}) {
    SCOPED_TRACE(option);
    const RunResult r = run_kivd({option, "-c", conf});
    EXPECT_TRUE(r.status.exited_with(1)) << r.status.describe();
    EXPECT_EQ(r.out, "");  // nothing is dumped for a configuration that does not load
    EXPECT_EQ(r.err,
              conf + ": configuration failed:\n" +                     //
                  conf + ":1:1: pid: expected 1 arguments, got 0\n" +  //
                  conf + ":2:1: worker_processes: invalid value `four` for worker_processes\n" +
                  part + ":2:1: user: expected 1 or 2 arguments, got 3\n" +            //
                  part + ":3:1: stream: stream is not supported at the top level\n" +  //
                  conf + ":5:3: worker_connections: invalid value `x` for worker_connections\n" +
                  conf +
                  ":7:3: daemon: daemon on is not supported: kiv never forks to the background, "
                  "so the pid an init system tracks stays the one it started. Use `daemon off` "
                  "(which is what kiv does), and let systemd, s6 or Docker supervise the "
                  "process.\n");
  }
}

TEST_F(ConfigTest, UnreadableConfigurationNamesTheSystemError) {
  const std::string missing = temp_dir().file("missing.conf");
  const std::string dir = temp_dir().file("a-directory");
  // On Linux a directory can be opened for reading, but `read` on it fails with EISDIR, so this
  // case covers a different failure from a missing file.
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The path appears twice, first as the configuration that failed and then as the file that could
  // not be read. There is no line or column, since no text was parsed. The numbers are Linux's
  // errno values: 2 is ENOENT and 21 is EISDIR.
  const Case cases[] = {
      {{"-t", "-c", missing},
       missing + ": configuration failed:\ncannot read " + missing +
           ": No such file or directory (os error 2)\n"},
      {{"-T", missing},
       missing + ": configuration failed:\ncannot read " + missing +
           ": No such file or directory (os error 2)\n"},
      {{"-t", "-c", dir},
       dir + ": configuration failed:\ncannot read " + dir + ": Is a directory (os error 21)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const RunResult r = run_kivd(c.args);
    EXPECT_TRUE(r.status.exited_with(1)) << r.status.describe();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

// The configuration that `make run` serves loads without a warning.
TEST_F(ConfigTest, ExampleConfigurationLoads) {
  // This file comes from the source tree and not from the temporary directory, so an edit to the
  // example can fail this test.
  const std::string conf = std::string(KIV_SOURCE_DIR) + "/examples/kiv.conf";
  const RunResult r = run_kivd({"-t", "-c", conf});
  EXPECT_TRUE(r.status.exited_with(0)) << r.status.describe() << "\n" << r.err;
  EXPECT_EQ(r.out, "");
  // Exact equality is what rules out warnings: any extra line on standard error fails the test
  // even when the exit status is 0.
  EXPECT_EQ(r.err, test_success_lines(conf));
}

}  // namespace
}  // namespace kiv::e2e
