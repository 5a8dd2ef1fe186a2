#include "kiv/ir/type_table.hpp"

#include <algorithm>
#include <bit>

#include "kiv/common/text.hpp"

namespace kiv::ir {

namespace {

// FNV-1a over the lower-cased bytes: lookups hash the request's extension as they lower it,
// so the table never needs a lowered copy of it.
constexpr std::uint32_t FNV_OFFSET = 2166136261u;
constexpr std::uint32_t FNV_PRIME = 16777619u;

std::uint32_t lowered_hash(std::string_view text) noexcept {
  std::uint32_t h = FNV_OFFSET;
  for (const char c : text) {
    h ^= static_cast<unsigned char>(common::ascii_lower(c));
    h *= FNV_PRIME;
  }
  return h;
}

bool has_upper(std::string_view text) noexcept {
  return std::ranges::any_of(text, [](char c) { return c >= 'A' && c <= 'Z'; });
}

}  // namespace

TypeTable::TypeTable(std::initializer_list<Entry> entries) : entries_(entries) { build_index(); }

TypeTable::TypeTable(std::vector<Entry> entries) : entries_(std::move(entries)) { build_index(); }

void TypeTable::build_index() {
  if (entries_.empty()) return;
  slots_.assign(std::bit_ceil(entries_.size() * 2), 0);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const std::string_view key = entries_[i].first;
    // Such a key never equals a lowered extension; leaving it out keeps that true.
    if (has_upper(key)) continue;
    std::size_t slot = lowered_hash(key) & mask;
    bool taken = false;
    while (slots_[slot] != 0) {
      // A repeated key keeps its first entry: the first match is the one that answers.
      if (entries_[slots_[slot] - 1].first == key) {
        taken = true;
        break;
      }
      slot = (slot + 1) & mask;
    }
    if (taken) continue;
    slots_[slot] = static_cast<std::uint32_t>(i + 1);
    longest_key_ = std::max(longest_key_, key.size());
  }
}

std::optional<std::string_view> TypeTable::find(std::string_view extension) const noexcept {
  if (slots_.empty() || extension.size() > longest_key_) return std::nullopt;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t slot = lowered_hash(extension) & mask; slots_[slot] != 0;
       slot = (slot + 1) & mask) {
    const Entry& e = entries_[slots_[slot] - 1];
    // The keys indexed have no upper-case letter: matching in any case is matching the
    // lowered extension.
    if (common::iequals(extension, e.first)) return std::string_view(e.second);
  }
  return std::nullopt;
}

}  // namespace kiv::ir
