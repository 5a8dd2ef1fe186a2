#pragma once

// The matcher of `sub_filter`: replaces a literal text in a body that arrives in pieces,
// finding matches that straddle two pieces. Matching is byte-wise and ASCII case-insensitive
// (other bytes must be equal), leftmost first, without overlaps; replacement text is never
// scanned again, so a replacement that contains the pattern cannot loop.
//
// Between pushes the filter keeps only the bytes a match may still need (at most the
// pattern's length minus one), so a body of any size passes through at a fixed memory cost.
//
// The decision whether the filter applies to a response, and its whole-body application, are
// in response.hpp.

#include <cstddef>
#include <string>
#include <string_view>

namespace kiv::engine::subfilter {

// Whether `lowered_pattern` (ASCII lower case) matches `text` at `pos`, comparing the text's
// bytes in ASCII lower case. False when fewer than the pattern's bytes remain at `pos`.
bool matches_at(std::string_view text, std::size_t pos, std::string_view lowered_pattern) noexcept;

// Lifecycle: request handling makes one per filtered response, on the serving thread that
// sends it, pushes the body's pieces in order and calls `finish` once; only that response's
// task uses it.
class SubFilter {
 public:
  // `once`: only the first match of the body is replaced. An empty pattern passes the body
  // through unchanged.
  SubFilter(std::string_view pattern, std::string_view replacement, bool once);

  // Appends to `out` everything of `chunk` (and of what was kept from earlier pieces) that can
  // no longer take part in a match, with matches replaced; keeps the rest.
  void push(std::string_view chunk, std::string& out);
  // Appends the bytes kept back: the end of the body.
  void finish(std::string& out);

  // The whole body filtered in one call.
  static std::string apply(std::string_view body, std::string_view pattern,
                           std::string_view replacement, bool once);

  // The bytes kept back for a possible match; never more than the pattern's length minus one
  // between calls.
  std::string_view pending() const noexcept { return pending_; }
  bool done() const noexcept { return done_; }

 private:
  // Scans `text` from `pos`, having emitted it up to `start`; keeps the tail that may begin a
  // match in `pending_`. `text` must not be `pending_`.
  void scan(std::string_view text, std::size_t pos, std::size_t start, std::string& out);
  // The next position from `pos` whose byte may begin a match (text.size() when none).
  std::size_t next_candidate(std::string_view text, std::size_t pos) const noexcept;
  // After the one replacement of a `once` filter: everything else goes out as it is.
  void pass_through(std::string_view rest, std::string& out);

  std::string pattern_;  // ASCII lower case
  std::string replacement_;
  std::string pending_;
  bool once_ = false;
  bool done_ = false;
};

}  // namespace kiv::engine::subfilter
