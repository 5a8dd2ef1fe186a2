#pragma once

// The parameters of a FastCGI request, kept as the application receives them: one name-value
// pair stream (each pair its name's length, its value's length, the name, the value; a length
// below 128 in one byte, any other in four with the top bit set) and the number of pairs in it.
// The engine writes each parameter straight into the stream, its value rendered in place, so
// that request handling sends the stream as it stands, with no list of texts made and copied
// again per request. Kept across requests (see FastCgiStorage), the stream's capacity serves
// the next request's parameters.
//
// Writing a parameter: `start` writes its lengths' room and its name, the value is appended to
// `value_out()` and nothing else is, then `finish` ends the parameter or `cancel` takes it off
// the stream again. A name or value longer than MAX_LENGTH cannot be sent without cutting it
// short: `finish` leaves such a parameter out and the list remembers the first one, so that the
// request is refused rather than sent with a parameter changed.
//
// Lifecycle: the engine's content phase writes a list into the pass's kept storage and hands it
// out in the FastCGI action; request handling reads the stream on the same serving thread and
// gives it back (`reclaim`). A list is never shared between threads.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/common/text.hpp"

namespace kiv::engine::phases {

class FastCgiParams {
 public:
  // Longest name or value the 4-byte length form can carry.
  static constexpr std::uint64_t MAX_LENGTH = (std::uint64_t{1} << 31) - 1;

  using Pairs = std::vector<std::pair<std::string, std::string>>;

  struct Pair {
    std::string_view name;
    std::string_view value;
  };

  // Reads the pairs of a stream this class wrote, in order. A stream cut short ends at the
  // last whole pair.
  class Reader {
   public:
    explicit Reader(std::string_view stream) noexcept : rest_(stream) {}
    std::optional<Pair> next() noexcept;

   private:
    std::string_view rest_;
  };

  FastCgiParams() = default;
  // The pairs in order, as `push` writes them.
  FastCgiParams(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs);

  // A list moved from is left empty, ready to be written again. A move is a few words: the
  // list moves from the kept storage to the action and back on every request.
  FastCgiParams(FastCgiParams&& other) noexcept
      : stream_(std::move(other.stream_)),
        count_(std::exchange(other.count_, 0)),
        too_long_(std::move(other.too_long_)) {
    other.stream_.clear();
  }
  FastCgiParams& operator=(FastCgiParams&& other) noexcept {
    stream_ = std::move(other.stream_);
    count_ = std::exchange(other.count_, 0);
    too_long_ = std::move(other.too_long_);
    other.stream_.clear();
    return *this;
  }
  FastCgiParams(const FastCgiParams& other);
  FastCgiParams& operator=(const FastCgiParams& other);
  ~FastCgiParams() = default;

  // Appends `length` (at most MAX_LENGTH) in the 1-byte form below 128, else the 4-byte form.
  static void push_len(std::string& out, std::uint64_t length);

  // Empties the list; the stream keeps its capacity.
  void clear() noexcept {
    stream_.clear();
    count_ = 0;
    too_long_.reset();
  }

  // Starts a parameter named `name`.
  void start(std::string_view name) {
    start(name.size(),
          [name](char* out) noexcept { common::copy_bytes(out, name.data(), name.size()); });
  }
  // Starts a parameter whose name of `name_size` bytes `write_name(char* at)` writes.
  template <class WriteName>
  void start(std::size_t name_size, WriteName&& write_name) {
    const std::size_t at = stream_.size();
    // The value's length takes one byte until the value is known to need four; `finish` writes
    // it.
    const std::size_t name_at = at + (name_size < 128 ? 2 : 5);
    name_size_ = name_size;
    value_at_ = name_at + name_size;
    // The size handed to the writer may be the capacity reserved rather than the one asked
    // for, so the writer answers with its own.
    stream_.resize_and_overwrite(value_at_, [&](char* begin, std::size_t) {
      put_len(begin + at, name_size);
      write_name(begin + name_at);
      return name_at + name_size;
    });
  }
  // Where the started parameter's value is appended.
  std::string& value_out() noexcept { return stream_; }
  // The started parameter's name and its value as appended so far.
  std::string_view name() const noexcept {
    return {stream_.data() + value_at_ - name_size_, name_size_};
  }
  std::string_view value() const noexcept {
    return {stream_.data() + value_at_, stream_.size() - value_at_};
  }
  bool value_empty() const noexcept { return stream_.size() == value_at_; }
  // Ends the started parameter.
  void finish() {
    const std::size_t value_size = stream_.size() - value_at_;
    // Both below 128 (nearly always): one byte for the value's length, where it was left.
    if ((value_size | name_size_) < 128) {
      stream_.data()[value_at_ - name_size_ - 1] = static_cast<char>(value_size);
      ++count_;
      return;
    }
    finish_long(value_size);
  }
  // Takes the started parameter off the stream.
  void cancel() noexcept { stream_.resize(value_at_ - name_size_ - (name_size_ < 128 ? 2 : 5)); }

  // Appends one whole parameter.
  void push(std::string_view name, std::string_view value) {
    start(name);
    stream_.append(value);
    finish();
  }

  // The pair stream of the parameters written, in order.
  std::string_view stream() const noexcept { return stream_; }
  std::size_t capacity() const noexcept { return stream_.capacity(); }
  // The number of parameters written.
  std::size_t size() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }
  // The first bytes (at most 64) of the name of the first parameter left out as too long for
  // the record format; none when every parameter was written.
  std::optional<std::string_view> too_long() const noexcept {
    if (too_long_ == nullptr) return std::nullopt;
    return std::string_view(*too_long_);
  }

  Reader reader() const noexcept { return Reader(stream_); }
  // The parameters as (name, value) pairs, in order.
  Pairs pairs() const;

  friend bool operator==(const FastCgiParams& a, const FastCgiParams& b) noexcept {
    return a.count_ == b.count_ && a.stream_ == b.stream_ && a.too_long() == b.too_long();
  }

 private:
  // Writes `length` at `out` in its form; the end of what it wrote.
  static char* put_len(char* out, std::uint64_t length) noexcept {
    if (length < 128) {
      *out = static_cast<char>(length);
      return out + 1;
    }
    const std::uint64_t marked = length | (std::uint64_t{1} << 31);
    out[0] = static_cast<char>((marked >> 24) & 0xff);
    out[1] = static_cast<char>((marked >> 16) & 0xff);
    out[2] = static_cast<char>((marked >> 8) & 0xff);
    out[3] = static_cast<char>(marked & 0xff);
    return out + 4;
  }

  // `finish` for a name or value of 128 bytes or more: the value's length takes the 4-byte
  // form, or the parameter is too long to be sent at all.
  void finish_long(std::size_t value_size);

  // The parameter being written: its name's size and where its value starts. Not side by side:
  // written together in each `start`, neighbours would be packed into one vector store, which
  // costs more than two plain ones.
  std::size_t name_size_ = 0;
  std::string stream_;
  std::size_t count_ = 0;
  std::size_t value_at_ = 0;
  // Held apart: nearly every list has none, and moves only a pointer for it.
  std::unique_ptr<const std::string> too_long_;
};

}  // namespace kiv::engine::phases
