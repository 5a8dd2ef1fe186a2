#pragma once

// Response bodies read from a file on demand: each piece is read when the serving core asks
// for it, through the listener's file-I/O gate, into a piece buffer (piece.hpp) that goes back
// to the thread's pool when the next piece is asked for. Nothing is read ahead of the client and
// nothing is read at all for an answer whose body is never sent (HEAD), so an answer holds at
// most one piece in memory whatever the size of its file or the number of its ranges. Being
// pulled by the serving core, these bodies need no channel: they share the piece buffers with
// the bodies that are pushed (proxied and FastCGI ones), not the channel those go through.
//
// - `FileSource`: spans of a file, in order; with a multipart boundary, each span is one part
//   of a multipart/byteranges document, preceded by its part header and followed, after the
//   last part, by the closing boundary line. The part headers are written as they are reached.
// - `FilteredSource`: the whole file through sub_filter, then gzip.
//
// A file that ends before a span does, or a read that fails, ends the body with an error, so
// that the serving core abandons the answer instead of letting it look complete.
//
// Lifecycle: made by the static-file answer on the serving thread and owned by the response
// body; used by one task at a time. The file is closed when the source is dropped.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/common/expected.hpp"
#include "kiv/common/unique_fd.hpp"
#include "kiv/engine/gzip.hpp"
#include "kiv/engine/range.hpp"
#include "kiv/engine/subfilter.hpp"
#include "kiv/http/message.hpp"
#include "kiv/proxy/server/fileio.hpp"
#include "kiv/proxy/server/piece.hpp"

namespace kiv::proxy::server {

// The most bytes one read of a file body takes: one piece buffer.
inline constexpr std::size_t FILE_CHUNK_BYTES = PIECE_BYTES;

// The multipart framing of a FileSource: the boundary, the type each part names and the size
// of the whole file, for the part headers.
struct MultipartFrame {
  std::string boundary;
  std::string part_type;
  std::uint64_t size = 0;
};

class FileSource final : public http::ChunkSource {
 public:
  // The bytes of `ranges` (inclusive positions, in order) of `file`, read through `io`; as the
  // parts of a multipart document when `frame` is given.
  FileSource(common::UniqueFd file, fileio::FileIo io, std::vector<engine::range::Range> ranges,
             std::optional<MultipartFrame> frame = std::nullopt);

  http::Task<kiv::Expected<std::string_view, http::BodyError>> next() override;

 private:
  fileio::Chunks chunks_;
  std::vector<engine::range::Range> ranges_;
  std::optional<MultipartFrame> frame_;
  std::size_t part_ = 0;       // the range being sent
  std::uint64_t given_ = 0;    // bytes of that range already given
  bool header_given_ = false;  // its part header has been given
  bool ended_ = false;
  Piece piece_;       // the bytes read last
  std::string text_;  // a part header or the closing boundary
};

class FilteredSource final : public http::ChunkSource {
 public:
  // The `size` bytes of `file` through `sub`, then `gzip` (either may be absent).
  FilteredSource(common::UniqueFd file, fileio::FileIo io, std::uint64_t size,
                 std::optional<engine::subfilter::SubFilter> sub,
                 std::optional<engine::gzip::Compressor> gzip);

  http::Task<kiv::Expected<std::string_view, http::BodyError>> next() override;
  // The compressor's state.
  std::size_t state_bytes() const noexcept override;

 private:
  fileio::Chunks chunks_;
  std::uint64_t size_ = 0;
  std::uint64_t read_ = 0;
  std::optional<engine::subfilter::SubFilter> sub_;
  std::optional<engine::gzip::Compressor> gzip_;
  bool ended_ = false;
  Piece read_piece_;      // the bytes read, until the filters have taken them
  std::string filtered_;  // after sub_filter
  std::string out_;       // after gzip
};

}  // namespace kiv::proxy::server
