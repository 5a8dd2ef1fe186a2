#pragma once

// The request as the engine sees it: a read-only view that request handling builds for one
// engine pass and that borrows every text from the connection's buffers. Nothing in it owns
// memory, so building one allocates nothing; its owner keeps the viewed texts alive until
// the pass (`handle`) has completed.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <ranges>
#include <string_view>

#include "kiv/common/socket_addr.hpp"
#include "kiv/ir/model.hpp"

namespace kiv::engine::phases {

struct HeaderField {
  std::string_view name;
  std::string_view value;
};

// Any record with a `name` and a `value` readable as text: the protocol engines' own header
// fields, or HeaderField.
template <class Field>
concept HeaderFieldLike = requires(const Field& f) {
  { std::string_view(f.name) }
  noexcept;
  { std::string_view(f.value) }
  noexcept;
};

// The request's header fields in the order received, viewed in the protocol engine's own
// storage without copying (an HTTP/1.1 head and an HTTP/2 stream keep their fields in
// different record types). Names keep the case they arrived in; lookups ignore ASCII case.
// A HeaderMap is as cheap to pass as a span and lives no longer than the fields it views.
class HeaderMap {
 public:
  class Iterator;

  constexpr HeaderMap() noexcept = default;

  // Views `fields`, which must outlive the map.
  template <std::ranges::contiguous_range Range>
  requires std::ranges::sized_range<Range> && HeaderFieldLike<std::ranges::range_value_t<Range>>
  explicit HeaderMap(const Range& fields) noexcept
      : data_(std::ranges::data(fields)),
        size_(std::ranges::size(fields)),
        read_(&read_field<std::ranges::range_value_t<Range>>) {}

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  HeaderField operator[](std::size_t i) const noexcept { return read_(data_, i); }

  // The value of the first field named `name` (ASCII case-insensitive), or nothing.
  std::optional<std::string_view> find(std::string_view name) const noexcept;

  Iterator begin() const noexcept;
  Iterator end() const noexcept;

 private:
  using Reader = HeaderField (*)(const void*, std::size_t) noexcept;

  template <class Field>
  static HeaderField read_field(const void* data, std::size_t i) noexcept {
    const Field& f = static_cast<const Field*>(data)[i];
    return {std::string_view(f.name), std::string_view(f.value)};
  }

  const void* data_ = nullptr;
  std::size_t size_ = 0;
  Reader read_ = nullptr;
};

class HeaderMap::Iterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = HeaderField;
  using difference_type = std::ptrdiff_t;

  Iterator() noexcept = default;
  Iterator(const HeaderMap* map, std::size_t i) noexcept : map_(map), i_(i) {}
  HeaderField operator*() const noexcept { return (*map_)[i_]; }
  Iterator& operator++() noexcept {
    ++i_;
    return *this;
  }
  Iterator operator++(int) noexcept {
    Iterator old = *this;
    ++i_;
    return old;
  }
  friend bool operator==(const Iterator& a, const Iterator& b) noexcept { return a.i_ == b.i_; }

 private:
  const HeaderMap* map_ = nullptr;
  std::size_t i_ = 0;
};

inline HeaderMap::Iterator HeaderMap::begin() const noexcept { return {this, 0}; }
inline HeaderMap::Iterator HeaderMap::end() const noexcept { return {this, size_}; }

struct RequestView {
  common::SocketAddr peer;  // the connected client, before real-IP resolution
  std::string_view method;  // as received: "GET", "HEAD", ...
  // The normalized request path (uri::normalize_request_path), the engine's starting URI.
  // It may hold decoded control bytes; see uri.hpp before writing it into a header.
  std::string_view path;
  std::string_view args;         // the query without "?"; empty when there is none
  std::string_view request_uri;  // the request target as received
  HeaderMap headers;
  // The validated request host: lower case, without port and trailing dot; empty when the
  // request has no valid host.
  std::string_view host;
  std::string_view scheme;    // "http" or "https"
  std::string_view protocol;  // "HTTP/1.1", "HTTP/2.0", ...
  std::uint64_t start_unix_ms = 0;
  std::uint64_t connection = 0;           // serial number of the client connection
  std::uint64_t connection_requests = 0;  // requests on this connection, this one included
  std::uint64_t request_length = 0;       // bytes
  // The server the caller already chose for `host` on the pass's listener
  // (router::select_server), which the pass then takes instead of choosing again; unset, the
  // pass makes the choice itself.
  std::optional<std::optional<ir::ServerRef>> chosen_server;
  // Set only for the pass that serves an upstream's "x-accel-redirect" answer: internal
  // locations may match at the first lookup.
  bool internal = false;
};

}  // namespace kiv::engine::phases
