// Binary upgrades: USR2 to the broker starts the installed executable as a new master on the
// same listening sockets; WINCH and QUIT retire the old one. A new executable that fails
// leaves the old master serving, with its pid file.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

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

class UpgradeTest : public KivdTest {
 protected:
  void SetUp() override {
    pid_ = temp_dir().file("kiv.pid");
    log_ = temp_dir().file("error.log");
    write_conf("");
  }

  // The configuration: one listener on `port_`, and `extra` inside the server.
  void write_conf(const std::string& extra) {
    conf_ = temp_dir().write("kiv.conf", "pid " + pid_ + ";\nerror_log " + log_ +
                                             " info;\nworker_processes 2;\nevents {}\n"
                                             "http {\n  access_log off;\n  server {\n"
                                             "    listen " +
                                             port_.address() + ";\n" + extra +
                                             "    location / { return 200 \"hello\\n\"; }\n"
                                             "  }\n}\n");
  }

  std::string body() {
    const HttpReply reply = fetch("http://" + port_.address() + "/");
    return reply.status == 0 ? "failed: " + reply.error : reply.body;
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
