#pragma once

// The pid file, which tells operators and `-s` which process to signal, and `-s` itself.
//
// The process that the operator started writes the file once at start-up (a serving process
// started by the broker never touches it) and removes it when it exits normally, but only
// while the file still holds its own id: a successor that rewrote it (after a binary upgrade,
// or a second daemon on the same path) keeps its file.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "console.hpp"
#include "context_error.hpp"
#include "kiv/common/expected.hpp"
#include "kiv/facade_conf/cli.hpp"
#include "kiv/ir/model.hpp"

namespace kivd {

// Writes this process's id and a line feed to the model's `pid` path, truncating the file in
// place (permission bits 0666 less the umask when it is created), and arranges for its
// removal at normal exit. Returns the path, or nothing when the model sets no `pid`. The
// error's context is 'open() "{path}" failed', whatever step failed.
kiv::Expected<std::optional<std::string>, ContextError> write_pid_file(
    const kiv::ir::IrConfig& model);

// Removes the file at `path` when it holds this process's id. A file that cannot be read is
// left alone silently; one that names another process, or cannot be removed, is left with a
// warning event. Never fails.
void remove_pid_file(const std::optional<std::string>& path);

// After a binary upgrade's new master has exited: writes this process's id to `path` again
// when the file is missing or still names `successor`, so that a failed upgrade does not
// leave the running daemon without its pid file. A file naming any other process is left
// alone.
void reclaim_pid_file(const std::optional<std::string>& path, pid_t successor);

// The exit hook: removes the file this process wrote, if it wrote one.
void remove_pid_file_at_exit();

// The signal that a `-s` word sends.
int signal_number(kiv::facade_conf::cli::Signal signal) noexcept;

// The process id in a pid file's text once the white space at both ends is trimmed
// (`kiv::common::trim_ascii_space`): a 32-bit decimal number with an optional sign. Nothing for
// any other text, and for 0 and negative numbers, which kill(2) would take as a process group
// or as every process it may signal.
std::optional<pid_t> parse_pid(std::string_view text) noexcept;

// The `-s` action: reads the pid file that the model names and sends the word's signal to
// the process in it. Returns the exit status: 0 when the signal was sent, 1 with a message on
// standard error otherwise.
int send_signal(std::string_view program, kiv::facade_conf::cli::Signal signal,
                const kiv::ir::IrConfig& model, Console& console);

}  // namespace kivd
