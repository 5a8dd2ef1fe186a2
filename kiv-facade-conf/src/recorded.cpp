/*
 * Records what a reading of the configuration got from the file system, and replays it from the
 * record alone. `RecordingFs` asks the real file system, keeps each result, failures included, as
 * an entry and answers from that entry. `encode` writes the entries as bytes, `decode` checks and
 * rebuilds them, and `ReplayingFs` answers the same requests from them. `entry_size`, `encode` and
 * `decode` must agree on the layout, because the recorder holds the record below its bound by
 * computed sizes.
 */
#include "kiv/facade_conf/recorded.hpp"

#include <fmt/format.h>
#include <limits.h>

#include <limits>
#include <optional>
#include <utility>

#include "kiv/common/text.hpp"

namespace kiv::facade_conf {
namespace {

constexpr std::string_view MARKER = "KIVCREC1";
constexpr std::size_t COUNT_BYTES = 4;
// Kind, outcome, the path's length and the length (or count) of what follows it.
constexpr std::size_t ENTRY_BYTES = 1 + 1 + 4 + 4;

// The 8 bytes of the marker and the 4 of the count come before the first entry. Changing either
// stops the build here until the starting size is brought into line.
static_assert(MARKER.size() + COUNT_BYTES == 12, "RecordingFs starts its size here");
// `put_u32` narrows without a check and relies on this.
static_assert(MAX_RECORD_BYTES <= std::numeric_limits<std::uint32_t>::max(),
              "every length of a bounded record fits its 32-bit field");

// Must count exactly what `encode` writes. A successful read of "a.conf" with 20 bytes of text
// takes 10 + 6 + 20 = 36 bytes.
std::size_t entry_size(const RecordEntry& entry) {
  std::size_t size = ENTRY_BYTES + entry.path.size();
  // Only a successful glob carries a list of paths, each with its own 4-byte length. A failed one
  // carries an error text and is laid out like a read.
  if (entry.kind == RecordEntry::Kind::Glob && entry.ok) {
    for (const std::string& path : entry.paths) size += 4 + path.size();
  } else {
    size += entry.text.size();
  }
  return size;
}

void put_u32(std::string& out, std::size_t value) {
  const auto v = static_cast<std::uint32_t>(value);
  // The lowest byte goes first whatever the machine's byte order: 258 becomes 2, 1, 0, 0.
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

void put_bytes(std::string& out, std::string_view bytes) {
  put_u32(out, bytes.size());
  out.append(bytes);
}

// Reads the encoded record front to back; every take fails rather than read past the end.
class Reader {
 public:
  // Holds a view, not a copy: the encoded bytes must outlive the reader and the views it gives
  // out.
  explicit Reader(std::string_view bytes) : rest_(bytes) {}

  std::size_t remaining() const noexcept { return rest_.size(); }

  std::optional<std::uint8_t> u8() {
    if (rest_.empty()) return std::nullopt;
    const auto v = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return v;
  }

  std::optional<std::uint32_t> u32() {
    if (rest_.size() < 4) return std::nullopt;
    std::uint32_t v = 0;
    // Goes from the highest byte down, undoing `put_u32`. The cast to an unsigned byte matters
    // where char is signed: a byte of 0x80 or more would otherwise extend its sign over the bits
    // already read.
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(rest_[i]);
    rest_.remove_prefix(4);
    return v;
  }

  std::optional<std::string_view> bytes(std::size_t n) {
    if (rest_.size() < n) return std::nullopt;
    const std::string_view out = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return out;
  }

  // A length-prefixed byte string.
  std::optional<std::string_view> counted() {
    const auto n = u32();
    if (!n) return std::nullopt;
    // When the bytes run short, the length before them is already consumed. `decode` gives up at
    // the first failure, so it does not read on from there.
    return bytes(*n);
  }

 private:
  std::string_view rest_;
};

std::unexpected<RecordError> broken(std::string text) {
  return std::unexpected(RecordError{"configuration record is broken: " + std::move(text)});
}

}  // namespace

// Stores the entry, or a failure in its place when it would take the record past the limit.
// Callers must therefore answer from the stored entry and not from what they passed in.
void RecordingFs::keep(RecordEntry entry) {
  // Room kept below the bound for the failure that ends a reading grown too large, so that
  // the record with it still fits what a decoder takes.
  constexpr std::size_t FAILURE_ROOM = ENTRY_BYTES + PATH_MAX + 256;
  // A bound smaller than the room gives 0 instead of wrapping round to a huge limit.
  const std::size_t limit = max_bytes_ > FAILURE_ROOM ? max_bytes_ - FAILURE_ROOM : 0;
  std::size_t size = entry_size(entry);
  // The first test protects the subtraction in the second from wrapping. With a limit of 100 and
  // 90 bytes used, an entry of 20 is refused, since 90 is more than 100 - 20.
  if (size > limit || size_ > limit - size) {
    entry.ok = false;
    entry.paths.clear();
    entry.text = fmt::format(
        "the configuration's files take more than {} bytes, more than one reading may hand over",
        max_bytes_);
    // A path that long names no file the system could open; only its beginning is kept.
    if (entry.path.size() > PATH_MAX) entry.path.resize(PATH_MAX);
    // The entry now holds the message in place of its content, so its size is counted anew before
    // it is added.
    size = entry_size(entry);
  }
  size_ += size;
  record_.entries.push_back(std::move(entry));
}

ReadResult RecordingFs::read(const std::filesystem::path& path) {
  ReadResult text = real_.read(path);
  RecordEntry entry;
  entry.kind = RecordEntry::Kind::Read;
  entry.path = path.native();
  entry.ok = text.has_value();
  entry.text = text ? std::move(*text) : std::move(text).error();
  keep(std::move(entry));
  // Answering from the kept entry lets the caller see a failure that `keep` put in place of the
  // text, which is also what a replay will give.
  const RecordEntry& kept = record_.entries.back();
  if (!kept.ok) return std::unexpected(kept.text);
  return kept.text;
}

GlobResult RecordingFs::glob(const std::filesystem::path& pattern) {
  GlobResult matched = real_.glob(pattern);
  RecordEntry entry;
  entry.kind = RecordEntry::Kind::Glob;
  entry.path = pattern.native();
  entry.ok = matched.has_value();
  if (matched) {
    entry.paths.reserve(matched->size());
    for (const std::filesystem::path& path : *matched) entry.paths.push_back(path.native());
  } else {
    entry.text = std::move(matched).error();
  }
  keep(std::move(entry));
  // As in `read`, an oversized list of matches reaches the caller as the failure that was kept.
  const RecordEntry& kept = record_.entries.back();
  if (!kept.ok) return std::unexpected(kept.text);
  return std::vector<std::filesystem::path>(kept.paths.begin(), kept.paths.end());
}

// Each entry answers once. A file read twice needs two entries, and gets their results in the
// order they were recorded, even if the file changed in between. `taken_` has to hold one flag for
// each entry.
const RecordEntry* ReplayingFs::take(RecordEntry::Kind kind, std::string_view path) {
  for (std::size_t i = 0; i < record_.entries.size(); ++i) {
    const RecordEntry& entry = record_.entries[i];
    if (taken_[i] || entry.kind != kind || entry.path != path) continue;
    taken_[i] = true;
    return &entry;
  }
  return nullptr;
}

ReadResult ReplayingFs::read(const std::filesystem::path& path) {
  const RecordEntry* entry = take(RecordEntry::Kind::Read, path.native());
  // A request that finds no unused entry fails; there is no fallback to the real file system.
  if (entry == nullptr) return std::unexpected(std::string(NOT_RECORDED));
  if (!entry->ok) return std::unexpected(entry->text);
  return entry->text;
}

GlobResult ReplayingFs::glob(const std::filesystem::path& pattern) {
  const RecordEntry* entry = take(RecordEntry::Kind::Glob, pattern.native());
  if (entry == nullptr) return std::unexpected(std::string(NOT_RECORDED));
  if (!entry->ok) return std::unexpected(entry->text);
  return std::vector<std::filesystem::path>(entry->paths.begin(), entry->paths.end());
}

std::string encode(const FileRecord& record) {
  // The same sizes the recorder counts with, so one reservation covers the whole output.
  std::size_t size = MARKER.size() + COUNT_BYTES;
  for (const RecordEntry& entry : record.entries) size += entry_size(entry);
  std::string out;
  out.reserve(size);
  out.append(MARKER);
  put_u32(out, record.entries.size());
  for (const RecordEntry& entry : record.entries) {
    out.push_back(static_cast<char>(entry.kind));
    out.push_back(entry.ok ? 1 : 0);
    put_bytes(out, entry.path);
    // `decode` makes this same test on the kind and outcome bytes to know whether a path count or
    // a single text follows.
    if (entry.kind == RecordEntry::Kind::Glob && entry.ok) {
      put_u32(out, entry.paths.size());
      for (const std::string& path : entry.paths) put_bytes(out, path);
    } else {
      put_bytes(out, entry.text);
    }
  }
  return out;
}

Expected<FileRecord, RecordError> decode(std::string_view bytes) {
  if (bytes.size() > MAX_RECORD_BYTES) {
    return broken(fmt::format("{} bytes, more than the {} a record may take", bytes.size(),
                              MAX_RECORD_BYTES));
  }
  Reader in(bytes);
  const auto marker = in.bytes(MARKER.size());
  if (!marker || *marker != MARKER) return broken("it does not begin with its marker");
  const auto count = in.u32();
  if (!count) return broken("it ends inside its entry count");
  // Each entry takes at least its fixed part: a count beyond that cannot be honest, and is
  // refused before anything is allocated for it.
  if (*count > in.remaining() / ENTRY_BYTES) {
    return broken(fmt::format("it announces {} entries in {} bytes", *count, in.remaining()));
  }

  FileRecord record;
  record.entries.reserve(*count);
  for (std::uint32_t i = 0; i < *count; ++i) {
    RecordEntry entry;
    const auto kind = in.u8();
    const auto ok = in.u8();
    if (!kind || !ok) return broken(fmt::format("entry {} is cut short", i));
    // Tested before the cast below, so that `entry.kind` holds one of the two known kinds.
    if (*kind != static_cast<std::uint8_t>(RecordEntry::Kind::Read) &&
        *kind != static_cast<std::uint8_t>(RecordEntry::Kind::Glob)) {
      return broken(fmt::format("entry {} has the unknown kind {}", i, *kind));
    }
    if (*ok > 1) return broken(fmt::format("entry {} has the unknown outcome {}", i, *ok));
    entry.kind = static_cast<RecordEntry::Kind>(*kind);
    entry.ok = *ok == 1;
    const auto path = in.counted();
    if (!path) return broken(fmt::format("entry {} is cut short", i));
    // Copied out of the input, so the finished record does not depend on `bytes` staying alive.
    entry.path = *path;

    if (entry.kind == RecordEntry::Kind::Glob && entry.ok) {
      const auto matches = in.u32();
      if (!matches) return broken(fmt::format("entry {} is cut short", i));
      // Each path takes at least its 4-byte length, so 40 remaining bytes allow 10 paths at most.
      // This bounds the reservation below by the size of the input.
      if (*matches > in.remaining() / 4) {
        return broken(
            fmt::format("entry {} announces {} paths in {} bytes", i, *matches, in.remaining()));
      }
      entry.paths.reserve(*matches);
      for (std::uint32_t m = 0; m < *matches; ++m) {
        const auto match = in.counted();
        if (!match) return broken(fmt::format("entry {} is cut short", i));
        entry.paths.emplace_back(*match);
      }
    } else {
      const auto text = in.counted();
      if (!text) return broken(fmt::format("entry {} is cut short", i));
      // The lexer takes what the real reader gives, which is always UTF-8; an error text is
      // shown to the operator, who is owed text as well.
      if (!common::is_valid_utf8(*text)) {
        return broken(fmt::format("entry {} holds text that is not UTF-8", i));
      }
      entry.text = *text;
    }
    record.entries.push_back(std::move(entry));
  }
  // Leftover bytes mean that the count and the content disagree, so the whole record is refused.
  if (in.remaining() != 0) {
    return broken(fmt::format("{} bytes follow its last entry", in.remaining()));
  }
  return record;
}

}  // namespace kiv::facade_conf
