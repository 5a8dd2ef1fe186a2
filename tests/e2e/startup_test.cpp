// Start-up and shutdown of the built daemon: the diagnostic log's destination, level and
// colour, the start-up event, the pid file, and which process becomes the broker.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "support/http.hpp"
#include "support/kivd_test.hpp"
#include "support/net.hpp"

namespace kiv::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

constexpr std::string_view STAMP =
    "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}Z";

class StartupTest : public KivdTest {
 protected:
  // The line (as a pattern) of the warning that a start as root without `user` logs after
  // "kiv starting"; nothing for a start by another account.
  static std::string root_warning() {
    return ::geteuid() == 0 ? std::string(STAMP) + " " + std::string(ROOT_WARNING) : "";
  }
  std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Runs the single process (no broker) with `conf` until it serves, then stops it with
  // SIGTERM; the environment is cleared of what would change the log unless `env` sets it.
  RunResult start(const std::string& conf, EnvChanges env = {}) {
    EnvChanges all = {{"KIV_NO_BROKER", "1"},
                      {"KIV_LOG", std::nullopt},
                      {"NO_COLOR", std::nullopt},
                      {"KIV_ROLE", std::nullopt}};
    for (auto& change : env) all.push_back(std::move(change));
    return serve_until_signal({"-c", conf}, std::move(all));
  }
};

TEST_F(StartupTest, StartEventAndWarningsInTheErrorLog) {
  const std::string log = temp_dir().file("error.log");
  const ReservedPort a;
  const ReservedPort b;
  struct Case {
    std::string workers;
    std::string num_cores;
  };
  const Case cases[] = {{"worker_processes 3;", "3"}, {"worker_processes 0;", "1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.workers);
    std::filesystem::remove(log);
    const std::string conf =
        temp_dir().write("kiv.conf", c.workers + "\nerror_log " + log +
                                         " notice;\n"
                                         "events {}\n"
                                         "http {\n"
                                         "  upstream app { server 127.0.0.1:9000; }\n"
                                         "  server { listen " +
                                         a.address() +
                                         "; server_name a.example; }\n"
                                         "  server { listen " +
                                         b.address() +
                                         "; server_name b/example; }\n"
                                         "}\n");
    const RunResult r = start(conf);
    EXPECT_TRUE(r.status.exited_with(0)) << r.status.describe();
    EXPECT_EQ(r.out, "");  // everything went to the file
    EXPECT_EQ(r.err, "");
    // The load's own event comes before logging is set up and is not recorded; the warning
    // is, once the file is open, at its place in the file.
    const std::string lines = read(log);
    const std::string stamp(STAMP);
    EXPECT_THAT(lines,
                MatchesRegex(
                    stamp + "  WARN kivd: " + conf +
                    ":7:[0-9]+: server_name: server name \"b/example\" has suspicious symbols -- a "
                    "directive above it may be missing its semicolon\n" +
                    stamp +
                    "  INFO kivd: kiv starting listeners=2 servers=2 upstreams=1 "
                    "num_cores=" +
                    c.num_cores + "\n" + root_warning() + stamp +
                    "  INFO kivd: shutting down gracefully\n" +
                    // Each thread's accept loop of each listener, in any order.
                    "(" + stamp + "  INFO kiv_proxy::server: no longer accepting index=[01]\n)+" +
                    stamp + "  INFO kivd: shutdown complete\n"))
        << lines;
  }
}

TEST_F(StartupTest, StandardOutputWithoutErrorLog) {
  const std::string conf = temp_dir().write("kiv.conf", "events {}\n");
  struct Case {
    std::optional<std::string> no_color;
    bool coloured;
  };
  // Colour does not depend on standard output being a terminal (here it is a pipe).
  const Case cases[] = {{std::nullopt, true}, {"1", false}, {"", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.no_color.value_or("(unset)"));
    const RunResult r = start(conf, {{"NO_COLOR", c.no_color}});
    EXPECT_TRUE(r.status.exited_with(0)) << r.status.describe();
    EXPECT_EQ(r.err, "");
    if (c.coloured) {
      EXPECT_THAT(r.out, HasSubstr("\x1b[32m INFO\x1b[0m"));
      EXPECT_THAT(r.out, HasSubstr(" kiv starting \x1b[3mlisteners\x1b[0m=0 "));
    } else {
      const std::string stamp(STAMP);
      EXPECT_THAT(r.out,
                  MatchesRegex(stamp +
                               "  INFO kivd: kiv starting listeners=0 servers=0 "
                               "upstreams=0 num_cores=[1-9][0-9]*\n" +
                               root_warning() + stamp + "  INFO kivd: shutting down gracefully\n" +
                               stamp + "  INFO kivd: shutdown complete\n"));
    }
  }
}

TEST_F(StartupTest, LevelsAndTheFilterVariable) {
  const std::string log = temp_dir().file("error.log");
  struct Case {
    std::string error_log;
    std::optional<std::string> kiv_log;
    bool start_event_in_file;
  };
  const Case cases[] = {
      {"error_log " + log + ";", std::nullopt, false},  // error when no level is given
      {"error_log " + log + " crit;", std::nullopt, false},
      {"error_log " + log + " info;", std::nullopt, true},
      {"error_log " + log + " crit;", "info", true},
      {"error_log " + log + " crit;", "kivd=info", true},
      {"error_log " + log + " info;", "kiv_core=debug,warn", false},
      {"error_log " + log + " crit;", "not a filter", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error_log + " KIV_LOG=" + c.kiv_log.value_or("(unset)"));
    std::filesystem::remove(log);
    const std::string conf = temp_dir().write("kiv.conf", c.error_log + "\nevents {}\n");
    const RunResult r = start(conf, {{"KIV_LOG", c.kiv_log}});
    EXPECT_TRUE(r.status.exited_with(0)) << r.status.describe();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    ASSERT_TRUE(std::filesystem::exists(log));  // created even when nothing is written
    EXPECT_EQ(read(log).find("kiv starting") != std::string::npos, c.start_event_in_file);
  }
}

TEST_F(StartupTest, ErrorLogOffIsSilentWhateverTheFilter) {
  const std::string conf = temp_dir().write("kiv.conf", "error_log off;\nevents {}\n");
  const RunResult r = start(conf, {{"KIV_LOG", "trace"}});
  EXPECT_TRUE(r.status.exited_with(0)) << r.status.describe();
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST_F(StartupTest, PidFileIsWrittenAndRemovedAtExit) {
  const std::string pid = temp_dir().write("kiv.pid", "1234567890\n");
  const std::string log = temp_dir().file("error.log");
  const std::string conf =
      temp_dir().write("kiv.conf", "pid " + pid + ";\nerror_log " + log + " warn;\nevents {}\n");

  // The serving process started by a broker never touches the file. (Without a broker to
  // adopt from it stops at once.)
  const RunResult serving = start(conf, {{"KIV_ROLE", "serving"}});
  EXPECT_TRUE(serving.status.exited_with(1)) << serving.status.describe();
  EXPECT_EQ(serving.err,
            "Error: KIV_ROLE=serving but KIV_BROKER_FD is unset: this process was not started by "
            "an kiv broker\n");
  EXPECT_EQ(read(pid), "1234567890\n");

  // The process the operator started writes it while it serves, the single process or the
  // broker (not its serving process), and removes it when a signal ends it, holding its own id
  // still: nothing is left and nothing is reported.
  struct Case {
    std::string name;
    std::string no_broker;
  };
  const Case cases[] = {{"single", "1"}, {"broker", "0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(pid) << "1234567890\n";
    std::filesystem::remove(log);
    Process* kivd =
        start_kivd({"-c", conf}, {{"KIV_NO_BROKER", c.no_broker}, {"KIV_ROLE", std::nullopt}});
    ASSERT_NE(kivd, nullptr);
    ASSERT_TRUE(wait_until_serving(*kivd));
    EXPECT_EQ(read(pid), std::to_string(kivd->pid()) + "\n");
    EXPECT_TRUE(stop_kivd(*kivd).exited_with(0));
    EXPECT_FALSE(std::filesystem::exists(pid));
    EXPECT_EQ(without_root_warning(read(log)), "");
  }
}

// The process the operator starts becomes the broker unless KIV_NO_BROKER holds text other
// than "" and "0"; its serving process then serves the port.
TEST_F(StartupTest, TheBrokerRunsUnlessKivNoBrokerDisablesIt) {
  const ReservedPort port;
  const std::string conf = temp_dir().write(
      "kiv.conf", "worker_processes 1;\nevents {}\nhttp {\n  server { listen " + port.address() +
                      "; location / { return 200 \"served\"; } }\n}\n");
  struct Case {
    std::optional<std::string> no_broker;
    bool broker;
  };
  const Case cases[] = {
      {std::nullopt, true}, {"", true},     {"0", true},      {"\xff", true},  // not text
      {"1", false},         {"yes", false}, {"false", false}, {"00", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("KIV_NO_BROKER=" + c.no_broker.value_or("(unset)"));
    Process* kivd =
        start_kivd({"-c", conf},
                   {{"KIV_NO_BROKER", c.no_broker}, {"KIV_ROLE", std::nullopt}, {"NO_COLOR", "1"}});
    ASSERT_NE(kivd, nullptr);
    // Told apart by what serves the port, not by what the fixture expects.
    ASSERT_TRUE(kivd->wait_for_port(port.port(), 20s)) << kivd->output(Stream::Out);
    EXPECT_EQ(fetch("http://" + port.address() + "/").body, "served");
    const std::vector<pid_t> children = children_of(kivd->pid());
    EXPECT_EQ(children.size(), c.broker ? 1u : 0u);
    EXPECT_EQ(kivd->output(Stream::Out).find(" broker running; ") != std::string::npos, c.broker)
        << kivd->output(Stream::Out);
    EXPECT_TRUE(stop_kivd(*kivd).exited_with(0));
  }
}

TEST_F(StartupTest, FilesThatCannotBeOpenedStopTheStart) {
  const std::string missing_dir = temp_dir().file("missing");
  const std::string pid = temp_dir().file("kiv.pid");
  struct Case {
    std::string conf_text;
    std::string err;
  };
  const Case cases[] = {
      // Before the pid file is written.
      {"pid " + pid + ";\nerror_log " + missing_dir + "/error.log;\n",
       "CONF: error_log " + missing_dir + "/error.log\n"},
      {"pid " + missing_dir + "/kiv.pid;\nerror_log off;\n",
       "CONF: open() \"" + missing_dir +
           "/kiv.pid\" failed: No such file or directory (os error 2)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conf_text);
    const std::string conf = temp_dir().write("kiv.conf", c.conf_text + "events {}\n");
    const RunResult r = start(conf);
    EXPECT_TRUE(r.status.exited_with(1)) << r.status.describe();
    EXPECT_EQ(r.out, "");
    std::string want = c.err;
    want.replace(0, 4, conf);
    EXPECT_EQ(r.err, want);
    EXPECT_FALSE(std::filesystem::exists(pid));
  }
}

}  // namespace
}  // namespace kiv::e2e
