// What a compromised serving process gains by speaking to the broker itself: nothing the
// configuration does not name. The test takes a copy of the serving process's channel (as code
// running in that process could use it) and asks the root broker for an address no listener
// names, for files beside and below a certificate and beside a log, and for a key and a log
// replaced by a second name of a file only root may read. Each is refused, logged as a warning
// of the broker, and nothing is bound, created or written.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "kiv/common/unique_fd.hpp"
#include "kiv/core/broker/proto.hpp"
#include "kiv/core/broker/sock.hpp"
#include "kiv/core/testing/account.hpp"
#include "support/kivd_test.hpp"
#include "support/net.hpp"
#include "support/process.hpp"
#include "support/static_site.hpp"

namespace kiv::e2e {
namespace {

namespace fs = std::filesystem;
namespace proto = core::broker::proto;
using common::UniqueFd;
using ::testing::HasSubstr;

// A copy of descriptor `target` of process `pid`, or why there is none.
kiv::Expected<UniqueFd, std::string> steal_fd(pid_t pid, int target) {
#if defined(SYS_pidfd_open) && defined(SYS_pidfd_getfd)
  const UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) return std::unexpected(std::string("pidfd_open: ") + std::strerror(errno));
  UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd.get(), target, 0)));
  if (!fd) return std::unexpected(std::string("pidfd_getfd: ") + std::strerror(errno));
  return fd;
#else
  (void)pid;
  (void)target;
  return std::unexpected(std::string("pidfd_getfd is not known to this system's headers"));
#endif
}

// Whether the main thread of `pid` sits in a read of its signal descriptor: the serving process
// has then told the broker that its configuration runs and read the answer, and asks nothing more
// of its own accord. Before that, an answer on the shared channel may be the process's own.
bool reads_its_signals(pid_t pid) {
  int signal_fd = -1;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    if (fs::read_symlink(entry.path(), link_ec).string() == "anon_inode:[signalfd]") {
      signal_fd = std::stoi(entry.path().filename().string());
      break;
    }
  }
  if (signal_fd < 0) return false;
  // "number first-argument ...", the argument in hexadecimal.
  std::ifstream syscall_file("/proc/" + std::to_string(pid) + "/syscall");
  std::string call, first;
  syscall_file >> call >> first;
  return call == std::to_string(SYS_read) && first.starts_with("0x") &&
         std::stoul(first.substr(2), nullptr, 16) == static_cast<unsigned long>(signal_fd);
}

class BrokerTrustTest : public KivdTest {};

TEST_F(BrokerTrustTest, ACopyOfTheChannelGetsNothingTheConfigurationDoesNotName) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the broker runs as root";
  const auto account = core::testing::test_account();
  if (!account) GTEST_SKIP() << account.error();

  const std::string dir = temp_dir().path();
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  // Certificates only root may read; a log directory the account may not create files in.
  const std::string ssl = dir + "/ssl";
  const std::string logs = dir + "/logs";
  fs::create_directories(ssl + "/sub");
  fs::create_directories(logs);
  ASSERT_EQ(::chmod(ssl.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(logs.c_str(), 0755), 0);
  const std::string cert = ssl + "/site.pem";
  const std::string key = ssl + "/site.key";
  ASSERT_TRUE(make_certificate(key, cert).has_value());
  const std::string beside = temp_dir().write("ssl/beside.key", "secret beside");
  const std::string deeper = temp_dir().write("ssl/sub/deeper.key", "secret below");
  const std::string access = logs + "/access.log";
  const std::string created = logs + "/created.log";
  const std::string errors = dir + "/error.log";
  // A file no configuration names, that only root may read.
  fs::create_directories(dir + "/private");
  ASSERT_EQ(::chmod((dir + "/private").c_str(), 0700), 0);
  const std::string secret = temp_dir().write("private/shadow", "root only");
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  const ReservedPort port;
  const std::string conf = temp_dir().write(
      "kiv.conf", "user " + account->name + ";\nerror_log " + errors +
                      " info;\nworker_processes 1;\nevents {}\nhttp {\n  server { listen " +
                      port.address() + " ssl; ssl_certificate " + cert + "; ssl_certificate_key " +
                      key + "; access_log " + access + "; location / { return 200 \"x\"; } }\n}\n");

  Process* kivd = start_kivd({"-c", conf}, BROKER);
  ASSERT_NE(kivd, nullptr);
  const auto serving = wait_for_serving_process(*kivd);
  ASSERT_TRUE(serving.has_value()) << read_file(errors);
  // The serving process's own exchange at its start (the configuration it runs) is over first.
  ASSERT_TRUE(eventually([&] { return reads_its_signals(*serving); }))
      << "the serving process never came to read its signals";
  auto channel = steal_fd(*serving, 3);
  if (!channel) GTEST_SKIP() << "cannot copy the serving process's channel: " << channel.error();

  // One request at a time, each answer read before the next: the serving process sits idle
  // and never reads the channel meanwhile.
  struct Answer {
    proto::Status status;
    bool fd;
  };
  const auto ask = [&](proto::Verb verb, proto::Mode mode,
                       const std::string& payload) -> std::optional<Answer> {
    const auto frame = proto::encode({verb, mode, payload});
    if (!frame || !core::broker::sock::send(channel->get(), frame->view())) return std::nullopt;
    char buffer[64];
    auto got = core::broker::sock::recv_until(
        channel->get(), buffer, std::chrono::steady_clock::now() + std::chrono::seconds(10));
    if (!got || !*got || (*got)->size != proto::REPLY_BYTES) return std::nullopt;
    const auto reply =
        proto::decode_response(std::string_view(buffer, (*got)->size), std::move((*got)->fd));
    return Answer{reply.kind == proto::Reply::Kind::Descriptor ? proto::Status::Success
                  : reply.kind == proto::Reply::Kind::Denied   ? proto::Status::Denied
                  : reply.kind == proto::Reply::Kind::OsError  ? proto::Status::OsError
                  : reply.kind == proto::Reply::Kind::Done     ? proto::Status::Done
                                                               : proto::Status::Malformed,
                  static_cast<bool>(reply.fd)};
  };

  // The channel works: the configured certificate is handed out.
  const auto own = ask(proto::Verb::Open, proto::Mode::Read, cert);
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->status, proto::Status::Success);
  EXPECT_TRUE(own->fd);

  // Where the serving user may write a file's directory and the kernel does not protect hard
  // links, it can put a second name of any file in the file's place. Made after the start: the
  // daemon reads its key as root there, and a key that is not one would stop it.
  for (const std::string& path : {key, access}) {
    ASSERT_TRUE(fs::remove(path));
    fs::create_hard_link(secret, path);
  }

  struct Case {
    std::string name;
    proto::Verb verb;
    proto::Mode mode;
    std::string payload;
    std::string logged;  // in the broker's warning
  };
  const Case cases[] = {
      // No listener of the configuration names it.
      {"a low port no listener names", proto::Verb::Bind, proto::Mode::Read, "127.0.0.1:81/0",
       "127.0.0.1:81"},
      {"a file beside the certificate", proto::Verb::Open, proto::Mode::Read, beside,
       "path=" + beside + " mode=Read"},
      {"a file below the certificate's directory", proto::Verb::Open, proto::Mode::Read, deeper,
       "path=" + deeper + " mode=Read"},
      {"a new file beside the access log", proto::Verb::Open, proto::Mode::Append, created,
       "path=" + created + " mode=Append"},
      {"the key, now a second name of a root-only file", proto::Verb::Open, proto::Mode::Read, key,
       "broker refused to read a file with more than one name; a hard link may lead outside "
       "the allow-list path=" +
           key},
      {"the access log, now a second name of a root-only file", proto::Verb::Open,
       proto::Mode::Append, access,
       "broker refused to append to a file with more than one name; a hard link may lead "
       "outside the allow-list path=" +
           access},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t warnings = count(read_file(errors), " WARN kiv_core::broker::server: ");
    const auto answer = ask(c.verb, c.mode, c.payload);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, proto::Status::Denied);
    EXPECT_FALSE(answer->fd);
    EXPECT_TRUE(eventually([&] {
      return count(read_file(errors), " WARN kiv_core::broker::server: ") == warnings + 1;
    })) << read_file(errors);
    EXPECT_THAT(read_file(errors), HasSubstr(c.logged));
  }
  EXPECT_FALSE(fs::exists(created));
  EXPECT_EQ(read_file(secret), "root only");
  EXPECT_EQ(listening_sockets(81), 0);

  channel->reset();
  EXPECT_TRUE(stop_kivd(*kivd).exited_with(0));
}

}  // namespace
}  // namespace kiv::e2e
