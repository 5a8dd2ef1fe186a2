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
#include <utility>

#include "kiv/core/log.hpp"
#include "kiv/proxy/fastcgi/response.hpp"
#include "kiv/proxy/server/body.hpp"

namespace kiv::proxy::fastcgi::client {

namespace {

constexpr std::string_view TARGET = "kiv_proxy::fastcgi::serve";

// Request body bytes per STDIN record.
constexpr std::size_t STDIN_RECORD_BYTES = 32768;
// Pieces a body task may have queued for the client before it waits.
constexpr std::size_t BODY_CHANNEL_PIECES = 8;
// An output that has arrived whole up to this size is answered as one buffer; a longer one, or
// one still arriving, is streamed.
constexpr std::size_t WHOLE_BODY_BYTES = 65536;
// The first read buffer: room for a small answer; it grows once to the largest record.
constexpr std::size_t FIRST_READ_BYTES = 16384;

constexpr std::string_view HEAD_PHASE = "reading response header from upstream";

bool cancelled_now(const asio::cancellation_state& state) noexcept {
  return state.cancelled() != asio::cancellation_type::none;
}

// The records of one connection, read into one buffer that holds at least one whole record.
//
// Lifecycle: made once the request is written, in the exchange's task; moves into the body task
// with what it has read but not yet handed out.
// The thread's spare first read buffer: a reader takes it and gives it back, so that a steady
// run of short answers allocates none.
thread_local std::unique_ptr<char[]> SPARE_READ_BUFFER;

class Reader {
 public:
  explicit Reader(server::UpStream conn) : conn_(std::move(conn)) {}
  Reader(Reader&&) noexcept = default;
  Reader& operator=(Reader&&) = delete;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader() {
    if (data_ && capacity_ == FIRST_READ_BYTES && !SPARE_READ_BUFFER) {
      SPARE_READ_BUFFER = std::move(data_);
    }
  }

  // The next record; its content stays valid until the next call of next() or peek().
  // Failures: Record, Timeout (with `phase`), Cancelled.
  http::Task<kiv::Expected<record::Record, Error>> next(UpstreamTimeout timeout,
                                                        std::string_view phase) {
    for (;;) {
      const std::string_view held(data_.get() + start_, end_ - start_);
      auto decoded = record::Decoder::next(held);
      if (!decoded) co_return std::unexpected(Error::record(decoded.error()));
      if (*decoded) {
        start_ += (*decoded)->second;
        co_return (*decoded)->first;
      }
      // The whole record must fit from the start of the buffer.
      const std::size_t size = record::Decoder::record_size(held).value_or(0);
      make_room(std::max(size, record::HEADER_BYTES));
      const asio::mutable_buffer room(data_.get() + end_, capacity_ - end_);
      kiv::Expected<std::size_t, server::UpstreamError> read;
      // A plain connection's read is awaited here, without a task of its own.
      if (auto op = conn_.begin_read(room, timeout)) {
        const http::IoResult result = co_await std::move(*op);
        const asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
        read = conn_.end_read(result, cancel.cancelled() != asio::cancellation_type::none);
      } else {
        read = co_await conn_.read_some(room, timeout);
      }
      if (!read) {
        const server::UpstreamError& error = read.error();
        if (error.kind() == server::UpstreamError::Kind::TimedOut) {
          co_return std::unexpected(Error::timeout(phase));
        }
        if (error.kind() == server::UpstreamError::Kind::Cancelled) {
          co_return std::unexpected(Error::cancelled());
        }
        co_return std::unexpected(
            Error::record(record::RecordError::io(std::string(error.message()))));
      }
      if (*read == 0) {
        co_return std::unexpected(Error::record(record::Decoder::at_end(end_ - start_)));
      }
      end_ += *read;
    }
  }

  // The next record when it has arrived whole and is well formed, without reading.
  std::optional<record::Record> peek() const {
    auto decoded = record::Decoder::next(std::string_view(data_.get() + start_, end_ - start_));
    if (!decoded || !*decoded) return std::nullopt;
    return (*decoded)->first;
  }
  // Takes the record peek() gave.
  void pop() {
    const auto size =
        record::Decoder::record_size(std::string_view(data_.get() + start_, end_ - start_));
    start_ += size.value_or(0);
  }

 private:
  // Room for a record of `size` bytes from the start of the unread bytes.
  void make_room(std::size_t size) {
    if (!data_) {
      if (size <= FIRST_READ_BYTES && SPARE_READ_BUFFER) {
        data_ = std::move(SPARE_READ_BUFFER);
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

  server::UpStream conn_;
  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
  std::size_t start_ = 0;  // first byte not handed out
  std::size_t end_ = 0;    // end of the bytes read
};

// One event per failure, as a failed request makes one line: an operator counts them, and a
// limit shared between texts would hide one failure behind another.
void report_error(std::string_view text) { KIV_ERROR(TARGET, text); }

// What the body task has to hold the output to.
struct BodyTask {
  Reader reader;
  std::string first;                    // output read with the head
  std::optional<std::uint64_t> length;  // the application's content length
  UpstreamTimeout read_timeout{0};
};

// Whether `piece` may go on under the declared length; cut to what the length still allows.
bool within_length(const std::optional<std::uint64_t>& length, std::uint64_t sent,
                   std::string& piece) {
  if (!length || sent + piece.size() <= *length) return true;
  piece.resize(static_cast<std::size_t>(*length - sent));
  return false;
}

http::Task<void> stream_output(BodyTask task, server::BodySender sender) {
  // A client that goes away shows as a failed send or a cancelled read, values that end the
  // task by the paths below; without this the next co_await would throw instead.
  co_await asio::this_coro::throw_if_cancelled(false);
  std::uint64_t sent = 0;
  std::string piece = std::move(task.first);
  for (;;) {
    if (!piece.empty()) {
      const bool fits = within_length(task.length, sent, piece);
      sent += piece.size();
      if (!piece.empty()) {
        const bool taken = co_await sender.send(std::move(piece));
        if (!taken) co_return;
      }
      piece.clear();
      if (!fits) {
        report_error("upstream sent more data than specified in \"Content-Length\" header");
        co_await sender.fail(http::BodyError(http::BodyError::Kind::Io,
                                             "upstream sent more data than it announced"));
        co_return;
      }
    }
    auto next = co_await task.reader.next(task.read_timeout, "reading response body from upstream");
    if (!next) {
      const Error& error = next.error();
      if (error.kind() == Error::Kind::Cancelled) co_return;
      if (error.kind() == Error::Kind::Timeout) {
        report_error("upstream timed out while reading response body from upstream");
        co_await sender.fail(
            http::BodyError(http::BodyError::Kind::TimedOut, "fastcgi read timeout"));
        co_return;
      }
      report_error(error.message());
      co_await sender.fail(
          http::BodyError(http::BodyError::Kind::Io, std::string(error.message())));
      co_return;
    }
    const record::Record& r = *next;
    if ((r.type == record::STDOUT && r.content.empty()) || r.type == record::END_REQUEST) break;
    if (r.type == record::STDOUT) {
      piece.assign(r.content);
    } else if (r.type == record::STDERR) {
      log_stderr(r.content);
    } else {
      report_error(fmt::format("upstream sent invalid FastCGI record type: {}",
                               static_cast<unsigned>(r.type)));
      co_await sender.fail(http::BodyError(
          http::BodyError::Kind::Io,
          fmt::format("invalid FastCGI record type: {}", static_cast<unsigned>(r.type))));
      co_return;
    }
  }
  if (task.length && sent != *task.length) {
    report_error("upstream prematurely closed connection");
    co_await sender.fail(
        http::BodyError(http::BodyError::Kind::Io, "upstream sent less data than it announced"));
  }
  // The sender going out of scope ends the body; the reader takes the connection with it.
}

// The failure of a write toward the application.
Error write_failure(const server::UpstreamError& error) {
  switch (error.kind()) {
    case server::UpstreamError::Kind::TimedOut:
      return Error::timeout("sending request to upstream");
    case server::UpstreamError::Kind::Cancelled:
      return Error::cancelled();
    default:
      return Error::connect(error.message());
  }
}

// The client's body as STDIN records, each write under its own send deadline, then the empty
// record that ends the stream.
http::Task<kiv::Expected<void, Error>> write_stream(server::UpStream& conn, BodyStream& stream,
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
      std::size_t n = 0;
      while (!rest.empty() && n < SLICES) {
        const std::size_t take = std::min(rest.size(), STDIN_RECORD_BYTES);
        headers[n] = record::header(record::STDIN, take);
        buffers[2 * n] = asio::const_buffer(headers[n].data(), headers[n].size());
        buffers[2 * n + 1] = asio::const_buffer(rest.data(), take);
        rest.remove_prefix(take);
        ++n;
      }
      auto written =
          co_await conn.write(std::span<const asio::const_buffer>(buffers.data(), 2 * n), send);
      if (!written) co_return std::unexpected(write_failure(written.error()));
    }
  }
  const std::array<char, record::HEADER_BYTES> end = record::header(record::STDIN, 0);
  auto written = co_await conn.write(std::string_view(end.data(), end.size()), send);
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

void append_stdin(std::string& out, std::string_view body) {
  while (!body.empty()) {
    const std::size_t take = std::min(body.size(), STDIN_RECORD_BYTES);
    record::push(out, record::STDIN, body.substr(0, take));
    body.remove_prefix(take);
  }
  record::push(out, record::STDIN, {});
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

http::Task<kiv::Expected<void, Error>> serve(const Target& target, std::string_view request,
                                             BodyStream* stream, const Timeouts& timeouts,
                                             const ResponseEdits& edits, http::Response& out) {
  const http::Executor executor = co_await asio::this_coro::executor;
  kiv::Expected<server::UpStream, server::UpstreamError> connected =
      std::unexpected(server::timed_out());
  if (const auto* addr = std::get_if<common::SocketAddr>(&target.where)) {
    // A request in one write needs no socket option; a body sent piece by piece ends with a
    // small record that must not wait for the acknowledgement of the piece before it.
    server::UpStream pending;
    auto done = server::UpStream::connect_now(executor, *addr, stream != nullptr, pending);
    if (done) {
      connected = std::move(*done);
    } else {
      connected = co_await server::UpStream::finish_connect(std::move(pending), *addr,
                                                            timeouts.connect, stream != nullptr);
    }
  } else {
    connected = server::UpStream::connect_unix(executor, std::get<std::string_view>(target.where));
  }
  if (!connected) {
    const server::UpstreamError& error = connected.error();
    if (error.kind() == server::UpstreamError::Kind::TimedOut) {
      co_return std::unexpected(Error::timeout("connecting to upstream"));
    }
    if (error.kind() == server::UpstreamError::Kind::Cancelled) {
      co_return std::unexpected(Error::cancelled());
    }
    co_return std::unexpected(Error::connect(error.message()));
  }
  server::UpStream conn = std::move(*connected);

  {
    // Written here when the socket takes it all, as it mostly does, without a task of its own.
    const asio::const_buffer bytes(request.data(), request.size());
    const std::span<const asio::const_buffer> buffers(&bytes, 1);
    std::size_t sent = 0;
    auto written = conn.write_now(buffers, sent);
    if (!written) written = co_await conn.write_rest(buffers, sent, timeouts.send);
    if (!*written) co_return std::unexpected(write_failure(written->error()));
  }
  if (stream != nullptr) {
    auto sent = co_await write_stream(conn, *stream, timeouts.send);
    if (!sent) co_return std::unexpected(std::move(sent).error());
  }

  // The head: most often it comes whole in the first STDOUT record, and is read from it in
  // place; otherwise the output is gathered until it ends.
  Reader reader(std::move(conn));
  std::string gathered;
  bool output_seen = false;
  std::string_view output;  // the output that holds the head, up to its end and past it
  std::size_t end = 0;
  for (;;) {
    auto next = co_await reader.next(timeouts.read, HEAD_PHASE);
    if (!next) {
      // An end at a record boundary is an output that stopped before its head did.
      if (next.error().record_kind() == record::RecordError::Kind::Closed) {
        co_return std::unexpected(output_seen
                                      ? Error::head(cgi_headers::HeadError::no_valid_header())
                                      : Error::no_response());
      }
      co_return std::unexpected(std::move(next).error());
    }
    const record::Record& r = *next;
    if ((r.type == record::STDOUT && r.content.empty()) || r.type == record::END_REQUEST) {
      co_return std::unexpected(output_seen ? Error::head(cgi_headers::HeadError::no_valid_header())
                                            : Error::no_response());
    }
    if (r.type == record::STDERR) {
      log_stderr(r.content);
      continue;
    }
    if (r.type != record::STDOUT) co_return std::unexpected(Error::invalid_record_type(r.type));
    output_seen = true;
    if (gathered.empty()) {
      auto found = head_end(r.content);
      if (!found) co_return std::unexpected(std::move(found).error());
      if (*found) {
        output = r.content;
        end = **found;
        break;
      }
    }
    gathered.append(r.content);
    auto found = head_end(gathered);
    if (!found) co_return std::unexpected(std::move(found).error());
    if (*found) {
      output = gathered;
      end = **found;
      break;
    }
  }

  auto head = cgi_headers::parse(output.substr(0, end));
  if (!head) co_return std::unexpected(Error::head(head.error()));
  for (const std::string& warning : head->warnings) {
    KIV_WARN(TARGET, warning);
  }
  const std::optional<std::uint64_t> length = serve::build(*head, edits.hidden, edits.added, out);

  // The body: what came with the head, and whatever else has arrived whole. An output that ends
  // there is answered in one buffer; anything else goes on in the body task.
  // In the response's own spare storage: a steady run of short answers reuses one buffer.
  std::string body = out.take_buffer();
  body.assign(output.substr(end));
  for (;;) {
    const std::optional<record::Record> r = reader.peek();
    if (!r) break;
    if ((r->type == record::STDOUT && r->content.empty()) || r->type == record::END_REQUEST) {
      // Complete: the buffer's length frames it, whatever the application announced.
      out.body = http::full(std::move(body));
      co_return kiv::Expected<void, Error>();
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
  BodyTask task{std::move(reader), std::move(body), length, timeouts.read};
  asio::co_spawn(executor, stream_output(std::move(task), std::move(sender)),
                 asio::bind_cancellation_slot(slot, asio::detached));
  co_return kiv::Expected<void, Error>();
}

}  // namespace kiv::proxy::fastcgi::client
