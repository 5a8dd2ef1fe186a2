#include "kiv/proxy/upstream/relay.hpp"

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <cstddef>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "body_pump.hpp"
#include "kiv/core/log.hpp"
#include "kiv/http/response_head.hpp"
#include "kiv/proxy/server/runtime.hpp"
#include "kiv/proxy/upstream/tunnel.hpp"

namespace kiv::proxy::upstream {

using server::BodySender;
using server::GatherInPlace;
using server::TARGET;

namespace {

// An HTTP/1 body's framing (length, chunked, until close), as the pump decodes it.
struct HttpBody {
  using Error = UpstreamError;

  http::UpstreamBodyDecoder decoder;

  Decoded<UpstreamError> decode(char* at, std::size_t size) {
    Decoded<UpstreamError> out;
    std::string_view input(at, size);
    GatherInPlace gather(at);
    while (!input.empty() && !decoder.done()) {
      const auto step = decoder.decode(input);
      if (!step) {
        out.failed.emplace(invalid_data(std::string(step.error().message())));
        break;
      }
      gather.add(step->data);
      input.remove_prefix(step->consumed);
      if (step->consumed == 0) break;  // only a finished decoder takes nothing
    }
    out.size = gather.size();
    out.ended = decoder.done();
    out.surplus = !input.empty();
    return out;
  }
  // The relay has no decoded bytes ahead of its framing.
  Decoded<UpstreamError> pass(std::size_t size) {
    Decoded<UpstreamError> out;
    out.size = size;
    return out;
  }
  std::optional<UpstreamError> at_eof() {
    if (!decoder.finish_at_eof()) return unexpected_eof();
    return std::nullopt;
  }
  UpstreamError read_failed(const UpstreamError& error) { return error; }
};

// What the relay task owns besides the sender, and how its body ends.
struct Relay {
  using Decoder = HttpBody;

  Connection conn;
  // The exchange's read buffer, whose bytes from `leftover_from` on were read past the head.
  std::string leftover;
  std::size_t leftover_from = 0;
  http::UpstreamFraming framing;
  PoolKey key;
  std::uint64_t limit = 0;
  UpstreamTimeout read_timeout{0};
  HttpBody body{http::UpstreamBodyDecoder(http::UpstreamFraming{})};

  Connection& connection() noexcept { return conn; }
  HttpBody& decoder() noexcept { return body; }
  ReadAhead ahead() const noexcept {
    return ReadAhead{{}, std::string_view(leftover).substr(leftover_from)};
  }
  // Copied into the first room: the buffer goes back for the thread's next exchange at once,
  // not when the body ends.
  void ahead_taken() noexcept { give_back_read_buffer(std::move(leftover)); }
  UpstreamTimeout timeout() const noexcept { return read_timeout; }

  void ended(kiv::Expected<Pumped, UpstreamError> outcome, BodySender& sender) {
    if (!outcome) {
      const UpstreamError& error = outcome.error();
      // An upstream's failure: reported each time, like the failures of its tries.
      KIV_WARN(TARGET, "upstream body failed mid-stream",
               {"addr", core::log::display(key.addr.to_string())},
               {"err", core::log::display(error.message())});
      // Nothing tells where the next response on this connection would begin.
      conn.close();
      sender.fail(http::BodyError(http::BodyError::Kind::Io, std::string(error.message())));
      return;
    }
    // A connection is only worth keeping after a body that ended where its framing said and
    // with nothing after it; a client that left mid-body leaves the rest unread on it.
    if (*outcome == Pumped::Clean && framing.reusable &&
        framing.framing != http::ResponseFraming::UntilClose) {
      pool().put(key, std::move(conn), limit);
    } else {
      conn.close();
    }
  }
};

}  // namespace

void finish(BodyOutcome outcome, const PoolKey& key, std::uint64_t limit,
            UpstreamTimeout read_timeout, UpgradeTarget upgrade) {
  switch (outcome.kind) {
    case BodyOutcome::Kind::Reusable:
      pool().put(key, std::move(outcome.connection), limit);
      return;
    case BodyOutcome::Kind::Complete:
      return;
    case BodyOutcome::Kind::Upgrade:
      if (!upgrade.handle) {
        // The exchange refuses a 101 that nobody asked for; this is only a guard.
        outcome.connection.close();
        return;
      }
      start_tunnel(std::move(upgrade.handle), std::move(outcome.connection),
                   std::move(outcome.leftover), read_timeout, key.addr, std::move(upgrade.live));
      return;
    case BodyOutcome::Kind::Relay:
      break;
  }
  if (!outcome.sender) {
    // No channel to feed: nobody would read the body.
    outcome.connection.close();
    return;
  }
  const http::Executor executor = outcome.connection.get_executor();
  BodySender sender = std::move(*outcome.sender);
  // Taken before the sender moves into the task.
  const asio::cancellation_slot slot = sender.cancellation_slot();
  const std::size_t leftover_from = std::min(outcome.leftover_from, outcome.leftover.size());
  Relay relay{
      .conn = std::move(outcome.connection),
      .leftover = std::move(outcome.leftover),
      .leftover_from = leftover_from,
      .framing = {},
      .key = key,
      .limit = limit,
      .read_timeout = read_timeout,
  };
  relay.framing.framing = outcome.framing;
  relay.framing.length = outcome.length;
  relay.framing.reusable = outcome.reusable;
  relay.body.decoder = http::UpstreamBodyDecoder(relay.framing);
  asio::co_spawn(executor, pump(std::move(relay), std::move(sender)),
                 asio::bind_cancellation_slot(slot, asio::detached));
}

}  // namespace kiv::proxy::upstream
