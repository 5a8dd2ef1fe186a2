#pragma once

// The unprivileged account that the tests of the privilege drop switch to: "kiv-test", in its
// own group and in the supplementary group "kiv-test-extra", both created when missing. Only
// root can create them, and only root can switch to them, so the tests that need it skip
// elsewhere.

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kiv/common/expected.hpp"

namespace kiv::core::testing {

struct TestAccount {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;  // its own group
  std::string extra_group;
  gid_t extra_gid = 0;
};

namespace detail {

inline std::optional<gid_t> group_id(const std::string& name) {
  const group* found = ::getgrnam(name.c_str());
  if (found == nullptr) return std::nullopt;
  return found->gr_gid;
}

inline bool is_member(const std::string& user, const std::string& group_name) {
  const group* found = ::getgrnam(group_name.c_str());
  if (found == nullptr) return false;
  for (char** member = found->gr_mem; *member != nullptr; ++member) {
    if (user == *member) return true;
  }
  return false;
}

// Runs `command` until `done` holds: tests run in parallel, and the account tools refuse
// while another of them holds the lock on the account files.
template <class Done>
bool until(const std::string& command, Done done) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (done()) return true;
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  return done();
}

}  // namespace detail

// The test account, made first when missing; the error says why there is none.
inline kiv::Expected<TestAccount, std::string> test_account() {
  const std::string name = "kiv-test";
  const std::string extra = "kiv-test-extra";
  if (::geteuid() != 0) {
    return std::unexpected("switching accounts needs root; these tests run as root in CI");
  }
  if (!detail::until("groupadd --system " + extra,
                     [&] { return detail::group_id(extra).has_value(); })) {
    return std::unexpected("groupadd could not create the group " + extra);
  }
  if (!detail::until("useradd --system --no-create-home --shell /usr/sbin/nologin "
                     "--user-group --groups " +
                         extra + " " + name,
                     [&] { return ::getpwnam(name.c_str()) != nullptr; })) {
    return std::unexpected("useradd could not create the account " + name);
  }
  if (!detail::until("usermod --append --groups " + extra + " " + name,
                     [&] { return detail::is_member(name, extra); })) {
    return std::unexpected("usermod could not add " + name + " to " + extra);
  }
  const passwd* account = ::getpwnam(name.c_str());
  if (account == nullptr) return std::unexpected("the account " + name + " went away");
  return TestAccount{.name = name,
                     .uid = account->pw_uid,
                     .gid = account->pw_gid,
                     .extra_group = extra,
                     .extra_gid = *detail::group_id(extra)};
}

}  // namespace kiv::core::testing
