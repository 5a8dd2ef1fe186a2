/*
 * Checks how a process gives up root: reading and judging its credentials, looking up accounts,
 * switching user and groups, and emptying the capability sets. The first tests work on plain
 * values and texts, or only read the account database. The `DropTest` cases change the process for
 * good, so each runs its steps in a forked child through `in_child`, which sends one line of text
 * back for the parent to compare. The order of steps inside a child is part of what is tested: the
 * bounding set goes before the user switch, and groups go before the user id.
 */
#include "kiv/core/privileges.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kiv/common/unique_fd.hpp"
#include "kiv/core/io.hpp"
#include "kiv/core/testing/account.hpp"
#include "kiv/core/testing/events.hpp"

namespace kiv::core::privileges {
namespace {

// ---------------------------------------------------------------------------------------------
// Credentials and errors

TEST(CredentialsTest, TextForm) {
  struct Case {
    Credentials creds;
    std::string text;
  };
  // Ids are written as real/effective and masks as 16 hex digits. The 11 digits of 0x1fffeffffff
  // therefore get five zeros in front, and a mask left out of the initialiser shows as 16 zeros.
  const Case cases[] = {
      {{.uid = 0,
        .euid = 0,
        .gid = 0,
        .egid = 0,
        .cap_eff = 0x1fffeffffff,
        .cap_prm = 0x1fffeffffff,
        .cap_bnd = 0x1fffeffffff},
       "uid=0/0 gid=0/0 groups=[] CapEff=000001fffeffffff CapPrm=000001fffeffffff "
       "CapBnd=000001fffeffffff CapAmb=0000000000000000"},
      {{.uid = 0,
        .euid = 33,
        .gid = 4,
        .egid = 33,
        .groups = {4, 24, 110},
        .cap_bnd = 0xffffffffffffffff,
        .cap_amb = 0x400},
       "uid=0/33 gid=4/33 groups=[4, 24, 110] CapEff=0000000000000000 CapPrm=0000000000000000 "
       "CapBnd=ffffffffffffffff CapAmb=0000000000000400"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.creds.text(), c.text);
  }
}

TEST(CredentialsTest, FullyDeprivilegedIsNotRootWithNoUsableCapability) {
  struct Case {
    const char* name;
    Credentials creds;
    bool deprivileged;             // for a process started as an ordinary user
    bool deprivileged_after_root;  // for one started as root
  };
  // Both ids must be non-zero and the effective, permitted and ambient sets empty. The argument of
  // is_fully_deprivileged tells whether the process started as root, and then the bounding set
  // must be empty too. Bits 40 and 63 are used so that a check of just the low 32 bits, or of just
  // the capabilities known today, would fail.
  const Case cases[] = {
      {"nothing left", {.uid = 33, .euid = 33}, true, true},
      // It could set its effective user id back to root.
      {"real root, effective not, no capabilities", {.uid = 0, .euid = 33}, false, false},
      // An ordinary user cannot empty it; root could, and must have.
      {"a full bounding set", {.uid = 33, .euid = 33, .cap_bnd = ~std::uint64_t{0}}, true, false},
      {"one capability left in the bounding set",
       {.uid = 33, .euid = 33, .cap_bnd = std::uint64_t{1} << 63},
       true,
       false},
      {"effective root without capabilities", {.uid = 33, .euid = 0}, false, false},
      {"an effective capability", {.uid = 33, .euid = 33, .cap_eff = 1}, false, false},
      {"a permitted capability",
       {.uid = 33, .euid = 33, .cap_prm = std::uint64_t{1} << 40},
       false,
       false},
      {"an ambient capability", {.uid = 33, .euid = 33, .cap_amb = 0x400}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.creds.is_fully_deprivileged(false), c.deprivileged);
    EXPECT_EQ(c.creds.is_fully_deprivileged(true), c.deprivileged_after_root);
  }
}

TEST(CredentialsTest, CapabilityMasksOfAStatusText) {
  struct Case {
    const char* name;
    std::string status;
    std::uint64_t eff, prm, bnd, amb;
  };
  // Values are bare hexadecimal of at most 64 bits. "10000000000000000" has 17 digits, which is
  // 2^64, so it overflows and reads as 0, as do a 0x prefix and a minus sign. The line is split at
  // its first colon, which leaves "1:2" as a value that does not parse.
  const Case cases[] = {
      {"as the kernel writes them",
       "Name:\tkivd\nCapInh:\t0000000000000000\nCapPrm:\t000001ffffffffff\n"
       "CapEff:\t0000000000000400\nCapBnd:\t000001ffffffffff\nCapAmb:\t0000000000000000\n",
       0x400, 0x1ffffffffff, 0x1ffffffffff, 0},
      {"plus sign, upper case, spaces, no final line feed", "CapEff:  +ABC \nCapAmb:\t1f", 0xabc, 0,
       0, 0x1f},
      {"values that do not parse read as 0",
       "CapEff:\t0x10\nCapPrm:\t-1\nCapBnd:\t\nCapAmb:\t10000000000000000\n", 0, 0, 0, 0},
      {"a later line overrides", "CapEff:\t1\nCapEff:\t2\n", 2, 0, 0, 0},
      {"only the exact key", "CapEffective:\t1\n CapPrm:\t1\ncapbnd:\t1\nCapAmb 1\n", 0, 0, 0, 0},
      {"a colon in the value", "CapEff:\t1:2\nCapPrm: 3\n", 0, 3, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts with all masks at 0, which is also the expected result for a key that is absent from
    // the text.
    Credentials creds;
    read_capability_masks(c.status, creds);
    EXPECT_EQ(creds.cap_eff, c.eff);
    EXPECT_EQ(creds.cap_prm, c.prm);
    EXPECT_EQ(creds.cap_bnd, c.bnd);
    EXPECT_EQ(creds.cap_amb, c.amb);
  }
}

TEST(PrivilegeErrorTest, Messages) {
  struct Case {
    PrivilegeError error;
    std::string message;
  };
  const Case cases[] = {
      {{PrivilegeError::NoSuchUser{"www-data"}}, "user \"www-data\" does not exist"},
      {{PrivilegeError::NoSuchUser{"a\"b\\c\td"}}, "user \"a\\\"b\\\\c\\td\" does not exist"},
      {{PrivilegeError::NoSuchGroup{std::string("x\0y\x01", 4)}},
       "group \"x\\0y\\u{1}\" does not exist"},
      {{PrivilegeError::Syscall{IoError::from_errno(EPERM)}},
       "cannot drop privileges: Operation not permitted (os error 1)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
  }
  // The checks below pick rows by index: row 0 is a name that was not found and has no underlying
  // error, row 3 wraps the system error. Keep the order of the rows when adding to them.
  EXPECT_EQ(cases[0].error.source(), nullptr);
  ASSERT_NE(cases[3].error.source(), nullptr);
  EXPECT_EQ(cases[3].error.source()->os_error(), EPERM);
}

TEST(LookupTest, AccountsAndGroupsByName) {
  const auto root = lookup_user("root");
  ASSERT_TRUE(root.has_value()) << root.error().message();
  EXPECT_EQ(root->uid, 0u);
  EXPECT_EQ(root->gid, 0u);
  const auto group = lookup_group("root");
  ASSERT_TRUE(group.has_value()) << group.error().message();
  EXPECT_EQ(*group, 0u);

  // A NUL byte would cut the name short, to one the database knows.
  for (const std::string& name :
       std::vector<std::string>{"kiv-no-such-account", "", std::string("root\0x", 6)}) {
    SCOPED_TRACE(name);
    const auto user = lookup_user(name);
    ASSERT_FALSE(user.has_value());
    // The error must carry the name as it was asked for. For the last one that is all 6 bytes,
    // with the NUL and what follows it, and not "root".
    EXPECT_EQ(std::get_if<PrivilegeError::NoSuchUser>(&user.error().kind)->name, name);
    const auto gid = lookup_group(name);
    ASSERT_FALSE(gid.has_value());
    EXPECT_EQ(std::get_if<PrivilegeError::NoSuchGroup>(&gid.error().kind)->name, name);
  }
}

// ---------------------------------------------------------------------------------------------
// Dropping: irreversible, so each case runs in a child process of its own.

// Runs `body` in a forked child and returns the text it gives back (or a description of how
// the child failed). Assertions cannot cross the fork: the body describes what it saw and the
// test compares.
std::string in_child(const std::function<std::string()>& body) {
  int fds[2];
  // Both ends close on exec, so a program started by a body would not hold the pipe open.
  if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
  common::UniqueFd read_end(fds[0]);
  common::UniqueFd write_end(fds[1]);
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    // The child keeps just the end it writes to.
    read_end.reset();
    const std::string out = body();
    (void)write_all(write_end.get(), out);
    ::_exit(0);  // no exit handlers: they belong to the test program
  }
  // The parent has to close its copy of the write end, or the read below would wait for an end of
  // file that never comes.
  write_end.reset();
  // Reading comes before waiting: a child with more output than the pipe holds would block in its
  // write, and a parent already in waitpid would then wait for ever.
  auto out = read_all(read_end.get());
  int status = 0;
  // A signal can interrupt the wait, which is no reason to leave the child unreaped.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Checked before the text, so that a child that crashed half way is not judged by partial
  // output.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child failed";
  return out ? *out : "read failed";
}

// Turns a result into text, the one thing that can cross from the child to the test.
std::string describe(const kiv::Expected<void, PrivilegeError>& result) {
  return result ? "ok" : result.error().message();
}

// Sorted so that the expected text does not depend on the order in which the groups are reported:
// {24, 4} gives "4,24".
std::string groups_of(const Credentials& creds) {
  std::vector<std::uint32_t> sorted = creds.groups;
  std::sort(sorted.begin(), sorted.end());
  std::string out;
  for (const auto g : sorted) out += (out.empty() ? "" : ",") + std::to_string(g);
  return out;
}

// "ids={uid}/{euid}/{gid}/{egid} groups={sorted} nnp={0|1} eff={hex} prm={hex} amb={hex}"
std::string identity() {
  // The bounding set is left out of this line; tests that care about it read cap_bnd themselves.
  const Credentials c = credentials();
  return fmt::format("ids={}/{}/{}/{} groups={} nnp={} eff={:x} prm={:x} amb={:x}", c.uid, c.euid,
                     c.gid, c.egid, groups_of(c), ::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0),
                     c.cap_eff, c.cap_prm, c.cap_amb);
}

class DropTest : public ::testing::Test {
 protected:
  // Without a usable account the test is skipped before its body runs, so the tests below can use
  // `account_` unchecked.
  void SetUp() override {
    auto made = testing::test_account();
    if (!made) GTEST_SKIP() << made.error();
    account_ = *made;
  }

  // Real and effective ids are expected to be equal, so each number is printed twice: uid 1000 and
  // gid 1001 give "ids=1000/1000/1001/1001".
  std::string ids(uid_t uid, gid_t gid) const {
    return fmt::format("ids={0}/{0}/{1}/{1}", uid, gid);
  }

  testing::TestAccount account_;
};

TEST_F(DropTest, AsRootSwitchesToTheAccountAndItsGroups) {
  struct Case {
    std::optional<std::string> group;
    gid_t gid;
    std::string groups;
  };
  // The expected list has to follow the numeric order that groups_of produces. With own group 1001
  // and extra group 1000 it is "1000,1001".
  const std::string own = std::to_string(account_.gid);
  const std::string extra = std::to_string(account_.extra_gid);
  const Case cases[] = {
      // Root's own groups are gone; those of the account are there.
      {std::nullopt, account_.gid,
       account_.gid < account_.extra_gid ? own + "," + extra : extra + "," + own},
      // A named group replaces the account's own group, also among the supplementary ones.
      {account_.extra_group, account_.extra_gid, extra},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.group.value_or("(account's group)"));
    const std::string seen = in_child([&] {
      // Group 4 is there so that leftovers would show: if drop_to kept the caller's groups, it
      // would appear in the list.
      const gid_t root_groups[] = {0, 4};  // as a root shell may have them
      ::setgroups(2, root_groups);
      std::string out = describe(drop_to(account_.name, c.group));
      out += " " + identity();
      // The kernel empties the capability sets of a process that leaves root; the rest is
      // for drop_all_capabilities.
      out += " regain=" + std::to_string(::setuid(0));
      // Sets no_new_privs as well, which is why the first identity shows nnp=0 and the second
      // nnp=1 while all else stays equal.
      out += " " + describe(drop_all_capabilities());
      // Passes false because nothing here emptied the bounding set, which a process counted as
      // started by root would have to have done.
      const auto checked = assert_deprivileged(false);
      out += " " + (checked ? std::string("deprivileged") : checked.error().message());
      out += " " + identity();
      return out;
    });
    // The ids and groups must read the same before and after the capabilities are dropped, so one
    // string serves both places. regain=-1 is the failed setuid(0) between them.
    const std::string after = ids(account_.uid, c.gid) + " groups=" + c.groups;
    EXPECT_EQ(seen, "ok " + after + " nnp=0 eff=0 prm=0 amb=0 regain=-1 ok deprivileged " + after +
                        " nnp=1 eff=0 prm=0 amb=0");
  }
}

// The bounding set can be emptied only while the process is still root: after the switch the
// account lacks CAP_SETPCAP, and the check of a process that started as root refuses a set
// that is not empty.
TEST_F(DropTest, TheBoundingSetIsEmptiedBeforeTheSwitch) {
  struct Case {
    const char* name;
    bool before_switch;
    std::string outcome;  // of empty_bounding_set
    std::string bounding;
  };
  const Case cases[] = {
      {"while root", true, "ok", "emptied"},
      {"after the switch", false, "cannot drop privileges: Operation not permitted (os error 1)",
       "kept"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string seen = in_child([&]() -> std::string {
      // With an empty set at the start, "emptied" and "kept" could not be told apart. The text
      // returned then matches no expectation, so the test fails with the reason.
      const std::uint64_t bounding = credentials().cap_bnd;
      if (bounding == 0) return "no bounding set to empty";
      std::string out;
      // The same call is made on one side of drop_to or the other, and that is the whole
      // difference between the two rows. Removing a capability from the bounding set needs
      // CAP_SETPCAP, which is lost with the switch, hence EPERM in the second row.
      if (c.before_switch) out = describe(empty_bounding_set());
      const auto switched = drop_to(account_.name, std::nullopt);
      if (!switched) return "drop_to: " + switched.error().message();
      if (!c.before_switch) out = describe(empty_bounding_set());
      out += " " + describe(drop_all_capabilities());
      const Credentials after = credentials();
      // "changed" would mean a set that was emptied in part; neither row expects it.
      out += after.cap_bnd == 0 ? " emptied" : after.cap_bnd == bounding ? " kept" : " changed";
      const auto as_root = assert_deprivileged(true);
      const auto as_user = assert_deprivileged(false);
      out += fmt::format(" root={} user={}", as_root.has_value(), as_user.has_value());
      // The message contains credentials that differ between machines, so it goes behind a bar and
      // is matched by pattern instead of by equality.
      if (!as_root) out += "|" + as_root.error().message();
      return out;
    });
    // Emptying the set is exactly what decides the stricter check; the check for an ordinary user
    // passes in both rows.
    const bool emptied = c.bounding == "emptied";
    // The second "ok" is from drop_all_capabilities, which succeeds even when the bounding set
    // stays. The first row reads "ok ok emptied root=true user=true".
    const std::string head =
        fmt::format("{} ok {} root={} user=true", c.outcome, c.bounding, emptied);
    EXPECT_EQ(seen.substr(0, seen.find('|')), head);
    if (!emptied) {
      // The pattern for CapBnd asks for at least one digit other than 0 among any others, so it
      // accepts whatever set the machine had but not an empty one. The ambient set must be all
      // zeros.
      EXPECT_THAT(seen.substr(seen.find('|') + 1),
                  ::testing::MatchesRegex("cannot drop privileges: the serving process still "
                                          "holds privilege after dropping it: .* "
                                          "CapBnd=[0-9a-f]*[1-9a-f][0-9a-f]* CapAmb=0{16}"));
    }
  }
}

TEST_F(DropTest, FailuresAsRoot) {
  struct Case {
    std::string user;
    std::optional<std::string> group;
    std::string error;
    bool unchanged;  // a name that is not there fails before anything changes
  };
  // Switching to "root" works call by call, and it is the final attempt to regain root that
  // exposes it; by then the groups may have changed, so `unchanged` is false. Unknown names must
  // fail while the process is still as it was, the group included, though the user was found.
  const Case cases[] = {
      {"root", std::nullopt,
       "cannot drop privileges: privileges were not actually dropped: regaining root still "
       "succeeds",
       false},
      {"kiv-no-such-account", std::nullopt, "user \"kiv-no-such-account\" does not exist", true},
      {account_.name, "kiv-no-such-group", "group \"kiv-no-such-group\" does not exist", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    const std::string seen = in_child([&] {
      const gid_t root_groups[] = {0, 4};
      ::setgroups(2, root_groups);
      const std::string before = identity();
      const std::string error = describe(drop_to(c.user, c.group));
      // A changed identity is added to the text, so it makes the comparison fail and shows up in
      // the output.
      return error + (c.unchanged && identity() != before ? " (identity changed)" : "");
    });
    EXPECT_EQ(seen, c.error);
  }
}

TEST_F(DropTest, NotRootNothingIsSwitched) {
  struct Case {
    std::string user;
    std::optional<std::string> group;
    std::string outcome;
    std::vector<std::string> events;
  };
  // The user is looked up even without root, so an unknown name is an error and not a warning. For
  // an account that exists, being unable to switch counts as success, with one warning unless it
  // is the current account.
  const Case cases[] = {
      {"nobody",
       std::nullopt,
       "ok",
       {" WARN kiv_core::privileges: not running as root, so `user` cannot be honoured; "
        "continuing as the current user user=nobody\n"}},
      {"root",
       std::nullopt,
       "ok",
       {" WARN kiv_core::privileges: not running as root, so `user` cannot be honoured; "
        "continuing as the current user user=root\n"}},
      // The current account needs no switch and is not worth a warning.
      {account_.name, std::nullopt, "ok", {}},
      // Only the switch looks the group up.
      {account_.name, "kiv-no-such-group", "ok", {}},
      {"kiv-no-such-account", std::nullopt, "user \"kiv-no-such-account\" does not exist", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    const std::string seen = in_child([&] {
      ::setgroups(0, nullptr);
      // The user id goes last: once it is given up, the process may no longer change its groups or
      // its group id. Afterwards the child is an ordinary process, as if started by the test
      // account.
      if (::setgid(account_.gid) != 0 || ::setuid(account_.uid) != 0) return std::string("setuid");
      // Capturing starts inside the child, as events logged there would not reach a recorder in
      // the parent.
      const auto events = testing::capture_events();
      const std::string before = identity();
      std::string out = describe(drop_to(c.user, c.group));
      if (identity() != before) out += " (identity changed)";
      // Events follow the outcome, each behind a bar. A warning that is not expected therefore
      // breaks the comparison just as an absent one does.
      for (const std::string& e : events->events()) out += "|" + e;
      return out;
    });
    std::string expected = c.outcome;
    for (const std::string& e : c.events) expected += "|" + e;
    EXPECT_EQ(seen, expected);
  }
}

// Gives the calling thread exactly `caps` in its effective, permitted and inheritable sets.
bool set_capabilities(std::uint64_t caps) {
  // Version 3 of the interface describes 64 capabilities in two structures of 32 bits each; pid 0
  // means the calling thread.
  __user_cap_header_struct header{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
  __user_cap_data_struct data[2] = {};
  for (int i = 0; i < 2; ++i) {
    // The low half goes to the first element and the high half to the second: capability 40
    // becomes bit 8 of data[1].
    const auto part = static_cast<std::uint32_t>(caps >> (32 * i));
    // Inheritable is filled as well because the kernel lets a capability into the ambient set only
    // if it is both permitted and inheritable.
    data[i] = {.effective = part, .permitted = part, .inheritable = part};
  }
  return ::syscall(SYS_capset, &header, data) == 0;
}

TEST_F(DropTest, CapabilitiesAreEmptiedAndChecked) {
  constexpr std::uint64_t BIND = std::uint64_t{1} << CAP_NET_BIND_SERVICE;
  constexpr std::uint64_t SETPCAP = std::uint64_t{1} << CAP_SETPCAP;
  // The test account holding `caps`, also in its ambient set, for what it executes.
  const auto account_with = [&](std::uint64_t caps) {
    ::setgroups(0, nullptr);
    // The order is needed. PR_SET_KEEPCAPS keeps the permitted set when the user id leaves 0, the
    // group changes while that is still allowed, and set_capabilities then refills the effective
    // set, which the switch clears regardless. The ambient set comes last because it depends on
    // the other two. The chain stops at the first step that fails.
    return ::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) == 0 && ::setgid(account_.gid) == 0 &&
           ::setuid(account_.uid) == 0 && set_capabilities(caps) &&
           ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_NET_BIND_SERVICE, 0, 0) == 0 &&
           credentials().cap_amb == BIND;
  };
  struct Case {
    const char* name;
    std::function<bool()> prepare;
    bool bounding_emptied;
    // Deprivileged exactly when the process can no longer make itself root again.
    bool deprivileged;
  };
  // The bounding set can be emptied where CAP_SETPCAP is effective: for root and for the account
  // that was given it. In the last row the effective set was cleared along with the effective id,
  // so the bounding set stays although the permitted set is full. drop_all_capabilities reports
  // success in all four rows.
  const Case cases[] = {
      // Emptied, and still refused: the effective user is root.
      {"root", [] { return true; }, true, false},
      // An account given the right to bind low ports.
      {"ambient", [&] { return account_with(BIND); }, false, true},
      {"ambient with CAP_SETPCAP", [&] { return account_with(BIND | SETPCAP); }, true, true},
      // As a program started with the effective id of an account but the real id of root:
      // the kernel leaves it a full permitted set, and the real id is its way back.
      {"real root", [&] { return ::setresuid(0, account_.uid, account_.uid) == 0; }, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string seen = in_child([&]() -> std::string {
      // Runs in the child, so the credentials it sets up do not affect later rows or the test
      // program.
      if (!c.prepare()) return "could not prepare the process";
      const std::uint64_t bounding = credentials().cap_bnd;
      if (bounding == 0) return "no bounding set to drop";
      std::string out = describe(drop_all_capabilities());
      const Credentials after = credentials();
      out += fmt::format(" eff={:x} prm={:x} amb={:x} nnp={} bounding={}", after.cap_eff,
                         after.cap_prm, after.cap_amb, ::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0),
                         after.cap_bnd == 0          ? "emptied"
                         : after.cap_bnd == bounding ? "kept"
                                                     : "changed");
      const auto checked = assert_deprivileged(false);
      // On success the check returns the credentials it judged, and on failure they are part of
      // its message. Either way they can be compared with those read separately into `after`.
      out += " " + (checked ? "deprivileged " + checked->text() : checked.error().message());
      // Tried last because a success changes the effective id; `after` was read before it and is
      // not affected.
      out += fmt::format(" regains={}", ::seteuid(0) == 0);
      return out + "|" + after.text();
    });
    // The parent cannot know the child's groups or bounding set in advance. It takes the
    // credentials from behind the bar and builds the expected text around them.
    const auto bar = seen.find('|');
    ASSERT_NE(bar, std::string::npos) << seen;
    const std::string creds = seen.substr(bar + 1);
    // Ties the check to the facts: a process called deprivileged must fail to become root again,
    // and one that is refused must succeed. The "root" row succeeds because its effective id is
    // already 0, the "real root" row because its real id is.
    EXPECT_EQ(seen.substr(0, bar),
              fmt::format("ok eff=0 prm=0 amb=0 nnp=1 bounding={} {} regains={}",
                          c.bounding_emptied ? "emptied" : "kept",
                          c.deprivileged ? "deprivileged " + creds
                                         : "cannot drop privileges: the serving process still "
                                           "holds privilege after dropping it: " +
                                               creds,
                          !c.deprivileged));
  }
}

}  // namespace
}  // namespace kiv::core::privileges
