/*
 * Checks how privileged files are read, opened for append and diagnosed: a direct attempt comes
 * first, and a `Broker` is asked when that attempt is refused for lack of permission. Tests build
 * files in a temporary directory, take any descriptor they need from them, then remove the
 * permission bits and give up root. `FakeBroker` records the requests and answers from a prepared
 * descriptor or error, while `ScriptedBroker` speaks the real protocol over a socket pair from its
 * own thread. The order of open, chmod and dropping root matters throughout, because permissions
 * are checked when a file is opened and not when it is read.
 */
#include "kiv/core/privfile.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kiv/core/broker/client.hpp"
#include "kiv/core/broker/proto.hpp"
#include "kiv/core/broker/sock.hpp"
#include "kiv/core/testing/temp_dir.hpp"

namespace kiv::core::privfile {
namespace {

namespace fs = std::filesystem;
using common::UniqueFd;

// While it lives, the process cannot open what its owner may not: as root (which bypasses
// file permissions) it runs with the effective user id of nobody.
class Unprivileged {
 public:
  // Only the effective id changes; the real id stays 0, which is what lets the destructor return.
  // For an ordinary user nothing is switched, and the tests then rely on modes such as 0000 that
  // refuse the owner as well.
  Unprivileged() : was_root_(::geteuid() == 0) {
    if (was_root_) {
      EXPECT_EQ(::seteuid(65534), 0);
    }
  }
  // Code that runs after the scope, such as the clean-up of the fixture, has its root rights
  // again.
  ~Unprivileged() {
    if (was_root_) {
      EXPECT_EQ(::seteuid(0), 0);
    }
  }

 private:
  // Kept from construction, since geteuid() no longer answers 0 once the switch is made.
  bool was_root_;
};

// Opens what it is asked for from descriptors prepared by the test, or fails as told.
class FakeBroker final : public Broker {
 public:
  // The path is held as a string of its own because the view passed to open() may not outlive the
  // call.
  struct Call {
    Access access;
    std::string path;
  };

  // The call is recorded before the error is looked at, so refused requests count too. A set
  // `error` wins over `fd`. The caller gets a duplicate, so `fd` stays open for further requests,
  // but duplicates share one file offset: a second reader would start where the first one stopped.
  kiv::Expected<UniqueFd, IoError> open(Access access, std::string_view path) const override {
    calls.push_back(Call{access, std::string(path)});
    if (error) return std::unexpected(*error);
    return UniqueFd(::dup(fd.get()));
  }

  // Must be opened by the test while the file still permits it; a later chmod does not affect an
  // open descriptor.
  UniqueFd fd;
  std::optional<IoError> error;
  // Mutable because open() is const in the interface and still has to record.
  mutable std::vector<Call> calls;
};

class PrivfileTest : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& content) {
    return temp_.write(name, content);
  }

  // Declared before `dir_`, which is initialised from it; swapping the two would read an object
  // not yet built.
  const testing::TempDir temp_{"kiv-privfile"};
  const std::string dir_ = temp_.path();
};

TEST_F(PrivfileTest, ReadsDirectlyWithoutAskingTheBroker) {
  // The length is given because a plain literal would end at the NUL: 3 letters, the NUL and 4
  // letters make 8 bytes. The read must return the bytes behind the NUL as well.
  const std::string path = write("cert.pem", std::string("PEM\0data", 8));
  FakeBroker broker;
  auto bytes = read(path, &broker);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
  EXPECT_EQ(*bytes, std::string("PEM\0data", 8));
  auto text = read_to_string(write("users", "alice:{PLAIN}x\n"), &broker);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "alice:{PLAIN}x\n");
  // Both files open directly, so a broker that is at hand must still see no request.
  EXPECT_TRUE(broker.calls.empty());
}

TEST_F(PrivfileTest, FailuresOtherThanPermissionNameThePathAndSkipTheBroker) {
  const std::string missing = dir_ + "/missing.pem";
  FakeBroker broker;
  struct Case {
    std::string path;
    IoErrorKind kind;
    std::string message;
  };
  // A directory can be opened for reading on Linux and fails at the read itself, so the second row
  // covers an error that comes after a successful open. In the third, a system call would take the
  // name as "a", so the NUL has to be caught in the full three bytes.
  const Case cases[] = {
      {missing, IoErrorKind::NotFound, missing + ": No such file or directory (os error 2)"},
      {dir_, IoErrorKind::Other, dir_ + ": Is a directory (os error 21)"},
      {std::string("a\0b", 3), IoErrorKind::InvalidInput,
       std::string("a\0b", 3) + ": file name contained an unexpected NUL byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto bytes = read(c.path, &broker);
    ASSERT_FALSE(bytes.has_value());
    EXPECT_EQ(bytes.error().kind(), c.kind);
    EXPECT_EQ(bytes.error().message(), c.message);
  }
  // The log itself may be created, but not the directories above it, so the error is ENOENT with
  // the full path in front.
  auto appended = open_append(dir_ + "/no/such/dir.log", &broker);
  ASSERT_FALSE(appended.has_value());
  EXPECT_EQ(appended.error().message(),
            dir_ + "/no/such/dir.log: No such file or directory (os error 2)");
  EXPECT_TRUE(broker.calls.empty());
}

TEST_F(PrivfileTest, PermissionRefusalGoesToTheBrokerWhenThereIsOne) {
  const std::string key = write("key.pem", "secret");
  FakeBroker broker;
  // Opened before the chmod below: the descriptor keeps its read access when the mode becomes
  // 0000. In the other order an ordinary user could not open it at all.
  broker.fd = UniqueFd(::open(key.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(broker.fd);
  ASSERT_EQ(::chmod(key.c_str(), 0000), 0);

  // From here to the end of the test a direct open of `key` fails with EACCES.
  const Unprivileged as_nobody;
  // Without a broker the refusal is returned with the path.
  auto alone = read(key, nullptr);
  ASSERT_FALSE(alone.has_value());
  EXPECT_EQ(alone.error().kind(), IoErrorKind::PermissionDenied);
  EXPECT_EQ(alone.error().message(), key + ": Permission denied (os error 13)");

  // The direct attempt is still refused, so these bytes can only have come through the broker's
  // descriptor.
  auto brokered = read(key, &broker);
  ASSERT_TRUE(brokered.has_value()) << brokered.error().message();
  EXPECT_EQ(*brokered, "secret");
  // One call, not two: the read above was given no broker.
  ASSERT_EQ(broker.calls.size(), 1u);
  EXPECT_EQ(broker.calls[0].access, Access::Read);
  EXPECT_EQ(broker.calls[0].path, key);

  // The broker's error carries its own text: no path is added in front.
  broker.error = IoError(IoErrorKind::Other, "broker closed the channel");
  auto closed = read(key, &broker);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().message(), "broker closed the channel");
}

TEST_F(PrivfileTest, BytesThatAreNotTextFailWhereverTheyCameFrom) {
  // The byte 0xFF occurs nowhere in valid UTF-8, so this content fails whatever surrounds it.
  const std::string bad = write("users", "alice:\xFF\n");
  auto direct = read_to_string(bad, nullptr);
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(direct.error().kind(), IoErrorKind::InvalidData);
  EXPECT_EQ(direct.error().message(), bad + ": not valid UTF-8");

  const std::string locked = write("locked", "bob:\xFF\n");
  FakeBroker broker;
  broker.fd = UniqueFd(::open(locked.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::chmod(locked.c_str(), 0000), 0);
  const Unprivileged as_nobody;
  // The broker succeeds here and the text check fails afterwards. The message has the same form as
  // for a direct read, with the path in front, and the failure does not lead to a second request.
  auto brokered = read_to_string(locked, &broker);
  ASSERT_FALSE(brokered.has_value());
  EXPECT_EQ(brokered.error().message(), locked + ": not valid UTF-8");
  EXPECT_EQ(broker.calls.size(), 1u);
}

TEST_F(PrivfileTest, OpenAppendCreatesAndAppends) {
  const std::string log = dir_ + "/error.log";
  // The umask takes part in the mode of a new file: with 022, a request for 0666 gives 0644.
  // Fixing it keeps the mode check below independent of the shell that starts the tests.
  const mode_t old_umask = ::umask(022);
  // The first round creates the file and the second finds it there. Truncating, or writing from
  // the start, would leave only "two".
  for (const char* line : {"one\n", "two\n"}) {
    auto fd = open_append(log, nullptr);
    ASSERT_TRUE(fd.has_value()) << fd.error().message();
    // The log descriptor must not pass to programs the process executes.
    EXPECT_EQ(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    // Both lines are four bytes long, so the fixed count writes them whole.
    ASSERT_EQ(::write(fd->get(), line, 4), 4);
  }
  ::umask(old_umask);
  std::ifstream in(log);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "one\ntwo\n");
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  // The mask removes the file type bits, which stat reports in the same field.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(PrivfileTest, OpenAppendInAClosedDirectoryAsksTheBroker) {
  const std::string sub = dir_ + "/logs";
  // Mode 0500 lets the owner enter the directory but not create a file in it. When the tests run
  // as root, the directory is root's and nobody has no access at all.
  ASSERT_EQ(::mkdir(sub.c_str(), 0500), 0);
  const std::string log = sub + "/access.log";
  FakeBroker broker;
  // Stands for the opened log; nothing is written to it, as the test looks only at the request.
  broker.fd = UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC));

  const Unprivileged as_nobody;
  auto alone = open_append(log, nullptr);
  ASSERT_FALSE(alone.has_value());
  EXPECT_EQ(alone.error().message(), log + ": Permission denied (os error 13)");

  auto brokered = open_append(log, &broker);
  ASSERT_TRUE(brokered.has_value());
  ASSERT_EQ(broker.calls.size(), 1u);
  EXPECT_EQ(broker.calls[0].access, Access::Append);
  EXPECT_EQ(broker.calls[0].path, log);
}

// The full text expected when the direct attempt fails and a null broker is given. Tests compare
// it exactly, so a change of wording in the diagnosis must be repeated here.
std::string no_broker(const std::string& path) {
  return path +
         ": not usable as this user and no broker is running (KIV_NO_BROKER is set, or this is "
         "not Linux). A reload will fail to re-read this file. Make it readable by the user kiv "
         "runs as -- on Debian that is what the `ssl-cert` group is for.";
}

// The full text expected for a path without a leading slash, the empty path included; it is the
// same with and without a broker.
std::string relative(const std::string& path) {
  return path +
         ": not usable as this user, and a relative path cannot be brokered. Use an absolute "
         "path, or make the file usable by the user kiv runs as.";
}

// Files that do not exist stand for files the account may not open: the direct attempt fails
// either way, and what follows depends only on the path and the broker's answer: the broker
// alone knows what it allows, so nothing is predicted here.
TEST_F(PrivfileTest, DiagnoseAfterDropSaysWhyAReloadCouldNotOpenTheFile) {
  // `cert` and `log` exist and open directly. The other paths name nothing on disk, and the
  // directory `other` is not created either. `climbing` leads out of `ssl` through "..", to show
  // that the path reaches the broker as written.
  const std::string cert = write("ssl/cert.pem", "PEM");
  const std::string log = write("logs/access.log", "");
  const std::string ssl = dir_ + "/ssl";
  const std::string logs = dir_ + "/logs";
  const std::string missing_key = ssl + "/missing.key";
  const std::string missing_log = logs + "/missing.log";
  const std::string elsewhere = dir_ + "/other/missing.pem";
  const std::string climbing = ssl + "/../other/missing.pem";

  // None passes a null broker, Opens hands out a descriptor, Refuses gives a permission error that
  // names the path, and Fails gives an error of another kind.
  enum class Answer { None, Opens, Refuses, Fails };
  // `message` is empty when a reload could open the file. `asked` tells whether the broker must
  // have received exactly one request or none.
  struct Case {
    std::string path;
    Access access;
    Answer broker;
    std::optional<std::string> message;
    bool asked;
  };
  const Case cases[] = {
      {cert, Access::Read, Answer::Opens, std::nullopt, false},
      {log, Access::Append, Answer::None, std::nullopt, false},
      // The probe never creates a log, so a missing one is reported like a refused one.
      {missing_log, Access::Append, Answer::None, no_broker(missing_log), false},
      {missing_key, Access::Read, Answer::None, no_broker(missing_key), false},
      // A relative path is never brokered, whatever the broker would say.
      {"certs/site.pem", Access::Read, Answer::Opens, relative("certs/site.pem"), false},
      {"", Access::Read, Answer::Opens, relative(""), false},
      {"certs/site.pem", Access::Read, Answer::None, relative("certs/site.pem"), false},
      // Whatever the path, the broker is asked, with the access wanted, and its refusal is
      // reported after the path.
      {elsewhere, Access::Read, Answer::Opens, std::nullopt, true},
      {elsewhere, Access::Read, Answer::Refuses, elsewhere + ": " + elsewhere + ": refused", true},
      {climbing, Access::Read, Answer::Refuses, climbing + ": " + climbing + ": refused", true},
      {missing_key, Access::Append, Answer::Refuses, missing_key + ": " + missing_key + ": refused",
       true},
      {missing_key, Access::Read, Answer::Opens, std::nullopt, true},
      {missing_log, Access::Append, Answer::Opens, std::nullopt, true},
      {missing_key, Access::Read, Answer::Fails, missing_key + ": broker closed the channel", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (c.access == Access::Read ? " read" : " append"));
    FakeBroker broker;
    broker.fd = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (c.broker == Answer::Fails) {
      broker.error = IoError(IoErrorKind::Other, "broker closed the channel");
    } else if (c.broker == Answer::Refuses) {
      // The refusal names the path itself and the diagnosis puts the path in front again, so for a
      // path X the expected text is "X: X: refused".
      broker.error = IoError(IoErrorKind::PermissionDenied, c.path + ": refused");
    }
    // The fake is built even for None, so the check of the recorded calls below holds for all rows
    // alike.
    const Broker* given = c.broker == Answer::None ? nullptr : &broker;
    EXPECT_EQ(diagnose_after_drop(c.path, c.access, given), c.message);
    ASSERT_EQ(broker.calls.size(), c.asked ? 1u : 0u);
    if (c.asked) {
      EXPECT_EQ(broker.calls[0].access, c.access);
      EXPECT_EQ(broker.calls[0].path, c.path);
    }
  }
  // Two rows asked about appending to this log, one of them with a broker that agreed, and neither
  // may leave a file behind.
  EXPECT_FALSE(fs::exists(missing_log));
}

TEST_F(PrivfileTest, DiagnoseAfterDropOfAFileOnlyRootMayRead) {
  const std::string key = write("ssl/site.key", "secret");
  ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
  FakeBroker broker;
  // Taken while the mode still allows it; the broker hands out duplicates of it after the chmod to
  // 0000.
  broker.fd = UniqueFd(::open(key.c_str(), O_RDONLY | O_CLOEXEC));
  // Before the drop the file opens directly.
  EXPECT_EQ(diagnose_after_drop(key, Access::Read, nullptr), std::nullopt);

  // 0000 instead of 0600, so that the refusal also holds when the tests run as the file's ordinary
  // owner.
  ASSERT_EQ(::chmod(key.c_str(), 0000), 0);
  const Unprivileged as_nobody;
  EXPECT_EQ(diagnose_after_drop(key, Access::Read, &broker), std::nullopt);
  // The first diagnosis had no broker, so the one request belongs to the call just above.
  EXPECT_EQ(broker.calls.size(), 1u);
  EXPECT_EQ(diagnose_after_drop(key, Access::Read, nullptr), no_broker(key));
}

// A broker on the other end of a socket pair that answers each request with the next status.
class ScriptedBroker {
 public:
  // The thread serves one request per script entry, in order, and ends after the last entry or
  // when receiving yields no message. It fills `paths_` through `this`, so the object must stay in
  // place while the thread runs.
  explicit ScriptedBroker(std::vector<std::pair<broker::proto::Status, std::int32_t>> script) {
    auto ends = broker::sock::pair();
    EXPECT_TRUE(ends);
    client_end_ = std::move(ends->first);
    thread_ = std::thread([end = std::move(ends->second), script = std::move(script), this] {
      for (const auto& [status, os_error] : script) {
        std::array<char, broker::proto::MAX_REQUEST_BYTES> buffer{};
        auto got = broker::sock::recv(end.get(), buffer);
        if (!got || !got->has_value()) return;
        auto request = broker::proto::decode({buffer.data(), (*got)->size});
        // A request that does not decode adds no path but is still answered, which keeps script
        // and replies in step.
        if (request) paths_.emplace_back(request->payload);
        // A descriptor travels with a Success reply only; for other statuses -1 says there is
        // none. It is closed on this side at the end of the round.
        const UniqueFd fd(status == broker::proto::Status::Success
                              ? ::open("/dev/null", O_RDONLY | O_CLOEXEC)
                              : -1);
        const auto reply = broker::proto::encode_response(status, os_error);
        (void)broker::sock::send(end.get(), {reply.data(), reply.size()}, fd.get());
      }
    });
  }
  // Destroying a std::thread that is still joinable ends the program, so a test that stops early
  // is joined here.
  ~ScriptedBroker() { join(); }

  UniqueFd take_client_end() { return std::move(client_end_); }
  // May be called twice, by the test and again by the destructor; the second call finds nothing to
  // join.
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  // The paths of the requests received; read after join().
  const std::vector<std::string>& paths() const { return paths_; }

 private:
  UniqueFd client_end_;
  // Filled by the thread without a lock; join() is what makes reading it from the test well
  // defined.
  std::vector<std::string> paths_;
  std::thread thread_;
};

TEST_F(PrivfileTest, DiagnoseAfterDropReportsTheBrokerClientsOwnText) {
  using broker::proto::Status;
  const std::string ssl = dir_ + "/ssl";
  // The replies go out in this order, so the three diagnoses below must be made in the same order:
  // opened, denied, failed. EACCES is the 13 in the last message.
  ScriptedBroker scripted({{Status::Success, 0}, {Status::Denied, 0}, {Status::OsError, EACCES}});
  // Declared after `scripted` and therefore destroyed before it, ahead of the join in that
  // destructor.
  const broker::client::BrokerClient client(scripted.take_client_end());
  const Broker& as_broker = client.as_privfile_broker();

  // None of these files exists, so the direct attempts fail and each diagnosis sends one request.
  const std::string opened = ssl + "/a.pem";
  const std::string denied = ssl + "/b.pem";
  const std::string failed = ssl + "/c.pem";
  EXPECT_EQ(diagnose_after_drop(opened, Access::Read, &as_broker), std::nullopt);
  // The broker's refusal, which names the path itself, follows the path.
  EXPECT_EQ(diagnose_after_drop(denied, Access::Read, &as_broker),
            denied + ": " + denied +
                ": not a file of the configuration the broker read, so the broker will not open "
                "it. The broker opens only the certificates, keys, password files and logs the "
                "configuration names; name the file there and reload.");
  EXPECT_EQ(diagnose_after_drop(failed, Access::Read, &as_broker),
            failed + ": broker: Permission denied (os error 13)");
  // All three entries have been answered by now, so the thread ends by itself and its list can be
  // read.
  scripted.join();
  EXPECT_EQ(scripted.paths(), (std::vector<std::string>{opened, denied, failed}));
}

TEST(WantsBroker, OnlyPermissionRefusals) {
  struct Case {
    IoError error;
    bool wants;
  };
  // The kind decides, not the errno: the third row carries no errno and still counts. EACCES and
  // EPERM both map to PermissionDenied, while a file that is absent, a directory or an I/O error
  // would not be cured by asking a broker.
  const Case cases[] = {
      {IoError::from_errno(EACCES), true},
      {IoError::from_errno(EPERM), true},  // as a security module may answer
      {IoError(IoErrorKind::PermissionDenied, "broker refused"), true},
      {IoError::from_errno(ENOENT), false},
      {IoError::from_errno(EISDIR), false},
      {IoError::from_errno(EIO), false},
      {IoError(IoErrorKind::Other, "broker closed the channel"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.message());
    EXPECT_EQ(wants_broker(c.error), c.wants);
  }
}

TEST(Annotate, ShowsThePathAsTextAndKeepsTheKind) {
  // The byte 0xFF is not valid UTF-8, so the message shows U+FFFD in its place, which is EF BF BD
  // in UTF-8. Only the text changes: kind and errno pass through, so wants_broker would judge the
  // annotated error as before.
  const IoError e = annotate("/etc/k\xFFy.pem", IoError::from_errno(EACCES));
  EXPECT_EQ(e.message(), "/etc/k\xEF\xBF\xBDy.pem: Permission denied (os error 13)");
  EXPECT_EQ(e.kind(), IoErrorKind::PermissionDenied);
  EXPECT_EQ(e.os_error(), EACCES);
}

}  // namespace
}  // namespace kiv::core::privfile
