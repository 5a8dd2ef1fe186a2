#include "main.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "config.hpp"
#include "kiv/common/overloaded.hpp"
#include "kiv/common/quoted.hpp"
#include "kiv/common/text.hpp"
#include "kiv/core/broker/env.hpp"
#include "kiv/core/io.hpp"
#include "pid_file.hpp"
#include "run.hpp"
#include "signals.hpp"
#include "version.hpp"

namespace kivd {
namespace cli = kiv::facade_conf::cli;
using kiv::common::quoted_form;
using kiv::common::to_text_lossy;

std::string program_name(std::span<const std::string> argv) {
  if (argv.empty()) return "kivd";
  const std::string& first = argv.front();
  const auto slash = first.rfind('/');
  return to_text_lossy(slash == std::string::npos ? first : first.substr(slash + 1));
}

std::optional<std::string> refusal(std::string_view program, const cli::Invocation& inv) {
  const auto refuse = [&](std::string_view option, std::string_view value) {
    return fmt::format("{}: {} {} is not implemented yet\n", program, option, quoted_form(value));
  };
  if (inv.prefix != cli::DEFAULT_PREFIX) return refuse("-p", inv.prefix);
  if (inv.error_log) return refuse("-e", *inv.error_log);
  if (inv.directives) return refuse("-g", *inv.directives);
  return std::nullopt;
}

void print_warnings(std::string_view program, const kiv::ir::IrConfig& model, Console& console) {
  for (const std::string& warning : model.warnings) {
    console.err(fmt::format("{}: warning: {}\n", program, warning));
  }
}

int answer_test(std::string_view program, const std::string& conf_path, bool dump, bool quiet,
                Console& console) {
  if (dump) {
    // Only the main file is shown; included files are not.
    auto text = kiv::core::read_file(conf_path);
    if (!text) {
      console.err(fmt::format("{}: {}: {}\n", program, conf_path, text.error().message()));
      return 1;
    }
    console.out(fmt::format("# configuration file {}:\n{}\n", conf_path, *text));
  }
  if (!quiet) {
    console.err(
        fmt::format("{0}: the configuration file {1} syntax is ok\n"
                    "{0}: configuration file {1} test is successful\n",
                    program, conf_path));
  }
  return 0;
}

int main(std::span<const std::string> argv, Console& console) {
  install_tls_provider();
  const std::string program = program_name(argv);
  const std::span<const std::string> args = argv.empty() ? argv : argv.subspan(1);

  // Every later step treats the arguments as text; a byte string that is not UTF-8 stops the
  // process before anything is read from it.
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (!kiv::common::is_valid_utf8(args[i])) {
      console.err(fmt::format("{}: argument {} is not valid UTF-8\n", program, i + 1));
      return 1;
    }
  }

  auto parsed = cli::parse(args);
  if (!parsed) {
    console.err(fmt::format("{}: {}\n{}", program, parsed.error().message(), cli::usage(program)));
    return 1;
  }
  const cli::Invocation& inv = *parsed;
  // Only a serving daemon takes its signals from the main thread's wait; every other action
  // ends on its own, and an operator's signal must be able to interrupt it (a configuration
  // test may wait long on a name lookup).
  if (!std::holds_alternative<cli::action::Run>(inv.action)) unblock_signals();

  if (std::holds_alternative<cli::action::Help>(inv.action)) {
    console.out(cli::usage(program));
    return 0;
  }
  if (const auto* version = std::get_if<cli::action::Version>(&inv.action)) {
    console.err(version_text(version->verbose));
    return 0;
  }
  if (auto message = refusal(program, inv)) {
    console.err(*message);
    return 1;
  }

  // The test is where an operator looks at a configuration, so it shows what the load noticed;
  // a running daemon reports the same warnings in its diagnostic log.
  const bool testing = std::holds_alternative<cli::action::Test>(inv.action);

  // The serving process that a broker started takes over what the broker handed it before
  // anything else: its configuration comes from the broker's own reading of the files, so that
  // it never needs the right to read them, which it gives up with root.
  std::optional<std::vector<AdoptedListener>> adopted;
  if (std::holds_alternative<cli::action::Run>(inv.action) && kiv::core::broker::env::role()) {
    auto taken = adopt_broker();
    if (!taken) {
      console.err(fmt::format("Error: {}\n", taken.error()));
      return 1;
    }
    adopted = std::move(*taken);
  }
  auto config =
      load_validated_through(inv.conf_path, config_broker(), [&](const kiv::ir::IrConfig& model) {
        if (testing) print_warnings(program, model, console);
      });
  if (!config) {
    console.err(config.error().message());
    return 1;
  }

  const kiv::ir::IrConfig& model = *config->model;
  return std::visit(kiv::overloaded{
                        [&](const cli::action::Test& test) {
                          return answer_test(program, inv.conf_path, test.dump, inv.quiet, console);
                        },
                        [&](const cli::action::Signal& signal) {
                          return send_signal(program, signal.signal, model, console);
                        },
                        [&](const auto&) {
                          return run(inv.conf_path, config->model, std::move(adopted), console);
                        },
                    },
                    inv.action);
}

}  // namespace kivd
