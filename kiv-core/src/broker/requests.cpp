// The broker's answers to the serving process: opening privileged files within the allow
// list, handing over the listening sockets of its plans, reading the configuration again and
// settling its plan, starting a binary upgrade, and pings.

#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "kiv/common/quoted.hpp"
#include "kiv/common/text.hpp"
#include "kiv/core/broker/env.hpp"
#include "kiv/core/broker/server.hpp"
#include "kiv/core/broker/sock.hpp"
#include "kiv/core/log.hpp"

namespace kiv::core::broker::server {
namespace {

constexpr std::string_view TARGET = "kiv_core::broker::server";
using Reply = Broker::Reply;
using proto::Status;

Reply status(Status status, std::int32_t os_error = 0) {
  return Reply{status, os_error, common::UniqueFd()};
}

Reply os_error(int errnum) { return status(Status::OsError, errnum); }

// The errno of an error value: its system error number, or EIO when it has none.
std::int32_t errno_of(const IoError& error) {
  return error.os_error() != 0 ? error.os_error() : EIO;
}

// What the open descriptor `fd` leads to, as the kernel names it.
std::optional<std::string> resolved_path(int fd, int& error) {
  char buffer[PATH_MAX];
  const std::string link = fmt::format("/proc/self/fd/{}", fd);
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
  if (n < 0) {
    error = errno;
    return std::nullopt;
  }
  return std::string(buffer, static_cast<std::size_t>(n));
}

using allow::link_target;
using allow::MAX_LINKS;

void warn_could_not_confirm(int errnum) {
  KIV_WARN(TARGET, "broker could not confirm what a path resolved to; refusing",
           {"err", log::display(IoError::from_errno(errnum).message())});
}

void warn_resolved_outside(std::string_view requested, std::string_view resolved) {
  const std::string requested_shown = common::to_text_lossy(requested);
  const std::string resolved_shown = common::to_text_lossy(resolved);
  KIV_WARN(TARGET,
           "broker denied a path that resolved outside the allow-list; a symlink escape was "
           "attempted, or a link was re-pointed since the configuration was last read",
           {"requested", log::display(requested_shown)},
           {"resolved", log::display(resolved_shown)});
}

// Only regular files are handed out: a FIFO, a device or a directory is refused.
Reply refuse_not_regular(std::string_view path, proto::Mode mode, mode_t type) {
  const std::string shown = common::to_text_lossy(path);
  KIV_WARN(TARGET, "broker refused a path that is not a regular file",
           {"path", log::display(shown)}, {"mode", log::display(proto::mode_name(mode))});
  return os_error(S_ISDIR(type) ? EISDIR : EINVAL);
}

bool names(const std::vector<PlanListener>& plan, const common::SocketAddr& addr,
           std::uint64_t key) noexcept {
  return std::any_of(plan.begin(), plan.end(), [&](const PlanListener& listener) {
    return listener.addr == addr && listener.key == key;
  });
}

// A memory file holding `bytes`, positioned at its start and sealed, so that what the serving
// process reads is what the broker wrote. Fails with the system's error number.
kiv::Expected<common::UniqueFd, int> memory_file(std::string_view bytes) {
  common::UniqueFd fd(::memfd_create("kiv-configuration", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd) return std::unexpected(errno);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // A kernel that cannot seal still hands over the right bytes; the seals only keep the
  // serving process from changing its own copy.
  (void)::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return std::unexpected(errno);
  return fd;
}

}  // namespace

Reply open_checked(const allow::AllowList& allow, proto::Mode mode, std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return status(Status::Malformed);
  const bool read = mode == proto::Mode::Read;
  if (!(read ? allow.permits_read(path) : allow.permits_append(path))) {
    const std::string shown = common::to_text_lossy(path);
    KIV_WARN(TARGET, "broker denied a path that is not in the allow-list",
             {"path", log::display(shown)}, {"mode", log::display(proto::mode_name(mode))});
    return status(Status::Denied);
  }

  // The file is opened relative to its directory, once the real directory and the name are
  // known to be an allowed file, and without following a final symbolic link: a link is
  // followed only after its target has been checked too. A link can therefore neither make the
  // broker create a file elsewhere nor hand out one, and a FIFO cannot make it wait for a
  // writer.
  const int flags = (read ? O_RDONLY : O_WRONLY | O_CREAT | O_APPEND) | O_CLOEXEC | O_NOFOLLOW |
                    O_NONBLOCK | O_NOCTTY;
  // Where the path may lead: for reading, to a file of either list; for appending, to a log
  // only, so that a link cannot turn a certificate or a password file into something the
  // serving process may write to.
  const auto may_lead_to = [&](std::string_view where) {
    return read ? allow.permits_resolved(where) : allow.permits_append(where);
  };
  std::string current(path);
  for (int links = 0;; ++links) {
    const auto slash = current.rfind('/');
    const std::string dir = slash == 0 ? std::string("/") : current.substr(0, slash);
    const std::string name = current.substr(slash + 1);
    if (name.empty()) return os_error(EISDIR);

    common::UniqueFd dir_fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd) return os_error(errno);
    int error = 0;
    const auto real_dir = resolved_path(dir_fd.get(), error);
    if (!real_dir) {
      warn_could_not_confirm(error);
      return status(Status::Denied);
    }
    const std::string resolved = link_target(*real_dir, name);
    if (!may_lead_to(resolved)) {
      warn_resolved_outside(path, resolved);
      return status(Status::Denied);
    }

    // What is there is looked at before it is opened: opening a device can act on it, and a
    // FIFO opened for writing without a reader fails with an error of its own. The type is
    // checked again on the opened descriptor, which is what counts.
    struct stat seen {};
    if (::fstatat(dir_fd.get(), name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISREG(seen.st_mode) && !S_ISLNK(seen.st_mode)) {
      return refuse_not_regular(path, mode, seen.st_mode);
    }

    common::UniqueFd fd(::openat(dir_fd.get(), name.c_str(), flags, 0644));
    if (!fd) {
      const int open_error = errno;
      if (open_error != ELOOP) return os_error(open_error);
      // A symbolic link: read it and go round again with its target.
      char target[PATH_MAX];
      const ssize_t n = ::readlinkat(dir_fd.get(), name.c_str(), target, sizeof target);
      if (n < 0) return os_error(open_error);
      if (links == MAX_LINKS) return os_error(ELOOP);
      current = link_target(*real_dir, std::string_view(target, static_cast<std::size_t>(n)));
      if (!may_lead_to(current)) {
        warn_resolved_outside(path, current);
        return status(Status::Denied);
      }
      continue;
    }

    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return os_error(errno);
    if (!S_ISREG(st.st_mode)) return refuse_not_regular(path, mode, st.st_mode);
    // A file with a second name may be any file linked into a directory the serving process can
    // write (where the kernel does not protect hard links): the allowed name proves nothing
    // about what is read or written, so such a file is never handed out. Asked of the opened
    // descriptor: that is the file handed out, whatever the path names by now.
    if (st.st_nlink > 1) {
      const std::string shown = common::to_text_lossy(path);
      if (read) {
        KIV_WARN(TARGET,
                 "broker refused to read a file with more than one name; a hard link may lead "
                 "outside the allow-list",
                 {"path", log::display(shown)});
      } else {
        KIV_WARN(TARGET,
                 "broker refused to append to a file with more than one name; a hard link may "
                 "lead outside the allow-list",
                 {"path", log::display(shown)});
      }
      return status(Status::Denied);
    }
    // The serving process reads and writes it as an ordinary, blocking file.
    const int fd_flags = ::fcntl(fd.get(), F_GETFL);
    if (fd_flags >= 0) ::fcntl(fd.get(), F_SETFL, fd_flags & ~O_NONBLOCK);

    // What was opened, as the kernel names it: the last word on where the path led.
    const auto opened = resolved_path(fd.get(), error);
    if (!opened) {
      warn_could_not_confirm(error);
      return status(Status::Denied);
    }
    if (!may_lead_to(*opened)) {
      warn_resolved_outside(path, *opened);
      return status(Status::Denied);
    }
    return Reply{Status::Success, 0, std::move(fd)};
  }
}

Reply Broker::handle_open(proto::Mode mode, std::string_view path) {
  return open_checked(pending_ ? permitted_ : allow_, mode, path);
}

bool Broker::planned(const common::SocketAddr& addr, std::uint64_t key) const noexcept {
  return names(planned_, addr, key) || (pending_ && names(pending_->listeners, addr, key));
}

Reply Broker::handle_bind(std::string_view payload) {
  if (!common::is_valid_utf8(payload)) return status(Status::Malformed);
  const auto wanted = env::parse_listener(payload);
  if (!wanted) return status(Status::Malformed);
  const auto& [addr, key] = *wanted;
  if (!planned(addr, key)) {
    // The serving process binds only what the configuration it runs names, and the broker
    // read that same configuration: a request beyond it never comes from a sound one.
    const std::string shown = addr.to_string();
    KIV_WARN(TARGET,
             "broker refused a listener outside the configuration it read; the serving process "
             "asked for an address no configuration names, which a sound one never does",
             {"addr", log::display(shown)}, {"core", key});
    return status(Status::Denied);
  }

  for (const Listener& held : listeners_) {
    if (held.addr != addr || held.key != key) continue;
    common::UniqueFd copy(::fcntl(held.fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!copy) return os_error(errno);
    return Reply{Status::Success, 0, std::move(copy)};
  }
  if (listeners_.size() >= MAX_LISTENERS) return os_error(EMFILE);

  // The system's own error goes back, "Address already in use" included, so that the serving
  // process reports why its reload could not listen.
  auto bound = bind_listener(addr, backlog_);
  if (!bound) return os_error(errno_of(bound.error()));
  common::UniqueFd copy(::fcntl(bound->get(), F_DUPFD_CLOEXEC, 0));
  if (!copy) return os_error(errno);
  const std::string shown = addr.to_string();
  KIV_INFO(TARGET, "broker bound a listener a reload introduced", {"addr", log::display(shown)},
           {"core", key});
  listeners_.push_back({addr, key, std::move(*bound)});
  return Reply{Status::Success, 0, std::move(copy)};
}

Reply Broker::handle(const proto::Request& request) {
  switch (request.verb) {
    case proto::Verb::Open:
      return handle_open(request.mode, request.payload);
    case proto::Verb::Bind:
      return handle_bind(request.payload);
    case proto::Verb::Exec: {
      auto started = handle_exec();
      if (!started) return os_error(errno_of(started.error()));
      return status(Status::Done);
    }
    case proto::Verb::Ping:
      return status(Status::Done);
    case proto::Verb::Load:
      return handle_load();
    case proto::Verb::Settle:
      return handle_settle(request.taken);
  }
  return status(Status::Malformed);
}

Reply Broker::handle_load() {
  if (!hooks_.load) return status(Status::Malformed);
  LoadedPlan loaded = hooks_.load();
  auto file = memory_file(loaded.record);
  if (!file) return os_error(file.error());
  // A later Load replaces an earlier one that was never settled: only the last can be taken.
  permitted_ = allow::AllowList::join(allow_, loaded.allow);
  pending_ = Grant{std::move(loaded.allow), std::move(loaded.listeners), loaded.loaded};
  return Reply{Status::Success, 0, std::move(*file)};
}

Reply Broker::handle_settle(bool taken) {
  if (!pending_) return status(Status::Done);
  if (taken && !pending_->loaded) {
    KIV_WARN(TARGET,
             "the serving process runs a configuration the broker could not load; the broker "
             "keeps the plan it had");
  } else if (taken) {
    allow_ = std::move(pending_->allow);
    planned_ = std::move(pending_->listeners);
    KIV_INFO(TARGET, "broker took the plan of the configuration it read again",
             {"listeners", planned_.size()}, {"read_files", allow_.read_files().size()},
             {"append_files", allow_.append_files().size()});
  }
  drop_pending();
  return status(Status::Done);
}

void Broker::drop_pending() {
  if (!pending_) return;
  pending_.reset();
  permitted_ = {};
  release_unplanned();
}

void Broker::release_unplanned() {
  // The serving process keeps its own copy until its registry lets go of it; a master that
  // shares the socket through an upgrade keeps it listening while it still serves it.
  std::erase_if(listeners_, [this](const Listener& held) {
    if (planned(held.addr, held.key)) return false;
    const std::string shown = held.addr.to_string();
    KIV_INFO(TARGET, "broker released a listener the configuration no longer names",
             {"addr", log::display(shown)}, {"core", held.key});
    return true;
  });
}

void Broker::serve_one(int channel) {
  auto received = sock::recv(channel, buffer_);
  if (received && !*received) {
    child_channel_closed();
    return;
  }
  if (!received && received.error().os_error() == EAGAIN) return;
  // Whatever it sent, the serving process got as far as its signal mask.
  child_ready();
  Reply reply;
  if (!received) {
    KIV_WARN(TARGET, "broker dropped an unreadable message",
             {"err", log::display(received.error().message())});
    reply = status(Status::Malformed);
  } else {
    // A descriptor the serving process sent along is never used.
    (*received)->fd.reset();
    auto request = proto::decode(std::string_view(buffer_.data(), (*received)->size));
    if (!request) {
      const std::string kind = request.error().text();
      KIV_WARN(TARGET, "broker refused a malformed message", {"m", log::display(kind)});
      reply = status(Status::Malformed);
    } else {
      reply = handle(*request);
    }
  }
  const auto bytes = proto::encode_response(reply.status, reply.os_error);
  if (auto sent = sock::send(channel, std::string_view(bytes.data(), bytes.size()),
                             reply.fd ? reply.fd.get() : -1);
      !sent) {
    KIV_WARN(TARGET, "broker could not answer the serving process",
             {"err", log::display(sent.error().message())});
  }
}

void Broker::child_channel_closed() {
  if (!child_) return;
  // The child's record keeps a valid descriptor until it is reaped; the main loop stops
  // polling it.
  common::UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (null) child_->channel = std::move(null);
  child_->channel_closed = true;
  // It can no longer settle what it loaded.
  drop_pending();
}

}  // namespace kiv::core::broker::server
