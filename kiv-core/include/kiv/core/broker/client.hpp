#pragma once

// The serving process's side of the broker: its end of the channel and the requests made over
// it (open a file, bind a new address, start a binary upgrade, check the broker is alive).
//
// One client exists per serving process. Adoption creates it and installs it in a process-wide
// slot that is set once and never cleared; the broker itself and a process that runs without
// a broker have none, and every caller takes a missing client for "no broker". Any thread may
// call it: a lock keeps one request in flight, so replies match requests by order alone.
//
// Every call is bounded by the client's time-out, the wait for the lock included: a broker
// that stops answering fails the call (with an ERROR event) instead of holding a serving thread
// for ever. The client counts the replies it gave up on; the next call first takes and drops
// them (within its own time-out) before it sends, so a late reply is never taken for the answer
// to a later request, and a broker that answers again is used again.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

#include "kiv/common/expected.hpp"
#include "kiv/common/socket_addr.hpp"
#include "kiv/common/unique_fd.hpp"
#include "kiv/core/broker/proto.hpp"
#include "kiv/core/io.hpp"
#include "kiv/core/privfile.hpp"

namespace kiv::core::broker::client {

// The broker refused the request: the file is not one the configuration it read names, or
// the listener not one of its listen addresses.
struct Denied {
  // The request's label: the path of an Open, "{address}/{key}" of a Bind.
  std::string path;
  proto::Verb verb = proto::Verb::Open;
};
// The broker could not decode the request, or its reply made no sense.
struct Malformed {};
// The request failed with a system error, on the broker's side or on the channel.
struct Io {
  IoError error;
};
// The broker has gone: the channel ended while a reply was awaited.
struct Closed {};

class BrokerError {
 public:
  enum class Kind : std::uint8_t { Denied, Malformed, Io, Closed };

  // Implicit, so that each kind converts where an error is returned.
  BrokerError(Denied denied)  // NOLINT(google-explicit-constructor)
      : kind_(Kind::Denied), verb_(denied.verb), path_(std::move(denied.path)) {}
  BrokerError(Malformed) : kind_(Kind::Malformed) {}  // NOLINT(google-explicit-constructor)
  BrokerError(Io io)                                  // NOLINT(google-explicit-constructor)
      : kind_(Kind::Io), io_(std::move(io.error)) {}
  BrokerError(Closed) : kind_(Kind::Closed) {}  // NOLINT(google-explicit-constructor)

  Kind kind() const noexcept { return kind_; }
  template <class T>
  bool is() const noexcept {
    if constexpr (std::is_same_v<T, Denied>) return kind_ == Kind::Denied;
    if constexpr (std::is_same_v<T, Malformed>) return kind_ == Kind::Malformed;
    if constexpr (std::is_same_v<T, Io>) return kind_ == Kind::Io;
    if constexpr (std::is_same_v<T, Closed>) return kind_ == Kind::Closed;
    return false;
  }
  // For Denied: the request's label and verb.
  const std::string& path() const noexcept { return path_; }
  proto::Verb verb() const noexcept { return verb_; }
  // For Io: the system error.
  const IoError& io_error() const noexcept { return io_; }

  // The operator's text: what a privileged file or a new address that cannot be had reports.
  std::string message() const;

  // For callers that work with I/O errors: the same text, of kind PermissionDenied for Denied,
  // the inner error's kind (and number) for Io, Other otherwise.
  IoError to_io_error() const;

 private:
  // Flat rather than a variant: the kinds are few, and GCC 12 at -O2 misreads the moves of a
  // variant of strings inside an expected as reads of uninitialised memory.
  Kind kind_;
  proto::Verb verb_ = proto::Verb::Open;
  std::string path_;
  IoError io_{IoErrorKind::Other, {}};
};

class BrokerClient {
 public:
  static constexpr std::chrono::milliseconds DEFAULT_TIMEOUT{10'000};
  // A Load waits this many times as long: two minutes by default.
  static constexpr int LOAD_TIMEOUT_FACTOR = 12;

  // Takes ownership of the channel end. The broker decides what it grants; the client never
  // checks a path or an address itself.
  explicit BrokerClient(common::UniqueFd channel,
                        std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);

  // One round trip: the received descriptor for a success that carried one, none for a
  // success without one or a "done". `label` names the request in a refusal.
  kiv::Expected<common::UniqueFd, BrokerError> request(const proto::Request& request,
                                                       std::string_view label) const;

  // The file opened by the broker; `path` is sent as its raw bytes.
  kiv::Expected<common::UniqueFd, BrokerError> open(proto::Mode mode, std::string_view path) const;
  kiv::Expected<common::UniqueFd, BrokerError> open_read(std::string_view path) const {
    return open(proto::Mode::Read, path);
  }
  kiv::Expected<common::UniqueFd, BrokerError> open_append(std::string_view path) const {
    return open(proto::Mode::Append, path);
  }

  // A listening socket for `addr` and the listener key `key` (the serving-thread index). The
  // caller makes it non-blocking.
  kiv::Expected<common::UniqueFd, BrokerError> bind(const common::SocketAddr& addr,
                                                    std::uint64_t key) const;

  // Asks the broker to start the installed executable as a new master.
  kiv::Expected<void, BrokerError> exec_upgrade() const;

  // Checks that the broker answers.
  kiv::Expected<void, BrokerError> ping() const;

  // The configuration as the broker has just read it (the main file and every include, each
  // read recorded with its outcome), as a descriptor to read the record from. The broker plans
  // the listening sockets and the files it will open from the same reading, so the serving
  // process never needs to read the configuration itself.
  kiv::Expected<common::UniqueFd, BrokerError> load_configuration() const;

  // Tells the broker what became of the configuration of the last load_configuration: taken
  // (it now runs) or given up (the running one stays).
  kiv::Expected<void, BrokerError> settle(bool taken) const;

  // This client as the broker of privileged file access: its errors as I/O errors.
  const privfile::Broker& as_privfile_broker() const noexcept { return privfile_; }

 private:
  class PrivfileBroker final : public privfile::Broker {
   public:
    explicit PrivfileBroker(const BrokerClient& client) : client_(client) {}
    kiv::Expected<common::UniqueFd, IoError> open(privfile::Access access,
                                                  std::string_view path) const override;

   private:
    const BrokerClient& client_;
  };

  kiv::Expected<common::UniqueFd, BrokerError> need_descriptor(
      kiv::Expected<common::UniqueFd, BrokerError> reply) const;
  kiv::Expected<void, BrokerError> no_descriptor(
      kiv::Expected<common::UniqueFd, BrokerError> reply) const;

  // Takes the replies still owed to requests given up on, waiting for them until `deadline`.
  // Called with the lock held.
  kiv::Expected<void, BrokerError> drain_owed(
      std::chrono::steady_clock::time_point deadline) const;
  // `request`, bounded by `timeout` instead of the client's own.
  kiv::Expected<common::UniqueFd, BrokerError> request_within(
      const proto::Request& request, std::string_view label,
      std::chrono::milliseconds timeout) const;
  // The ERROR event of a request given up at its time-out.
  void report_given_up(std::string_view label, std::chrono::milliseconds timeout) const;

  std::chrono::milliseconds timeout_;
  // Guards `channel_` from before a request is sent until its reply is in, and `owed_`.
  mutable std::timed_mutex lock_;
  common::UniqueFd channel_;
  // Requests sent whose replies were not awaited to the end; their replies come first.
  mutable std::size_t owed_ = 0;
  PrivfileBroker privfile_{*this};
};

// Makes `client` the process's broker client for the rest of its life, and the broker that
// privileged files refused for lack of permission go to. A second install fails
// with "a broker client is already installed" (kind Other) and drops the offered client,
// closing its channel.
kiv::Expected<void, IoError> install(std::unique_ptr<BrokerClient> client);

// The installed client, or null.
const BrokerClient* client() noexcept;

// Whether a client is installed: whether this process has a broker to ask for what it may no
// longer do itself (opening privileged files, binding new addresses). False in the broker
// itself and in a process that runs without one.
bool is_brokered() noexcept;

}  // namespace kiv::core::broker::client
