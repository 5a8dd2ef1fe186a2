/*
 * Runs a Python HTTP server as a child process for the proxy tests and reads back what it and kivd
 * logged. Upstream::start reserves an address, launches the fixture on it and returns it only once
 * it listens; the destructor ends the child and turns trouble there into test failures.
 * ProxySiteTest holds one such upstream per test: start() puts its address into the configuration,
 * so SetUp must have run before, and send() and get() make the requests. Most other helpers poll
 * log files, since both processes write them at their own pace.
 */
#include "support/upstream.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/kivd_test.hpp"

namespace kiv::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// How long the fixture may take to start listening: the interpreter starts in well under a
// second, but a loaded machine running sanitized builds beside it can be slow.
constexpr Millis START_LIMIT = 20s;

// A file that cannot be opened gives no lines. Unlike text_lines, this keeps an unfinished last
// line.
std::vector<std::string> lines_of_file(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(std::move(line));
  return lines;
}

}  // namespace

const std::string& upstream_fixture_path() {
  // Found beside this source file. Compilers behind a cache that rewrites paths see a path
  // relative to the build directory, so a relative one is looked up from the directories
  // above the built daemon, one of which is where the build ran.
  static const std::string path = [] {
    namespace fs = std::filesystem;
    const fs::path here = fs::path(__FILE__).parent_path() / "upstream_fixture.py";
    if (here.is_absolute()) return here.string();
    std::error_code ec;
    // Climbs from the daemon's directory towards the root. With the daemon in /w/build and `here`
    // as ../tests/upstream_fixture.py, the first try finds /w/build/../tests/upstream_fixture.py
    // and returns it as /w/tests/upstream_fixture.py.
    for (fs::path dir = fs::path(kivd_path()).parent_path(); !dir.empty();
         dir = dir.parent_path()) {
      if (fs::exists(dir / here, ec)) return fs::weakly_canonical(dir / here, ec).string();
      // The root is its own parent, so an absolute path never becomes empty and the loop needs
      // this exit.
      if (dir == dir.parent_path()) break;
    }
    return here.string();
  }();
  return path;
}

kiv::Expected<std::unique_ptr<Upstream>, std::string> Upstream::start(
    const std::string& log_path, const std::string& host, std::uint16_t port,
    const std::vector<std::string>& options) {
  // make_unique cannot reach the private constructor. Each error return below destroys this
  // object, so the destructor has to cope with a half-built one.
  std::unique_ptr<Upstream> upstream(new Upstream());
  upstream->host_ = host;
  upstream->reservation_ = common::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Both options must be set before bind: SO_REUSEPORT lets another socket share the port only if
  // the first one had it on when it was bound.
  const int on = 1;
  ::setsockopt(upstream->reservation_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ::setsockopt(upstream->reservation_.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  socklen_t len = sizeof sa;
  // inet_pton takes numeric addresses only, so a name such as "localhost" ends here as an error.
  // getsockname then fills in the port the kernel chose when `port` is 0.
  if (::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1 ||
      ::bind(upstream->reservation_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(upstream->reservation_.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return std::unexpected(fmt::format("no port {} on {} for the upstream", port, host));
  }
  upstream->port_ = ntohs(sa.sin_port);
  upstream->log_path_ = log_path;
  std::vector<std::string> args = {upstream_fixture_path(),          "--host", host,    "--port",
                                   std::to_string(upstream->port()), "--log",  log_path};
  args.insert(args.end(), options.begin(), options.end());
  auto started = Process::start("/usr/bin/python3", SpawnOptions{.args = std::move(args)});
  if (!started) return std::unexpected(started.error());
  upstream->process_ = *std::move(started);
  // The fixture says so once it accepts connections; a probe connection would show in its
  // log as a connection of kivd's.
  const std::string ready = fmt::format("listening {}\n", upstream->address());
  // On a time-out the message takes the child's output first; then `upstream` goes out of scope
  // and its destructor stops the child.
  if (!upstream->process_->wait_for_output(Stream::Out, ready, START_LIMIT)) {
    return std::unexpected(fmt::format("the upstream fixture {} did not listen on {}: {}{}",
                                       upstream_fixture_path(), upstream->address(),
                                       upstream->process_->output(Stream::Out),
                                       upstream->process_->output(Stream::Err)));
  }
  return upstream;
}

kiv::Expected<std::vector<std::unique_ptr<Upstream>>, std::string> start_upstreams(
    const std::string& dir, const std::vector<std::string>& hosts, bool one_port) {
  std::string failures;
  // The port the kernel gave the first may be taken on another address; then all start again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::vector<std::unique_ptr<Upstream>> started;
    for (const std::string& host : hosts) {
      // With one_port and two hosts, the first asks for port 0 and gets, say, 40001; the second
      // then asks for 40001 on its own address.
      const std::uint16_t port = one_port && !started.empty() ? started.front()->port() : 0;
      auto upstream = Upstream::start(dir + "upstream-" + host + ".log", host, port);
      if (!upstream) {
        failures += upstream.error() + "\n";
        break;
      }
      started.push_back(*std::move(upstream));
    }
    // A shorter list means that a host failed. Leaving the loop body destroys it, which stops the
    // fixtures already running before the next attempt.
    if (started.size() == hosts.size()) return started;
  }
  return std::unexpected(failures);
}

Upstream::~Upstream() {
  // Null when start gave up before it had launched the fixture.
  if (!process_) return;
  const ExitStatus status = process_->stop(SIGTERM, 10s);
  const std::string errors = process_->output(Stream::Err);
  if (!errors.empty()) ADD_FAILURE() << "the upstream fixture reported:\n" << errors;
  // Asked before the exit status, because a killed child has not exited with 0 either and would be
  // reported as ending by itself.
  if (process_->killed_after_deadline()) {
    ADD_FAILURE() << "the upstream fixture did not end on SIGTERM";
  } else if (!status.exited_with(0)) {
    ADD_FAILURE() << "the upstream fixture ended " << status.describe();
  }
}

std::vector<std::string> Upstream::log() const { return lines_of_file(log_path_); }

// Compares whole lines, not prefixes. The log is read before the clock is checked, so even a zero
// limit gets one look.
bool Upstream::wait_for_log(const std::string& line, Millis limit) const {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    for (const std::string& l : log()) {
      if (l == line) return true;
    }
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

std::string Upstream::errors() const { return process_->output(Stream::Err); }

std::string percent_encode(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    // char may be signed; without the cast, bytes from 0x80 up would be negative and not format as
    // two hex digits. A space becomes %20.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
        (byte >= '0' && byte <= '9') || std::string_view("-._~/:").find(c) != std::string::npos) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", byte);
    }
  }
  return out;
}

// Only the values are encoded; names go in as they are. "/a" with (x, "1 2") and (y, "3") gives
// "/a?x=1%202&y=3", and an empty query leaves the path alone.
std::string fixture_target(std::string_view path, const Query& query) {
  std::string target(path);
  char separator = '?';
  for (const auto& [name, value] : query) {
    target += separator;
    target += name;
    target += '=';
    target += percent_encode(value);
    separator = '&';
  }
  return target;
}

std::string generated_body(std::size_t size) {
  std::string body(size, '\0');
  // The period is no divisor of a power of two, so a misplaced block shows: byte 4096 is 80, not
  // 0.
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>(i % 251);
  return body;
}

// Suits logs still being written: "a\nb" gives only "a", as the rest of "b" may yet come.
std::vector<std::string> text_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

std::string status_page(int status, const std::string& reason) {
  const std::string line = std::to_string(status) + " " + reason;
  return "<html>\r\n<head><title>" + line + "</title></head>\r\n<body>\r\n<center><h1>" + line +
         "</h1></center>\r\n<hr><center>kiv/0.1.0</center>\r\n</body>\r\n</html>\r\n";
}

void ProxySiteTest::SetUp() {
  StaticSiteTest::SetUp();
  auto started = Upstream::start(dir_ + "upstream.log");
  ASSERT_TRUE(started.has_value()) << started.error();
  upstream_ = *std::move(started);
}

void ProxySiteTest::TearDown() {
  // The daemon first, so that the upstream's end is no event of the test.
  StaticSiteTest::TearDown();
  upstream_.reset();
}

// The replacement is plain text over the whole of `http`, so neither word can be used there for
// anything else.
bool ProxySiteTest::start(std::string http, const EnvChanges& env) {
  http = replace_all(std::move(http), "UPSTREAM", upstream_->address());
  http = replace_all(std::move(http), "CLOSED", closed_.address());
  return serve(std::move(http), "", env);
}

std::optional<RawConnection::Response> ProxySiteTest::send(const std::string& request, bool head) {
  RawConnection connection(port_.port());
  if (!connection.connected() || !connection.send(request)) return std::nullopt;
  return connection.response(head);
}

std::optional<RawConnection::Response> ProxySiteTest::get(const std::string& target,
                                                          const std::string& method) {
  return send(method + " " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
              method == "HEAD");
}

std::vector<std::string> ProxySiteTest::error_messages() const {
  std::vector<std::string> messages;
  for (const std::string& line : text_lines(read_file(dir_ + "error.log"))) {
    // "2026/01/02 03:04:05 [error] 12#12: message"
    const std::size_t level = line.find("] ");
    // Searching from "] " passes over the time and level. Only the first ": " after it is cut, so
    // "[error] 12#12: open: failed" gives "open: failed". A line without one is kept whole.
    const std::size_t colon = line.find(": ", level == std::string::npos ? 0 : level);
    messages.push_back(colon == std::string::npos ? line : line.substr(colon + 2));
  }
  return messages;
}

std::string ProxySiteTest::wait_for_error(const std::string& prefix) const {
  std::string found;
  eventually(
      [&] {
        // No break on a match: later ones overwrite `found`, which leaves the last message of that
        // read.
        for (const std::string& m : error_messages()) {
          if (m.starts_with(prefix)) found = m;
        }
        return !found.empty();
      },
      5s);
  return found;
}

// The result can exceed `expected`, or fall short of it after the wait. An `expected` of 0 is met
// by the first read, so it does not show that no message follows.
std::size_t ProxySiteTest::count_messages(const std::string& prefix, std::size_t expected) const {
  std::size_t count = 0;
  eventually(
      [&] {
        count = std::ranges::count_if(error_messages(),
                                      [&](const std::string& m) { return m.starts_with(prefix); });
        return count >= expected;
      },
      5s);
  return count;
}

// May return fewer than `count` lines when the wait runs out, so check the size before indexing.
std::vector<std::string> ProxySiteTest::access_lines(std::size_t count) const {
  std::vector<std::string> lines;
  eventually([&] { return (lines = text_lines(read_file(dir_ + "access.log"))).size() >= count; });
  return lines;
}

std::optional<std::string> ProxySiteTest::peer_port_of(const std::string& target,
                                                       const std::string& method) const {
  std::optional<std::string> port;
  eventually(
      [&] {
        for (const std::string& line : upstream_->log()) {
          // "request PORT METHOD TARGET"
          if (!line.starts_with("request ")) continue;
          // 8 is the length of "request ". In "request 40312 GET /x" the next space is at 13, so
          // the port is the 5 characters from 8 and "GET /x" is compared.
          const std::size_t space = line.find(' ', 8);
          if (line.substr(space + 1) == method + " " + target) port = line.substr(8, space - 8);
        }
        return port.has_value();
      },
      5s);
  return port;
}

bool ProxySiteTest::upstream_closed(const std::string& target, const std::string& method,
                                    Millis limit) const {
  const std::optional<std::string> peer = peer_port_of(target, method);
  // The port ties the request to its connection's end. Finding it has its own wait, so the call
  // can take up to 5 s more than `limit`.
  return peer.has_value() && upstream_->wait_for_log("peer-closed " + *peer, limit);
}

// Counts what the log holds now, without waiting; let the events arrive first, for instance
// through wait_for_log.
std::size_t ProxySiteTest::upstream_events(const std::string& prefix) const {
  return std::ranges::count_if(upstream_->log(),
                               [&](const std::string& l) { return l.starts_with(prefix); });
}

}  // namespace kiv::e2e
