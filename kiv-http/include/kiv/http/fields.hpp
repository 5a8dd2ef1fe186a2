#pragma once

// Header fields: a parsed field (views into the bytes it came from) and the ordered field list
// of a response under construction.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::http {

struct HeaderField {
  std::string_view name;
  std::string_view value;
};

// Response header fields in order, stored in one arena so that a response reused across
// requests allocates nothing once warm. Views returned by get()/at() are valid until the
// next change.
class Fields {
 public:
  void add(std::string_view name, std::string_view value);
  // Replaces every field of that name with one.
  void set(std::string_view name, std::string_view value);
  void remove(std::string_view name) noexcept;
  // The first value of `name` (ASCII case-insensitive), or nothing.
  std::optional<std::string_view> get(std::string_view name) const noexcept;
  bool contains(std::string_view name) const noexcept { return get(name).has_value(); }
  // True when some field `name` lists `option` as one of its comma-separated elements
  // (ASCII case-insensitive), as Connection lists "close".
  bool lists(std::string_view name, std::string_view option) const noexcept;
  std::size_t size() const noexcept { return entries_.size(); }
  // Inline: a response head is written by walking every field.
  HeaderField at(std::size_t i) const noexcept {
    const Entry& e = entries_[i];
    return {std::string_view(arena_.data() + e.name_off, e.name_len),
            std::string_view(arena_.data() + e.value_off, e.value_len)};
  }
  // At least the bytes of all names and values together (removed fields may still count):
  // room for a head without a pass over the fields.
  std::size_t text_bytes() const noexcept { return arena_.size(); }
  // Whether both hold the same fields in the same order, laid out alike. Lists made by the
  // same steps compare in two memory comparisons; equal lists that a set or remove laid out
  // differently count as different.
  bool identical(const Fields& other) const noexcept {
    return entries_.size() == other.entries_.size() && arena_ == other.arena_ &&
           (entries_.empty() || std::memcmp(entries_.data(), other.entries_.data(),
                                            entries_.size() * sizeof(Entry)) == 0);
  }
  void clear() noexcept {
    arena_.clear();
    entries_.clear();
  }
  // Bytes held for names and values, whether in use or not.
  std::size_t capacity_bytes() const noexcept {
    return arena_.capacity() + entries_.capacity() * sizeof(Entry);
  }
  // Gives back storage beyond what a usual response needs.
  void trim() noexcept;

 private:
  struct Entry {
    std::uint32_t name_off, name_len, value_off, value_len;
  };
  std::string arena_;
  std::vector<Entry> entries_;
};

// True when the comma-separated list `value` holds the element `option` (ASCII
// case-insensitive, white space around elements ignored).
bool list_has(std::string_view value, std::string_view option) noexcept;

// Whether `name` can be a field name (one or more token characters) and `value` a field value
// (tab, space, visible characters and bytes 0x80-0xFF), by the tables the parsers use.
bool is_field_name(std::string_view name) noexcept;
bool is_field_value(std::string_view value) noexcept;

}  // namespace kiv::http
