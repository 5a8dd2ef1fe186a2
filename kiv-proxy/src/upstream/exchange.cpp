#include "kiv/proxy/upstream/exchange.hpp"

// GCC 12 inlines Asio's recycling allocator into the destruction of coroutine frames that
// await other coroutines and then takes the recycled block for one that plain operator new
// returned: a false warning, since Asio allocates and frees every frame through the same pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <asio/this_coro.hpp>
#include <cstring>
#include <utility>

#include "kiv/common/text.hpp"
#include "kiv/http/fields.hpp"
#include "kiv/proxy/server/signature.hpp"

namespace kiv::proxy::server {
namespace {

constexpr std::size_t READ_ROOM_BYTES = 8192;
constexpr std::size_t FIRST_BUFFER_BYTES = 4096;
// Interim responses read past before the final one: each costs a read and nothing grows, but
// an upstream that never stops sending them must not hold the request for ever.
constexpr int MAX_INTERIM_RESPONSES = 16;

// Upstream response fields the client never sees: the serving side writes its own date,
// server and framing, and the connection fields are between the upstream and us.
bool dropped_field(std::string_view name, bool head_method) noexcept {
  switch (name.size()) {
    case 4:
      return common::iequals(name, "date");
    case 5:
      return common::iequals(name, "x-pad");
    case 6:
      return common::iequals(name, "server");
    case 10:
      return common::iequals(name, "connection");
    case 14:
      return !head_method && common::iequals(name, "content-length");
    case 17:
      return common::iequals(name, "transfer-encoding");
    default:
      return false;
  }
}

// Reads until `buffer` holds a whole head (up to its empty line); its length.
http::Task<kiv::Expected<std::size_t, UpstreamError>> read_headers(UpStream& conn,
                                                                   std::string& buffer,
                                                                   UpstreamTimeout timeout) {
  std::size_t scan = 0;
  for (;;) {
    if (buffer.size() > 3) {
      const std::size_t end = buffer.find("\r\n\r\n", scan);
      if (end != std::string::npos) co_return end + 4;
      scan = buffer.size() - 3;
    }
    if (buffer.size() > http::MAX_UPSTREAM_HEAD_BYTES) {
      co_return std::unexpected(invalid_data("upstream headers too large"));
    }
    auto n = co_await read_more(conn, buffer, timeout);
    if (!n) co_return std::unexpected(std::move(n).error());
    if (*n == 0) co_return std::unexpected(unexpected_eof());
  }
}

// What the exchange needs of a response head once its fields are in the client's response.
struct HeadFacts {
  bool interim = false;  // a 1xx other than 101: the final head follows
  http::UpstreamFraming framing;
};

// Parses the whole head `bytes` and, for a final one, fills `out` with its status and the
// fields that pass. Synchronous, so one parser per thread serves every exchange: its field
// table is too large to sit in each exchange's coroutine frame.
kiv::Expected<HeadFacts, UpstreamError> take_head(std::string_view bytes,
                                                  const ExchangeRequest& request,
                                                  http::Response& out) {
  thread_local http::ResponseHeadParser parser;
  parser.reset();
  if (parser.parse(bytes) != http::ResponseHeadParser::Status::Complete) {
    return std::unexpected(invalid_data("malformed upstream response"));
  }
  const http::ResponseHead& head = parser.head();
  const std::uint16_t status = head.status;
  if (status < 100 || status > 999) {
    return std::unexpected(invalid_data("upstream response status out of range"));
  }
  HeadFacts facts;
  if (status < 200 && status != 101) {
    facts.interim = true;
    return facts;
  }
  if (status == 101 && !request.upgrade) {
    return std::unexpected(
        invalid_data("upstream answered 101 to a request that did not ask to upgrade"));
  }
  auto framing = http::upstream_framing(head, request.head_method);
  if (!framing) return std::unexpected(invalid_data(std::string(framing.error().message())));
  if (framing->framing != http::ResponseFraming::None && framing->ambiguous) {
    return std::unexpected(invalid_data("upstream response framing is ambiguous"));
  }
  facts.framing = *framing;

  out.status = status;
  for (const http::HeaderField& f : head.fields) {
    if (dropped_field(f.name, request.head_method)) continue;
    // Values are passed on as they are: the head's parser has refused any value that could
    // not be.
    if (std::none_of(f.name.begin(), f.name.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
      out.headers.add(f.name, f.value);
      continue;
    }
    // Names go to the client in lower case.
    std::array<char, 256> small;  // filled below as far as the name goes
    std::string large;
    char* lower = small.data();
    if (f.name.size() > small.size()) {
      large.resize(f.name.size());
      lower = large.data();
    }
    std::transform(f.name.begin(), f.name.end(), lower, common::ascii_lower);
    out.headers.add(std::string_view(lower, f.name.size()), f.value);
  }
  return facts;
}

// The thread's spare read buffer: an exchange takes it and gives it back, so that a steady
// stream of exchanges reads into one buffer. One that grew past what usual heads need is let
// go rather than kept.
thread_local std::string SPARE_READ_BUFFER;

std::string take_read_buffer() {
  std::string buffer = std::move(SPARE_READ_BUFFER);
  buffer.clear();
  if (buffer.capacity() < FIRST_BUFFER_BYTES) buffer.reserve(FIRST_BUFFER_BYTES);
  return buffer;
}

void give_back_read_buffer(std::string buffer) noexcept {
  if (buffer.capacity() <= 4 * READ_ROOM_BYTES + FIRST_BUFFER_BYTES &&
      buffer.capacity() > SPARE_READ_BUFFER.capacity()) {
    SPARE_READ_BUFFER = std::move(buffer);
  }
}

}  // namespace

http::Task<kiv::Expected<std::size_t, UpstreamError>> read_more(UpStream& conn, std::string& buffer,
                                                                UpstreamTimeout timeout) {
  const std::size_t old = buffer.size();
  const std::size_t end = old + READ_ROOM_BYTES;
  // Room for the read without clearing it first: the read fills what is kept. The writer may
  // be handed the grown capacity rather than `end`, and answers with `end`.
  buffer.resize_and_overwrite(end, [end](char*, std::size_t) noexcept { return end; });
  const asio::mutable_buffer room(buffer.data() + old, READ_ROOM_BYTES);
  kiv::Expected<std::size_t, UpstreamError> n;
  // A plain connection's read is awaited here, without a task of its own.
  if (auto read = conn.begin_read(room, timeout)) {
    const http::IoResult result = co_await std::move(*read);
    const asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
    n = conn.end_read(result, cancel.cancelled() != asio::cancellation_type::none);
  } else {
    n = co_await conn.read_some(room, timeout);
  }
  buffer.resize(old + (n ? *n : 0));
  co_return n;
}

http::Task<kiv::Expected<void, UpstreamError>> fill_to(UpStream& conn, std::string& buffer,
                                                       std::size_t target,
                                                       UpstreamTimeout timeout) {
  if (target > buffer.capacity()) buffer.reserve(target + READ_ROOM_BYTES);
  while (buffer.size() < target) {
    auto n = co_await read_more(conn, buffer, timeout);
    if (!n) co_return std::unexpected(std::move(n).error());
    if (*n == 0) co_return std::unexpected(unexpected_eof());
  }
  co_return kiv::Expected<void, UpstreamError>();
}

http::Task<kiv::Expected<BodyOutcome, UpstreamError>> exchange(UpStream conn, RequestBody body,
                                                               const ExchangeRequest& request,
                                                               const ProxyTimeouts& timeouts,
                                                               http::Response& out) {
  if (!body.in_memory()) {
    auto written = co_await body.write_with_head(conn, request.head, timeouts);
    if (!written) co_return std::unexpected(std::move(written).error());
  } else {
    // A head with the bytes of a body held in memory: nearly always taken by the socket at
    // once, without the tasks of a write.
    std::array<asio::const_buffer, 2> room;
    const std::span<const asio::const_buffer> buffers = body.with_head(request.head, room);
    std::size_t sent = 0;
    auto written = conn.write_now(buffers, sent);
    if (!written) written = co_await conn.write_rest(buffers, sent, timeouts.send);
    if (!*written) co_return std::unexpected(std::move(*written).error());
  }

  std::string buffer = take_read_buffer();
  // Given back for the thread's next exchange unless its bytes leave with the outcome.
  struct GiveBack {
    std::string& buffer;
    ~GiveBack() { give_back_read_buffer(std::move(buffer)); }
  } give_back{buffer};
  int interim = 0;
  std::size_t head_len = 0;
  HeadFacts facts;
  for (;;) {
    auto read = co_await read_headers(conn, buffer, timeouts.read);
    if (!read) co_return std::unexpected(std::move(read).error());
    head_len = *read;
    auto parsed = take_head(std::string_view(buffer.data(), head_len), request, out);
    if (!parsed) co_return std::unexpected(std::move(parsed).error());
    facts = *parsed;
    // An interim answer (to an "expect" the client sent on, say): the final one follows on
    // this connection, and the client needs only that.
    if (facts.interim) {
      if (++interim > MAX_INTERIM_RESPONSES) {
        co_return std::unexpected(invalid_data("malformed upstream response"));
      }
      buffer.erase(0, head_len);
      continue;
    }
    break;
  }
  const std::uint16_t status = out.status;
  const http::UpstreamFraming* framing = &facts.framing;

  BodyOutcome outcome;
  if (status == 101) {
    out.headers.add("connection", "upgrade");
    out.headers.add("server", signature());
    out.body = http::EmptyBody{};
    outcome.kind = BodyOutcome::Kind::Upgrade;
    outcome.leftover.assign(buffer, head_len);
    outcome.connection = std::move(conn);
    co_return outcome;
  }
  if (framing->framing == http::ResponseFraming::None) {
    out.headers.add("server", signature());
    out.body = http::EmptyBody{};
    if (framing->reusable && buffer.size() == head_len) {
      outcome.kind = BodyOutcome::Kind::Reusable;
      outcome.connection = std::move(conn);
    }
    co_return outcome;
  }
  if (framing->framing == http::ResponseFraming::Length &&
      framing->length <= MAX_WHOLE_BODY_BYTES) {
    const auto n = static_cast<std::size_t>(framing->length);
    out.headers.add("content-length", fmt::format_int(n).c_str());
    out.headers.add("server", signature());
    // Usually the body came with the head.
    if (buffer.size() < head_len + n) {
      auto filled = co_await fill_to(conn, buffer, head_len + n, timeouts.read);
      if (!filled) co_return std::unexpected(std::move(filled).error());
    }
    std::string bytes = out.take_buffer();
    bytes.assign(buffer, head_len, n);
    out.body = http::full(std::move(bytes));
    // Bytes past the body would be the start of an answer nobody asked for.
    if (framing->reusable && buffer.size() == head_len + n) {
      outcome.kind = BodyOutcome::Kind::Reusable;
      outcome.connection = std::move(conn);
    }
    co_return outcome;
  }

  std::optional<std::uint64_t> length;
  if (framing->framing == http::ResponseFraming::Length) {
    length = framing->length;
    out.headers.add("content-length", fmt::format_int(framing->length).c_str());
  }
  out.headers.add("server", signature());
  const http::Executor executor = co_await asio::this_coro::executor;
  auto [sender, receiver] = body_channel(executor, RELAY_CHANNEL_PIECES);
  out.body = streaming(std::move(receiver), length);
  outcome.kind = BodyOutcome::Kind::Relay;
  outcome.framing = framing->framing;
  outcome.length = framing->length;
  outcome.reusable = framing->reusable;
  outcome.leftover.assign(buffer, head_len);
  outcome.sender.emplace(std::move(sender));
  outcome.connection = std::move(conn);
  co_return outcome;
}

}  // namespace kiv::proxy::server
