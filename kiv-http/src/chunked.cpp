/*
 * Decodes an HTTP chunked body as a byte-by-byte state machine whose state outlives each call, so
 * the input may be cut at any byte. A call to decode() reads framing until it meets chunk data,
 * the end of the body or the end of its input, then reports how many bytes it used. Data is
 * returned as a view into the caller's input, not copied, and the caller calls again with what is
 * left. The mode decides how much deviation in the framing is accepted.
 */
#include "kiv/http/chunked.hpp"

#include <algorithm>

#include "kiv/http/limits.hpp"
#include "syntax.hpp"

namespace kiv::http {

std::string_view ChunkedError::message() const noexcept {
  switch (kind_) {
    case Kind::BadChunkSize:
      return "bad chunk size";
    case Kind::ChunkLineTooLong:
      return "chunk header too long";
    case Kind::BadChunkEnd:
      return "missing CRLF after chunk data";
    case Kind::BadTrailer:
      return "malformed chunk trailer";
    case Kind::TrailerTooLong:
      return "chunk trailer section too long";
  }
  return "bad chunked body";
}

// The mode is kept: only the progress through a body is cleared.
void ChunkedDecoder::reset() noexcept {
  state_ = State::SizeStart;
  sign_seen_ = false;
  size_ = 0;
  line_bytes_ = 0;
  trailer_bytes_ = 0;
}

namespace {

bool is_space(char c) noexcept { return c == ' ' || c == '\t'; }

// Bytes allowed in a chunk extension or trailer line: visible text, white space, obs-text.
bool is_line_byte(char c) noexcept { return syntax::is(c, syntax::VALUE); }

}  // namespace

// For "5\r\nhello\r\n0\r\n\r\n" the first call uses 8 bytes and returns "hello", the second uses
// the other 7 and is done. Input that ends inside framing is no error: all of it is used, and the
// step has no data and is not done.
Expected<ChunkedDecoder::Step, ChunkedError> ChunkedDecoder::decode(std::string_view in) noexcept {
  using K = ChunkedError::Kind;
  const bool tolerant = mode_ == Mode::Tolerant;
  std::size_t i = 0;
  const std::size_t n = in.size();
  auto error = [](K k) { return std::unexpected(ChunkedError(k)); };

  while (i < n) {
    if (state_ == State::Data) {
      // Compared in 64 bits, so a huge chunk size is not cut before it is limited to the input.
      // With 10 bytes due and 4 present, 4 are returned and 6 stay due.
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(size_, n - i));
      const std::string_view data = in.substr(i, take);
      size_ -= take;
      if (size_ == 0) state_ = State::DataCr;
      return Step{i + take, data, false};
    }
    const char c = in[i];
    switch (state_) {
      case State::SizeStart:
      case State::Size:
      case State::SizeSpace:
      case State::Extension:
        // The count is a member, so a line spread over many calls meets the same limit. It starts
        // again after each size line.
        if (++line_bytes_ > MAX_CHUNK_LINE_BYTES) return error(K::ChunkLineTooLong);
        break;
      case State::TrailerStart:
      case State::TrailerName:
      case State::TrailerLine:
      case State::TrailerLf:
      case State::FinalLf:
        // Unlike the line count, this one runs on across lines and bounds the whole trailer
        // section.
        if (++trailer_bytes_ > MAX_CHUNK_TRAILER_BYTES) return error(K::TrailerTooLong);
        break;
      default:
        break;
    }
    switch (state_) {
      case State::SizeStart:
        if (tolerant && is_space(c) && !sign_seen_) break;
        if (tolerant && c == '+' && !sign_seen_) {
          sign_seen_ = true;
          break;
        }
        // At least one digit is required, so an empty size line is refused.
        if (syntax::hex_value(c) < 0) return error(K::BadChunkSize);
        size_ = static_cast<std::uint64_t>(syntax::hex_value(c));
        state_ = State::Size;
        break;
      case State::Size: {
        const int d = syntax::hex_value(c);
        if (d >= 0) {
          // Tested before the shift, which would otherwise drop the top bits and turn an
          // overflowing size into a small one. Digits add up as in "1A": 1, then 1 * 16 + 10 = 26.
          if (size_ > (UINT64_MAX >> 4)) return error(K::BadChunkSize);
          size_ = (size_ << 4) | static_cast<std::uint64_t>(d);
        } else if (c == ';') {
          state_ = State::Extension;
        } else if (c == '\r') {
          state_ = State::SizeLf;
        } else if (is_space(c)) {
          // No digit may follow the space: "1 2" is refused, not read as 12.
          state_ = State::SizeSpace;
        } else {
          return error(K::BadChunkSize);
        }
        break;
      }
      case State::SizeSpace:
        // Strictly, white space may only precede an extension.
        if (c == ';') {
          state_ = State::Extension;
        } else if (c == '\r' && tolerant) {
          state_ = State::SizeLf;
        } else if (!is_space(c)) {
          return error(K::BadChunkSize);
        }
        break;
      case State::Extension:
        if (c == '\r') {
          state_ = State::SizeLf;
        } else if (!tolerant && !is_line_byte(c)) {
          return error(K::BadChunkSize);
        }
        break;
      case State::SizeLf:
        if (c != '\n') return error(K::BadChunkSize);
        line_bytes_ = 0;
        sign_seen_ = false;
        // A size of zero marks the last chunk, which has no data: trailer lines or the final empty
        // line come next.
        state_ = size_ == 0 ? State::TrailerStart : State::Data;
        break;
      case State::DataCr:
        // Upstreams in the wild end chunk data with a bare LF at worst; anything else means
        // the size was wrong, and reading on would take data for framing.
        if (c == '\n' && tolerant) {
          state_ = State::SizeStart;
        } else if (c == '\r') {
          state_ = State::DataLf;
        } else {
          return error(K::BadChunkEnd);
        }
        break;
      case State::DataLf:
        if (c != '\n') return error(K::BadChunkEnd);
        state_ = State::SizeStart;
        break;
      case State::TrailerStart:
        // A CR at the start of a line means the empty line that ends the body.
        if (c == '\r') {
          state_ = State::FinalLf;
        } else if (tolerant) {
          state_ = State::TrailerLine;
        } else if (syntax::is(c, syntax::TCHAR)) {
          // A trailer field is a field line like those of a head: a token name, a colon,
          // then the value. A leading space would be line folding.
          state_ = State::TrailerName;
        } else {
          return error(K::BadTrailer);
        }
        break;
      case State::TrailerName:
        if (c == ':') {
          state_ = State::TrailerLine;
        } else if (!syntax::is(c, syntax::TCHAR)) {
          return error(K::BadTrailer);  // a line without a colon, or a bad name
        }
        break;
      case State::TrailerLine:
        if (c == '\r') {
          state_ = State::TrailerLf;
        } else if (!tolerant && !is_line_byte(c)) {
          return error(K::BadTrailer);
        }
        break;
      case State::TrailerLf:
        if (c != '\n') return error(K::BadTrailer);
        state_ = State::TrailerStart;
        break;
      case State::FinalLf:
        if (c != '\n') return error(K::BadTrailer);
        state_ = State::Done;
        // Returns past the loop's increment, hence i + 1 to count the LF.
        return Step{i + 1, {}, true};
      case State::Data:
      case State::Done:
        break;
    }
    // Reached when the body had ended before this call: nothing is used, so bytes that follow the
    // body stay with the caller.
    if (state_ == State::Done) break;
    ++i;
  }
  return Step{i, {}, state_ == State::Done};
}

}  // namespace kiv::http
