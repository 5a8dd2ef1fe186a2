// The running daemon under its signals: reload, reopen, the upgrade request and the stop, sent
// directly or with `kivd -s`, signals that arrive while the daemon is busy, and what clients
// see of a reload under load and of a stop during a download. Where the broker changes the
// road a signal takes (it forwards them to its serving process, and starts an upgrade itself),
// a case runs both with and without it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/http.hpp"
#include "support/kivd_test.hpp"
#include "support/net.hpp"
#include "support/static_site.hpp"

namespace kiv::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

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

// What a request for / on `port` answers with, or the failure.
std::string body_at(const ReservedPort& port) {
  const HttpReply reply = fetch("http://" + port.address() + "/");
  if (reply.status == 0) return "failed: " + reply.error;
  return reply.body;
}

// The wrk executable, looked up on PATH; empty when there is none.
std::string wrk_path() {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin";
  while (!dirs.empty()) {
    const auto end = dirs.find(':');
    const std::string candidate = std::string(dirs.substr(0, end)) + "/wrk";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (end == std::string_view::npos) break;
    dirs.remove_prefix(end + 1);
  }
  return "";
}

class DaemonSignalsTest : public KivdTest {
 protected:
  // Writes the configuration: `main` in the main context, `http` in the http block, then one
  // server per address, whose location / answers 200 with `text` when it is given.
  std::string write_conf(const std::string& main, const std::vector<std::string>& addresses,
                         const std::string& http = "", const std::string& text = "") {
    std::string conf = "worker_processes 2;\n" + main + "\nevents {}\nhttp {\n" + http + "\n";
    for (const std::string& address : addresses) {
      conf += "  server { listen " + address + ";";
      if (!text.empty()) conf += " location / { return 200 \"" + text + "\"; }";
      conf += " }\n";
    }
    return temp_dir().write("kiv.conf", conf + "}\n");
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

// The cases that run once with the daemon serving alone and once with its broker.
class DaemonSignalsModeTest : public DaemonSignalsTest, public ::testing::WithParamInterface<bool> {
 protected:
  static bool brokered() { return GetParam(); }
  static const EnvChanges& env() { return brokered() ? BROKER : SINGLE; }
};

INSTANTIATE_TEST_SUITE_P(Modes, DaemonSignalsModeTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Broker" : "Single";
                         });

TEST_P(DaemonSignalsModeTest, SignalWordsReachTheRunningDaemon) {
  const ReservedPort a;
  const ReservedPort b;
  const std::string pid = temp_dir().file("kiv.pid");
  const std::string log = temp_dir().file("error.log");
  const std::string access = temp_dir().file("access.log");
  const std::string main = "pid " + pid + ";\nerror_log " + log + " info;";
  const std::string http = "access_log " + access + ";";

  for (const std::string stop : {"quit", "stop"}) {
    SCOPED_TRACE(stop);
    fs::remove(log);
    fs::remove(access);
    std::string conf = write_conf(main, {a.address()}, http, "before");
    Process* kivd = start_kivd({"-c", conf}, env());
    ASSERT_NE(kivd, nullptr);
    ASSERT_TRUE(wait_until_serving(*kivd)) << kivd->output(Stream::Err);
    EXPECT_EQ(body_at(a), "before");
    // The words reach the process the file names: the broker, when there is one.
    EXPECT_EQ(read_file(pid), std::to_string(kivd->pid()) + "\n");

    // reload: the new address is served, and the new answer on both.
    conf = write_conf(main, {a.address(), b.address()}, http, "after");
    send_word("reload", conf);
    ASSERT_TRUE(eventually([&] {
      return count(read_file(log), "INFO kivd: reload complete") == 1;
    })) << read_file(log);
    EXPECT_EQ(listening_sockets(b.port()), 2);
    EXPECT_EQ(body_at(b), "after");
    // The retired threads may take a last connection that waited for them.
    EXPECT_TRUE(eventually([&] { return body_at(a) == "after"; })) << body_at(a);

    // reopen: the moved logs are followed by new ones at the configured paths, and requests
    // are logged in the new access log.
    ASSERT_TRUE(eventually([&] { return count(read_file(access), "\"GET / HTTP/1.1\"") >= 2; }))
        << read_file(access);
    fs::rename(log, log + ".1");
    fs::rename(access, access + ".1");
    send_word("reopen", conf);
    ASSERT_TRUE(eventually([&] { return fs::exists(log); }));
    EXPECT_TRUE(fs::exists(access));
    // With a broker both processes reopen the file; the serving process has reopened its
    // access log before its own line.
    const std::size_t reopens = brokered() ? 2 : 1;
    ASSERT_TRUE(eventually(
        [&] { return count(read_file(log), "SIGUSR1: reopened error log") == reopens; }));
    EXPECT_THAT(read_file(log + ".1"),
                HasSubstr(" INFO kivd: SIGUSR1: reopened access log files\n"));
    // On the new address, which only the current threads serve.
    EXPECT_EQ(fetch("http://" + b.address() + "/rotated").body, "after");
    EXPECT_TRUE(eventually([&] { return count(read_file(access), "GET /rotated ") == 1; }))
        << read_file(access);
    EXPECT_EQ(count(read_file(access + ".1"), "/rotated"), 0u);

    send_word(stop, conf);
    const auto status = kivd->wait(60s);
    ASSERT_TRUE(status.has_value()) << "kivd did not stop";
    EXPECT_TRUE(stop_kivd(*kivd).exited_with(0));
    EXPECT_FALSE(fs::exists(pid));
    // With a broker, both processes reopen the file, each saying so in the new one.
    std::vector<std::string> expected(brokered() ? 2 : 1, "SIGUSR1: reopened error log");
    expected.insert(expected.end(), {"shutting down gracefully", "shutdown complete"});
    EXPECT_EQ(messages(read_file(log)), expected);
    EXPECT_EQ(kivd->output(Stream::Out) + kivd->output(Stream::Err), "");
  }
}

TEST_P(DaemonSignalsModeTest, AFailedReloadKeepsTheRunningConfiguration) {
  const ReservedPort a;
  const ReservedPort b;
  std::string conf = write_conf("", {a.address()}, "", "running");
  Process* kivd = start_kivd({"-c", conf}, env());
  ASSERT_NE(kivd, nullptr);
  ASSERT_TRUE(wait_until_serving(*kivd)) << kivd->output(Stream::Err);
  // A connection that is open across the failed reload (closed before the stop, which would
  // otherwise wait for this client to close it too).
  auto open = std::make_unique<RawConnection>(a.port());
  ASSERT_TRUE(open->send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_EQ(open->response().value_or(RawConnection::Response{}).body, "running");

  conf = write_conf("", {b.address()}, "frobnicate on;", "broken");
  kivd->send(SIGHUP);
  ASSERT_TRUE(output_count(*kivd, "reload failed; keeping the running configuration", 1))
      << kivd->output(Stream::Out);
  EXPECT_THAT(kivd->output(Stream::Out),
              HasSubstr(" INFO kivd: SIGHUP: reloading configuration\n"));
  EXPECT_THAT(kivd->output(Stream::Out),
              HasSubstr("ERROR kivd: reload failed; keeping the running configuration err=" + conf +
                        ":5:1: frobnicate: frobnicate is not supported"));
  EXPECT_EQ(listening_sockets(a.port()), 2);
  EXPECT_EQ(listening_sockets(b.port()), 0);
  // Served as before: on the open connection and on new ones.
  ASSERT_TRUE(open->send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ(open->response().value_or(RawConnection::Response{}).body, "running");
  open.reset();
  EXPECT_EQ(body_at(a), "running");

  // Mended, the configuration is taken at the next HUP.
  conf = write_conf("", {a.address(), b.address()}, "", "mended");
  kivd->send(SIGHUP);
  ASSERT_TRUE(output_count(*kivd, " INFO kivd: reload complete\n", 1)) << kivd->output(Stream::Out);
  EXPECT_EQ(listening_sockets(b.port()), 2);
  EXPECT_EQ(body_at(b), "mended");

  EXPECT_TRUE(stop_kivd(*kivd).exited_with(0));
  EXPECT_EQ(kivd->output(Stream::Err), "");
}

// The warnings of a configuration taken at a reload are reported as they are at the start.
TEST_P(DaemonSignalsModeTest, AReloadReportsTheWarningsOfItsConfiguration) {
  const ReservedPort a;
  std::string conf = write_conf("", {a.address()}, "", "first");
  Process* kivd = start_kivd({"-c", conf}, env());
  ASSERT_NE(kivd, nullptr);
  ASSERT_TRUE(wait_until_serving(*kivd)) << kivd->output(Stream::Err);
  const std::string warning = "server name \"b/example\" has suspicious symbols";
  EXPECT_THAT(kivd->output(Stream::Out), Not(HasSubstr(warning)));

  conf = write_conf("", {a.address()},
                    "  server { listen " + a.address() + "; server_name b/example; }", "second");
  kivd->send(SIGHUP);
  ASSERT_TRUE(output_count(*kivd, " INFO kivd: reload complete\n", 1)) << kivd->output(Stream::Out);
  EXPECT_THAT(kivd->output(Stream::Out), HasSubstr(" WARN kivd: " + conf + ":"));
  EXPECT_THAT(kivd->output(Stream::Out), HasSubstr(warning));

  EXPECT_TRUE(stop_kivd(*kivd).exited_with(0));
  EXPECT_EQ(kivd->output(Stream::Err), "");
}

// New connections keep coming while the configuration is replaced ten times: every one is
// answered, by the old threads or by the new ones over the listening sockets they share, and
// each reload's answer is the one served after it.
TEST_F(DaemonSignalsTest, ReloadsUnderLoadLoseNoRequest) {
  const std::string wrk = wrk_path();
  ASSERT_FALSE(wrk.empty()) << "wrk is not installed (scripts/install-deps installs it)";
  const ReservedPort a;
  const auto conf_of = [&](int n) {
    return write_conf("", {a.address()}, "", "generation " + std::to_string(n));
  };
  const std::string conf = conf_of(0);
  Process* kivd = start_kivd({"-c", conf}, SINGLE);
  ASSERT_NE(kivd, nullptr);
  ASSERT_TRUE(wait_until_serving(*kivd)) << kivd->output(Stream::Err);
  ASSERT_EQ(body_at(a), "generation 0");

  // wrk adds a byte to `progress` for every 20 answers it gets, so that each reload can be
  // sent while requests come and go. Its duration is only a guard: it is stopped once the
  // reloads are done.
  const std::string progress = temp_dir().write("progress", "");
  const std::string script = temp_dir().write("progress.lua", R"(
init = function(args) path = args[1]; answers = 0 end
response = function(status, headers, body)
  answers = answers + 1
  if answers % 20 == 0 then
    local f = io.open(path, "a"); f:write("."); f:close()
  end
end
)");
  auto load = Process::start(
      wrk, {.args = {"-t2", "-c8", "-d300s", "--timeout", "20s", "-H", "Connection: close", "-s",
                     script, "http://" + a.address() + "/", "--", progress}});
  ASSERT_TRUE(load.has_value()) << load.error();
  Process& client = **load;

  for (int n = 1; n <= 10; ++n) {
    SCOPED_TRACE(n);
    // Each reload comes while connections come and go.
    const auto answered = fs::file_size(progress);
    ASSERT_TRUE(eventually([&] { return fs::file_size(progress) >= answered + 5; }))
        << client.output(Stream::Out) << client.output(Stream::Err);
    conf_of(n);
    kivd->send(SIGHUP);
    ASSERT_TRUE(output_count(*kivd, " INFO kivd: reload complete\n", n))
        << kivd->output(Stream::Out);
    const std::string want = "generation " + std::to_string(n);
    EXPECT_TRUE(eventually([&] { return body_at(a) == want; })) << body_at(a);
  }
  ASSERT_FALSE(client.status().has_value()) << "wrk ended early:\n" << client.output(Stream::Out);

  client.send(SIGINT);
  const auto ended = client.wait(60s);
  ASSERT_TRUE(ended.has_value()) << "wrk did not stop";
  EXPECT_TRUE(ended->exited_with(0)) << ended->describe() << "\n" << client.output(Stream::Err);
  const std::string report = client.output(Stream::Out);
  // wrk reports socket errors (connect, read, write, time-out) and answers other than 2xx or
  // 3xx only when there are any.
  EXPECT_THAT(report, HasSubstr(" requests in ")) << report;
  EXPECT_THAT(report, Not(HasSubstr("Socket errors"))) << report;
  EXPECT_THAT(report, Not(HasSubstr("Non-2xx"))) << report;

  EXPECT_TRUE(stop_kivd(*kivd).exited_with(0));
  EXPECT_THAT(kivd->output(Stream::Out), Not(HasSubstr("ERROR")));
  EXPECT_EQ(kivd->output(Stream::Err), "");
}

// A client that reads a large answer slowly has it whole although QUIT came in between; the
// daemon ends once it is sent, and removes its pid file.
TEST_P(DaemonSignalsModeTest, QuitLetsASlowDownloadFinish) {
  constexpr std::size_t BODY_BYTES = 4 * 1024 * 1024;
  const ReservedPort a;
  const std::string pid = temp_dir().file("kiv.pid");
  Process* kivd = start_kivd(
      {"-c", write_conf("pid " + pid + ";", {a.address()}, "", std::string(BODY_BYTES, 'x'))},
      env());
  ASSERT_NE(kivd, nullptr);
  ASSERT_TRUE(wait_until_serving(*kivd)) << kivd->output(Stream::Err);
  ASSERT_TRUE(eventually([&] { return fs::exists(pid); }));

  // A small receive window: far less than the answer fits in the socket buffers, so the daemon
  // is still writing it when the stop comes.
  RawConnection download(a.port(), 16 * 1024);
  ASSERT_TRUE(download.connected());
  ASSERT_TRUE(download.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  std::string received;
  const auto read_some = [&](std::size_t at_most) {
    pollfd p{.fd = download.fd(), .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 20000) != 1) return false;
    char chunk[16 * 1024];
    const ssize_t n = ::recv(download.fd(), chunk, std::min(at_most, sizeof chunk), 0);
    if (n <= 0) return false;
    received.append(chunk, static_cast<std::size_t>(n));
    return true;
  };
  // The answer has begun.
  ASSERT_TRUE(read_some(1024));

  kivd->send(SIGQUIT);
  ASSERT_TRUE(output_count(*kivd, " INFO kivd: shutting down gracefully\n", 1));
  const auto head_end = [&] { return received.find("\r\n\r\n"); };
  while (head_end() == std::string::npos || received.size() < head_end() + 4 + BODY_BYTES) {
    // Slow: a few milliseconds for each 16 KiB.
    std::this_thread::sleep_for(2ms);
    if (!read_some(16 * 1024)) break;
  }
  ASSERT_NE(head_end(), std::string::npos) << received.substr(0, 200);
  const std::string head = received.substr(0, head_end());
  EXPECT_THAT(head, HasSubstr("HTTP/1.1 200 OK\r\n"));
  const std::string body = received.substr(head_end() + 4);
  EXPECT_EQ(body.size(), BODY_BYTES);
  EXPECT_EQ(body.find_first_not_of('x'), std::string::npos);
  EXPECT_TRUE(download.closed());
  // As a client does once it has all: the daemon need not wait for it to go.
  ::shutdown(download.fd(), SHUT_RDWR);

  const auto status = kivd->wait(60s);
  ASSERT_TRUE(status.has_value()) << "kivd did not stop";
  EXPECT_TRUE(stop_kivd(*kivd).exited_with(0));
  EXPECT_FALSE(fs::exists(pid));
  EXPECT_THAT(kivd->output(Stream::Out), HasSubstr(" INFO kivd: shutdown complete\n"));
  EXPECT_THAT(without_root_warning(kivd->output(Stream::Out)), Not(HasSubstr("WARN")));
}

// USR2 asks for a binary upgrade. Without a broker the daemon only warns. With one, the broker
// starts the installed executable as a new master, which takes the pid file and the listening
// sockets over and serves on with them once the old master has been retired by WINCH and QUIT.
TEST_P(DaemonSignalsModeTest, AnUpgradeNeedsTheBroker) {
  const ReservedPort a;
  const std::string pid = temp_dir().file("kiv.pid");
  Process* kivd =
      start_kivd({"-c", write_conf("pid " + pid + ";", {a.address()}, "", "served")}, env());
  ASSERT_NE(kivd, nullptr);
  const auto serving = wait_for_serving_process(*kivd);
  ASSERT_TRUE(serving.has_value()) << kivd->output(Stream::Err);
  kivd->send(SIGUSR2);
  const std::string warning =
      " WARN kivd: SIGUSR2: a binary upgrade needs the broker, and this process is running "
      "without one (KIV_NO_BROKER is set, or this is not Linux). Restart to pick up a new "
      "binary.\n";
  if (!brokered()) {
    ASSERT_TRUE(output_count(*kivd, "SIGUSR2", 1));
    EXPECT_THAT(kivd->output(Stream::Out), HasSubstr(warning));
    EXPECT_EQ(listening_sockets(a.port()), 2);
    EXPECT_EQ(body_at(a), "served");
    EXPECT_TRUE(stop_kivd(*kivd).exited_with(0));
    return;
  }

  const std::string upgrade =
      " INFO kiv_core::broker::server: binary upgrade: a new master is running from the "
      "installed path; send WINCH then QUIT to this pid to retire it successor=";
  ASSERT_TRUE(output_count(*kivd, upgrade, 1)) << kivd->output(Stream::Out);
  const std::string out = kivd->output(Stream::Out);
  const pid_t successor = std::stoi(out.substr(out.find(upgrade) + upgrade.size()));
  EXPECT_THAT(out, HasSubstr(std::to_string(successor) +
                             " exe=" + fs::canonical(kivd_path()).string() + "\n"));
  // The new master writes its own id and starts its own serving process.
  EXPECT_TRUE(eventually([&] { return read_file(pid) == std::to_string(successor) + "\n"; }))
      << read_file(pid);
  EXPECT_TRUE(eventually([&] {
    for (const pid_t child : children_of(successor)) {
      if (holds_descriptor(child, "anon_inode:[signalfd]")) return true;
    }
    return false;
  })) << kivd->output(Stream::Out);

  // The old master retired: its serving process drains, then it ends, leaving the pid file
  // that is no longer its own.
  kivd->send(SIGWINCH);
  ASSERT_TRUE(output_count(*kivd, "serving process exited pid=" + std::to_string(*serving), 1))
      << kivd->output(Stream::Out);
  kivd->send(SIGQUIT);
  ASSERT_TRUE(kivd->wait(30s).has_value()) << "the old master did not end";
  EXPECT_TRUE(kivd->status()->exited_with(0)) << kivd->status()->describe();
  EXPECT_THAT(kivd->output(Stream::Out),
              HasSubstr(" WARN kivd: pid file now names another process; leaving it alone"));
  EXPECT_EQ(read_file(pid), std::to_string(successor) + "\n");
  // The new master serves on the same sockets.
  EXPECT_EQ(listening_sockets(a.port()), 2);
  EXPECT_EQ(body_at(a), "served");

  ASSERT_EQ(::kill(successor, SIGTERM), 0);
  EXPECT_TRUE(eventually([&] { return !is_running(successor); })) << "the new master did not end";
  EXPECT_TRUE(eventually([&] { return !fs::exists(pid); }));
  EXPECT_TRUE(stop_kivd(*kivd).exited_with(0));
  EXPECT_THAT(kivd->output(Stream::Out), Not(HasSubstr(warning)));
  EXPECT_THAT(kivd->output(Stream::Out), Not(HasSubstr("ERROR")));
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
