#pragma once

// Giving up privileges in the process that serves requests: the switch from root to the
// account that `user` names, the emptying of every capability set, and the checks, from the
// kernel's own view, that nothing of either is left.
//
// These run once, on the main thread, after the listening sockets and the first
// configuration's files have been opened and before any serving thread starts: the identity
// and capability calls below act on the calling thread (capset, prctl) or on every thread
// (the C library's set*id), and a thread that existed before the drop would keep its
// capabilities.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kiv/common/expected.hpp"
#include "kiv/core/io.hpp"

namespace kiv::core::privileges {

// The target of this module's events.
inline constexpr std::string_view TARGET = "kiv_core::privileges";

// The process's identity and capability masks as the kernel reports them. Not to be confused
// with the engine's service that verifies a client's credentials.
struct Credentials {
  std::uint32_t uid = 0;                   // real user id
  std::uint32_t euid = 0;                  // effective user id
  std::uint32_t gid = 0;                   // real group id
  std::uint32_t egid = 0;                  // effective group id
  std::vector<std::uint32_t> groups = {};  // supplementary groups
  std::uint64_t cap_eff = 0;
  std::uint64_t cap_prm = 0;
  std::uint64_t cap_bnd = 0;
  std::uint64_t cap_amb = 0;

  // "uid={real}/{effective} gid={real}/{effective} groups=[a, b] CapEff={16 hex digits}
  // CapPrm=... CapBnd=... CapAmb=...": the form in events and in the error of a failed check.
  std::string text() const;

  // Nothing is left to misuse: neither the real nor the effective user id is root and the
  // effective, permitted and ambient sets are empty. A real user id of root would let the
  // process set its effective one back to root: without capabilities, but the owner of every
  // file that root owns, such as a private key only root may read. Where the process
  // emptied its bounding set (`bounding_emptied`, as root with CAP_SETPCAP) it must be empty
  // too, so that nothing rests on no-new-privileges alone. A process started as an ordinary
  // user, or a root without CAP_SETPCAP, cannot empty it; with no permitted capability and
  // no-new-privileges set, it gives nothing back.
  bool is_fully_deprivileged(bool bounding_emptied) const noexcept;

  friend bool operator==(const Credentials&, const Credentials&) = default;
};

// The four capability masks of a "/proc/{pid}/status" text, written into `into`. A line counts
// when the text before its first ':' is exactly "CapEff", "CapPrm", "CapBnd" or "CapAmb"; its
// value, trimmed of white space, is hexadecimal with an optional leading '+', and one that is
// not reads as 0. A later line overrides an earlier one; a mask without a line is left as it is.
void read_capability_masks(std::string_view status, Credentials& into);

struct PrivilegeError {
  struct NoSuchUser {
    std::string name;
    friend bool operator==(const NoSuchUser&, const NoSuchUser&) = default;
  };
  struct NoSuchGroup {
    std::string name;
    friend bool operator==(const NoSuchGroup&, const NoSuchGroup&) = default;
  };
  // A system call failed, or a check found privilege left where none should be.
  struct Syscall {
    IoError error;
  };

  std::variant<NoSuchUser, NoSuchGroup, Syscall> kind;

  // "user {quoted name} does not exist", "group {quoted name} does not exist", or
  // "cannot drop privileges: {error}".
  std::string message() const;
  // The I/O error under a Syscall, null for the others.
  const IoError* source() const noexcept;
};

// The effective user id is 0.
bool is_root() noexcept;

struct Account {
  uid_t uid = 0;
  gid_t gid = 0;  // the primary group
};

// The account named `name` in the account database, or NoSuchUser (also for a name holding a
// NUL byte, which the database cannot be asked about).
kiv::Expected<Account, PrivilegeError> lookup_user(std::string_view name);

// The id of the group named `name`, or NoSuchGroup (likewise for a NUL byte).
kiv::Expected<gid_t, PrivilegeError> lookup_group(std::string_view name);

// Switches the process to the account `user`, with `group` in place of its primary group when
// given: supplementary groups cleared and set to the account's, then the group id, then the
// user id, then a check that root cannot be regained. An unknown account fails however the
// process runs. Not running as root, nothing is switched (a WARN event says so when the
// account is not the current one) and the group is not even looked up.
kiv::Expected<void, PrivilegeError> drop_to(std::string_view user,
                                            const std::optional<std::string>& group);

// Empties the bounding set, the limit of what any program this process executes can ever be
// given, capability by capability; the numbers this kernel does not know are skipped. Only
// root (with CAP_SETPCAP) may do it, so it runs before the user id changes; any other refusal
// is a Syscall error.
kiv::Expected<void, PrivilegeError> empty_bounding_set();

// Empties the effective, permitted, inheritable and ambient capability sets, empties the
// bounding set too when CAP_SETPCAP allows it, and sets no-new-privileges so that no
// executed program can give any of it back (a refusal of that is a WARN event, not a
// failure). Fails only when the capability sets cannot be emptied.
kiv::Expected<void, PrivilegeError> drop_all_capabilities();

// The process's credentials now. Never fails: what cannot be read counts as empty.
Credentials credentials();

// The credentials, when they are fully deprivileged (see Credentials::is_fully_deprivileged);
// otherwise a Syscall error naming them:
// "the serving process still holds privilege after dropping it: {credentials}".
kiv::Expected<Credentials, PrivilegeError> assert_deprivileged(bool bounding_emptied);

}  // namespace kiv::core::privileges
