#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "kiv/core/broker/allow.hpp"
#include "kiv/core/broker/proto.hpp"
#include "kiv/core/broker/server.hpp"
#include "kiv/core/broker/sock.hpp"
#include "kiv/core/log.hpp"
#include "kiv/core/testing/events.hpp"
#include "kiv/core/testing/loopback.hpp"
#include "kiv/core/testing/temp_dir.hpp"

namespace kiv::core::broker::server {
namespace {

using namespace std::chrono_literals;
using common::SocketAddr;
using common::UniqueFd;
using proto::Mode;
using proto::Status;

// ---------------------------------------------------------------------------------------------
// The probe. A binary upgrade, and run(), start processes from /proc/self/exe, which here is
// this test program. Started with KIV_TEST_PROBE naming a file, the program reports what it was
// handed on its standard output before GoogleTest's main runs, then waits (bounded) for that
// file to appear and ends with status 7.

std::string link_of(const std::string& path) {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
  return n < 0 ? std::string("-") : std::string(buffer, static_cast<std::size_t>(n));
}

[[noreturn]] void probe(const char* release) {
  std::string line = "probe pid=" + std::to_string(::getpid());
  for (const char* name :
       {"KIV_ROLE", "KIV_BROKER_FD", "KIV_LISTEN", "KIV_INHERIT_LISTEN", "KIV_ALLOW"}) {
    const char* value = ::getenv(name);
    std::string shown = value != nullptr ? value : "-";
    std::replace(shown.begin(), shown.end(), '\n', '|');
    line += fmt::format(" {}={}", name, shown);
  }
  // Every descriptor above the standard ones, but the one that lists them.
  std::vector<int> fds;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir)) {
      const int fd = std::atoi(entry->d_name);
      if (fd >= 3 && fd != ::dirfd(dir)) fds.push_back(fd);
    }
    ::closedir(dir);
  }
  std::sort(fds.begin(), fds.end());
  for (const int fd : fds)
    line += fmt::format(" fd{}={}", fd, link_of(fmt::format("/proc/self/fd/{}", fd)));
  line += "\n";
  if (::write(1, line.data(), line.size()) < 0) ::_exit(8);
  for (int i = 0; i < 1000; ++i) {
    if (::access(release, F_OK) == 0) ::_exit(7);
    ::usleep(10'000);
  }
  ::_exit(9);
}

[[maybe_unused]] const bool PROBE_CHECKED = [] {
  if (const char* release = ::getenv("KIV_TEST_PROBE")) probe(release);
  return true;
}();

// ---------------------------------------------------------------------------------------------
// Shared helpers.

std::string real_path(const std::string& path) { return std::filesystem::canonical(path).native(); }

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::size_t count_of(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

// Whether the read end of the pipe whose write end is `fd` has been closed everywhere.
bool reader_gone(int fd) {
  pollfd pfd{fd, POLLOUT, 0};
  return ::poll(&pfd, 1, 0) == 1 && (pfd.revents & POLLERR) != 0;
}

std::string socket_link(int fd) { return fmt::format("socket:[{}]", testing::inode_of(fd)); }

// The exit code of a process that exited, 128 + the signal of one that was killed.
int wait_code(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs `body` in a forked child and returns the child's exit code (its result).
template <class Body>
int in_child(Body body) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) ::_exit(body());  // no exit handlers: they belong to the test program
  return wait_code(pid);
}

constexpr RespawnPolicy FAST{
    .first_backoff = 5ms, .max_backoff = 20ms, .quick = 10s, .quick_death_limit = 10};

// A broker whose serving process runs `exe` with `argv`.
Broker::Setup program(std::string exe, std::vector<std::string> argv, RespawnPolicy policy = FAST) {
  Broker::Setup setup;
  setup.exe = std::move(exe);
  setup.argv = std::move(argv);
  setup.backlog = 16;
  setup.policy = policy;
  return setup;
}

Broker::Setup bare_setup() { return program("/bin/false", {"false"}); }

Broker::Listener listening(const SocketAddr& addr, std::uint64_t key) {
  auto fd = bind_listener(addr, 16);
  EXPECT_TRUE(fd) << (fd ? "" : fd.error().message());
  return {addr, key, fd ? std::move(*fd) : UniqueFd()};
}

std::string payload(const SocketAddr& addr, std::string_view key) {
  return addr.to_string() + "/" + std::string(key);
}

// A load hook that hands out `plan` (with `record`) each time the configuration is read again.
Broker::Setup planning(Broker::Setup setup, LoadedPlan plan) {
  setup.hooks.load = [plan = std::move(plan)] { return plan; };
  return setup;
}

Broker::Setup planning(Broker::Setup setup, std::vector<PlanListener> listeners) {
  return planning(std::move(setup), LoadedPlan{"", {}, std::move(listeners), true});
}

// The Load and Settle requests as they arrive, decoded.
Broker::Reply load(Broker& broker) {
  return broker.handle({proto::Verb::Load, Mode::Read, {}, false});
}
Broker::Reply settle(Broker& broker, bool taken) {
  return broker.handle({proto::Verb::Settle, Mode::Read, {}, taken});
}

std::string refused_bind(const SocketAddr& addr, std::uint64_t key) {
  return fmt::format(
      " WARN kiv_core::broker::server: broker refused a listener outside the configuration it "
      "read; the serving process asked for an address no configuration names, which a sound one "
      "never does addr={} core={}\n",
      addr.to_string(), key);
}

std::string released(const SocketAddr& addr, std::uint64_t key) {
  return fmt::format(
      " INFO kiv_core::broker::server: broker released a listener the configuration no longer "
      "names addr={} core={}\n",
      addr.to_string(), key);
}

// ---------------------------------------------------------------------------------------------
// Opening within the allow list.

// The list is built from the files a configuration would name, in certs/, keys/ and logs/;
// then some links are re-pointed, as a reload would find them. outside/ is named by nothing.
class OpenChecked : public ::testing::Test {
 protected:
  void SetUp() override {
    events_ = testing::capture_events();
    root_ = real_path(dir_.path());
    dir_.write("certs/a.pem", "cert-a");
    dir_.write("keys/k.pem", "key-k");
    dir_.write("logs/existing.log", "old\n");
    dir_.write("outside/x.pem", "not yours");
    std::filesystem::create_directories(at("certs/sub"));
    std::filesystem::create_directories(at("logs/sub"));
    dir_.write("certs/beside.pem", "beside");
    dir_.write("certs/sub/deeper.pem", "deeper");
    std::filesystem::create_directories(at("logs/sub"));
    link(at("outside/x.pem"), "certs/link_out");
    link(at("keys/k.pem"), "certs/link_in");
    link("../keys/k.pem", "certs/rel_up");
    link("../keys/k.pem", "certs/rel_in");
    link(at("keys"), "certs/dirlink");
    dir_.write("keys/x.pem", "key-x");
    link("loop", "certs/loop");
    link("../certs/a.pem", "certs/hop");  // a link to a link, both configured
    link("../certs/hop", "keys/hop2");
    link(at("logs/made2.log"), "logs/dangling_out");
    link(at("logs/made.log"), "logs/dangling_in");
    link(at("logs/existing.log"), "logs/to_cert");
    EXPECT_EQ(::mkfifo(at("certs/fifo").c_str(), 0600), 0);
    EXPECT_EQ(::mkfifo(at("logs/fifo").c_str(), 0600), 0);
    // A device node, where the system lets this test make one.
    has_device_ = ::mknod(at("certs/null").c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0;
    allow::Freeze freeze;
    for (const char* file : {"certs/a.pem", "keys/k.pem", "certs/link_in", "certs/rel_up",
                             "certs/rel_in", "certs/dirlink/x.pem", "certs/loop", "keys/hop2",
                             "certs/missing.pem", "certs/sub", "certs/fifo", "certs/null"}) {
      freeze.read_file(at(file));
    }
    for (const char* file :
         {"logs/new.log", "logs/existing.log", "logs/dangling_in", "logs/dangling_out",
          "logs/to_cert", "logs/no/new.log", "logs/sub", "logs/fifo"}) {
      freeze.append_file(at(file));
    }
    allow_ = std::move(freeze).finish();
    // Re-pointed since the list was built.
    relink("../outside/x.pem", "certs/rel_up");
    relink(at("outside"), "certs/dirlink");
    relink(at("outside/created.log"), "logs/dangling_out");
    relink(at("certs/a.pem"), "logs/to_cert");  // a log that now leads to a file only read
  }
  void TearDown() override { log::install(log::Subscriber{}); }

  std::string at(std::string_view relative) const { return root_ + "/" + std::string(relative); }
  void link(const std::string& target, std::string_view name) const {
    EXPECT_EQ(::symlink(target.c_str(), at(name).c_str()), 0) << name;
  }
  void relink(const std::string& target, std::string_view name) const {
    EXPECT_EQ(::unlink(at(name).c_str()), 0) << name;
    link(target, name);
  }
  // The events written since `before` events had been.
  std::vector<std::string> events_since(std::size_t before) const {
    const auto all = events_->events();
    return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
  }

  testing::TempDir dir_{"kiv-broker-open"};
  std::string root_;
  allow::AllowList allow_;
  bool has_device_ = false;
  std::shared_ptr<testing::CapturingWriter> events_;
};

std::string denied_lexically(const std::string& path, std::string_view mode) {
  return fmt::format(
      " WARN kiv_core::broker::server: broker denied a path that is not in the allow-list "
      "path={} mode={}\n",
      path, mode);
}

std::string denied_resolved(const std::string& requested, const std::string& resolved) {
  return fmt::format(
      " WARN kiv_core::broker::server: broker denied a path that resolved outside the "
      "allow-list; a symlink escape was attempted, or a link was re-pointed since the "
      "configuration was last read requested={} resolved={}\n",
      requested, resolved);
}

std::string not_regular(const std::string& path, std::string_view mode) {
  return fmt::format(
      " WARN kiv_core::broker::server: broker refused a path that is not a regular file "
      "path={} mode={}\n",
      path, mode);
}

TEST_F(OpenChecked, AnswersFollowTheAllowListAndWhereLinksLead) {
  struct Case {
    std::string name;
    Mode mode;
    std::string path;
    Status status;
    int os_error = 0;
    std::vector<std::string> events = {};
    std::string content = {};  // what a Read descriptor reads
  };
  const std::string outside = at("outside/x.pem");
  std::vector<Case> cases = {
      {"inside", Mode::Read, at("certs/a.pem"), Status::Success, 0, {}, "cert-a"},
      {"another file", Mode::Read, at("keys/k.pem"), Status::Success, 0, {}, "key-k"},
      {"outside", Mode::Read, outside, Status::Denied, 0, {denied_lexically(outside, "Read")}},
      {"beside",
       Mode::Read,
       at("certs/beside.pem"),
       Status::Denied,
       0,
       {denied_lexically(at("certs/beside.pem"), "Read")}},
      {"deeper",
       Mode::Read,
       at("certs/sub/deeper.pem"),
       Status::Denied,
       0,
       {denied_lexically(at("certs/sub/deeper.pem"), "Read")}},
      {"a new file beside a log",
       Mode::Append,
       at("logs/other.log"),
       Status::Denied,
       0,
       {denied_lexically(at("logs/other.log"), "Append")}},
      // A link from a log into a read file is read, never appended to.
      {"log link to a certificate, read",
       Mode::Read,
       at("logs/to_cert"),
       Status::Denied,
       0,
       {denied_lexically(at("logs/to_cert"), "Read")}},
      {"log link to a certificate, append",
       Mode::Append,
       at("logs/to_cert"),
       Status::Denied,
       0,
       {denied_resolved(at("logs/to_cert"), at("certs/a.pem"))}},
      // The lists are per access: a read file is not appended to.
      {"read file for append",
       Mode::Append,
       at("certs/a.pem"),
       Status::Denied,
       0,
       {denied_lexically(at("certs/a.pem"), "Append")}},
      {"dot-dot",
       Mode::Read,
       at("certs/../outside/x.pem"),
       Status::Denied,
       0,
       {denied_lexically(at("certs/../outside/x.pem"), "Read")}},
      {"relative",
       Mode::Read,
       "certs/a.pem",
       Status::Denied,
       0,
       {denied_lexically("certs/a.pem", "Read")}},
      {"NUL", Mode::Read, at("certs/a.pem") + std::string("\0.x", 3), Status::Malformed},
      // A link the configuration does not name is not followed, wherever it leads.
      {"link out",
       Mode::Read,
       at("certs/link_out"),
       Status::Denied,
       0,
       {denied_lexically(at("certs/link_out"), "Read")}},
      {"link into another directory",
       Mode::Read,
       at("certs/link_in"),
       Status::Success,
       0,
       {},
       "key-k"},
      {"relative link up and out",
       Mode::Read,
       at("certs/rel_up"),
       Status::Denied,
       0,
       {denied_resolved(at("certs/rel_up"), outside)}},
      {"relative link up and in", Mode::Read, at("certs/rel_in"), Status::Success, 0, {}, "key-k"},
      {"two links, both configured", Mode::Read, at("keys/hop2"), Status::Success, 0, {}, "cert-a"},
      // A directory on the way that is a link, re-pointed: a moved certificate directory.
      {"directory link out",
       Mode::Read,
       at("certs/dirlink/x.pem"),
       Status::Denied,
       0,
       {denied_resolved(at("certs/dirlink/x.pem"), outside)}},
      {"missing", Mode::Read, at("certs/missing.pem"), Status::OsError, ENOENT},
      {"missing directory", Mode::Append, at("logs/no/new.log"), Status::OsError, ENOENT},
      {"link loop", Mode::Read, at("certs/loop"), Status::OsError, ELOOP},
      {"directory",
       Mode::Read,
       at("certs/sub"),
       Status::OsError,
       EISDIR,
       {not_regular(at("certs/sub"), "Read")}},
      {"directory for append",
       Mode::Append,
       at("logs/sub"),
       Status::OsError,
       EISDIR,
       {not_regular(at("logs/sub"), "Append")}},
      {"trailing slash", Mode::Read, at("certs/sub/"), Status::OsError, EISDIR},
      // A FIFO is refused without waiting for a peer, whatever the access.
      {"FIFO",
       Mode::Read,
       at("certs/fifo"),
       Status::OsError,
       EINVAL,
       {not_regular(at("certs/fifo"), "Read")}},
      {"FIFO for append",
       Mode::Append,
       at("logs/fifo"),
       Status::OsError,
       EINVAL,
       {not_regular(at("logs/fifo"), "Append")}},
  };
  if (has_device_) {
    cases.push_back({"device",
                     Mode::Read,
                     at("certs/null"),
                     Status::OsError,
                     EINVAL,
                     {not_regular(at("certs/null"), "Read")}});
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = events_->events().size();
    const Broker::Reply reply = open_checked(allow_, c.mode, c.path);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.os_error, c.os_error);
    EXPECT_EQ(events_since(before), c.events);
    EXPECT_EQ(static_cast<bool>(reply.fd), c.status == Status::Success);
    if (!reply.fd) continue;
    // An ordinary descriptor: read-only, blocking, not inherited by what the broker starts.
    const int flags = ::fcntl(reply.fd.get(), F_GETFL);
    EXPECT_EQ(flags & O_ACCMODE, O_RDONLY);
    EXPECT_EQ(flags & O_NONBLOCK, 0);
    EXPECT_EQ(::fcntl(reply.fd.get(), F_GETFD), FD_CLOEXEC);
    const auto content = read_all(reply.fd.get());
    ASSERT_TRUE(content);
    EXPECT_EQ(*content, c.content);
  }
}

TEST_F(OpenChecked, AppendCreatesOrExtendsAFileWriteOnly) {
  const mode_t old_umask = ::umask(027);
  auto created = open_checked(allow_, Mode::Append, at("logs/new.log"));
  auto existing = open_checked(allow_, Mode::Append, at("logs/existing.log"));
  // A dangling link is followed to create its target only when that lies within the list.
  auto through_link = open_checked(allow_, Mode::Append, at("logs/dangling_in"));
  ::umask(old_umask);

  for (const auto* reply : {&created, &existing, &through_link}) {
    ASSERT_EQ(reply->status, Status::Success);
    const int flags = ::fcntl(reply->fd.get(), F_GETFL);
    EXPECT_EQ(flags & O_ACCMODE, O_WRONLY);
    EXPECT_NE(flags & O_APPEND, 0);
    EXPECT_EQ(flags & O_NONBLOCK, 0);
    EXPECT_EQ(::fcntl(reply->fd.get(), F_GETFD), FD_CLOEXEC);
    EXPECT_TRUE(write_all(reply->fd.get(), "new\n"));
  }
  struct stat st {};
  ASSERT_EQ(::stat(at("logs/new.log").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0640u);  // 0644 less the umask
  EXPECT_EQ(slurp(at("logs/new.log")), "new\n");
  EXPECT_EQ(slurp(at("logs/existing.log")), "old\nnew\n");
  EXPECT_EQ(slurp(at("logs/made.log")), "new\n");
  EXPECT_TRUE(events_->events().empty());
}

TEST_F(OpenChecked, AppendThroughADanglingLinkOutsideCreatesNothing) {
  const auto reply = open_checked(allow_, Mode::Append, at("logs/dangling_out"));
  EXPECT_EQ(reply.status, Status::Denied);
  EXPECT_FALSE(reply.fd);
  EXPECT_FALSE(std::filesystem::exists(at("outside/created.log")));
  EXPECT_EQ(events_->events(), std::vector<std::string>{denied_resolved(
                                   at("logs/dangling_out"), at("outside/created.log"))});
}

// ---------------------------------------------------------------------------------------------
// Bind requests.

class BindRequests : public ::testing::Test {
 protected:
  void SetUp() override { events_ = testing::capture_events(); }
  void TearDown() override { log::install(log::Subscriber{}); }
  std::shared_ptr<testing::CapturingWriter> events_;
};

TEST_F(BindRequests, PayloadsThatDoNotParseAreMalformed) {
  Broker broker(bare_setup());
  const std::string_view payloads[] = {
      "127.0.0.1:8080",    "127.0.0.1:8080/",
      "127.0.0.1:8080/+",  "127.0.0.1:8080/++1",
      "127.0.0.1:8080/-1", "127.0.0.1:8080/x",
      "127.0.0.1:8080/1 ", "127.0.0.1:8080/18446744073709551616",
      "localhost:8080/0",  "127.0.0.1/0",
      "[::1]:8080",        "127.0.0.1:80\xff/0",
      "\xc0\xaf:8080/0",
  };
  for (const std::string_view p : payloads) {
    SCOPED_TRACE(p);
    const auto reply = broker.handle_bind(p);
    EXPECT_EQ(reply.status, Status::Malformed);
    EXPECT_FALSE(reply.fd);
  }
  EXPECT_TRUE(broker.listeners().empty());
  EXPECT_TRUE(events_->events().empty());
}

TEST_F(BindRequests, AHeldListenerIsDuplicatedAndANewOneBoundOnce) {
  const testing::Port port;
  auto setup = planning(bare_setup(), {{port.addr(), 0}, {port.addr(), 18446744073709551615u}});
  setup.listeners.push_back(listening(port.addr(), 0));
  const ino_t held = testing::inode_of(setup.listeners[0].fd.get());
  Broker broker(std::move(setup));
  ASSERT_EQ(load(broker).status, Status::Success);

  // The same socket each time, as a descriptor of its own; "+0" is the same key.
  std::vector<Broker::Reply> copies;
  for (const std::string_view key : {"0", "0", "+0", "00"}) {
    SCOPED_TRACE(key);
    copies.push_back(broker.handle_bind(payload(port.addr(), key)));
    const auto& reply = copies.back();
    ASSERT_EQ(reply.status, Status::Success);
    EXPECT_EQ(testing::inode_of(reply.fd.get()), held);
    EXPECT_NE(reply.fd.get(), broker.listeners()[0].fd.get());
    EXPECT_EQ(::fcntl(reply.fd.get(), F_GETFD), FD_CLOEXEC);
  }
  EXPECT_EQ(broker.listeners().size(), 1u);
  EXPECT_TRUE(events_->events().empty());

  // Another key on the same address is a socket of its own, kept and handed out again later.
  const auto bound = broker.handle_bind(payload(port.addr(), "18446744073709551615"));
  ASSERT_EQ(bound.status, Status::Success);
  ASSERT_EQ(broker.listeners().size(), 2u);
  EXPECT_EQ(broker.listeners()[1].key, 18446744073709551615u);
  EXPECT_EQ(broker.listeners()[1].addr, port.addr());
  EXPECT_EQ(testing::inode_of(bound.fd.get()), testing::inode_of(broker.listeners()[1].fd.get()));
  EXPECT_NE(testing::inode_of(bound.fd.get()), held);
  int accepting = 0;
  socklen_t len = sizeof accepting;
  ASSERT_EQ(::getsockopt(bound.fd.get(), SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len), 0);
  EXPECT_EQ(accepting, 1);
  EXPECT_EQ(events_->events(),
            std::vector<std::string>{fmt::format(
                " INFO kiv_core::broker::server: broker bound a listener a reload introduced "
                "addr={} core=18446744073709551615\n",
                port.addr().to_string())});
  const auto again = broker.handle_bind(payload(port.addr(), "18446744073709551615"));
  ASSERT_EQ(again.status, Status::Success);
  EXPECT_EQ(testing::inode_of(again.fd.get()), testing::inode_of(bound.fd.get()));
  EXPECT_EQ(broker.listeners().size(), 2u);
}

TEST_F(BindRequests, AnAddressInUseAnswersTheSystemsError) {
  const testing::Port taken(/*share=*/false);
  Broker broker(planning(bare_setup(), {{taken.addr(), 0}}));
  ASSERT_EQ(load(broker).status, Status::Success);
  const auto reply = broker.handle_bind(payload(taken.addr(), "0"));
  EXPECT_EQ(reply.status, Status::OsError);
  EXPECT_EQ(reply.os_error, EADDRINUSE);
  EXPECT_FALSE(reply.fd);
  EXPECT_TRUE(broker.listeners().empty());
}

TEST_F(BindRequests, TheListenerLimitHoldsButHeldListenersAreStillHandedOut) {
  // 511 entries of one address under keys 0 to 510, sharing one real socket through
  // duplicates: the limit counts entries, and duplicates cost no bind.
  const testing::Port port;
  std::vector<PlanListener> plan;
  for (std::uint64_t key = 0; key <= MAX_LISTENERS; ++key) plan.push_back({port.addr(), key});
  auto setup = planning(bare_setup(), std::move(plan));
  auto first = listening(port.addr(), 0);
  for (std::uint64_t key = 1; key < MAX_LISTENERS - 1; ++key) {
    setup.listeners.push_back(
        {port.addr(), key, UniqueFd(::fcntl(first.fd.get(), F_DUPFD_CLOEXEC, 0))});
    ASSERT_TRUE(setup.listeners.back().fd);
  }
  setup.listeners.insert(setup.listeners.begin(), std::move(first));
  ASSERT_EQ(setup.listeners.size(), MAX_LISTENERS - 1);
  Broker broker(std::move(setup));
  ASSERT_EQ(load(broker).status, Status::Success);

  const auto last = broker.handle_bind(payload(port.addr(), "511"));
  ASSERT_EQ(last.status, Status::Success);
  EXPECT_EQ(broker.listeners().size(), MAX_LISTENERS);

  const auto over = broker.handle_bind(payload(port.addr(), "512"));
  EXPECT_EQ(over.status, Status::OsError);
  EXPECT_EQ(over.os_error, EMFILE);
  EXPECT_FALSE(over.fd);
  EXPECT_EQ(broker.listeners().size(), MAX_LISTENERS);

  EXPECT_EQ(broker.handle_bind(payload(port.addr(), "7")).status, Status::Success);
  EXPECT_EQ(broker.handle_bind(payload(port.addr(), "511")).status, Status::Success);
  EXPECT_EQ(broker.handle_bind(payload(port.addr(), "x")).status, Status::Malformed);
  EXPECT_EQ(broker.listeners().size(), MAX_LISTENERS);
}

TEST_F(BindRequests, OnlyPairsOfAPlanTheBrokerMadeAreAnswered) {
  // Held from the start: (a, 0). The configuration read again names (a, 0), (a, 1), (b, 0).
  const testing::Port a, b;
  const SocketAddr low(*common::IpAddr::parse("127.0.0.1"), 80);
  auto setup = planning(bare_setup(), {{a.addr(), 0}, {a.addr(), 1}, {b.addr(), 0}});
  setup.listeners.push_back(listening(a.addr(), 0));
  const ino_t held = testing::inode_of(setup.listeners[0].fd.get());
  Broker broker(std::move(setup));
  struct Case {
    std::string name;
    SocketAddr addr;
    std::uint64_t key;
    bool before_load;
    bool after_load;
  };
  const Case cases[] = {
      {"held from the start", a.addr(), 0, true, true},
      {"another key of a held address", a.addr(), 1, false, true},
      {"an address only the new plan names", b.addr(), 0, false, true},
      {"a key no plan names", a.addr(), 2, false, false},
      {"the new address under a key no plan names", b.addr(), 1, false, false},
      {"a privileged port no plan names", low, 0, false, false},
  };
  for (const bool loaded : {false, true}) {
    if (loaded) {
      ASSERT_EQ(load(broker).status, Status::Success);
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{}, {}", c.name, loaded ? "after the load" : "before it"));
      const std::size_t held_before = broker.listeners().size();
      const std::size_t events_before = events_->events().size();
      const auto reply = broker.handle_bind(payload(c.addr, std::to_string(c.key)));
      if (loaded ? c.after_load : c.before_load) {
        EXPECT_EQ(reply.status, Status::Success);
        EXPECT_TRUE(reply.fd);
        continue;
      }
      EXPECT_EQ(reply.status, Status::Denied);
      EXPECT_FALSE(reply.fd);
      EXPECT_EQ(broker.listeners().size(), held_before);
      const auto all = events_->events();
      EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(events_before),
                                         all.end()),
                std::vector<std::string>{refused_bind(c.addr, c.key)});
    }
  }
  // The held socket was handed out, never bound again; each new pair was bound once.
  ASSERT_EQ(broker.listeners().size(), 3u);
  EXPECT_EQ(testing::inode_of(broker.listeners()[0].fd.get()), held);
  EXPECT_EQ(broker.listeners()[1].addr, a.addr());
  EXPECT_EQ(broker.listeners()[1].key, 1u);
  EXPECT_EQ(broker.listeners()[2].addr, b.addr());
}

// The serving process may load a configuration the broker could not (a name that resolved for
// one and not the other): its plan is empty, and taking it would release every listener.
TEST_F(BindRequests, APlanTheBrokerCouldNotLoadIsNeverTaken) {
  const testing::Port a;
  auto setup = planning(bare_setup(), LoadedPlan{"", {}, {}, false});
  setup.listeners.push_back(listening(a.addr(), 0));
  Broker broker(std::move(setup));
  ASSERT_EQ(load(broker).status, Status::Success);
  const std::size_t events_before = events_->events().size();
  EXPECT_EQ(settle(broker, true).status, Status::Done);
  auto all = events_->events();
  EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(events_before),
                                     all.end()),
            std::vector<std::string>{
                " WARN kiv_core::broker::server: the serving process runs a configuration the "
                "broker could not load; the broker keeps the plan it had\n"});
  ASSERT_EQ(broker.listeners().size(), 1u);
  EXPECT_EQ(broker.handle_bind(payload(a.addr(), "0")).status, Status::Success);
}

TEST_F(BindRequests, ASettleKeepsWhatTheRemainingPlanNamesAndReleasesTheRest) {
  // Held from the start: (a, 0) and (a, 1). The configuration read again names (a, 0) and
  // (b, 0), and (b, 0) is bound for it before the Settle.
  struct Case {
    std::string name;
    bool taken;
    std::vector<std::pair<int, std::uint64_t>> kept;  // (port: 0 for a, 1 for b; key)
    std::pair<int, std::uint64_t> released;
    std::string took;  // the event of a plan taken, "" for none
  };
  const Case cases[] = {
      {"given up", false, {{0, 0}, {0, 1}}, {1, 0}, ""},
      {"taken",
       true,
       {{0, 0}, {1, 0}},
       {0, 1},
       " INFO kiv_core::broker::server: broker took the plan of the configuration it read again "
       "listeners=2 read_files=0 append_files=0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::Port a, b;
    const SocketAddr addrs[] = {a.addr(), b.addr()};
    auto setup = planning(bare_setup(), {{a.addr(), 0}, {b.addr(), 0}});
    setup.listeners.push_back(listening(a.addr(), 0));
    setup.listeners.push_back(listening(a.addr(), 1));
    Broker broker(std::move(setup));
    ASSERT_EQ(load(broker).status, Status::Success);
    ASSERT_EQ(broker.handle_bind(payload(b.addr(), "0")).status, Status::Success);
    const auto& [port, key] = c.released;
    const auto released_at = std::find_if(
        broker.listeners().begin(), broker.listeners().end(),
        [&](const Broker::Listener& l) { return l.addr == addrs[port] && l.key == key; });
    ASSERT_NE(released_at, broker.listeners().end());
    const int released_fd = released_at->fd.get();

    const std::size_t events_before = events_->events().size();
    EXPECT_EQ(settle(broker, c.taken).status, Status::Done);
    std::vector<std::string> expected;
    if (!c.took.empty()) expected.push_back(c.took);
    expected.push_back(released(addrs[port], key));
    auto all = events_->events();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(events_before),
                                       all.end()),
              expected);

    std::vector<std::pair<SocketAddr, std::uint64_t>> held, kept;
    for (const auto& l : broker.listeners()) held.emplace_back(l.addr, l.key);
    for (const auto& [p, k] : c.kept) kept.emplace_back(addrs[p], k);
    EXPECT_EQ(held, kept);
    // The broker's own copy is closed, not only forgotten.
    EXPECT_EQ(::fcntl(released_fd, F_GETFD), -1);
    for (const auto& [p, k] : c.kept) {
      EXPECT_EQ(broker.handle_bind(payload(addrs[p], std::to_string(k))).status, Status::Success);
    }
    EXPECT_EQ(broker.handle_bind(payload(addrs[port], std::to_string(key))).status, Status::Denied);

    // Nothing is pending any more: another Settle changes nothing.
    const std::size_t events_settled = events_->events().size();
    EXPECT_EQ(settle(broker, true).status, Status::Done);
    EXPECT_EQ(broker.listeners().size(), c.kept.size());
    EXPECT_EQ(events_->events().size(), events_settled);
  }
}

TEST(PlanSwitch, OpensFollowTheCurrentAndThePendingPlan) {
  const auto events = testing::capture_events();
  const testing::TempDir dir("kiv-broker-plans");
  dir.write("old/a.pem", "old cert");
  dir.write("new/b.pem", "new cert");
  const std::string root = real_path(dir.path());
  const std::string old_cert = root + "/old/a.pem";
  const std::string new_cert = root + "/new/b.pem";
  const std::string new_log = root + "/new/b.log";
  allow::Freeze start;
  start.push(allow::Freeze::List::Read, old_cert);
  allow::Freeze next;
  next.push(allow::Freeze::List::Read, new_cert);
  next.push(allow::Freeze::List::Append, new_log);
  auto setup = planning(bare_setup(), LoadedPlan{"", std::move(next).finish(), {}, true});
  setup.allow = std::move(start).finish();
  Broker broker(std::move(setup));

  enum class Step { None, Load, GiveUp, Take };
  struct Case {
    std::string name;
    Step step;
    bool old_cert, new_cert, new_log;
  };
  const Case cases[] = {
      {"at start", Step::None, true, false, false},
      {"loaded", Step::Load, true, true, true},
      {"given up", Step::GiveUp, true, false, false},
      {"loaded again", Step::Load, true, true, true},
      {"taken", Step::Take, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.step == Step::Load) {
      ASSERT_EQ(load(broker).status, Status::Success);
    } else if (c.step != Step::None) {
      ASSERT_EQ(settle(broker, c.step == Step::Take).status, Status::Done);
    }
    const auto expect = [](bool granted) { return granted ? Status::Success : Status::Denied; };
    EXPECT_EQ(broker.handle_open(Mode::Read, old_cert).status, expect(c.old_cert));
    EXPECT_EQ(broker.handle_open(Mode::Read, new_cert).status, expect(c.new_cert));
    EXPECT_EQ(broker.handle_open(Mode::Append, new_log).status, expect(c.new_log));
    // A file only read is never appended to, whichever plan names it.
    EXPECT_EQ(broker.handle_open(Mode::Append, new_cert).status, Status::Denied);
  }
  log::install(log::Subscriber{});
}

// ---------------------------------------------------------------------------------------------
// One message of the channel.

class ServeOne : public ::testing::Test {
 protected:
  void SetUp() override {
    events_ = testing::capture_events();
    dir_.write("certs/a.pem", "cert-a");
    allow::Freeze freeze;
    freeze.read_file(real_path(dir_.file("certs")) + "/a.pem");
    auto setup = bare_setup();
    setup.allow = std::move(freeze).finish();
    broker_.emplace(std::move(setup));
    auto ends = sock::pair();
    ASSERT_TRUE(ends);
    broker_end_ = std::move(ends->first);
    serving_end_ = std::move(ends->second);
  }
  void TearDown() override { log::install(log::Subscriber{}); }

  // Sends `bytes` from the serving side, lets the broker handle one message, and returns the
  // reply the serving side received.
  proto::Reply exchange(std::string_view bytes) {
    EXPECT_TRUE(sock::send(serving_end_.get(), bytes));
    broker_->serve_one(broker_end_.get());
    std::array<char, 64> buffer{};
    auto got = sock::recv_until(serving_end_.get(), buffer, std::chrono::steady_clock::now() + 2s);
    if (!got || !*got) {
      ADD_FAILURE() << "no reply";
      return {};
    }
    return proto::decode_response(std::string_view(buffer.data(), (*got)->size),
                                  std::move((*got)->fd));
  }

  static std::string frame(proto::Verb verb, Mode mode = Mode::Read, std::string_view p = {}) {
    const auto encoded = proto::encode({verb, mode, p});
    EXPECT_TRUE(encoded);
    return std::string(encoded->view());
  }

  bool reply_waiting() const {
    pollfd pfd{serving_end_.get(), POLLIN, 0};
    return ::poll(&pfd, 1, 0) == 1;
  }

  testing::TempDir dir_{"kiv-broker-serve"};
  std::optional<Broker> broker_;
  UniqueFd broker_end_, serving_end_;
  std::shared_ptr<testing::CapturingWriter> events_;
};

TEST_F(ServeOne, EachMessageGetsItsReply) {
  const std::string path = real_path(dir_.file("certs")) + "/a.pem";
  const std::string long_path = "/" + std::string(proto::MAX_PAYLOAD_BYTES - 1, 'a');
  struct Case {
    std::string name;
    std::string bytes;
    proto::Reply::Kind kind;
    std::string event;  // "" for none
  };
  const Case cases[] = {
      {"ping", frame(proto::Verb::Ping), proto::Reply::Kind::Done, ""},
      {"open", frame(proto::Verb::Open, Mode::Read, path), proto::Reply::Kind::Descriptor, ""},
      // The largest message there is still fits the buffer.
      {"largest", frame(proto::Verb::Open, Mode::Read, long_path), proto::Reply::Kind::Denied,
       denied_lexically(long_path, "Read")},
      {"one byte too many", std::string(proto::MAX_REQUEST_BYTES + 1, '\x04'),
       proto::Reply::Kind::Malformed,
       " WARN kiv_core::broker::server: broker dropped an unreadable message err=broker message "
       "exceeded the receive buffer\n"},
      {"short", std::string("\x04", 1), proto::Reply::Kind::Malformed,
       " WARN kiv_core::broker::server: broker refused a malformed message m=TooShort\n"},
      {"unknown verb", std::string("\x09\x00\x00\x00", 4), proto::Reply::Kind::Malformed,
       " WARN kiv_core::broker::server: broker refused a malformed message m=UnknownVerb(9)\n"},
      {"unknown mode", std::string("\x01\x02\x01\x00/", 5), proto::Reply::Kind::Malformed,
       " WARN kiv_core::broker::server: broker refused a malformed message m=UnknownMode(2)\n"},
      {"length", std::string("\x04\x00\x02\x00x", 5), proto::Reply::Kind::Malformed,
       " WARN kiv_core::broker::server: broker refused a malformed message m=LengthMismatch\n"},
      {"ping with a mode", std::string("\x04\x01\x00\x00", 4), proto::Reply::Kind::Malformed,
       " WARN kiv_core::broker::server: broker refused a malformed message m=BadArgument\n"},
      // Without a load hook the broker cannot read the configuration.
      {"load without a hook", frame(proto::Verb::Load), proto::Reply::Kind::Malformed, ""},
      {"settle taken with nothing pending", std::string("\x06\x01\x00\x00", 4),
       proto::Reply::Kind::Done, ""},
      {"settle given up with nothing pending", std::string("\x06\x00\x00\x00", 4),
       proto::Reply::Kind::Done, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = events_->events().size();
    auto reply = exchange(c.bytes);
    EXPECT_EQ(reply.kind, c.kind);
    const auto all = events_->events();
    const std::vector<std::string> expected =
        c.event.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.event};
    EXPECT_EQ(
        std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
        expected);
    if (c.kind == proto::Reply::Kind::Descriptor) {
      ASSERT_TRUE(reply.fd);
      EXPECT_EQ(read_all(reply.fd.get()).value_or(""), "cert-a");
    }
  }
}

TEST_F(ServeOne, ALoadHandsOverTheRecordInASealedMemoryFile) {
  // Every byte value, NUL included, and more than one page.
  std::string record;
  for (std::size_t i = 0; i < 70'000; ++i) record += static_cast<char>(i * 7 % 256);
  auto setup = planning(bare_setup(), LoadedPlan{record, {}, {}, true});
  broker_.emplace(std::move(setup));
  // A second Load before any Settle is answered the same way.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto reply = exchange(frame(proto::Verb::Load));
    ASSERT_EQ(reply.kind, proto::Reply::Kind::Descriptor);
    ASSERT_TRUE(reply.fd);
    EXPECT_EQ(::fcntl(reply.fd.get(), F_GETFD), FD_CLOEXEC);
    EXPECT_EQ(::lseek(reply.fd.get(), 0, SEEK_CUR), 0);
    EXPECT_EQ(read_all(reply.fd.get()).value_or("(unreadable)"), record);
    const int seals = ::fcntl(reply.fd.get(), F_GET_SEALS);
    const int wanted = F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK;
    EXPECT_EQ(seals & wanted, wanted);
    EXPECT_LT(::write(reply.fd.get(), "x", 1), 0);
  }
  EXPECT_TRUE(events_->events().empty());
}

TEST_F(ServeOne, ADescriptorSentAlongIsClosed) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd read_end(fds[0]);
  const UniqueFd write_end(fds[1]);
  ASSERT_TRUE(sock::send(serving_end_.get(), frame(proto::Verb::Ping), read_end.get()));
  read_end.reset();
  // Only the copy in flight is left.
  EXPECT_FALSE(reader_gone(write_end.get()));
  broker_->serve_one(broker_end_.get());
  EXPECT_TRUE(reader_gone(write_end.get()));
  std::array<char, 64> buffer{};
  auto got = sock::recv_until(serving_end_.get(), buffer, std::chrono::steady_clock::now() + 2s);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(
      proto::decode_response(std::string_view(buffer.data(), (*got)->size), std::move((*got)->fd))
          .kind,
      proto::Reply::Kind::Done);
}

TEST_F(ServeOne, NothingToReadAndTheEndOfTheChannelGetNoReply) {
  // Nothing waiting on a non-blocking channel: no reply, nothing logged.
  ASSERT_EQ(::fcntl(broker_end_.get(), F_SETFL, O_NONBLOCK), 0);
  broker_->serve_one(broker_end_.get());
  EXPECT_FALSE(reply_waiting());
  // The end of the channel: a reply attempt would fail and be logged.
  serving_end_.reset();
  broker_->serve_one(broker_end_.get());
  EXPECT_TRUE(events_->events().empty());
}

// ---------------------------------------------------------------------------------------------
// Starting processes.

TEST(SpawnSpec, NulBytesAreRefused) {
  struct Case {
    std::string exe;
    std::vector<std::string> argv;
    std::string message;
  };
  const Case cases[] = {
      {std::string("/bin/s\0h", 8), {"sh"}, "executable path contains a NUL"},
      {"/bin/sh", {"sh", std::string("-\0c", 3)}, "argument contains a NUL"},
      {"/bin/sh", {std::string("s\0h", 3)}, "argument contains a NUL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const auto spec = SpawnSpec::make(c.exe, c.argv);
    ASSERT_FALSE(spec);
    EXPECT_EQ(spec.error().message(), c.message);
    EXPECT_EQ(spec.error().kind(), IoErrorKind::Other);
  }
}

TEST(SpawnSpec, TheEnvironmentIsCopiedEditedAndHandedOn) {
  const testing::TempDir dir("kiv-broker-env");
  ASSERT_EQ(::setenv("KIV_TEST_COPIED", "from-here", 1), 0);
  ASSERT_EQ(::setenv("KIV_TEST_REMOVED", "from-here", 1), 0);
  const std::vector<std::string> argv = {"sh", "-c", "env > \"$1\"", "sh", dir.file("env")};
  auto spec = SpawnSpec::make("/bin/sh", argv);
  ::unsetenv("KIV_TEST_COPIED");
  ::unsetenv("KIV_TEST_REMOVED");
  ASSERT_TRUE(spec);
  const auto entries_of = [&](std::string_view name) {
    std::vector<std::string> values;
    for (const auto& [n, v] : spec->env()) {
      if (n == name) values.push_back(v);
    }
    return values;
  };
  EXPECT_EQ(entries_of("KIV_TEST_COPIED"), std::vector<std::string>{"from-here"});

  spec->set_env("KIV_TEST_SET", "1");
  spec->set_env("KIV_TEST_SET", "2");
  spec->set_env("KIV_TEST_REMOVED", "");
  spec->set_env("KIV_TEST_NUL", std::string_view("a\0b", 3));
  EXPECT_EQ(entries_of("KIV_TEST_SET"), std::vector<std::string>{"2"});
  EXPECT_TRUE(entries_of("KIV_TEST_REMOVED").empty());
  EXPECT_EQ(spec->env().back().first, "KIV_TEST_NUL");

  const auto pid = spec->fork_exec(false);
  ASSERT_TRUE(pid);
  EXPECT_EQ(wait_code(*pid), 0);
  const std::string env = "\n" + slurp(dir.file("env"));
  EXPECT_EQ(count_of(env, "\nKIV_TEST_COPIED=from-here\n"), 1u);
  EXPECT_EQ(count_of(env, "\nKIV_TEST_SET=2\n"), 1u);
  EXPECT_EQ(count_of(env, "\nKIV_TEST_SET="), 1u);
  EXPECT_EQ(count_of(env, "KIV_TEST_REMOVED"), 0u);
  // An entry that would be cut at its NUL is left out rather than passed on cut.
  EXPECT_EQ(count_of(env, "KIV_TEST_NUL"), 0u);
}

TEST(SpawnSpec, DescriptorsArePlacedFromThreeEvenWhenTheyAlreadySitThere) {
  const testing::TempDir dir("kiv-broker-fds");
  const std::string expected = dir.file("expected");
  const std::string seen = dir.file("seen");
  // The numbers must be chosen freely, so the spawning happens in a child of the test.
  const int code = in_child([&] {
    ::close_range(3, ~0U, 0);
    int pipes[3][2];
    for (auto& p : pipes) {
      if (::pipe2(p, O_CLOEXEC) != 0) return 20;
    }
    int high[3];
    for (int i = 0; i < 3; ++i) high[i] = ::fcntl(pipes[i][0], F_DUPFD_CLOEXEC, 20);
    ::close_range(3, 19, 0);
    // The channel at 7, the listeners at 3 and 4: both targets of the hand-over are taken.
    const int placed[3] = {7, 3, 4};
    std::string want;
    for (int i = 0; i < 3; ++i) {
      if (::dup3(high[i], placed[i], O_CLOEXEC) != placed[i]) return 21;
      want += fmt::format("{} {}\n", 3 + i, link_of(fmt::format("/proc/self/fd/{}", placed[i])));
      ::close(high[i]);
    }
    want += "6 -\n7 -\n8 -\n";
    std::ofstream(expected) << want;
    const std::vector<std::string> argv = {
        "sh", "-c",
        "for f in 3 4 5 6 7 8; do printf '%s ' $f; readlink /proc/$$/fd/$f || echo -; done "
        "> \"$1\"",
        "sh", seen};
    auto spec = SpawnSpec::make("/bin/sh", argv);
    if (!spec) return 22;
    for (const int fd : placed) spec->pass_fd(fd);
    const auto pid = spec->fork_exec(false);
    return pid ? wait_code(*pid) : 23;
  });
  ASSERT_EQ(code, 0);
  EXPECT_EQ(slurp(seen), slurp(expected));
  EXPECT_NE(slurp(expected).find("3 pipe:["), std::string::npos);
}

TEST(SpawnSpec, TheMostListenersArePlacedUnderACommonDescriptorLimit) {
  // A broker at its listener limit under `ulimit -n 1024`: the channel and 512 listeners, all
  // open in the parent as well, where moving them takes about twice as many numbers.
  constexpr int COUNT = 1 + static_cast<int>(MAX_LISTENERS);
  constexpr rlim_t SOFT = 1024;
  rlimit limits{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limits), 0);
  if (limits.rlim_max != RLIM_INFINITY && limits.rlim_max < 2 * SOFT) {
    GTEST_SKIP() << "the hard descriptor limit here is " << limits.rlim_max;
  }
  const testing::TempDir dir("kiv-broker-limit");
  const std::string expected = dir.file("expected");
  const std::string seen = dir.file("seen");
  const int code = in_child([&] {
    ::close_range(3, ~0U, 0);
    const rlimit soft{SOFT, limits.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &soft) != 0) return 20;
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0) return 21;
    std::vector<int> passed = {socket};
    while (passed.size() < static_cast<std::size_t>(COUNT)) {
      passed.push_back(::fcntl(socket, F_DUPFD_CLOEXEC, 0));
      if (passed.back() < 0) return 22;
    }
    const std::string link = link_of(fmt::format("/proc/self/fd/{}", socket));
    std::ofstream(expected) << fmt::format("3 {0}\n{1} {0}\n{2} -\nlimit {3}\n", link, 2 + COUNT,
                                           3 + COUNT, SOFT);
    const std::vector<std::string> argv = {
        "sh", "-c",
        fmt::format("for f in 3 {} {}; do printf '%s ' $f; readlink /proc/$$/fd/$f || echo -; "
                    "done > \"$1\"; echo \"limit $(ulimit -n)\" >> \"$1\"",
                    2 + COUNT, 3 + COUNT),
        "sh", seen};
    auto spec = SpawnSpec::make("/bin/sh", argv);
    if (!spec) return 23;
    for (const int fd : passed) spec->pass_fd(fd);
    const auto pid = spec->fork_exec(false);
    return pid ? wait_code(*pid) : 24;
  });
  ASSERT_EQ(code, 0);
  // Every one placed, and the new program under the limit it was started with.
  EXPECT_EQ(slurp(seen), slurp(expected));
  EXPECT_NE(slurp(expected).find("3 socket:["), std::string::npos);
}

TEST(SpawnSpec, ADescriptorLeftOpenAcrossExecIsNotHandedOn) {
  const testing::TempDir dir("kiv-broker-stray");
  const std::string seen = dir.file("seen");
  const int code = in_child([&] {
    ::close_range(3, ~0U, 0);
    // What a wrapper leaves behind: a lock file without close-on-exec, above and between the
    // numbers handed over.
    const int lock = ::open(dir.file("lock").c_str(), O_RDWR | O_CREAT, 0600);
    if (lock < 0 || ::dup2(lock, 4) != 4 || ::dup2(lock, 30) != 30) return 20;
    ::close(lock);
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return 21;
    const std::vector<std::string> argv = {
        "sh", "-c",
        "for f in 3 4 30; do printf '%s ' $f; readlink /proc/$$/fd/$f >/dev/null && echo open "
        "|| echo -; done > \"$1\"",
        "sh", seen};
    auto spec = SpawnSpec::make("/bin/sh", argv);
    if (!spec) return 22;
    spec->pass_fd(p[0]);
    const auto pid = spec->fork_exec(false);
    return pid ? wait_code(*pid) : 23;
  });
  ASSERT_EQ(code, 0);
  EXPECT_EQ(slurp(seen), "3 open\n4 -\n30 -\n");
}

TEST(SpawnSpec, TheNewProgramStartsWithNoSignalBlockedOrIgnored) {
  const testing::TempDir dir("kiv-broker-signals");
  const std::string status = dir.file("status");
  const int code = in_child([&] {
    // What the broker does to itself.
    sigset_t set;
    ::sigemptyset(&set);
    for (const int signo : {SIGHUP, SIGTERM, SIGCHLD, SIGUSR2}) ::sigaddset(&set, signo);
    ::sigprocmask(SIG_BLOCK, &set, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    const int out = ::open(status.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0 || ::dup2(out, 1) != 1) return 20;
    const std::vector<std::string> argv = {"cat", "/proc/self/status"};
    auto spec = SpawnSpec::make("/bin/cat", argv);
    if (!spec) return 21;
    const auto pid = spec->fork_exec(true);
    return pid ? wait_code(*pid) : 22;
  });
  ASSERT_EQ(code, 0);
  const std::string text = slurp(status);
  EXPECT_NE(text.find("\nSigBlk:\t0000000000000000\n"), std::string::npos) << text;
  const auto ignored = text.find("\nSigIgn:\t");
  ASSERT_NE(ignored, std::string::npos);
  const auto mask = std::stoull(text.substr(ignored + 9, 16), nullptr, 16);
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u);
}

TEST(SpawnSpec, AProgramThatCannotBeExecutedEndsWith127) {
  const testing::TempDir dir("kiv-broker-exec");
  const std::string plain = dir.write("plain", "#!/bin/sh\nexit 0\n");  // not executable
  for (const std::string& exe : {std::string("/nonexistent/kiv-broker-test"), plain, dir.path()}) {
    SCOPED_TRACE(exe);
    const std::vector<std::string> argv = {"x"};
    auto spec = SpawnSpec::make(exe, argv);
    ASSERT_TRUE(spec);
    const auto pid = spec->fork_exec(false);
    ASSERT_TRUE(pid);
    EXPECT_EQ(wait_code(*pid), 127);
  }
}

// ---------------------------------------------------------------------------------------------
// The main loop, in a child process of the test: it blocks signals and reads them from a
// descriptor, which the test program must not do to itself.

// A child of the test running `body`. Its standard output and error, which the processes it
// starts inherit and where its events are written, reach the test in order on one pipe.
class Forked {
 public:
  template <class Body>
  explicit Forked(Body body) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    out_.reset(fds[0]);
    UniqueFd write_end(fds[1]);
    pid_ = ::fork();
    if (pid_ == 0) {
      out_.reset();
      ::dup2(write_end.get(), 1);
      ::dup2(write_end.get(), 2);
      // Whatever the test program holds open stays out of the processes the child starts.
      ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
      log::Subscriber subscriber;
      subscriber.filter = log::Filter::at(log::Level::Trace);
      subscriber.writer = log::stdout_writer();
      log::install(std::move(subscriber));
      ::_exit(body());
    }
    ::fcntl(out_.get(), F_SETFL, O_NONBLOCK);
  }
  Forked(const Forked&) = delete;
  Forked& operator=(const Forked&) = delete;
  ~Forked() {
    if (!code_ && pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait_code(pid_);
    }
  }

  pid_t pid() const { return pid_; }
  void signal(int signo) const { ::kill(pid_, signo); }
  const std::string& output() const { return text_; }

  // Whether the output holds `needle` `count` times by `timeout`.
  bool wait_for(std::string_view needle, std::size_t count = 1,
                std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (count_of(text_, needle) >= count) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        drain(0);  // what has arrived by now still counts
        return count_of(text_, needle) >= count;
      }
      drain(static_cast<int>(left.count()));
    }
  }

  // The child's exit code once it has ended, or nothing by `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!code_) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      drain(10);
    }
    drain(0);
    return code_;
  }

 private:
  void drain(int timeout_ms) {
    pollfd pfd{out_.get(), POLLIN, 0};
    if (::poll(&pfd, 1, timeout_ms) <= 0) return;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(out_.get(), buffer, sizeof buffer)) > 0) {
      text_.append(buffer, static_cast<std::size_t>(n));
    }
    // At its end the pipe stays readable; a short pause keeps the waits from spinning.
    if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(std::min(timeout_ms, 10)));
  }

  UniqueFd out_;
  pid_t pid_ = -1;
  std::string text_;
  std::optional<int> code_;
};

// A broker's main loop in a child of the test.
struct LoopChild : Forked {
  template <class Prepare>
  LoopChild(Broker::Setup setup, Prepare prepare)
      : Forked([setup = std::make_shared<Broker::Setup>(std::move(setup)), prepare] {
          prepare();
          Broker broker(std::move(*setup));
          return broker.main_loop();
        }) {}
  explicit LoopChild(Broker::Setup setup) : LoopChild(std::move(setup), [] {}) {}
};

// A Ping frame as printf(1) writes it: what a serving process sends first, once it has taken
// over its signals.
constexpr std::string_view SHELL_PING = R"(printf '\004\000\000\000')";

// A serving process run by /bin/sh: it reports its start and every signal it gets, and stops
// on SIGTERM; on SIGQUIT it does `on_quit` after reporting it. It pings the broker once its
// traps are set, as the real one does once its signals are blocked.
Broker::Setup shell_setup(std::string_view before, std::string_view on_quit = "kill $s; exit 0",
                          std::vector<std::string> args = {}) {
  std::string script = fmt::format(
      "{}\n"
      "sleep 10 </dev/null >/dev/null 2>&1 3>&- &\n"
      "s=$!\n"
      "trap 'echo \"got-hup $$\"' HUP\n"
      "trap 'echo \"got-usr1 $$\"' USR1\n"
      "trap 'echo \"got-quit $$\"; {}' QUIT\n"
      "trap 'echo \"got-term $$\"; kill $s; exit 0' TERM\n"
      "{{ {} >&3; }} 2>/dev/null\n"
      "echo \"ready $$\"\n"
      "while kill -0 $s 2>/dev/null; do wait $s; done\n",
      before, on_quit, SHELL_PING);
  std::vector<std::string> argv = {"sh", "-c", std::move(script), "sh"};
  argv.insert(argv.end(), args.begin(), args.end());
  return program("/bin/sh", std::move(argv));
}

// The numbers that follow `prefix` in `text`, in order.
std::vector<long> numbers_after(std::string_view text, std::string_view prefix) {
  std::vector<long> numbers;
  for (auto at = text.find(prefix); at != std::string_view::npos; at = text.find(prefix, at + 1)) {
    numbers.push_back(std::atol(text.data() + at + prefix.size()));
  }
  return numbers;
}

pid_t nth_ready(std::string_view text, std::size_t index) {
  const auto pids = numbers_after(text, "ready ");
  return index < pids.size() ? static_cast<pid_t>(pids[index]) : -1;
}

// The state letter of process `pid` in /proc, or '-' once it is gone.
char state_of(pid_t pid) {
  const std::string stat = slurp(fmt::format("/proc/{}/stat", pid));
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '-' : stat[close + 2];
}

bool wait_state(pid_t pid, std::string_view states) {
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (states.find(state_of(pid)) == std::string_view::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

constexpr std::string_view STARTED = "serving process started";
constexpr std::string_view DIED = "serving process died; respawning";

TEST(BrokerLoop, StopSignalsAreForwardedAndEndTheLoopOnceTheChildIsGone) {
  struct Case {
    int signo;
    std::string seen;   // what the serving process got
    std::string event;  // the broker's event
  };
  const Case cases[] = {
      {SIGTERM, "got-term",
       "shutting down; the serving process is being told to stop signal=15 graceful=false"},
      {SIGQUIT, "got-quit",
       "shutting down; the serving process is being told to stop signal=3 graceful=true"},
      {SIGINT, "got-quit",
       "shutting down; the serving process is being told to stop signal=2 graceful=true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seen);
    LoopChild broker(shell_setup(""));
    ASSERT_TRUE(broker.wait_for("ready ")) << broker.output();
    const pid_t child = nth_ready(broker.output(), 0);
    broker.signal(c.signo);
    EXPECT_EQ(broker.wait_exit(), 0) << broker.output();
    EXPECT_NE(broker.output().find(fmt::format("{} {}", c.seen, child)), std::string::npos)
        << broker.output();
    EXPECT_NE(broker.output().find(c.event), std::string::npos) << broker.output();
    EXPECT_NE(broker.output().find(fmt::format("serving process exited pid={}", child)),
              std::string::npos)
        << broker.output();
    EXPECT_EQ(count_of(broker.output(), STARTED), 1u);
  }
}

TEST(BrokerLoop, QuickDeathsEndTheBrokerWithAFailure) {
  struct Case {
    std::string name;
    std::string exe;
    std::vector<std::string> argv;
    std::string status;  // the raw wait status of each death
  };
  const Case cases[] = {
      {"exits at once", "/bin/sh", {"sh", "-c", "exit 3"}, "status=768"},
      {"cannot be executed", "/nonexistent/kiv-broker-test", {"x"}, "status=32512"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopChild broker(program(c.exe, c.argv));
    EXPECT_EQ(broker.wait_exit(), 1) << broker.output();
    const std::string& out = broker.output();
    EXPECT_EQ(count_of(out, STARTED), 10u) << out;
    EXPECT_EQ(count_of(out, DIED), 9u) << out;
    EXPECT_EQ(count_of(out, c.status), 9u) << out;
    EXPECT_NE(out.find("ERROR kiv_core::broker::server: the serving process keeps dying within "
                       "10s of starting; giving up so a process manager sees a failure instead "
                       "of a spin deaths=10\n"),
              std::string::npos)
        << out;
    // The backoff doubles up to its limit.
    EXPECT_EQ(numbers_after(out, "backoff_ms="),
              (std::vector<long>{5, 10, 20, 20, 20, 20, 20, 20, 20}));
  }
}

TEST(BrokerLoop, ALongLifeResetsTheCountAndTheBackoff) {
  // Each run counts itself in a file; the third lives past `quick`, the others die at once.
  const testing::TempDir dir("kiv-broker-long");
  const std::string script =
      "n=$(($(cat \"$1\" 2>/dev/null || echo 0) + 1)); echo $n > \"$1\"; echo \"run $n\"; "
      "if [ $n = 3 ]; then sleep 0.5; fi; exit 1";
  LoopChild broker(
      program("/bin/sh", {"sh", "-c", script, "sh", dir.file("count")},
              {.first_backoff = 5ms, .max_backoff = 40ms, .quick = 400ms, .quick_death_limit = 3}));
  EXPECT_EQ(broker.wait_exit(), 1) << broker.output();
  const std::string& out = broker.output();
  // Without the reset the third quick death, run 4, would have ended it.
  EXPECT_EQ(count_of(out, STARTED), 6u) << out;
  EXPECT_EQ(numbers_after(out, "backoff_ms="), (std::vector<long>{5, 10, 5, 10, 20})) << out;
  EXPECT_NE(out.find("deaths=3\n"), std::string::npos) << out;
}

TEST(BrokerLoop, WinchDrainsAndHupStartsServingAgain) {
  // On SIGQUIT the serving process reports and stays, as a draining one does for a while.
  LoopChild broker(shell_setup("", ":"));
  ASSERT_TRUE(broker.wait_for("ready ")) << broker.output();
  const pid_t first = nth_ready(broker.output(), 0);

  broker.signal(SIGUSR1);
  ASSERT_TRUE(broker.wait_for(fmt::format("got-usr1 {}", first))) << broker.output();
  broker.signal(SIGWINCH);
  ASSERT_TRUE(broker.wait_for(fmt::format("got-quit {}", first))) << broker.output();
  EXPECT_NE(broker.output().find("SIGWINCH: draining the serving process; this master stays, so "
                                 "QUIT retires it and HUP brings it back"),
            std::string::npos);
  // While it drains, SIGHUP is the draining process's.
  broker.signal(SIGHUP);
  ASSERT_TRUE(broker.wait_for(fmt::format("got-hup {}", first))) << broker.output();
  ::kill(first, SIGTERM);
  ASSERT_TRUE(broker.wait_for(fmt::format("serving process exited pid={}", first)))
      << broker.output();
  EXPECT_EQ(count_of(broker.output(), STARTED), 1u);
  EXPECT_EQ(count_of(broker.output(), DIED), 0u);

  // Drained: SIGHUP starts a serving process again.
  broker.signal(SIGHUP);
  ASSERT_TRUE(broker.wait_for("ready ", 2)) << broker.output();
  EXPECT_NE(broker.output().find("SIGHUP after a drain: starting the serving process again"),
            std::string::npos);
  const pid_t second = nth_ready(broker.output(), 1);

  // Drained once more, a stop ends the loop at once.
  broker.signal(SIGWINCH);
  ASSERT_TRUE(broker.wait_for(fmt::format("got-quit {}", second))) << broker.output();
  ::kill(second, SIGTERM);
  ASSERT_TRUE(broker.wait_for(fmt::format("serving process exited pid={}", second)))
      << broker.output();
  broker.signal(SIGTERM);
  EXPECT_EQ(broker.wait_exit(), 0) << broker.output();
  EXPECT_EQ(count_of(broker.output(), STARTED), 2u);
}

TEST(BrokerLoop, AReloadOrReopenWaitsUntilTheServingProcessIsReady) {
  // Until the release file appears the serving process runs with every signal at its default,
  // as a real one does between its exec and blocking its signals; then it sets its traps and
  // pings.
  const testing::TempDir dir("kiv-broker-ready");
  const std::string release = dir.file("release");
  const std::string script = fmt::format(
      "echo \"waiting $$\"\n"
      "while [ ! -e \"$1\" ]; do sleep 0.01; done\n"
      "trap 'echo \"got-hup $$\"' HUP\n"
      "trap 'echo \"got-usr1 $$\"' USR1\n"
      "trap 'echo \"got-term $$\"; exit 0' TERM\n"
      // Said before the ping goes: a trap may run as soon as it has gone.
      "echo \"pinging $$\"\n"
      "{} >&3\n"
      "while :; do sleep 0.01; done\n",
      SHELL_PING);
  LoopChild broker(program("/bin/sh", {"sh", "-c", script, "sh", release}));
  ASSERT_TRUE(broker.wait_for("waiting ")) << broker.output();
  const pid_t child = static_cast<pid_t>(numbers_after(broker.output(), "waiting ")[0]);
  broker.signal(SIGHUP);
  broker.signal(SIGUSR1);
  // Time for the broker to have acted on them; a signal sent now would end the process.
  EXPECT_FALSE(broker.wait_for(DIED, 1, 300ms)) << broker.output();
  std::ofstream(release) << "";
  ASSERT_TRUE(broker.wait_for(fmt::format("got-hup {}", child))) << broker.output();
  ASSERT_TRUE(broker.wait_for(fmt::format("got-usr1 {}", child))) << broker.output();
  // Only after the ping.
  EXPECT_LT(broker.output().find(fmt::format("pinging {}", child)),
            broker.output().find(fmt::format("got-hup {}", child)));
  broker.signal(SIGHUP);
  ASSERT_TRUE(broker.wait_for(fmt::format("got-hup {}", child), 2)) << broker.output();
  broker.signal(SIGTERM);
  EXPECT_EQ(broker.wait_exit(), 0) << broker.output();
  EXPECT_EQ(count_of(broker.output(), "got-hup "), 2u) << broker.output();
  EXPECT_EQ(count_of(broker.output(), "got-usr1 "), 1u) << broker.output();
  EXPECT_EQ(count_of(broker.output(), STARTED), 1u) << broker.output();
  EXPECT_EQ(count_of(broker.output(), DIED), 0u) << broker.output();

  // A stop is not held back: it ends a process that is not ready yet.
  std::filesystem::remove(release);
  LoopChild stopped(program("/bin/sh", {"sh", "-c", script, "sh", release}));
  ASSERT_TRUE(stopped.wait_for("waiting ")) << stopped.output();
  stopped.signal(SIGTERM);
  EXPECT_EQ(stopped.wait_exit(), 0) << stopped.output();
  EXPECT_EQ(count_of(stopped.output(), "pinging "), 0u) << stopped.output();
}

TEST(BrokerLoop, HupDuringAPendingRespawnStartsExactlyOneProcess) {
  // The first run dies at once; the respawn after it would come 400 ms later.
  const testing::TempDir dir("kiv-broker-pending");
  auto setup = shell_setup(
      "n=$(($(cat \"$1\" 2>/dev/null || echo 0) + 1)); echo $n > \"$1\"; echo \"run $n\"; "
      "[ $n = 1 ] && exit 1",
      "kill $s; exit 0", {dir.file("count")});
  setup.policy = {
      .first_backoff = 400ms, .max_backoff = 400ms, .quick = 10s, .quick_death_limit = 10};
  LoopChild broker(std::move(setup));
  ASSERT_TRUE(broker.wait_for(DIED)) << broker.output();
  const auto died_at = std::chrono::steady_clock::now();
  broker.signal(SIGHUP);
  ASSERT_TRUE(broker.wait_for("ready ")) << broker.output();
  // The signal started it, not the respawn: what the broker says of the start comes before the
  // process's own line (a loaded machine may take longer than the backoff to run a shell, so the
  // time it took proves nothing).
  const std::string out = broker.output();
  const std::size_t by_signal = out.find("starting the serving process again");
  ASSERT_NE(by_signal, std::string::npos) << out;
  EXPECT_LT(by_signal, out.find("run 2")) << out;
  // Past the cancelled deadline, still one serving process.
  const auto until_past_deadline = std::max<std::chrono::milliseconds>(
      std::chrono::duration_cast<std::chrono::milliseconds>(died_at + 600ms -
                                                            std::chrono::steady_clock::now()),
      300ms);
  EXPECT_FALSE(broker.wait_for("run 3", 1, until_past_deadline)) << broker.output();
  EXPECT_EQ(count_of(broker.output(), STARTED), 2u) << broker.output();
  broker.signal(SIGTERM);
  EXPECT_EQ(broker.wait_exit(), 0) << broker.output();
  EXPECT_EQ(count_of(broker.output(), "got-term "), 1u);
}

TEST(BrokerLoop, AClosedChannelIsNotPolledAgain) {
  // The serving process closes its end of the channel and goes on running.
  LoopChild broker(shell_setup("exec 3>&-"));
  ASSERT_TRUE(broker.wait_for("ready ")) << broker.output();
  const auto cpu_ticks = [&] {
    std::istringstream stat(slurp(fmt::format("/proc/{}/stat", broker.pid())));
    std::string field;
    long ticks = 0;
    for (int i = 1; i <= 15 && stat >> field; ++i) {
      if (i == 14 || i == 15) ticks += std::stol(field);  // utime, stime
    }
    return ticks;
  };
  const long before = cpu_ticks();
  std::this_thread::sleep_for(300ms);
  // A loop that kept polling the ended channel would spin through these 30 ticks.
  EXPECT_LT(cpu_ticks() - before, 10) << broker.output();
  broker.signal(SIGTERM);
  EXPECT_EQ(broker.wait_exit(), 0) << broker.output();
  EXPECT_EQ(count_of(broker.output(), "got-term "), 1u);
  EXPECT_EQ(count_of(broker.output(), "unreadable"), 0u) << broker.output();
}

// A printf(1) command that writes `bytes` as one message, each byte an octal escape.
std::string shell_frame(std::string_view bytes) {
  std::string command = "printf '";
  for (const char c : bytes) command += fmt::format("\\{:03o}", static_cast<unsigned char>(c));
  return command + "'";
}

TEST(BrokerLoop, APlanLoadedByAServingProcessThatDiedIsDropped) {
  const testing::Port a, b;
  const testing::TempDir dir("kiv-broker-pending");
  const auto bind_b = proto::encode({proto::Verb::Bind, Mode::Read, payload(b.addr(), "0")});
  const auto load_frame = proto::encode({proto::Verb::Load, Mode::Read, {}, false});
  ASSERT_TRUE(bind_b && load_frame);
  // The first serving process loads a configuration naming b, binds b, and dies before it
  // settles; the next one asks for b at once, as nothing but a stale plan would grant it.
  const std::string script = fmt::format(
      "ask() {{ {{ \"$@\" >&3; head -c 8 <&3 >/dev/null; }} 2>/dev/null; }}\n"
      "if [ -e \"$1\" ]; then\n"
      "  ask {1}\n"
      "  echo \"ready $$\"\n"
      "  exec sleep 10 3>&-\n"
      "fi\n"
      ": > \"$1\"\n"
      "ask {0}\n"
      "ask {1}\n"
      "echo \"loaded $$\"\n"
      "exit 1\n",
      shell_frame(load_frame->view()), shell_frame(bind_b->view()));
  auto setup = planning(program("/bin/sh", {"sh", "-c", script, "sh", dir.file("marker")}),
                        {{a.addr(), 0}, {b.addr(), 0}});
  setup.listeners.push_back(listening(a.addr(), 0));
  LoopChild broker(std::move(setup));
  ASSERT_TRUE(broker.wait_for("ready ")) << broker.output();
  broker.signal(SIGTERM);
  EXPECT_EQ(broker.wait_exit(), 0) << broker.output();

  const std::string& out = broker.output();
  const std::string shown = b.addr().to_string();
  const auto bound = out.find("broker bound a listener a reload introduced addr=" + shown);
  const auto died = out.find(DIED);
  const auto released_at = out.find(
      "broker released a listener the configuration no longer names addr=" + shown + " core=0");
  const auto refused = out.find("broker refused a listener outside the configuration it read");
  ASSERT_NE(bound, std::string::npos) << out;
  ASSERT_NE(died, std::string::npos) << out;
  ASSERT_NE(released_at, std::string::npos) << out;
  ASSERT_NE(refused, std::string::npos) << out;
  EXPECT_LT(bound, released_at);
  EXPECT_LT(released_at, refused);
  EXPECT_LT(died, refused);
  EXPECT_NE(out.find("addr=" + shown + " core=0", refused), std::string::npos) << out;
}

TEST(BrokerLoop, AKilledBrokerTakesItsServingProcessAlong) {
  LoopChild broker(program("/bin/sh", {"sh", "-c", "echo \"ready $$\"; exec sleep 10"}));
  ASSERT_TRUE(broker.wait_for("ready ")) << broker.output();
  const pid_t child = nth_ready(broker.output(), 0);
  broker.signal(SIGKILL);
  EXPECT_EQ(broker.wait_exit(), 128 + SIGKILL);
  // Dead: gone, or a zombie that whoever inherited it has not collected yet.
  EXPECT_TRUE(wait_state(child, "Z-"));
}

// "NAME=value" lines of `text`, by name.
std::map<std::string, std::string> lines_by_name(const std::string& text, char separator) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find(separator);
    if (at != std::string::npos) out[line.substr(0, at)] = line.substr(at + 1);
  }
  return out;
}

TEST(BrokerLoop, TheServingProcessGetsItsEnvironmentAndDescriptors) {
  const testing::Port a, b;
  struct Case {
    std::string name;
    bool listeners;
    bool allow;
  };
  const Case cases[] = {{"listeners and an allow list", true, true}, {"neither", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::TempDir dir("kiv-broker-serving");
    auto setup = shell_setup(
        "{ env; for f in 3 4 5 6 7; do printf 'fd%s=' $f; readlink /proc/$$/fd/$f || echo -; "
        "done; } > \"$1\"",
        "kill $s; exit 0", {dir.file("facts")});
    std::vector<std::string> links;
    if (c.listeners) {
      setup.listeners.push_back(listening(a.addr(), 0));
      setup.listeners.push_back(listening(a.addr(), 1));
      setup.listeners.push_back(listening(b.addr(), 0));
      for (const auto& l : setup.listeners) links.push_back(socket_link(l.fd.get()));
    }
    if (c.allow) {
      allow::Freeze freeze;
      freeze.push(allow::Freeze::List::Read, "/etc/kiv-test/ssl/site.pem");
      freeze.push(allow::Freeze::List::Append, "/var/log/kiv-test/access.log");
      setup.allow = std::move(freeze).finish();
    }
    // What the broker's own environment holds must not reach the serving process.
    LoopChild broker(std::move(setup), [] {
      ::setenv("KIV_INHERIT_LISTEN", "127.0.0.1:1/0@3", 1);
      ::setenv("KIV_ALLOW", "r:/stale\n", 1);
      ::setenv("KIV_LISTEN", "127.0.0.1:1/0@9", 1);
      ::setenv("KIV_ROLE", "stale", 1);
      ::setenv("KIV_BROKER_FD", "9", 1);
    });
    ASSERT_TRUE(broker.wait_for("ready ")) << broker.output();
    const auto facts = lines_by_name(slurp(dir.file("facts")), '=');
    broker.signal(SIGTERM);
    EXPECT_EQ(broker.wait_exit(), 0) << broker.output();

    EXPECT_EQ(facts.at("KIV_ROLE"), "serving");
    EXPECT_EQ(facts.at("KIV_BROKER_FD"), "3");
    EXPECT_EQ(facts.count("KIV_INHERIT_LISTEN"), 0u);
    EXPECT_TRUE(facts.at("fd3").starts_with("socket:[")) << facts.at("fd3");
    if (c.listeners) {
      EXPECT_EQ(facts.at("KIV_LISTEN"),
                fmt::format("{0}/0@4;{0}/1@5;{1}/0@6", a.addr().to_string(), b.addr().to_string()));
      EXPECT_EQ(facts.at("fd4"), links[0]);
      EXPECT_EQ(facts.at("fd5"), links[1]);
      EXPECT_EQ(facts.at("fd6"), links[2]);
    } else {
      EXPECT_EQ(facts.count("KIV_LISTEN"), 0u);
      EXPECT_EQ(facts.at("fd4"), "-");
    }
    EXPECT_EQ(facts.at("fd7"), "-");
    // No copy of the allow list, neither the broker's nor a stale one: the serving process
    // asks the broker.
    EXPECT_EQ(facts.count("KIV_ALLOW"), 0u);
  }
}

// The fields of a probe's report.
std::map<std::string, std::string> probe_report(const std::string& output, std::size_t index) {
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("probe ")) lines.push_back(line.substr(6));
  }
  std::map<std::string, std::string> fields;
  if (index >= lines.size()) return fields;
  std::istringstream words(lines[index]);
  for (std::string word; words >> word;) {
    const auto at = word.find('=');
    if (at != std::string::npos) fields[word.substr(0, at)] = word.substr(at + 1);
  }
  return fields;
}

// The keys of `fields` that name descriptors.
std::vector<std::string> descriptors_of(const std::map<std::string, std::string>& fields) {
  std::vector<std::string> fds;
  for (const auto& [key, value] : fields) {
    if (key.starts_with("fd")) fds.push_back(key);
  }
  return fds;
}

TEST(BrokerLoop, AnUpgradeStartsOneSuccessorWithEveryListener) {
  const testing::Port a, b;
  const testing::TempDir dir("kiv-broker-upgrade");
  const std::string release = dir.file("release");
  auto setup = shell_setup("");
  setup.listeners.push_back(listening(a.addr(), 0));
  setup.listeners.push_back(listening(b.addr(), 3));
  const std::vector<std::string> links = {socket_link(setup.listeners[0].fd.get()),
                                          socket_link(setup.listeners[1].fd.get())};
  allow::Freeze freeze;
  freeze.push(allow::Freeze::List::Read, "/etc/kiv-test/ssl/site.pem");
  setup.allow = std::move(freeze).finish();
  setup.hooks.successor_exited = [](pid_t pid, int status) {
    const std::string line = fmt::format("hook successor={} status={}\n", pid, status);
    if (::write(1, line.data(), line.size()) < 0) ::_exit(30);
  };
  LoopChild broker(std::move(setup), [&] {
    ::setenv("KIV_TEST_PROBE", release.c_str(), 1);
    // A broker that was itself started as something else hands none of it on.
    ::setenv("KIV_ALLOW", "r:/stale\n", 1);
    ::setenv("KIV_ROLE", "serving", 1);
    ::setenv("KIV_BROKER_FD", "3", 1);
    ::setenv("KIV_LISTEN", "127.0.0.1:1/0@4", 1);
  });
  ASSERT_TRUE(broker.wait_for("ready ")) << broker.output();

  broker.signal(SIGUSR2);
  ASSERT_TRUE(broker.wait_for("probe pid=")) << broker.output();
  const auto first = probe_report(broker.output(), 0);
  EXPECT_EQ(first.at("KIV_ROLE"), "-");
  EXPECT_EQ(first.at("KIV_BROKER_FD"), "-");
  EXPECT_EQ(first.at("KIV_LISTEN"), "-");
  EXPECT_EQ(first.at("KIV_INHERIT_LISTEN"),
            fmt::format("{}/0@3;{}/3@4", a.addr().to_string(), b.addr().to_string()));
  // The new master builds its own list from the configuration it reads.
  EXPECT_EQ(first.at("KIV_ALLOW"), "-");
  EXPECT_EQ(descriptors_of(first), (std::vector<std::string>{"fd3", "fd4"}));
  EXPECT_EQ(first.at("fd3"), links[0]);
  EXPECT_EQ(first.at("fd4"), links[1]);
  ASSERT_TRUE(broker.wait_for("binary upgrade: a new master is running")) << broker.output();
  EXPECT_NE(broker.output().find(fmt::format(
                "binary upgrade: a new master is running from the installed path; send WINCH "
                "then QUIT to this pid to retire it successor={} exe={}\n",
                first.at("pid"), real_path("/proc/self/exe"))),
            std::string::npos)
      << broker.output();

  // A second request while it runs starts nothing.
  broker.signal(SIGUSR2);
  ASSERT_TRUE(broker.wait_for("a binary upgrade is already in progress; ignoring"))
      << broker.output();
  EXPECT_EQ(count_of(broker.output(), "probe pid="), 1u);

  // Its exit is reaped and reported; then another upgrade may start.
  std::ofstream(release) << "";
  const std::string exited = fmt::format(
      "the upgraded binary's master exited; this master keeps serving successor={} "
      "status={}\n",
      first.at("pid"), 7 << 8);
  ASSERT_TRUE(broker.wait_for(exited)) << broker.output();
  ASSERT_TRUE(
      broker.wait_for(fmt::format("hook successor={} status={}\n", first.at("pid"), 7 << 8)))
      << broker.output();
  std::filesystem::remove(release);
  broker.signal(SIGUSR2);
  ASSERT_TRUE(broker.wait_for("probe pid=", 2)) << broker.output();
  std::ofstream(release) << "";
  ASSERT_TRUE(broker.wait_for("the upgraded binary's master exited", 2)) << broker.output();

  // The serving process was left alone all along.
  EXPECT_EQ(count_of(broker.output(), STARTED), 1u) << broker.output();
  broker.signal(SIGTERM);
  EXPECT_EQ(broker.wait_exit(), 0) << broker.output();
}

TEST(BrokerLoop, AProcessStartedBySignalIsNotServedTheOldChannelsEvent) {
  // One round of the loop in which the serving process's channel has ended, its death is
  // reaped, and a SIGHUP that arrived meanwhile starts a new serving process: the event seen
  // on the old channel must not send the loop into a read of the new, silent one. The reaping
  // is held up (by the upgrade hook) until the SIGHUP is there, so the round is the same each
  // time.
  const testing::TempDir dir("kiv-broker-stale");
  const std::string release = dir.file("release");
  const std::string hold = dir.file("hold");
  auto setup = shell_setup("");
  setup.hooks.successor_exited = [hold](pid_t pid, int) {
    const std::string line = fmt::format("hook successor={}\n", pid);
    if (::write(1, line.data(), line.size()) < 0) ::_exit(30);
    for (int i = 0; i < 500 && ::access(hold.c_str(), F_OK) != 0; ++i) ::usleep(10'000);
  };
  LoopChild broker(std::move(setup), [&] { ::setenv("KIV_TEST_PROBE", release.c_str(), 1); });
  ASSERT_TRUE(broker.wait_for("ready ")) << broker.output();
  const pid_t serving = nth_ready(broker.output(), 0);
  broker.signal(SIGUSR2);
  ASSERT_TRUE(broker.wait_for("probe pid=")) << broker.output();
  const pid_t successor = std::stoi(probe_report(broker.output(), 0).at("pid"));

  // Both die while the broker is stopped, so that one round sees both.
  broker.signal(SIGSTOP);
  ASSERT_TRUE(wait_state(broker.pid(), "T"));
  std::ofstream(release) << "";
  ::kill(serving, SIGKILL);
  ASSERT_TRUE(wait_state(serving, "Z"));
  ASSERT_TRUE(wait_state(successor, "Z"));
  broker.signal(SIGCONT);
  ASSERT_TRUE(broker.wait_for("hook successor=")) << broker.output();
  broker.signal(SIGHUP);
  std::ofstream(hold) << "";

  ASSERT_TRUE(broker.wait_for("ready ", 2)) << broker.output();
  broker.signal(SIGTERM);
  EXPECT_EQ(broker.wait_exit(), 0) << broker.output();
  EXPECT_EQ(count_of(broker.output(), "got-term "), 1u) << broker.output();
}

// ---------------------------------------------------------------------------------------------
// The broker's entry.

TEST(BrokerRun, AStartThatCannotBeMadeEndsWithItsReason) {
  const testing::Port taken(/*share=*/false);
  struct Case {
    std::string name;
    Plan plan;
    std::string printed;
  };
  std::vector<Case> cases;
  Plan too_many;
  for (std::uint64_t key = 0; key <= MAX_LISTENERS; ++key) {
    too_many.listeners.push_back({taken.addr(), key});
  }
  cases.push_back({"too many listeners", std::move(too_many),
                   "kiv: broker failed to start: 513 listening sockets requested; the maximum is "
                   "512\n"});
  Plan in_use;
  in_use.listeners.push_back({taken.addr(), 0});
  cases.push_back({"address in use", std::move(in_use),
                   fmt::format("kiv: broker failed to start: binding {}: Address already in use "
                               "(os error 98)\n",
                               taken.addr().to_string())});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.plan.argv = {"kivd"};
    Forked broker([plan = std::make_shared<Plan>(std::move(c.plan))]() -> int {
      log::install(log::Subscriber{});
      run(std::move(*plan));
    });
    EXPECT_EQ(broker.wait_exit(), 1);
    EXPECT_EQ(broker.output(), c.printed);
  }
}

TEST(BrokerRun, InheritedSocketsAreTakenOverCloseOnExecAndTheRestClosed) {
  const testing::Port a, b, c;
  const testing::TempDir dir("kiv-broker-run");
  // Sockets an old master handed over: open across exec, at numbers of their own.
  auto kept = bind_listener(a.addr(), 16);
  auto dropped = bind_listener(b.addr(), 16);
  ASSERT_TRUE(kept && dropped);
  const UniqueFd kept_fd(::fcntl(kept->get(), F_DUPFD, 40));
  const UniqueFd dropped_fd(::fcntl(dropped->get(), F_DUPFD, 40));
  const std::string kept_link = socket_link(kept_fd.get());
  const std::string inherited = fmt::format("{}/0@{};{}/0@{}", a.addr().to_string(), kept_fd.get(),
                                            b.addr().to_string(), dropped_fd.get());
  Plan plan;
  plan.listeners = {{a.addr(), 0}, {c.addr(), 0}};
  plan.argv = {"kivd"};
  const std::string release = dir.file("release");
  Forked broker([&, plan = std::make_shared<Plan>(std::move(plan))]() -> int {
    ::fcntl(kept_fd.get(), F_SETFD, 0);
    ::fcntl(dropped_fd.get(), F_SETFD, 0);
    ::setenv("KIV_INHERIT_LISTEN", inherited.c_str(), 1);
    ::setenv("KIV_TEST_PROBE", release.c_str(), 1);
    run(std::move(*plan));
  });
  kept.value().reset();
  dropped.value().reset();

  // The serving process, this program again, reports what it got.
  ASSERT_TRUE(broker.wait_for("probe pid=")) << broker.output();
  const auto serving = probe_report(broker.output(), 0);
  EXPECT_EQ(serving.at("KIV_ROLE"), "serving");
  EXPECT_EQ(serving.at("KIV_INHERIT_LISTEN"), "-");
  EXPECT_EQ(serving.at("KIV_LISTEN"),
            fmt::format("{}/0@4;{}/0@5", a.addr().to_string(), c.addr().to_string()));
  // No stray copy of the adopted socket at its old number.
  EXPECT_EQ(descriptors_of(serving), (std::vector<std::string>{"fd3", "fd4", "fd5"}));
  EXPECT_EQ(serving.at("fd4"), kept_link);

  // In the broker: the adopted socket kept at its number, close-on-exec; the other closed.
  EXPECT_EQ(link_of(fmt::format("/proc/{}/fd/{}", broker.pid(), kept_fd.get())), kept_link);
  const auto info =
      lines_by_name(slurp(fmt::format("/proc/{}/fdinfo/{}", broker.pid(), kept_fd.get())), ':');
  EXPECT_NE(std::stoul(info.at("flags"), nullptr, 8) & O_CLOEXEC, 0u);
  EXPECT_EQ(link_of(fmt::format("/proc/{}/fd/{}", broker.pid(), dropped_fd.get())), "-");

  broker.signal(SIGTERM);
  EXPECT_EQ(broker.wait_exit(), 0) << broker.output();
}

TEST(BrokerRun, AWrongInheritedListIsNeverTakenForMoreThanItHolds) {
  // What an old master's list may name besides its listening sockets: a number twice, a number
  // that is not open (the lowest free one, which the broker's first new socket gets), and
  // something that is no listening socket. In each serving slot, the inherited socket or one
  // bound anew.
  struct Case {
    std::string name;
    std::string inherited;  // {a} {b}: addresses; {kept} {stale} {pipe}: descriptor numbers
    std::vector<std::pair<char, std::uint64_t>> plan;  // address, key
    std::vector<std::string> serving;                  // fd4 onwards: "kept" or "new"
  };
  const Case cases[] = {
      {"one number under the same key twice", "{a}/0@{kept};{a}/0@{kept}", {{'a', 0}}, {"kept"}},
      {"one number under two keys",
       "{a}/0@{kept};{a}/1@{kept}",
       {{'a', 0}, {'a', 1}},
       {"kept", "new"}},
      {"a number that is not open", "{b}/0@{stale}", {{'b', 0}}, {"new"}},
      {"a pipe", "{b}/0@{pipe}", {{'b', 0}}, {"new"}},
  };
  const testing::Port a, b;
  const auto addr_of = [&](char name) { return name == 'a' ? a.addr() : b.addr(); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::TempDir dir("kiv-broker-inherit");
    auto listener = bind_listener(a.addr(), 16);
    ASSERT_TRUE(listener);
    const UniqueFd kept(::fcntl(listener->get(), F_DUPFD_CLOEXEC, 40));
    listener->reset();
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    const UniqueFd pipe_read(p[0]), pipe_write(p[1]);
    const std::string kept_link = socket_link(kept.get());
    const std::string pipe_link = link_of(fmt::format("/proc/self/fd/{}", pipe_read.get()));
    Plan plan;
    for (const auto& [name, key] : c.plan) plan.listeners.push_back({addr_of(name), key});
    plan.argv = {"kivd"};
    const std::string release = dir.file("release");
    Forked broker([&, plan = std::make_shared<Plan>(std::move(plan))]() -> int {
      ::fcntl(kept.get(), F_SETFD, 0);
      ::fcntl(pipe_read.get(), F_SETFD, 0);
      const int stale = ::fcntl(0, F_DUPFD, 3);
      ::close(stale);
      const std::string inherited =
          fmt::format(fmt::runtime(c.inherited), fmt::arg("a", a.addr().to_string()),
                      fmt::arg("b", b.addr().to_string()), fmt::arg("kept", kept.get()),
                      fmt::arg("stale", stale), fmt::arg("pipe", pipe_read.get()));
      ::setenv("KIV_INHERIT_LISTEN", inherited.c_str(), 1);
      ::setenv("KIV_TEST_PROBE", release.c_str(), 1);
      run(std::move(*plan));
    });

    if (!broker.wait_for("probe pid=")) {
      ADD_FAILURE() << "no serving process started: " << broker.output();
      continue;
    }
    const auto serving = probe_report(broker.output(), 0);
    std::vector<std::string> links;
    for (std::size_t i = 0; i < c.serving.size(); ++i) {
      SCOPED_TRACE(i);
      const std::string& link = serving.at(fmt::format("fd{}", 4 + i));
      links.push_back(link);
      if (c.serving[i] == "kept") {
        EXPECT_EQ(link, kept_link);
      } else {
        EXPECT_TRUE(link.starts_with("socket:[")) << link;
        EXPECT_NE(link, kept_link);
      }
    }
    // No slot shares a socket with another.
    EXPECT_EQ(std::set<std::string>(links.begin(), links.end()).size(), links.size());
    // The broker still holds the inherited socket, has closed what was handed over as one but
    // was not, and has left alone what nobody handed over.
    EXPECT_EQ(link_of(fmt::format("/proc/{}/fd/{}", broker.pid(), kept.get())), kept_link);
    const std::string pipe_now =
        link_of(fmt::format("/proc/{}/fd/{}", broker.pid(), pipe_read.get()));
    if (c.inherited.find("{pipe}") != std::string::npos) {
      EXPECT_NE(pipe_now, pipe_link);
    } else {
      EXPECT_EQ(pipe_now, pipe_link);
    }

    broker.signal(SIGTERM);
    EXPECT_EQ(broker.wait_exit(), 0) << broker.output();
    EXPECT_EQ(count_of(broker.output(), "probe pid="), 1u) << broker.output();
  }
}

}  // namespace
}  // namespace kiv::core::broker::server
