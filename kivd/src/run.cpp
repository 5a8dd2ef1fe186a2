#include "run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "kiv/core/broker/env.hpp"
#include "kiv/core/cpus.hpp"
#include "kiv/core/log.hpp"
#include "logging.hpp"
#include "pid_file.hpp"

namespace kivd {
namespace {

// "path:line:column: directive: text": the first ": "-separated part of a placed warning ends
// in two numbers, which no directive name does.
bool is_placed(std::string_view warning) {
  const std::string_view head = warning.substr(0, warning.find(": "));
  const auto last = head.rfind(':');
  if (last == std::string_view::npos || last + 1 == head.size()) return false;
  const auto prev = head.rfind(':', last - 1);
  if (prev == std::string_view::npos || prev + 1 == last) return false;
  const auto digits = [](std::string_view t) {
    return std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  return digits(head.substr(last + 1)) && digits(head.substr(prev + 1, last - prev - 1));
}

}  // namespace

unsigned serving_thread_count(const kiv::ir::Globals& globals) {
  if (globals.worker_processes) return std::max(*globals.worker_processes, 1u);
  return kiv::core::cpus::available();
}

void log_startup(std::string_view conf_path, const kiv::ir::IrConfig& model, unsigned threads) {
  for (const std::string& warning : model.warnings) {
    // A warning the loader could place already begins with "file:line:column"; the others are
    // named after the configuration they came from.
    if (is_placed(warning)) {
      KIV_WARN(TARGET, warning);
    } else {
      KIV_WARN(TARGET, fmt::format("{}: {}", conf_path, warning));
    }
  }
  KIV_INFO(TARGET, "kiv starting", {"listeners", model.listeners.size()},
           {"servers", model.servers.size()}, {"upstreams", model.upstreams.size()},
           {"num_cores", threads});
}

int run(std::string_view program, std::string_view conf_path, const kiv::ir::IrConfig& model,
        Console& console) {
  // Held until the process ends: SIGUSR1 reopens it.
  auto error_log = init_tracing(model, TracingOptions::from_environment());
  if (!error_log) {
    // Only the context, which names the file; the system's reason is not part of the message.
    console.err(fmt::format("{}: {}\n", conf_path, error_log.error().context));
    return 1;
  }

  const unsigned threads = serving_thread_count(model.globals);
  log_startup(conf_path, model, threads);

  if (!kiv::core::broker::env::role()) {
    if (auto pid_file = write_pid_file(model); !pid_file) {
      console.err(fmt::format("{}: {}\n", conf_path, pid_file.error().message()));
      return 1;
    }
  }

  // Serving is not built yet: the process stops here, and the exit hook removes the pid file.
  console.err(fmt::format("{}: serving is not available yet\n", program));
  return 1;
}

}  // namespace kivd
