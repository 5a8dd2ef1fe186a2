#pragma once

// The daemon's side of the broker hand-over: whether the starting process becomes the broker,
// the broker's plan made from the configuration, the check of the privileged files after the
// privilege drop, and the installed broker client as the listener registry's binder and the
// signal loop's upgrader.
// Without a client (in the broker, in the single process, before adoption) there is neither,
// and both bind and upgrade behave as in a process without a broker.

#include <set>
#include <string>
#include <vector>

#include "kiv/common/expected.hpp"
#include "kiv/core/broker/server.hpp"
#include "kiv/core/io.hpp"
#include "kiv/core/privfile.hpp"
#include "kiv/ir/model.hpp"
#include "signal_loop.hpp"
#include "sockets.hpp"

namespace kivd::broker {

// Whether this process should become the broker: not the serving process a broker started,
// and the broker not disabled by KIV_NO_BROKER.
bool should_fork() noexcept;

// The files the serving process reads and may need privilege for: the certificates and keys of
// every TLS listener (default pairs and those chosen by name), its trusted client-certificate
// file whether or not clients are verified, the password file of every Basic-auth rule, and
// the files of every https upstream (its trusted certificates when they are verified against,
// its client certificate and key). As written, ordered byte-wise, without exact duplicates
// (two spellings of one file stay two).
std::set<std::string> read_paths(const kiv::ir::IrConfig& model);

// The files the serving process opens for appending: every access log (main context, servers,
// locations), the main-level error_log and the request-time error logs of servers and
// locations, those switched off left out. Ordered and deduplicated as read_paths.
std::set<std::string> append_paths(const kiv::ir::IrConfig& model);

// The broker's plan: the allow list of read_paths and append_paths (each file as written and
// every hop of its symbolic links, Freeze::read_file), one listener entry per listen address
// and serving-thread index in model order, this process's argument vector (from
// /proc/self/cmdline, empty when it cannot be read) and the listen backlog. Never fails.
kiv::core::broker::server::Plan plan(const kiv::ir::IrConfig& model, unsigned threads);

// After the privilege step, reports each privileged file that a reload could not open as the
// process now runs, asking the installed broker client about each file the process cannot open
// itself: an ERROR event per file, then one WARN event with their count. Reports nothing when
// every file can be had.
void diagnose_privileged_paths(const kiv::ir::IrConfig& model);

// The same, asking `broker` (none: no broker runs) instead of the installed client.
void diagnose_privileged_paths(const kiv::ir::IrConfig& model,
                               const kiv::core::privfile::Broker* broker);

// The installed broker client as a binder of new addresses, or null without one.
const ListenerBroker* listener_broker() noexcept;

// The installed broker client as the starter of binary upgrades, or null without one.
const UpgradeBroker* upgrade_broker() noexcept;

}  // namespace kivd::broker
