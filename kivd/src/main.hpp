#pragma once

// The entry of every kivd process: the start-up sequence from the command line on.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "console.hpp"
#include "kiv/facade_conf/cli.hpp"
#include "kiv/ir/model.hpp"

namespace kivd {

// The name that leads the command-line messages: the text after the last "/" of the first
// argument (empty when it ends with "/"), or "kivd" when there is no argument at all.
std::string program_name(std::span<const std::string> argv);

// The message for the first option that is given but not implemented (`-p` with anything but
// the default prefix, then `-e`, then `-g`), or nothing when none is.
std::optional<std::string> refusal(std::string_view program,
                                   const kiv::facade_conf::cli::Invocation& invocation);

// The load warnings of a model for the test action: one "{program}: warning: {warning}" line
// each, in order, the warning placed at its file, line and column.
void print_warnings(std::string_view program, const kiv::ir::IrConfig& model, Console& console);

// The test action on a configuration that loaded and validated: with `dump` the main file is
// printed on standard output; unless `quiet`, two success lines go to standard error.
// Returns the exit status.
int answer_test(std::string_view program, const std::string& conf_path, bool dump, bool quiet,
                Console& console);

// Runs the start-up sequence over the process's argument vector (program path first) and
// returns the process's exit status. Messages go to `console`.
int main(std::span<const std::string> argv, Console& console);

}  // namespace kivd
