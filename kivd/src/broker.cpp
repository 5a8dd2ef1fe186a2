#include "broker.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <variant>

#include "kiv/core/broker/adopt.hpp"
#include "kiv/core/broker/client.hpp"
#include "kiv/core/broker/env.hpp"
#include "kiv/core/log.hpp"
#include "kiv/proxy/accesslog.hpp"

namespace kivd::broker {
namespace {

constexpr std::string_view TARGET = "kivd::broker";

namespace client = kiv::core::broker::client;

// Both look the client up on every call: it is installed once and never replaced, and a
// process without one never gets these objects.
class ClientListenerBroker final : public ListenerBroker {
 public:
  kiv::Expected<kiv::common::UniqueFd, kiv::core::IoError> bind(const kiv::common::SocketAddr& addr,
                                                                std::uint64_t key) const override {
    auto bound = client::client()->bind(addr, key);
    if (!bound) return std::unexpected(bound.error().to_io_error());
    return std::move(*bound);
  }
};

class ClientUpgradeBroker final : public UpgradeBroker {
 public:
  kiv::Expected<void, kiv::core::IoError> exec_upgrade() const override {
    auto started = client::client()->exec_upgrade();
    if (!started) return std::unexpected(started.error().to_io_error());
    return {};
  }
};

const ClientListenerBroker LISTENER_BROKER;
const ClientUpgradeBroker UPGRADE_BROKER;

void add_pairs(std::set<std::string>& paths, const std::vector<kiv::ir::CertPair>& pairs) {
  for (const kiv::ir::CertPair& pair : pairs) {
    paths.insert(pair.cert);
    paths.insert(pair.key);
  }
}

// The argument vector as the kernel keeps it: each argument ends with a NUL. What the system
// gave, unconverted, so that the serving process and an upgrade see the same bytes.
std::vector<std::string> process_argv() {
  std::vector<std::string> argv;
  auto bytes = kiv::core::read_file("/proc/self/cmdline");
  if (!bytes) return argv;
  std::string_view rest = *bytes;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    argv.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return argv;
}

}  // namespace

std::set<std::string> read_paths(const kiv::ir::IrConfig& model) {
  std::set<std::string> paths;
  for (const kiv::ir::Listener& listener : model.listeners) {
    if (!listener.tls) continue;
    add_pairs(paths, listener.tls->certs);
    for (const kiv::ir::SniCert& entry : listener.tls->sni) add_pairs(paths, entry.certs);
    // Loaded whenever it is set, so it must stay readable even while verification is off.
    if (listener.tls->client_certificate) paths.insert(*listener.tls->client_certificate);
  }
  for (const kiv::ir::Server& server : model.servers) {
    for (const kiv::ir::Location& location : server.locations) {
      for (const kiv::ir::phase::AccessOp& op : location.access) {
        const auto* basic = std::get_if<kiv::ir::phase::access_op::AuthBasic>(&op);
        if (basic != nullptr && !basic->user_file.empty()) paths.insert(basic->user_file);
      }
      // The files toward an https upstream, as the generation reads them: re-read on every
      // reload, so the broker must grant them once privileges are gone. An authorization
      // subrequest goes to a location of the same server, listed here as well.
      const auto* proxy = std::get_if<kiv::ir::phase::content_handler::Proxy>(&location.content);
      if (proxy != nullptr && proxy->tls) {
        const kiv::ir::UpstreamTls& tls = *proxy->tls;
        if (tls.verify && tls.trusted_certificate) paths.insert(*tls.trusted_certificate);
        if (tls.certificate) {
          if (!tls.certificate->cert.empty()) paths.insert(tls.certificate->cert);
          if (!tls.certificate->key.empty()) paths.insert(tls.certificate->key);
        }
      }
    }
  }
  return paths;
}

std::set<std::string> append_paths(const kiv::ir::IrConfig& model) {
  std::set<std::string> paths;
  for (const kiv::ir::AccessLog* log : kiv::proxy::accesslog::all_access_logs(model)) {
    if (!log->path.empty()) paths.insert(log->path);
  }
  // The process's own diagnostic log, and the request-time error logs of servers and
  // locations: each is reopened on a reload or a rotation, by then without privilege.
  const auto& error_log = model.globals.error_log;
  if (error_log && !error_log->off && !error_log->path.empty()) paths.insert(error_log->path);
  for (const kiv::ir::ErrorLog* log : kiv::proxy::accesslog::all_error_logs(model)) {
    if (!log->off && !log->path.empty()) paths.insert(log->path);
  }
  return paths;
}

kiv::core::broker::server::Plan plan(const kiv::ir::IrConfig& model, unsigned threads) {
  kiv::core::broker::allow::Freeze freeze;
  for (const std::string& path : read_paths(model)) freeze.read_file(path);
  for (const std::string& path : append_paths(model)) freeze.append_file(path);

  kiv::core::broker::server::Plan out;
  // A serving-thread count far beyond what the broker may hold is refused by the broker with
  // its count: the entries are listed only up to one past the most it takes.
  const std::uint64_t requested = std::uint64_t{model.listeners.size()} * threads;
  const std::uint64_t listed =
      std::min<std::uint64_t>(requested, kiv::core::broker::server::MAX_LISTENERS + 1);
  if (listed < requested) out.requested = requested;
  out.listeners.reserve(listed);
  for (const kiv::ir::Listener& listener : model.listeners) {
    for (unsigned key = 0; key < threads && out.listeners.size() < listed; ++key) {
      out.listeners.push_back({listener.addr, key});
    }
  }
  out.allow = std::move(freeze).finish();
  out.argv = process_argv();
  return out;
}

void diagnose_privileged_paths(const kiv::ir::IrConfig& model) {
  const client::BrokerClient* installed = client::client();
  diagnose_privileged_paths(model,
                            installed != nullptr ? &installed->as_privfile_broker() : nullptr);
}

void diagnose_privileged_paths(const kiv::ir::IrConfig& model,
                               const kiv::core::privfile::Broker* broker) {
  using kiv::core::privfile::Access;
  std::int32_t files = 0;
  const auto check = [&](const std::set<std::string>& paths, Access access) {
    for (const std::string& path : paths) {
      auto message = kiv::core::privfile::diagnose_after_drop(path, access, broker);
      if (!message) continue;
      KIV_ERROR(TARGET, *message);
      ++files;
    }
  };
  check(read_paths(model), Access::Read);
  check(append_paths(model), Access::Append);
  if (files > 0) {
    KIV_WARN(TARGET,
             "the files above are readable now but will not be re-readable on reload; a "
             "certificate renewal will not be picked up until kiv is restarted",
             {"files", files});
  }
}

bool should_fork() noexcept {
  return !kiv::core::broker::env::role() && !kiv::core::broker::env::broker_disabled();
}

const ListenerBroker* listener_broker() noexcept {
  return client::is_brokered() ? &LISTENER_BROKER : nullptr;
}

const UpgradeBroker* upgrade_broker() noexcept {
  return client::is_brokered() ? &UPGRADE_BROKER : nullptr;
}

}  // namespace kivd::broker
