// `kivd -s`: the signal reaches the process named by the pid file, and every way of not
// reaching it says why.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/kivd_test.hpp"

namespace kiv::e2e {
namespace {

// Runs `kivd -s WORD` as a short-lived client against pid files the tests write themselves, so no
// kivd server is ever started. Each test writes a configuration, most through `conf_for`, and then
// checks the exit status and the exact error text of the run. The delivery test aims at a shell
// that echoes the signals it traps; the others cover a process that is gone, unusable pid files
// and a configuration without `pid`.
class SignalTest : public KivdTest {
 protected:
  // A configuration whose `pid` names `pid_path`.
  std::string conf_for(const std::string& pid_path) {
    return temp_dir().write("kiv.conf", "pid " + pid_path + ";\nevents {}\n");
  }
};

// A process that reports each signal kivd may send, and ends on TERM.
constexpr std::string_view REPORTER =
    "trap 'echo HUP' HUP; trap 'echo USR1' USR1; trap 'echo QUIT' QUIT; "
    "trap 'echo TERM; exit 0' TERM; echo ready; "
    "while :; do sleep 5 & wait $!; done";

TEST_F(SignalTest, EachWordReachesTheLiveProcess) {
  auto started = Process::start("/bin/sh", SpawnOptions{.args = {"-c", std::string(REPORTER)}});
  ASSERT_TRUE(started.has_value()) << started.error();
  Process& target = **started;
  // The shell prints `ready` only after its traps are set; a signal sent earlier would take its
  // default action and end the shell.
  ASSERT_TRUE(target.wait_for_output(Stream::Out, "ready\n", 10s));

  const std::string pid_path = temp_dir().write("kiv.pid", std::to_string(target.pid()) + "\n");
  const std::string conf = conf_for(pid_path);
  struct Case {
    std::string word;
    std::string reported;
  };
  // `stop` has to come last, because the TERM trap exits the shell and leaves nothing to signal.
  const Case cases[] = {{"reload", "HUP"}, {"reopen", "USR1"}, {"quit", "QUIT"}, {"stop", "TERM"}};
  std::string expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    const RunResult r = run_kivd({"-s", c.word, "-c", conf});
    EXPECT_TRUE(r.status.exited_with(0)) << r.status.describe() << "\n" << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    expected += c.reported + "\n";
    // The whole output so far is matched, so after `reopen` it must contain "ready\nHUP\nUSR1\n".
    // Waiting here before the next word also keeps the echoes in the order of the cases.
    EXPECT_TRUE(target.wait_for_output(Stream::Out, "ready\n" + expected, 10s))
        << target.output(Stream::Out);
  }
  // Exit code 0 comes from the `exit 0` in the TERM trap; a shell killed by the signal itself
  // would not report a normal exit.
  const auto status = target.wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited_with(0)) << status->describe();
}

TEST_F(SignalTest, AProcessThatIsGoneIsReportedByKill) {
  // No process can have the id pid_max: ids stay below it.
  std::ifstream in("/proc/sys/kernel/pid_max");
  long pid_max = 0;
  ASSERT_TRUE(in >> pid_max);
  // The spaces around the number also check that surrounding whitespace is accepted: the error
  // below quotes the bare number.
  const std::string pid_path = temp_dir().write("kiv.pid", " " + std::to_string(pid_max) + " \n");
  const RunResult r = run_kivd({"-s", "stop", "-c", conf_for(pid_path)});
  EXPECT_TRUE(r.status.exited_with(1)) << r.status.describe();
  EXPECT_EQ(r.err, "kivd: kill(" + std::to_string(pid_max) +
                       ", 15) failed (No such process (os error 3))\n");
}

TEST_F(SignalTest, UnusablePidFiles) {
  const std::string missing = temp_dir().file("missing.pid");
  struct Case {
    std::string content;  // written to the pid file unless it is "MISSING"
    std::string err;      // with PATH for the pid file's path
  };
  // Whitespace is trimmed at the ends only, so " 12 34 \n" is reported as "12 34". 99999999999 is
  // all digits but does not fit a 32-bit pid, and the byte 0xFF can't occur in UTF-8, so that file
  // fails while being read, before any parsing.
  const Case cases[] = {
      {"MISSING", "kivd: open() \"PATH\" failed (No such file or directory (os error 2))\n"},
      {"", "kivd: invalid PID number \"\" in \"PATH\"\n"},
      {"12a\n", "kivd: invalid PID number \"12a\" in \"PATH\"\n"},
      {" 12 34 \n", "kivd: invalid PID number \"12 34\" in \"PATH\"\n"},
      {"99999999999\n", "kivd: invalid PID number \"99999999999\" in \"PATH\"\n"},
      // 0 and negative numbers would signal a process group, or every process there is.
      {"0\n", "kivd: invalid PID number \"0\" in \"PATH\"\n"},
      {"-1\n", "kivd: invalid PID number \"-1\" in \"PATH\"\n"},
      {"12\xFF\n", "kivd: open() \"PATH\" failed (stream did not contain valid UTF-8)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.content));
    const std::string path =
        c.content == "MISSING" ? missing : temp_dir().write("kiv.pid", c.content);
    const RunResult r = run_kivd({"-s", "reload", "-c", conf_for(path)});
    EXPECT_TRUE(r.status.exited_with(1)) << r.status.describe();
    EXPECT_EQ(r.out, "");
    std::string want = c.err;
    // Only the first PATH is replaced, so each expected message must contain it exactly once;
    // without it, `find` returns npos and `replace` throws.
    want.replace(want.find("PATH"), 4, path);
    EXPECT_EQ(r.err, want);
  }
}

TEST_F(SignalTest, ConfigurationWithoutPidIsRefused) {
  const std::string conf = temp_dir().write("kiv.conf", "events {}\n");
  // Two words are tried because the message repeats the one given.
  for (const char* word : {"stop", "reopen"}) {
    SCOPED_TRACE(word);
    const RunResult r = run_kivd({"-s", word, "-c", conf});
    EXPECT_TRUE(r.status.exited_with(1)) << r.status.describe();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("kivd: -s ") + word +
                         " needs a `pid` directive: it names the file holding the pid to "
                         "signal, and this configuration sets none. Add `pid /run/kiv.pid;`, or "
                         "signal the process directly.\n");
  }
}

}  // namespace
}  // namespace kiv::e2e
