#pragma once

// The one loop that moves a body from an upstream connection to the client's body channel,
// whatever frames it: an HTTP/1 body (length, chunked, until close) in the relay, FastCGI
// records held to the announced length in the FastCGI client. The framing is a decoder the loop
// is made for at compile time, so a piece costs no call through a table.
//
// Each read goes into the room the sender lends and the data in it goes on at once, so a piece
// holds at most a piece buffer's worth whatever the framing declares: a long chunk or record is
// passed on while it is still arriving, never gathered. The decoder gathers the data in place
// over the framing before it (bytes move only where framing sat between them). Bytes read before
// the body began to stream (the rest of the read buffer that held the answer's head, the records
// a FastCGI reader had buffered) are taken first, a room's worth at a time, copied into the room
// as if they had been read there: the one copy they cost, and no string of their own.

#include <algorithm>
#include <asio/buffer.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/this_coro.hpp>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "kiv/common/expected.hpp"
#include "kiv/http/stream.hpp"
#include "kiv/proxy/server/body.hpp"
#include "kiv/proxy/upstream/connection.hpp"

namespace kiv::proxy::upstream {

// What a decoder made of the bytes at the front of a room.
template <typename Error>
struct Decoded {
  std::size_t size = 0;         // body bytes gathered at the room's front, to go on
  bool ended = false;           // the body ended among these bytes
  bool surplus = false;         // bytes of the room came after the body's end
  std::optional<Error> failed;  // the framing broke after the `size` bytes before it
};

// A body's framing, as the pump uses it. Its Error is what the body fails with.
template <typename D>
concept PumpDecoder = requires(D d, char* at, std::size_t size, const UpstreamError& read_error) {
  typename D::Error;
  // Decodes `size` bytes of framing at `at`, gathering their data there.
  { d.decode(at, size) } -> std::same_as<Decoded<typename D::Error>>;
  // `size` bytes of the body itself were put in the room: what of them goes on.
  { d.pass(size) } -> std::same_as<Decoded<typename D::Error>>;
  // The upstream closed its side before the body ended: nothing when that ends the body.
  { d.at_eof() } -> std::same_as<std::optional<typename D::Error>>;
  // A read failed (never Cancelled, which the pump takes for a client gone).
  { d.read_failed(read_error) } -> std::same_as<typename D::Error>;
};

// How a pump that met no failure ended.
enum class Pumped : std::uint8_t {
  Clean,       // the whole body, and nothing after it
  Surplus,     // the whole body, but the upstream sent bytes after it
  ClientGone,  // the client side stopped taking the body (no room, a refused commit, a
               // cancelled read): the rest is left unread on the connection
};

// What was read from the connection before the body began to stream, taken before it reads.
struct ReadAhead {
  std::string_view body;  // bytes of the body itself, already decoded: passed on as they are
  std::string_view raw;   // bytes as the connection gave them, decoded as if read into a room
};

// What a body task owns and how it ends: its connection, its decoder, what was read ahead
// (views into the job itself), the read time-out, and what to do with the outcome.
// ahead_taken() is told once the raw bytes read ahead have all been copied into a room, so that
// a job may let what held them go (the exchange's read buffer, for the thread's next exchange)
// rather than keep it for the body's whole life.
template <typename J>
concept PumpJob = PumpDecoder<typename J::Decoder> &&
    requires(J j, const J cj, kiv::Expected<Pumped, typename J::Decoder::Error> outcome,
             server::BodySender& sender) {
  { j.connection() } -> std::same_as<Connection&>;
  { j.decoder() } -> std::same_as<typename J::Decoder&>;
  { cj.ahead() } -> std::same_as<ReadAhead>;
  { j.ahead_taken() } -> std::same_as<void>;
  { cj.timeout() } -> std::same_as<UpstreamTimeout>;
  { j.ended(std::move(outcome), sender) } -> std::same_as<void>;
};

// The body task: moves the body from what `job` read ahead, then its connection, into `sender`,
// each read waiting at most the job's time-out; then hands the outcome to the job. The loop runs
// in this task's own frame, so that a body costs one frame whatever its length.
template <PumpJob Job>
http::Task<void> pump(Job job, server::BodySender sender) {
  using Error = typename Job::Decoder::Error;
  // A client that goes away shows as a failed send or a cancelled read, values that end the
  // loop by the paths below; without this the next co_await would throw instead.
  co_await asio::this_coro::throw_if_cancelled(false);
  const asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
  Connection& conn = job.connection();
  typename Job::Decoder& decoder = job.decoder();
  ReadAhead ahead = job.ahead();
  const UpstreamTimeout read_timeout = job.timeout();
  std::optional<kiv::Expected<Pumped, Error>> outcome;
  for (;;) {
    const std::span<char> room = sender.room();
    if (room.empty()) {
      outcome.emplace(Pumped::ClientGone);
      break;
    }
    Decoded<Error> decoded;
    if (!ahead.body.empty()) {
      const std::size_t size = std::min(ahead.body.size(), room.size());
      std::memcpy(room.data(), ahead.body.data(), size);
      ahead.body.remove_prefix(size);
      decoded = decoder.pass(size);
    } else {
      std::size_t filled = 0;
      if (!ahead.raw.empty()) {
        filled = std::min(ahead.raw.size(), room.size());
        std::memcpy(room.data(), ahead.raw.data(), filled);
        ahead.raw.remove_prefix(filled);
        if (ahead.raw.empty()) job.ahead_taken();
      } else {
        // Bytes that came after the body (nobody's answer) and show in the read that ends it
        // make it Surplus; any that come later, or that did not fit the room, are found when
        // the pool watches the idle connection or when it is taken again.
        ReadInto read(conn, asio::mutable_buffer(room.data(), room.size()), cancel);
        if (!read.done()) {
          const http::IoResult result = co_await read.wait(read_timeout);
          read.woke(result);
        }
        const kiv::Expected<std::size_t, UpstreamError>& got = read.result();
        if (!got) {
          // Cancelled: the client went away while the pump waited on the upstream.
          if (got.error().kind() == UpstreamError::Kind::Cancelled) {
            outcome.emplace(Pumped::ClientGone);
          } else {
            outcome.emplace(std::unexpected(decoder.read_failed(got.error())));
          }
          break;
        }
        if (*got == 0) {
          if (std::optional<Error> failed = decoder.at_eof()) {
            outcome.emplace(std::unexpected(std::move(*failed)));
          } else {
            outcome.emplace(Pumped::Clean);
          }
          break;
        }
        filled = *got;
      }
      decoded = decoder.decode(room.data(), filled);
    }
    // What has arrived goes on before the next read, which may wait up to the time-out, and
    // the data before broken framing goes too, wherever the reads happened to split it.
    if (decoded.size != 0) {
      const bool taken = co_await sender.commit(decoded.size);
      if (!taken) {
        outcome.emplace(Pumped::ClientGone);
        break;
      }
    }
    if (decoded.failed) {
      outcome.emplace(std::unexpected(std::move(*decoded.failed)));
      break;
    }
    if (decoded.ended) {
      outcome.emplace(decoded.surplus || !ahead.raw.empty() ? Pumped::Surplus : Pumped::Clean);
      break;
    }
  }
  job.ended(std::move(*outcome), sender);
}

}  // namespace kiv::proxy::upstream
