#include "support/fastcgi.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <thread>

#include "support/dns.hpp"
#include "support/upstream.hpp"

namespace kiv::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// How long a server may take to start listening: well under a second on an idle machine, but
// a loaded one running sanitized builds beside it can be slow.
constexpr Millis START_LIMIT = 20s;

// How long php-fpm may take to stop gracefully before its whole group is killed; its own
// limit for its children (process_control_timeout) is shorter.
constexpr Millis STOP_LIMIT = 10s;

// A TCP port on 127.0.0.1 that is free right now. php-fpm binds without SO_REUSEPORT, so the
// port cannot stay reserved while it starts; a port taken in between makes it fail to start,
// and the start is tried again.
std::uint16_t free_port() {
  const common::UniqueFd fd = bound_socket(SOCK_STREAM, 0);
  return fd.get() < 0 ? 0 : local_port(fd.get());
}

std::vector<std::string> lines_of_file(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(std::move(line));
  return lines;
}

std::string pool_section(const PhpFpm::Pool& pool, const std::string& listen) {
  std::string s = fmt::format("[{}]\nlisten = {}\n", pool.name, listen);
  if (pool.listen == PhpFpm::Listen::Unix) s += "listen.mode = 0666\n";
  // A master started as root refuses pools that would run their children as root unless it
  // is told who they run as (and started with -R).
  if (::geteuid() == 0) s += "user = root\ngroup = root\n";
  s += fmt::format(
      "pm = static\n"
      "pm.max_children = 3\n"
      "clear_env = no\n"
      "catch_workers_output = yes\n"
      "decorate_workers_output = no\n"
      "env[POOL] = {}\n"
      // Without an error_log of its own, what a script logs goes to the FastCGI error stream.
      "php_admin_flag[log_errors] = on\n"
      "php_admin_flag[display_errors] = off\n"
      // The upload tests send 10 MB: the default limit of 8 MB would make PHP drop the body.
      "php_admin_value[post_max_size] = 64M\n"
      "php_admin_value[memory_limit] = 256M\n",
      pool.name);
  return s;
}

}  // namespace

std::optional<std::string> PhpFpm::find_binary() {
  namespace fs = std::filesystem;
  // Debian names it after its PHP version; the newest installed wins.
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/usr/sbin", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("php-fpm") && ::access(entry.path().c_str(), X_OK) == 0) {
      found.push_back(entry.path().string());
    }
  }
  if (found.empty()) return std::nullopt;
  std::ranges::sort(found);
  return found.back();
}

kiv::Expected<std::unique_ptr<PhpFpm>, std::string> PhpFpm::start(const std::vector<Pool>& pools) {
  const std::optional<std::string> binary = find_binary();
  if (!binary) return std::unexpected(std::string("php-fpm is not installed"));
  std::unique_ptr<PhpFpm> fpm(new PhpFpm());
  std::string failures;
  for (int attempt = 0; attempt < 5; ++attempt) {
    fpm->addresses_.clear();
    std::string conf = fmt::format(
        "[global]\n"
        "pid = {}\n"
        "error_log = /proc/self/fd/2\n"
        "log_level = notice\n"
        "daemonize = no\n"
        "process_control_timeout = 2s\n",
        fpm->dir_.file("php-fpm.pid"));
    for (const Pool& pool : pools) {
      std::string listen;
      if (pool.listen == Listen::Unix) {
        listen = fpm->dir_.file(pool.name + ".sock");
        fpm->addresses_[pool.name] = listen;
      } else {
        const std::uint16_t port = free_port();
        if (port == 0) return std::unexpected(std::string("no free port on 127.0.0.1"));
        listen = fmt::format("127.0.0.1:{}", port);
        fpm->addresses_[pool.name] = listen;
      }
      conf += pool_section(pool, listen);
    }
    const std::string conf_path = fpm->dir_.write("php-fpm.conf", conf);
    SpawnOptions options;
    // -n: no php.ini, so that the system's settings do not change what the scripts do.
    options.args = {"-F", "-n", "-y", conf_path};
    if (::geteuid() == 0) options.args.push_back("-R");
    auto process = Process::start(*binary, options);
    if (!process) return std::unexpected(process.error());
    bool listening =
        (*process)->wait_for_output(Stream::Err, "ready to handle connections", START_LIMIT);
    for (const Pool& pool : pools) {
      if (!listening) break;
      const std::string& address = fpm->addresses_[pool.name];
      if (pool.listen == Listen::Unix) {
        struct stat st {};
        listening = ::stat(address.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
      } else {
        listening = (*process)->wait_for_port(
            static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))),
            START_LIMIT);
      }
    }
    if (listening) {
      fpm->process_ = *std::move(process);
      return fpm;
    }
    (*process)->stop(SIGTERM, STOP_LIMIT);
    failures += (*process)->output(Stream::Err);
  }
  return std::unexpected("php-fpm did not start:\n" + failures);
}

PhpFpm::~PhpFpm() { stop(); }

void PhpFpm::stop() {
  if (!process_ || process_->status()) return;
  process_->stop(SIGQUIT, STOP_LIMIT);
  if (process_->killed_after_deadline()) ADD_FAILURE() << "php-fpm did not stop on SIGQUIT";
  if (process_->left_behind()) ADD_FAILURE() << "php-fpm left a process behind";
}

std::string PhpFpm::log() const { return process_ ? process_->output(Stream::Err) : ""; }

const std::string& fastcgi_fixture_path() {
  // Beside upstream_fixture.py, whose path is found the same way.
  static const std::string path =
      (std::filesystem::path(upstream_fixture_path()).parent_path() / "fastcgi_fixture.py")
          .string();
  return path;
}

kiv::Expected<std::unique_ptr<FastcgiFixture>, std::string> FastcgiFixture::start(
    const std::string& log_path) {
  std::unique_ptr<FastcgiFixture> fixture(new FastcgiFixture());
  fixture->log_path_ = log_path;
  auto started = Process::start("/usr/bin/python3",
                                SpawnOptions{.args = {fastcgi_fixture_path(), "--log", log_path}});
  if (!started) return std::unexpected(started.error());
  fixture->process_ = *std::move(started);
  // It prints its port once it accepts connections; a probe connection would show in its log
  // as one of kivd's.
  constexpr std::string_view READY = "listening 127.0.0.1:";
  const auto deadline = Clock::now() + START_LIMIT;
  while (Clock::now() < deadline) {
    const std::string out = fixture->process_->output(Stream::Out);
    const std::size_t at = out.find(READY);
    const std::size_t end = at == std::string::npos ? at : out.find('\n', at);
    if (end != std::string::npos) {
      fixture->port_ = static_cast<std::uint16_t>(
          std::stoi(out.substr(at + READY.size(), end - at - READY.size())));
      return fixture;
    }
    if (fixture->process_->wait(10ms)) break;
  }
  return std::unexpected(fmt::format("the FastCGI fixture {} did not listen: {}{}",
                                     fastcgi_fixture_path(), fixture->process_->output(Stream::Out),
                                     fixture->process_->output(Stream::Err)));
}

FastcgiFixture::~FastcgiFixture() {
  if (!process_) return;
  const ExitStatus status = process_->stop(SIGTERM, 10s);
  const std::string errors = process_->output(Stream::Err);
  if (!errors.empty()) ADD_FAILURE() << "the FastCGI fixture reported:\n" << errors;
  if (process_->killed_after_deadline()) {
    ADD_FAILURE() << "the FastCGI fixture did not end on SIGTERM";
  } else if (!status.exited_with(0)) {
    ADD_FAILURE() << "the FastCGI fixture ended " << status.describe();
  }
}

std::vector<std::string> FastcgiFixture::log() const { return lines_of_file(log_path_); }

std::size_t FastcgiFixture::events(const std::string& prefix) const {
  return std::ranges::count_if(log(), [&](const std::string& l) { return l.starts_with(prefix); });
}

std::string FastcgiFixture::last_request(std::size_t count) const {
  std::string found;
  const auto deadline = Clock::now() + 5s;
  for (;;) {
    std::size_t seen = 0;
    for (const std::string& line : log()) {
      if (!line.starts_with("request ")) continue;
      ++seen;
      found = line.substr(line.find(' ', 8) + 1);
    }
    if (seen >= count || Clock::now() >= deadline) return found;
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace kiv::e2e
