#pragma once

// The content types of a `types` block: (extension in lower case, content type) pairs in
// configuration order, with an index over the extensions so that a request's lookup costs one
// probe however long the table is.
//
// Built once by the front end (or a test) and never changed afterwards; shared read-only by
// every location and serving thread that inherits it. A reload builds new tables.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv::ir {

class TypeTable {
 public:
  using Entry = std::pair<std::string, std::string>;
  using const_iterator = std::vector<Entry>::const_iterator;

  TypeTable() noexcept = default;
  TypeTable(std::initializer_list<Entry> entries);
  explicit TypeTable(std::vector<Entry> entries);

  // The type of `extension`, compared in lower case: the first entry whose key is the lower-case
  // extension. A key with an upper-case letter matches no extension.
  std::optional<std::string_view> find(std::string_view extension) const noexcept;

  const std::vector<Entry>& entries() const noexcept { return entries_; }
  bool empty() const noexcept { return entries_.empty(); }
  std::size_t size() const noexcept { return entries_.size(); }
  const_iterator begin() const noexcept { return entries_.begin(); }
  const_iterator end() const noexcept { return entries_.end(); }
  const Entry& operator[](std::size_t i) const noexcept { return entries_[i]; }
  operator std::span<const Entry>() const noexcept { return entries_; }

  // The entries decide equality; the index follows from them.
  friend bool operator==(const TypeTable& a, const TypeTable& b) noexcept {
    return a.entries_ == b.entries_;
  }

 private:
  void build_index();

  std::vector<Entry> entries_;
  // Open addressing over the keys, linear probing: each slot holds an index into entries_
  // plus one, 0 for an empty slot. The size is a power of two and at least twice the number
  // of distinct keys, so a probe sequence always ends at an empty slot.
  std::vector<std::uint32_t> slots_;
  std::size_t longest_key_ = 0;  // a longer extension cannot match, so it is not hashed
};

}  // namespace kiv::ir
