// The running daemon under its signals: reload, reopen, the upgrade request and the stop, sent
// directly or with `kivd -s`, and signals that arrive while the daemon is busy.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/kivd_test.hpp"
#include "support/net.hpp"

namespace kiv::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

const EnvChanges SINGLE = {{"KIV_NO_BROKER", "1"},
                           {"KIV_ROLE", std::nullopt},
                           {"KIV_LOG", std::nullopt},
                           {"NO_COLOR", "1"}};

// Waits for `done`, polling; a failure guard, never a measure.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::size_t count(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The events of `text` that carry `target`'s messages, in order, without their time stamps.
std::vector<std::string> messages(const std::string& text) {
  std::vector<std::string> out;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(begin, end - begin);
    const auto at = line.find(" kivd: ");
    if (at != std::string::npos) out.push_back(line.substr(at + 7));
    begin = end + 1;
  }
  return out;
}

class DaemonSignalsTest : public KivdTest {
 protected:
  // Writes the configuration: `main` in the main context, `http` in the http block, then one
  // server per address.
  std::string write_conf(const std::string& main, const std::vector<std::string>& addresses,
                         const std::string& http = "") {
    std::string text = "worker_processes 2;\n" + main + "\nevents {}\nhttp {\n" + http + "\n";
    for (const std::string& address : addresses) {
      text += "  server { listen " + address + "; }\n";
    }
    return temp_dir().write("kiv.conf", text + "}\n");
  }

  // Waits until `stream` of `process` holds `needle` `n` times.
  static bool output_count(Process& process, std::string_view needle, std::size_t n) {
    return eventually([&] { return count(process.output(Stream::Out), needle) >= n; });
  }

  // Runs `kivd -s {word}` for the configuration `conf` and checks that it said nothing.
  void send_word(const std::string& word, const std::string& conf) {
    const RunResult r = run_kivd({"-s", word, "-c", conf}, SINGLE);
    EXPECT_TRUE(r.status.exited_with(0)) << word << ": " << r.status.describe() << "\n" << r.err;
    EXPECT_EQ(r.out + r.err, "") << word;
  }
};

TEST_F(DaemonSignalsTest, SignalWordsReachTheRunningDaemon) {
  const ReservedPort a;
  const ReservedPort b;
  const std::string pid = temp_dir().file("kiv.pid");
  const std::string log = temp_dir().file("error.log");
  const std::string main = "pid " + pid + ";\nerror_log " + log + " info;";

  for (const std::string stop : {"quit", "stop"}) {
    SCOPED_TRACE(stop);
    fs::remove(log);
    std::string conf = write_conf(main, {a.address()});
    Process* kivd = start_kivd({"-c", conf}, SINGLE);
    ASSERT_NE(kivd, nullptr);
    ASSERT_TRUE(wait_until_serving(*kivd)) << kivd->output(Stream::Err);

    // reload: the new address is served.
    conf = write_conf(main, {a.address(), b.address()});
    send_word("reload", conf);
    ASSERT_TRUE(eventually([&] { return count(read(log), "INFO kivd: reload complete") == 1; }))
        << read(log);
    EXPECT_EQ(listening_sockets(b.port()), 2);

    // reopen: the moved log is followed by a new one at the configured path.
    fs::rename(log, log + ".1");
    send_word("reopen", conf);
    ASSERT_TRUE(eventually([&] { return fs::exists(log); }));
    ASSERT_TRUE(eventually(
        [&] { return read(log).find("SIGUSR1: reopened error log") != std::string::npos; }));
    EXPECT_THAT(read(log + ".1"), HasSubstr(" INFO kivd: SIGUSR1: reopened access log files\n"));

    send_word(stop, conf);
    const auto status = kivd->wait(60s);
    ASSERT_TRUE(status.has_value()) << "kivd did not stop";
    EXPECT_TRUE(stop_kivd(*kivd).exited_with(0));
    EXPECT_FALSE(fs::exists(pid));
    EXPECT_THAT(messages(read(log)),
                ::testing::ElementsAre("SIGUSR1: reopened error log", "shutting down gracefully",
                                       "shutdown complete"));
    EXPECT_EQ(kivd->output(Stream::Out) + kivd->output(Stream::Err), "");
  }
}

TEST_F(DaemonSignalsTest, AFailedReloadKeepsTheRunningConfiguration) {
  const ReservedPort a;
  const ReservedPort b;
  std::string conf = write_conf("", {a.address()});
  Process* kivd = start_kivd({"-c", conf}, SINGLE);
  ASSERT_NE(kivd, nullptr);
  ASSERT_TRUE(wait_until_serving(*kivd)) << kivd->output(Stream::Err);

  conf = write_conf("", {b.address()}, "frobnicate on;");
  kivd->send(SIGHUP);
  ASSERT_TRUE(output_count(*kivd, "reload failed; keeping the running configuration", 1))
      << kivd->output(Stream::Out);
  EXPECT_THAT(kivd->output(Stream::Out),
              HasSubstr("ERROR kivd: reload failed; keeping the running configuration err=" + conf +
                        ":5:1: frobnicate: frobnicate is not supported"));
  EXPECT_EQ(listening_sockets(a.port()), 2);
  EXPECT_EQ(listening_sockets(b.port()), 0);

  // Mended, the configuration is taken at the next HUP.
  conf = write_conf("", {a.address(), b.address()});
  kivd->send(SIGHUP);
  ASSERT_TRUE(output_count(*kivd, " INFO kivd: reload complete\n", 1)) << kivd->output(Stream::Out);
  EXPECT_EQ(listening_sockets(b.port()), 2);

  EXPECT_TRUE(stop_kivd(*kivd).exited_with(0));
  EXPECT_EQ(kivd->output(Stream::Err), "");
}

TEST_F(DaemonSignalsTest, AnUpgradeRequestWithoutABrokerOnlyWarns) {
  const ReservedPort a;
  Process* kivd = start_kivd({"-c", write_conf("", {a.address()})}, SINGLE);
  ASSERT_NE(kivd, nullptr);
  ASSERT_TRUE(wait_until_serving(*kivd)) << kivd->output(Stream::Err);
  kivd->send(SIGUSR2);
  ASSERT_TRUE(output_count(*kivd, "SIGUSR2", 1));
  EXPECT_THAT(kivd->output(Stream::Out),
              HasSubstr(" WARN kivd: SIGUSR2: a binary upgrade needs the broker, and this "
                        "process is running without one (KIV_NO_BROKER is set, or this is not "
                        "Linux). Restart to pick up a new binary.\n"));
  EXPECT_EQ(listening_sockets(a.port()), 2);
  EXPECT_TRUE(stop_kivd(*kivd).exited_with(0));
}

// Signals that arrive before the daemon is ready, or while it reloads, are acted on in turn
// once it is free: neither ends it half-way.
TEST_F(DaemonSignalsTest, SignalsThatArriveWhileBusyAreActedOnAfterwards) {
  const ReservedPort a;
  Process* kivd = start_kivd({"-c", write_conf("", {a.address()})}, SINGLE);
  ASSERT_NE(kivd, nullptr);
  ASSERT_TRUE(kivd->wait_for_blocked(SIGTERM, 20s));
  kivd->send(SIGHUP);
  kivd->send(SIGUSR1);
  kivd->send(SIGHUP);
  kivd->send(SIGTERM);
  const auto status = kivd->wait(60s);
  ASSERT_TRUE(status.has_value()) << "kivd did not stop";
  EXPECT_TRUE(stop_kivd(*kivd).exited_with(0));

  // Each HUP reloads unless a later one was still waiting beside it; the stop comes last.
  const std::vector<std::string> seen = messages(kivd->output(Stream::Out));
  std::vector<std::string> actions;
  for (const std::string& m : seen) {
    if (m == "reload complete" || m == "SIGUSR1: reopened access log files" ||
        m == "shutting down gracefully" || m == "shutdown complete") {
      actions.push_back(m);
    }
  }
  ASSERT_GE(actions.size(), 4u) << kivd->output(Stream::Out);
  EXPECT_EQ(actions.front(), "reload complete");
  EXPECT_EQ(std::vector<std::string>(actions.end() - 2, actions.end()),
            (std::vector<std::string>{"shutting down gracefully", "shutdown complete"}));
  EXPECT_EQ(count(kivd->output(Stream::Out), "SIGUSR1: reopened access log files"), 1u);
  EXPECT_THAT(kivd->output(Stream::Out), Not(HasSubstr("ERROR")));
}

}  // namespace
}  // namespace kiv::e2e
