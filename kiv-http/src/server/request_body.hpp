#pragma once

// Reads the body of the current request on demand, for the handler (BodyReader) and for the
// connection, which drops what the handler left unread when it keeps the connection.
//
// Body bytes come first from what the read buffer already holds after the head, then from
// reads into the buffer after the head, up to BODY_READ_BYTES at a time (the connection
// makes the room before the handler runs, since growing the buffer later would move the
// head under the handler's views). Bytes read past the end of the body stay in the buffer
// for the next request. Before any wait the pending output goes out, and a request that
// asked for "100 Continue" gets it there, unless its answer has already started.
//
// Lifecycle: part of a connection, used on its thread; begin() starts each request.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "kiv/http/chunked.hpp"
#include "kiv/http/deadline.hpp"
#include "kiv/http/message.hpp"
#include "kiv/http/stream.hpp"
#include "response_sender.hpp"
#include "workspace.hpp"

namespace kiv::http {

template <ByteStream S>
class RequestBody final : public BodyReader {
 public:
  RequestBody(S& stream, Deadline& deadline, ResponseSender<S>& sender,
              std::unique_ptr<Workspace>& workspace, std::chrono::milliseconds read_timeout)
      : stream_(stream),
        deadline_(deadline),
        sender_(sender),
        ws_(workspace),
        read_timeout_(read_timeout) {}

  // A new request, whose head ends at `head.length` in the read buffer.
  void begin(const RequestHead& head) noexcept;

  // BodyReader.
  Task<Expected<std::string_view, BodyError>> read() override;
  std::optional<std::uint64_t> declared_length() const noexcept override {
    if (framing_ == BodyFraming::Chunked) return std::nullopt;
    return declared_;
  }
  bool at_end() const noexcept override { return done_; }
  std::uint64_t bytes_read() const noexcept override { return data_bytes_; }

  // The connection's side.
  BodyFraming framing() const noexcept { return framing_; }
  bool failed() const noexcept { return failure_.has_value(); }
  // The body could not be read because the client went away or the stream failed.
  bool lost() const noexcept {
    return failure_ == BodyError::Kind::Closed || failure_ == BodyError::Kind::Io;
  }
  bool continue_pending() const noexcept { return expect_continue_ && !continue_settled_; }
  // The answer has started: a "100 Continue" now would land inside it.
  void answer_started() noexcept { continue_settled_ = true; }
  // Of a Length body: the bytes not received yet.
  std::uint64_t unbuffered_bytes() const noexcept;
  // The read-buffer size at which body reads find BODY_READ_BYTES of room (or what is due).
  std::size_t wanted_capacity() const noexcept;
  // The offset in the read buffer of the first byte after what the body consumed.
  std::size_t consumed_end() const noexcept { return body_pos_; }
  // Reads and drops the rest of the body; false when that fails or when it would take more
  // than `limit` bytes of the stream (framing included).
  Task<bool> discard(std::uint64_t limit);

 private:
  Expected<std::string_view, BodyError> fail(BodyError::Kind kind, std::string text) {
    failure_ = kind;
    return std::unexpected(BodyError(kind, std::move(text)));
  }

  S& stream_;
  Deadline& deadline_;
  ResponseSender<S>& sender_;
  std::unique_ptr<Workspace>& ws_;
  const std::chrono::milliseconds read_timeout_;

  std::size_t head_len_ = 0;
  std::size_t body_pos_ = 0;  // first buffered byte not yet consumed by the body
  BodyFraming framing_ = BodyFraming::None;
  std::uint64_t declared_ = 0;
  std::uint64_t remaining_ = 0;  // Content-Length bytes still due
  ChunkedDecoder chunked_{ChunkedDecoder::Mode::Strict};
  std::uint64_t data_bytes_ = 0;
  std::uint64_t wire_bytes_ = 0;  // bytes of the stream consumed, framing included
  bool done_ = true;
  std::optional<BodyError::Kind> failure_;
  bool expect_continue_ = false;
  bool continue_settled_ = false;
};

template <ByteStream S>
void RequestBody<S>::begin(const RequestHead& head) noexcept {
  head_len_ = head.length;
  body_pos_ = head.length;
  framing_ = head.framing;
  declared_ = head.content_length;
  remaining_ = framing_ == BodyFraming::Length ? head.content_length : 0;
  chunked_.reset();
  data_bytes_ = 0;
  wire_bytes_ = 0;
  done_ = framing_ == BodyFraming::None;
  failure_.reset();
  expect_continue_ = head.expect_continue && !done_;
  continue_settled_ = false;
}

template <ByteStream S>
std::uint64_t RequestBody<S>::unbuffered_bytes() const noexcept {
  if (framing_ != BodyFraming::Length) return 0;
  const std::uint64_t buffered = ws_->buffer.size() - body_pos_;
  return remaining_ > buffered ? remaining_ - buffered : 0;
}

template <ByteStream S>
std::size_t RequestBody<S>::wanted_capacity() const noexcept {
  std::uint64_t due = 0;
  if (framing_ == BodyFraming::Chunked) {
    due = BODY_READ_BYTES;
  } else if (framing_ == BodyFraming::Length) {
    due = std::min<std::uint64_t>(unbuffered_bytes(), BODY_READ_BYTES);
  }
  if (due == 0) return 0;
  return head_len_ + static_cast<std::size_t>(due);
}

template <ByteStream S>
Task<Expected<std::string_view, BodyError>> RequestBody<S>::read() {
  using Kind = BodyError::Kind;
  if (failure_) co_return std::unexpected(BodyError(*failure_, "request body already failed"));
  ReadBuffer& buffer = ws_->buffer;
  if (continue_pending() && body_pos_ < buffer.size()) {
    continue_settled_ = true;  // the client sent its body without waiting
  }
  for (;;) {
    if (done_) co_return std::string_view{};
    if (body_pos_ < buffer.size()) {
      const std::string_view available = buffer.view(body_pos_);
      if (framing_ == BodyFraming::Length) {
        const auto take =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, available.size()));
        remaining_ -= take;
        body_pos_ += take;
        data_bytes_ += take;
        wire_bytes_ += take;
        done_ = remaining_ == 0;
        co_return available.substr(0, take);
      }
      auto step = chunked_.decode(available);
      if (!step) co_return fail(Kind::Malformed, std::string(step.error().message()));
      body_pos_ += step->consumed;
      wire_bytes_ += step->consumed;
      done_ = step->done;
      if (!step->data.empty()) {
        data_bytes_ += step->data.size();
        co_return step->data;
      }
      continue;
    }
    // Every buffered byte is used: the next ones go to the room after the head. Answers
    // waiting to be written go out first; a client may wait for them before it sends more.
    buffer.truncate(head_len_);
    body_pos_ = head_len_;
    const bool flushed = co_await sender_.flush();
    if (!flushed) co_return fail(Kind::Io, "the connection failed");
    if (continue_pending()) {
      continue_settled_ = true;
      const bool sent = co_await sender_.send_continue();
      if (!sent) co_return fail(Kind::Io, "the connection failed");
    }
    std::size_t room = buffer.room();
    if (framing_ == BodyFraming::Length)
      room = static_cast<std::size_t>(std::min<std::uint64_t>(room, remaining_));
    deadline_.arm_read(read_timeout_);
    auto [ec, n] = co_await stream_.read_some(asio::buffer(buffer.space(), room));
    deadline_.disarm_read();
    if (ec || n == 0) {
      if (deadline_.read_expired()) co_return fail(Kind::TimedOut, "client body timed out");
      if (n == 0 && (!ec || ec == asio::error::eof))
        co_return fail(Kind::Closed, "client closed the connection before the body's end");
      co_return fail(Kind::Io, ec.message());
    }
    buffer.commit(n);
  }
}

template <ByteStream S>
Task<bool> RequestBody<S>::discard(std::uint64_t limit) {
  const std::uint64_t start = wire_bytes_;
  while (!done_) {
    auto piece = co_await read();
    if (!piece) co_return false;
    if (!done_ && wire_bytes_ - start > limit) co_return false;
  }
  co_return true;
}

}  // namespace kiv::http
