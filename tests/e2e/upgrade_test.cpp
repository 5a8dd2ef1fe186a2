// Binary upgrades: USR2 to the broker starts the installed executable as a new master on the
// same listening sockets; WINCH and QUIT retire the old one. A new executable that fails
// leaves the old master serving, with its pid file.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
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

bool alive(pid_t pid) {
  // A zombie has ended: its status line says so.
  const std::string status = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (status.empty()) return false;
  const auto close = status.rfind(')');
  return close == std::string::npos || status.substr(close + 2, 1) != "Z";
}

// The process id the pid file names, or 0.
pid_t pid_in(const std::string& path) {
  try {
    return static_cast<pid_t>(std::stol(read_file(path)));
  } catch (...) {
    return 0;
  }
}

// Whether the descriptor `fd` of `pid` is marked close-on-exec.
bool close_on_exec(pid_t pid, int fd) {
  const std::string info =
      read_file("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
  const auto at = info.find("flags:");
  if (at == std::string::npos) return false;
  const unsigned long flags = std::stoul(info.substr(at + 6), nullptr, 8);
  return (flags & 02000000) != 0;
}

// The descriptors of `pid` above the standard streams that are not close-on-exec, each as
// "{number} -> {link}"; empty when there is none.
std::vector<std::string> kept_across_exec(pid_t pid) {
  std::vector<std::string> kept;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    int fd = -1;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (...) {
      continue;
    }
    if (fd <= 2 || close_on_exec(pid, fd)) continue;
    std::error_code link_error;
    const auto link = fs::read_symlink(entry.path(), link_error);
    // One that closed between the listing and the look is not kept.
    if (link_error) continue;
    kept.push_back(std::to_string(fd) + " -> " + link.string());
  }
  std::sort(kept.begin(), kept.end());
  return kept;
}

// The serving process of the master `pid` (one of its children that reads its signals from a
// descriptor, as the serving process does once it serves), or 0 when none does by the deadline.
pid_t serving_process_of(pid_t pid) {
  pid_t found = 0;
  eventually([&] {
    for (const pid_t child : children_of(pid)) {
      if (holds_descriptor(child, "anon_inode:[signalfd]")) found = child;
    }
    return found != 0;
  });
  return found;
}

class UpgradeTest : public KivdTest {
 protected:
  void SetUp() override {
    pid_ = temp_dir().file("kiv.pid");
    log_ = temp_dir().file("error.log");
    write_conf("");
  }

  // The configuration: one listener on `port_`, and `extra` inside the server.
  void write_conf(const std::string& extra) { write_conf_on(port_.address(), extra); }

  // The same with `listen` as the listen address (or several, separated by "; listen ").
  void write_conf_on(const std::string& listen, const std::string& extra) {
    conf_ = temp_dir().write("kiv.conf", "pid " + pid_ + ";\nerror_log " + log_ +
                                             " info;\nworker_processes 2;\nevents {}\n"
                                             "http {\n  access_log off;\n  server {\n"
                                             "    listen " +
                                             listen + ";\n" + extra +
                                             "    location / { return 200 \"hello\\n\"; }\n"
                                             "  }\n}\n");
  }

  std::string body() { return body_at(port_); }

  static std::string body_at(const ReservedPort& port) {
    const HttpReply reply = fetch("http://" + port.address() + "/");
    return reply.status == 0 ? "failed: " + reply.error : reply.body;
  }

  // Starts an upgrade of the running `old_master` and returns the new master's process id
  // once it writes the pid file, or 0.
  pid_t upgrade(Process& old_master) {
    old_master.send(SIGUSR2);
    if (!logged("binary upgrade: a new master is running from the installed path")) return 0;
    pid_t new_pid = 0;
    eventually([&] {
      new_pid = pid_in(pid_);
      return new_pid != 0 && new_pid != old_master.pid();
    });
    return new_pid != old_master.pid() ? new_pid : 0;
  }

  bool logged(std::string_view text) {
    return eventually([&] { return read_file(log_).find(text) != std::string::npos; });
  }

  // Ends a master that is no child of the test (its broker parent has exited) and waits until
  // it and its serving process have gone.
  void stop_master(pid_t pid) {
    ::kill(pid, SIGTERM);
    EXPECT_TRUE(eventually([&] { return !alive(pid); })) << "master " << pid << " did not end";
  }

  ReservedPort port_;
  std::string pid_;
  std::string log_;
  std::string conf_;
};

TEST_F(UpgradeTest, TheNewMasterTakesOverTheSocketsAndTheOldOneRetires) {
  Process* old_master = start_kivd({"-c", conf_}, BROKER);
  ASSERT_NE(old_master, nullptr);
  ASSERT_TRUE(eventually([&] { return body() == "hello\n"; }));
  const pid_t old_pid = old_master->pid();
  ASSERT_EQ(pid_in(pid_), old_pid);

  old_master->send(SIGUSR2);
  ASSERT_TRUE(logged("binary upgrade: a new master is running from the installed path"));
  pid_t new_pid = 0;
  ASSERT_TRUE(eventually([&] {
    new_pid = pid_in(pid_);
    return new_pid != 0 && new_pid != old_pid;
  }));
  // The sockets it took over are its own from now on: no process it starts gets a stray copy.
  ASSERT_TRUE(eventually([&] {
    return read_file(log_).find("pid=" + std::to_string(new_pid) + " listeners=2") !=
           std::string::npos;
  }));
  EXPECT_TRUE(close_on_exec(new_pid, 3));
  EXPECT_TRUE(close_on_exec(new_pid, 4));

  // The serving process asks its broker for an upgrade when it gets USR2 itself; while the
  // new master runs, that starts nothing.
  const auto serving = wait_for_serving_process(*old_master);
  ASSERT_TRUE(serving.has_value());
  ::kill(*serving, SIGUSR2);
  ASSERT_TRUE(logged("a binary upgrade is already in progress; ignoring"));

  old_master->send(SIGWINCH);
  ASSERT_TRUE(logged("serving process exited"));
  EXPECT_EQ(body(), "hello\n");
  old_master->send(SIGQUIT);
  const auto ended = old_master->wait(20s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(ended->exited_with(0)) << ended->describe();

  // The new master serves on the very sockets, and keeps the pid file it wrote.
  EXPECT_EQ(body(), "hello\n");
  EXPECT_EQ(pid_in(pid_), new_pid);
  stop_master(new_pid);
  EXPECT_FALSE(fs::exists(pid_));
  stop_kivd(*old_master);
}

// Nothing a new master or its serving process keeps is passed on to a program either one
// starts, besides what is handed over on purpose (placed at 3, 4, ... by the starting call).
TEST_F(UpgradeTest, TheNewMasterAndItsServingProcessKeepNothingAcrossAnExec) {
  Process* old_master = start_kivd({"-c", conf_}, BROKER);
  ASSERT_NE(old_master, nullptr);
  ASSERT_TRUE(eventually([&] { return body() == "hello\n"; }));
  const pid_t new_pid = upgrade(*old_master);
  ASSERT_NE(new_pid, 0);
  const pid_t serving = serving_process_of(new_pid);
  ASSERT_NE(serving, 0);
  EXPECT_EQ(body(), "hello\n");

  for (const pid_t pid : {new_pid, serving}) {
    SCOPED_TRACE(pid == new_pid ? "the new master" : "its serving process");
    // A connection that is still being closed may hold a descriptor for a moment.
    std::vector<std::string> kept;
    EXPECT_TRUE(eventually([&] {
      kept = kept_across_exec(pid);
      return kept.empty();
    })) << ::testing::PrintToString(kept);
  }
  stop_master(new_pid);
  stop_kivd(*old_master);
}

// The list of inherited sockets comes from the environment: a number in it that names
// something other than a listening socket is closed by the new master, not kept, and so not
// passed on to its serving process either.
TEST_F(UpgradeTest, AnInheritedDescriptorThatIsNoListeningSocketIsClosed) {
  const std::string stray = temp_dir().write("stray", "not a socket\n");
  EnvChanges env = BROKER;
  env.emplace_back("KIV_INHERIT_LISTEN", port_.address() + "/0@7");
  // The shell opens the file at 7 and then becomes kivd, which inherits it.
  Process* master = start_program(
      "/bin/sh", {"-c", "exec \"$0\" -c \"$1\" 7<\"$2\"", kivd_path(), conf_, stray}, env);
  ASSERT_NE(master, nullptr);
  const auto serving = wait_for_serving_process(*master);
  ASSERT_TRUE(serving.has_value()) << master->output(Stream::Out) << master->output(Stream::Err);
  // Bound anew in its place.
  EXPECT_TRUE(eventually([&] { return body() == "hello\n"; }));
  EXPECT_FALSE(holds_descriptor(master->pid(), stray));
  EXPECT_FALSE(holds_descriptor(*serving, stray));
  EXPECT_TRUE(stop_kivd(*master).exited_with(0));
}

// During an upgrade both masters accept on the same sockets: when a reload of one drops an
// address, the sockets it shares with the other keep listening, and the other master serves
// the address on.
TEST_F(UpgradeTest, AReloadOfOneMasterLeavesTheAddressesTheOtherServes) {
  const ReservedPort dropped;
  write_conf_on(port_.address() + ";\n    listen " + dropped.address(), "");
  Process* old_master = start_kivd({"-c", conf_}, BROKER);
  ASSERT_NE(old_master, nullptr);
  ASSERT_TRUE(eventually([&] { return body() == "hello\n" && body_at(dropped) == "hello\n"; }));
  const pid_t new_pid = upgrade(*old_master);
  ASSERT_NE(new_pid, 0);
  ASSERT_NE(serving_process_of(new_pid), 0);

  write_conf("");
  ASSERT_EQ(::kill(new_pid, SIGHUP), 0);
  ASSERT_TRUE(logged("INFO kivd: reload complete")) << read_file(log_);
  // The old generation of the new master's serving process lets go of the address within
  // about a second; long enough to see every connection answered after that.
  for (int i = 0; i < 40; ++i) {
    const std::string got = body_at(dropped);
    if (got != "hello\n") {
      ADD_FAILURE() << "connection " << i << " after the reload: " << got;
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(body(), "hello\n");

  stop_master(new_pid);
  stop_kivd(*old_master);
}

TEST_F(UpgradeTest, ANewExecutableThatCannotRunLeavesTheOldMasterServing) {
  // The daemon runs from a copy that is then replaced, as a package update replaces it.
  const std::string exe = temp_dir().file("kivd");
  fs::copy_file(kivd_path(), exe);
  Process* master = start_program(exe, {"-c", conf_}, BROKER);
  ASSERT_NE(master, nullptr);
  ASSERT_TRUE(eventually([&] { return body() == "hello\n"; }));
  const std::string broken = temp_dir().write("kivd.new", "#!/bin/sh\nexit 1\n");
  fs::permissions(broken, fs::perms::owner_all);
  fs::rename(broken, exe);

  master->send(SIGUSR2);
  ASSERT_TRUE(logged("the upgraded binary's master exited; this master keeps serving"));
  EXPECT_NE(read_file(log_).find("status=256"), std::string::npos);
  EXPECT_EQ(pid_in(pid_), master->pid());
  EXPECT_EQ(body(), "hello\n");
  stop_kivd(*master);
  EXPECT_FALSE(fs::exists(pid_));
}

TEST_F(UpgradeTest, ANewMasterThatFailsAfterWritingThePidFileGivesItBack) {
  Process* master = start_kivd({"-c", conf_}, BROKER);
  ASSERT_NE(master, nullptr);
  ASSERT_TRUE(eventually([&] { return body() == "hello\n"; }));

  // The new configuration adds an address that another program holds: the new master writes
  // its pid file, cannot bind, and removes the file as it exits.
  const ReservedPort taken(false);
  write_conf("    listen " + taken.address() + ";\n");
  master->send(SIGUSR2);
  ASSERT_TRUE(logged("the upgraded binary's master exited; this master keeps serving"));
  EXPECT_NE(read_file(log_).find("broker failed to start"), std::string::npos);
  ASSERT_TRUE(logged("pid file names this process again"));
  EXPECT_EQ(pid_in(pid_), master->pid());
  EXPECT_EQ(body(), "hello\n");

  // Once the successor is gone, a later upgrade may be tried.
  write_conf("");
  master->send(SIGUSR2);
  pid_t new_pid = 0;
  ASSERT_TRUE(eventually([&] {
    new_pid = pid_in(pid_);
    return new_pid != 0 && new_pid != master->pid();
  }));
  stop_master(new_pid);
  ASSERT_TRUE(logged("successor=" + std::to_string(new_pid) + " status=0"));
  stop_kivd(*master);
}

}  // namespace
}  // namespace kiv::e2e
