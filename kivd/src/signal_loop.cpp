#include "signal_loop.hpp"

#include <chrono>
#include <utility>

#include "config.hpp"
#include "kiv/proxy/accesslog.hpp"
#include "kiv/core/log.hpp"
#include "pid_file.hpp"
#include "run.hpp"

namespace kivd {
namespace {

using kiv::core::log::display;

constexpr std::string_view RELOAD_FAILED = "reload failed; keeping the running configuration";

}  // namespace

SignalLoop::SignalLoop(Parts parts, Generation generation) : parts_(std::move(parts)) {
  generation_.emplace(std::move(generation));
}

kiv::Expected<void, kiv::core::IoError> SignalLoop::run(SignalSource& source) {
  for (;;) {
    auto action = next_signal(source);
    if (!action) {
      join_all();
      return std::unexpected(std::move(action).error());
    }
    switch (*action) {
      case SignalAction::Reload:
        reload();
        break;
      case SignalAction::Reopen:
        reopen();
        break;
      case SignalAction::Upgrade:
        upgrade();
        break;
      case SignalAction::Shutdown:
        shutdown();
        return {};
    }
  }
}

void SignalLoop::reload() {
  KIV_INFO(TARGET, "SIGHUP: reloading configuration");
  // The broker keeps what it planned for the configuration it read (the sockets it may bind,
  // the files it may open) until it hears that it was given up.
  const auto give_up = [this] {
    if (parts_.settle) parts_.settle(false);
  };
  auto loaded = parts_.load ? parts_.load() : load(parts_.conf_path);
  if (!loaded) {
    KIV_ERROR(TARGET, RELOAD_FAILED, {"err", display(loaded.error())});
    give_up();
    return;
  }
  std::shared_ptr<const kiv::ir::IrConfig> model = std::move(*loaded);
  std::string report = validation_report(*model);
  if (!report.empty()) {
    report.pop_back();  // the line feed after the last error
    KIV_ERROR(TARGET, RELOAD_FAILED, {"err", display(report)});
    give_up();
    return;
  }
  log_load_warnings(parts_.conf_path, *model);

  const unsigned threads = serving_thread_count(model->globals);
  // The material first: whatever can still fail once sockets are bound is undone with them,
  // so that a failed reload leaves no new address listening with nobody to accept on it.
  auto loaded_material = kiv::proxy::server::Prepared::load(*model);
  if (!loaded_material) {
    KIV_ERROR(TARGET,
              "reload could not load certificates, logs or password files; keeping the running "
              "configuration",
              {"err", display(loaded_material.error().message())});
    give_up();
    return;
  }
  // A failure here undoes what the call bound or re-armed; its success is the last step that
  // can fail, and from it on the addresses the new model drops stop listening once the old
  // generation's accept loops have taken what was queued for them.
  if (auto bound = parts_.registry->ensure(*model, threads); !bound) {
    KIV_ERROR(TARGET, "reload failed to bind a new address; keeping the running configuration",
              {"err", display(bound.error().message())});
    give_up();
    return;
  }
  auto prepared = std::make_shared<const kiv::proxy::server::Prepared>(std::move(*loaded_material));

  // The new threads exist before the old ones are told to stop; connections that arrive while
  // neither accepts wait in the registry's sockets, which both generations share.
  Generation next = parts_.start(std::move(model), threads, parts_.registry, prepared);
  // The old generation keeps its own material for as long as it drains.
  parts_.prepared = std::move(prepared);
  std::erase_if(retired_, [](const std::future<void>& ended) {
    return ended.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  });
  retired_.push_back(generation_->retire());
  generation_.reset();
  generation_.emplace(std::move(next));
  KIV_INFO(TARGET, "reload complete");
  if (parts_.settle) parts_.settle(true);
}

void SignalLoop::reopen() {
  // Generations that still drain keep writing to the files they opened.
  if (auto reopened = parts_.prepared->reopen_logs(); !reopened) {
    KIV_ERROR(TARGET, "SIGUSR1: could not reopen an access log file; keeping the open one",
              {"err", display(reopened.error().message())});
  } else {
    KIV_INFO(TARGET, "SIGUSR1: reopened access log files");
  }
  reopen_error_log(parts_.error_log);
}

void SignalLoop::upgrade() {
  if (parts_.broker == nullptr) {
    KIV_WARN(TARGET,
             "SIGUSR2: a binary upgrade needs the broker, and this process is running without "
             "one (KIV_NO_BROKER is set, or this is not Linux). Restart to pick up a new "
             "binary.");
    return;
  }
  KIV_INFO(TARGET, "SIGUSR2: asking the broker to start the installed binary");
  // Either way this process goes on serving: the new master, and the retirement of this one,
  // are the broker's business.
  if (auto started = parts_.broker->exec_upgrade(); !started) {
    KIV_ERROR(TARGET, "SIGUSR2: binary upgrade failed; nothing changed",
              {"err", display(started.error().message())});
    return;
  }
  KIV_INFO(TARGET,
           "SIGUSR2: a new master is starting; send WINCH then QUIT to the old master to retire "
           "it");
}

void SignalLoop::shutdown() {
  KIV_INFO(TARGET, "shutting down gracefully");
  join_all();
  remove_pid_file(parts_.pid_path);
  KIV_INFO(TARGET, "shutdown complete");
}

SignalLoop::~SignalLoop() {
  if (generation_) generation_->shutdown_and_join();
  for (std::future<void>& ended : retired_) {
    if (ended.valid()) ended.wait();
  }
}

void SignalLoop::join_all() {
  // Each socket stops listening once the accept loops on it have taken what was queued: a
  // client that comes after is refused at once rather than left waiting until the process
  // ends.
  parts_.registry->disarm_all();
  generation_->shutdown_and_join();
  for (std::future<void>& ended : retired_) ended.wait();
  retired_.clear();
  // The loop still holds the current material, whose access logs may have lines pending:
  // they are written before the stop is reported done.
  kiv::proxy::accesslog::flush_for_exit();
}

}  // namespace kivd
