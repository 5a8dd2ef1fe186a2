#pragma once

// Writes a connection's answers: heads, in-memory bodies, streamed bodies (chunked or of a
// declared length) and file regions, and the interim "100 Continue".
//
// Answers to pipelined requests whose heads are already buffered are gathered: a head and a
// small in-memory body are left in the workspace's pending output, to go out with the next
// answers in one write. Whoever is about to wait for input calls flush() first, and the
// connection posts flush_without_waiting() so that gathered answers do not sit behind a
// handler that takes its time. Every other write takes the pending output along as the
// first buffer of its gather write, so bytes leave in order.
//
// Lifecycle: part of a connection, used on its thread; bound to the connection's workspace
// while it has one (nothing is pending without one).

#include <array>
#include <cstdio>
#include <span>
#include <string_view>

#include "kiv/http/date.hpp"
#include "kiv/http/message.hpp"
#include "kiv/http/response_writer.hpp"
#include "kiv/http/stream.hpp"
#include "workspace.hpp"

namespace kiv::http {

template <ByteStream S>
class ResponseSender {
 public:
  explicit ResponseSender(S& stream) noexcept : stream_(stream) {}

  void bind(Workspace* workspace) noexcept { ws_ = workspace; }
  bool has_pending() const noexcept { return ws_ != nullptr && ws_->out.size() > ws_->out_sent; }
  // A write has failed: the connection cannot go on.
  bool failed() const noexcept { return failed_; }

  // Writes the answer `response`, framed by `plan`. With `gather`, an answer that fits the
  // gathering limits stays pending. false: the connection cannot go on (a write failed, or
  // the body failed or did not match its declared length, leaving the answer cut short).
  Task<bool> send(Response& response, const ResponsePlan& plan, Version version, bool keep_alive,
                  bool gather);
  // What `try_send` did.
  enum class Now : std::uint8_t {
    Sent,      // the answer went out whole, or waits gathered as `send` would leave it
    Pending,   // part of it is pending: `flush` sends the rest
    Failed,    // a write failed: the connection cannot go on
    NotTried,  // a streamed or file body: nothing was done, `send` sends it
  };
  // `send` without waiting, for an answer whose body is in memory (or absent): the head and the
  // body in one write when the socket takes them; what it does not take becomes pending.
  Now try_send(Response& response, const ResponsePlan& plan, Version version, bool keep_alive,
               bool gather);
  Task<bool> send_continue();
  Task<bool> flush();
  // One attempt to write the pending output without waiting; what is not taken stays.
  void flush_without_waiting() noexcept;

 private:
  std::string_view pending() const noexcept {
    return std::string_view(ws_->out).substr(ws_->out_sent);
  }
  // Writes the pending output followed by `more`; the pending output is gone afterwards.
  Task<bool> write_with(std::span<const asio::const_buffer> more);
  Task<bool> write_stream(StreamBody& body, const ResponsePlan& plan);

  S& stream_;
  Workspace* ws_ = nullptr;
  bool writing_ = false;  // a write is in progress: an early flush must not interleave
  bool failed_ = false;
};

template <ByteStream S>
Task<bool> ResponseSender<S>::send(Response& response, const ResponsePlan& plan, Version version,
                                   bool keep_alive, bool gather) {
  if (failed_) co_return false;
  std::string& out = ws_->out;
  write_response_head(out, response.status, response.headers, plan, version, keep_alive,
                      http_date_now());
  if (plan.send_body) {
    switch (response.body.index()) {
      case 1: {  // BufferBody
        const std::string_view bytes = std::get<BufferBody>(response.body).bytes();
        if (bytes.empty()) break;
        if (gather && bytes.size() <= MAX_GATHERED_BODY_BYTES &&
            pending().size() + bytes.size() <= MAX_GATHERED_BYTES) {
          out.append(bytes);
          co_return true;
        }
        const asio::const_buffer body(bytes.data(), bytes.size());
        const bool ok = co_await write_with(std::span(&body, 1));
        co_return ok;
      }
      case 2: {  // StreamBody
        const bool ok = co_await write_stream(std::get<StreamBody>(response.body), plan);
        co_return ok;
      }
      case 3: {  // FileBody
        FileBody& file = std::get<FileBody>(response.body);
        if (file.length == 0) break;
        const std::string_view head = pending();
        const asio::const_buffer prefix(head.data(), head.size());
        writing_ = true;
        auto [ec, n] = co_await stream_.send_file(std::span(&prefix, 1), file.fd(),
                                                  file.offset, file.length);
        writing_ = false;
        ws_->out.clear();
        ws_->out_sent = 0;
        if (ec) failed_ = true;
        co_return !ec;
      }
      default:
        break;
    }
  }
  if (gather && pending().size() <= MAX_GATHERED_BYTES) co_return true;
  const bool ok = co_await flush();
  co_return ok;
}

template <ByteStream S>
typename ResponseSender<S>::Now ResponseSender<S>::try_send(Response& response,
                                                            const ResponsePlan& plan,
                                                            Version version, bool keep_alive,
                                                            bool gather) {
  const std::size_t kind = response.body.index();
  if (kind != 0 && kind != 1) return Now::NotTried;  // streamed and file bodies wait
  if (failed_) return Now::Failed;
  std::string& out = ws_->out;
  write_response_head(out, response.status, response.headers, plan, version, keep_alive,
                      http_date_now());
  std::string_view bytes;
  if (plan.send_body && kind == 1) bytes = std::get<BufferBody>(response.body).bytes();
  if (gather && pending().size() + bytes.size() <= MAX_GATHERED_BYTES &&
      bytes.size() <= MAX_GATHERED_BODY_BYTES) {
    out.append(bytes);
    return Now::Sent;
  }
  const std::string_view head = pending();
  const std::array<asio::const_buffer, 2> buffers = {asio::const_buffer(head.data(), head.size()),
                                                     asio::const_buffer(bytes.data(), bytes.size())};
  auto [ec, n] = stream_.try_write(std::span<const asio::const_buffer>(buffers));
  if (ec && !would_block(ec)) {
    failed_ = true;
    return Now::Failed;
  }
  if (n == head.size() + bytes.size()) {
    out.clear();
    ws_->out_sent = 0;
    return Now::Sent;
  }
  // What the socket did not take waits in the pending output, in order, for `flush`.
  if (n < head.size()) {
    ws_->out_sent += n;
    out.append(bytes);
  } else {
    out.assign(bytes.substr(n - head.size()));
    ws_->out_sent = 0;
  }
  return Now::Pending;
}

template <ByteStream S>
Task<bool> ResponseSender<S>::send_continue() {
  if (failed_) co_return false;
  ws_->out.append("HTTP/1.1 100 Continue\r\n\r\n");
  const bool ok = co_await flush();
  co_return ok;
}

template <ByteStream S>
Task<bool> ResponseSender<S>::flush() {
  if (failed_) co_return false;
  if (!has_pending()) co_return true;
  const bool ok = co_await write_with({});
  co_return ok;
}

template <ByteStream S>
void ResponseSender<S>::flush_without_waiting() noexcept {
  if (writing_ || failed_ || !has_pending()) return;
  const std::string_view bytes = pending();
  const asio::const_buffer buffer(bytes.data(), bytes.size());
  auto [ec, n] = stream_.try_write(std::span(&buffer, 1));
  ws_->out_sent += n;
  if (ws_->out_sent == ws_->out.size()) {
    ws_->out.clear();
    ws_->out_sent = 0;
  }
  if (ec && !would_block(ec)) failed_ = true;
}

template <ByteStream S>
Task<bool> ResponseSender<S>::write_with(std::span<const asio::const_buffer> more) {
  std::array<asio::const_buffer, 5> buffers;
  std::size_t count = 0;
  const std::string_view head = pending();
  if (!head.empty()) buffers[count++] = asio::const_buffer(head.data(), head.size());
  for (const auto& b : more) buffers[count++] = b;
  writing_ = true;
  auto [ec, n] = co_await stream_.write(std::span<const asio::const_buffer>(buffers.data(), count));
  writing_ = false;
  ws_->out.clear();
  ws_->out_sent = 0;
  if (ec) failed_ = true;
  co_return !ec;
}

template <ByteStream S>
Task<bool> ResponseSender<S>::write_stream(StreamBody& body, const ResponsePlan& plan) {
  const bool chunked = plan.framing == ResponsePlan::Framing::Chunked;
  std::uint64_t total = 0;
  char size_line[24];
  static constexpr std::string_view CRLF = "\r\n";
  static constexpr std::string_view LAST_CHUNK = "0\r\n\r\n";
  for (;;) {
    auto piece = co_await body.source->next();
    if (!piece) co_return false;  // the body failed: the answer is abandoned
    const std::string_view data = *piece;
    if (data.empty()) break;
    total += data.size();
    if (plan.framing == ResponsePlan::Framing::Length && total > plan.length) co_return false;
    std::array<asio::const_buffer, 3> buffers;
    std::size_t count = 0;
    if (chunked) {
      const int len = std::snprintf(size_line, sizeof size_line, "%zx\r\n", data.size());
      buffers[count++] = asio::buffer(size_line, static_cast<std::size_t>(len));
    }
    buffers[count++] = asio::buffer(data);
    if (chunked) buffers[count++] = asio::buffer(CRLF);
    const bool ok = co_await write_with(std::span<const asio::const_buffer>(buffers.data(), count));
    if (!ok) co_return false;
  }
  if (plan.framing == ResponsePlan::Framing::Length && total != plan.length) co_return false;
  if (chunked) {
    const asio::const_buffer last = asio::buffer(LAST_CHUNK);
    const bool ok = co_await write_with(std::span(&last, 1));
    co_return ok;
  }
  const bool ok = co_await flush();
  co_return ok;
}

}  // namespace kiv::http
