/*
 * Puts this process's id into the configured file, takes the file away again at exit, and signals
 * the process such a file names. Ownership rests on the file's content: removal and reclaiming
 * read it back first and leave it alone when it names some other process. The first successful
 * write stores the path in a static and registers the exit hook, which later reads that static.
 * Failures while removing or reclaiming end in silence or a log event, while those of the
 * signalling action go to the console with exit status 1.
 */
#include "pid_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "kiv/common/text.hpp"
#include "kiv/common/unique_fd.hpp"
#include "kiv/core/io.hpp"
#include "kiv/core/log.hpp"
#include "logging.hpp"

namespace kivd {
namespace {

namespace cli = kiv::facade_conf::cli;
namespace log = kiv::core::log;
using kiv::core::IoError;

// The path this process wrote, set at most once; read by the exit hook. Never freed, so that
// the hook finds it whatever order the process's statics are destroyed in.
const std::string* PID_FILE = nullptr;

// The file is truncated in place, not replaced by a rename, so a reader may briefly find it empty.
// A path with an embedded NUL is refused, because `c_str()` would make open(2) see a shorter path.
kiv::Expected<void, IoError> write_file(const std::string& path, std::string_view content) {
  if (path.find('\0') != std::string::npos) return std::unexpected(kiv::core::nul_in_path());
  kiv::common::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(IoError::from_errno(errno));
  KIV_TRY(kiv::core::write_all(fd.get(), content));
  // A failed close may mean the content never reached the file.
  if (::close(fd.release()) != 0 && errno != EINTR) {
    return std::unexpected(IoError::from_errno(errno));
  }
  return {};
}

}  // namespace

kiv::Expected<std::optional<std::string>, ContextError> write_pid_file(
    const kiv::ir::IrConfig& model) {
  const std::optional<std::string>& path = model.globals.pid_file;
  if (!path) return std::optional<std::string>();
  if (auto written = write_file(*path, fmt::format("{}\n", ::getpid())); !written) {
    return std::unexpected(
        ContextError{fmt::format("open() \"{}\" failed", *path), std::move(written).error()});
  }
  // Only the first successful write registers a path and the hook; a later call still writes its
  // file, but the exit hook keeps to the first path.
  if (PID_FILE == nullptr) {
    PID_FILE = new std::string(*path);
    std::atexit(remove_pid_file_at_exit);
  }
  return path;
}

void remove_pid_file(const std::optional<std::string>& path) {
  if (!path) return;
  const auto text = kiv::core::read_file(*path);
  if (!text || !kiv::common::is_valid_utf8(*text)) return;
  // The ids are compared as text, so "+812" does not match process 812 here although `parse_pid`
  // would read it as 812. A forked child that runs the exit hook has another id and so leaves its
  // parent's file in place.
  if (kiv::common::trim_ascii_space(*text) != fmt::format("{}", ::getpid())) {
    KIV_WARN(TARGET, "pid file now names another process; leaving it alone", {"path", *path});
    return;
  }
  if (::unlink(path->c_str()) != 0) {
    const std::string err = kiv::common::os_error_text(errno);
    KIV_WARN(TARGET, "could not remove the pid file", {"path", *path}, {"err", log::display(err)});
  }
}

void reclaim_pid_file(const std::optional<std::string>& path, pid_t successor) {
  if (!path) return;
  const auto text = kiv::core::read_file(*path);
  if (text) {
    // The successor is gone; only its own claim, or none, is replaced: an empty file is what
    // a successor leaves that died between truncating the file and writing its id.
    const bool valid = kiv::common::is_valid_utf8(*text);
    // The "-" stands for content that is not UTF-8: it is neither empty nor a number, so the next
    // check leaves the file alone.
    const std::string_view id = valid ? kiv::common::trim_ascii_space(*text) : "-";
    // With successor 4321, "4321" and an empty file go on to the rewrite; "4400" returns, and so
    // does "abc", whose empty optional differs from any id.
    if (!id.empty() && parse_pid(id) != successor) return;
  } else if (text.error().kind() != kiv::core::IoErrorKind::NotFound) {
    // Any failure but a missing file leaves the owner unknown, so nothing is overwritten.
    return;
  }
  if (auto written = write_file(*path, fmt::format("{}\n", ::getpid())); !written) {
    KIV_WARN(TARGET, "could not write the pid file again", {"path", *path},
             {"err", log::display(written.error().message())});
    return;
  }
  KIV_INFO(TARGET, "pid file names this process again", {"path", *path});
}

void remove_pid_file_at_exit() {
  remove_pid_file(PID_FILE == nullptr ? std::nullopt : std::optional<std::string>(*PID_FILE));
}

int signal_number(cli::Signal signal) noexcept {
  switch (signal) {
    case cli::Signal::Stop:
      return SIGTERM;
    case cli::Signal::Quit:
      return SIGQUIT;
    case cli::Signal::Reopen:
      return SIGUSR1;
    case cli::Signal::Reload:
      return SIGHUP;
  }
  // Reached only by a value outside the enumerators.
  return SIGTERM;
}

std::optional<pid_t> parse_pid(std::string_view text) noexcept {
  // from_chars takes a minus sign but no plus sign; a plus sign is accepted here too, but
  // only in front of a digit.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-') || text.starts_with('+')) return std::nullopt;
  }
  std::int32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // "12ab" stops at the "a" and fails the end check; "2147483648" exceeds 32 bits and sets `ec`,
  // as does empty text.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (value <= 0) return std::nullopt;
  return static_cast<pid_t>(value);
}

int send_signal(std::string_view program, cli::Signal signal, const kiv::ir::IrConfig& model,
                Console& console) {
  const std::optional<std::string>& path = model.globals.pid_file;
  if (!path) {
    console.err(fmt::format(
        "{}: -s {} needs a `pid` directive: it names the file holding the pid to signal, and "
        "this configuration sets none. Add `pid /run/kiv.pid;`, or signal the process "
        "directly.\n",
        program, cli::as_word(signal)));
    return 1;
  }
  auto text = kiv::core::read_file(*path);
  if (!text) {
    console.err(
        fmt::format("{}: open() \"{}\" failed ({})\n", program, *path, text.error().message()));
    return 1;
  }
  if (!kiv::common::is_valid_utf8(*text)) {
    console.err(fmt::format("{}: open() \"{}\" failed (stream did not contain valid UTF-8)\n",
                            program, *path));
    return 1;
  }
  // A view into `text`, which must stay alive while `trimmed` is used.
  const std::string_view trimmed = kiv::common::trim_ascii_space(*text);
  const std::optional<pid_t> pid = parse_pid(trimmed);
  if (!pid) {
    console.err(fmt::format("{}: invalid PID number \"{}\" in \"{}\"\n", program, trimmed, *path));
    return 1;
  }
  const int number = signal_number(signal);
  // Success means the signal was sent, not that the process has acted on it; an id that no longer
  // exists fails here.
  if (::kill(*pid, number) != 0) {
    console.err(fmt::format("{}: kill({}, {}) failed ({})\n", program, *pid, number,
                            kiv::common::os_error_text(errno)));
    return 1;
  }
  return 0;
}

}  // namespace kivd
