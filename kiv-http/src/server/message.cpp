/*
 * Builds the kinds of response body, tells their size, checks that a response can be sent, and
 * passes the outcome of a connection upgrade to a waiting task. A response can also hand its
 * body's string storage on to a later body through release_body and then take_buffer.
 */
#include "kiv/http/message.hpp"

namespace kiv::http {

Body full(std::string bytes) {
  BufferBody b;
  b.owned = std::move(bytes);
  b.uses_owned = true;
  return b;
}

Body borrowed(std::string_view bytes, std::shared_ptr<const void> keep) {
  BufferBody b;
  b.borrowed = bytes;
  b.keep = std::move(keep);
  return b;
}

Body borrowed(std::string_view bytes, FileLease lent) {
  BufferBody b;
  b.borrowed = bytes;
  b.lent = std::move(lent);
  return b;
}

Body streaming(std::unique_ptr<ChunkSource> source, std::optional<std::uint64_t> length) {
  return StreamBody{std::move(source), length};
}

Body file_region(UniqueFd file, std::uint64_t offset, std::uint64_t length) {
  return FileBody{std::move(file), offset, length, FileLease()};
}

Body file_region(FileLease file, std::uint64_t offset, std::uint64_t length) {
  return FileBody{UniqueFd(), offset, length, std::move(file)};
}

std::optional<std::uint64_t> body_size(const Body& body) noexcept {
  // The cases follow the order of the variant's alternatives, so reordering those means changing
  // this too. A valueless variant matches none and gives no size.
  switch (body.index()) {
    case 0:
      return 0;
    case 1:
      return std::get<BufferBody>(body).bytes().size();
    case 2:
      return std::get<StreamBody>(body).length;
    case 3:
      return std::get<FileBody>(body).length;
  }
  return std::nullopt;
}

void Response::release_body() noexcept {
  if (auto* buffer = std::get_if<BufferBody>(&body); buffer != nullptr && buffer->uses_owned) {
    std::string& owned = buffer->owned;
    // Keeps the larger storage within the limit; the smaller string, swapped into the body, is
    // freed when the body is emptied below.
    if (owned.capacity() <= MAX_SPARE_BODY_BYTES && owned.capacity() > spare_body_.capacity()) {
      spare_body_.swap(owned);
    }
  }
  body.emplace<EmptyBody>();
}

std::string Response::take_buffer() noexcept {
  std::string buffer;
  buffer.swap(spare_body_);
  // The bytes of the earlier answer never reach the next one.
  buffer.clear();
  return buffer;
}

bool Response::sendable() const noexcept {
  if (status < 100 || status > 999) return false;
  if (const auto* s = std::get_if<StreamBody>(&body); s != nullptr && !s->source) return false;
  // A region of length 0 needs no open descriptor.
  if (const auto* f = std::get_if<FileBody>(&body); f != nullptr && f->length > 0 && f->fd() < 0)
    return false;
  return true;
}

UpgradeHandle::UpgradeHandle(Executor executor)
    : signal_(executor, SteadyTimer::time_point::max()) {}

Task<Expected<Upgraded, UpgradeError>> UpgradeHandle::wait() {
  // Cancelling a timer wakes only waits already begun, so after an earlier complete() or fail()
  // this wait would never end.
  if (!settled_) {
    co_await signal_.async_wait(use_task_result);
  }
  if (result_) {
    Upgraded out = std::move(*result_);
    // The connection is given out once; a second wait() gets the error.
    result_.reset();
    co_return out;
  }
  co_return std::unexpected(UpgradeError(failure_ ? failure_ : "connection was not upgraded"));
}

void UpgradeHandle::complete(Upgraded upgraded) {
  // The first outcome stands; a later complete() or fail() is ignored.
  if (settled_) return;
  result_.emplace(std::move(upgraded));
  settled_ = true;
  signal_.cancel();
}

void UpgradeHandle::fail(const char* why) noexcept {
  if (settled_) return;
  // Only the pointer is kept, so the text must outlive the handle, as a literal does. Null gives
  // wait()'s default text.
  failure_ = why;
  settled_ = true;
  signal_.cancel();
}

void Handler::refused(std::uint16_t, Response&) {}

}  // namespace kiv::http
