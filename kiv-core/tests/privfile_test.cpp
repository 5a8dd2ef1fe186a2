#include "kiv/core/privfile.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "kiv/core/testing/temp_dir.hpp"

namespace kiv::core::privfile {
namespace {

namespace fs = std::filesystem;
using common::UniqueFd;

// While it lives, the process cannot open what its owner may not: as root (which bypasses
// file permissions) it runs with the effective user id of nobody.
class Unprivileged {
 public:
  Unprivileged() : was_root_(::geteuid() == 0) {
    if (was_root_) {
      EXPECT_EQ(::seteuid(65534), 0);
    }
  }
  ~Unprivileged() {
    if (was_root_) {
      EXPECT_EQ(::seteuid(0), 0);
    }
  }

 private:
  bool was_root_;
};

// Opens what it is asked for from descriptors prepared by the test, or fails as told.
class FakeBroker final : public Broker {
 public:
  struct Call {
    Access access;
    std::string path;
  };

  kiv::Expected<UniqueFd, IoError> open(Access access, std::string_view path) const override {
    calls.push_back(Call{access, std::string(path)});
    if (error) return std::unexpected(*error);
    return UniqueFd(::dup(fd.get()));
  }

  UniqueFd fd;
  std::optional<IoError> error;
  mutable std::vector<Call> calls;
};

class PrivfileTest : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& content) {
    return temp_.write(name, content);
  }

  const testing::TempDir temp_{"kiv-privfile"};
  const std::string dir_ = temp_.path();
};

TEST_F(PrivfileTest, ReadsDirectlyWithoutAskingTheBroker) {
  const std::string path = write("cert.pem", std::string("PEM\0data", 8));
  FakeBroker broker;
  auto bytes = read(path, &broker);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
  EXPECT_EQ(*bytes, std::string("PEM\0data", 8));
  auto text = read_to_string(write("users", "alice:{PLAIN}x\n"), &broker);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "alice:{PLAIN}x\n");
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
  auto appended = open_append(dir_ + "/no/such/dir.log", &broker);
  ASSERT_FALSE(appended.has_value());
  EXPECT_EQ(appended.error().message(),
            dir_ + "/no/such/dir.log: No such file or directory (os error 2)");
  EXPECT_TRUE(broker.calls.empty());
}

TEST_F(PrivfileTest, PermissionRefusalGoesToTheBrokerWhenThereIsOne) {
  const std::string key = write("key.pem", "secret");
  FakeBroker broker;
  broker.fd = UniqueFd(::open(key.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(broker.fd);
  ASSERT_EQ(::chmod(key.c_str(), 0000), 0);

  const Unprivileged as_nobody;
  // Without a broker the refusal is returned with the path.
  auto alone = read(key, nullptr);
  ASSERT_FALSE(alone.has_value());
  EXPECT_EQ(alone.error().kind(), IoErrorKind::PermissionDenied);
  EXPECT_EQ(alone.error().message(), key + ": Permission denied (os error 13)");

  auto brokered = read(key, &broker);
  ASSERT_TRUE(brokered.has_value()) << brokered.error().message();
  EXPECT_EQ(*brokered, "secret");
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
  auto brokered = read_to_string(locked, &broker);
  ASSERT_FALSE(brokered.has_value());
  EXPECT_EQ(brokered.error().message(), locked + ": not valid UTF-8");
  EXPECT_EQ(broker.calls.size(), 1u);
}

TEST_F(PrivfileTest, OpenAppendCreatesAndAppends) {
  const std::string log = dir_ + "/error.log";
  const mode_t old_umask = ::umask(022);
  for (const char* line : {"one\n", "two\n"}) {
    auto fd = open_append(log, nullptr);
    ASSERT_TRUE(fd.has_value()) << fd.error().message();
    EXPECT_EQ(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    ASSERT_EQ(::write(fd->get(), line, 4), 4);
  }
  ::umask(old_umask);
  std::ifstream in(log);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "one\ntwo\n");
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(PrivfileTest, OpenAppendInAClosedDirectoryAsksTheBroker) {
  const std::string sub = dir_ + "/logs";
  ASSERT_EQ(::mkdir(sub.c_str(), 0500), 0);
  const std::string log = sub + "/access.log";
  FakeBroker broker;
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

TEST(WantsBroker, OnlyPermissionRefusals) {
  struct Case {
    IoError error;
    bool wants;
  };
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
  const IoError e = annotate("/etc/k\xFFy.pem", IoError::from_errno(EACCES));
  EXPECT_EQ(e.message(), "/etc/k\xEF\xBF\xBDy.pem: Permission denied (os error 13)");
  EXPECT_EQ(e.kind(), IoErrorKind::PermissionDenied);
  EXPECT_EQ(e.os_error(), EACCES);
}

}  // namespace
}  // namespace kiv::core::privfile
