#include "kiv/proxy/upstream/exchange.hpp"

// GCC 12 inlines Asio's recycling allocator into the destruction of coroutine frames that
// await other coroutines and then takes the recycled block for one that plain operator new
// returned: a false warning, since Asio allocates and frees every frame through the same pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <cstring>
#include <exception>
#include <memory>
#include <utility>

#include "kiv/common/text.hpp"
#include "kiv/http/clock.hpp"
#include "kiv/http/fields.hpp"
#include "kiv/proxy/server/signature.hpp"
#include "kiv/proxy/upstream/tls_connector.hpp"
#include "try_task.hpp"

namespace kiv::proxy::upstream {

using server::body_channel;
using server::signature;
namespace {

constexpr std::size_t READ_ROOM_BYTES = 8192;
// Room for the first read whole, so that it does not grow the buffer at once.
constexpr std::size_t FIRST_BUFFER_BYTES = READ_ROOM_BYTES;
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

// The end of the head in `bytes`, just past the empty line that ends it, whether its lines end
// in CR LF or in a bare LF; nothing while it has not come whole. The search goes on from `scan`,
// which it moves to where the next one must start.
std::optional<std::size_t> head_end(std::string_view bytes, std::size_t& scan) noexcept {
  for (;;) {
    const std::size_t lf = bytes.find('\n', scan);
    if (lf == std::string_view::npos) {
      scan = bytes.size();
      return std::nullopt;
    }
    // An empty line follows when the next line is a bare LF or CR LF.
    const std::size_t next = lf + 1;
    if (next < bytes.size() && bytes[next] == '\n') return next + 1;
    if (next + 1 < bytes.size() && bytes[next] == '\r' && bytes[next + 1] == '\n') return next + 2;
    if (next == bytes.size() || (next + 1 == bytes.size() && bytes[next] == '\r')) {
      scan = lf;  // the line after it has not come whole
      return std::nullopt;
    }
    scan = next;
  }
}

// The part of a request that did not go out at once (a body not held in memory, or the rest of
// one the socket did not take), written while the exchange reads the answer: an upstream may
// answer before it has read the whole request, and then read no more of it. The answer's reads
// wait without a deadline while the request goes out, as the writes have theirs; the read in
// progress when the write ends gets the read time-out from then on, or, when the write failed
// so that no answer can matter (the client's body failed, a time-out), ends at once.
//
// Lifecycle: made by the exchange, which starts the write as a task of its own and waits for
// its end (settle) before it goes on without it, whatever happens; the task borrows the
// connection, the body and the bytes from the exchange's frame. The task's completion shares
// it, so that a loop that shuts down and drops both tasks in any order drops it last. One
// thread.
struct RequestWriter {
  RequestWriter(Connection& connection, UpstreamTimeout read, const http::Executor& executor)
      : conn(&connection),
        read_timeout(read),
        wake(executor, http::SteadyTimer::time_point::max()) {}

  Connection* conn;
  UpstreamTimeout read_timeout;
  http::SteadyTimer wake;  // wakes the exchange waiting for the end
  asio::cancellation_signal cancel;
  std::optional<kiv::Expected<void, UpstreamError>> written;  // once the last write is over
  bool over = false;                                          // the task has ended
  bool reading = false;  // the exchange waits for a read of the answer
  bool waiting = false;  // the exchange waits for the end

  // Whether the request had gone out whole.
  bool whole() const noexcept { return written && written->has_value(); }

  // The task's completion.
  void ended() noexcept {
    over = true;
    if (!written) {
      written.emplace(std::unexpected(
          UpstreamError(UpstreamError::Kind::Cancelled, "the request was cancelled")));
    }
    if (waiting) {
      wake.cancel();
      return;
    }
    if (!reading) return;
    // An upstream that stopped taking the request (it closed or reset the connection) may have
    // answered it first.
    if (whole() || written->error().kind() == UpstreamError::Kind::Io) {
      conn->limit_read(read_timeout);
    } else {
      conn->cancel();
    }
  }
};

struct WriterEnded {
  std::shared_ptr<RequestWriter> writer;
  void operator()(const std::exception_ptr&) const noexcept { writer->ended(); }
};

// The writer's task. Borrows everything from the exchange's frame.
http::Task<void> write_request(Connection& conn, OutgoingBody& body, std::string_view head,
                               std::span<const asio::const_buffer> buffers, std::size_t sent,
                               const ProxyTimeouts& timeouts, RequestWriter& writer) {
  // The exchange's cancellation ends the wait in progress, which then ends the write as a
  // failure, cleaning up after itself (its deadline disarmed, the TLS stream's state kept
  // whole); thrown, it would skip that cleanup and leave a deadline to cancel the socket later.
  co_await asio::this_coro::throw_if_cancelled(false);
  kiv::Expected<void, UpstreamError> written;
  if (body.in_memory()) {
    written = co_await conn.write_rest(buffers, sent, timeouts.send);
  } else {
    written = co_await body.write_with_head(conn, head, timeouts);
  }
  writer.written.emplace(std::move(written));
}

// Ends the write when it still runs, and waits until its task has ended.
http::Task<void> settle(RequestWriter& writer) {
  if (!writer.over) writer.cancel.emit(asio::cancellation_type::terminal);
  while (!writer.over) {
    writer.waiting = true;
    co_await writer.wake.async_wait(http::use_task_result);
    writer.waiting = false;
  }
}

// Room for one read at the end of `buffer`, without clearing it first: the read fills what is
// kept. The length before it, which the read's count is added to (end_room).
std::size_t add_room(std::string& buffer) {
  const std::size_t old = buffer.size();
  const std::size_t end = old + READ_ROOM_BYTES;
  // The writer may be handed the grown capacity rather than `end`, and answers with `end`.
  buffer.resize_and_overwrite(end, [end](char*, std::size_t) noexcept { return end; });
  return old;
}

void end_room(std::string& buffer, std::size_t old,
              const kiv::Expected<std::size_t, UpstreamError>& n) {
  buffer.resize(old + (n ? *n : 0));
}

// Whether the request head `head` asks the upstream to close the connection after its answer:
// an HTTP/1.0 request without keep-alive, or a connection line that lists close. The head is
// ours, and its connection line, when it has one, is its last.
bool asks_close(std::string_view head) noexcept {
  const std::size_t first_end = head.find("\r\n");
  const bool http10 = first_end != std::string_view::npos && first_end >= 8 &&
                      head.substr(first_end - 8, 8) == "HTTP/1.0";
  std::string_view lines = head;
  if (lines.ends_with("\r\n\r\n")) lines.remove_suffix(4);
  const std::size_t last = lines.rfind("\r\n");
  const std::string_view line =
      last == std::string_view::npos ? std::string_view() : lines.substr(last + 2);
  constexpr std::string_view NAME = "connection:";
  const bool connection =
      line.size() >= NAME.size() && common::iequals(line.substr(0, NAME.size()), NAME);
  const std::string_view value = connection ? line.substr(NAME.size()) : std::string_view();
  if (connection && http::list_has(value, "close")) return true;
  return http10 && !(connection && http::list_has(value, "keep-alive"));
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

// The thread's spare read buffer, for an exchange whose response has no storage to lend (see
// take_read_buffer): such an exchange takes it and gives it back, so that a steady stream of
// them reads into one buffer. One that grew past what usual heads need is let go rather than
// kept.
thread_local std::string SPARE_READ_BUFFER;

// The exchange's read buffer: the storage of the body that the client's response last sent,
// when it left one (a response object serves the requests of one client connection in turn),
// else the thread's spare. A body read whole leaves in it, so that a keep-alive connection's
// proxied answers read into, and are sent from, one buffer.
std::string take_read_buffer(http::Response& out) {
  std::string buffer = out.take_buffer();
  if (buffer.capacity() < FIRST_BUFFER_BYTES) buffer = std::move(SPARE_READ_BUFFER);
  buffer.clear();
  if (buffer.capacity() < FIRST_BUFFER_BYTES) buffer.reserve(FIRST_BUFFER_BYTES);
  return buffer;
}

}  // namespace

void give_back_read_buffer(std::string buffer) noexcept {
  if (buffer.capacity() <= 4 * READ_ROOM_BYTES + FIRST_BUFFER_BYTES &&
      buffer.capacity() > SPARE_READ_BUFFER.capacity()) {
    SPARE_READ_BUFFER = std::move(buffer);
  }
}

http::Task<kiv::Expected<std::size_t, UpstreamError>> read_more(Connection& conn,
                                                                std::string& buffer,
                                                                UpstreamTimeout timeout) {
  const asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
  const std::size_t old = add_room(buffer);
  ReadInto read(conn, asio::mutable_buffer(buffer.data() + old, READ_ROOM_BYTES), cancel);
  if (!read.done()) {
    const http::IoResult result = co_await read.wait(timeout);
    read.woke(result);
  }
  end_room(buffer, old, read.result());
  co_return std::move(read.result());
}

http::Task<kiv::Expected<void, UpstreamError>> fill_to(Connection& conn, std::string& buffer,
                                                       std::size_t target,
                                                       UpstreamTimeout timeout) {
  const asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
  if (target > buffer.capacity()) buffer.reserve(target + READ_ROOM_BYTES);
  while (buffer.size() < target) {
    // Each read is awaited here, without a task of its own.
    const std::size_t old = add_room(buffer);
    ReadInto read(conn, asio::mutable_buffer(buffer.data() + old, READ_ROOM_BYTES), cancel);
    if (!read.done()) {
      const http::IoResult result = co_await read.wait(timeout);
      read.woke(result);
    }
    kiv::Expected<std::size_t, UpstreamError>& n = read.result();
    end_room(buffer, old, n);
    if (!n) co_return std::unexpected(std::move(n).error());
    if (*n == 0) co_return std::unexpected(unexpected_eof());
  }
  co_return kiv::Expected<void, UpstreamError>();
}

namespace {

// A new connection for a try: made at once when it can be, as it mostly is with a near upstream,
// and made a TLS one when asked. A task of its own, so that what making a connection holds takes
// no room in the try's task, which a kept connection spares all of it.
http::Task<kiv::Expected<Connection, UpstreamError>> dial_new(http::Executor executor, Dial dial,
                                                              UpstreamTimeout timeout,
                                                              TryStep& step) {
  step = TryStep::Connect;
  Connection pending;
  std::optional<kiv::Expected<Connection, UpstreamError>> made =
      Connection::connect_now(executor, dial.addr, true, pending);
  if (!made) {
    auto waited = co_await Connection::finish_connect(std::move(pending), dial.addr, timeout, true);
    made.emplace(std::move(waited));
  }
  if (!*made || dial.tls == nullptr || dial.identity == nullptr) co_return std::move(*made);
  step = TryStep::Handshake;
  co_return co_await tls_handshake(std::move(**made), *dial.identity, *dial.tls, *dial.files,
                                   timeout);
}

// The first write of a request: the head with the bytes of a body held in memory, nearly always
// taken by the socket at once, without the tasks of a write. `rest` tells whether anything is
// left to write (what the socket did not take, or a body not in memory) by the writer task; the
// failure of the write, when it failed.
struct FirstWrite {
  std::array<asio::const_buffer, 2> room;
  std::span<const asio::const_buffer> buffers;
  std::size_t sent = 0;
  bool rest = false;
};

std::optional<UpstreamError> write_first(Connection& conn, const OutgoingBody& body,
                                         std::string_view head, FirstWrite& w) {
  w.sent = 0;
  w.rest = !body.in_memory();
  if (w.rest) return std::nullopt;
  w.buffers = body.with_head(head, w.room);
  auto written = conn.write_now(w.buffers, w.sent);
  if (written && !*written) return std::move(*written).error();
  w.rest = !written;
  return std::nullopt;
}

// The length the buffer must reach before the answer of `facts` can be made: the head and a
// body that is read whole; 0 when nothing is to be waited for.
std::size_t whole_length(const HeadFacts& facts, std::uint16_t status, std::size_t head_len) {
  const http::UpstreamFraming& framing = facts.framing;
  if (status == 101 || framing.framing != http::ResponseFraming::Length ||
      framing.length > MAX_WHOLE_BODY_BYTES) {
    return 0;
  }
  return head_len + static_cast<std::size_t>(framing.length);
}

// Completes the client's response from a final head (and, for a body read whole, the buffer that
// holds it) and makes the exchange's outcome, which takes the connection where it may go on.
// `keep`: nothing stops the connection from carrying another exchange.
BodyOutcome make_outcome(Connection& conn, std::string& buffer, std::size_t head_len,
                         const HeadFacts& facts, bool keep, const http::Executor& executor,
                         http::Response& out) {
  BodyOutcome outcome;
  const std::uint16_t status = out.status;
  const http::UpstreamFraming& framing = facts.framing;
  if (status == 101) {
    out.headers.add("connection", "upgrade");
    out.headers.add("server", signature());
    out.body = http::EmptyBody{};
    outcome.kind = BodyOutcome::Kind::Upgrade;
    outcome.leftover.assign(buffer, head_len);
    outcome.connection = std::move(conn);
    return outcome;
  }
  if (framing.framing == http::ResponseFraming::None) {
    out.headers.add("server", signature());
    out.body = http::EmptyBody{};
    if (keep && framing.reusable && buffer.size() == head_len) {
      outcome.kind = BodyOutcome::Kind::Reusable;
      outcome.connection = std::move(conn);
    }
    return outcome;
  }
  if (const std::size_t whole = whole_length(facts, status, head_len); whole != 0) {
    const std::size_t n = whole - head_len;
    out.headers.add("content-length", fmt::format_int(n).c_str());
    out.headers.add("server", signature());
    // Bytes past the body would be the start of an answer nobody asked for.
    if (keep && framing.reusable && buffer.size() == whole) {
      outcome.kind = BodyOutcome::Kind::Reusable;
      outcome.connection = std::move(conn);
    }
    // The body leaves in the buffer it was read into, moved to its start.
    buffer.erase(0, head_len);
    buffer.resize(n);
    out.body = http::full(std::move(buffer));
    return outcome;
  }
  std::optional<std::uint64_t> length;
  if (framing.framing == http::ResponseFraming::Length) {
    length = framing.length;
    out.headers.add("content-length", fmt::format_int(framing.length).c_str());
  }
  out.headers.add("server", signature());
  auto [sender, receiver] = body_channel(executor, RELAY_CHANNEL_PIECES);
  out.body = streaming(std::move(receiver), length);
  outcome.kind = BodyOutcome::Kind::Relay;
  outcome.framing = framing.framing;
  outcome.length = framing.length;
  outcome.reusable = keep && framing.reusable;
  // The bytes read past the head go to the relay in the buffer they were read into: it copies
  // them into its first room, as if read there, and gives the buffer back. A head that came
  // alone leaves the buffer to be given back here.
  if (buffer.size() > head_len) {
    outcome.leftover = std::move(buffer);
    outcome.leftover_from = head_len;
  }
  outcome.sender.emplace(std::move(sender));
  outcome.connection = std::move(conn);
  return outcome;
}

// How far the bytes read so far make the answer's head.
enum class HeadRead : std::uint8_t { Final, More, Failed };

// Where the search for the answer's final head stands.
struct HeadScan {
  std::size_t scan = 0;      // where head_end looks on from
  std::size_t head_len = 0;  // Final: the head's length, up to its empty line
  int interim = 0;           // interim heads read past
  HeadFacts facts;           // Final: what the head says
};

// Looks for the final head in `buffer`, parsed into `out` once it has come whole. An interim
// answer (to an "expect" the client sent on, say) is read past, dropped from the buffer: the
// final one follows on this connection, and the client needs only that.
HeadRead scan_head(std::string& buffer, HeadScan& head, const ExchangeRequest& request,
                   http::Response& out, std::optional<UpstreamError>& failed) {
  while (const std::optional<std::size_t> end = head_end(buffer, head.scan)) {
    head.head_len = *end;
    auto parsed = take_head(std::string_view(buffer.data(), head.head_len), request, out);
    if (!parsed) {
      failed.emplace(std::move(parsed).error());
      return HeadRead::Failed;
    }
    head.facts = *parsed;
    if (!head.facts.interim) return HeadRead::Final;
    if (++head.interim > MAX_INTERIM_RESPONSES) {
      failed.emplace(invalid_data("malformed upstream response"));
      return HeadRead::Failed;
    }
    buffer.erase(0, head.head_len);
    head.scan = 0;
  }
  if (buffer.size() > http::MAX_UPSTREAM_HEAD_BYTES) {
    failed.emplace(invalid_data("upstream headers too large"));
    return HeadRead::Failed;
  }
  return HeadRead::More;
}

// One exchange on `conn`, as exchange() describes it. Borrows `request`, `timeouts` and `out`
// from its caller. What lives in this frame is kept few, and out of the blocks that wait where
// it can: a frame past the size the thread recycles is allocated anew for every request.
http::PooledTask<kiv::Expected<BodyOutcome, UpstreamError>> exchange_on(
    Connection conn, OutgoingBody body, const ExchangeRequest& request,
    const ProxyTimeouts& timeouts, http::Response& out) {
  const http::Executor executor = co_await asio::this_coro::executor;
  const asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
  FirstWrite first;
  std::shared_ptr<RequestWriter> writer;
  std::optional<UpstreamError> failed = write_first(conn, body, request.head, first);
  if (!failed && first.rest) {
    writer = std::make_shared<RequestWriter>(conn, timeouts.read, executor);
    asio::co_spawn(
        executor,
        write_request(conn, body, request.head, first.buffers, first.sent, timeouts, *writer),
        asio::bind_cancellation_slot(writer->cancel.slot(), WriterEnded{writer}));
  }

  std::string buffer = take_read_buffer(out);
  // Given back for the thread's next exchange unless its bytes leave with the outcome.
  struct GiveBack {
    std::string& buffer;
    ~GiveBack() { give_back_read_buffer(std::move(buffer)); }
  } give_back{buffer};
  HeadScan head;
  // Reads until the buffer holds a whole final head, each read awaited here rather than in a
  // task of its own. While the writer still writes, a read waits without a deadline; the request
  // goes on out while interim answers are read past.
  while (!failed && scan_head(buffer, head, request, out, failed) == HeadRead::More) {
    const std::size_t old = add_room(buffer);
    const asio::mutable_buffer into(buffer.data() + old, READ_ROOM_BYTES);
    // Under load the answer is mostly there once the request has gone out: what has come is
    // taken at once, without a wait or a task.
    ReadInto read(conn, into, cancel, /*expect_now=*/true);
    if (!read.done()) {
      const bool unbounded = writer && !writer->over;
      const UpstreamTimeout timeout = unbounded ? WITHOUT_DEADLINE : timeouts.read;
      if (unbounded) writer->reading = true;
      const http::IoResult result = co_await read.wait(timeout);
      if (unbounded) writer->reading = false;
      read.woke(result);
    }
    kiv::Expected<std::size_t, UpstreamError>& n = read.result();
    end_room(buffer, old, n);
    // A write that failed says why once it is settled below.
    if (!n || *n == 0) failed.emplace(n ? unexpected_eof() : std::move(n).error());
  }
  // Whether the final answer came before the request had gone out whole: the upstream will
  // read no more of it, and nothing tells where the request ended for it.
  bool early = false;
  if (writer) {
    early = !writer->whole();
    co_await settle(*writer);
    // Of a write that failed on its own, its failure says why (the client's body failed, the
    // upstream would take no more of the request, or stopped taking it until the write's
    // deadline): the read only ended with it, maybe before the write did, since the write's
    // time-out ends every wait of the socket. The write's cancellation is only settle's.
    if (failed && !writer->whole() &&
        writer->written->error().kind() != UpstreamError::Kind::Cancelled) {
      failed.emplace(writer->written->error());
    }
    writer.reset();
  }
  if (!failed && early && request.retry_early_answer) {
    failed.emplace(UpstreamError::Kind::Io, "upstream answered before the request was written");
  }
  // A body read whole usually came with the head.
  if (!failed) {
    if (const std::size_t whole = whole_length(head.facts, out.status, head.head_len);
        whole > buffer.size()) {
      auto filled = co_await fill_to(conn, buffer, whole, timeouts.read);
      if (!filled) failed.emplace(std::move(filled).error());
    }
  }
  if (failed) {
    // On every failure the connection goes, before whatever the caller does next.
    conn = Connection();
    co_return std::unexpected(std::move(*failed));
  }
  co_return make_outcome(conn, buffer, head.head_len, head.facts,
                         !early && !asks_close(request.head), executor, out);
}

}  // namespace

// The tries' loop: makes or takes the connection of each try, runs one exchange on it, and
// decides from how it ended whether the request goes out again (on a new connection, after a
// kept one turned out stale; on the next endpoint, when the Finish says so) or is done.
template <typename Finish>
http::PooledTask<typename Finish::Result> run_try(std::optional<Connection> given, Dial dial,
                                                  OutgoingBody body, ExchangeRequest request,
                                                  ProxyTimeouts timeouts, http::Response& out,
                                                  Finish finish) {
  const http::Executor executor = co_await asio::this_coro::executor;
  // Read when a step fails: whether the request was given up meanwhile.
  const asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
  // An early answer is taken for a stale one only on a reused connection, and only when the
  // request may go out again.
  const bool retry_early_answer = request.retry_early_answer;
  for (;;) {
    const bool reused = given.has_value();
    TryStep step = TryStep::Exchange;
    std::optional<kiv::Expected<BodyOutcome, UpstreamError>> ended;
    Connection conn;
    if (reused) {
      conn = std::move(*given);
      given.reset();
    } else {
      auto dialed = co_await dial_new(executor, dial, timeouts.connect, step);
      if (dialed) {
        conn = std::move(*dialed);
        step = TryStep::Exchange;
        finish.connected();
      } else {
        ended.emplace(std::unexpected(std::move(dialed).error()));
      }
    }
    if (!ended) {
      request.retry_early_answer = reused && retry_early_answer;
      // A pooled connection gets a share of the body, so that its bytes can go out again on a
      // new connection; any other gets the body itself.
      OutgoingBody sending = reused && dial.may_dial ? body.share() : std::move(body);
      auto exchanged =
          co_await exchange_on(std::move(conn), std::move(sending), request, timeouts, out);
      ended.emplace(std::move(exchanged));
    }

    // The request's result, or nothing when the next endpoint is to be tried.
    std::optional<typename Finish::Result> done;
    if (*ended) {
      done = finish.answered(std::move(**ended), reused);
    } else {
      UpstreamError& error = ended->error();
      const bool cancelled = error.kind() == UpstreamError::Kind::Cancelled ||
                             cancel.cancelled() != asio::cancellation_type::none;
      // Nothing of the answer has been handed on: on a reused connection the failure may be the
      // connection's (given up while idle, stray bytes read as the answer), and the request may
      // go out again on a new one.
      if (step == TryStep::Exchange && reused && dial.may_dial && !cancelled &&
          finish.again(error)) {
        out.reset();
        continue;
      }
      done = finish.failed(step, reused, std::move(error), cancelled);
    }
    if constexpr (Finish::MANY_TRIES) {
      if (!done) {
        finish.next(given, dial, body);
        continue;
      }
    }
    co_return std::move(*done);
  }
}

template http::PooledTask<Forwarded> run_try<ForwardFinish>(std::optional<Connection>, Dial,
                                                            OutgoingBody, ExchangeRequest,
                                                            ProxyTimeouts, http::Response&,
                                                            ForwardFinish);
template http::PooledTask<Forwarded> run_try<FailoverFinish>(std::optional<Connection>, Dial,
                                                             OutgoingBody, ExchangeRequest,
                                                             ProxyTimeouts, http::Response&,
                                                             FailoverFinish);

http::Task<kiv::Expected<BodyOutcome, UpstreamError>> exchange(Connection conn, OutgoingBody body,
                                                               const ExchangeRequest& request,
                                                               const ProxyTimeouts& timeouts,
                                                               http::Response& out) {
  // The one exchange itself: no frame of its own here.
  return exchange_on(std::move(conn), std::move(body), request, timeouts, out);
}

}  // namespace kiv::proxy::upstream
