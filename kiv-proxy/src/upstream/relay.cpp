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

#include "kiv/core/log.hpp"
#include "kiv/http/response_head.hpp"
#include "kiv/proxy/server/runtime.hpp"
#include "kiv/proxy/upstream/tunnel.hpp"

namespace kiv::proxy::upstream {

using server::BodySender;
using server::GatherInPlace;
using server::TARGET;

namespace {

// How a relay that met no upstream error ended.
enum class Ended : std::uint8_t {
  Clean,       // the whole body, and nothing after it
  Surplus,     // the whole body, but the upstream sent bytes after it
  ClientGone,  // the client side stopped taking the body
};

// The body of `framing` from the input placed in the sender's room, then `leftover`, then
// `conn`, into `sender`. Borrows `conn` and `sender` from the relay task's frame.
//
// Each read goes into the room the sender lends and the data in it goes on at once, so a piece
// holds at most PIECE_BYTES whatever a chunk's declared size: a chunk is passed on while it is
// still arriving, never gathered. A fixed or until-close body's data is the bytes read, where
// they lie; a chunked body's data is gathered in place over the framing before it (bytes move
// only where framing sat between them). The leftover is taken the same way, a room's worth at a
// time, copied into the room as if it had been read there.
http::Task<kiv::Expected<Ended, UpstreamError>> pump(Connection& conn, BodySender& sender,
                                                     std::string leftover,
                                                     http::UpstreamFraming framing,
                                                     UpstreamTimeout read_timeout) {
  http::UpstreamBodyDecoder decoder(framing);
  std::size_t placed = sender.take_placed();
  std::string_view pending = leftover;  // of the leftover, what is not in a room yet
  for (;;) {
    const std::span<char> room = sender.room();
    if (room.empty()) co_return Ended::ClientGone;
    std::size_t filled = 0;
    if (placed != 0) {
      filled = std::exchange(placed, 0);
    } else if (!pending.empty()) {
      filled = std::min(pending.size(), room.size());
      std::memcpy(room.data(), pending.data(), filled);
      pending.remove_prefix(filled);
    } else {
      // Bytes that came after the body (nobody's answer) and show in the read that ends it
      // keep the connection from the pool; any that come later, or that did not fit the room,
      // are found when the pool watches the idle connection or when it is taken again.
      const auto read = co_await conn.read_some(asio::buffer(room.data(), room.size()),
                                                read_timeout);
      if (!read) {
        // Cancelled: the client went away while the relay waited on the upstream.
        if (read.error().kind() == UpstreamError::Kind::Cancelled) co_return Ended::ClientGone;
        co_return std::unexpected(read.error());
      }
      if (*read == 0) {
        if (!decoder.finish_at_eof()) co_return std::unexpected(unexpected_eof());
        co_return Ended::Clean;
      }
      filled = *read;
    }

    std::string_view input(room.data(), filled);
    GatherInPlace gather(room.data());
    std::optional<UpstreamError> broken;  // framing that cannot be decoded
    while (!input.empty() && !decoder.done()) {
      const auto step = decoder.decode(input);
      if (!step) {
        broken.emplace(invalid_data(std::string(step.error().message())));
        break;
      }
      gather.add(step->data);
      input.remove_prefix(step->consumed);
      if (step->consumed == 0) break;  // only a finished decoder takes nothing
    }
    // What has arrived goes on before the next read, which may wait up to the time-out, and
    // the data before broken framing goes too, wherever the reads happened to split it.
    const bool taken = co_await sender.commit(gather.size());
    if (!taken) co_return Ended::ClientGone;
    if (broken) co_return std::unexpected(std::move(*broken));
    if (decoder.done()) {
      const bool clean = input.empty() && pending.empty();
      co_return clean ? Ended::Clean : Ended::Surplus;
    }
  }
}

// What the relay task owns besides the sender.
struct Relay {
  Connection conn;
  std::string leftover;
  http::UpstreamFraming framing;
  PoolKey key;
  std::uint64_t limit = 0;
  UpstreamTimeout read_timeout{0};
};

http::Task<void> relay_body(Relay relay, BodySender sender) {
  // A client that goes away shows as a failed send or a cancelled read, values that end the
  // relay by the path below; without this the next co_await would throw instead.
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto ended = co_await pump(relay.conn, sender, std::move(relay.leftover), relay.framing,
                                   relay.read_timeout);
  if (!ended) {
    const UpstreamError& error = ended.error();
    // An upstream's failure: reported each time, like the failures of its tries.
    KIV_WARN(TARGET, "upstream body failed mid-stream",
             {"addr", core::log::display(relay.key.addr.to_string())},
             {"err", core::log::display(error.message())});
    // Nothing tells where the next response on this connection would begin.
    relay.conn.close();
    sender.fail(http::BodyError(http::BodyError::Kind::Io, std::string(error.message())));
    co_return;
  }
  // A connection is only worth keeping after a body that ended where its framing said and
  // with nothing after it; a client that left mid-body leaves the rest unread on it.
  if (*ended == Ended::Clean && relay.framing.reusable &&
      relay.framing.framing != http::ResponseFraming::UntilClose) {
    pool().put(relay.key, std::move(relay.conn), relay.limit);
  } else {
    relay.conn.close();
  }
}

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
  Relay relay{
      .conn = std::move(outcome.connection),
      .leftover = std::move(outcome.leftover),
      .framing = {},
      .key = key,
      .limit = limit,
      .read_timeout = read_timeout,
  };
  relay.framing.framing = outcome.framing;
  relay.framing.length = outcome.length;
  relay.framing.reusable = outcome.reusable;
  asio::co_spawn(executor, relay_body(std::move(relay), std::move(sender)),
                 asio::bind_cancellation_slot(slot, asio::detached));
}

}  // namespace kiv::proxy::upstream
