// The single process once it runs: one listening socket per address and serving thread,
// threads named and pinned as configured, the shutdown signals, and a listen address that
// cannot be bound.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/http.hpp"
#include "support/kivd_test.hpp"
#include "support/net.hpp"
#include "support/static_site.hpp"

namespace kiv::e2e {
namespace {

using ::testing::HasSubstr;

class ServingTest : public KivdTest {
 protected:
  // A configuration with `main` in the main context and one server per address.
  std::string conf(const std::string& main, const std::vector<const ReservedPort*>& ports) {
    std::string text = main + "\nevents {}\nhttp {\n";
    for (const ReservedPort* port : ports) {
      text += "  server { listen " + port->address() + "; }\n";
    }
    return temp_dir().write("kiv.conf", text + "}\n");
  }
};

TEST_F(ServingTest, OneSocketPerAddressAndThread) {
  const ReservedPort a;
  const ReservedPort b;
  const std::string pid = temp_dir().file("kiv.pid");
  Process* kivd =
      start_kivd({"-c", conf("worker_processes 3;\npid " + pid + ";", {&a, &b})}, SINGLE);
  ASSERT_NE(kivd, nullptr);
  ASSERT_TRUE(wait_until_serving(*kivd)) << kivd->output(Stream::Err);

  // The test's own reservation of each port does not listen.
  EXPECT_EQ(listening_sockets(a.port()), 3);
  EXPECT_EQ(listening_sockets(b.port()), 3);
  ASSERT_TRUE(eventually([&] {
    const auto threads = thread_cpus(kivd->pid());
    return threads.count("kiv-w0") == 1 && threads.count("kiv-w1") == 1 &&
           threads.count("kiv-w2") == 1;
  }));
  EXPECT_EQ(thread_cpus(kivd->pid()).count("kiv-w3"), 0u);
  // Every address answers, whichever thread's socket the kernel hands a connection to.
  for (int i = 0; i < 30; ++i) {
    for (const ReservedPort* port : {&a, &b}) {
      RawConnection client(port->port());
      ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
      const auto answer = client.response();
      ASSERT_TRUE(answer.has_value()) << i;
      EXPECT_EQ(answer->status, 404);
    }
  }

  EXPECT_TRUE(stop_kivd(*kivd).exited_with(0));
  const std::string out = kivd->output(Stream::Out);
  EXPECT_THAT(out, HasSubstr(" INFO kivd: shutting down gracefully\n"));
  EXPECT_THAT(out, HasSubstr(" INFO kivd: shutdown complete\n"));
  EXPECT_EQ(kivd->output(Stream::Err), "");
  EXPECT_EQ(listening_sockets(a.port()), 0);
  EXPECT_FALSE(std::filesystem::exists(pid));
}

TEST_F(ServingTest, EachShutdownSignalEndsTheProcessGracefully) {
  const ReservedPort a;
  const std::string path = conf("worker_processes 2;", {&a});
  for (const int signal : {SIGTERM, SIGINT, SIGQUIT, SIGWINCH}) {
    SCOPED_TRACE(strsignal(signal));
    const RunResult r = serve_until_signal({"-c", path}, SINGLE, signal);
    EXPECT_TRUE(r.status.exited_with(0)) << r.status.describe() << "\n" << r.err;
    EXPECT_THAT(r.out, HasSubstr(" INFO kivd: shutdown complete\n"));
  }
}

// The CPU masks of the threads of `pid`, once every serving thread has pinned itself as
// `want` says (it runs the pinning as it starts); the last masks seen otherwise.
std::map<std::string, std::vector<unsigned>> masks_when(
    pid_t pid, const std::map<std::string, std::vector<unsigned>>& want) {
  std::map<std::string, std::vector<unsigned>> seen;
  eventually([&] {
    seen.clear();
    for (const auto& [name, cpus] : thread_cpus(pid)) {
      if (name.starts_with("kiv-w")) seen[name] = cpus;
    }
    return seen == want;
  });
  return seen;
}

// A mask that names `cpus`: its rightmost digit stands for CPU 0.
std::string mask_of(std::initializer_list<unsigned> cpus) {
  unsigned top = 0;
  for (const unsigned cpu : cpus) top = std::max(top, cpu);
  std::string mask(top + 1, '0');
  for (const unsigned cpu : cpus) mask[top - cpu] = '1';
  return mask;
}

TEST_F(ServingTest, ThreadsArePinnedAsConfigured) {
  const std::vector<unsigned> all = own_cpus();
  if (all.size() < 3) GTEST_SKIP() << "needs three CPUs to choose from";
  const unsigned a = all[0];
  const unsigned b = all[1];
  const unsigned c = all[2];
  const unsigned n = static_cast<unsigned>(all.size()) + 1;  // one thread more than CPUs
  std::map<std::string, std::vector<unsigned>> automatic;
  for (unsigned i = 0; i < n; ++i) {
    automatic["kiv-w" + std::to_string(i)] = i < all.size() ? std::vector<unsigned>{all[i]} : all;
  }
  struct Case {
    std::string main;
    std::map<std::string, std::vector<unsigned>> want;
  };
  const std::vector<Case> cases = {
      {"worker_processes 2;", {{"kiv-w0", all}, {"kiv-w1", all}}},
      {"worker_processes " + std::to_string(n) + ";\nworker_cpu_affinity auto;", automatic},
      // Threads beyond the last mask stay unpinned; a mask may name several CPUs.
      {"worker_processes 3;\nworker_cpu_affinity " + mask_of({a}) + " " + mask_of({b, c}) + ";",
       {{"kiv-w0", {a}}, {"kiv-w1", {b, c}}, {"kiv-w2", all}}},
  };
  const ReservedPort port;
  for (const Case& t : cases) {
    SCOPED_TRACE(t.main);
    Process* kivd = start_kivd({"-c", conf(t.main, {&port})}, SINGLE);
    ASSERT_NE(kivd, nullptr);
    ASSERT_TRUE(wait_until_serving(*kivd)) << kivd->output(Stream::Err);
    EXPECT_EQ(masks_when(kivd->pid(), t.want), t.want);
    const auto threads = thread_cpus(kivd->pid());
    const auto main_thread = threads.find("kivd");
    ASSERT_NE(main_thread, threads.end());
    EXPECT_EQ(main_thread->second, all);  // the main thread is not pinned
    EXPECT_TRUE(stop_kivd(*kivd).exited_with(0));
  }
}

TEST_F(ServingTest, AMaskWithoutCpusLeavesItsThreadUnpinned) {
  const ReservedPort port;
  const std::string path = conf("worker_processes 1;\nworker_cpu_affinity 0000;", {&port});
  Process* kivd = start_kivd({"-c", path}, SINGLE);
  ASSERT_NE(kivd, nullptr);
  ASSERT_TRUE(kivd->wait_for_output(Stream::Out, "failed to pin", 20s))
      << kivd->output(Stream::Out);
  EXPECT_EQ(masks_when(kivd->pid(), {{"kiv-w0", own_cpus()}}).at("kiv-w0"), own_cpus());
  EXPECT_TRUE(stop_kivd(*kivd).exited_with(0));
  EXPECT_THAT(kivd->output(Stream::Out),
              HasSubstr(" WARN kiv_core::runtime: failed to pin worker thread; continuing "
                        "unpinned core_id=0 cpus=[]\n"));
}

TEST_F(ServingTest, AnAddressThatCannotBeBoundStopsTheStart) {
  const ReservedPort free;
  const ReservedPort taken(false);  // held by a socket that shares nothing
  const std::string pid = temp_dir().file("kiv.pid");
  const RunResult r =
      run_kivd({"-c", conf("worker_processes 2;\npid " + pid + ";", {&free, &taken})}, SINGLE);
  EXPECT_TRUE(r.status.exited_with(1)) << r.status.describe();
  EXPECT_EQ(r.err,
            "Error: binding " + taken.address() + ": Address already in use (os error 98)\n");
  EXPECT_FALSE(std::filesystem::exists(pid));
}

}  // namespace
}  // namespace kiv::e2e
