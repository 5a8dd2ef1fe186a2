#include "kiv/proxy/fastcgi/client.hpp"

// GCC 12 inlines Asio's recycling allocator into the destruction of coroutine frames that
// await other coroutines and then takes the recycled block for one that plain operator new
// returned: a false warning, since Asio allocates and frees every frame through the same pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <cstring>
#include <memory>
#include <span>
#include <utility>

#include "../upstream/body_pump.hpp"
#include "kiv/core/log.hpp"
#include "kiv/proxy/fastcgi/response.hpp"
#include "kiv/proxy/fastcgi/serve.hpp"
#include "kiv/proxy/server/body.hpp"
#include "kiv/proxy/server/piece.hpp"

namespace kiv::proxy::fastcgi::client {

namespace {

constexpr std::string_view TARGET = "kiv_proxy::fastcgi::serve";

// Request body bytes per STDIN record.
constexpr std::size_t STDIN_RECORD_BYTES = 32768;
// Pieces a body task may have queued for the client before it waits: each but the newest a
// full buffer, as for a relay.
constexpr std::size_t BODY_CHANNEL_PIECES = 2;
// An output that has arrived whole up to this size is answered as one buffer; a longer one, or
// one still arriving, is streamed.
constexpr std::size_t WHOLE_BODY_BYTES = 65536;
// The first read buffer: room for a small answer; it grows once to the largest record.
constexpr std::size_t FIRST_READ_BYTES = 16384;

constexpr std::string_view HEAD_PHASE = "reading response header from upstream";

bool cancelled_now(const asio::cancellation_state& state) noexcept {
  return state.cancelled() != asio::cancellation_type::none;
}

// The thread's spare first read buffers: a reader takes one and gives it back, so that a steady
// run of short answers allocates none, with several exchanges in flight on the thread too.
// Bounded, so that a burst of exchanges leaves no more than this many behind.
constexpr std::size_t SPARE_READ_BUFFERS = 8;
struct SpareReadBuffers {
  std::array<std::unique_ptr<char[]>, SPARE_READ_BUFFERS> held;
  std::size_t count = 0;
};
thread_local SpareReadBuffers SPARE;

// The records of one connection, read into one buffer that holds at least one whole record.
//
// Lifecycle: made empty by the exchange, in its task, which connects its connection and reads
// the head through take(), room() and fill() without a task of its own; moves into the body task
// with what it has read but not yet handed out (unread()), whose body pump reads on from
// its connection.
class Reader {
 public:
  Reader() = default;
  Reader(Reader&&) noexcept = default;
  Reader& operator=(Reader&&) = delete;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader() {
    // The exchange is over, or given up: the records say where it ended, and the connection is
    // never used again. A reset spares both ends the closing handshake, and the application a
    // closed connection per request waiting out its time (it has closed first).
    conn_.abort();
    if (data_ && capacity_ == FIRST_READ_BYTES && SPARE.count < SPARE_READ_BUFFERS) {
      SPARE.held[SPARE.count++] = std::move(data_);
    }
  }

  upstream::Connection& conn() noexcept { return conn_; }

  // The next record when it has arrived whole, and takes it; nothing when more must be read
  // first (into room(), then fill()). Its content stays valid until the next read. Failure:
  // Record.
  kiv::Expected<std::optional<record::Record>, Error> take() {
    auto decoded = record::Decoder::next(held());
    if (!decoded) return std::unexpected(Error::record(decoded.error()));
    if (!*decoded) return std::nullopt;
    start_ += (*decoded)->second;
    return (*decoded)->first;
  }

  // Where the next read goes, after take() gave nothing: the whole record must fit from the
  // start of the buffer.
  asio::mutable_buffer room() {
    const std::size_t size = record::Decoder::record_size(held()).value_or(0);
    make_room(std::max(size, record::HEADER_BYTES));
    return asio::mutable_buffer(data_.get() + end_, capacity_ - end_);
  }

  // Counts what a read into room() gave. Failures: Record (the end of the stream among them),
  // Timeout (with `phase`), Cancelled.
  kiv::Expected<void, Error> fill(const kiv::Expected<std::size_t, upstream::UpstreamError>& read,
                                  std::string_view phase) {
    if (!read) {
      const upstream::UpstreamError& error = read.error();
      if (error.kind() == upstream::UpstreamError::Kind::TimedOut) {
        return std::unexpected(Error::timeout(phase));
      }
      if (error.kind() == upstream::UpstreamError::Kind::Cancelled) {
        return std::unexpected(Error::cancelled());
      }
      return std::unexpected(Error::record(record::RecordError::io(std::string(error.message()))));
    }
    if (*read == 0) return std::unexpected(Error::record(record::Decoder::at_end(end_ - start_)));
    end_ += *read;
    return {};
  }

  // The bytes read and not handed out: the start of the records still to come.
  std::string_view unread() const noexcept { return held(); }

  // The next record when it has arrived whole and is well formed, without reading.
  std::optional<record::Record> peek() {
    auto decoded = record::Decoder::next(held());
    if (!decoded || !*decoded) return std::nullopt;
    peeked_ = (*decoded)->second;
    return (*decoded)->first;
  }
  // Takes the record peek() gave.
  void pop() noexcept { start_ += peeked_; }

 private:
  std::string_view held() const noexcept {
    return std::string_view(data_.get() + start_, end_ - start_);
  }

  // Room for a record of `size` bytes from the start of the unread bytes.
  void make_room(std::size_t size) {
    if (!data_) {
      if (size <= FIRST_READ_BYTES && SPARE.count > 0) {
        data_ = std::move(SPARE.held[--SPARE.count]);
        capacity_ = FIRST_READ_BYTES;
        return;
      }
      capacity_ = std::max(FIRST_READ_BYTES, size);
      data_ = std::make_unique_for_overwrite<char[]>(capacity_);
      return;
    }
    if (start_ == end_) start_ = end_ = 0;
    if (start_ + size <= capacity_ && end_ < capacity_) return;
    if (size <= capacity_) {
      std::memmove(data_.get(), data_.get() + start_, end_ - start_);
    } else {
      const std::size_t grown = record::MAX_RECORD_BYTES;
      auto bigger = std::make_unique_for_overwrite<char[]>(grown);
      std::memcpy(bigger.get(), data_.get() + start_, end_ - start_);
      data_ = std::move(bigger);
      capacity_ = grown;
    }
    end_ -= start_;
    start_ = 0;
  }

  upstream::Connection conn_;
  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
  std::size_t start_ = 0;   // first byte not handed out
  std::size_t end_ = 0;     // end of the bytes read
  std::size_t peeked_ = 0;  // bytes of the record peek() gave
};

// One event per failure, as a failed request makes one line: an operator counts them, and a
// limit shared between texts would hide one failure behind another.
void report_error(std::string_view text) { KIV_ERROR(TARGET, text); }

constexpr std::string_view MORE_THAN_ANNOUNCED =
    "upstream sent more data than specified in \"Content-Length\" header";

// What the body task has to hold the output to.
struct BodyTask {
  Reader reader;
  std::string first;                    // output read with the head
  std::optional<std::uint64_t> length;  // the application's content length
  UpstreamTimeout read_timeout{0};
  // The answer has no body (see has_no_body): the output is read to its end and dropped, and
  // its length is only the header's.
  bool bodiless = false;
};

// Whether the answer of `status` to the request carries no body: a HEAD, or a status that never
// has one. Applications commonly announce a length for these (the representation's) and send
// nothing, so no length is held against what they send.
bool has_no_body(std::uint16_t status, bool head_only) noexcept {
  return head_only || status < 200 || status == 204 || status == 304;
}

// How much of the output goes on to the client: none of a bodiless answer's, and no more than
// the announced length.
struct Allowance {
  std::optional<std::uint64_t> length;
  bool bodiless = false;
  std::uint64_t sent = 0;

  // Of `size` more bytes, how many go on; `over` is set once the output passes the length.
  std::size_t admit(std::size_t size, bool& over) noexcept {
    if (bodiless) return 0;
    if (length && sent + size > *length) {
      over = true;
      size = static_cast<std::size_t>(*length - sent);
    }
    sent += size;
    return size;
  }
};

// Decodes `filled` bytes of output in `buffer`, gathering the STDOUT content at its front and
// logging STDERR records (gathered in `stderr_text` until whole) as they complete.
upstream::Decoded<Error> decode_output(record::StreamDecoder& decoder, char* buffer,
                                       std::size_t filled, std::string& stderr_text) {
  upstream::Decoded<Error> out;
  server::GatherInPlace gather(buffer);
  std::string_view input(buffer, filled);
  while (!input.empty()) {
    auto step = decoder.next(input);
    if (!step) {
      out.failed.emplace(Error::record(step.error()));
      break;
    }
    input.remove_prefix(step->consumed);
    const std::uint8_t type = decoder.type();
    if (step->began) {
      if ((type == record::STDOUT && decoder.content_length() == 0) ||
          type == record::END_REQUEST) {
        out.ended = true;
        break;
      }
      if (type != record::STDOUT && type != record::STDERR) {
        out.failed.emplace(Error::invalid_record_type(type));
        break;
      }
    }
    if (type == record::STDOUT) {
      gather.add(step->content);
    } else {
      stderr_text.append(step->content);
      if (step->ended) {
        log_stderr(stderr_text);
        stderr_text.clear();
      }
    }
  }
  out.size = gather.size();
  return out;
}

// The output's framing, as the body pump decodes it: STDOUT records, whose content is the
// body, held to the allowance; STDERR records logged; the end at an empty STDOUT or at
// END_REQUEST. What follows the end is none of the body's concern: the reader takes the
// connection with it.
struct OutputRecords {
  using Error = client::Error;

  record::StreamDecoder records;
  Allowance allowance;
  std::string stderr_text;
  bool over = false;  // the output went past the announced length, and was cut there

  upstream::Decoded<Error> decode(char* at, std::size_t size) {
    return admit(decode_output(records, at, size, stderr_text));
  }
  upstream::Decoded<Error> pass(std::size_t size) {
    upstream::Decoded<Error> decoded;
    decoded.size = size;
    return admit(std::move(decoded));
  }
  std::optional<Error> at_eof() { return Error::record(records.at_end()); }
  Error read_failed(const upstream::UpstreamError& error) {
    if (error.kind() == upstream::UpstreamError::Kind::TimedOut) {
      return Error::timeout("reading response body from upstream");
    }
    return Error::record(record::RecordError::io(std::string(error.message())));
  }

 private:
  // The client has the whole body it was announced once the output passes it; what follows
  // is none of it, broken or not: the body ends there.
  upstream::Decoded<Error> admit(upstream::Decoded<Error> decoded) {
    decoded.size = allowance.admit(decoded.size, over);
    if (over) {
      decoded.ended = true;
      decoded.failed.reset();
    }
    return decoded;
  }
};

// The body task's job: streams the output after the head through the body pump, what came
// with the head first (the body's own bytes), then the records left in the reader's buffer,
// then those read from the connection. The STDOUT content is gathered in place in the room it
// was read into and goes on at once: never copied out of it. The bytes that were read with the
// head, and the records the reader had buffered, are copied into the room once, as they were
// read before the output streamed.
struct OutputJob {
  using Decoder = OutputRecords;

  BodyTask task;
  OutputRecords output;

  upstream::Connection& connection() noexcept { return task.reader.conn(); }
  OutputRecords& decoder() noexcept { return output; }
  upstream::ReadAhead ahead() const noexcept {
    return upstream::ReadAhead{task.first, task.reader.unread()};
  }
  // The reader's buffer stays the reader's: it goes with the connection.
  void ahead_taken() noexcept {}
  UpstreamTimeout timeout() const noexcept { return task.read_timeout; }

  void ended(kiv::Expected<upstream::Pumped, Error> pumped, server::BodySender& sender) {
    if (!pumped) {
      const Error& error = pumped.error();
      report_error(error.message());
      if (error.kind() == Error::Kind::Timeout) {
        sender.fail(http::BodyError(http::BodyError::Kind::TimedOut, "fastcgi read timeout"));
      } else {
        sender.fail(http::BodyError(http::BodyError::Kind::Io, std::string(error.message())));
      }
      return;
    }
    // A client gone takes nothing more: the reader drops the connection, the application's
    // output unread, and the body is nobody's to end.
    if (*pumped == upstream::Pumped::ClientGone) return;
    if (output.over) {
      report_error(MORE_THAN_ANNOUNCED);
      return;
    }
    if (task.length && output.allowance.sent != *task.length && !task.bodiless) {
      // A short output is a cut answer: the client must not take it for a whole one.
      report_error("upstream prematurely closed connection");
      sender.fail(
          http::BodyError(http::BodyError::Kind::Io, "upstream sent less data than it announced"));
    }
    // The sender going out of scope ends the body; the reader takes the connection with it.
  }
};

// The failure of a write toward the application.
Error write_failure(const upstream::UpstreamError& error) {
  switch (error.kind()) {
    case upstream::UpstreamError::Kind::TimedOut:
      return Error::timeout("sending request to upstream");
    case upstream::UpstreamError::Kind::Cancelled:
      return Error::cancelled();
    default:
      return Error::connect(error.message());
  }
}

// Frames the front of `rest` as STDIN records into `buffers` (a header and its content each)
// after the `framed` records already there, up to `headers.size()` in all, taking what it framed
// off `rest`; the count of buffers filled in all.
template <std::size_t N>
std::size_t frame_stdin(std::string_view& rest,
                        std::array<std::array<char, record::HEADER_BYTES>, N>& headers,
                        std::array<asio::const_buffer, N * 2>& buffers,
                        std::size_t framed = 0) noexcept {
  std::size_t n = framed;
  while (!rest.empty() && n < N) {
    const std::size_t take = std::min(rest.size(), STDIN_RECORD_BYTES);
    headers[n] = record::header(record::STDIN, take);
    buffers[2 * n] = asio::const_buffer(headers[n].data(), headers[n].size());
    buffers[2 * n + 1] = asio::const_buffer(rest.data(), take);
    rest.remove_prefix(take);
    ++n;
  }
  return 2 * n;
}

// The client's body as STDIN records, each write under its own send deadline, then the empty
// record that ends the stream.
http::Task<kiv::Expected<void, Error>> write_stream(upstream::Connection& conn, BodyStream& stream,
                                                    UpstreamTimeout send) {
  constexpr std::size_t SLICES = 8;
  std::array<std::array<char, record::HEADER_BYTES>, SLICES> headers;
  std::array<asio::const_buffer, SLICES * 2> buffers;
  for (;;) {
    auto piece = co_await stream.reader->read();
    if (!piece) {
      const asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
      if (cancelled_now(cancel)) co_return std::unexpected(Error::cancelled());
      const bool timed_out = piece.error().kind() == http::BodyError::Kind::TimedOut;
      co_return std::unexpected(Error::client_body(timed_out ? 408 : 502));
    }
    std::string_view rest = *piece;
    if (rest.empty()) break;
    if (stream.limit != 0 && stream.read + rest.size() > stream.limit) {
      co_return std::unexpected(Error::client_body(413));
    }
    stream.read += rest.size();
    while (!rest.empty()) {
      const std::size_t n = frame_stdin(rest, headers, buffers);
      auto written =
          co_await conn.write(std::span<const asio::const_buffer>(buffers.data(), n), send);
      if (!written) co_return std::unexpected(write_failure(written.error()));
    }
  }
  auto written = co_await conn.write(record::END_STDIN, send);
  if (!written) co_return std::unexpected(write_failure(written.error()));
  co_return kiv::Expected<void, Error>();
}

// Why a read of a body kept in a file gave no bytes. The gate's failures are answered as a file
// read's are (503 when no permit came in time, 500 when the read did not end in time); the
// file's own error or early end, which the application would wait on forever, is reported.
Error spool_failure(const fileio::Chunks::PieceResult& read) {
  if (!read) {
    if (read.error() == fileio::FileIoError::Cancelled) return Error::cancelled();
    return Error::client_body(read.error() == fileio::FileIoError::Overloaded ? 503 : 500);
  }
  report_error(fmt::format("request body could not be read from its temporary file: {}",
                           *read ? std::string_view("the file ended early")
                                 : std::string_view(read->error().message())));
  return Error::client_body(500);
}

// A body gathered into a file, as STDIN records, then the empty record that ends the stream.
// The file is read from its start, so that every try sends it whole, a piece at a time through
// the server's file-I/O gate, as files are read; two pieces go out in one write.
http::Task<kiv::Expected<void, Error>> write_file(upstream::Connection& conn,
                                                  const BodyStream& body, UpstreamTimeout send) {
  constexpr std::size_t PIECES = 2;
  constexpr std::size_t RECORDS = PIECES * server::PIECE_BYTES / STDIN_RECORD_BYTES;
  static_assert(server::PIECE_BYTES % STDIN_RECORD_BYTES == 0);
  std::array<std::array<char, record::HEADER_BYTES>, RECORDS> headers;
  std::array<asio::const_buffer, RECORDS * 2> buffers;
  std::array<server::Piece, PIECES> pieces;
  const upstream::OutgoingBody& file = *body.spooled;
  std::uint64_t offset = 0;
  while (offset < file.len()) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < PIECES && offset < file.len(); ++i) {
      fileio::Chunks::PieceResult read = co_await file.read_spooled(offset);
      if (!read || !*read || (*read)->empty()) co_return std::unexpected(spool_failure(read));
      pieces[i] = std::move(**read);
      offset += pieces[i].size();
      // A piece is whole records' worth: its framing takes it all.
      std::string_view rest = pieces[i].bytes();
      count = frame_stdin(rest, headers, buffers, count / 2);
    }
    auto written =
        co_await conn.write(std::span<const asio::const_buffer>(buffers.data(), count), send);
    for (server::Piece& piece : pieces) piece.reset();
    if (!written) co_return std::unexpected(write_failure(written.error()));
  }
  auto written = co_await conn.write(record::END_STDIN, send);
  if (!written) co_return std::unexpected(write_failure(written.error()));
  co_return kiv::Expected<void, Error>();
}

// Where the CGI head ends in the output so far, or a failure once it cannot end in time.
kiv::Expected<std::optional<std::size_t>, Error> head_end(std::string_view output) {
  if (const auto end = cgi_headers::find_end(output)) return end;
  if (output.size() > cgi_headers::MAX_HEAD_BYTES) {
    return std::unexpected(Error::head(cgi_headers::HeadError::too_big()));
  }
  return std::optional<std::size_t>();
}

// An output that stopped before its head did, or that never began.
Error no_head(bool output_seen) {
  return output_seen ? Error::head(cgi_headers::HeadError::no_valid_header())
                     : Error::no_response();
}

Error connect_failure(const upstream::UpstreamError& error) {
  if (error.kind() == upstream::UpstreamError::Kind::TimedOut) {
    return Error::timeout("connecting to upstream");
  }
  if (error.kind() == upstream::UpstreamError::Kind::Cancelled) return Error::cancelled();
  return Error::connect(error.message());
}

// Takes the connection `made` into `conn`, or gives its failure.
kiv::Expected<void, Error> adopt(
    kiv::Expected<upstream::Connection, upstream::UpstreamError>&& made,
    upstream::Connection& conn) {
  if (!made) return std::unexpected(connect_failure(made.error()));
  conn = std::move(*made);
  return {};
}

// Connects `conn` to `target` when that needs no wait, as it mostly does with a near upstream
// and always does with a Unix-domain socket: the outcome; nothing while a TCP connect goes on in
// `conn`, for finish_connect. A request in one write needs no socket option; a body sent piece
// by piece ends with a small record that must not wait for the acknowledgement of the piece
// before it (`no_delay`).
std::optional<kiv::Expected<void, Error>> connect_now(const Target& target,
                                                      const http::Executor& executor, bool no_delay,
                                                      upstream::Connection& conn) {
  if (const auto* addr = std::get_if<common::SocketAddr>(&target.where)) {
    auto done = upstream::Connection::connect_now(executor, *addr, no_delay, conn);
    if (!done) return std::nullopt;
    return adopt(std::move(*done), conn);
  }
  return adopt(
      upstream::Connection::connect_unix(executor, std::get<std::string_view>(target.where)), conn);
}

// The head of the exchange in progress on this thread, from its reading to the response made of
// it, with no wait between them: one storage serves every exchange in turn, each starting it
// afresh, so that a head costs no allocation.
cgi_headers::Head& scratch_head() {
  thread_local cgi_headers::Head head;
  return head;
}

// Where the search for the head is: most often the head comes whole in the first STDOUT record
// and is read from it in place; otherwise the output is gathered until the head ends.
struct HeadSearch {
  std::string gathered;
  std::string_view output;  // the output that holds the head, up to its end and past it
  std::size_t end = 0;      // of the head in `output`
  bool output_seen = false;
  bool found = false;
  bool parsed = false;  // whether scratch_head() holds the head already
};

// Takes the records that have arrived whole until the head is found or more must be read.
kiv::Expected<void, Error> search_head(Reader& reader, HeadSearch& search) {
  for (;;) {
    auto taken = reader.take();
    if (!taken) return std::unexpected(std::move(taken).error());
    if (!*taken) return {};
    const record::Record& r = **taken;
    if ((r.type == record::STDOUT && r.content.empty()) || r.type == record::END_REQUEST) {
      return std::unexpected(no_head(search.output_seen));
    }
    if (r.type == record::STDERR) {
      log_stderr(r.content);
      continue;
    }
    if (r.type != record::STDOUT) return std::unexpected(Error::invalid_record_type(r.type));
    search.output_seen = true;
    // The first record is searched where it lies; later ones join what came before.
    const bool first = search.gathered.empty();
    if (first) {
      if (const auto whole = cgi_headers::parse_whole(r.content, scratch_head())) {
        search.output = r.content;
        search.end = *whole;
        search.parsed = search.found = true;
        return {};
      }
    } else {
      search.gathered.append(r.content);
    }
    const std::string_view output = first ? r.content : std::string_view(search.gathered);
    auto found = head_end(output);
    if (!found) return std::unexpected(std::move(found).error());
    if (*found) {
      search.output = output;
      search.end = **found;
      search.found = true;
      return {};
    }
    // Kept past the next read, which may reuse the record's bytes.
    if (first) search.gathered.assign(r.content);
  }
}

// The connect that connect_now() left going on in `conn`.
http::Task<kiv::Expected<void, Error>> finish_connect(common::SocketAddr addr,
                                                      UpstreamTimeout timeout, bool no_delay,
                                                      upstream::Connection& conn) {
  auto finished =
      co_await upstream::Connection::finish_connect(std::move(conn), addr, timeout, no_delay);
  co_return adopt(std::move(finished), conn);
}

// Writes `request` when the socket takes it all, as it mostly does: the outcome; nothing when
// the rest must wait for write_rest(), `sent` bytes being out.
std::optional<kiv::Expected<void, Error>> write_now(upstream::Connection& conn,
                                                    std::string_view request, std::size_t& sent) {
  const asio::const_buffer bytes(request.data(), request.size());
  auto written = conn.write_now(std::span<const asio::const_buffer>(&bytes, 1), sent);
  if (!written) return std::nullopt;
  if (!*written) return std::unexpected(write_failure(written->error()));
  return kiv::Expected<void, Error>();
}

http::Task<kiv::Expected<void, Error>> write_rest(upstream::Connection& conn,
                                                  std::string_view request, std::size_t sent,
                                                  UpstreamTimeout timeout) {
  const asio::const_buffer bytes(request.data(), request.size());
  auto written =
      co_await conn.write_rest(std::span<const asio::const_buffer>(&bytes, 1), sent, timeout);
  if (!written) co_return std::unexpected(write_failure(written.error()));
  co_return kiv::Expected<void, Error>();
}

// The response from the head `search` found (already read into scratch_head() when it says so),
// and its body: what came with the head, and whatever else has arrived whole.
// An output that ends there is answered in one buffer; anything else goes on in the body task,
// which takes the reader. Nothing here waits, so the exchange's frame holds none of it.
kiv::Expected<void, Error> answer(Reader& reader, const HeadSearch& search,
                                  const http::Executor& executor, UpstreamTimeout read_timeout,
                                  const ResponseEdits& edits, http::Response& out) {
  const std::string_view output = search.output;
  const std::size_t end = search.end;
  cgi_headers::Head& head = scratch_head();
  if (!search.parsed) {
    auto read = cgi_headers::parse(output.substr(0, end), head);
    if (!read) return std::unexpected(Error::head(read.error()));
  }
  for (const std::string& warning : head.warnings) {
    KIV_WARN(TARGET, warning);
  }
  const std::optional<std::uint64_t> length = serve::build(head, edits.hidden, edits.added, out);
  const bool bodiless = has_no_body(out.status, edits.head_only);

  // In the response's own spare storage: a steady run of short answers reuses one buffer.
  std::string body = out.take_buffer();
  body.assign(output.substr(end));
  for (;;) {
    const std::optional<record::Record> r = reader.peek();
    if (!r) break;
    if ((r->type == record::STDOUT && r->content.empty()) || r->type == record::END_REQUEST) {
      // Complete. Held to the length the application announced as a streamed output is: a
      // longer one is cut at it; a shorter one goes to the body task, which passes on what
      // came and then fails the body, so that the client sees it cut. An answer without a
      // body is whole whatever it announced.
      if (!length || body.size() == *length) {
        out.body = http::full(std::move(body));
        return {};
      }
      if (bodiless) {
        // No body goes out: the announced length is only the header's.
        auto [sender, receiver] = server::body_channel(executor, 1);
        sender.finish();
        out.body = server::streaming(std::move(receiver), length);
        return {};
      }
      if (body.size() > *length) {
        report_error(MORE_THAN_ANNOUNCED);
        body.resize(static_cast<std::size_t>(*length));
        out.body = http::full(std::move(body));
        return {};
      }
      break;
    }
    if (r->type == record::STDERR) {
      log_stderr(r->content);
    } else if (r->type != record::STDOUT || body.size() + r->content.size() > WHOLE_BODY_BYTES) {
      break;  // the body task reports it, or streams it
    } else {
      body.append(r->content);
    }
    reader.pop();
  }
  auto [sender, receiver] = server::body_channel(executor, BODY_CHANNEL_PIECES);
  out.body = server::streaming(std::move(receiver), length);
  // Taken before the sender moves into the task.
  const asio::cancellation_slot slot = sender.cancellation_slot();
  OutputJob job{BodyTask{std::move(reader), std::move(body), length, read_timeout, bodiless}, {}};
  job.output.allowance = Allowance{.length = length, .bodiless = bodiless};
  asio::co_spawn(executor, upstream::pump(std::move(job), std::move(sender)),
                 asio::bind_cancellation_slot(slot, asio::detached));
  return {};
}

}  // namespace

std::string Target::display() const {
  if (const auto* addr = std::get_if<common::SocketAddr>(&where)) {
    return fmt::format("fastcgi://{}", addr->to_string());
  }
  return fmt::format("fastcgi://unix:{}", std::get<std::string_view>(where));
}

Error Error::connect(std::string_view text) {
  return Error(Kind::Connect, fmt::format("connect() to upstream failed ({})", text));
}
Error Error::timeout(std::string_view phase) {
  return Error(Kind::Timeout, fmt::format("upstream timed out while {}", phase), 504);
}
Error Error::record(const record::RecordError& error) {
  Error made(Kind::Record, std::string(error.message()));
  made.record_kind_ = error.kind();
  return made;
}
Error Error::head(const cgi_headers::HeadError& error) {
  return Error(Kind::Head, std::string(error.message()));
}
Error Error::invalid_record_type(std::uint8_t type) {
  return Error(Kind::InvalidRecordType, fmt::format("upstream sent invalid FastCGI record type: {}",
                                                    static_cast<unsigned>(type)));
}
Error Error::no_response() { return Error(Kind::NoResponse, "upstream sent no FastCGI response"); }
Error Error::client_body(std::uint16_t status) {
  return Error(Kind::ClientBody, "client request body failed", status);
}
Error Error::cancelled() { return Error(Kind::Cancelled, "the request was cancelled"); }

std::uint16_t Error::status() const noexcept { return status_; }

kiv::Expected<void, std::string> encode_head(const engine::phases::FastCgiParams& pairs,
                                             std::string& out) {
  out.append(record::BEGIN_RESPONDER);
  if (auto appended = params::append(out, pairs); !appended) {
    return std::unexpected(fmt::format("fastcgi parameter \"{}\" is too long for a FastCGI record",
                                       appended.error().name));
  }
  return {};
}

kiv::Expected<void, std::string> encode_head(const engine::phases::FastCgiParams& pairs,
                                             std::uint64_t content_length, std::string& out) {
  out.append(record::BEGIN_RESPONDER);
  const fmt::format_int digits(content_length);
  if (auto appended = params::append_with_content_length(
          out, pairs, std::string_view(digits.data(), digits.size()));
      !appended) {
    return std::unexpected(fmt::format("fastcgi parameter \"{}\" is too long for a FastCGI record",
                                       appended.error().name));
  }
  return {};
}

void append_stdin(std::string& out, std::string_view body) {
  while (!body.empty()) {
    const std::size_t take = std::min(body.size(), STDIN_RECORD_BYTES);
    record::push(out, record::STDIN, body.substr(0, take));
    body.remove_prefix(take);
  }
  out.append(record::END_STDIN);
}

kiv::Expected<std::string, std::string> encode_request(const engine::phases::FastCgiParams& pairs,
                                                       std::string_view body) {
  std::string out;
  out.reserve(body.size() + 512);
  KIV_TRY(encode_head(pairs, out));
  append_stdin(out, body);
  return out;
}

void log_stderr(std::string_view bytes) {
  while (!bytes.empty() && (bytes.back() == '\r' || bytes.back() == '\n')) bytes.remove_suffix(1);
  if (bytes.empty()) return;
  std::string text;
  text.reserve(bytes.size());
  // Invalid UTF-8 becomes U+FFFD; the line stays readable and the log stays valid text.
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    std::size_t len = c < 0x80           ? 1
                      : (c >> 5) == 0x6  ? 2
                      : (c >> 4) == 0xe  ? 3
                      : (c >> 3) == 0x1e ? 4
                                         : 0;
    bool valid = len != 0 && i + len <= bytes.size();
    for (std::size_t k = 1; valid && k < len; ++k) {
      valid = (static_cast<unsigned char>(bytes[i + k]) & 0xc0) == 0x80;
    }
    if (valid && len > 1) {
      // Overlong forms, surrogates and values past U+10FFFF are not UTF-8 either.
      std::uint32_t cp = c & (0x7f >> len);
      for (std::size_t k = 1; k < len; ++k)
        cp = cp << 6 | (static_cast<unsigned char>(bytes[i + k]) & 0x3f);
      static constexpr std::uint32_t MIN[5] = {0, 0, 0x80, 0x800, 0x10000};
      valid = cp >= MIN[len] && cp <= 0x10ffff && (cp < 0xd800 || cp > 0xdfff);
    }
    if (valid) {
      text.append(bytes.substr(i, len));
      i += len;
    } else {
      text.append("\xef\xbf\xbd");
      ++i;
    }
  }
  report_error(fmt::format("FastCGI sent in stderr: \"{}\"", text));
}

namespace {

// One exchange, whose outcome goes to `finish`; the task gives what `finish` gives. Its
// arguments are its own, so that a caller may hand the task on rather than await it. Each step
// completes here when it can, as it mostly does, and goes on in a task of its own when it must
// wait. What lives in this frame is kept few: a frame past the size the thread recycles is
// allocated anew for every exchange.
template <typename Result, typename Finish>
http::Task<Result> exchange(Target target, std::string_view request, BodyStream* stream,
                            Timeouts timeouts, ResponseEdits edits, http::Response& out,
                            Finish finish) {
  const http::Executor executor = co_await asio::this_coro::executor;
  const asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
  // The connection is made in the reader that keeps it, and moves no more until a body task
  // takes the reader.
  Reader reader;
  upstream::Connection& conn = reader.conn();
  std::optional<kiv::Expected<void, Error>> done =
      connect_now(target, executor, stream != nullptr, conn);
  if (!done) {
    done = co_await finish_connect(std::get<common::SocketAddr>(target.where), timeouts.connect,
                                   stream != nullptr, conn);
  }
  if (!*done) co_return finish(target, std::move(*done), out);
  std::size_t sent = 0;
  done = write_now(conn, request, sent);
  if (!done) done = co_await write_rest(conn, request, sent, timeouts.send);
  if (!*done) co_return finish(target, std::move(*done), out);
  if (stream != nullptr) {
    if (stream->reader != nullptr) {
      done = co_await write_stream(conn, *stream, timeouts.send);
    } else {
      done = co_await write_file(conn, *stream, timeouts.send);
    }
    if (!*done) co_return finish(target, std::move(*done), out);
  }

  HeadSearch search;
  for (;;) {
    done = search_head(reader, search);
    if (!*done) co_return finish(target, std::move(*done), out);
    if (search.found) break;
    // Each read is awaited here, without a task of its own.
    upstream::ReadInto read(conn, reader.room(), cancel);
    if (!read.done()) {
      const http::IoResult result = co_await read.wait(timeouts.read);
      read.woke(result);
    }
    done = reader.fill(read.result(), HEAD_PHASE);
    if (!*done) {
      // An end at a record boundary is an output that stopped before its head did.
      if (done->error().record_kind() == record::RecordError::Kind::Closed) {
        done = std::unexpected(no_head(search.output_seen));
      }
      co_return finish(target, std::move(*done), out);
    }
  }
  co_return finish(target, answer(reader, search, executor, timeouts.read, edits, out), out);
}

// serve()'s end: the outcome itself.
struct GiveOutcome {
  kiv::Expected<void, Error> operator()(const Target&, kiv::Expected<void, Error>&& outcome,
                                        http::Response&) const {
    return std::move(outcome);
  }
};

// serve_answering()'s end: the client's answer made from the outcome.
struct AnswerOutcome {
  const engine::response::Presentation* presentation;
  std::optional<std::uint16_t> replacement;
  void operator()(const Target& target, kiv::Expected<void, Error>&& outcome,
                  http::Response& out) const {
    fastcgi::serve::answer_outcome(target, outcome, *presentation, replacement, out);
  }
};

}  // namespace

http::Task<kiv::Expected<void, Error>> serve(const Target& target, std::string_view request,
                                             BodyStream* stream, const Timeouts& timeouts,
                                             const ResponseEdits& edits, http::Response& out) {
  return exchange<kiv::Expected<void, Error>>(target, request, stream, timeouts, edits, out,
                                              GiveOutcome{});
}

http::Task<void> serve_answering(Target target, std::string_view request, Timeouts timeouts,
                                 ResponseEdits edits,
                                 const engine::response::Presentation& presentation,
                                 std::optional<std::uint16_t> replacement, http::Response& out) {
  return exchange<void>(target, request, nullptr, timeouts, edits, out,
                        AnswerOutcome{&presentation, replacement});
}

}  // namespace kiv::proxy::fastcgi::client
