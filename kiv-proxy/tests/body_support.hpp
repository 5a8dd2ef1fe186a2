#pragma once

// What the tests of streamed response bodies share: reading a body as the engine does, piece
// by piece until its end or its error.

#include <algorithm>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kiv/http/message.hpp"

namespace kiv::proxy::server::testing {

// What the engine's side read of a streamed body.
struct BodyRead {
  std::vector<std::string> pieces;
  std::optional<std::string> error;
  bool ended = false;

  bool over() const { return ended || error.has_value(); }
  std::string joined() const {
    std::string all;
    for (const std::string& piece : pieces) all += piece;
    return all;
  }
  std::size_t largest() const {
    std::size_t most = 0;
    for (const std::string& piece : pieces) most = std::max(most, piece.size());
    return most;
  }
};

// Reads `body` until its end, an error, or `keep` pieces, after which it lets go of the body as
// the engine does when its client has gone.
inline http::Task<void> read_body(http::Body body, BodyRead& out,
                                  std::size_t keep = std::numeric_limits<std::size_t>::max()) {
  http::ChunkSource& source = *std::get<http::StreamBody>(body).source;
  while (out.pieces.size() < keep) {
    auto piece = co_await source.next();
    if (!piece) {
      out.error = std::string(piece.error().message());
      co_return;
    }
    if (piece->empty()) {
      out.ended = true;
      co_return;
    }
    out.pieces.emplace_back(*piece);
  }
}

}  // namespace kiv::proxy::server::testing
