/*
 * Holds a FastCGI parameter list as one byte string in the protocol's name-value form: both
 * lengths, then the name, then the value. finish_long closes a parameter whose name and value
 * already stand at the end of stream_ by filling in the value's length, and Reader decodes the
 * same bytes in order. A name or value above MAX_LENGTH cancels the list, and too_long_ keeps the
 * start of the first such name.
 */
#include "kiv/engine/fastcgi_params.hpp"

#include <algorithm>

namespace kiv::engine::phases {

namespace {

// The length at the front of `rest`, taken off it; none when `rest` is too short for it.
std::optional<std::size_t> take_len(std::string_view& rest) noexcept {
  if (rest.empty()) return std::nullopt;
  const auto first = static_cast<unsigned char>(rest[0]);
  if (first < 128) {
    rest.remove_prefix(1);
    return first;
  }
  if (rest.size() < 4) return std::nullopt;
  // The top bit only marks the long form and is masked off: the bytes 80 00 01 2C give 1 * 256 +
  // 44 = 300.
  const std::size_t length = (std::size_t{first} & 0x7f) << 24 |
                             std::size_t{static_cast<unsigned char>(rest[1])} << 16 |
                             std::size_t{static_cast<unsigned char>(rest[2])} << 8 |
                             std::size_t{static_cast<unsigned char>(rest[3])};
  rest.remove_prefix(4);
  return length;
}

}  // namespace

std::optional<FastCgiParams::Pair> FastCgiParams::Reader::next() noexcept {
  // Decoding runs on a copy, so a pair that is cut off leaves rest_ where it was and a further
  // call gives none again.
  std::string_view rest = rest_;
  const auto name_size = take_len(rest);
  if (!name_size) return std::nullopt;
  const auto value_size = take_len(rest);
  // The name is checked first, which keeps the subtraction from wrapping below zero.
  if (!value_size || rest.size() < *name_size || rest.size() - *name_size < *value_size) {
    return std::nullopt;
  }
  Pair pair{rest.substr(0, *name_size), rest.substr(*name_size, *value_size)};
  rest_ = rest.substr(*name_size + *value_size);
  return pair;
}

FastCgiParams::FastCgiParams(
    std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  for (const auto& [name, value] : pairs) push(name, value);
}

FastCgiParams::FastCgiParams(const FastCgiParams& other)
    : stream_(other.stream_),
      count_(other.count_),
      too_long_(other.too_long_ ? std::make_unique<const std::string>(*other.too_long_) : nullptr) {
}

FastCgiParams& FastCgiParams::operator=(const FastCgiParams& other) {
  // The copy is complete before it is moved in, so a throw while copying leaves this list
  // unchanged.
  if (this != &other) *this = FastCgiParams(other);
  return *this;
}

void FastCgiParams::push_len(std::string& out, std::uint64_t length) {
  char bytes[4];
  out.append(bytes, put_len(bytes, length));
}

void FastCgiParams::finish_long(std::size_t value_size) {
  const std::size_t name_at = value_at_ - name_size_;
  if (name_size_ > MAX_LENGTH || value_size > MAX_LENGTH) {
    // Sent with its length cut short, the parameter would change: the list is never sent.
    if (too_long_ == nullptr) {
      too_long_ = std::make_unique<const std::string>(
          std::string_view(stream_).substr(name_at, std::min<std::size_t>(name_size_, 64)));
    }
    cancel();
    return;
  }
  if (value_size >= 128) {
    // The value's length needs the 4-byte form: the name and the value move 3 bytes on.
    stream_.insert(name_at, 3, '\0');
    value_at_ += 3;
  }
  // The byte before name_at was kept for this length. For a 300-byte value the insert makes it
  // four bytes, name_at - 1 to name_at + 2, and the name now starts at name_at + 3.
  put_len(stream_.data() + name_at - 1, value_size);
  ++count_;
}

FastCgiParams::Pairs FastCgiParams::pairs() const {
  Pairs out;
  out.reserve(count_);
  Reader read = reader();
  while (const auto pair = read.next()) out.emplace_back(pair->name, pair->value);
  return out;
}

}  // namespace kiv::engine::phases
