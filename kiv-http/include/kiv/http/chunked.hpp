#pragma once

// Incremental decoder of the chunked transfer coding, shared by request bodies and upstream
// response bodies. It never copies: the data it yields are views into the bytes handed in.
//
// Lifecycle: one decoder per body, fed by its owner as bytes arrive; reset() for the next.
// Strict mode (request bodies) accepts exactly the grammar of the coding: hex size, optional
// extensions, CRLF after every line and after every chunk's data, trailer fields that are
// well-formed field lines. Tolerant mode (bodies from upstream servers) also accepts white
// space around the size, a leading "+", a bare LF after a chunk's data and any trailer line,
// as upstreams in the wild send them. In both modes the size line, its extensions and the
// trailer section are bounded (limits.hpp).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kiv/common/expected.hpp"

namespace kiv::http {

class ChunkedError {
 public:
  enum class Kind : std::uint8_t {
    BadChunkSize,      // "bad chunk size"
    ChunkLineTooLong,  // "chunk header too long"
    BadChunkEnd,       // "missing CRLF after chunk data"
    BadTrailer,        // "malformed chunk trailer"
    TrailerTooLong,    // "chunk trailer section too long"
  };
  explicit ChunkedError(Kind kind) noexcept : kind_(kind) {}
  Kind kind() const noexcept { return kind_; }
  std::string_view message() const noexcept;
  friend bool operator==(ChunkedError, ChunkedError) = default;

 private:
  Kind kind_;
};

class ChunkedDecoder {
 public:
  enum class Mode : std::uint8_t { Strict, Tolerant };

  // What one call found: `consumed` bytes of the input were used; `data` (a view into the
  // input, possibly empty) is body data; `done` is set once the last chunk and the trailer
  // section have been read (bytes after them are not consumed).
  struct Step {
    std::size_t consumed = 0;
    std::string_view data;
    bool done = false;
  };

  explicit ChunkedDecoder(Mode mode = Mode::Strict) noexcept : mode_(mode) {}

  void reset() noexcept;
  bool done() const noexcept { return state_ == State::Done; }

  // Consumes framing bytes until it reaches chunk data (returned at once), the end of the
  // body, or the end of `in`. Call again with the unconsumed rest.
  Expected<Step, ChunkedError> decode(std::string_view in) noexcept;

 private:
  enum class State : std::uint8_t {
    SizeStart,  // before the first size digit
    Size,       // in the size digits
    SizeSpace,  // white space after the digits
    Extension,  // after ';' up to CR
    SizeLf,     // after the CR of the size line
    Data,
    DataCr,
    DataLf,
    TrailerStart,
    TrailerName,  // strict: the name of a trailer field, up to its colon
    TrailerLine,
    TrailerLf,
    FinalLf,
    Done,
  };

  Mode mode_;
  State state_ = State::SizeStart;
  bool sign_seen_ = false;
  std::uint64_t size_ = 0;      // size being parsed, then data bytes still due
  std::size_t line_bytes_ = 0;  // bytes of the current size line
  std::size_t trailer_bytes_ = 0;
};

}  // namespace kiv::http
