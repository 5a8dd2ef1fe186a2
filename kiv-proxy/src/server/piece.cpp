/*
 * Copies bytes into a buffer taken for them, or returns nullopt when they exceed PIECE_BYTES;
 * exactly PIECE_BYTES still fits.
 */
#include "kiv/proxy/server/piece.hpp"

#include <cstring>

namespace kiv::proxy::server {

std::optional<Piece> Piece::copy_of(std::string_view bytes) {
  if (bytes.size() > PIECE_BYTES) return std::nullopt;
  PieceBuffer buffer = PieceBuffer::take();
  if (!bytes.empty()) std::memcpy(buffer.data(), bytes.data(), bytes.size());
  return Piece(std::move(buffer), 0, bytes.size());
}

}  // namespace kiv::proxy::server
