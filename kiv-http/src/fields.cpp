#include "kiv/http/fields.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "kiv/common/text.hpp"
#include "syntax.hpp"

namespace kiv::http {

using common::iequals;

void Fields::add(std::string_view name, std::string_view value) {
  const std::size_t at = arena_.size();
  const std::size_t end = at + name.size() + value.size();
  // One capacity check for both texts: every response adds several fields. The size is our
  // own, not the one handed to the operation: when the string grows, this library passes its
  // new capacity there, and returning that would leave unwritten bytes in the arena and
  // double it with every growth.
  arena_.resize_and_overwrite(end, [&](char* data, std::size_t) noexcept {
    common::copy_bytes(data + at, name.data(), name.size());
    common::copy_bytes(data + at + name.size(), value.data(), value.size());
    return end;
  });
  entries_.push_back(Entry{static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(name.size()),
                           static_cast<std::uint32_t>(at + name.size()),
                           static_cast<std::uint32_t>(value.size())});
}

void Fields::set(std::string_view name, std::string_view value) {
  remove(name);
  add(name, value);
}

void Fields::remove(std::string_view name) noexcept {
  std::erase_if(entries_, [&](const Entry& e) {
    return iequals(std::string_view(arena_).substr(e.name_off, e.name_len), name);
  });
}

std::optional<std::string_view> Fields::get(std::string_view name) const noexcept {
  for (const auto& e : entries_) {
    const std::string_view n(arena_.data() + e.name_off, e.name_len);
    if (iequals(n, name)) return std::string_view(arena_.data() + e.value_off, e.value_len);
  }
  return std::nullopt;
}

bool Fields::lists(std::string_view name, std::string_view option) const noexcept {
  for (const auto& e : entries_) {
    const std::string_view n(arena_.data() + e.name_off, e.name_len);
    if (iequals(n, name) &&
        list_has(std::string_view(arena_.data() + e.value_off, e.value_len), option))
      return true;
  }
  return false;
}

void Fields::trim() noexcept {
  // Enough for the fields of ordinary responses; one response with unusually many or long
  // fields should not pin its storage for the rest of the connection's life.
  constexpr std::size_t KEEP_ARENA_BYTES = 4096;
  constexpr std::size_t KEEP_ENTRIES = 64;
  if (arena_.capacity() > KEEP_ARENA_BYTES) std::string(arena_).swap(arena_);
  if (entries_.capacity() > KEEP_ENTRIES) std::vector<Entry>(entries_).swap(entries_);
}

bool list_has(std::string_view value, std::string_view option) noexcept {
  bool found = false;
  syntax::for_each_list_element(value, [&](std::string_view element) {
    if (iequals(element, option)) found = true;
    return !found;
  });
  return found;
}

bool is_field_name(std::string_view name) noexcept { return syntax::is_token(name); }

bool is_field_value(std::string_view value) noexcept {
  return syntax::all_of(value, syntax::VALUE);
}

}  // namespace kiv::http
