#pragma once

// The main thread of a serving process (or of the single process) once it serves: it waits
// for a signal, does what the signal asks, and waits again, until a stop.
//
// Lifecycle: start-up creates the loop with the first generation, the material it was loaded
// with and the listener registry, and runs it on the main thread; the loop owns the current
// generation from then on. One action runs at a time. Every failure of an action is reported
// and leaves the daemon serving as before; only a failure to take signals at all ends the
// loop with an error. A stop joins the current generation and ends the loop once the
// generations that earlier reloads retired have drained as well: their grace period began
// when they were retired, and the connections they still serve are let finish within it
// rather than cut off by the end of the process.

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "generation.hpp"
#include "kiv/common/expected.hpp"
#include "kiv/core/io.hpp"
#include "kiv/ir/model.hpp"
#include "kiv/proxy/server/prepared.hpp"
#include "logging.hpp"
#include "signals.hpp"
#include "sockets.hpp"

namespace kivd {

// Starts the serving threads of a validated model: n threads over the registry, serving with
// the material loaded for the model.
using GenerationStarter =
    std::function<Generation(std::shared_ptr<const kiv::ir::IrConfig> model, unsigned n,
                             std::shared_ptr<const Sockets> registry,
                             std::shared_ptr<const kiv::proxy::server::Prepared> prepared)>;

// Asks the broker to start the installed executable as a new master that inherits the
// listening sockets, and waits for its answer. Its errors carry the broker's own text.
class UpgradeBroker {
 public:
  virtual ~UpgradeBroker() = default;
  virtual kiv::Expected<void, kiv::core::IoError> exec_upgrade() const = 0;
};

class SignalLoop {
 public:
  // A reload's reading of the configuration (loaded, not yet validated); the error is the
  // text to report.
  using Loader =
      std::function<kiv::Expected<std::shared_ptr<const kiv::ir::IrConfig>, std::string>()>;

  struct Parts {
    std::string conf_path;  // read again, as the command line gave it, by every reload
    std::shared_ptr<Sockets> registry;
    std::shared_ptr<const kiv::proxy::server::Prepared> prepared;  // of `generation`
    GenerationStarter start;
    ErrorLogFile* error_log = nullptr;      // the diagnostic log file, when there is one
    std::optional<std::string> pid_path;    // when this process wrote the pid file
    const UpgradeBroker* broker = nullptr;  // null without a broker
    // With a broker, a reload reads the configuration through it rather than from
    // `conf_path`, and tells it whether the configuration it read was taken (once the reload
    // is complete) or given up (on any failure). Both null without a broker.
    Loader load;
    std::function<void(bool taken)> settle;
  };

  SignalLoop(Parts parts, Generation generation);
  // Stops and joins whatever generations still run: a loop left without a stop (by a failure
  // on the way out of start-up, or by a test) leaves no serving thread behind it, which would
  // otherwise run on while the process's statics are destroyed.
  ~SignalLoop();
  SignalLoop(const SignalLoop&) = delete;
  SignalLoop& operator=(const SignalLoop&) = delete;

  // Takes the signals of `source` one at a time and acts on each, until one stops the
  // process: then returns success once every generation has ended and the pid file is gone.
  // When `source` fails, the generations are stopped and joined all the same (the process must
  // not end under its own threads) and the error returned.
  kiv::Expected<void, kiv::core::IoError> run(SignalSource& source);

  // HUP: loads and validates the configuration again, loads its material, binds its new
  // addresses (and makes those it dropped stop listening once the old generation has taken
  // what was queued for them) and starts its generation, and only then retires the running
  // one. Any failure keeps the running configuration, with no new address listening, and
  // reports why. With a broker, the configuration comes from it, and it hears the outcome.
  void reload();

  // USR1: reopens the current generation's access and error logs, then the diagnostic log.
  void reopen();

  // USR2: asks the broker for a binary upgrade, or warns that there is none.
  void upgrade();

  // QUIT, TERM, INT, WINCH: stops the current generation, waits for it and for the retired
  // ones, and removes the pid file this process wrote. The listening sockets stop listening
  // as soon as the accept loops have taken what was queued.
  void shutdown();

  // The material of the current generation.
  const std::shared_ptr<const kiv::proxy::server::Prepared>& prepared() const noexcept {
    return parts_.prepared;
  }

 private:
  // Waits until every thread of every generation has ended.
  void join_all();

  Parts parts_;
  // Always set; optional only because a generation cannot be assigned over another.
  std::optional<Generation> generation_;
  // One per retired generation still draining.
  std::vector<std::future<void>> retired_;
};

}  // namespace kivd
