#include "kiv/core/privileges.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <utility>

#include "kiv/common/overloaded.hpp"
#include "kiv/common/quoted.hpp"
#include "kiv/core/log.hpp"

namespace kiv::core::privileges {
namespace {

// The bit of CAP_SETPCAP, which allows emptying the bounding set.
constexpr std::uint64_t SETPCAP = std::uint64_t{1} << 8;

PrivilegeError syscall_error(IoError error) {
  return PrivilegeError{PrivilegeError::Syscall{std::move(error)}};
}

PrivilegeError last_syscall_error() { return syscall_error(IoError::from_errno(errno)); }

std::string_view trim(std::string_view text) noexcept {
  constexpr std::string_view SPACE = " \t\n\r\v\f";
  const auto first = text.find_first_not_of(SPACE);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(SPACE) - first + 1);
}

// A mask as the kernel writes it; anything else, including a value wider than 64 bits,
// reads as 0.
std::uint64_t parse_mask(std::string_view text) noexcept {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t mask = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), mask, 16);
  if (error != std::errc() || end != text.data() + text.size()) return 0;
  return mask;
}

// The buffer size the account and group databases ask for, or a start that grows on ERANGE.
std::size_t database_buffer_bytes(int which) noexcept {
  const long hint = ::sysconf(which);
  return hint > 0 ? static_cast<std::size_t>(hint) : 1024;
}

}  // namespace

std::string Credentials::text() const {
  return fmt::format(
      "uid={}/{} gid={}/{} groups=[{}] CapEff={:016x} CapPrm={:016x} CapBnd={:016x} "
      "CapAmb={:016x}",
      uid, euid, gid, egid, fmt::join(groups, ", "), cap_eff, cap_prm, cap_bnd, cap_amb);
}

bool Credentials::is_fully_deprivileged(bool bounding_emptied) const noexcept {
  return uid != 0 && euid != 0 && cap_eff == 0 && cap_prm == 0 && cap_amb == 0 &&
         (!bounding_emptied || cap_bnd == 0);
}

void read_capability_masks(std::string_view status, Credentials& into) {
  while (!status.empty()) {
    const auto end = status.find('\n');
    const std::string_view line = status.substr(0, end);
    status.remove_prefix(end == std::string_view::npos ? status.size() : end + 1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, colon);
    std::uint64_t* mask = key == "CapEff"   ? &into.cap_eff
                          : key == "CapPrm" ? &into.cap_prm
                          : key == "CapBnd" ? &into.cap_bnd
                          : key == "CapAmb" ? &into.cap_amb
                                            : nullptr;
    if (mask != nullptr) *mask = parse_mask(trim(line.substr(colon + 1)));
  }
}

std::string PrivilegeError::message() const {
  return std::visit(
      kiv::overloaded{
          [](const NoSuchUser& e) {
            return fmt::format("user {} does not exist", common::quoted_form(e.name));
          },
          [](const NoSuchGroup& e) {
            return fmt::format("group {} does not exist", common::quoted_form(e.name));
          },
          [](const Syscall& e) { return "cannot drop privileges: " + e.error.message(); },
      },
      kind);
}

const IoError* PrivilegeError::source() const noexcept {
  const auto* syscall = std::get_if<Syscall>(&kind);
  return syscall == nullptr ? nullptr : &syscall->error;
}

bool is_root() noexcept { return ::geteuid() == 0; }

kiv::Expected<Account, PrivilegeError> lookup_user(std::string_view name) {
  const auto unknown = [&] {
    return std::unexpected(PrivilegeError{PrivilegeError::NoSuchUser{std::string(name)}});
  };
  if (name.find('\0') != std::string_view::npos) return unknown();
  const std::string c_name(name);
  std::string buffer(database_buffer_bytes(_SC_GETPW_R_SIZE_MAX), '\0');
  passwd entry{};
  passwd* found = nullptr;
  int error = 0;
  // The reentrant form: start-up has no other thread now, but a lookup must not depend on it.
  while ((error = ::getpwnam_r(c_name.c_str(), &entry, buffer.data(), buffer.size(), &found)) ==
         ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (error != 0 || found == nullptr) return unknown();
  return Account{.uid = found->pw_uid, .gid = found->pw_gid};
}

kiv::Expected<gid_t, PrivilegeError> lookup_group(std::string_view name) {
  const auto unknown = [&] {
    return std::unexpected(PrivilegeError{PrivilegeError::NoSuchGroup{std::string(name)}});
  };
  if (name.find('\0') != std::string_view::npos) return unknown();
  const std::string c_name(name);
  std::string buffer(database_buffer_bytes(_SC_GETGR_R_SIZE_MAX), '\0');
  group entry{};
  group* found = nullptr;
  int error = 0;
  while ((error = ::getgrnam_r(c_name.c_str(), &entry, buffer.data(), buffer.size(), &found)) ==
         ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (error != 0 || found == nullptr) return unknown();
  return found->gr_gid;
}

kiv::Expected<void, PrivilegeError> drop_to(std::string_view user,
                                            const std::optional<std::string>& group) {
  const bool root = is_root();
  // Looked up either way, so that a misspelt account fails the start on a developer's machine
  // as it would on the server.
  const Account account = KIV_TRY(lookup_user(user));
  if (!root) {
    if (account.uid != ::geteuid()) {
      KIV_WARN(TARGET,
               "not running as root, so `user` cannot be honoured; continuing as the current user",
               {"user", log::display(user)});
    }
    return {};
  }

  gid_t gid = account.gid;
  if (group) gid = KIV_TRY(lookup_group(*group));
  // Groups before ids: once the user id is no longer root, the groups can no longer change,
  // and root's own supplementary groups would stay.
  if (::setgroups(0, nullptr) != 0) return std::unexpected(last_syscall_error());
  if (::initgroups(std::string(user).c_str(), gid) != 0) {
    return std::unexpected(last_syscall_error());
  }
  if (::setgid(gid) != 0) return std::unexpected(last_syscall_error());
  // The C library applies each of these to every thread of the process, and as root it sets
  // the real, effective and saved ids together.
  if (::setuid(account.uid) != 0) return std::unexpected(last_syscall_error());
  // An account with user id 0 under another name, or a kernel that kept a way back: the
  // switch is only trusted once going back fails.
  if (::setuid(0) == 0) {
    return std::unexpected(syscall_error(
        IoError(IoErrorKind::Other,
                "privileges were not actually dropped: regaining root still succeeds")));
  }
  return {};
}

kiv::Expected<void, PrivilegeError> empty_bounding_set() {
  for (int cap = 0; cap < 64; ++cap) {
    // EINVAL: a number this kernel does not know, so not in the set either.
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL) {
      return std::unexpected(last_syscall_error());
    }
  }
  return {};
}

kiv::Expected<void, PrivilegeError> drop_all_capabilities() {
  const Credentials now = credentials();
  // Root empties it before leaving root (empty_bounding_set); this is for an account that was
  // given CAP_SETPCAP. Without it the set cannot change, and a refusal is all the same.
  if ((now.cap_eff & SETPCAP) != 0) (void)empty_bounding_set();
  // Ambient capabilities would survive an exec; a kernel without them refuses, harmlessly.
  (void)::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);

  // The C library has no wrapper that empties the sets without libcap. Version 3 takes two
  // data blocks, for capabilities 0-31 and 32-63; all zero empties the effective, permitted
  // and inheritable sets of this thread, which the threads started later inherit.
  __user_cap_header_struct header{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capset, &header, data) != 0) return std::unexpected(last_syscall_error());

  // Without it a set-user-id or file-capability program that the process executes would hand
  // back what was just given up.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    KIV_WARN(TARGET, "PR_SET_NO_NEW_PRIVS was refused; continuing with empty capability sets");
  }
  return {};
}

Credentials credentials() {
  Credentials creds;
  creds.uid = ::getuid();
  creds.euid = ::geteuid();
  creds.gid = ::getgid();
  creds.egid = ::getegid();
  const int count = ::getgroups(0, nullptr);
  if (count > 0) {
    creds.groups.resize(static_cast<std::size_t>(count));
    const int got = ::getgroups(count, creds.groups.data());
    creds.groups.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
  }
  if (auto status = read_file("/proc/self/status")) read_capability_masks(*status, creds);
  return creds;
}

kiv::Expected<Credentials, PrivilegeError> assert_deprivileged(bool bounding_emptied) {
  Credentials creds = credentials();
  if (creds.is_fully_deprivileged(bounding_emptied)) return creds;
  return std::unexpected(syscall_error(
      IoError(IoErrorKind::Other,
              "the serving process still holds privilege after dropping it: " + creds.text())));
}

}  // namespace kiv::core::privileges
