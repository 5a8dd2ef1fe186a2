/*
 * Stores header fields, builds the kinds of message body, and passes an upgraded connection to
 * whoever waits for it. Header text sits in one shared arena and entries refer to it by offset, so
 * growth of the arena leaves them valid. The upgrade handle settles once, by success or failure,
 * and its timer serves only to wake the waiter.
 */
#include "kiv/http/message.hpp"

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "kiv/common/text.hpp"

namespace kiv::http {

using common::iequals;

// Into an empty arena, "host" and "a" go as name 0+4 and value 4+1; the next name starts at 5.
void Fields::add(std::string_view name, std::string_view value) {
  Entry e{};
  e.name_off = static_cast<std::uint32_t>(arena_.size());
  e.name_len = static_cast<std::uint32_t>(name.size());
  arena_.append(name);
  e.value_off = static_cast<std::uint32_t>(arena_.size());
  e.value_len = static_cast<std::uint32_t>(value.size());
  arena_.append(value);
  entries_.push_back(e);
}

void Fields::set(std::string_view name, std::string_view value) {
  remove(name);
  add(name, value);
}

void Fields::remove(std::string_view name) noexcept {
  // Only the entries go; their text stays in the arena until clear().
  std::erase_if(entries_, [&](const Entry& e) {
    return iequals(std::string_view(arena_).substr(e.name_off, e.name_len), name);
  });
}

// The first match wins, ignoring case. The view points into the arena, so a later add() may
// invalidate it.
std::optional<std::string_view> Fields::get(std::string_view name) const noexcept {
  for (const auto& e : entries_) {
    const std::string_view n(arena_.data() + e.name_off, e.name_len);
    if (iequals(n, name)) return std::string_view(arena_.data() + e.value_off, e.value_len);
  }
  return std::nullopt;
}

HeaderField Fields::at(std::size_t i) const noexcept {
  const Entry& e = entries_[i];
  return {std::string_view(arena_.data() + e.name_off, e.name_len),
          std::string_view(arena_.data() + e.value_off, e.value_len)};
}

void Fields::clear() noexcept {
  arena_.clear();
  entries_.clear();
}

Body full(std::string bytes) {
  BufferBody b;
  b.owned = std::move(bytes);
  b.uses_owned = true;
  return b;
}

// `keep` holds the owner of the bytes for as long as the body lives.
Body borrowed(std::string_view bytes, std::shared_ptr<const void> keep) {
  BufferBody b;
  b.borrowed = bytes;
  b.keep = std::move(keep);
  return b;
}

Body streaming(std::unique_ptr<ChunkSource> source, std::optional<std::uint64_t> length) {
  return StreamBody{std::move(source), length};
}

Body file_region(UniqueFd file, std::uint64_t offset, std::uint64_t length) {
  return FileBody{std::move(file), offset, length};
}

// The cases are the variant's indices; a stream of undeclared length gives nullopt.
std::optional<std::uint64_t> body_size(const Body& body) noexcept {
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

void Response::reset() noexcept {
  status = 200;
  headers.clear();
  body.emplace<EmptyBody>();
}

UpgradeHandle::UpgradeHandle(asio::any_io_executor executor)
    : signal_(std::move(executor), asio::steady_timer::time_point::max()) {}

asio::awaitable<Expected<Upgraded, UpgradeError>> UpgradeHandle::wait() {
  // A cancel wakes only waits already pending, so a handle settled earlier must skip the wait.
  if (!settled_) {
    co_await signal_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
  if (result_) {
    Upgraded out = std::move(*result_);
    // The stream is handed out once; a second wait() gets the error.
    result_.reset();
    co_return out;
  }
  co_return std::unexpected(UpgradeError(failure_ ? failure_ : "connection was not upgraded"));
}

void UpgradeHandle::complete(Upgraded upgraded) {
  if (settled_) return;
  result_.emplace(std::move(upgraded));
  settled_ = true;
  signal_.cancel();
}

void UpgradeHandle::fail(const char* why) noexcept {
  if (settled_) return;
  // Only the pointer is kept, so the text must outlive the handle, as a literal does.
  failure_ = why;
  settled_ = true;
  signal_.cancel();
}

void Handler::refused(std::uint16_t, Response&) {}

}  // namespace kiv::http
