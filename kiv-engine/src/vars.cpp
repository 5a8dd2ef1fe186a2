#include "kiv/engine/vars.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <variant>

#include "kiv/common/http_date.hpp"
#include "kiv/common/overloaded.hpp"
#include "kiv/common/text.hpp"
#include "kiv/ir/matcher.hpp"

namespace kiv::engine::vars {

namespace {

using ir::Intrinsic;
namespace vk = ir::var::var_kind;

constexpr char HEX[] = "0123456789ABCDEF";

// Log values and header values are scanned eight bytes at a time: most of them need no
// escaping at all, and a byte-by-byte loop would dominate the cost of a log line.
constexpr std::uint64_t ONES = 0x0101010101010101;
constexpr std::uint64_t HIGHS = 0x8080808080808080;

using detail::load_word;

// Nonzero when some byte of `w` is below `n` (n at most 0x80).
constexpr std::uint64_t bytes_below(std::uint64_t w, std::uint8_t n) noexcept {
  return (w - ONES * n) & ~w & HIGHS;
}
// Nonzero when some byte of `w` is above 0x7E.
constexpr std::uint64_t bytes_above_7e(std::uint64_t w) noexcept {
  return ((w + ONES) | w) & HIGHS;
}
// Nonzero when some byte of `w` equals `c`.
constexpr std::uint64_t bytes_equal(std::uint64_t w, char c) noexcept {
  return bytes_below(w ^ (ONES * static_cast<std::uint8_t>(c)), 1);
}

// The bytes that `Default` escaping keeps: 0x20 to 0x7E except the double quote and the
// backslash.
constexpr bool kept_by_default(unsigned char b) noexcept {
  return b >= 0x20 && b <= 0x7E && b != '"' && b != '\\';
}
// The bytes that `Json` escaping keeps: everything from 0x20 up except those two.
constexpr bool kept_by_json(unsigned char b) noexcept { return b >= 0x20 && b != '"' && b != '\\'; }

std::uint32_t load_half(const char* p) noexcept {
  std::uint32_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// A word that holds the `n` bytes at `p` (1 to 7), some of them twice, and "A" (kept by every
// scan) in the rest: a short text, most values are, is settled in one step too.
std::uint64_t short_word(const char* p, std::size_t n) noexcept {
  if (n >= 4) return load_half(p) | std::uint64_t{load_half(p + n - 4)} << 32;
  const auto byte = [](char c) { return std::uint64_t{static_cast<unsigned char>(c)}; };
  return (ONES * 'A' << 24) | byte(p[0]) | byte(p[n / 2]) << 8 | byte(p[n - 1]) << 16;
}

// The position of the first byte of `text` from `from` on that `keep` refuses; the size when
// there is none. `word_clean` tells whether eight bytes are all kept; it may refuse a word
// whose bytes are all kept (a tab in a header value), which costs a closer look only.
template <class WordClean, class Keep>
std::size_t find_unkept(std::string_view text, std::size_t from, WordClean word_clean,
                        Keep keep) noexcept {
  std::size_t i = from;
  while (true) {
    while (i + 8 <= text.size() && word_clean(load_word(text.data() + i))) i += 8;
    // Fewer than eight bytes are left: the last eight of the text, which overlap bytes already
    // found kept, or those of a shorter text, settle them in one step.
    if (i < text.size() && i + 8 > text.size() &&
        word_clean(text.size() >= 8 ? load_word(text.data() + text.size() - 8)
                                    : short_word(text.data() + i, text.size() - i))) {
      return text.size();
    }
    const std::size_t end = std::min(i + 8, text.size());
    for (; i < end; ++i) {
      if (!keep(static_cast<unsigned char>(text[i]))) return i;
    }
    if (i == text.size()) return i;
  }
}

void append_uint(std::uint64_t n, std::string& out) {
  char buf[common::UINT_TEXT_BYTES];
  const char* start = common::write_uint_back(buf + sizeof buf, n);
  out.append(start, static_cast<std::size_t>(buf + sizeof buf - start));
}

// ".", and `millis` (below 1000) in three digits.
void append_millis(unsigned millis, std::string& out) {
  const char digits[] = {'.', static_cast<char>('0' + millis / 100),
                         static_cast<char>('0' + millis / 10 % 10),
                         static_cast<char>('0' + millis % 10)};
  out.append(digits, sizeof digits);
}

// Whole seconds, ".", and three digits of milliseconds: 5 ms is "0.005".
void append_secs_millis(std::uint64_t ms, std::string& out) {
  append_uint(ms / 1000, out);
  append_millis(static_cast<unsigned>(ms % 1000), out);
}

// The standard text form of an address (IPv6 without brackets), without a heap copy. IPv4,
// the common case and one of every log line, is written directly rather than through the C
// library's formatted printing.
// The decimal text of each byte value, followed by a dot, and its length without the dot: an
// address is four fixed-size moves instead of divisions per digit.
struct ByteText {
  char text[4];
  std::size_t len;
};
constexpr std::array<ByteText, 256> BYTE_TEXTS = [] {
  std::array<ByteText, 256> texts{};
  for (unsigned b = 0; b < 256; ++b) {
    ByteText& t = texts[b];
    std::size_t n = 0;
    if (b >= 100) t.text[n++] = static_cast<char>('0' + b / 100);
    if (b >= 10) t.text[n++] = static_cast<char>('0' + b / 10 % 10);
    t.text[n++] = static_cast<char>('0' + b % 10);
    t.text[n] = '.';
    t.len = n;
  }
  return texts;
}();

// The most bytes `write_ip` writes: the longest IPv6 text and its terminating zero.
constexpr std::size_t IP_TEXT_BYTES = INET6_ADDRSTRLEN;

// Writes the text of `ip` at `p`, which has room for IP_TEXT_BYTES; returns its end (`p`
// itself, nothing written, when the C library cannot form an IPv6 text).
char* write_ip(char* p, const common::IpAddr& ip) noexcept {
  if (ip.is_v4()) {
    for (int i = 0; i < 4; ++i) {
      const ByteText& t = BYTE_TEXTS[ip.bytes()[i]];
      std::memcpy(p, t.text, sizeof t.text);
      p += t.len + 1;
    }
    return p - 1;  // without the last dot
  }
  if (::inet_ntop(AF_INET6, ip.bytes().data(), p, IP_TEXT_BYTES) == nullptr) return p;
  return p + std::strlen(p);
}

void append_ip(const common::IpAddr& ip, std::string& out) {
  char buf[IP_TEXT_BYTES];
  out.append(buf, static_cast<std::size_t>(write_ip(buf, ip) - buf));
}

// Milliseconds since the epoch to whole seconds, rounded down (also before 1970).
std::int64_t floor_secs(std::int64_t ms) noexcept {
  std::int64_t secs = ms / 1000;
  if (ms % 1000 < 0) --secs;
  return secs;
}

// The text of one second in one date form, kept per thread: the requests of a busy thread start
// within the same second far more often than not, and a date text costs more to make than to
// copy. Keyed by the second itself, so requests that straddle a second boundary (or arrive out
// of order, as interleaved streams do) each get their own second's text.
template <auto Format>
struct SecondText {
  std::int64_t secs = 0;
  common::http_date::Buffer buf{};
  std::string_view text;  // views `buf`; empty until the first text is made

  std::string_view get(std::int64_t unix_secs) noexcept {
    if (text.empty() || secs != unix_secs) {
      text = Format(unix_secs, buf);
      secs = unix_secs;
    }
    return text;
  }
};

constexpr std::string_view (*FORMAT_LOG)(std::int64_t, common::http_date::Buffer&) noexcept =
    common::http_date::format_log;
constexpr std::string_view (*FORMAT_ISO8601)(std::int64_t, common::http_date::Buffer&) noexcept =
    common::http_date::format_iso8601;
thread_local SecondText<FORMAT_LOG> TIME_LOCAL_TEXT;
thread_local SecondText<FORMAT_ISO8601> TIME_ISO8601_TEXT;

// A header field named `family` in a variable: the stored name spells each "-" of the field
// name as "_" and is in lower case; the field's name may be in any case.
bool header_name_is(std::string_view field, std::string_view family) noexcept {
  if (field.size() != family.size()) return false;
  for (std::size_t i = 0; i < field.size(); ++i) {
    const char want = family[i] == '_' ? '-' : common::ascii_lower(family[i]);
    if (common::ascii_lower(field[i]) != want) return false;
  }
  return true;
}

std::string_view trim_space(std::string_view s) noexcept {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// The value of cookie `name` in the request's "cookie" fields: each visible-text field in
// order, split on ";", each piece trimmed and split at its first "="; pieces without "=" are
// skipped; names compare byte for byte.
std::string_view cookie_value(const phases::HeaderMap& headers, std::string_view name) noexcept {
  for (const auto field : headers) {
    if (!common::iequals(field.name, "cookie") || !is_visible_text(field.value)) continue;
    std::string_view rest = field.value;
    while (true) {
      const std::size_t semi = rest.find(';');
      const std::string_view piece = trim_space(rest.substr(0, semi));
      const std::size_t eq = piece.find('=');
      if (eq != std::string_view::npos && piece.substr(0, eq) == name) {
        return piece.substr(eq + 1);
      }
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
  }
  return {};
}

// The value of request header `family` (see header_name_is): the first field of that name
// only, and nothing when its value is not visible text.
std::string_view header_value(const phases::HeaderMap& headers, std::string_view family) noexcept {
  for (const auto field : headers) {
    if (header_name_is(field.name, family)) {
      return is_visible_text(field.value) ? field.value : std::string_view();
    }
  }
  return {};
}

// Whether `pos` starts a character of `text` (or is its end): not inside a UTF-8 sequence.
bool on_char_boundary(std::string_view text, std::size_t pos) noexcept {
  return pos == text.size() || (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
}

bool is_intrinsic(const ir::VarKind& kind, Intrinsic which) noexcept {
  const auto* i = std::get_if<vk::Intrinsic>(&kind);
  return i != nullptr && i->which == which;
}

// The most bytes `escape` makes of `n` bytes of a value: four ("\xHH") for one byte under
// `Default`, six ("\u00HH") under `Json`.
constexpr std::size_t escaped_bound(std::size_t n, ir::LogEscape escape) noexcept {
  switch (escape) {
    case ir::LogEscape::Default:
      return n * 4;
    case ir::LogEscape::Json:
      return n * 6;
    case ir::LogEscape::None:
      return n;
  }
  return n * 6;
}

char* write_bytes(char* p, std::string_view text) noexcept {
  if (text.empty()) return p;  // an empty view may have no data at all
  std::memcpy(p, text.data(), text.size());
  return p + text.size();
}

// Writes `value` escaped by `escape` at `p`, which has room for escaped_bound bytes, and
// returns the end. Lines are written straight into their buffer this way: appending piece by
// piece to a string costs a capacity check and a call for every run of kept bytes.
char* write_escaped(std::string_view value, ir::LogEscape escape, char* p) noexcept {
  switch (escape) {
    case ir::LogEscape::None:
      return write_bytes(p, value);
    case ir::LogEscape::Default: {
      const auto word_clean = [](std::uint64_t w) {
        return (bytes_below(w, 0x20) | bytes_above_7e(w) | bytes_equal(w, '"') |
                bytes_equal(w, '\\')) == 0;
      };
      std::size_t done = 0;
      while (done < value.size()) {
        const std::size_t stop = find_unkept(value, done, word_clean, kept_by_default);
        p = write_bytes(p, value.substr(done, stop - done));
        if (stop == value.size()) break;
        const auto b = static_cast<unsigned char>(value[stop]);
        *p++ = '\\';
        *p++ = 'x';
        *p++ = HEX[b >> 4];
        *p++ = HEX[b & 0xF];
        done = stop + 1;
      }
      return p;
    }
    case ir::LogEscape::Json: {
      const auto word_clean = [](std::uint64_t w) {
        return (bytes_below(w, 0x20) | bytes_equal(w, '"') | bytes_equal(w, '\\')) == 0;
      };
      std::size_t done = 0;
      while (done < value.size()) {
        const std::size_t stop = find_unkept(value, done, word_clean, kept_by_json);
        p = write_bytes(p, value.substr(done, stop - done));
        if (stop == value.size()) break;
        const auto b = static_cast<unsigned char>(value[stop]);
        *p++ = '\\';
        switch (b) {
          case '\b':
            *p++ = 'b';
            break;
          case '\t':
            *p++ = 't';
            break;
          case '\n':
            *p++ = 'n';
            break;
          case '\f':
            *p++ = 'f';
            break;
          case '\r':
            *p++ = 'r';
            break;
          case '"':
          case '\\':
            *p++ = static_cast<char>(b);
            break;
          default:
            *p++ = 'u';
            *p++ = '0';
            *p++ = '0';
            *p++ = HEX[b >> 4];
            *p++ = HEX[b & 0xF];
        }
        done = stop + 1;
      }
      return p;
    }
  }
  return p;
}

}  // namespace

bool is_visible_text(std::string_view text) noexcept {
  const auto word_clean = [](std::uint64_t w) {
    return (bytes_below(w, 0x20) | bytes_above_7e(w)) == 0;
  };
  const auto keep = [](unsigned char b) { return (b >= 0x20 && b <= 0x7E) || b == '\t'; };
  return find_unkept(text, 0, word_clean, keep) == text.size();
}

namespace detail {

bool header_value_bytes(std::string_view text) noexcept {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b >= 0x20 && b != 0x7F) || b == '\t';
  });
}

}  // namespace detail

RequestState RequestState::for_pass(const phases::RequestView& request,
                                    const common::SocketAddr& client,
                                    const common::SocketAddr& server,
                                    std::string_view server_name) noexcept {
  RequestState s;
  for_pass_into(s, request, client, server, server_name);
  return s;
}

void RequestState::for_pass_into(RequestState& s, const phases::RequestView& request,
                                 const common::SocketAddr& client, const common::SocketAddr& server,
                                 std::string_view server_name) noexcept {
  s = RequestState{};
  s.uri = request.path;
  s.args = request.args;
  s.method = request.method;
  s.request_uri = request.request_uri;
  s.protocol = request.protocol;
  s.host = request.host;
  s.server_name = server_name;
  s.scheme = request.scheme;
  s.headers = request.headers;
  s.request_length = request.request_length;
  s.connection = request.connection;
  s.connection_requests = request.connection_requests;
  s.client = client;
  s.server_addr = server.ip();
  s.server_port = server.port();
  // Past the year 292 million the start time no longer fits; it is not a time a clock gives.
  s.start_unix_ms = static_cast<std::int64_t>(
      std::min<std::uint64_t>(request.start_unix_ms, std::numeric_limits<std::int64_t>::max()));
}

VarContext::VarContext(const RequestState& state, const ir::VarTable& vars,
                       std::span<const ir::MapTable> maps)
    : state_(state), vars_(&vars), maps_(maps) {
  slots_.resize(vars.len());
  uri_.assign(state.uri);
  document_root_.assign(state.document_root);
  request_filename_.assign(state.request_filename);
}

void VarContext::reset(const RequestState& state, const ir::VarTable& vars,
                       std::span<const ir::MapTable> maps) {
  state_ = state;
  restart(vars, maps);
}

void VarContext::reset_for_pass(const phases::RequestView& request,
                                const common::SocketAddr& client, const common::SocketAddr& server,
                                std::string_view server_name, const ir::VarTable& vars,
                                std::span<const ir::MapTable> maps) {
  RequestState::for_pass_into(state_, request, client, server, server_name);
  restart(vars, maps);
}

void VarContext::restart(const ir::VarTable& vars, std::span<const ir::MapTable> maps) {
  const RequestState& state = state_;
  vars_ = &vars;
  maps_ = maps;
  // Every value cached so far belongs to the request before: a new epoch drops them all at
  // once, without a walk over the slots. When the counter comes round, the slots start over.
  if (++epoch_ == 0) {
    for (auto& slot : slots_) slot.epoch = 0;
    epoch_ = 1;
  }
  slots_.resize(vars.len());
  common::copy_into(uri_, state.uri);
  common::copy_into(document_root_, state.document_root);
  common::copy_into(request_filename_, state.request_filename);
  capture_subject_.clear();
  captures_.clear();
  fastcgi_script_name_.clear();
  fastcgi_path_info_.clear();
  pending_named_.reset();
  map_depth_ = 0;
  cached_groups_ = 0;
  uri_rewritten_ = false;
  location_prefix_valid_ = false;
}

std::uint8_t VarContext::group_of(const ir::VarKind& kind) noexcept {
  if (std::holds_alternative<vk::Capture>(kind)) return CAPTURES;
  const auto* i = std::get_if<vk::Intrinsic>(&kind);
  return i != nullptr ? group_of(i->which) : 0;
}

std::uint8_t VarContext::group_of(Intrinsic which) noexcept {
  switch (which) {
    case Intrinsic::Uri:
      return URI;
    case Intrinsic::DocumentRoot:
      return DOCUMENT_ROOT;
    case Intrinsic::RequestFilename:
      return REQUEST_FILENAME;
    case Intrinsic::FastcgiScriptName:
    case Intrinsic::FastcgiPathInfo:
      return FASTCGI;
    default:
      return 0;
  }
}

template <class Pred>
void VarContext::drop_where(std::uint8_t groups, Pred pred) noexcept {
  if ((cached_groups_ & groups) == 0) return;
  cached_groups_ &= static_cast<std::uint8_t>(~groups);
  const std::size_t n = std::min(slots_.size(), vars_->len());
  for (std::size_t i = 0; i < n; ++i) {
    Slot& slot = slots_[i];
    if (slot.epoch == epoch_ && pred(vars_->kind(static_cast<ir::VarRef>(i)))) {
      slot.epoch = 0;
      slot.value = {};
    }
  }
}

std::string_view VarContext::get(ir::VarRef slot) {
  if (slot >= slots_.size()) return {};
  if (slots_[slot].epoch == epoch_) return slots_[slot].value;
  if (slot >= vars_->len()) return {};
  // A map may read through to this very slot before this read stores its value; the slot
  // vector never grows while a pass runs, so the reference stays put.
  const std::string_view value = compute(slot, slots_[slot].owned);
  Slot& s = slots_[slot];
  s.value = value;
  s.epoch = epoch_;
  return value;
}

void VarContext::set(ir::VarRef slot, std::string_view text) {
  if (slot >= slots_.size()) return;
  Slot& s = slots_[slot];
  s.owned.assign(text);
  s.value = s.owned;
  s.epoch = epoch_;
  if (slot < vars_->len()) cached_groups_ |= group_of(vars_->kind(slot));
}

std::string_view VarContext::compute(ir::VarRef slot, std::string& owned) {
  const ir::VarKind& kind = vars_->kind(slot);
  // Kept in its slot, the value is dropped by the events that change it.
  cached_groups_ |= group_of(kind);
  return std::visit(
      overloaded{
          [&](const vk::Intrinsic& k) { return compute_intrinsic(k.which, owned); },
          [&](const vk::Http& k) { return header_value(state_.headers, k.name); },
          [&](const vk::SentHttp& k) -> std::string_view {
            // The protocol engine writes these two after the log line, so they are never
            // the response's own.
            if (!state_.response_headers || k.name == "date" || k.name == "server") return {};
            const auto value = state_.response_headers->find(k.name);
            return value && is_visible_text(*value) ? *value : std::string_view();
          },
          [&](const vk::Arg& k) -> std::string_view {
            return ir::matcher::query_param_in(state_.args, k.name).value_or(std::string_view());
          },
          [&](const vk::Cookie& k) { return cookie_value(state_.headers, k.name); },
          [&](const vk::Capture& k) { return capture_value(k.number); },
          [&](const vk::Map& k) { return compute_map(k.map); },
          [&](const vk::Set&) { return std::string_view(); },
          [&](const vk::Unresolved&) { return std::string_view(); },
      },
      kind);
}

// Inlined into its two callers: a template writes one of these for nearly every FastCGI
// parameter, where a call and the returned optional cost more than the copy.
[[gnu::always_inline]] inline std::optional<std::string_view> VarContext::request_constant(
    Intrinsic which, char* scratch) noexcept {
  static_assert(CONSTANT_SCRATCH_BYTES >= IP_TEXT_BYTES &&
                CONSTANT_SCRATCH_BYTES >= common::UINT_TEXT_BYTES);
  const RequestState& s = state_;
  const auto number = [scratch](std::uint64_t n) {
    char* const end = scratch + CONSTANT_SCRATCH_BYTES;
    const char* start = common::write_uint_back(end, n);
    return std::string_view(start, static_cast<std::size_t>(end - start));
  };
  const auto address = [scratch](const common::IpAddr& ip) {
    return std::string_view(scratch, static_cast<std::size_t>(write_ip(scratch, ip) - scratch));
  };
  switch (which) {
    case Intrinsic::Uri:
      return std::string_view(uri_);
    case Intrinsic::RequestUri:
      return s.request_uri;
    case Intrinsic::Args:
      return s.args;
    case Intrinsic::RequestMethod:
      return s.method;
    case Intrinsic::ServerName:
      return s.server_name;
    case Intrinsic::ServerProtocol:
      return s.protocol;
    case Intrinsic::DocumentRoot:
      return std::string_view(document_root_);
    case Intrinsic::RequestFilename:
      return std::string_view(request_filename_);
    case Intrinsic::FastcgiScriptName:
      return std::string_view(fastcgi_script_name_);
    case Intrinsic::FastcgiPathInfo:
      return std::string_view(fastcgi_path_info_);
    case Intrinsic::ServerPort:
      return number(s.server_port);
    case Intrinsic::RemotePort:
      return number(s.client.port());
    case Intrinsic::RemoteAddr:
      return address(s.client.ip());
    case Intrinsic::ServerAddr:
      return address(s.server_addr);
    default:
      return std::nullopt;
  }
}

std::string_view VarContext::compute_intrinsic(Intrinsic which, std::string& owned) {
  owned.clear();
  char scratch[CONSTANT_SCRATCH_BYTES];
  if (const std::optional<std::string_view> text = request_constant(which, scratch)) {
    // A number or an address, written into the scratch, is kept in the slot's own text.
    const std::less<const char*> before;
    if (before(text->data(), scratch) || !before(text->data(), scratch + sizeof scratch)) {
      return *text;
    }
    owned.assign(*text);
    return owned;
  }
  const RequestState& s = state_;
  const auto optional_text = [](const std::optional<std::string_view>& v) {
    return v.value_or(std::string_view());
  };
  const auto count = [&](const std::optional<std::uint64_t>& n) -> std::string_view {
    if (!n) return {};
    append_uint(*n, owned);
    return owned;
  };
  switch (which) {
    // Answered by request_constant above.
    case Intrinsic::Uri:
    case Intrinsic::RequestUri:
    case Intrinsic::Args:
    case Intrinsic::RequestMethod:
    case Intrinsic::ServerName:
    case Intrinsic::ServerProtocol:
    case Intrinsic::DocumentRoot:
    case Intrinsic::RequestFilename:
    case Intrinsic::FastcgiScriptName:
    case Intrinsic::FastcgiPathInfo:
    case Intrinsic::ServerPort:
    case Intrinsic::RemotePort:
    case Intrinsic::RemoteAddr:
    case Intrinsic::ServerAddr:
      return {};
    case Intrinsic::Scheme:
      return s.scheme;
    case Intrinsic::Host:
      return s.host.empty() ? s.server_name : s.host;
    case Intrinsic::Status:
      append_uint(s.status, owned);
      return owned;
    case Intrinsic::BodyBytesSent:
      append_uint(s.body_bytes_sent, owned);
      return owned;
    case Intrinsic::RequestTime:
      append_secs_millis(s.request_time_ms, owned);
      return owned;
    case Intrinsic::UpstreamAddr:
      return optional_text(s.upstream_addr);
    case Intrinsic::UpstreamStatus:
      return optional_text(s.upstream_status);
    case Intrinsic::UpstreamResponseTime:
      return optional_text(s.upstream_response_time);
    case Intrinsic::UpstreamCacheStatus:
      return optional_text(s.upstream_cache_status);
    case Intrinsic::Request:
      owned.append(s.method);
      owned.push_back(' ');
      owned.append(s.request_uri);
      owned.push_back(' ');
      owned.append(s.protocol);
      return owned;
    case Intrinsic::TimeLocal:
      // A copy: the thread's text changes with the next second another request asks for.
      owned.append(TIME_LOCAL_TEXT.get(floor_secs(s.start_unix_ms)));
      return owned;
    case Intrinsic::RemoteUser:
      return s.remote_user;
    case Intrinsic::TimeIso8601:
      owned.append(TIME_ISO8601_TEXT.get(floor_secs(s.start_unix_ms)));
      return owned;
    case Intrinsic::RequestLength:
      return count(s.request_length);
    case Intrinsic::BytesSent:
      return count(s.bytes_sent);
    case Intrinsic::Connection:
      return count(s.connection);
    case Intrinsic::ConnectionRequests:
      return count(s.connection_requests);
    case Intrinsic::Msec: {
      const fmt::format_int secs(floor_secs(s.start_unix_ms));
      owned.append(secs.data(), secs.size());
      append_millis(static_cast<unsigned>((s.start_unix_ms % 1000 + 1000) % 1000), owned);
      return owned;
    }
    case Intrinsic::UpstreamConnectTime:
      return optional_text(s.upstream_connect_time);
    case Intrinsic::UpstreamHeaderTime:
      return optional_text(s.upstream_header_time);
    case Intrinsic::ProxyAddXForwardedFor:
      for (const auto field : s.headers) {
        if (!common::iequals(field.name, "x-forwarded-for") || !is_visible_text(field.value) ||
            field.value.empty()) {
          continue;
        }
        if (!owned.empty()) owned.append(", ");
        owned.append(field.value);
      }
      if (!owned.empty()) owned.append(", ");
      append_ip(s.client.ip(), owned);
      return owned;
    case Intrinsic::BinaryRemoteAddr: {
      // Each address byte is the character with that code, written in UTF-8, so the bytes
      // from 0x80 up take two bytes of text.
      const auto& bytes = s.client.ip().bytes();
      const std::size_t n = s.client.is_v4() ? 4 : 16;
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t b = bytes[i];
        if (b < 0x80) {
          owned.push_back(static_cast<char>(b));
        } else {
          owned.push_back(static_cast<char>(0xC0 | (b >> 6)));
          owned.push_back(static_cast<char>(0x80 | (b & 0x3F)));
        }
      }
      return owned;
    }
    case Intrinsic::Https:
      return s.scheme == "https" ? std::string_view("on") : std::string_view();
    case Intrinsic::KivVersion:
      return KIV_VERSION;
  }
  return {};
}

std::string_view VarContext::compute_map(std::uint16_t map_index) {
  if (map_depth_ >= MAX_MAP_DEPTH || map_index >= maps_.size()) return {};
  const ir::MapTable& map = maps_[map_index];
  ++map_depth_;
  std::string_view key = get(map.source);
  --map_depth_;
  if (map.hostnames) {
    key_scratch_.assign(key);
    for (char& c : key_scratch_) c = common::ascii_lower(c);
    key = key_scratch_;
  }
  if (const auto it = map.exact.find(key); it != map.exact.end()) return it->second;
  for (const auto& [suffix, value] : map.suffixes) {
    if (key.ends_with(suffix) ||
        (suffix.starts_with('.') && key == std::string_view(suffix).substr(1))) {
      return value;
    }
  }
  for (const auto& [pattern, value] : map.regex) {
    if (pattern.is_match(key)) return value;
  }
  if (map.default_value) return *map.default_value;
  return {};
}

std::string_view VarContext::capture_value(std::uint8_t number) const noexcept {
  if (number >= captures_.size() || !captures_[number]) return {};
  const auto& range = *captures_[number];
  const std::string_view subject = capture_subject_;
  if (range.start > range.end || range.end > subject.size() ||
      !on_char_boundary(subject, range.start) || !on_char_boundary(subject, range.end)) {
    return {};
  }
  return subject.substr(range.start, range.end - range.start);
}

std::string VarContext::render(const ir::Template& tmpl) {
  if (const auto literal = tmpl.as_literal()) return std::string(*literal);
  std::string out;
  render_into(tmpl, out);
  return out;
}

// Inlined into piece_of: nearly every FastCGI parameter reads one of these.
[[gnu::always_inline]] inline std::optional<std::string_view> VarContext::uncached_text(
    const ir::VarKind& kind, char* scratch) {
  if (const auto* intrinsic = std::get_if<vk::Intrinsic>(&kind)) {
    // Reading one of these again later computes the same text, so it needs no slot; the others
    // (times, counters, the response's own) are read once and kept, so that a template sees one
    // value.
    return request_constant(intrinsic->which, scratch);
  }
  if (const auto* http = std::get_if<vk::Http>(&kind)) {
    return header_value(state_.headers, http->name);
  }
  return std::nullopt;
}

// The value of one part. A value already read (or set) is the one to use; the usual values of
// a template are read once and copied straight into the rendering rather than kept in their
// slot (see uncached_text).
[[gnu::always_inline]] inline std::string_view VarContext::piece_of(const ir::TemplatePart& part,
                                                                    char* scratch) {
  const auto* var = std::get_if<ir::var::template_part::Var>(&part);
  if (var == nullptr) return std::get_if<ir::var::template_part::Literal>(&part)->text;
  const ir::VarRef ref = var->ref;
  if (ref < slots_.size() && slots_[ref].epoch == epoch_) return slots_[ref].value;
  if (ref < vars_->len()) {
    if (const std::optional<std::string_view> text = uncached_text(vars_->kind(ref), scratch)) {
      return *text;
    }
  }
  return get(ref);
}

void VarContext::render_into(const ir::Template& tmpl, std::string& out) {
  char scratch[CONSTANT_SCRATCH_BYTES];
  // Each piece is appended before the next part is read, so one scratch serves them all.
  for (const auto& part : tmpl.parts()) {
    const std::string_view piece = piece_of(part, scratch);
    const std::size_t at = out.size();
    const std::size_t n = piece.size();
    // Nearly every piece (a method, a port, an address, a short literal) is empty or below 32
    // bytes and fits the room that `out`, kept from the request before, already has: two
    // fixed-size moves that overlap in the middle copy it in place, where the library's append
    // costs a call and its call of the general copy. With room enough nothing is moved first,
    // so a piece that views `out` itself would still be read from where it is.
    if (n - 1 < 32 && out.capacity() - at >= n) {
      out.resize_and_overwrite(at + n, [&](char* begin, std::size_t) noexcept {
        common::copy_bytes(begin + at, piece.data(), n);
        return at + n;
      });
    } else if (n != 0) {
      out.append(piece);
    }
  }
}

void VarContext::render_log_into(const ir::Template& format, ir::LogEscape escape,
                                 std::string& out) {
  // Every value is read (and cached) first, so that the longest the line can be is known and
  // the line is written straight into `out`; the second read of a value is a cached one.
  const auto& parts = format.parts();
  std::size_t bound = 0;
  for (const auto& part : parts) {
    if (const auto* literal = std::get_if<ir::var::template_part::Literal>(&part)) {
      bound += literal->text.size();
    } else {
      // An empty value is written as "-" at most.
      bound += std::max<std::size_t>(
          1, escaped_bound(get(std::get<ir::var::template_part::Var>(part).ref).size(), escape));
    }
  }
  out.clear();
  out.resize_and_overwrite(bound, [&](char* begin, std::size_t) {
    char* p = begin;
    for (const auto& part : parts) {
      if (const auto* literal = std::get_if<ir::var::template_part::Literal>(&part)) {
        p = write_bytes(p, literal->text);
        continue;
      }
      const std::string_view value = get(std::get<ir::var::template_part::Var>(part).ref);
      if (!value.empty()) {
        p = write_escaped(value, escape, p);
      } else if (escape == ir::LogEscape::Default) {
        *p++ = '-';
      }
    }
    return static_cast<std::size_t>(p - begin);
  });
}

void VarContext::set_captures(std::string_view subject,
                              std::span<const std::optional<ir::pattern::CaptureRange>> ranges) {
  capture_subject_.assign(subject);
  captures_.assign(ranges.begin(), ranges.end());
  invalidate_captures();
}

void VarContext::clear_captures() {
  capture_subject_.clear();
  captures_.clear();
  invalidate_captures();
}

void VarContext::invalidate_captures() {
  drop_where(CAPTURES,
             [](const ir::VarKind& kind) { return std::holds_alternative<vk::Capture>(kind); });
}

bool VarContext::capture(const ir::pattern::Pattern& pattern, std::string_view subject) {
  if (!pattern.capture_ranges(subject, match_scratch_)) return false;
  // The subject may be a view into a capture variable's cached value, which stays intact
  // until the captures are dropped below.
  common::copy_into(capture_subject_, subject);
  captures_.swap(match_scratch_);
  invalidate_captures();
  return true;
}

bool VarContext::match_and_capture(const ir::pattern::Pattern& pattern, ir::VarRef slot) {
  return capture(pattern, get(slot));
}

void VarContext::set_uri(std::string_view uri) {
  uri_.assign(uri);
  invalidate_uri_dependent();
}

void VarContext::invalidate_uri_dependent() {
  uri_rewritten_ = true;
  drop_where(URI | DOCUMENT_ROOT | REQUEST_FILENAME, [](const ir::VarKind& kind) {
    return is_intrinsic(kind, Intrinsic::Uri) || is_intrinsic(kind, Intrinsic::DocumentRoot) ||
           is_intrinsic(kind, Intrinsic::RequestFilename);
  });
}

// The content phase sets these three on every FastCGI request, each to a short text that fits
// the storage kept from the request before: copied inline, not through the library's assign.
void VarContext::set_document_root(std::string_view root) {
  common::copy_into(document_root_, root);
  drop_where(DOCUMENT_ROOT,
             [](const ir::VarKind& kind) { return is_intrinsic(kind, Intrinsic::DocumentRoot); });
}

void VarContext::set_request_filename(std::string_view filename) {
  common::copy_into(request_filename_, filename);
  drop_where(REQUEST_FILENAME, [](const ir::VarKind& kind) {
    return is_intrinsic(kind, Intrinsic::RequestFilename);
  });
}

void VarContext::set_fastcgi(std::string_view script_name, std::string_view path_info) {
  common::copy_into(fastcgi_script_name_, script_name);
  common::copy_into(fastcgi_path_info_, path_info);
  drop_where(FASTCGI, [](const ir::VarKind& kind) {
    return is_intrinsic(kind, Intrinsic::FastcgiScriptName) ||
           is_intrinsic(kind, Intrinsic::FastcgiPathInfo);
  });
}

void VarContext::set_pending_named(std::string_view name) { pending_named_.emplace(name); }

std::optional<std::string> VarContext::take_pending_named() {
  std::optional<std::string> name = std::move(pending_named_);
  pending_named_.reset();
  return name;
}

void escape_log_value(std::string_view value, ir::LogEscape escape, std::string& out) {
  const std::size_t len = out.size();
  out.resize_and_overwrite(
      len + escaped_bound(value.size(), escape), [&](char* begin, std::size_t) {
        return static_cast<std::size_t>(write_escaped(value, escape, begin + len) - begin);
      });
}

void append_upstream_value(UpstreamField field, const common::SocketAddr& addr,
                           std::uint16_t status, std::uint64_t response_time_ms,
                           std::optional<std::uint64_t> connect_time_ms,
                           std::optional<std::uint64_t> header_time_ms, std::string& out) {
  const auto optional_time = [&](const std::optional<std::uint64_t>& ms) {
    if (ms) {
      append_secs_millis(*ms, out);
    } else {
      out.push_back('-');
    }
  };
  switch (field) {
    case UpstreamField::Addr:
      if (addr.is_v6()) out.push_back('[');
      append_ip(addr.ip(), out);
      if (addr.is_v6()) out.push_back(']');
      out.push_back(':');
      append_uint(addr.port(), out);
      return;
    case UpstreamField::Status:
      append_uint(status, out);
      return;
    case UpstreamField::ResponseTime:
      append_secs_millis(response_time_ms, out);
      return;
    case UpstreamField::ConnectTime:
      optional_time(connect_time_ms);
      return;
    case UpstreamField::HeaderTime:
      optional_time(header_time_ms);
      return;
  }
}

}  // namespace kiv::engine::vars
