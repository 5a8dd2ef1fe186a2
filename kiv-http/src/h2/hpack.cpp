#include <algorithm>
#include <array>
#include <cstring>
#include <kiv/http/h2/hpack.hpp>

#include "h2/huffman.hpp"

namespace kiv::http::h2 {
namespace {

using T = FieldToken;

constexpr std::array<std::string_view, FIELD_TOKEN_COUNT> TOKEN_NAMES = {
    "",
    ":authority",
    ":method",
    ":path",
    ":scheme",
    ":status",
    "accept-charset",
    "accept-encoding",
    "accept-language",
    "accept-ranges",
    "accept",
    "access-control-allow-origin",
    "age",
    "allow",
    "authorization",
    "cache-control",
    "content-disposition",
    "content-encoding",
    "content-language",
    "content-length",
    "content-location",
    "content-range",
    "content-type",
    "cookie",
    "date",
    "etag",
    "expect",
    "expires",
    "from",
    "host",
    "if-match",
    "if-modified-since",
    "if-none-match",
    "if-range",
    "if-unmodified-since",
    "last-modified",
    "link",
    "location",
    "max-forwards",
    "proxy-authenticate",
    "proxy-authorization",
    "range",
    "referer",
    "refresh",
    "retry-after",
    "server",
    "set-cookie",
    "strict-transport-security",
    "transfer-encoding",
    "user-agent",
    "vary",
    "via",
    "www-authenticate",
    ":protocol",
    "te",
    "connection",
    "keep-alive",
    "proxy-connection",
    "upgrade",
};

struct StaticEntry {
  FieldToken token;
  std::string_view value;
};

// The static table, index 1 first.
constexpr StaticEntry STATIC_TABLE[] = {
    {T::Authority, ""},
    {T::Method, "GET"},
    {T::Method, "POST"},
    {T::Path, "/"},
    {T::Path, "/index.html"},
    {T::Scheme, "http"},
    {T::Scheme, "https"},
    {T::Status, "200"},
    {T::Status, "204"},
    {T::Status, "206"},
    {T::Status, "304"},
    {T::Status, "400"},
    {T::Status, "404"},
    {T::Status, "500"},
    {T::AcceptCharset, ""},
    {T::AcceptEncoding, "gzip, deflate"},
    {T::AcceptLanguage, ""},
    {T::AcceptRanges, ""},
    {T::Accept, ""},
    {T::AccessControlAllowOrigin, ""},
    {T::Age, ""},
    {T::Allow, ""},
    {T::Authorization, ""},
    {T::CacheControl, ""},
    {T::ContentDisposition, ""},
    {T::ContentEncoding, ""},
    {T::ContentLanguage, ""},
    {T::ContentLength, ""},
    {T::ContentLocation, ""},
    {T::ContentRange, ""},
    {T::ContentType, ""},
    {T::Cookie, ""},
    {T::Date, ""},
    {T::ETag, ""},
    {T::Expect, ""},
    {T::Expires, ""},
    {T::From, ""},
    {T::Host, ""},
    {T::IfMatch, ""},
    {T::IfModifiedSince, ""},
    {T::IfNoneMatch, ""},
    {T::IfRange, ""},
    {T::IfUnmodifiedSince, ""},
    {T::LastModified, ""},
    {T::Link, ""},
    {T::Location, ""},
    {T::MaxForwards, ""},
    {T::ProxyAuthenticate, ""},
    {T::ProxyAuthorization, ""},
    {T::Range, ""},
    {T::Referer, ""},
    {T::Refresh, ""},
    {T::RetryAfter, ""},
    {T::Server, ""},
    {T::SetCookie, ""},
    {T::StrictTransportSecurity, ""},
    {T::TransferEncoding, ""},
    {T::UserAgent, ""},
    {T::Vary, ""},
    {T::Via, ""},
    {T::WwwAuthenticate, ""},
};
constexpr std::uint32_t STATIC_COUNT = std::size(STATIC_TABLE);
static_assert(STATIC_COUNT == 61);

// The first static index of each token's name (0: not in the static table).
constexpr std::array<std::uint8_t, FIELD_TOKEN_COUNT> build_static_name_index() {
  std::array<std::uint8_t, FIELD_TOKEN_COUNT> index{};
  for (std::uint32_t i = STATIC_COUNT; i > 0; --i)
    index[static_cast<std::size_t>(STATIC_TABLE[i - 1].token)] = static_cast<std::uint8_t>(i);
  return index;
}
constexpr auto STATIC_NAME_INDEX = build_static_name_index();

// Tokens ordered by name length, so that a literal name is compared only with the names of
// its length.
constexpr std::size_t LONGEST_NAME = 27;  // access-control-allow-origin
struct ByLength {
  std::array<FieldToken, FIELD_TOKEN_COUNT> tokens{};
  std::array<std::uint8_t, LONGEST_NAME + 2> start{};  // tokens of length n: [start[n], start[n+1])
};
constexpr ByLength build_by_length() {
  ByLength t;
  std::size_t at = 0;
  for (std::size_t len = 0; len <= LONGEST_NAME; ++len) {
    t.start[len] = static_cast<std::uint8_t>(at);
    for (std::size_t i = 1; i < FIELD_TOKEN_COUNT; ++i)
      if (TOKEN_NAMES[i].size() == len) t.tokens[at++] = static_cast<FieldToken>(i);
  }
  t.start[LONGEST_NAME + 1] = static_cast<std::uint8_t>(at);
  return t;
}
constexpr ByLength BY_LENGTH = build_by_length();
static_assert(BY_LENGTH.start[LONGEST_NAME + 1] == FIELD_TOKEN_COUNT - 1,
              "every name is at most LONGEST_NAME long");

HpackError fail(HpackErrorKind kind) { return HpackError{kind}; }

// An integer with an N-bit prefix. Values pass 32 bits, or use a sixth continuation byte,
// only in a hostile block.
Expected<std::uint32_t, HpackError> read_long_int(const std::uint8_t*& p, const std::uint8_t* end,
                                                  std::uint32_t first);

inline Expected<std::uint32_t, HpackError> read_int(const std::uint8_t*& p, const std::uint8_t* end,
                                                    int prefix_bits) {
  const std::uint32_t prefix_max = (1U << prefix_bits) - 1;
  const std::uint32_t first = *p++ & prefix_max;
  if (first < prefix_max) [[likely]]
    return first;
  return read_long_int(p, end, first);
}

// The continuation bytes of an integer whose prefix is full.
Expected<std::uint32_t, HpackError> read_long_int(const std::uint8_t*& p, const std::uint8_t* end,
                                                  std::uint32_t first) {
  std::uint64_t value = first;
  for (unsigned shift = 0;; shift += 7) {
    if (p == end) return std::unexpected(fail(HpackErrorKind::Truncated));
    if (shift >= 32) return std::unexpected(fail(HpackErrorKind::IntegerOverflow));
    const std::uint8_t b = *p++;
    value += static_cast<std::uint64_t>(b & 0x7fU) << shift;
    if (value > UINT32_MAX) return std::unexpected(fail(HpackErrorKind::IntegerOverflow));
    if ((b & 0x80U) == 0) return static_cast<std::uint32_t>(value);
  }
}

std::uint8_t* put_int(std::uint8_t* p, std::uint8_t pattern, int prefix_bits, std::uint32_t value) {
  const std::uint32_t prefix_max = (1U << prefix_bits) - 1;
  if (value < prefix_max) {
    *p++ = static_cast<std::uint8_t>(pattern | value);
    return p;
  }
  *p++ = static_cast<std::uint8_t>(pattern | prefix_max);
  value -= prefix_max;
  while (value >= 0x80) {
    *p++ = static_cast<std::uint8_t>(0x80U | (value & 0x7fU));
    value >>= 7;
  }
  *p++ = static_cast<std::uint8_t>(value);
  return p;
}

constexpr std::size_t INT_BYTES = 6;  // the longest 32-bit integer
// What put_string may write for `s`: its length, then the string or the attempt to code it.
constexpr std::size_t string_bound(std::string_view s) { return INT_BYTES + s.size() + 4; }

// A string literal, Huffman-coded only when that is shorter.
std::uint8_t* put_string(std::uint8_t* p, std::string_view s) {
  if (s.size() < 0x7f) {
    // A shorter code also has a one-byte length: code in place after it, in one pass.
    const std::size_t coded = huffman::encode_if_shorter(s, p + 1, s.size());
    if (coded != 0) {
      *p = static_cast<std::uint8_t>(0x80U | coded);
      return p + 1 + coded;
    }
  } else if (const std::size_t coded = huffman::encoded_size(s); coded < s.size()) {
    p = put_int(p, 0x80, 7, static_cast<std::uint32_t>(coded));
    huffman::encode(s, p);
    return p + coded;
  }
  p = put_int(p, 0x00, 7, static_cast<std::uint32_t>(s.size()));
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

// Room at the end of `out` for `bound` bytes; finish() trims to what was written.
template <class Out>
struct Appender {
  Out& out;
  std::size_t at;
  Appender(Out& o, std::size_t bound) : out(o), at(o.size()) { out.resize(at + bound); }
  std::uint8_t* begin() { return out.data() + at; }
  void finish(const std::uint8_t* end) { out.resize(static_cast<std::size_t>(end - out.data())); }
};

// A literal without indexing does not depend on the connection's table: a value is coded to
// the same bytes on every connection. The thread keeps the last coding of each field whose
// value changes from file to file yet repeats for as long as the same file is asked for (its
// length and entity tag), and copies it when the same value comes again.
struct CodedLiteral {
  std::uint8_t value_len = 0;
  std::uint8_t field_len = 0;  // 0: nothing kept
  char value[38] = {};
  std::uint8_t field[48] = {};  // the name's index, the length, the coded value: at most 41
};
constinit thread_local std::array<CodedLiteral, 2> coded_literals{};

CodedLiteral* coded_literal(FieldToken token) noexcept {
  switch (token) {
    case T::ETag:
      return &coded_literals[0];
    case T::ContentLength:
      return &coded_literals[1];
    default:
      return nullptr;
  }
}

// Fields whose values repeat from response to response on a connection: worth a dynamic-table
// entry. The date is the same for every answer of a second, and files published together share
// a modification time; 30 bytes each that a client would otherwise decode for every answer. The
// others (lengths, entity tags, cookies, locations) change from file to file or per response,
// and would only push the repeating entries out of the table.
constexpr bool indexes_repeated(FieldToken token) {
  switch (token) {
    case T::Date:
    case T::LastModified:
    case T::Server:
    case T::ContentType:
    case T::AcceptRanges:
    case T::CacheControl:
    case T::Vary:
    case T::ContentEncoding:
    case T::ContentLanguage:
    case T::StrictTransportSecurity:
    case T::AccessControlAllowOrigin:
    case T::Allow:
    case T::Via:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string_view HpackError::message() const noexcept {
  switch (kind) {
    case HpackErrorKind::Truncated:
      return "header block ends inside a field";
    case HpackErrorKind::IntegerOverflow:
      return "header block integer too large";
    case HpackErrorKind::IndexZero:
      return "header block refers to index 0";
    case HpackErrorKind::IndexOutOfRange:
      return "header block refers to an index past its tables";
    case HpackErrorKind::TableSizeAboveBound:
      return "header table size update above the advertised size";
    case HpackErrorKind::TableSizeUpdateMisplaced:
      return "header table size update after the first field of a block";
    case HpackErrorKind::TableSizeUpdateMissing:
      return "header block does not start with the table size update its smaller size requires";
    case HpackErrorKind::HuffmanPadding:
      return "Huffman-coded string padded with more than 7 bits or with zero bits";
    case HpackErrorKind::HuffmanEos:
      return "Huffman-coded string contains the end-of-string code";
  }
  return "header block error";
}

std::string_view field_token_name(FieldToken token) noexcept {
  return TOKEN_NAMES[static_cast<std::size_t>(token)];
}

FieldToken field_token_of(std::string_view name) noexcept {
  if (name.size() > LONGEST_NAME) return T::Other;
  const std::size_t end = BY_LENGTH.start[name.size() + 1];
  for (std::size_t i = BY_LENGTH.start[name.size()]; i < end; ++i) {
    const FieldToken token = BY_LENGTH.tokens[i];
    if (std::memcmp(TOKEN_NAMES[static_cast<std::size_t>(token)].data(), name.data(),
                    name.size()) == 0)
      return token;
  }
  return T::Other;
}

// ---- The dynamic table ----

namespace detail {

void HpackTable::relayout(std::uint32_t capacity) {
  auto ring = std::make_unique_for_overwrite<char[]>(capacity);
  const std::uint32_t slots = capacity / 32 + 1;
  auto entries = std::make_unique_for_overwrite<Entry[]>(slots);
  // Lay the entries out again from offset 0, oldest first.
  std::uint32_t at = 0;
  for (std::uint32_t i = count_; i > 0; --i) {
    const Entry& e = this->at(i - 1);
    const std::uint32_t len = e.name_len + e.value_len;
    const std::string_view b = bytes(e.offset, len, ring.get() + at);  // copies when wrapped
    if (b.data() != ring.get() + at) std::memcpy(ring.get() + at, b.data(), len);
    entries[count_ - i] = Entry{at, e.name_len, e.value_len, e.token};
    at += len;
  }
  ring_ = std::move(ring);
  entries_ = std::move(entries);
  capacity_ = capacity;
  entry_slots_ = slots;
  head_ = count_ % slots;
  write_ = capacity == 0 ? 0 : at % capacity;
}

void HpackTable::set_max_size(std::uint32_t max_size) noexcept {
  max_size_ = max_size;
  while (size_ > max_size_) evict_oldest();
}

void HpackTable::evict_oldest() noexcept {
  const Entry& e = entries_[(head_ + entry_slots_ - count_) % entry_slots_];
  size_ -= e.name_len + e.value_len + 32;
  --count_;
}

void HpackTable::make_room(std::size_t bytes) {
  if (bytes <= capacity_) return;
  // The first ring holds a few usual entries; each growth doubles it, up to the limit, which
  // a table's size never passes.
  constexpr std::uint32_t FIRST_RING_BYTES = 256;
  std::size_t grown = std::max<std::size_t>(FIRST_RING_BYTES, 2 * std::size_t{capacity_});
  while (grown < bytes) grown *= 2;
  relayout(static_cast<std::uint32_t>(std::min<std::size_t>(grown, limit_)));
}

void HpackTable::add(std::string_view name, std::string_view value, FieldToken token) {
  const std::size_t need = name.size() + value.size() + 32;
  if (need > max_size_) {
    count_ = 0;
    size_ = 0;
    return;
  }
  while (size_ + need > max_size_) evict_oldest();
  make_room(size_ + need);
  // The bytes in use are at most size_ - 32 * count_, and size_ + need <= capacity_: the new
  // entry's bytes do not reach the oldest entry's.
  const std::uint32_t offset = write_;
  write(name);
  write(value);
  entries_[head_] = Entry{offset, static_cast<std::uint32_t>(name.size()),
                          static_cast<std::uint32_t>(value.size()), token};
  head_ = (head_ + 1) % entry_slots_;
  ++count_;
  size_ += static_cast<std::uint32_t>(need);
}

void HpackTable::write(std::string_view s) noexcept {
  if (s.empty()) return;
  const std::size_t first = std::min<std::size_t>(s.size(), capacity_ - write_);
  std::memcpy(ring_.get() + write_, s.data(), first);
  std::memcpy(ring_.get(), s.data() + first, s.size() - first);
  write_ = static_cast<std::uint32_t>((write_ + s.size()) % capacity_);
}

std::string_view HpackTable::unwrap(std::uint32_t offset, std::uint32_t len,
                                    char* spill) const noexcept {
  const std::uint32_t first = capacity_ - offset;
  std::memcpy(spill, ring_.get() + offset, first);
  std::memcpy(spill + first, ring_.get(), len - first);
  return {spill, len};
}

bool HpackTable::equals(std::uint32_t offset, std::uint32_t len,
                        std::string_view s) const noexcept {
  if (s.size() != len) return false;
  if (static_cast<std::size_t>(offset) + len <= capacity_)
    return std::memcmp(ring_.get() + offset, s.data(), len) == 0;
  const std::uint32_t first = capacity_ - offset;
  return std::memcmp(ring_.get() + offset, s.data(), first) == 0 &&
         std::memcmp(ring_.get(), s.data() + first, len - first) == 0;
}

}  // namespace detail

// ---- The decoder ----

namespace {

// The thread's scratch space for decoding, at least `need` bytes.
char* decode_scratch(std::size_t need) {
  thread_local std::unique_ptr<char[]> scratch;
  thread_local std::size_t size = 0;
  if (need > size) {
    scratch = std::make_unique_for_overwrite<char[]>(need);
    size = need;
  }
  return scratch.get();
}

}  // namespace

HpackDecoder::HpackDecoder(std::uint32_t max_table_size)
    : table_(max_table_size), bound_(max_table_size) {}

void HpackDecoder::set_max_table_size(std::uint32_t bound) {
  table_.raise_limit(bound);
  bound_ = bound;
  if (table_.max_size() > bound) {
    // The peer's encoder must announce a size within the new bound before its next field;
    // evicting now leaves the same entries as that announcement will.
    table_.set_max_size(bound);
    update_required_ = true;
  }
}

Expected<void, HpackError> HpackDecoder::begin_block(const std::uint8_t*& p,
                                                     const std::uint8_t* end) {
  // Room for one field's strings: Huffman decoding makes at most 8/5 of its input (plus the
  // byte each decode may store past its end), and table entries that wrap around the ring are
  // copied here (a name and a value, each at most the table's capacity).
  // The table may grow while the block is decoded: its limit bounds the entries.
  const std::size_t block = static_cast<std::size_t>(end - p);
  scratch_ = decode_scratch(block / 5 * 8 + 8 + 2 + 2 * std::size_t{table_.limit()});
  bool updated = false;
  while (p != end && (*p & 0xe0U) == 0x20U) {
    const std::uint32_t size = KIV_TRY(read_int(p, end, 5));
    if (size > bound_) return std::unexpected(fail(HpackErrorKind::TableSizeAboveBound));
    table_.set_max_size(size);
    updated = true;
  }
  if (update_required_ && !updated)
    return std::unexpected(fail(HpackErrorKind::TableSizeUpdateMissing));
  update_required_ = false;
  return {};
}

Expected<std::string_view, HpackError> HpackDecoder::read_string(const std::uint8_t*& p,
                                                                 const std::uint8_t* end) {
  if (p == end) return std::unexpected(fail(HpackErrorKind::Truncated));
  const bool huffman_coded = (*p & 0x80U) != 0;
  const std::uint32_t len = KIV_TRY(read_int(p, end, 7));
  if (len > static_cast<std::size_t>(end - p))
    return std::unexpected(fail(HpackErrorKind::Truncated));
  const std::uint8_t* const s = p;
  p += len;
  if (!huffman_coded) return std::string_view(reinterpret_cast<const char*>(s), len);
  auto decoded = huffman::decode({s, len}, scratch_at_);
  if (!decoded) return std::unexpected(fail(decoded.error()));
  const std::string_view out(scratch_at_, *decoded);
  scratch_at_ += *decoded;
  return out;
}

Expected<void, HpackError> HpackDecoder::next_field(const std::uint8_t*& p, const std::uint8_t* end,
                                                    DecodedField& field, bool skip) {
  scratch_at_ = scratch_;
  const std::uint8_t first = *p;
  int prefix_bits;
  bool indexing = false;
  field.never_indexed = false;
  if (first & 0x80U) {
    prefix_bits = 7;
  } else if (first & 0x40U) {
    prefix_bits = 6;
    indexing = true;
  } else if (first & 0x20U) [[unlikely]] {
    return std::unexpected(fail(HpackErrorKind::TableSizeUpdateMisplaced));
  } else {
    prefix_bits = 4;
    field.never_indexed = (first & 0x10U) != 0;
  }
  const std::uint32_t index = KIV_TRY(read_int(p, end, prefix_bits));
  const bool indexed = prefix_bits == 7;
  if (index == 0) {
    if (indexed) return std::unexpected(fail(HpackErrorKind::IndexZero));
    field.name = KIV_TRY(read_string(p, end));
    field.token = field_token_of(field.name);
  } else if (index <= STATIC_COUNT) {
    const StaticEntry& e = STATIC_TABLE[index - 1];
    field.token = e.token;
    field.name = TOKEN_NAMES[static_cast<std::size_t>(e.token)];
    if (indexed) field.value = e.value;
  } else {
    if (index - STATIC_COUNT > table_.count())
      return std::unexpected(fail(HpackErrorKind::IndexOutOfRange));
    // A block past the list bound may name a large entry again and again: unread, each
    // reference costs no copy.
    if (indexed && skip) return {};
    const detail::HpackTable::Entry& e = table_.at(index - STATIC_COUNT - 1);
    field.token = e.token;
    field.name = table_.bytes(e.offset, e.name_len, scratch_at_);
    if (field.name.data() == scratch_at_) {
      scratch_at_ += e.name_len;
    } else if (indexing) {
      // Adding the new entry may evict this one and overwrite its bytes.
      std::memcpy(scratch_at_, field.name.data(), e.name_len);
      field.name = {scratch_at_, e.name_len};
      scratch_at_ += e.name_len;
    }
    if (indexed) {
      field.value = table_.bytes(table_.value_offset(e), e.value_len, scratch_at_);
      return {};
    }
  }
  if (indexed) return {};
  field.value = KIV_TRY(read_string(p, end));
  if (indexing) table_.add(field.name, field.value, field.token);
  return {};
}

// ---- The encoder ----

namespace {
constexpr std::uint32_t DEFAULT_TABLE_SIZE = 4096;  // the peer's until its SETTINGS say more
}

HpackEncoder::HpackEncoder(std::uint32_t max_table_size)
    : table_(max_table_size), own_max_(max_table_size) {
  table_.set_max_size(std::min(max_table_size, DEFAULT_TABLE_SIZE));
}

void HpackEncoder::set_peer_max_table_size(std::uint32_t size) {
  size = std::min(size, own_max_);
  pending_min_ = pending_ ? std::min(pending_min_, size) : size;
  pending_size_ = size;
  pending_ = pending_min_ != table_.max_size() || pending_size_ != table_.max_size();
  ++state_;
}

template <class Out>
void HpackEncoder::begin_block(Out& out) {
  if (!pending_) return;
  Appender<Out> a(out, 2 * INT_BYTES);
  std::uint8_t* p = a.begin();
  // When the size went down and up again since the last block, the smallest comes first: the
  // peer's table evicted down to it.
  if (pending_min_ < pending_size_) {
    p = put_int(p, 0x20, 5, pending_min_);
    table_.set_max_size(pending_min_);
  }
  p = put_int(p, 0x20, 5, pending_size_);
  table_.set_max_size(pending_size_);
  pending_ = false;
  ++state_;
  a.finish(p);
}

template <class Out>
void HpackEncoder::status(Out& out, unsigned code) {
  std::uint8_t index = 0;
  switch (code) {
    case 200:
      index = 8;
      break;
    case 204:
      index = 9;
      break;
    case 206:
      index = 10;
      break;
    case 304:
      index = 11;
      break;
    case 400:
      index = 12;
      break;
    case 404:
      index = 13;
      break;
    case 500:
      index = 14;
      break;
    default:
      break;
  }
  if (index != 0) {
    out.push_back(0x80 | index);
    return;
  }
  const char digits[3] = {static_cast<char>('0' + code / 100 % 10),
                          static_cast<char>('0' + code / 10 % 10),
                          static_cast<char>('0' + code % 10)};
  literal(out, 0x00, 4, STATIC_NAME_INDEX[static_cast<std::size_t>(T::Status)], {}, {digits, 3});
}

template <class Out>
void HpackEncoder::field(Out& out, FieldToken token, std::string_view value) {
  const std::uint32_t name_index = STATIC_NAME_INDEX[static_cast<std::size_t>(token)];
  const std::string_view name = field_token_name(token);
  if (CodedLiteral* const kept = coded_literal(token)) {
    if (kept->field_len != 0 && value.size() == kept->value_len &&
        std::memcmp(value.data(), kept->value, value.size()) == 0) {
      // Grown and copied rather than inserted: an insert copies byte by byte through the
      // allocator of a vector that leaves its bytes uninitialised.
      const std::size_t at = out.size();
      out.resize(at + kept->field_len);
      std::memcpy(out.data() + at, kept->field, kept->field_len);
      return;
    }
    const std::size_t at = out.size();
    literal(out, 0x00, 4, name_index, name, value);
    const std::size_t written = out.size() - at;
    if (value.size() <= sizeof kept->value && written <= sizeof kept->field) {
      std::memcpy(kept->value, value.data(), value.size());
      std::memcpy(kept->field, out.data() + at, written);
      kept->value_len = static_cast<std::uint8_t>(value.size());
      kept->field_len = static_cast<std::uint8_t>(written);
    }
    return;
  }
  if (name_index != 0 && STATIC_TABLE[name_index - 1].value.size() != 0) {
    // The names with values in the static table (pseudo-headers, accept-encoding).
    for (std::uint32_t i = name_index; i <= STATIC_COUNT && STATIC_TABLE[i - 1].token == token;
         ++i) {
      if (STATIC_TABLE[i - 1].value == value) {
        Appender<Out> a(out, INT_BYTES);
        a.finish(put_int(a.begin(), 0x80, 7, i));
        return;
      }
    }
  }
  if (indexes_repeated(token)) {
    for (std::uint32_t i = 0; i < table_.count(); ++i) {
      const detail::HpackTable::Entry& e = table_.at(i);
      if (e.token == token && table_.equals(table_.value_offset(e), e.value_len, value)) {
        Appender<Out> a(out, INT_BYTES);
        a.finish(put_int(a.begin(), 0x80, 7, STATIC_COUNT + 1 + i));
        return;
      }
    }
    if (const std::size_t need = name.size() + value.size() + 32; need <= table_.max_size()) {
      // The room first: once the field is written as indexed, the table must take it, or
      // the peer's table and this one would differ from here on.
      table_.make_room(std::min<std::size_t>(table_.size() + need, table_.max_size()));
      literal(out, 0x40, 6, name_index, name, value);
      table_.add(name, value, token);
      ++state_;
      return;
    }
  }
  literal(out, 0x00, 4, name_index, name, value);
}

template <class Out>
void HpackEncoder::field(Out& out, std::string_view name, std::string_view value) {
  const FieldToken token = field_token_of(name);
  if (token != T::Other) {
    field(out, token, value);
    return;
  }
  literal(out, 0x00, 4, 0, name, value);
}

template <class Out>
void HpackEncoder::literal(Out& out, std::uint8_t pattern, int prefix_bits,
                           std::uint32_t name_index, std::string_view name,
                           std::string_view value) {
  Appender<Out> a(out, INT_BYTES + string_bound(name) + string_bound(value));
  std::uint8_t* p = put_int(a.begin(), pattern, prefix_bits, name_index);
  if (name_index == 0) p = put_string(p, name);
  a.finish(put_string(p, value));
}

// The two byte vectors blocks are written into: the engine's, and plain ones (tests, tools).
template void HpackEncoder::begin_block(std::vector<std::uint8_t>&);
template void HpackEncoder::status(std::vector<std::uint8_t>&, unsigned);
template void HpackEncoder::field(std::vector<std::uint8_t>&, FieldToken, std::string_view);
template void HpackEncoder::field(std::vector<std::uint8_t>&, std::string_view, std::string_view);
template void HpackEncoder::begin_block(OutputBytes&);
template void HpackEncoder::status(OutputBytes&, unsigned);
template void HpackEncoder::field(OutputBytes&, FieldToken, std::string_view);
template void HpackEncoder::field(OutputBytes&, std::string_view, std::string_view);

}  // namespace kiv::http::h2
