#pragma once

// The run action of the start-up sequence, from the logging set-up on.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"
#include "console.hpp"
#include "kiv/common/expected.hpp"
#include "kiv/core/broker/server.hpp"
#include "kiv/ir/model.hpp"
#include "logging.hpp"
#include "sockets.hpp"

namespace kivd {

// The number of serving threads: `worker_processes` when it gives a count (0 counts as 1),
// otherwise the number of CPUs the process may use.
unsigned serving_thread_count(const kiv::ir::Globals& globals);

// Emits each warning the configuration's load recorded, as a WARN event led by its place (or by
// the configuration path when it has none): at start-up and after each reload's load.
void log_load_warnings(std::string_view conf_path, const kiv::ir::IrConfig& model);

// Emits the events that open a process's log: the load's warnings, then "kiv starting" with
// the model's size and the serving-thread count.
void log_startup(std::string_view conf_path, const kiv::ir::IrConfig& model, unsigned threads);

// In the serving process that a broker started, before anything else: takes over the channel
// (the broker client is installed from then on) and the listening sockets the broker handed
// over, and asks the kernel to end this process with its broker. The error is the start-up's
// message.
kiv::Expected<std::vector<AdoptedListener>, std::string> adopt_broker();

// The installed broker client as the source of the configuration, or null without one.
const ConfigBroker* config_broker() noexcept;

// What the broker answers a Load request with: a fresh reading of `conf_path` through a
// recording, and the plan of that configuration (the files it will open, the sockets it will
// bind, for the serving-thread count the serving process will compute), or an empty plan when
// the configuration does not load or validate: the serving process replays the record and
// reports the failure itself. Runs in the broker, which logs nothing of it.
kiv::core::broker::server::LoadedPlan load_for_broker(std::string_view conf_path);

// Sets up the diagnostic log, fixes the serving-thread count, reports the start, writes the
// pid file (unless this is the serving process that a broker started: `adopted` holds what it
// took over from the broker), and then either becomes the broker (never returning) or, as the
// serving process or the single process, serves until a signal ends it. Returns the exit
// status.
int run(std::string_view conf_path, std::shared_ptr<const kiv::ir::IrConfig> model,
        std::optional<std::vector<AdoptedListener>> adopted, Console& console);

// The serving process (or the single process) from its listening sockets on: registers those
// the broker handed over (`adopted`), binds what is missing, loads the material of the
// configuration (certificates, keys, password files, log files), starts the first generation
// and acts on signals until one shuts it down; then stops the generation and removes the pid
// file at `pid_path`, if this process wrote one. A reload reads `conf_path` again, through
// `conf_broker` when there is one, which is told once each configuration runs or is given up; a
// reopen reopens `error_log` too, when there is one. Returns the exit status; a failure is
// printed as "Error: {message}".
int serve(std::string_view conf_path, std::shared_ptr<const kiv::ir::IrConfig> model,
          unsigned threads, ErrorLogFile* error_log, const std::optional<std::string>& pid_path,
          std::vector<AdoptedListener> adopted, const ConfigBroker* conf_broker, Console& console);

}  // namespace kivd
