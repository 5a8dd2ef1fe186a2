/*
 * Checks the daemon's command line from argument vector to exit status and the exact text on both
 * output streams. Most tests pass an argv and a console that collects output in strings to the
 * daemon's main, so a whole run is observed inside the test process; program_name and answer_test
 * are also called directly. Runs that need a configuration use files in a temporary directory. The
 * environment decides how a plain start proceeds, so tests that get that far set KIV_ROLE or
 * KIV_NO_BROKER first and unset them at the end.
 */
#include "main.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kiv/core/testing/temp_dir.hpp"
#include "kiv/facade_conf/cli.hpp"

namespace kivd {
namespace {

namespace cli = kiv::facade_conf::cli;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Appends, so text written in several pieces compares as one string. Keeping the streams apart
// lets a case show that nothing went to the other one.
struct RecordingConsole final : Console {
  std::string out_text;
  std::string err_text;
  void out(std::string_view text) override { out_text.append(text); }
  void err(std::string_view text) override { err_text.append(text); }
};

// An empty argv falls back to "kivd", but an argument with nothing after its last slash gives an
// empty name. The byte 0xFF cannot occur in UTF-8 and comes out as U+FFFD, encoded EF BF BD.
TEST(ProgramName, TakesTheTextAfterTheLastSlash) {
  struct Case {
    std::vector<std::string> argv;
    std::string want;
  };
  const Case cases[] = {
      {{}, "kivd"},
      {{"kivd"}, "kivd"},
      {{"/usr/sbin/kivd", "-t"}, "kivd"},
      {{"./bin/kiv-test"}, "kiv-test"},
      {{"/usr/sbin/"}, ""},
      {{""}, ""},
      {{"/opt/k\xFFv"}, "k\xEF\xBF\xBDv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(program_name(c.argv), c.want);
  }
}

// The command-line steps end the process before any configuration is read.
TEST(Main, AnswersWithoutConfiguration) {
  // Taking the text from cli::usage means the cases below pin when and where usage is printed, not
  // its wording.
  const std::string usage = cli::usage("kivd");
  struct Case {
    std::vector<std::string> argv;
    int status;
    std::string out;
    std::string err;
  };
  // Help goes to out with status 0, the version to err with status 0, and a refusal to err with
  // status 1. Help and version win over a later invalid option, as in "-v -x". Arguments are
  // counted from 0 with the program name included, so the bad byte in {"kivd", "-t", "-c",
  // "a\xFF"} is in argument 3.
  const Case cases[] = {
      {{"/sbin/kivd", "-h"}, 0, usage, ""},
      {{"kivd", "-?", "-x"}, 0, usage, ""},
      {{"kivd", "--help"}, 0, usage, ""},
      {{"kivd", "-v", "-x"}, 0, "", "kiv version: kiv/0.1.0\n"},
      {{"kivd", "-x"}, 1, "", "kivd: invalid option: \"x\"\n" + usage},
      {{"kivd", "-c"}, 1, "", "kivd: option \"-c\" requires file name\n" + usage},
      {{"kivd", "-s", "restart"}, 1, "", "kivd: invalid option: \"-s restart\"\n" + usage},
      {{"/x/other", "-x"}, 1, "", "other: invalid option: \"x\"\n" + cli::usage("other")},
      // The default prefix is accepted, so start-up goes on to the configuration.
      {{"kivd", "-p", "/usr/share/kiv/", "-t", "-c", "/nonexistent/kiv.conf"},
       1,
       "",
       "/nonexistent/kiv.conf: configuration failed:\n"
       "cannot read /nonexistent/kiv.conf: No such file or directory (os error 2)\n"},
      {{"kivd", "-p", "/usr/share/kiv"},
       1,
       "",
       "kivd: -p \"/usr/share/kiv\" is not implemented yet\n"},
      // Only the first refused option is reported, in the order -p, -e, -g.
      {{"kivd", "-g", "x", "-e", "/y", "-p", "/x"},
       1,
       "",
       "kivd: -p \"/x\" is not implemented yet\n"},
      {{"kivd", "-g", "x", "-e", "/y"}, 1, "", "kivd: -e \"/y\" is not implemented yet\n"},
      {{"kivd", "-g", "user \"a\";\n"},
       1,
       "",
       "kivd: -g \"user \\\"a\\\";\\n\" is not implemented yet\n"},
      {{"kivd", "-t", "-c", "a\xFF"}, 1, "", "kivd: argument 3 is not valid UTF-8\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    RecordingConsole console;
    // Inside this namespace the name means the daemon's function taking an argv and a console, not
    // the entry point of the test program.
    EXPECT_EQ(main(c.argv, console), c.status);
    EXPECT_EQ(console.out_text, c.out);
    EXPECT_EQ(console.err_text, c.err);
  }
}

TEST(Main, VersionWithBuildInformation) {
  RecordingConsole console;
  const std::vector<std::string> argv{"kivd", "-V"};
  EXPECT_EQ(main(argv, console), 0);
  EXPECT_EQ(console.out_text, "");
  EXPECT_THAT(console.err_text, StartsWith("kiv version: kiv/0.1.0\nbuilt by "));
  EXPECT_THAT(console.err_text, HasSubstr("\nTLS library: OpenSSL "));
  // The prefix and substring checks would let an extra line through; the newline count does not.
  EXPECT_EQ(std::count(console.err_text.begin(), console.err_text.end(), '\n'), 3);
}

// Members are initialized in the order they are declared, so temp_ has to stay ahead of dir_ and
// conf_, which are built from it.
class AnswerTest : public ::testing::Test {
 protected:
  const kiv::core::testing::TempDir temp_{"kivd-main-test"};
  const std::string dir_ = temp_.path();
  const std::string conf_ = temp_.write("kiv.conf", "events {}\nhttp {\n}");
};

// The two flags act independently: dump alone decides what goes to out, quiet alone what goes to
// err, and the status is 0 in all four combinations.
TEST_F(AnswerTest, PrintsSuccessLinesAndDump) {
  const std::string ok = "kivd: the configuration file " + conf_ + " syntax is ok\n" +
                         "kivd: configuration file " + conf_ + " test is successful\n";
  // The file ends in "}" without a newline, so the last "\n" here is one the dump adds after the
  // stored text.
  const std::string dump = "# configuration file " + conf_ + ":\nevents {}\nhttp {\n}\n";
  struct Case {
    bool dump;
    bool quiet;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {false, false, "", ok},
      {false, true, "", ""},
      {true, false, dump, ok},
      {true, true, dump, ""},  // quiet does not suppress the dump
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "dump=" << c.dump << " quiet=" << c.quiet);
    RecordingConsole console;
    EXPECT_EQ(answer_test("kivd", conf_, c.dump, c.quiet, console), 0);
    EXPECT_EQ(console.out_text, c.out);
    EXPECT_EQ(console.err_text, c.err);
  }
}

TEST_F(AnswerTest, ActionsAfterTheLoad) {
  const std::string good = dir_ + "/good.conf";
  // Sets no pid directive, which the "-s reload" case needs to reach its error.
  std::ofstream(good) << "worker_processes 2;\nevents { worker_connections 64; }\n";
  const std::string bad = dir_ + "/bad.conf";
  // Two faults on two lines: the expected text lists both, 1:1 and 2:1, so loading must not stop
  // at the first.
  std::ofstream(bad) << "pid;\ndaemon on;\n";
  const std::string ok = "kivd: the configuration file " + good + " syntax is ok\n" +
                         "kivd: configuration file " + good + " test is successful\n";
  struct Case {
    std::vector<std::string> argv;
    int status;
    std::string err;
    // Run as the single process rather than as a serving process that no broker started.
    bool single = false;
  };
  const std::string no_broker =
      "Error: KIV_ROLE=serving but KIV_BROKER_FD is unset: this process was not started by an "
      "kiv broker\n";
  const Case cases[] = {
      {{"kivd", "-t", "-c", good}, 0, ok},
      {{"kivd", "-t", "-q", good}, 0, ""},
      {{"kivd", "-t", "-c", bad},
       1,
       bad + ": configuration failed:\n" + bad + ":1:1: pid: expected 1 arguments, got 0\n" + bad +
           ":2:1: daemon: daemon on is not supported: kiv never forks to the background, so the "
           "pid an init system tracks stays the one it started. Use `daemon off` (which is what "
           "kiv does), and let systemd, s6 or Docker supervise the process.\n"},
      // A configuration that does not load is never signalled or served.
      {{"kivd", "-s", "reload", "-c", bad}, 1, ""},
      {{"kivd", "-c", bad}, 1, "", true},
      {{"kivd", "-s", "reload", "-c", good},
       1,
       "kivd: -s reload needs a `pid` directive: it names the file holding the pid to signal, "
       "and this configuration sets none. Add `pid /run/kiv.pid;`, or signal the process "
       "directly.\n"},
      // A serving process that no broker started has nothing to adopt and stops there, before
      // anything is read, bound or served: its configuration would come from the broker.
      {{"kivd", "-c", good}, 1, no_broker},
      {{"kivd", "-c", bad}, 1, no_broker},
  };
  ::unsetenv("KIV_BROKER_FD");
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    // The environment outlives a case, so each branch also clears what the other one sets.
    // Otherwise the single-process case would inherit KIV_ROLE=serving from the reload case before
    // it.
    if (c.single) {
      ::setenv("KIV_NO_BROKER", "1", 1);
      ::unsetenv("KIV_ROLE");
    } else {
      ::unsetenv("KIV_NO_BROKER");
      ::setenv("KIV_ROLE", "serving", 1);
    }
    RecordingConsole console;
    EXPECT_EQ(main(c.argv, console), c.status);
    EXPECT_EQ(console.out_text, "");
    // An empty err with a failing status stands for "the load of bad.conf failed", checked by its
    // first line only. With status 0 an empty err is meant literally.
    if (c.err.empty() && c.status != 0) {
      EXPECT_THAT(console.err_text, StartsWith(bad + ": configuration failed:\n"));
    } else {
      EXPECT_EQ(console.err_text, c.err);
    }
  }
  ::unsetenv("KIV_ROLE");
  ::unsetenv("KIV_NO_BROKER");
}

TEST_F(AnswerTest, TestShowsEveryLoadWarningWithItsPlace) {
  const std::string conf = dir_ + "/warn.conf";
  std::ofstream(conf) << "http {\n  server { server_name a/b\n    \"c\\\"\"; }\n}\n";
  const std::string warnings =
      "kivd: warning: " + conf +
      ":2:12: server_name: server name \"a/b\" has suspicious symbols -- a directive above it "
      "may be missing its semicolon\n"
      "kivd: warning: " +
      conf +
      ":2:12: server_name: server name \"c\\\"\" has suspicious symbols -- a directive above "
      "it may be missing its semicolon\n";
  const std::string ok = "kivd: the configuration file " + conf + " syntax is ok\n" +
                         "kivd: configuration file " + conf + " test is successful\n";
  struct Case {
    std::vector<std::string> argv;
    std::string err;
  };
  const Case cases[] = {
      {{"kivd", "-t", "-c", conf}, warnings + ok},
      {{"kivd", "-T", "-c", conf}, warnings + ok},
      // Quiet silences the success lines, not the warnings.
      {{"kivd", "-t", "-q", "-c", conf}, warnings},
      // Warnings belong to the test; the other actions leave them to the diagnostic log (this
      // run stops early: a serving process that no broker started has nothing to adopt).
      {{"kivd", "-c", conf},
       "Error: KIV_ROLE=serving but KIV_BROKER_FD is unset: this process was not started by an "
       "kiv broker\n"},
  };
  ::setenv("KIV_ROLE", "serving", 1);
  ::unsetenv("KIV_BROKER_FD");
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    RecordingConsole console;
    main(c.argv, console);
    // Only err is compared here; the dump that -T writes to out is left to the test of
    // answer_test.
    EXPECT_EQ(console.err_text, c.err);
  }
  ::unsetenv("KIV_ROLE");
}

// answer_test gets just a path and reads the file itself for the dump. When that fails, the
// success lines must be absent too, even though quiet is false.
TEST_F(AnswerTest, DumpOfAnUnreadableFileFails) {
  const std::string missing = dir_ + "/missing.conf";
  RecordingConsole console;
  EXPECT_EQ(answer_test("kivd", missing, true, false, console), 1);
  EXPECT_EQ(console.out_text, "");
  EXPECT_EQ(console.err_text, "kivd: " + missing + ": No such file or directory (os error 2)\n");
}

}  // namespace
}  // namespace kivd
