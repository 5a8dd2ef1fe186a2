/*
 * Checks how the daemon writes, removes and takes back its pid file, and how it parses a pid and
 * turns a signal word into a number. The file tests run the code in the test process, so its own
 * pid plays the daemon's and fixed numbers such as 1 or 4242 play other processes. Writing reports
 * failure through its result, while removal reports through log events that the fixture captures.
 */
#include "pid_file.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kiv/common/text.hpp"
#include "kiv/core/log.hpp"
#include "kiv/core/testing/events.hpp"
#include "kiv/core/testing/temp_dir.hpp"

namespace kivd {
namespace {

namespace fs = std::filesystem;
namespace cli = kiv::facade_conf::cli;
namespace log = kiv::core::log;
using ::testing::ElementsAre;

// Accepted values run from 1 to 2147483647, the largest signed 32-bit number; 2147483648 must be
// refused, not wrapped to a negative pid. One leading plus is allowed, a second sign is not.
TEST(ParsePid, SignedThirtyTwoBitPositiveNumbers) {
  struct Case {
    std::string text;
    std::optional<pid_t> want;
  };
  const Case cases[] = {
      {"1234\n", 1234},
      {" 1234 ", 1234},
      {"\t+1234\r\n", 1234},
      {"2147483647", 2147483647},
      {"", std::nullopt},
      {"12a", std::nullopt},
      {"12 34", std::nullopt},
      {"+", std::nullopt},
      {"+-5", std::nullopt},
      {"++5", std::nullopt},
      {"0x10", std::nullopt},
      {"2147483648", std::nullopt},
      // Process groups and "every process" are never signalled.
      {"0", std::nullopt},
      {"-1", std::nullopt},
      {"-1234", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    // The text is trimmed first, so "\t+1234\r\n" arrives as "+1234", while the inner space of "12
    // 34" remains and is refused.
    EXPECT_EQ(parse_pid(kiv::common::trim_ascii_space(c.text)), c.want);
  }
}

// Written as plain numbers, these are SIGTERM, SIGQUIT, SIGUSR1 and SIGHUP on common Linux
// platforms.
TEST(SignalNumber, EachWordItsSignal) {
  EXPECT_EQ(signal_number(cli::Signal::Stop), 15);
  EXPECT_EQ(signal_number(cli::Signal::Quit), 3);
  EXPECT_EQ(signal_number(cli::Signal::Reopen), 10);
  EXPECT_EQ(signal_number(cli::Signal::Reload), 1);
}

class PidFileTest : public ::testing::Test {
 protected:
  void SetUp() override { events_ = kiv::core::testing::capture_events(); }

  // A file that cannot be opened also reads as "", so a test that must tell missing from empty
  // asks fs::exists.
  static std::string slurp(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<std::string> events() const { return events_->events(); }

  const kiv::core::testing::TempDir temp_{"kivd-pid"};
  const std::string dir_ = temp_.path();
  const std::string path_ = temp_.file("kiv.pid");
  std::shared_ptr<kiv::core::testing::CapturingWriter> events_;
  const std::string own_ = std::to_string(::getpid());
};

TEST_F(PidFileTest, WritesInPlaceAndTruncates) {
  // Longer than any pid, so a write without truncation would leave a tail behind.
  std::ofstream(path_) << "123456789012345\nleftover\n";
  // A new file renamed over the path could hold the same text but would have another inode.
  struct stat before {};
  ASSERT_EQ(::stat(path_.c_str(), &before), 0);

  kiv::ir::IrConfig model;
  model.globals.pid_file = path_;
  auto written = write_pid_file(model);
  ASSERT_TRUE(written.has_value()) << written.error().message();
  EXPECT_EQ(*written, path_);
  EXPECT_EQ(slurp(path_), own_ + "\n");
  struct stat after {};
  ASSERT_EQ(::stat(path_.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // rewritten, not replaced
}

TEST_F(PidFileTest, NothingToWriteWithoutPidAndAnErrorForAMissingDirectory) {
  kiv::ir::IrConfig model;
  auto none = write_pid_file(model);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, std::nullopt);

  model.globals.pid_file = dir_ + "/no/kiv.pid";
  auto failed = write_pid_file(model);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().context, "open() \"" + dir_ + "/no/kiv.pid\" failed");
  EXPECT_EQ(failed.error().cause.message(), "No such file or directory (os error 2)");
}

TEST_F(PidFileTest, RemovesOnlyItsOwnFile) {
  std::ofstream(path_) << own_ << "\n";
  remove_pid_file(path_);
  EXPECT_FALSE(fs::exists(path_));

  // A successor's file is kept, with a warning; a missing one is no news.
  std::ofstream(path_) << "1\n";
  remove_pid_file(path_);
  remove_pid_file(dir_ + "/missing.pid");
  remove_pid_file(std::nullopt);
  EXPECT_EQ(slurp(path_), "1\n");
  // Exactly one event is expected, so removing the own file, a missing file and no path at all
  // must each stay silent.
  EXPECT_THAT(events(), ElementsAre(" WARN kivd: pid file now names another process; leaving it "
                                    "alone path=\"" +
                                    path_ + "\"\n"));
}

// After a failed upgrade the old master takes the file back when the successor left it
// missing, empty or naming itself; a file naming anyone else is left alone.
TEST_F(PidFileTest, AFailedSuccessorsFileIsTakenBack) {
  const pid_t successor = 4242;
  struct Case {
    const char* name;
    std::optional<std::string> before;  // none: no file
    std::string after;
  };
  // Text that is no pid counts as someone else's and stays, unlike an empty file.
  const Case cases[] = {
      {"missing", std::nullopt, own_ + "\n"},         {"empty", "", own_ + "\n"},
      {"names the successor", "4242\n", own_ + "\n"}, {"names another process", "777\n", "777\n"},
      {"garbage", "not a pid\n", "not a pid\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path_);
    // An empty string still creates the file, which sets the "empty" case apart from "missing".
    if (c.before) std::ofstream(path_) << *c.before;
    reclaim_pid_file(path_, successor);
    EXPECT_EQ(slurp(path_), c.after);
  }
  // Nothing is written without a pid file.
  fs::remove(path_);
  reclaim_pid_file(std::nullopt, successor);
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(PidFileTest, UnlinkFailureIsAWarning) {
  const std::string sub = dir_ + "/run";
  fs::create_directory(sub);
  const std::string path = sub + "/kiv.pid";
  // The spaces must not hide that the pid is the process's own; otherwise removal would never be
  // tried.
  std::ofstream(path) << " " << own_ << " \n";
  // Lets another user pass through to the subdirectory.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  // Unlinking needs write permission on the directory, not on the file, so this is what makes the
  // removal fail.
  ASSERT_EQ(::chmod(sub.c_str(), 0555), 0);
  {
    // Root may change any directory: the removal runs as nobody then.
    const bool root = ::geteuid() == 0;
    // Only the effective user changes; the real one stays root, which permits the switch back.
    if (root) {
      ASSERT_EQ(::seteuid(65534), 0);
    }
    remove_pid_file(path);
    if (root) {
      ASSERT_EQ(::seteuid(0), 0);
    }
  }
  ASSERT_EQ(::chmod(sub.c_str(), 0755), 0);
  EXPECT_TRUE(fs::exists(path));
  EXPECT_THAT(events(), ElementsAre(" WARN kivd: could not remove the pid file path=\"" + path +
                                    "\" err=Permission denied (os error 13)\n"));
}

}  // namespace
}  // namespace kivd
