// What the daemon gives up before it serves, seen from outside: the ids, groups and
// capabilities the kernel lists for the running daemon and each of its threads, the events
// that report the drop, the start-ups that a `user` line ends, and a file only root may read.
// With a broker, the serving process gives them up and the broker keeps them. Only root can
// start a daemon that has something to give up: elsewhere these tests skip.

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kiv/core/testing/account.hpp"
#include "support/http.hpp"
#include "support/kivd_test.hpp"
#include "support/net.hpp"

namespace kiv::e2e {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// The fields of a "/proc/.../status" file, by name, their values trimmed.
std::map<std::string, std::string> status_fields(const std::string& path) {
  std::ifstream in(path);
  std::map<std::string, std::string> fields;
  std::string line;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const auto first = line.find_first_not_of(" \t", colon + 1);
    const auto last = line.find_last_not_of(" \t");
    fields[line.substr(0, colon)] =
        first == std::string::npos ? "" : line.substr(first, last - first + 1);
  }
  return fields;
}

// The numbers of a whitespace-separated status value, sorted.
std::vector<unsigned> numbers(const std::string& value) {
  std::istringstream in(value);
  std::vector<unsigned> out;
  for (unsigned n = 0; in >> n;) out.push_back(n);
  std::sort(out.begin(), out.end());
  return out;
}

// The status files of every thread of `pid`.
std::vector<std::string> thread_status_files(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::vector<std::string> files;
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return files;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') files.push_back(tasks + "/" + entry->d_name + "/status");
  }
  ::closedir(dir);
  return files;
}

class PrivilegesTest : public KivdTest {
 protected:
  void SetUp() override {
    auto made = core::testing::test_account();
    if (!made) GTEST_SKIP() << made.error();
    account_ = *made;
    // The account must reach the documents: the test's directory is root's alone otherwise.
    ASSERT_EQ(::chmod(temp_dir().path().c_str(), 0755), 0);
  }

  // A configuration that serves the directory "docs" on `port` with `location`, and `top` at
  // its head.
  std::string conf(const std::string& top, const std::string& location = "location / {}") {
    temp_dir().write("docs/open.txt", "anyone may read this");
    const std::string secret = temp_dir().write("docs/secret.txt", "only root may read this");
    EXPECT_EQ(::chmod(secret.c_str(), 0600), 0);
    return temp_dir().write("kiv.conf", top + "\nworker_processes 2;\nevents {}\nhttp {\n" +
                                            "  server { listen " + port_.address() + "; root " +
                                            temp_dir().file("docs") + "; " + location + " }\n}\n");
  }

  std::string url(const std::string& path) const { return "http://" + port_.address() + path; }

  core::testing::TestAccount account_;
  const ReservedPort port_;
};

// The cases that run once with the daemon serving alone and once with its broker.
class PrivilegesModeTest : public PrivilegesTest, public ::testing::WithParamInterface<bool> {
 protected:
  static bool brokered() { return GetParam(); }
  static const EnvChanges& env() { return brokered() ? BROKER : SINGLE; }

  // The broker keeps root and every capability it was started with.
  static void expect_broker_keeps_root(const Process& kivd) {
    if (!brokered()) return;
    auto status = status_fields("/proc/" + std::to_string(kivd.pid()) + "/status");
    EXPECT_EQ(status["Uid"], "0\t0\t0\t0");
    EXPECT_NE(status["CapEff"], "0000000000000000");
  }
};

INSTANTIATE_TEST_SUITE_P(Modes, PrivilegesModeTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Broker" : "Single";
                         });

TEST_P(PrivilegesModeTest, ServesAsTheAccountWithNothingLeft) {
  struct Case {
    std::string user_line;
    gid_t gid;
    std::vector<unsigned> groups;
    std::string group_field;
  };
  const std::vector<unsigned> both = {std::min(account_.gid, account_.extra_gid),
                                      std::max(account_.gid, account_.extra_gid)};
  const Case cases[] = {
      {"user kiv-test;", account_.gid, both, "None"},
      // The group replaces the account's own, among the supplementary groups too.
      {"user kiv-test kiv-test-extra;",
       account_.extra_gid,
       {account_.extra_gid},
       "Some\\(\"kiv-test-extra\"\\)"},  // as a pattern: the parentheses are escaped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user_line);
    Process* kivd = start_kivd({"-c", conf(c.user_line)}, env());
    ASSERT_NE(kivd, nullptr);
    const auto serving = wait_for_serving_process(*kivd);
    ASSERT_TRUE(serving.has_value()) << kivd->output(Stream::Out) << kivd->output(Stream::Err);
    expect_broker_keeps_root(*kivd);

    // Every thread: the serving threads, which start right after the daemon reached the wait
    // above, are started from the main thread after the drop, and none may run before it.
    std::vector<std::string> files;
    for (int tries = 0; tries < 200; ++tries) {
      files = thread_status_files(*serving);
      if (files.size() >= 3) break;  // the main thread and the two serving threads
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_GE(files.size(), 3u);
    for (const std::string& file : files) {
      SCOPED_TRACE(file);
      auto status = status_fields(file);
      const std::string uid = std::to_string(account_.uid);
      const std::string gid = std::to_string(c.gid);
      EXPECT_EQ(status["Uid"], uid + "\t" + uid + "\t" + uid + "\t" + uid);
      EXPECT_EQ(status["Gid"], gid + "\t" + gid + "\t" + gid + "\t" + gid);
      EXPECT_EQ(numbers(status["Groups"]), c.groups);
      EXPECT_EQ(status["CapEff"], "0000000000000000");
      EXPECT_EQ(status["CapPrm"], "0000000000000000");
      EXPECT_EQ(status["CapAmb"], "0000000000000000");
      // Emptied while still root: nothing it executes could be given any capability back.
      EXPECT_EQ(status["CapBnd"], "0000000000000000");
      EXPECT_EQ(status["NoNewPrivs"], "1");
    }

    EXPECT_EQ(fetch(url("/open.txt")).body, "anyone may read this");
    const HttpReply secret = fetch(url("/secret.txt"));
    EXPECT_EQ(secret.status, 403) << secret.error;
    EXPECT_THAT(secret.body, Not(HasSubstr("only root may read this")));

    EXPECT_TRUE(stop_kivd(*kivd).exited_with(0));
    const std::string stamp = "[-0-9T:.]+Z";
    std::string groups;
    for (const unsigned g : c.groups) groups += (groups.empty() ? "" : ", ") + std::to_string(g);
    const std::string ids = std::to_string(account_.uid) + "/" + std::to_string(account_.uid);
    const std::string gids = std::to_string(c.gid) + "/" + std::to_string(c.gid);
    // Right after the start of the single process, or after the serving process adopted the
    // broker's sockets.
    const std::string before = brokered() ? " INFO kivd::broker: serving process adopted[^\n]*\n"
                                          : "^" + stamp + "  INFO kivd: kiv starting [^\n]*\n";
    EXPECT_THAT(
        kivd->output(Stream::Out),
        ContainsRegex(before + stamp + "  INFO kivd: dropped privileges user=kiv-test group=" +
                      c.group_field + "\n" + stamp +
                      "  INFO kivd: serving process is deprivileged creds=uid=" + ids +
                      " gid=" + gids + " groups=\\[" + groups +
                      "\\] CapEff=0{16} CapPrm=0{16} CapBnd=0{16} CapAmb=0{16} "
                      "brokered=" +
                      (brokered() ? "true" : "false") + "\n"));
  }
}

TEST_F(PrivilegesTest, AUserLineThatCannotBeHonouredEndsTheStart) {
  struct Case {
    std::string user_line;
    std::string error;
  };
  const Case cases[] = {
      {"user root;",
       "user root: cannot drop privileges: privileges were not actually dropped: regaining root "
       "still succeeds"},
      {"user kiv-no-such-account;",
       "user kiv-no-such-account: user \"kiv-no-such-account\" does not exist"},
      {"user kiv-test kiv-no-such-group;",
       "user kiv-test: group \"kiv-no-such-group\" does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user_line);
    const RunResult r = run_kivd({"-c", conf(c.user_line)}, SINGLE);
    EXPECT_TRUE(r.status.exited_with(1)) << r.status.describe();
    EXPECT_EQ(r.err, "Error: " + c.error + "\n");
    EXPECT_THAT(r.out, Not(HasSubstr("deprivileged")));
  }
}

TEST_P(PrivilegesModeTest, RootWithoutUserWarnsAndServesAsRoot) {
  Process* kivd = start_kivd({"-c", conf("")}, env());
  ASSERT_NE(kivd, nullptr);
  const auto serving = wait_for_serving_process(*kivd);
  ASSERT_TRUE(serving.has_value()) << kivd->output(Stream::Out) << kivd->output(Stream::Err);
  expect_broker_keeps_root(*kivd);
  auto status = status_fields("/proc/" + std::to_string(*serving) + "/status");
  EXPECT_EQ(status["Uid"], "0\t0\t0\t0");
  EXPECT_NE(status["CapEff"], "0000000000000000");
  EXPECT_EQ(fetch(url("/open.txt")).body, "anyone may read this");
  EXPECT_TRUE(stop_kivd(*kivd).exited_with(0));
  const std::string out = kivd->output(Stream::Out);
  EXPECT_THAT(out, HasSubstr(" WARN kivd: running as root and no `user` directive is set; "
                             "workers will handle requests as root\n"));
  EXPECT_THAT(out, Not(HasSubstr("deprivileged")));
}

// A root kept from changing the bounding set (a container that drops CAP_SETPCAP) still
// switches to the account and serves: the set stays as it is, said once, and everything else is
// given up as usual.
TEST_P(PrivilegesModeTest, RootWithoutTheRightToEmptyTheBoundingSetStillServesAsTheAccount) {
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
  Process* kivd = start_program(
      "/usr/bin/setpriv", {"--bounding-set=-setpcap", "--", kivd_path(), "-c", conf("user kiv-test;")},
      env());
  ASSERT_NE(kivd, nullptr);
  const auto serving = wait_for_serving_process(*kivd);
  ASSERT_TRUE(serving.has_value()) << kivd->output(Stream::Out) << kivd->output(Stream::Err);
  auto status = status_fields("/proc/" + std::to_string(*serving) + "/status");
  const std::string uid = std::to_string(account_.uid);
  EXPECT_EQ(status["Uid"], uid + "\t" + uid + "\t" + uid + "\t" + uid);
  EXPECT_EQ(status["CapEff"], "0000000000000000");
  EXPECT_EQ(status["CapPrm"], "0000000000000000");
  EXPECT_NE(status["CapBnd"], "0000000000000000");
  EXPECT_EQ(status["NoNewPrivs"], "1");
  EXPECT_EQ(fetch(url("/open.txt")).body, "anyone may read this");
  EXPECT_TRUE(stop_kivd(*kivd).exited_with(0));
  const std::string out = kivd->output(Stream::Out);
  EXPECT_THAT(out, HasSubstr(" WARN kivd: the bounding set cannot be emptied without CAP_SETPCAP"));
  EXPECT_THAT(out, HasSubstr(" INFO kivd: serving process is deprivileged "));
}

TEST_F(PrivilegesTest, AReloadCannotReadWhatOnlyRootMayRead) {
  // Read as root at the start; without a broker, the account cannot read it again.
  const std::string users = temp_dir().write("users", "alice:secret\n");
  ASSERT_EQ(::chmod(users.c_str(), 0600), 0);
  Process* kivd = start_kivd(
      {"-c",
       conf("user kiv-test;", "location / { auth_basic on; auth_basic_user_file " + users + "; }")},
      SINGLE);
  ASSERT_NE(kivd, nullptr);
  ASSERT_TRUE(wait_until_serving(*kivd)) << kivd->output(Stream::Out) << kivd->output(Stream::Err);
  FetchOptions alice;
  alice.headers = {"Authorization: Basic YWxpY2U6c2VjcmV0"};  // alice:secret
  EXPECT_EQ(fetch(url("/open.txt"), alice).body, "anyone may read this");

  kivd->send(SIGHUP);
  EXPECT_TRUE(kivd->wait_for_output(Stream::Out,
                                    "ERROR kivd: reload could not load certificates, logs or "
                                    "password files; keeping the running configuration err=",
                                    20s))
      << kivd->output(Stream::Out);
  EXPECT_THAT(kivd->output(Stream::Out), HasSubstr(users + ": Permission denied (os error 13)\n"));
  // The running configuration still has the file as it was read at the start.
  EXPECT_EQ(fetch(url("/open.txt"), alice).body, "anyone may read this");
  EXPECT_EQ(fetch(url("/open.txt")).status, 401);
  EXPECT_TRUE(stop_kivd(*kivd).exited_with(0));
}

TEST_F(PrivilegesTest, ARealUserIdOfRootEndsTheStart) {
  // Started with the effective id of the account but the real id of root, the daemon could
  // set its effective id back to root after the drop and own root's files again.
  const std::string uid = std::to_string(account_.uid);
  Process* kivd = start_program(
      "/usr/bin/setpriv", {"--ruid=0", "--euid=" + uid, "--", kivd_path(), "-c", conf("")}, SINGLE);
  ASSERT_NE(kivd, nullptr);
  ASSERT_TRUE(kivd->wait(20s).has_value()) << "kivd did not end";
  EXPECT_TRUE(stop_kivd(*kivd).exited_with(1));
  // Only the first line: in a program started with differing real and effective ids the
  // sanitizer runtime takes no options from the environment, and its leak checker, which
  // cannot trace such a process, adds a complaint at exit.
  const std::string err = kivd->output(Stream::Err);
  EXPECT_THAT(err.substr(0, err.find('\n') + 1),
              MatchesRegex("Error: cannot drop privileges: the serving process still holds "
                           "privilege after dropping it: uid=0/" +
                           uid +
                           " gid=[0-9]+/[0-9]+ groups=\\[[0-9, ]*\\] CapEff=0{16} CapPrm=0{16} "
                           "CapBnd=[0-9a-f]{16} CapAmb=0{16}\n"));
  EXPECT_THAT(kivd->output(Stream::Out), Not(HasSubstr("deprivileged")));
}

}  // namespace
}  // namespace kiv::e2e
