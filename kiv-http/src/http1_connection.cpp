#include "kiv/http/http1_connection.hpp"

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>

#include "kiv/http/chunked.hpp"
#include "kiv/http/date.hpp"
#include "kiv/http/error.hpp"
#include "kiv/http/request_head.hpp"
#include "kiv/http/response_writer.hpp"

namespace kiv::http {
namespace detail {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto as_result = asio::experimental::as_tuple(asio::use_awaitable);

// The state of one connection. Shared by the connection's run() and its watchdog task, so
// that the watchdog, which wakes after run() has returned, still finds it.
template <class S>
class Http1State final : public BodyReader, public std::enable_shared_from_this<Http1State<S>> {
 public:
  Http1State(S stream, Handler& handler, asio::ip::tcp::endpoint peer, Http1Options options)
      : stream_(std::move(stream)),
        handler_(handler),
        peer_(peer),
        options_(options),
        timer_(stream_.get_executor()),
        buffer_(std::make_unique_for_overwrite<char[]>(READ_BUFFER_INITIAL_BYTES)),
        capacity_(READ_BUFFER_INITIAL_BYTES) {
    out_.reserve(1024);
  }

  asio::awaitable<void> run() {
    asio::co_spawn(timer_.get_executor(), watch(this->shared_from_this()), asio::detached);
    try {
      co_await serve();
    } catch (...) {
      // A handler or body source that throws ends its connection, nothing more.
    }
    stopped_ = true;
    timer_.cancel();
    if (upgrade_) upgrade_->fail("connection closed before the upgrade");
    if (!handed_over_) stream_.close();
  }

  void shutdown() {
    if (draining_) return;
    draining_ = true;
    if (phase_ == Phase::Head && responses_ > 0) {
      closing_ = true;
      stream_.cancel();
    }
  }

  std::uint64_t requests() const noexcept { return requests_; }

  // BodyReader.
  asio::awaitable<Expected<std::string_view, BodyError>> read() override;
  std::optional<std::uint64_t> declared_length() const noexcept override {
    if (framing_ == BodyFraming::Chunked) return std::nullopt;
    return declared_;
  }
  bool at_end() const noexcept override { return body_done_; }
  std::uint64_t bytes_read() const noexcept override { return body_bytes_; }

 private:
  enum class Phase : std::uint8_t { Head, Handling, Writing, Closing };

  static asio::awaitable<void> watch(std::shared_ptr<Http1State> self);
  asio::awaitable<void> serve();
  asio::awaitable<bool> exchange();
  asio::awaitable<void> refuse();
  asio::awaitable<bool> write_response(const ResponsePlan& plan, Version version, bool keep);
  asio::awaitable<bool> write_stream(const ResponsePlan& plan);
  asio::awaitable<bool> write_all(std::span<const asio::const_buffer> buffers);
  asio::awaitable<bool> discard_body();
  asio::awaitable<void> linger_close();
  void hand_over();
  void reallocate(std::size_t capacity);
  void compact();

  // Read deadlines, enforced by the watchdog, which cancels the pending read.
  void arm(std::chrono::milliseconds timeout) {
    timed_out_ = false;
    if (timeout <= 0ms) {
      timing_ = false;
      return;
    }
    deadline_ = Clock::now() + timeout;
    timing_ = true;
    if (deadline_ < timer_expiry_) timer_.cancel();  // wake the watchdog to re-arm earlier
  }
  void disarm() noexcept { timing_ = false; }

  S stream_;
  Handler& handler_;
  const asio::ip::tcp::endpoint peer_;
  const Http1Options options_;

  asio::steady_timer timer_;
  Clock::time_point deadline_{};
  Clock::time_point timer_expiry_ = Clock::time_point::max();
  bool timing_ = false;
  bool timed_out_ = false;
  bool stopped_ = false;

  Phase phase_ = Phase::Head;
  bool draining_ = false;
  bool closing_ = false;
  bool handed_over_ = false;
  std::uint64_t requests_ = 0;
  std::uint64_t responses_ = 0;

  // The read buffer holds [head | body bytes | bytes of later requests] from 0 to end_.
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_;
  std::size_t end_ = 0;
  RequestHeadParser parser_;

  // The current request's body.
  std::size_t head_len_ = 0;
  std::size_t body_pos_ = 0;  // first buffered byte not yet consumed by the body
  BodyFraming framing_ = BodyFraming::None;
  std::uint64_t declared_ = 0;
  std::uint64_t remaining_ = 0;  // Content-Length bytes still due
  ChunkedDecoder chunked_{ChunkedDecoder::Mode::Strict};
  std::uint64_t body_bytes_ = 0;
  bool body_done_ = true;
  bool body_failed_ = false;
  bool expect_continue_ = false;
  bool continue_settled_ = false;

  Response response_;
  std::shared_ptr<UpgradeHandle> upgrade_;
  std::string out_;  // the response head, reused
};

template <class S>
asio::awaitable<void> Http1State<S>::watch(std::shared_ptr<Http1State> self) {
  // Sleep until the armed deadline, or for one period when none is armed. The header and
  // body deadlines are at least one period away when armed, so the hot path never touches
  // the timer; an earlier deadline (the lingering close) wakes the watchdog through the
  // timer's cancellation in arm().
  auto period = std::chrono::milliseconds(3'600'000);
  for (auto t : {self->options_.header_timeout, self->options_.body_read_timeout})
    if (t > 0ms) period = std::min(period, t);
  while (!self->stopped_) {
    self->timer_expiry_ = self->timing_ ? self->deadline_ : Clock::now() + period;
    self->timer_.expires_at(self->timer_expiry_);
    co_await self->timer_.async_wait(as_result);
    if (self->stopped_) break;
    if (self->timing_ && Clock::now() >= self->deadline_) {
      self->timing_ = false;
      self->timed_out_ = true;
      self->stream_.cancel();
    }
  }
}

template <class S>
asio::awaitable<void> Http1State<S>::serve() {
  using Status = RequestHeadParser::Status;
  for (;;) {
    phase_ = Phase::Head;
    if (draining_ && responses_ > 0) co_return;
    parser_.reset();
    arm(options_.header_timeout);
    Status status = Status::Incomplete;
    for (;;) {
      status = parser_.parse(std::string_view(buffer_.get(), end_));
      if (status != Status::Incomplete) break;
      // The parser refuses a head once it reaches the limit, so a full buffer is below it.
      if (end_ == capacity_) {
        if (capacity_ >= READ_BUFFER_MAX_BYTES) co_return;
        reallocate(std::min(capacity_ * 2, READ_BUFFER_MAX_BYTES));
      }
      if (end_ == 0 && responses_ > 0) {
        // A keep-alive client sends its next request only once it has our answer, so a read
        // tried at once almost always finds nothing and costs a wasted system call. Letting
        // the loop serve the other ready connections first gives the request time to arrive.
        co_await asio::post(stream_.get_executor(), asio::use_awaitable);
      }
      auto [ec, n] =
          co_await stream_.read_some(asio::buffer(buffer_.get() + end_, capacity_ - end_));
      if (ec || n == 0 || closing_) {
        disarm();
        co_return;  // closed, failed, timed out or drained: no answer
      }
      end_ += n;
    }
    disarm();
    if (status == Status::Error) {
      phase_ = Phase::Closing;
      co_await refuse();
      co_return;
    }
    const bool keep = co_await exchange();
    if (!keep) co_return;
  }
}

template <class S>
asio::awaitable<bool> Http1State<S>::exchange() {
  const RequestHead& head = parser_.head();
  head_len_ = head.length;
  body_pos_ = head_len_;
  framing_ = head.framing;
  declared_ = head.content_length;
  remaining_ = head.framing == BodyFraming::Length ? head.content_length : 0;
  chunked_.reset();
  body_bytes_ = 0;
  body_done_ = framing_ == BodyFraming::None;
  body_failed_ = false;
  expect_continue_ = head.expect_continue && !body_done_;
  continue_settled_ = false;
  if (!body_done_ && capacity_ - head_len_ < BODY_READ_ROOM_BYTES)
    reallocate(head_len_ + BODY_READ_ROOM_BYTES);  // moves the head's views along

  if (head.upgrade) {
    upgrade_ = std::make_shared<UpgradeHandle>(stream_.get_executor());
  } else {
    upgrade_.reset();
  }
  response_.reset();
  phase_ = Phase::Handling;
  ++requests_;
  {
    Request request{head, *this, peer_, upgrade_};
    co_await handler_.serve(request, response_);
  }
  phase_ = Phase::Writing;

  bool keep = options_.keep_alive && head.keep_alive && !draining_;
  if (const auto c = response_.headers.get("connection"); c && has_connection_option(*c, "close"))
    keep = false;
  const bool switching = response_.status == 101 && upgrade_ != nullptr;
  // After any other 1xx the client waits on for the final answer, and would take the
  // answer to its next request for it: an interim status as the answer ends the connection.
  if (response_.status < 200) keep = false;
  if (keep && !body_done_) {
    // A client still waiting for "100 Continue" may send its body later or never: the
    // connection cannot tell the two apart, so it ends. A long unread remainder is not worth
    // reading just to keep the connection.
    const std::uint64_t buffered = end_ - body_pos_;
    if ((expect_continue_ && !continue_settled_) || body_failed_ ||
        (framing_ == BodyFraming::Length && remaining_ > buffered &&
         remaining_ - buffered > MAX_DISCARD_BODY_BYTES))
      keep = false;
  }
  const ResponsePlan plan = plan_response(response_, head.version, head.is_head);
  if (plan.framing == ResponsePlan::Framing::UntilClose) keep = false;

  const bool written = co_await write_response(plan, head.version, keep);
  ++responses_;
  response_.body.template emplace<EmptyBody>();  // release files and sources now
  if (!written) co_return false;
  if (switching) {
    hand_over();
    co_return false;
  }
  if (upgrade_) {
    upgrade_->fail("connection was not upgraded");
    upgrade_.reset();
  }
  if (!keep) {
    if (!body_done_) co_await linger_close();
    co_return false;
  }
  if (!body_done_) {
    const bool drained = co_await discard_body();
    if (!drained) co_return false;
  }
  compact();
  co_return true;
}

template <class S>
asio::awaitable<Expected<std::string_view, BodyError>> Http1State<S>::read() {
  using Kind = BodyError::Kind;
  if (body_failed_) co_return std::unexpected(BodyError(Kind::Io, "request body already failed"));
  if (expect_continue_ && !continue_settled_ && body_pos_ < end_) {
    continue_settled_ = true;  // the client sent its body without waiting
  }
  for (;;) {
    if (body_done_) co_return std::string_view{};
    if (body_pos_ < end_) {
      const std::string_view available(buffer_.get() + body_pos_, end_ - body_pos_);
      if (framing_ == BodyFraming::Length) {
        const auto take =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, available.size()));
        remaining_ -= take;
        body_pos_ += take;
        body_bytes_ += take;
        body_done_ = remaining_ == 0;
        co_return available.substr(0, take);
      }
      auto step = chunked_.decode(available);
      if (!step) {
        body_failed_ = true;
        co_return std::unexpected(BodyError(Kind::Malformed, std::string(step.error().message())));
      }
      body_pos_ += step->consumed;
      body_done_ = step->done;
      if (!step->data.empty()) {
        body_bytes_ += step->data.size();
        co_return step->data;
      }
      continue;
    }
    // Every buffered byte is consumed: read the next ones into the room after the head.
    end_ = body_pos_ = head_len_;
    if (expect_continue_ && !continue_settled_) {
      continue_settled_ = true;
      static constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
      const asio::const_buffer line(CONTINUE.data(), CONTINUE.size());
      auto [wec, wn] = co_await stream_.write(std::span<const asio::const_buffer>(&line, 1));
      if (wec) {
        body_failed_ = true;
        co_return std::unexpected(BodyError(Kind::Io, wec.message()));
      }
    }
    arm(options_.body_read_timeout);
    auto [ec, n] =
        co_await stream_.read_some(asio::buffer(buffer_.get() + head_len_, capacity_ - head_len_));
    disarm();
    if (ec || n == 0) {
      body_failed_ = true;
      if (timed_out_) co_return std::unexpected(BodyError(Kind::TimedOut, "client body timed out"));
      if (n == 0 && !ec)
        co_return std::unexpected(
            BodyError(Kind::Closed, "client closed the connection before the body's end"));
      co_return std::unexpected(BodyError(Kind::Io, ec.message()));
    }
    end_ += n;
  }
}

template <class S>
asio::awaitable<bool> Http1State<S>::write_all(std::span<const asio::const_buffer> buffers) {
  auto [ec, n] = co_await stream_.write(buffers);
  co_return !ec;
}

template <class S>
asio::awaitable<bool> Http1State<S>::write_response(const ResponsePlan& plan, Version version,
                                                    bool keep) {
  // From here on an interim "100 Continue" would land inside this response.
  continue_settled_ = true;
  out_.clear();
  write_response_head(out_, response_, plan, version, keep, http_date_now());
  const asio::const_buffer head_buffer(out_.data(), out_.size());
  std::array<asio::const_buffer, 2> buffers{head_buffer, {}};
  std::size_t count = 1;
  switch (response_.body.index()) {
    case 1: {  // BufferBody: head and body in one gather write
      const std::string_view bytes = std::get<BufferBody>(response_.body).bytes();
      if (plan.send_body && !bytes.empty()) buffers[count++] = asio::buffer(bytes);
      break;
    }
    case 2:  // StreamBody
      if (plan.send_body) {
        const bool ok = co_await write_stream(plan);
        co_return ok;
      }
      break;
    case 3: {  // FileBody
      FileBody& file = std::get<FileBody>(response_.body);
      if (plan.send_body && file.length > 0) {
        const bool head_ok = co_await write_all(std::span(buffers.data(), 1));
        if (!head_ok) co_return false;
        auto [ec, n] = co_await stream_.send_file(file.file.get(), file.offset, file.length);
        co_return !ec;
      }
      break;
    }
    default:
      break;
  }
  const bool ok = co_await write_all(std::span(buffers.data(), count));
  co_return ok;
}

template <class S>
asio::awaitable<bool> Http1State<S>::write_stream(const ResponsePlan& plan) {
  StreamBody& body = std::get<StreamBody>(response_.body);
  const bool chunked = plan.framing == ResponsePlan::Framing::Chunked;
  bool head_pending = true;
  std::uint64_t total = 0;
  char size_line[24];
  static constexpr std::string_view CRLF = "\r\n";
  static constexpr std::string_view LAST_CHUNK = "0\r\n\r\n";
  for (;;) {
    auto piece = co_await body.source->next();
    if (!piece) co_return false;  // the body failed: abandon the response
    const std::string_view data = *piece;
    if (data.empty()) break;
    total += data.size();
    if (plan.framing == ResponsePlan::Framing::Length && total > plan.length) co_return false;
    std::array<asio::const_buffer, 4> buffers;
    std::size_t count = 0;
    if (head_pending) buffers[count++] = asio::buffer(out_);
    if (chunked) {
      const int len = std::snprintf(size_line, sizeof size_line, "%zx\r\n", data.size());
      buffers[count++] = asio::buffer(size_line, static_cast<std::size_t>(len));
    }
    buffers[count++] = asio::buffer(data);
    if (chunked) buffers[count++] = asio::buffer(CRLF);
    const bool ok = co_await write_all(std::span(buffers.data(), count));
    if (!ok) co_return false;
    head_pending = false;
  }
  if (plan.framing == ResponsePlan::Framing::Length && total != plan.length) co_return false;
  std::array<asio::const_buffer, 2> buffers;
  std::size_t count = 0;
  if (head_pending) buffers[count++] = asio::buffer(out_);
  if (chunked) buffers[count++] = asio::buffer(LAST_CHUNK);
  if (count == 0) co_return true;
  const bool ok = co_await write_all(std::span(buffers.data(), count));
  co_return ok;
}

template <class S>
asio::awaitable<void> Http1State<S>::refuse() {
  const std::uint16_t status = parser_.error().status();
  if (status == 0) co_return;  // an HTTP/2 preface: closed without an answer
  response_.reset();
  response_.status = status;
  handler_.refused(status, response_);
  const ResponsePlan plan = plan_response(response_, Version::Http11, false);
  const bool written = co_await write_response(plan, Version::Http11, false);
  if (written) co_await linger_close();
}

template <class S>
asio::awaitable<bool> Http1State<S>::discard_body() {
  std::uint64_t discarded = 0;
  while (!body_done_) {
    auto piece = co_await read();
    if (!piece) co_return false;
    discarded += piece->size();
    if (discarded > MAX_DISCARD_BODY_BYTES) co_return false;
  }
  co_return true;
}

template <class S>
asio::awaitable<void> Http1State<S>::linger_close() {
  // Closing with unread bytes in the socket would reset the connection and could destroy
  // the answer before the client reads it: stop sending, then read briefly and discard.
  phase_ = Phase::Closing;
  stream_.shutdown_send();
  arm(LINGER_CLOSE_MS);
  std::size_t total = 0;
  while (total < LINGER_CLOSE_MAX_BYTES) {
    auto [ec, n] = co_await stream_.read_some(asio::buffer(buffer_.get(), capacity_));
    if (ec || n == 0) break;
    total += n;
  }
  disarm();
}

template <class S>
void Http1State<S>::hand_over() {
  std::string leftover(buffer_.get() + body_pos_, end_ - body_pos_);
  handed_over_ = true;
  auto handle = std::move(upgrade_);
  handle->complete(Upgraded{AnyStream(std::move(stream_)), std::move(leftover)});
}

template <class S>
void Http1State<S>::reallocate(std::size_t capacity) {
  auto fresh = std::make_unique_for_overwrite<char[]>(capacity);
  std::memcpy(fresh.get(), buffer_.get(), end_);
  parser_.relocate(buffer_.get(), fresh.get());
  buffer_ = std::move(fresh);
  capacity_ = capacity;
}

template <class S>
void Http1State<S>::compact() {
  // Bytes of the next requests move to the front; a buffer grown for one large head goes
  // back to its first size when what is left fits.
  const std::size_t left = end_ - body_pos_;
  if (capacity_ > READ_BUFFER_INITIAL_BYTES && left <= READ_BUFFER_INITIAL_BYTES) {
    auto fresh = std::make_unique_for_overwrite<char[]>(READ_BUFFER_INITIAL_BYTES);
    std::memcpy(fresh.get(), buffer_.get() + body_pos_, left);
    buffer_ = std::move(fresh);
    capacity_ = READ_BUFFER_INITIAL_BYTES;
  } else if (left > 0 && body_pos_ > 0) {
    std::memmove(buffer_.get(), buffer_.get() + body_pos_, left);
  }
  end_ = left;
  body_pos_ = head_len_ = 0;
}

}  // namespace detail

template <ByteStream Stream>
Http1Connection<Stream>::Http1Connection(Stream stream, Handler& handler,
                                         asio::ip::tcp::endpoint peer, Http1Options options)
    : state_(std::make_shared<detail::Http1State<Stream>>(std::move(stream), handler, peer,
                                                          options)) {}

template <ByteStream Stream>
Http1Connection<Stream>::~Http1Connection() = default;

template <ByteStream Stream>
asio::awaitable<void> Http1Connection<Stream>::run() {
  auto state = state_;
  co_await state->run();
}

template <ByteStream Stream>
void Http1Connection<Stream>::shutdown() {
  state_->shutdown();
}

template <ByteStream Stream>
std::uint64_t Http1Connection<Stream>::requests() const noexcept {
  return state_->requests();
}

template class Http1Connection<TcpStream>;
template class Http1Connection<AnyStream>;

}  // namespace kiv::http
