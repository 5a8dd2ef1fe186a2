// The configuration of a daemon that serves as an unprivileged user, kept in files only root may
// read (mode 0600, as operators keep files with secrets): the broker reads it for the serving
// process at the start, at every reload and for every serving process it starts again, so the
// serving process needs no right to it. Only root can start such a daemon: elsewhere these
// tests skip.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/http.hpp"
#include "support/kivd_test.hpp"
#include "support/net.hpp"
#include "support/static_site.hpp"

namespace kiv::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class BrokerConfigTest : public KivdTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can start a daemon that drops to `user`";
    if (::getpwnam("nobody") == nullptr) GTEST_SKIP() << "there is no account named nobody";
  }

  // Writes `text` to `relative` in the test's directory, root's alone to read.
  std::string write_private(const std::string& relative, const std::string& text) {
    const std::string path = temp_dir().write(relative, text);
    EXPECT_EQ(::chmod(path.c_str(), 0600), 0) << path;
    return path;
  }

  // The main file, root's alone, which includes every file of "conf.d" (root's alone too): one
  // server on each of `addresses` whose / answers `text`, or `site` instead when given.
  std::string write_conf(const std::vector<std::string>& addresses, const std::string& text,
                         const std::optional<std::string>& site = std::nullopt) {
    std::string servers;
    for (const std::string& address : addresses) {
      servers += "server { listen " + address + "; location / { return 200 \"" + text + "\"; } }\n";
    }
    write_private("conf.d/site.conf", site.value_or(servers));
    const std::string conf_d = temp_dir().file("conf.d");
    EXPECT_EQ(::chmod(conf_d.c_str(), 0700), 0);
    return write_private(
        "kiv.conf", "user nobody;\nworker_processes 2;\nevents {}\nhttp {\n  include " + conf_d +
                        "/*.conf;\n}\n");
  }

  static std::string body_at(const ReservedPort& port) {
    const HttpReply reply = fetch("http://" + port.address() + "/");
    if (reply.status == 0) return "failed: " + reply.error;
    return reply.body;
  }

  static bool logged(Process& kivd, std::string_view line, std::size_t times) {
    return eventually([&] { return count(kivd.output(Stream::Out), line) >= times; });
  }

  // What a start with the configuration `conf` prints when it fails: the error below the
  // "configuration failed:" line.
  std::string start_error(const std::string& conf) {
    const RunResult test = run_kivd({"-t", "-c", conf}, SINGLE);
    EXPECT_TRUE(test.status.exited_with(1)) << test.err;
    const std::string head = conf + ": configuration failed:\n";
    EXPECT_THAT(test.err, ::testing::StartsWith(head));
    std::string error = test.err.substr(std::min(head.size(), test.err.size()));
    if (!error.empty() && error.back() == '\n') error.pop_back();
    return error;
  }

  const ReservedPort a_;
  const ReservedPort b_;
};

TEST_F(BrokerConfigTest, AReloadReadsThroughTheBrokerWhatOnlyRootMayRead) {
  const std::string conf = write_conf({a_.address()}, "first");
  Process* kivd = start_kivd({"-c", conf}, BROKER);
  ASSERT_NE(kivd, nullptr);
  ASSERT_TRUE(wait_for_serving_process(*kivd).has_value())
      << kivd->output(Stream::Out) << kivd->output(Stream::Err);
  EXPECT_EQ(body_at(a_), "first");
  ASSERT_THAT(kivd->output(Stream::Out), HasSubstr(" INFO kivd: dropped privileges user=nobody"));

  // A new answer and a new address, which only the broker may bind for the serving process.
  write_conf({a_.address(), b_.address()}, "second");
  kivd->send(SIGHUP);
  ASSERT_TRUE(logged(*kivd, " INFO kivd: reload complete\n", 1)) << kivd->output(Stream::Out);
  EXPECT_TRUE(eventually([&] { return body_at(a_) == "second"; })) << body_at(a_);
  EXPECT_EQ(body_at(b_), "second");
  EXPECT_EQ(listening_sockets(b_.port()), 2);

  // A syntax error is reported as a start with it reports it, and the running configuration
  // keeps serving.
  write_conf({}, "", "server { listen " + b_.address() + "; location / { return 200 \"x\"; }\n");
  const std::string error = start_error(conf);
  ASSERT_FALSE(error.empty());
  kivd->send(SIGHUP);
  ASSERT_TRUE(logged(*kivd, "ERROR kivd: reload failed; keeping the running configuration", 1))
      << kivd->output(Stream::Out);
  EXPECT_THAT(kivd->output(Stream::Out),
              HasSubstr("ERROR kivd: reload failed; keeping the running configuration err=" +
                        error + "\n"));
  EXPECT_EQ(body_at(a_), "second");
  EXPECT_EQ(body_at(b_), "second");

  EXPECT_TRUE(stop_kivd(*kivd).exited_with(0));
  EXPECT_EQ(kivd->output(Stream::Err), "");
  EXPECT_THAT(kivd->output(Stream::Out), Not(HasSubstr("Permission denied")));
}

TEST_F(BrokerConfigTest, AServingProcessStartedAgainRunsTheReloadedConfiguration) {
  const std::string conf = write_conf({a_.address()}, "first");
  Process* kivd = start_kivd({"-c", conf}, BROKER);
  ASSERT_NE(kivd, nullptr);
  expect_serving_deaths(*kivd);
  const auto first = wait_for_serving_process(*kivd);
  ASSERT_TRUE(first.has_value()) << kivd->output(Stream::Out) << kivd->output(Stream::Err);

  write_conf({a_.address(), b_.address()}, "reloaded");
  kivd->send(SIGHUP);
  ASSERT_TRUE(logged(*kivd, " INFO kivd: reload complete\n", 1)) << kivd->output(Stream::Out);
  EXPECT_TRUE(eventually([&] { return body_at(b_) == "reloaded"; })) << body_at(b_);

  ASSERT_EQ(::kill(*first, SIGKILL), 0);
  const auto second = wait_for_serving_process(*kivd, 20s, *first);
  ASSERT_TRUE(second.has_value()) << kivd->output(Stream::Out);
  EXPECT_TRUE(eventually([&] { return body_at(a_) == "reloaded"; })) << body_at(a_);
  EXPECT_EQ(body_at(b_), "reloaded");
  EXPECT_EQ(listening_sockets(b_.port()), 2);

  EXPECT_TRUE(stop_kivd(*kivd).exited_with(0));
  EXPECT_EQ(kivd->output(Stream::Err), "");
}

}  // namespace
}  // namespace kiv::e2e
