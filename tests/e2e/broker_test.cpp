// The daemon with its broker: the process the operator starts keeps its privileges and the
// listening sockets, and runs the serving process as its child. Seen from outside: a serving
// process that dies is replaced and the connections that waited meanwhile are served; one that
// keeps dying ends the broker; the operator's signals reach the serving process through it; the
// files only root may read are opened through it after the serving process gave up root; and
// neither process outlives the other.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kiv/core/testing/account.hpp"
#include "support/http.hpp"
#include "support/kivd_test.hpp"
#include "support/net.hpp"
#include "support/static_site.hpp"
#include "support/upstream.hpp"

namespace kiv::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

// The values of `field` ("name=value") in the lines of `text` that hold `message`, in order.
std::vector<std::string> field_values(const std::string& text, std::string_view message,
                                      const std::string& field) {
  std::vector<std::string> values;
  const std::string key = " " + field + "=";
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + begin, end - begin);
    const auto at = line.find(key);
    if (line.find(message) != std::string_view::npos && at != std::string_view::npos) {
      const std::string_view value = line.substr(at + key.size());
      values.emplace_back(value.substr(0, value.find(' ')));
    }
    begin = end + 1;
  }
  return values;
}

constexpr std::string_view BROKER_TARGET = " kiv_core::broker::server: ";

class BrokerTest : public KivdTest {
 protected:
  void SetUp() override {
    auto made = core::testing::test_account();
    if (made) {
      account_ = *made;
    } else {
      no_account_ = made.error();
    }
    // The account reads the configuration again at a reload: the test's directory is root's
    // alone otherwise.
    ASSERT_EQ(::chmod(temp_dir().path().c_str(), 0755), 0);
  }

  // Writes the configuration: `top` in the main context, then one server on port_ whose
  // location / answers `text`, with `server` in its block.
  std::string write_conf(const std::string& top, const std::string& text,
                         const std::string& server = "") {
    return temp_dir().write("kiv.conf", top + "\nworker_processes 2;\nevents {}\nhttp {\n" +
                                            "  server { listen " + port_.address() + "; " + server +
                                            " location / { return 200 \"" + text + "\"; } }\n}\n");
  }

  // What a request for / answers with, or the failure.
  std::string body() const {
    const HttpReply reply = fetch("http://" + port_.address() + "/");
    if (reply.status == 0) return "failed: " + reply.error;
    return reply.body;
  }

  // Everything `kivd` printed so far, both streams.
  static std::string printed(const Process& kivd) {
    return kivd.output(Stream::Out) + kivd.output(Stream::Err);
  }

  std::optional<core::testing::TestAccount> account_;
  std::string no_account_;  // why there is no account
  const ReservedPort port_;
};

// Whether `pid` has been stopped by a signal (state "T" in its stat line).
bool stopped(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'T';
}

// Sends a request for `path` on `connection`, which the server is to close after answering.
bool send_request(RawConnection& connection, const std::string& path) {
  return connection.connected() &&
         connection.send("GET " + path + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
}

// The status and body of the answer that comes on `connection`, or what went wrong.
std::string answer(RawConnection& connection) {
  const auto response = connection.response();
  if (!response) return "no answer";
  return std::to_string(response->status) + " " + response->body;
}

TEST_F(BrokerTest, AKilledServingProcessIsReplacedAndServesWhatWaitedMeanwhile) {
  Process* kivd = start_kivd({"-c", write_conf("", "served")}, BROKER);
  ASSERT_NE(kivd, nullptr);
  expect_serving_deaths(*kivd);
  const auto first = wait_for_serving_process(*kivd);
  ASSERT_TRUE(first.has_value()) << printed(*kivd);
  EXPECT_NE(*first, kivd->pid());
  EXPECT_EQ(body(), "served");

  std::optional<pid_t> second;
  {
    // Stopped, the serving process accepts nothing: this connection waits in the queue of a
    // listening socket when the process is killed.
    ASSERT_EQ(::kill(*first, SIGSTOP), 0);
    // The signal takes hold asynchronously: until the process has stopped, it could still
    // accept the connection, and then die with it.
    ASSERT_TRUE(eventually([&] { return stopped(*first); }));
    RawConnection queued(port_.port());
    ASSERT_TRUE(send_request(queued, "/queued"));
    ASSERT_EQ(::kill(*first, SIGKILL), 0);

    // The broker logs the death when it reaps the process and starts the next one 100 ms
    // later: this connection is made while no serving process runs.
    ASSERT_TRUE(kivd->wait_for_output(Stream::Out, SERVING_PROCESS_DIED, 20s)) << printed(*kivd);
    RawConnection meanwhile(port_.port());
    ASSERT_TRUE(send_request(meanwhile, "/meanwhile"));

    second = wait_for_serving_process(*kivd, 20s, *first);
    ASSERT_TRUE(second.has_value()) << printed(*kivd);
    EXPECT_FALSE(is_running(*first));
    EXPECT_EQ(answer(queued), "200 served");
    EXPECT_EQ(answer(meanwhile), "200 served");
  }  // closed: the stop below would otherwise wait for these clients to go
  EXPECT_EQ(body(), "served");
  EXPECT_EQ(listening_sockets(port_.port()), 2);

  EXPECT_TRUE(stop_kivd(*kivd).exited_with(0));
  const std::string out = kivd->output(Stream::Out);
  EXPECT_THAT(out, ContainsRegex(" ERROR kiv_core::broker::server: serving process died; "
                                 "respawning. Queued connections survive: the listening sockets "
                                 "belong to this process and were never closed pid=" +
                                 std::to_string(*first) +
                                 " status=9 lifetime=[0-9.]+m?s backoff_ms=100\n"));
  EXPECT_EQ(field_values(out, "INFO kiv_core::broker::server: serving process started", "pid"),
            (std::vector<std::string>{std::to_string(*first), std::to_string(*second)}));
  EXPECT_EQ(count(out, SERVING_PROCESS_DIED), 1u);
}

TEST_F(BrokerTest, WinchDrainsTheServingProcessAndHupStartsANewOne) {
  Process* kivd = start_kivd({"-c", write_conf("", "served")}, BROKER);
  ASSERT_NE(kivd, nullptr);
  const auto first = wait_for_serving_process(*kivd);
  ASSERT_TRUE(first.has_value()) << printed(*kivd);
  EXPECT_EQ(body(), "served");

  kivd->send(SIGWINCH);
  ASSERT_TRUE(kivd->wait_for_output(
      Stream::Out,
      "INFO kiv_core::broker::server: serving process exited pid=" + std::to_string(*first) + " ",
      30s))
      << printed(*kivd);
  // Drained: the broker stays with its sockets, and nothing serves them.
  EXPECT_FALSE(kivd->wait(100ms).has_value());
  EXPECT_TRUE(children_of(kivd->pid()).empty());
  EXPECT_EQ(listening_sockets(port_.port()), 2);
  std::optional<pid_t> second;
  {
    RawConnection waiting(port_.port());
    ASSERT_TRUE(send_request(waiting, "/"));
    std::string early;
    EXPECT_FALSE(waiting.receive(early, 300ms)) << early;

    kivd->send(SIGHUP);
    second = wait_for_serving_process(*kivd, 20s, *first);
    ASSERT_TRUE(second.has_value()) << printed(*kivd);
    EXPECT_EQ(answer(waiting), "200 served");
  }  // closed: the stop below would otherwise wait for this client to go
  EXPECT_EQ(body(), "served");

  EXPECT_TRUE(stop_kivd(*kivd).exited_with(0));
  const std::string out = kivd->output(Stream::Out);
  const std::string target(BROKER_TARGET);
  const std::vector<std::string> want = {
      "INFO" + target +
          "SIGWINCH: draining the serving process; this master stays, so QUIT "
          "retires it and HUP brings it back\n",
      // The serving process shuts down as at QUIT.
      " INFO kivd: shutting down gracefully\n",
      " INFO kivd: shutdown complete\n",
      "INFO" + target + "serving process exited pid=" + std::to_string(*first) + " lifetime=",
      "INFO" + target + "SIGHUP after a drain: starting the serving process again\n",
      "INFO" + target + "serving process started pid=" + std::to_string(*second) + "\n",
  };
  std::size_t at = 0;
  for (const std::string& line : want) {
    const auto found = out.find(line, at);
    EXPECT_NE(found, std::string::npos) << "missing, or out of order: " << line << "\n" << out;
    if (found != std::string::npos) at = found + line.size();
  }
  EXPECT_THAT(out, Not(HasSubstr(SERVING_PROCESS_DIED)));
}

// A serving process that cannot start (here: its `user` names no account, which only the
// serving process looks up) is restarted with a growing delay until the tenth death in a row,
// which ends the broker with a failure a process manager sees.
TEST_F(BrokerTest, AServingProcessThatKeepsDyingEndsTheBroker) {
  const std::string pid = temp_dir().file("kiv.pid");
  Process* kivd = start_kivd(
      {"-c", write_conf("pid " + pid + ";\nuser kiv-no-such-account;", "never served")}, BROKER);
  ASSERT_NE(kivd, nullptr);
  expect_serving_deaths(*kivd);
  // 21.3 s of delays, and ten starts.
  const auto status = kivd->wait(90s);
  ASSERT_TRUE(status.has_value()) << "the broker did not give up\n" << printed(*kivd);
  EXPECT_TRUE(stop_kivd(*kivd).exited_with(1));

  const std::string out = kivd->output(Stream::Out);
  EXPECT_THAT(out, HasSubstr("INFO kiv_core::broker::server: broker running; the serving process "
                             "is a child and this process keeps no request path pid=" +
                             std::to_string(kivd->pid()) + " "));
  EXPECT_EQ(count(out, "INFO kiv_core::broker::server: serving process started pid="), 10u);
  EXPECT_EQ(field_values(out, SERVING_PROCESS_DIED, "backoff_ms"),
            (std::vector<std::string>{"100", "200", "400", "800", "1600", "3200", "5000", "5000",
                                      "5000"}));
  EXPECT_EQ(field_values(out, SERVING_PROCESS_DIED, "status"),
            std::vector<std::string>(9, "256"));  // exit status 1
  EXPECT_THAT(out, HasSubstr(" ERROR kiv_core::broker::server: the serving process keeps dying "
                             "within 10s of starting; giving up so a process manager sees a "
                             "failure instead of a spin deaths=10\n"));
  const std::string error =
      "Error: user kiv-no-such-account: user \"kiv-no-such-account\" does "
      "not exist\n";
  EXPECT_EQ(count(kivd->output(Stream::Err), error), 10u);
  EXPECT_EQ(kivd->output(Stream::Err).size(), 10 * error.size()) << kivd->output(Stream::Err);
  EXPECT_FALSE(fs::exists(pid));
}

// The broker forwards HUP and USR1, and opens for the serving process, which no longer runs as
// root, the log files it can no longer create itself.
TEST_F(BrokerTest, ReloadAndReopenReachTheServingProcessThroughTheBroker) {
  if (!account_) GTEST_SKIP() << no_account_;
  // The account may read this directory but not create files in it.
  const std::string logs = temp_dir().file("logs");
  fs::create_directory(logs);
  ASSERT_EQ(::chmod(logs.c_str(), 0755), 0);
  const std::string access = logs + "/access.log";
  const std::string errors = logs + "/error.log";
  const std::string site_errors = logs + "/site-error.log";
  const std::string top = "user kiv-test;\nerror_log " + errors + " info;";
  // The server's own error log is opened again by the reload, as the account, so only
  // through the broker.
  const std::string server = "access_log " + access + "; error_log " + site_errors + ";";
  Process* kivd = start_kivd({"-c", write_conf(top, "before", server)}, BROKER);
  ASSERT_NE(kivd, nullptr);
  const auto serving = wait_for_serving_process(*kivd);
  ASSERT_TRUE(serving.has_value()) << printed(*kivd) << read_file(errors);
  EXPECT_EQ(body(), "before");

  write_conf(top, "after", server);
  kivd->send(SIGHUP);
  ASSERT_TRUE(eventually([&] {
    return count(read_file(errors), "INFO kivd: reload complete") == 1;
  })) << read_file(errors);
  EXPECT_TRUE(eventually([&] { return body() == "after"; })) << body();

  fs::rename(access, access + ".1");
  fs::rename(errors, errors + ".1");
  kivd->send(SIGUSR1);
  // Both the broker and the serving process reopen the file; the serving process has reopened
  // its access log before its line.
  ASSERT_TRUE(eventually([&] {
    return count(read_file(errors), "INFO kivd: SIGUSR1: reopened error log") == 2;
  })) << read_file(errors + ".1");
  EXPECT_THAT(read_file(errors + ".1"),
              HasSubstr(" INFO kivd: SIGUSR1: reopened access log files\n"));
  // Made by the broker, as root, where the account may not create a file.
  struct stat made {};
  ASSERT_EQ(::stat(access.c_str(), &made), 0);
  EXPECT_EQ(made.st_uid, 0u);
  EXPECT_EQ(fetch("http://" + port_.address() + "/rotated").body, "after");
  EXPECT_TRUE(eventually([&] { return count(read_file(access), "GET /rotated ") == 1; }))
      << read_file(access);
  EXPECT_EQ(count(read_file(access + ".1"), "/rotated"), 0u);

  EXPECT_TRUE(stop_kivd(*kivd).exited_with(0));
  EXPECT_EQ(printed(*kivd), "");
  const std::string logged = read_file(errors + ".1") + read_file(errors);
  EXPECT_THAT(logged, HasSubstr(" brokered=true\n"));
  EXPECT_THAT(logged, Not(HasSubstr("WARN")));
  EXPECT_THAT(logged, Not(HasSubstr("ERROR")));
}

// A certificate and key that only root may read, in a directory the account may not enter:
// read at the start while the serving process is still root, and again at a reload after they
// were renewed, which only a broker can do for a process that gave up root. Without one, the
// start warns that the renewal will not be picked up, and the reload keeps the old pair.
TEST_F(BrokerTest, ACertificateOnlyRootMayReadIsRenewedThroughTheBroker) {
  if (!account_) GTEST_SKIP() << no_account_;
  const std::string dir = temp_dir().path();
  ASSERT_TRUE(make_certificate(dir + "/old.key", dir + "/old.pem").has_value());
  ASSERT_TRUE(make_certificate(dir + "/new.key", dir + "/new.pem").has_value());
  const std::string secret = dir + "/private";
  fs::create_directory(secret);
  ASSERT_EQ(::chmod(secret.c_str(), 0700), 0);
  const std::string cert = secret + "/site.pem";
  const std::string key = secret + "/site.key";
  // Replaced whole, as a renewal does: written beside and renamed over.
  const auto install = [&](const std::string& name) {
    for (const auto& [from, to] :
         {std::pair{dir + "/" + name + ".pem", cert}, std::pair{dir + "/" + name + ".key", key}}) {
      fs::copy_file(from, to + ".new", fs::copy_options::overwrite_existing);
      ASSERT_EQ(::chmod((to + ".new").c_str(), 0600), 0);
      fs::rename(to + ".new", to);
    }
  };
  const std::string port = std::to_string(port_.port());
  // Whether the daemon answers over TLS with the certificate `name`, which the client trusts
  // alone.
  const auto served_with = [&](const std::string& name) {
    FetchOptions options;
    options.ca_file = dir + "/" + name + ".pem";
    options.resolve = {"localhost:" + port + ":127.0.0.1"};
    const HttpReply reply = fetch("https://localhost:" + port + "/", options);
    return reply.status == 200 && reply.body == "secure";
  };
  const std::string conf = temp_dir().write(
      "kiv.conf", "user kiv-test;\nworker_processes 2;\nevents {}\nhttp {\n  server { listen " +
                      port_.address() + " ssl; ssl_certificate " + cert + "; ssl_certificate_key " +
                      key + "; location / { return 200 \"secure\"; } }\n}\n");

  struct Case {
    std::string name;
    EnvChanges env;
    bool brokered;
  };
  const Case cases[] = {{"broker", BROKER, true}, {"single", SINGLE, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    install("old");
    Process* kivd = start_kivd({"-c", conf}, c.env);
    ASSERT_NE(kivd, nullptr);
    ASSERT_TRUE(wait_until_serving(*kivd)) << printed(*kivd);
    EXPECT_TRUE(served_with("old"));
    const std::string started = kivd->output(Stream::Out);
    const std::string no_broker =
        ": not usable as this user and no broker is running (KIV_NO_BROKER is set, or this is "
        "not Linux). A reload will fail to re-read this file. Make it readable by the user kiv "
        "runs as -- on Debian that is what the `ssl-cert` group is for.\n";
    const std::string warning =
        " WARN kivd::broker: the files above are readable now but will not be re-readable on "
        "reload; a certificate renewal will not be picked up until kiv is restarted files=2\n";
    if (c.brokered) {
      EXPECT_THAT(started, Not(HasSubstr("ERROR"))) << started;
      EXPECT_THAT(started, Not(HasSubstr("WARN"))) << started;
    } else {
      // Each file once, in the order of their paths, then the summary.
      EXPECT_THAT(started,
                  ContainsRegex(" ERROR kivd::broker: " + key +
                                ": not usable as this user and no broker is running[^\n]*\n"
                                "[^\n]* ERROR kivd::broker: " +
                                cert + ": not usable[^\n]*\n[^\n]*" +
                                " WARN kivd::broker: the files above"))
          << started;
      EXPECT_EQ(count(started, no_broker), 2u) << started;
      EXPECT_THAT(started, HasSubstr(warning));
    }
    EXPECT_THAT(started,
                HasSubstr(std::string(" brokered=") + (c.brokered ? "true" : "false") + "\n"));

    install("new");
    kivd->send(SIGHUP);
    if (c.brokered) {
      ASSERT_TRUE(kivd->wait_for_output(Stream::Out, " INFO kivd: reload complete\n", 20s))
          << kivd->output(Stream::Out);
      // The retired threads take what still arrives for a moment after the reload: once both
      // have stopped accepting, only the new certificate is served.
      EXPECT_TRUE(eventually([&] { return served_with("new"); }));
      EXPECT_TRUE(eventually([&] {
        return count(kivd->output(Stream::Out), "no longer accepting") >= 2;
      })) << kivd->output(Stream::Out);
      EXPECT_FALSE(served_with("old"));
    } else {
      ASSERT_TRUE(kivd->wait_for_output(Stream::Out,
                                        " ERROR kivd: reload could not load certificates, logs or "
                                        "password files; keeping the running configuration err=",
                                        20s))
          << kivd->output(Stream::Out);
      EXPECT_THAT(kivd->output(Stream::Out),
                  HasSubstr(cert + ": Permission denied (os error 13)\n"));
      EXPECT_TRUE(served_with("old"));
      EXPECT_FALSE(served_with("new"));
    }
    EXPECT_TRUE(stop_kivd(*kivd).exited_with(0));
    EXPECT_EQ(kivd->output(Stream::Err), "");
  }
}

// The files toward an https upstream, in a directory only root may enter: read at the start
// while the serving process is still root, and again at every reload, after it gave up root,
// through the broker. A reload that could not read them would leave every proxied request
// without its trust anchors or client identity.
TEST_F(BrokerTest, UpstreamTlsFilesOnlyRootMayReadAreReadAgainAtAReload) {
  if (!account_) GTEST_SKIP() << no_account_;
  const std::string dir = temp_dir().path();
  ASSERT_TRUE(make_certificate(dir + "/upstream.key", dir + "/upstream.pem").has_value());
  const std::string secret = dir + "/private";
  fs::create_directory(secret);
  ASSERT_EQ(::chmod(secret.c_str(), 0700), 0);
  const std::string trusted = secret + "/upstream-ca.pem";
  fs::copy_file(dir + "/upstream.pem", trusted);
  ASSERT_TRUE(make_certificate(secret + "/client.key", secret + "/client.pem").has_value());
  for (const std::string& file : {trusted, secret + "/client.key", secret + "/client.pem"}) {
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  }
  auto upstream = Upstream::start(dir + "/upstream.log", "127.0.0.1", 0,
                                  {"--tls-cert", dir + "/upstream.pem", "--tls-key",
                                   dir + "/upstream.key"});
  ASSERT_TRUE(upstream.has_value()) << (upstream ? "" : upstream.error());
  const std::string location =
      "proxy_pass https://" + (*upstream)->address() +
      "; proxy_ssl_verify on; proxy_ssl_name localhost; proxy_ssl_trusted_certificate " + trusted +
      "; proxy_ssl_certificate " + secret + "/client.pem; proxy_ssl_certificate_key " + secret +
      "/client.key;";
  const std::string conf = temp_dir().write(
      "kiv.conf", "user kiv-test;\nworker_processes 2;\nevents {}\nhttp {\n  server { listen " +
                      port_.address() + "; location / { " + location + " } }\n}\n");
  const auto proxied = [&] { return fetch("http://" + port_.address() + "/through").status; };

  Process* kivd = start_kivd({"-c", conf}, BROKER);
  ASSERT_NE(kivd, nullptr);
  ASSERT_TRUE(wait_until_serving(*kivd)) << printed(*kivd);
  EXPECT_EQ(proxied(), 200) << printed(*kivd);

  kivd->send(SIGHUP);
  ASSERT_TRUE(kivd->wait_for_output(Stream::Out, " INFO kivd: reload complete\n", 20s))
      << printed(*kivd);
  // Once the retired threads have stopped accepting, only the new generation answers.
  EXPECT_TRUE(eventually([&] {
    return count(kivd->output(Stream::Out), "no longer accepting") >= 2;
  })) << kivd->output(Stream::Out);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(proxied(), 200) << printed(*kivd);

  EXPECT_TRUE(stop_kivd(*kivd).exited_with(0));
  const std::string out = printed(*kivd);
  EXPECT_THAT(out, Not(HasSubstr("WARN"))) << out;
  EXPECT_THAT(out, Not(HasSubstr("ERROR"))) << out;
}

// A rotation renames the error_log and sends USR1: the broker's own events after it go to the
// new file as the serving process's do, not to the renamed one a rotation compresses or
// deletes.
TEST_F(BrokerTest, TheBrokerReopensItsOwnErrorLogOnUsr1) {
  const std::string errors = temp_dir().file("error.log");
  const std::string rotated = errors + ".1";
  Process* kivd =
      start_kivd({"-c", write_conf("error_log " + errors + " info;", "served")}, BROKER);
  ASSERT_NE(kivd, nullptr);
  expect_serving_deaths(*kivd);
  const auto first = wait_for_serving_process(*kivd);
  ASSERT_TRUE(first.has_value()) << printed(*kivd) << read_file(errors);
  EXPECT_EQ(body(), "served");

  fs::rename(errors, rotated);
  kivd->send(SIGUSR1);
  // Both processes say so, each in the new file.
  ASSERT_TRUE(eventually([&] {
    return count(read_file(errors), "INFO kivd: SIGUSR1: reopened error log") == 2;
  })) << read_file(errors) << read_file(rotated);

  ASSERT_EQ(::kill(*first, SIGKILL), 0);
  const auto second = wait_for_serving_process(*kivd, 20s, *first);
  ASSERT_TRUE(second.has_value()) << read_file(errors);
  EXPECT_EQ(body(), "served");
  EXPECT_TRUE(stop_kivd(*kivd).exited_with(0));

  const std::string after = read_file(errors);
  const std::string before = read_file(rotated);
  EXPECT_EQ(count(after, SERVING_PROCESS_DIED), 1u) << after;
  EXPECT_EQ(field_values(after, "INFO kiv_core::broker::server: serving process started", "pid"),
            (std::vector<std::string>{std::to_string(*second)}))
      << after;
  EXPECT_EQ(count(before, SERVING_PROCESS_DIED), 0u) << before;
  EXPECT_EQ(field_values(before, "INFO kiv_core::broker::server: serving process started", "pid"),
            (std::vector<std::string>{std::to_string(*first)}))
      << before;
}

// The serving process is killed with a broker that was: also after it switched to the account,
// which clears what the kernel was asked to do at its parent's death.
TEST_F(BrokerTest, AKilledBrokerTakesTheServingProcessWithIt) {
  struct Case {
    std::string user_line;
    bool needs_account;
  };
  const Case cases[] = {{"", false}, {"user kiv-test;", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user_line);
    if (c.needs_account && !account_) GTEST_SKIP() << no_account_;
    Process* kivd = start_kivd({"-c", write_conf(c.user_line, "served")}, BROKER);
    ASSERT_NE(kivd, nullptr);
    const auto serving = wait_for_serving_process(*kivd);
    ASSERT_TRUE(serving.has_value()) << printed(*kivd);
    EXPECT_EQ(body(), "served");

    kivd->send(SIGKILL);
    ASSERT_TRUE(kivd->wait(10s).has_value());
    EXPECT_TRUE(eventually([&] { return !is_running(*serving); }, 10s))
        << "the serving process outlived its broker";
    // Nothing serves the port any more.
    EXPECT_EQ(listening_sockets(port_.port()), 0);
    EXPECT_EQ(stop_kivd(*kivd).signal, SIGKILL);
  }
}

TEST_F(BrokerTest, AStopSignalEndsBothAndRemovesThePidFileOfTheBroker) {
  const std::string pid = temp_dir().file("kiv.pid");
  struct Case {
    int signal;
    bool graceful;
  };
  const Case cases[] = {{SIGTERM, false}, {SIGQUIT, true}, {SIGINT, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::strsignal(c.signal));
    Process* kivd = start_kivd({"-c", write_conf("pid " + pid + ";", "served")}, BROKER);
    ASSERT_NE(kivd, nullptr);
    const auto serving = wait_for_serving_process(*kivd);
    ASSERT_TRUE(serving.has_value()) << printed(*kivd);
    EXPECT_EQ(body(), "served");
    EXPECT_EQ(read_file(pid), std::to_string(kivd->pid()) + "\n");

    EXPECT_TRUE(stop_kivd(*kivd, c.signal).exited_with(0));
    EXPECT_FALSE(is_running(*serving));
    EXPECT_FALSE(fs::exists(pid));
    const std::string out = kivd->output(Stream::Out);
    const std::string target(BROKER_TARGET);
    EXPECT_THAT(out, HasSubstr("INFO" + target +
                               "shutting down; the serving process is being told to stop "
                               "signal=" +
                               std::to_string(c.signal) +
                               " graceful=" + (c.graceful ? "true" : "false") + "\n"));
    EXPECT_THAT(out, HasSubstr(" INFO kivd: shutdown complete\n"));
    EXPECT_THAT(out, HasSubstr("INFO" + target +
                               "serving process exited pid=" + std::to_string(*serving) + " "));
    EXPECT_EQ(kivd->output(Stream::Err), "");
  }
}

// What the fixture's check for processes left behind relies on: a process that a broker
// started and that left the broker's process group is still found once the broker ended.
TEST_F(BrokerTest, TheFixtureFindsAChildThatLeftTheGroup) {
  auto started = Process::start(
      "/bin/sh", SpawnOptions{.args = {"-c", "setsid sleep 60 & echo $!; exec sleep 60"}});
  ASSERT_TRUE(started.has_value()) << started.error();
  Process& parent = **started;
  ASSERT_TRUE(parent.wait_for_output(Stream::Out, "\n", 10s));
  const pid_t stray = std::stoi(parent.output(Stream::Out));
  ASSERT_TRUE(eventually([&] { return ::getsid(stray) == stray; }));
  EXPECT_EQ(parent.stop(SIGTERM).signal, SIGTERM);
  EXPECT_TRUE(parent.left_behind(200ms));
  EXPECT_TRUE(eventually([&] { return !is_running(stray); }, 10s));
}

}  // namespace
}  // namespace kiv::e2e
