#include "kiv/engine/subfilter.hpp"

#include <algorithm>
#include <cstring>

#include "kiv/common/text.hpp"

namespace kiv::engine::subfilter {

bool matches_at(std::string_view text, std::size_t pos, std::string_view lowered_pattern) noexcept {
  if (pos > text.size() || text.size() - pos < lowered_pattern.size()) return false;
  for (std::size_t i = 0; i < lowered_pattern.size(); ++i) {
    if (common::ascii_lower(text[pos + i]) != lowered_pattern[i]) return false;
  }
  return true;
}

SubFilter::SubFilter(std::string_view pattern, std::string_view replacement, bool once)
    : pattern_(common::to_ascii_lower(pattern)), replacement_(replacement), once_(once) {
  // The kept bytes and one piece's first bytes: the most `pending_` ever holds.
  if (!pattern_.empty()) pending_.reserve(2 * pattern_.size());
}

std::size_t SubFilter::next_candidate(std::string_view text, std::size_t pos) const noexcept {
  const char first = pattern_.front();
  if (first >= 'a' && first <= 'z') {
    // A letter and its upper case differ only in the 0x20 bit, and no other byte turns into
    // the letter when that bit is set.
    for (; pos < text.size(); ++pos) {
      if ((text[pos] | 0x20) == first) return pos;
    }
    return text.size();
  }
  if (pos >= text.size()) return text.size();
  const void* hit = std::memchr(text.data() + pos, first, text.size() - pos);
  return hit == nullptr ? text.size()
                        : static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
}

void SubFilter::pass_through(std::string_view rest, std::string& out) {
  done_ = true;
  out += rest;
}

void SubFilter::scan(std::string_view text, std::size_t pos, std::size_t start, std::string& out) {
  const std::size_t m = pattern_.size();
  while (pos + m <= text.size()) {
    pos = next_candidate(text, pos);
    if (pos + m > text.size()) break;
    if (matches_at(text, pos, pattern_)) {
      out.append(text.substr(start, pos - start));
      out += replacement_;
      pos = start = pos + m;
      if (once_) {
        pending_.clear();
        pass_through(text.substr(start), out);
        return;
      }
    } else {
      ++pos;
    }
  }
  // Every position before `pos` has been ruled out for good (a full comparison failed, or its
  // byte cannot begin the pattern), and so are the bytes up to the next that could begin it;
  // from there on a match may still begin.
  const std::size_t keep = std::max(start, next_candidate(text, pos));
  out.append(text.substr(start, keep - start));
  pending_.assign(text.substr(keep));
}

void SubFilter::push(std::string_view chunk, std::string& out) {
  if (pattern_.empty() || done_) {
    out += pending_;
    pending_.clear();
    out += chunk;
    return;
  }
  if (pending_.empty()) {
    scan(chunk, 0, 0, out);
    return;
  }

  // Positions inside the kept bytes: their windows reach at most m - 1 bytes into the chunk,
  // so only that much of it is joined to them.
  const std::size_t m = pattern_.size();
  const std::size_t kept = pending_.size();
  const std::size_t take = std::min(m - 1, chunk.size());
  pending_.append(chunk.substr(0, take));
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < kept && i + m <= pending_.size()) {
    if (matches_at(pending_, i, pattern_)) {
      out.append(pending_, start, i - start);
      out += replacement_;
      i = start = i + m;
      if (once_) {
        // The joined bytes after the match, then the chunk beyond them.
        if (start < pending_.size()) out.append(pending_, start);
        pending_.clear();
        pass_through(chunk.substr(take), out);
        return;
      }
    } else {
      ++i;
    }
  }

  if (i < kept) {
    // The chunk was too short to complete a window that begins in the kept bytes: all of it
    // is in `pending_` now. Keep the last m - 1 bytes from the first that could begin a
    // match; what precedes them was ruled out.
    const std::size_t tail = pending_.size() >= m - 1 ? pending_.size() - (m - 1) : 0;
    const std::size_t keep = next_candidate(pending_, std::max(start, tail));
    out.append(pending_, start, keep - start);
    pending_.erase(0, keep);
    return;
  }

  // Every position in the kept bytes is settled; go on in the chunk itself.
  if (start < kept) out.append(pending_, start, kept - start);
  const std::size_t chunk_start = start > kept ? start - kept : 0;
  pending_.clear();
  scan(chunk, i - kept, chunk_start, out);
}

void SubFilter::finish(std::string& out) {
  out += pending_;
  pending_.clear();
}

std::string SubFilter::apply(std::string_view body, std::string_view pattern,
                             std::string_view replacement, bool once) {
  SubFilter filter(pattern, replacement, once);
  std::string out;
  out.reserve(body.size());
  filter.push(body, out);
  filter.finish(out);
  return out;
}

}  // namespace kiv::engine::subfilter
