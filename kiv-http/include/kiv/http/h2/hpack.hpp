#pragma once

// Header compression for HTTP/2: the decoder of request header blocks and the encoder of
// response header blocks, each with its dynamic table. Sans-I/O: bytes in, fields out, and
// fields in, bytes out.
//
// One HpackDecoder and one HpackEncoder belong to one HTTP/2 connection, created with it and
// used only by the thread that serves it. Blocks must be decoded in the order the peer sent
// them (the dynamic table is shared by all streams of the connection). After a failed decode
// the decoder's table no longer matches the peer's: the connection must end (with
// COMPRESSION_ERROR), the decoder is not used again.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <kiv/common/expected.hpp>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/http/h2/output_bytes.hpp"

namespace kiv::http::h2 {

enum class HpackErrorKind : std::uint8_t {
  Truncated,                 // the block ends inside a representation or a string
  IntegerOverflow,           // an integer does not fit in 32 bits
  IndexZero,                 // an indexed representation names index 0
  IndexOutOfRange,           // an index past the static and dynamic tables
  TableSizeAboveBound,       // a table size update above the size this side advertised
  TableSizeUpdateMisplaced,  // a table size update after the first field of a block
  TableSizeUpdateMissing,  // the advertised size shrank and the block did not start with an update
  HuffmanPadding,          // Huffman padding longer than 7 bits or not all ones
  HuffmanEos,              // the end-of-string code inside a Huffman string
};

struct HpackError {
  HpackErrorKind kind;
  // The system's text for the error, for the error log.
  std::string_view message() const noexcept;
};

// Names the decoder recognises while decoding, so that the user switches on a token instead of
// comparing strings: every name of the static table, then the request names that are not in it
// and that a server must look at (the extended CONNECT pseudo-header and the fields that are
// forbidden in HTTP/2).
enum class FieldToken : std::uint8_t {
  Other,
  Authority,
  Method,
  Path,
  Scheme,
  Status,
  AcceptCharset,
  AcceptEncoding,
  AcceptLanguage,
  AcceptRanges,
  Accept,
  AccessControlAllowOrigin,
  Age,
  Allow,
  Authorization,
  CacheControl,
  ContentDisposition,
  ContentEncoding,
  ContentLanguage,
  ContentLength,
  ContentLocation,
  ContentRange,
  ContentType,
  Cookie,
  Date,
  ETag,
  Expect,
  Expires,
  From,
  Host,
  IfMatch,
  IfModifiedSince,
  IfNoneMatch,
  IfRange,
  IfUnmodifiedSince,
  LastModified,
  Link,
  Location,
  MaxForwards,
  ProxyAuthenticate,
  ProxyAuthorization,
  Range,
  Referer,
  Refresh,
  RetryAfter,
  Server,
  SetCookie,
  StrictTransportSecurity,
  TransferEncoding,
  UserAgent,
  Vary,
  Via,
  WwwAuthenticate,
  // Not in the static table.
  Protocol,
  TE,
  Connection,
  KeepAlive,
  ProxyConnection,
  Upgrade,
};

inline constexpr std::size_t FIELD_TOKEN_COUNT = static_cast<std::size_t>(FieldToken::Upgrade) + 1;

// The lower-case name of a token ("" for Other).
std::string_view field_token_name(FieldToken token) noexcept;
// The token of a name, matched exactly (names in HTTP/2 are lower case); Other when unknown.
FieldToken field_token_of(std::string_view name) noexcept;

// What a block that decoded is, beside its fields.
struct DecodedBlock {
  // The fields passed the header list bound: those from the one that passed it on were not
  // handed over, although the whole block was decoded (the table is in step with the peer's).
  bool list_too_large = false;
};

struct DecodedField {
  std::string_view name;
  std::string_view value;
  FieldToken token = FieldToken::Other;
  bool never_indexed = false;  // the peer asked that no intermediary index this field
};

namespace detail {

// The dynamic table of one side: its entries' bytes in one ring of bytes (name then value,
// oldest first, wrapping at the end), their positions in a ring of entry records. The rings
// grow, by doubling, as entries fill them, up to the table's limit: most connections index a
// few hundred bytes, and a table made whole at once would cost every connection, idle ones
// too, its full size. Memory is never allocated per entry. Sizes count as the protocol says:
// name + value + 32 per entry.
class HpackTable {
 public:
  struct Entry {
    std::uint32_t offset;  // of the name in the byte ring; the value follows it
    std::uint32_t name_len;
    std::uint32_t value_len;
    FieldToken token;
  };

  // `limit`: the largest maximum size the table may be given. Allocates nothing.
  explicit HpackTable(std::uint32_t limit) noexcept : limit_(limit), max_size_(limit) {}

  // Raises the limit to `limit` (keeps the entries; never lowers it).
  void raise_limit(std::uint32_t limit) noexcept { limit_ = std::max(limit_, limit); }
  std::uint32_t limit() const noexcept { return limit_; }
  // Bytes of the ring allocated so far.
  std::uint32_t capacity() const noexcept { return capacity_; }
  std::uint32_t max_size() const noexcept { return max_size_; }
  std::uint32_t size() const noexcept { return size_; }
  std::uint32_t count() const noexcept { return count_; }
  // Sets the table's maximum size (at most limit()), evicting the oldest entries to fit.
  void set_max_size(std::uint32_t max_size) noexcept;
  // Entry `i`, 0 being the newest.
  const Entry& at(std::uint32_t i) const noexcept {
    return entries_[(head_ + entry_slots_ - 1 - i) % entry_slots_];
  }
  // Adds an entry as the newest, evicting the oldest ones to make room; an entry larger than
  // the maximum size empties the table. `name` and `value` must not point into the table.
  // Throws std::bad_alloc when the rings must grow and cannot (make_room() first, and it
  // does not).
  void add(std::string_view name, std::string_view value, FieldToken token);
  // Grows the rings to hold `bytes` of table size (at most the limit), so that adding an
  // entry up to that size allocates nothing. Throws std::bad_alloc.
  void make_room(std::size_t bytes);

  // The bytes at [offset, offset + len) of the ring: a view when they do not wrap, otherwise
  // copied to `spill` (which must hold len bytes).
  std::string_view bytes(std::uint32_t offset, std::uint32_t len, char* spill) const noexcept {
    if (static_cast<std::size_t>(offset) + len <= capacity_) return {ring_.get() + offset, len};
    return unwrap(offset, len, spill);
  }
  bool equals(std::uint32_t offset, std::uint32_t len, std::string_view s) const noexcept;
  std::uint32_t value_offset(const Entry& e) const noexcept {
    return capacity_ == 0 ? 0 : (e.offset + e.name_len) % capacity_;
  }
  bool holds(const char* p) const noexcept {
    return p >= ring_.get() && p < ring_.get() + capacity_;
  }

 private:
  std::string_view unwrap(std::uint32_t offset, std::uint32_t len, char* spill) const noexcept;
  void evict_oldest() noexcept;
  void write(std::string_view s) noexcept;
  // Lays the entries out again, oldest first from offset 0, in rings of `capacity` bytes.
  void relayout(std::uint32_t capacity);

  std::unique_ptr<char[]> ring_;
  std::unique_ptr<Entry[]> entries_;
  std::uint32_t limit_;            // the largest maximum size allowed
  std::uint32_t capacity_ = 0;     // bytes of ring_, at most limit_
  std::uint32_t entry_slots_ = 1;  // capacity_ / 32 + 1: no entry is smaller than 32
  std::uint32_t max_size_ = 0;
  std::uint32_t size_ = 0;
  std::uint32_t count_ = 0;
  std::uint32_t head_ = 0;   // slot of the next entry
  std::uint32_t write_ = 0;  // ring offset of the next entry's bytes
};

}  // namespace detail

class HpackDecoder {
 public:
  // `max_table_size`: the size the peer's encoder may use from the start, which is 4096 until it
  // has acknowledged a SETTINGS_HEADER_TABLE_SIZE of this side; a different advertised size
  // takes effect through set_max_table_size() when the peer acknowledges it.
  explicit HpackDecoder(std::uint32_t max_table_size = 4096);

  // The table size this side advertised (call when the peer acknowledged the SETTINGS). A size
  // update may not pass it. When it is below the table's current size, the next block must
  // start with a size update, as the peer's encoder has to send one.
  void set_max_table_size(std::uint32_t bound);

  // Decodes one whole header block, calling sink(const DecodedField&) per field in order. The
  // views are valid only during the call. Fails on malformed input. Once the sum of
  // (name + value + 32) over the fields passes `max_list_bytes`, no more fields are handed
  // over, but the block is still decoded to its end, so that the table stays in step with the
  // peer's and the request can be refused alone; the result says so. Allocates nothing per
  // field; its scratch space grows with the largest block and is reused.
  template <class Sink>
  Expected<DecodedBlock, HpackError> decode(std::span<const std::uint8_t> block,
                                            std::size_t max_list_bytes, Sink&& sink) {
    const std::uint8_t* p = block.data();
    const std::uint8_t* const end = p + block.size();
    if (auto started = begin_block(p, end); !started) return std::unexpected(started.error());
    std::size_t list_bytes = 0;
    DecodedBlock result;
    DecodedField field;
    while (p != end) {
      if (auto got = next_field(p, end, field, result.list_too_large); !got) [[unlikely]]
        return std::unexpected(got.error());
      if (result.list_too_large) [[unlikely]]
        continue;
      list_bytes += field.name.size() + field.value.size() + 32;
      if (list_bytes > max_list_bytes) [[unlikely]] {
        result.list_too_large = true;
        continue;
      }
      sink(std::as_const(field));
    }
    return result;
  }

  const detail::HpackTable& table() const noexcept { return table_; }

 private:
  Expected<void, HpackError> begin_block(const std::uint8_t*& p, const std::uint8_t* end);
  // `skip`: the field is not handed over, only decoded for the table's sake, so an indexed
  // one's bytes are not looked at.
  Expected<void, HpackError> next_field(const std::uint8_t*& p, const std::uint8_t* end,
                                        DecodedField& field, bool skip);
  Expected<std::string_view, HpackError> read_string(const std::uint8_t*& p,
                                                     const std::uint8_t* end);

  detail::HpackTable table_;
  std::uint32_t bound_;              // the advertised size
  bool update_required_ = false;  // the bound shrank below the table's size
  // Huffman-decoded strings and wrapped table entries of the block being decoded: the thread's
  // scratch space, which a decode uses only until it returns, so the decoders of one thread
  // share it.
  char* scratch_ = nullptr;
  char* scratch_at_ = nullptr;  // next free byte of scratch_ for the current field
};

class HpackEncoder {
 public:
  // `max_table_size`: the most this side keeps for its dynamic table, whatever the peer allows.
  explicit HpackEncoder(std::uint32_t max_table_size = 4096);

  // The peer's SETTINGS_HEADER_TABLE_SIZE. The table changes at the start of the next block,
  // which then begins with the size update (0: nothing is indexed any more).
  void set_peer_max_table_size(std::uint32_t size);

  // The writers append to `out`, a byte vector (std::vector<std::uint8_t> or OutputBytes).
  // Starts a block in `out`: a pending table size update goes first.
  template <class Out>
  void begin_block(Out& out);
  // `:status`, a three-digit code: the common ones as one indexed byte.
  template <class Out>
  void status(Out& out, unsigned code);
  // A response field by token (its name is the token's). Values that repeat on a connection
  // (server, content-type, accept-ranges, cache headers, the date, last-modified, ...) are
  // indexed in the dynamic table and sent as one index once there; values that change from
  // file to file (content-length, etag, location, ...) and others are literals without
  // indexing, with the static table's index for the name.
  template <class Out>
  void field(Out& out, FieldToken token, std::string_view value);
  // A response field by its lower-case name.
  template <class Out>
  void field(Out& out, std::string_view name, std::string_view value);

  const detail::HpackTable& table() const noexcept { return table_; }
  // Changes whenever the dynamic table or a size update still to announce does. A block whose
  // encoding left it as it was changed nothing on either side: while it stays the same, the
  // same fields are coded to the same bytes again.
  std::uint64_t state() const noexcept { return state_; }

 private:
  template <class Out>
  void literal(Out& out, std::uint8_t pattern, int prefix_bits, std::uint32_t name_index,
               std::string_view name, std::string_view value);

  detail::HpackTable table_;
  std::uint32_t own_max_;
  std::uint32_t pending_min_ = 0;   // the smallest size since the last block
  std::uint32_t pending_size_ = 0;  // the size to announce
  std::uint64_t state_ = 0;
  bool pending_ = false;
};

}  // namespace kiv::http::h2
