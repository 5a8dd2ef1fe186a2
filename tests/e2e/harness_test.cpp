// The harness itself: a harness that misses a hang, a crash or a stray process would let
// the daemon's faults through unseen.

#include <arpa/inet.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>

#include "support/kivd_test.hpp"

namespace kiv::e2e {
namespace {

// Runs small shell scripts through `run` and `Process::start` and checks what the harness reports
// of them: output, exit status or signal, time-out, crash and processes left behind. The first
// tests look at the finished result of `run`; later ones hold a running child and wait for its
// output, a port or its end. The last two feed made-up text and hand-filled results to
// `sanitizer_report` and `expect_clean`, so they need no process at all.
const std::string SH = "/bin/sh";

SpawnOptions shell(std::string script, EnvChanges env = {}) {
  return SpawnOptions{.args = {"-c", std::move(script)}, .env = std::move(env)};
}

TEST(Harness, RunCapturesOutputStatusAndEnvironment) {
  ::setenv("KIV_E2E_DROPPED", "present", 1);
  // The parent has KIV_E2E_DROPPED set while this runs, and the nullopt entry must take it away
  // from the child. The shell then falls back to `gone`, so the second line of standard output is
  // `set-gone`; a variable that leaked through would make it `set-present`.
  auto r = run(SH, shell("echo out; echo err >&2; echo \"$KIV_E2E_SET${KIV_E2E_DROPPED:-gone}\"; "
                         "pwd; exit 3",
                         {{"KIV_E2E_SET", "set-"}, {"KIV_E2E_DROPPED", std::nullopt}}));
  ::unsetenv("KIV_E2E_DROPPED");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->status.exited_with(3)) << r->status.describe();
  EXPECT_EQ(r->err, "err\n");
  EXPECT_TRUE(r->out.starts_with("out\nset-gone\n")) << r->out;
  EXPECT_FALSE(r->timed_out || r->crashed || r->left_behind);
}

TEST(Harness, RunInTheGivenDirectory) {
  TempDir dir;
  SpawnOptions options = shell("pwd");
  options.cwd = dir.path();
  auto r = run(SH, options);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->out, dir.path() + "\n");
}

TEST(Harness, MissingExecutableIsAnError) {
  auto r = run("/nonexistent/kivd", SpawnOptions{});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("No such file or directory"), std::string::npos) << r.error();
}

TEST(Harness, DeadlineKillsAHangingProcess) {
  const auto begin = std::chrono::steady_clock::now();
  // `exec` puts sleep in the shell's place, so the deadline's SIGKILL hits the sleep itself and no
  // child of the shell stays behind with the output pipe open.
  auto r = run(SH, shell("echo started; exec sleep 60"), 300ms);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->status.signal, SIGKILL);
  EXPECT_EQ(r->out, "started\n");
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
}

TEST(Harness, FindsAndKillsWhatAProcessLeftBehind) {
  // The background sleep keeps the output pipe open as well as outliving its parent.
  auto r = run(SH, shell("sleep 60 & echo $!"));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->status.exited_with(0));
  EXPECT_TRUE(r->left_behind);
  const pid_t stray = std::stoi(r->out);
  // Killed by the harness; give the kernel a moment to take the zombie away from init.
  for (int i = 0; i < 200 && ::kill(stray, 0) == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_NE(::kill(stray, 0), 0);
}

TEST(Harness, UnsentSignalIsACrash) {
  // `$$` is the shell's own pid: it dies by a signal the harness did not send. A SIGTERM sent
  // through `stop` must not count as a crash, as the next test checks.
  auto r = run(SH, shell("kill -SEGV $$"));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->status.signal, SIGSEGV);
  EXPECT_TRUE(r->crashed);
}

TEST(Harness, LongRunningChildWaitsForLineAndPortThenStops) {
  // The test process is the one that listens, not the child. Binding with port 0 lets the kernel
  // choose a free port, which `getsockname` reads back.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::uint16_t port = ntohs(addr.sin_port);

  auto started = Process::start(SH, shell("echo ready >&2; exec sleep 60"));
  ASSERT_TRUE(started.has_value()) << started.error();
  Process& p = **started;
  EXPECT_TRUE(p.wait_for_output(Stream::Err, "ready", 10s));
  EXPECT_FALSE(p.wait_for_output(Stream::Out, "never", 50ms));
  EXPECT_TRUE(p.wait_for_port(port, 10s));
  EXPECT_FALSE(p.wait(50ms).has_value());

  const ExitStatus s = p.stop(SIGTERM);
  EXPECT_EQ(s.signal, SIGTERM);
  EXPECT_FALSE(p.crashed());
  EXPECT_FALSE(p.left_behind());
  ::close(listener);
}

TEST(Harness, WaitsEndWhenTheProcessEnds) {
  auto started = Process::start(SH, shell("exit 0"));
  ASSERT_TRUE(started.has_value()) << started.error();
  Process& p = **started;
  // Run to their deadlines, the two waits would take 20 s; under 5 s for both shows that the end
  // of the process cut them short.
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(p.wait_for_output(Stream::Out, "never", 10s));
  // Port 1 is not listened on; the wait ends with the process, not at its deadline.
  EXPECT_FALSE(p.wait_for_port(1, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
}

TEST(Harness, RecognisesSanitizerReports) {
  EXPECT_EQ(sanitizer_report("all fine\n"), "");
  // The line with the report comes back alone, without the `x` before it or the `more` after it.
  EXPECT_EQ(sanitizer_report("x\n==12==ERROR: AddressSanitizer: heap-use-after-free on\nmore"),
            "==12==ERROR: AddressSanitizer: heap-use-after-free on");
  EXPECT_EQ(sanitizer_report("a.cpp:3:5: runtime error: signed integer overflow"),
            "a.cpp:3:5: runtime error: signed integer overflow");
  EXPECT_EQ(sanitizer_report("==1==ERROR: LeakSanitizer: detected memory leaks"),
            "==1==ERROR: LeakSanitizer: detected memory leaks");
}

TEST(Harness, ExpectCleanReportsEachFault) {
  // The copies made from this result change one field each, so the failure expected of a copy can
  // come from that field alone.
  RunResult clean;
  clean.status.code = 0;
  expect_clean(clean, "clean");  // adds nothing

  RunResult report = clean;
  report.err = "==7==ERROR: AddressSanitizer: stack-buffer-overflow\n";
  EXPECT_NONFATAL_FAILURE(expect_clean(report, "asan"), "sanitizer report");

  RunResult crash;
  crash.status.signal = SIGABRT;
  crash.crashed = true;
  EXPECT_NONFATAL_FAILURE(expect_clean(crash, "abort"), "crashed");

  RunResult hang = clean;
  hang.timed_out = true;
  EXPECT_NONFATAL_FAILURE(expect_clean(hang, "hang"), "deadline");

  RunResult stray = clean;
  stray.left_behind = true;
  EXPECT_NONFATAL_FAILURE(expect_clean(stray, "stray"), "left a process behind");
}

}  // namespace
}  // namespace kiv::e2e
