#pragma once

// The diagnostic log of a kivd process: where its events go, as the top-level `error_log`
// chooses (standard output, nothing, or a file), and the file itself.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "context_error.hpp"
#include "kiv/common/expected.hpp"
#include "kiv/common/unique_fd.hpp"
#include "kiv/core/io.hpp"
#include "kiv/core/log.hpp"
#include "kiv/ir/log.hpp"
#include "kiv/ir/model.hpp"

namespace kivd {

// The target of the daemon's own events.
inline constexpr std::string_view TARGET = "kivd";

namespace detail {
// The descriptor of an error_log file, shared by the file and every writer made from it.
struct ErrorLogShared {
  std::mutex mutex;  // guards fd: every line written, and the swap of a reopen
  kiv::common::UniqueFd fd;
};
}  // namespace detail

// A writer of lines to the error_log file. Each line is written under the file's lock, so a
// reopen never closes the descriptor under a write, a line goes either to the old file or to
// the new one, and the lines of two threads never mix. It keeps no buffer: each line reaches
// the file when it is written, so nothing is lost when the process aborts.
class ErrorLogWriter final : public kiv::core::log::Writer {
 public:
  explicit ErrorLogWriter(std::shared_ptr<detail::ErrorLogShared> shared)
      : shared_(std::move(shared)) {}

  // Writes the whole line, retrying interrupted and short writes; a write(2) that takes
  // nothing ends with "failed to write whole buffer".
  kiv::Expected<void, kiv::core::IoError> write_line(std::string_view line) override;

 private:
  std::shared_ptr<detail::ErrorLogShared> shared_;
};

// The diagnostic log file of a process: opened at start-up, reopened on SIGUSR1, held by the
// entry until it returns. Writers made from it share its descriptor and see a reopen at once.
class ErrorLogFile {
 public:
  // Opens `path` for appending through the privileged-file helper. The error's context is
  // "error_log {path}".
  static kiv::Expected<ErrorLogFile, ContextError> open(std::string path);

  std::shared_ptr<ErrorLogWriter> writer() const;

  // Opens the path again and, on success, puts the new descriptor in place of the old one.
  // On failure the old one stays; the error reads "error_log {path}: {opening error}".
  kiv::Expected<void, kiv::core::IoError> reopen();

  const std::string& path() const noexcept { return path_; }

 private:
  ErrorLogFile(std::string path, kiv::common::UniqueFd fd);

  std::shared_ptr<detail::ErrorLogShared> shared_;
  std::string path_;
};

// What the environment says about logging, and the clock of the event lines.
struct TracingOptions {
  std::optional<std::string> filter;    // KIV_LOG: overrides the destination's level
  std::optional<std::string> no_color;  // NO_COLOR: set and not empty turns colour off
  kiv::core::log::Clock clock = [] { return std::chrono::system_clock::now(); };

  static TracingOptions from_environment();
};

// The level a file destination admits when KIV_LOG does not say otherwise.
kiv::core::log::Level default_level(kiv::ir::LogLevel level) noexcept;

// Installs the process's event subscriber for the model's top-level error_log: standard
// output (coloured, info) without one; nothing at all for `off`, whatever KIV_LOG says; the
// file, appended without colour at the configured level, for a path. Returns the file when
// there is one. Called once per process; a reload does not change where events go.
kiv::Expected<std::optional<ErrorLogFile>, ContextError> init_tracing(
    const kiv::ir::IrConfig& model, const TracingOptions& options);

// The SIGUSR1 step for the diagnostic log: reopens the file (when there is one) and reports
// the outcome as an event; a file that cannot be reopened stays in use.
void reopen_error_log(ErrorLogFile* file);

}  // namespace kivd
