#include "run.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <optional>
#include <utility>

#include "broker.hpp"
#include "generation.hpp"
#include "kiv/common/expected.hpp"
#include "kiv/common/quoted.hpp"
#include "kiv/core/broker/adopt.hpp"
#include "kiv/core/broker/client.hpp"
#include "kiv/core/broker/env.hpp"
#include "kiv/core/broker/server.hpp"
#include "kiv/core/cpus.hpp"
#include "kiv/core/log.hpp"
#include "kiv/core/privileges.hpp"
#include "kiv/facade_conf/recorded.hpp"
#include "kiv/ir/pattern.hpp"
#include "kiv/proxy/server/prepared.hpp"
#include "logging.hpp"
#include "pid_file.hpp"
#include "proxy_serving.hpp"
#include "signal_loop.hpp"
#include "signals.hpp"
#include "sockets.hpp"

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

std::string_view limit_name(kiv::ir::pattern::MatchLimit limit) noexcept {
  switch (limit) {
    case kiv::ir::pattern::MatchLimit::Steps:
      return "steps";
    case kiv::ir::pattern::MatchLimit::Depth:
      return "depth";
    case kiv::ir::pattern::MatchLimit::Heap:
      return "heap";
  }
  return "steps";
}

// A regular expression of the configuration gave up on a subject that would have taken too
// long and counted it as no match: the operator hears of it once per pattern and thread, since
// requests may then be routed otherwise than the configuration intends.
void report_pattern_limit(const kiv::ir::pattern::Pattern& pattern,
                          kiv::ir::pattern::MatchLimit limit) noexcept {
  try {
    KIV_WARN(TARGET, "regular expression reached its match limit; the subject counted as no match",
             {"pattern", pattern.source()}, {"limit", limit_name(limit)});
  } catch (...) {
    // Nothing to do: the match has its answer, and a log that cannot take a line loses it.
  }
}

// The serving process's end of the channel to its broker, or -1 elsewhere. The broker holds the
// only other end, so the channel hangs up exactly when the broker has gone: unlike the parent
// process id, that cannot be mistaken when the broker died before this process looked.
int BROKER_CHANNEL = -1;

// Asks the kernel to end this process when its broker dies. Asked at the start, since an
// executable with file capabilities loses the request at its exec, and again after the switch
// of user, which clears it too. Fails when the broker has gone already.
kiv::Expected<void, std::string> keep_parent_death_signal() {
  if (BROKER_CHANNEL < 0) return {};
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
    return std::unexpected(kiv::core::IoError::from_errno(errno).message());
  }
  pollfd channel{BROKER_CHANNEL, POLLRDHUP, 0};
  if (::poll(&channel, 1, 0) == 1 && (channel.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0) {
    return std::unexpected(std::string("the broker has exited"));
  }
  return {};
}

// The `group` field of "dropped privileges": None, or Some("name") with the name quoted.
std::string optional_name(const std::optional<std::string>& name) {
  return name ? fmt::format("Some({})", kiv::common::quoted_form(*name)) : std::string("None");
}

// Gives up what the process no longer needs once its sockets and the first configuration's
// material are open: as root, empties the bounding set and switches to the account `run_as`
// names (or warns that requests will be handled as root when there is none); then, no longer
// root, empties every other capability set and checks that nothing is left, the bounding set
// included when it could be emptied. Reports each outcome as an event. The error is the
// start-up's message: "user {name}: {reason}" for a failed switch, the reason alone for the
// capabilities. Runs once per process; a reload does not repeat it.
kiv::Expected<void, std::string> give_up_privileges(const std::optional<kiv::ir::RunAs>& run_as) {
  namespace privileges = kiv::core::privileges;
  const bool was_root = privileges::is_root();
  // Whether the bounding set must be found empty at the end: when it could be emptied.
  bool bounding_emptied = false;
  if (run_as) {
    // Only root may empty the bounding set, so it goes first; what it leaves could otherwise
    // be given back to anything the process executes, were no-new-privileges ever lost. A root
    // without CAP_SETPCAP (a container that keeps only what it needs) cannot, and keeps
    // serving as before, with no-new-privileges guarding the set.
    constexpr std::uint64_t CAP_SETPCAP_BIT = std::uint64_t{1} << 8;
    if (was_root && (privileges::credentials().cap_eff & CAP_SETPCAP_BIT) == 0) {
      KIV_WARN(TARGET,
               "the bounding set cannot be emptied without CAP_SETPCAP; it stays as it is, and "
               "no-new-privileges keeps anything executed from gaining it");
    } else if (was_root) {
      if (auto emptied = privileges::empty_bounding_set(); !emptied) {
        return std::unexpected(fmt::format("user {}: {}", run_as->user, emptied.error().message()));
      }
      bounding_emptied = true;
    }
    if (auto dropped = privileges::drop_to(run_as->user, run_as->group); !dropped) {
      return std::unexpected(fmt::format("user {}: {}", run_as->user, dropped.error().message()));
    }
    // The kernel clears the parent-death signal when the user id changes: the serving process
    // asks for it again, or it would outlive a broker that died.
    if (auto kept = keep_parent_death_signal(); !kept) return std::unexpected(kept.error());
    if (was_root) {
      const std::string group = optional_name(run_as->group);
      KIV_INFO(TARGET, "dropped privileges", {"user", kiv::core::log::display(run_as->user)},
               {"group", kiv::core::log::display(group)});
    }
  } else if (was_root) {
    // Nothing else can be given up: capabilities are dropped only once root is left.
    KIV_WARN(TARGET,
             "running as root and no `user` directive is set; workers will handle requests as "
             "root");
  }
  if (privileges::is_root()) return {};

  if (auto emptied = privileges::drop_all_capabilities(); !emptied) {
    return std::unexpected(emptied.error().message());
  }
  auto creds = privileges::assert_deprivileged(bounding_emptied);
  if (!creds) return std::unexpected(creds.error().message());
  const std::string text = creds->text();
  KIV_INFO(TARGET, "serving process is deprivileged", {"creds", kiv::core::log::display(text)},
           {"brokered", kiv::core::broker::client::is_brokered()});
  return {};
}

// The installed broker client as the source of the configuration: it is installed once and
// never replaced, and a process without one never gets this object.
class ClientConfigBroker final : public ConfigBroker {
 public:
  kiv::Expected<kiv::common::UniqueFd, std::string> load_configuration() const override {
    auto record = kiv::core::broker::client::client()->load_configuration();
    if (!record) return std::unexpected(record.error().message());
    return std::move(*record);
  }
  kiv::Expected<void, std::string> settle(bool taken) const override {
    auto settled = kiv::core::broker::client::client()->settle(taken);
    if (!settled) return std::unexpected(settled.error().message());
    return {};
  }
};

const ClientConfigBroker CLIENT_CONFIG_BROKER;

constexpr std::string_view BROKER_TARGET = "kivd::broker";

// A reload's reading, from the broker's record of the files it has just read.
kiv::Expected<std::shared_ptr<const kiv::ir::IrConfig>, std::string> load_through(
    const std::string& conf_path, const ConfigBroker& broker) {
  auto files = KIV_TRY(replay_from(broker));
  return load(conf_path, files);
}

// The broker keeps the sockets and files of a configuration it read until it hears what
// became of it; if it cannot be told, it keeps them a while longer, which costs nothing but
// a socket that listens with nobody accepting until the next configuration settles.
void settle_with(const ConfigBroker& broker, bool taken) {
  if (auto settled = broker.settle(taken); !settled) {
    KIV_WARN(TARGET, "could not tell the broker what became of the configuration it read",
             {"taken", taken}, {"err", kiv::core::log::display(settled.error())});
  }
}

int fail(Console& console, std::string_view message) {
  console.err(fmt::format("Error: {}\n", message));
  return 1;
}

}  // namespace

unsigned serving_thread_count(const kiv::ir::Globals& globals) {
  if (globals.worker_processes) return std::max(*globals.worker_processes, 1u);
  return kiv::core::cpus::available();
}

void log_load_warnings(std::string_view conf_path, const kiv::ir::IrConfig& model) {
  for (const std::string& warning : model.warnings) {
    // A warning the loader could place already begins with "file:line:column"; the others are
    // named after the configuration they came from.
    if (is_placed(warning)) {
      KIV_WARN(TARGET, warning);
    } else {
      KIV_WARN(TARGET, fmt::format("{}: {}", conf_path, warning));
    }
  }
}

void log_startup(std::string_view conf_path, const kiv::ir::IrConfig& model, unsigned threads) {
  log_load_warnings(conf_path, model);
  KIV_INFO(TARGET, "kiv starting", {"listeners", model.listeners.size()},
           {"servers", model.servers.size()}, {"upstreams", model.upstreams.size()},
           {"num_cores", threads});
}

kiv::Expected<std::vector<AdoptedListener>, std::string> adopt_broker() {
  // Taken before the adoption, which removes the variable: without a usable number the
  // adoption below reports what is wrong.
  const auto fd = kiv::core::broker::env::broker_fd();
  BROKER_CHANNEL = fd && *fd >= 3 ? *fd : -1;
  if (auto kept = keep_parent_death_signal(); !kept) return std::unexpected(kept.error());
  auto adopted = kiv::core::broker::adopt();
  if (!adopted) return std::unexpected(adopted.error().message());
  return std::move(*adopted);
}

const ConfigBroker* config_broker() noexcept {
  return kiv::core::broker::client::is_brokered() ? &CLIENT_CONFIG_BROKER : nullptr;
}

kiv::core::broker::server::LoadedPlan load_for_broker(std::string_view conf_path) {
  kiv::facade_conf::RecordingFs files;
  auto model = read_configuration(conf_path, files);
  kiv::core::broker::server::LoadedPlan loaded;
  // The serving process gets the same failure from the record, and reports it.
  if (model && validation_report(**model).empty()) {
    auto planned = broker::plan(**model, serving_thread_count((*model)->globals));
    loaded.allow = std::move(planned.allow);
    loaded.listeners = std::move(planned.listeners);
    loaded.loaded = true;
  }
  loaded.record = kiv::facade_conf::encode(files.record());
  return loaded;
}

int run(std::string_view conf_path, std::shared_ptr<const kiv::ir::IrConfig> model,
        std::optional<std::vector<AdoptedListener>> adopted, Console& console) {
  // Held until the process ends: SIGUSR1 reopens it.
  auto error_log = init_tracing(*model, TracingOptions::from_environment());
  if (!error_log) {
    // Only the context, which names the file; the system's reason is not part of the message.
    console.err(fmt::format("{}: {}\n", conf_path, error_log.error().context));
    return 1;
  }

  kiv::ir::pattern::set_limit_report(&report_pattern_limit);
  const unsigned threads = serving_thread_count(model->globals);
  log_startup(conf_path, *model, threads);

  // The serving process adopted what its broker handed over before it could load anything.
  const bool serving_role = adopted.has_value();
  std::optional<std::string> pid_path;
  if (!serving_role) {
    auto written = write_pid_file(*model);
    if (!written) {
      console.err(fmt::format("{}: {}\n", conf_path, written.error().message()));
      return 1;
    }
    pid_path = std::move(*written);
  }

  // The hand-over: this process becomes the broker and never comes back. It keeps the pid file,
  // and puts it back when an upgraded master that failed took it away. It reads the
  // configuration again whenever the serving process asks, for every reload and every start of
  // a serving process.
  if (!serving_role && broker::should_fork()) {
    namespace server = kiv::core::broker::server;
    ErrorLogFile* broker_log = *error_log ? &**error_log : nullptr;
    server::Hooks hooks{
        .load = [conf = std::string(conf_path)] { return load_for_broker(conf); },
        .successor_exited = [pid_path](pid_t successor,
                                       int /*status*/) { reclaim_pid_file(pid_path, successor); },
        .reopen_logs = [broker_log] { reopen_error_log(broker_log); }};
    server::run(broker::plan(*model, threads), std::move(hooks));
  }
  if (serving_role) {
    KIV_INFO(BROKER_TARGET,
             "serving process adopted its listening sockets from the broker; nothing here binds "
             "a port",
             {"listeners", adopted->size()});
  }
  ErrorLogFile* diagnostic_log = *error_log ? &**error_log : nullptr;
  return serve(conf_path, std::move(model), threads, diagnostic_log, pid_path,
               serving_role ? std::move(*adopted) : std::vector<AdoptedListener>{}, config_broker(),
               console);
}

int serve(std::string_view conf_path, std::shared_ptr<const kiv::ir::IrConfig> model,
          unsigned threads, ErrorLogFile* error_log, const std::optional<std::string>& pid_path,
          std::vector<AdoptedListener> adopted, const ConfigBroker* conf_broker, Console& console) {
  // Without a broker nothing is handed over: every socket is bound here. With one installed,
  // the sockets of addresses a reload brings are bound through it.
  auto registry = std::make_shared<Sockets>(broker::listener_broker());
  registry->adopt(std::move(adopted));
  if (auto bound = registry->ensure(*model, threads); !bound) {
    return fail(console, bound.error().message());
  }

  // Certificates, keys, password files and log files, all of them before anything serves: a
  // file that cannot be used ends the start here rather than failing clients later. Held for as
  // long as the generation runs, which writes to these log files.
  auto prepared = kiv::proxy::server::Prepared::load(*model);
  if (!prepared) return fail(console, prepared.error().message());
  const auto material = std::make_shared<const kiv::proxy::server::Prepared>(std::move(*prepared));

  // Everything that needs root has been opened: the sockets above and the material. No thread
  // but this one runs yet, so that what the drop does to the calling thread holds for every
  // serving thread started from it.
  if (auto dropped = give_up_privileges(model->globals.run_as); !dropped) {
    return fail(console, dropped.error());
  }
  broker::diagnose_privileged_paths(*model);

  // Opened before the threads start, so that a failure leaves no thread behind. The signals
  // have been blocked since the process began; those that arrived during start-up are read
  // from it first.
  auto signals = SignalFd::open();
  if (!signals) return fail(console, signals.error().message());

  // Each generation builds its own runtime snapshot: its rate-limit zones, response cache and
  // upstream state live as long as the generation and the connections it accepted, and a
  // reload starts the new generation with fresh ones.
  const GenerationStarter start = [](std::shared_ptr<const kiv::ir::IrConfig> config, unsigned n,
                                     std::shared_ptr<const Sockets> sockets,
                                     std::shared_ptr<const kiv::proxy::server::Prepared> prepared) {
    auto runtime = std::make_shared<const kiv::proxy::server::Runtime>(config);
    return spawn_generation(
        std::move(config), n, std::move(sockets),
        std::make_shared<const ProxyServing>(std::move(runtime), std::move(prepared)));
  };
  Generation first = start(model, threads, registry, material);
  // The configuration the broker read for this process runs: the broker's plan is now this
  // one's, and it lets go of the sockets no configuration it plans for still names.
  if (conf_broker != nullptr) settle_with(*conf_broker, true);
  // A reload reads the configuration through the broker when there is one, and tells it what
  // became of each.
  SignalLoop::Loader reload_load;
  std::function<void(bool)> reload_settle;
  if (conf_broker != nullptr) {
    reload_load = [conf = std::string(conf_path), conf_broker] {
      return load_through(conf, *conf_broker);
    };
    reload_settle = [conf_broker](bool taken) { settle_with(*conf_broker, taken); };
  }
  SignalLoop loop(
      SignalLoop::Parts{
          .conf_path = std::string(conf_path),
          .registry = registry,
          .prepared = material,
          .start = start,
          .error_log = error_log,
          .pid_path = pid_path,
          .broker = broker::upgrade_broker(),
          .load = std::move(reload_load),
          .settle = std::move(reload_settle),
      },
      std::move(first));
  if (auto ended = loop.run(**signals); !ended) return fail(console, ended.error().message());
  return 0;
}

}  // namespace kivd
