/*
 * Sends the serving process's requests to the broker over one channel and turns each reply into a
 * descriptor, a plain success or a BrokerError. The calls for the single verbs build a
 * proto::Request and go through request_within, which runs one exchange at a time under lock_;
 * need_descriptor or no_descriptor then fits the reply to what the caller expects. Replies are
 * matched to requests by order alone, so owed_ counts those still due for requests that timed out,
 * and drain_owed takes them first. install publishes one client for the process, which privfile
 * reaches through PrivfileBroker.
 */
#include "kiv/core/broker/client.hpp"

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <utility>

#include "kiv/common/quoted.hpp"
#include "kiv/core/broker/sock.hpp"
#include "kiv/core/log.hpp"
#include "kiv/core/privfile.hpp"

namespace kiv::core::broker::client {
namespace {

constexpr std::string_view TARGET = "kiv_core::broker::client";

// Set once, when the serving process adopts its channel; never cleared, so the client lives
// as long as the process. Read from any thread.
std::atomic<BrokerClient*> CLIENT{nullptr};

}  // namespace

// Denied picks its advice by verb, since path_ holds a file for Open and an address with its key
// for Bind. Malformed leaves the switch for the return at the end.
std::string BrokerError::message() const {
  switch (kind_) {
    case Kind::Denied:
      if (verb_ == proto::Verb::Open) {
        return path_ +
               ": not a file of the configuration the broker read, so the broker will not open "
               "it. The broker opens only the certificates, keys, password files and logs the "
               "configuration names; name the file there and reload.";
      }
      if (verb_ == proto::Verb::Bind) {
        return path_ +
               ": not a listen address of the configuration the broker read, so the broker will "
               "not bind it. The broker binds only the addresses the configuration's listen "
               "directives name; name the address there and reload.";
      }
      return path_ + ": refused by the broker";
    case Kind::Malformed:
      break;
    case Kind::Io:
      return "broker: " + io_.message();
    case Kind::Closed:
      return "broker closed the channel";
  }
  return "broker refused the request as malformed (this is a bug in kiv)";
}

// Only Io keeps its kind and system error number, so callers can still test for a particular
// errno. Denied becomes PermissionDenied without a number; Closed and Malformed become Other.
IoError BrokerError::to_io_error() const {
  if (kind_ == Kind::Io) return IoError(io_.kind(), message(), io_.os_error());
  return IoError(kind_ == Kind::Denied ? IoErrorKind::PermissionDenied : IoErrorKind::Other,
                 message());
}

BrokerClient::BrokerClient(common::UniqueFd channel, std::chrono::milliseconds timeout)
    : timeout_(timeout), channel_(std::move(channel)) {}

kiv::Expected<common::UniqueFd, BrokerError> BrokerClient::request(const proto::Request& request,
                                                                   std::string_view label) const {
  return request_within(request, label, timeout_);
}

// The deadline is fixed once and shared by the wait for the lock, the draining and the wait for
// the reply. With a timeout of 5000 ms, a caller that waits 2000 ms for the lock has 3000 ms left
// for the rest. The guard is held until return, which keeps changes to owed_ under lock_.
kiv::Expected<common::UniqueFd, BrokerError> BrokerClient::request_within(
    const proto::Request& request, std::string_view label,
    std::chrono::milliseconds timeout) const {
  // Encoding comes before the lock, so a request that cannot be framed fails without touching the
  // channel.
  auto frame = proto::encode(request);
  if (!frame) return std::unexpected(BrokerError(Malformed{}));

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock guard(lock_, deadline);
  // Another caller holds the channel past our own time-out: the broker is not answering it.
  if (!guard.owns_lock()) {
    // Nothing was sent yet, so no reply is due and owed_ stays as it is.
    report_given_up(label, timeout);
    return std::unexpected(BrokerError(Io{IoError::from_errno(ETIMEDOUT)}));
  }
  // Replies to requests given up on earlier come first on the channel; taking them now keeps
  // this request's reply the one read for it.
  if (auto drained = drain_owed(deadline); !drained) {
    if (drained.error().is<Io>() && drained.error().io_error().os_error() == ETIMEDOUT) {
      report_given_up(label, timeout);
    }
    return std::unexpected(std::move(drained).error());
  }

  // A failed send returns before owed_ can grow: only a request that went out can have a late
  // reply.
  if (auto sent = sock::send(channel_.get(), frame->view()); !sent) {
    return std::unexpected(BrokerError(Io{std::move(sent).error()}));
  }
  std::array<char, proto::REPLY_BYTES> buffer{};
  auto received = sock::recv_until(channel_.get(), buffer, deadline);
  if (!received) {
    if (received.error().os_error() == ETIMEDOUT) {
      // The reply may still come; the next request takes it before its own.
      ++owed_;
      report_given_up(label, timeout);
    }
    return std::unexpected(BrokerError(Io{std::move(received).error()}));
  }
  // A receive that succeeds without a message means the other end closed the channel.
  if (!received->has_value()) return std::unexpected(BrokerError(Closed{}));
  auto& message = **received;

  proto::Reply reply = proto::decode_response({buffer.data(), message.size}, std::move(message.fd));
  switch (reply.kind) {
    case proto::Reply::Kind::Descriptor:
      return std::move(reply.fd);
    // Done is success with an empty UniqueFd; need_descriptor relies on that to tell it from a
    // real descriptor.
    case proto::Reply::Kind::Done:
      return common::UniqueFd();
    case proto::Reply::Kind::Denied:
      return std::unexpected(BrokerError(Denied{std::string(label), request.verb}));
    case proto::Reply::Kind::OsError:
      return std::unexpected(BrokerError(Io{IoError::from_errno(reply.os_error)}));
    case proto::Reply::Kind::Malformed:
      break;
  }
  return std::unexpected(BrokerError(Malformed{}));
}

// Called with lock_ held. Each message taken lowers owed_ by one, so the progress survives a
// time-out: with owed_ at 2, one late reply followed by a time-out leaves 1 for the next request
// to take.
kiv::Expected<void, BrokerError> BrokerClient::drain_owed(
    std::chrono::steady_clock::time_point deadline) const {
  while (owed_ > 0) {
    std::array<char, proto::REPLY_BYTES> buffer{};
    auto received = sock::recv_until(channel_.get(), buffer, deadline);
    if (!received) {
      // An oversized message was still taken off the channel; it answered nothing useful.
      if (received.error().kind() == IoErrorKind::InvalidData) {
        --owed_;
        continue;
      }
      return std::unexpected(BrokerError(Io{std::move(received).error()}));
    }
    if (!received->has_value()) return std::unexpected(BrokerError(Closed{}));
    // The late reply answers a request nobody waits for: any descriptor with it closes here.
    --owed_;
  }
  return {};
}

void BrokerClient::report_given_up(std::string_view label,
                                   std::chrono::milliseconds timeout) const {
  const std::string shown = common::to_text_lossy(label);
  KIV_ERROR(TARGET,
            "broker did not answer in time; gave up on the request, the next request tries the "
            "broker again",
            {"request", log::display(shown)},
            {"timeout_ms", static_cast<std::uint64_t>(timeout.count())});
}

// A success without a descriptor is turned into Malformed, so callers of open, bind and
// load_configuration never get an empty descriptor as a success.
kiv::Expected<common::UniqueFd, BrokerError> BrokerClient::need_descriptor(
    kiv::Expected<common::UniqueFd, BrokerError> reply) const {
  if (reply && !*reply) return std::unexpected(BrokerError(Malformed{}));
  return reply;
}

kiv::Expected<void, BrokerError> BrokerClient::no_descriptor(
    kiv::Expected<common::UniqueFd, BrokerError> reply) const {
  // A descriptor that came anyway closes with `reply`.
  if (!reply) return std::unexpected(std::move(reply).error());
  return {};
}

// The request carries the path's bytes unchanged; the lossy text is only the label for errors and
// the log.
kiv::Expected<common::UniqueFd, BrokerError> BrokerClient::open(proto::Mode mode,
                                                                std::string_view path) const {
  return need_descriptor(request({proto::Verb::Open, mode, path}, common::to_text_lossy(path)));
}

// The key follows the address after a slash, so key 7 gives a text ending in "/7". The same text
// is the label, and a refusal shows it.
kiv::Expected<common::UniqueFd, BrokerError> BrokerClient::bind(const common::SocketAddr& addr,
                                                                std::uint64_t key) const {
  const std::string text = addr.to_string() + "/" + std::to_string(key);
  return need_descriptor(request({proto::Verb::Bind, proto::Mode::Read, text}, text));
}

kiv::Expected<void, BrokerError> BrokerClient::exec_upgrade() const {
  return no_descriptor(request({proto::Verb::Exec, proto::Mode::Read, {}}, "exec"));
}

kiv::Expected<void, BrokerError> BrokerClient::ping() const {
  return no_descriptor(request({proto::Verb::Ping, proto::Mode::Read, {}}, "ping"));
}

kiv::Expected<common::UniqueFd, BrokerError> BrokerClient::load_configuration() const {
  // The broker reads the configuration and looks up every host name in it before it answers,
  // which a slow resolver can stretch far past a file's open.
  return need_descriptor(request_within({proto::Verb::Load, proto::Mode::Read, {}}, "load",
                                        timeout_ * LOAD_TIMEOUT_FACTOR));
}

kiv::Expected<void, BrokerError> BrokerClient::settle(bool taken) const {
  return no_descriptor(request({proto::Verb::Settle, proto::Mode::Read, {}, taken}, "settle"));
}

// Append maps to Append and every other access to Read. The error is flattened to an IoError here,
// so the caller sees the broker's advice only as message text.
kiv::Expected<common::UniqueFd, IoError> BrokerClient::PrivfileBroker::open(
    privfile::Access access, std::string_view path) const {
  auto opened = client_.open(
      access == privfile::Access::Append ? proto::Mode::Append : proto::Mode::Read, path);
  if (!opened) return std::unexpected(opened.error().to_io_error());
  return std::move(*opened);
}

// The exchange succeeds only while the slot is null. When it fails, the unique_ptr still owns the
// new client and destroys it, which closes its channel; release() therefore comes only after the
// exchange has succeeded.
kiv::Expected<void, IoError> install(std::unique_ptr<BrokerClient> client) {
  BrokerClient* expected = nullptr;
  if (!CLIENT.compare_exchange_strong(expected, client.get(), std::memory_order_acq_rel)) {
    return std::unexpected(IoError(IoErrorKind::Other, "a broker client is already installed"));
  }
  // Owned by the slot from here on, for the life of the process.
  privfile::install_broker(client.release()->as_privfile_broker());
  return {};
}

// The acquire load pairs with the exchange in install, so a thread that sees the pointer also sees
// the finished client. Null until install has succeeded.
const BrokerClient* client() noexcept { return CLIENT.load(std::memory_order_acquire); }

bool is_brokered() noexcept { return client() != nullptr; }

}  // namespace kiv::core::broker::client
