#include "kiv/proxy/server/file_source.hpp"

#include <algorithm>
#include <utility>

namespace kiv::proxy::server {

namespace {

using View = kiv::Expected<std::string_view, http::BodyError>;

http::BodyError failure(std::string_view text) {
  return http::BodyError(http::BodyError::Kind::Io, std::string(text));
}

// The error of a read that gave nothing: the gate's, or the file's own.
http::BodyError read_failure(const fileio::Chunks::PieceResult& read) {
  if (!read) return failure(fileio::name(read.error()));
  return failure(read->error().message());
}

constexpr std::string_view ENDED_EARLY = "the file ended before its answer did";

// Reads the next piece of a span into a piece buffer: the bytes from `offset`, at most `left`
// of them and FILE_CHUNK_BYTES. An error when the read fails or the file ends first (it shrank
// while it was sent): a body cut short must not end as if whole.
http::Task<kiv::Expected<Piece, http::BodyError>> read_piece(fileio::Chunks& chunks,
                                                             std::uint64_t offset,
                                                             std::uint64_t left) {
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, FILE_CHUNK_BYTES));
  auto read = co_await chunks.read_at(offset, want, PieceBuffer::take());
  if (!read || !*read) co_return std::unexpected(read_failure(read));
  if ((*read)->empty()) co_return std::unexpected(failure(ENDED_EARLY));
  co_return std::move(**read);
}

}  // namespace

FileSource::FileSource(common::UniqueFd file, fileio::FileIo io,
                       std::vector<engine::range::Range> ranges,
                       std::optional<MultipartFrame> frame)
    : chunks_(std::move(file), std::move(io)),
      ranges_(std::move(ranges)),
      frame_(std::move(frame)) {}

http::Task<View> FileSource::next() {
  // The piece the engine has sent goes back to the pool: the next read takes it again.
  piece_.reset();
  if (ended_) co_return std::string_view();
  if (part_ == ranges_.size()) {
    ended_ = true;
    if (!frame_) co_return std::string_view();
    text_ = engine::range::multipart_terminator(frame_->boundary);
    co_return std::string_view(text_);
  }
  const engine::range::Range& range = ranges_[part_];
  if (frame_ && !header_given_) {
    header_given_ = true;
    text_ = engine::range::multipart_part_header(frame_->boundary, frame_->part_type, range,
                                                 frame_->size);
    co_return std::string_view(text_);
  }
  auto read =
      co_await read_piece(chunks_, range.first + given_, engine::range::part_len(range) - given_);
  if (!read) {
    ended_ = true;
    co_return std::unexpected(std::move(read.error()));
  }
  piece_ = std::move(*read);
  given_ += piece_.size();
  if (given_ == engine::range::part_len(range)) {
    ++part_;
    given_ = 0;
    header_given_ = false;
  }
  co_return piece_.bytes();
}

FilteredSource::FilteredSource(common::UniqueFd file, fileio::FileIo io, std::uint64_t size,
                               std::optional<engine::subfilter::SubFilter> sub,
                               std::optional<engine::gzip::Compressor> gzip)
    : chunks_(std::move(file), std::move(io)),
      size_(size),
      sub_(std::move(sub)),
      gzip_(std::move(gzip)) {}

http::Task<View> FilteredSource::next() {
  // A filter may keep back all it is given (a possible match, a compressor's window): read on
  // until it gives something or the file is done.
  while (!ended_) {
    read_piece_.reset();
    if (read_ < size_) {
      // A file that shrank while it was sent fails here: no trailer closes the cut answer.
      auto read = co_await read_piece(chunks_, read_, size_ - read_);
      if (!read) {
        ended_ = true;
        co_return std::unexpected(std::move(read.error()));
      }
      read_piece_ = std::move(*read);
      read_ += read_piece_.size();
    }
    ended_ = read_ == size_;
    std::string_view piece = read_piece_.bytes();
    if (sub_) {
      filtered_.clear();
      sub_->push(piece, filtered_);
      if (ended_) sub_->finish(filtered_);
      piece = filtered_;
    }
    if (gzip_) {
      out_.clear();
      auto pushed = gzip_->push(piece, out_);
      if (pushed && ended_) pushed = gzip_->finish(out_);
      if (!pushed) {
        ended_ = true;
        co_return std::unexpected(failure(pushed.error().message()));
      }
      piece = out_;
    }
    // The filters copied what they keep: the buffer goes back to the pool now rather than wait,
    // beside the compressor, for a client that takes its time.
    if (sub_ || gzip_) read_piece_.reset();
    if (!piece.empty()) co_return piece;
  }
  co_return std::string_view();
}

std::size_t FilteredSource::state_bytes() const noexcept {
  return gzip_ ? gzip_->state_bytes() : 0;
}

}  // namespace kiv::proxy::server
