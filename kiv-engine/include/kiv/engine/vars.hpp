#pragma once

// Request variables: the value of every configured variable for one request, template
// rendering, and the rendering of access-log lines with their escaping.
//
// Lifecycle: the engine builds one `VarContext` per engine pass, after the server choice and
// the real-IP step, carries it through every phase, internal redirect and error page, and
// drops it with the pass. The serving core builds one for the access-log lines of a request
// from the response's facts; it may instead keep one per serving thread and `reset` it for
// each request, which keeps every buffer's capacity, so that rendering a line allocates
// nothing once the buffers have grown. A context belongs to one request task on one thread.
//
// A context borrows the configuration's variable table and map tables, and every text of the
// `RequestState` it is built from (the request's buffers, the response's headers, the texts
// the serving core prepared for the log); their owners keep them alive while it is in use. It
// owns what a pass changes: the current URI, the document root, the request file name, the
// captures, the FastCGI texts and the values of `set`.
//
// Every value is text and nothing fails: a missing fact, header, capture or variable reads as
// the empty text. A value is computed when first read and kept in its slot until one of the
// events that can change it (`set_uri`, `set_captures`, `set_fastcgi`, ...) drops it; a value
// that nothing drops (a map's, for one) keeps what it read first for the rest of the pass.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/common/socket_addr.hpp"
#include "kiv/engine/request.hpp"
#include "kiv/ir/log.hpp"
#include "kiv/ir/pattern.hpp"
#include "kiv/ir/upstream.hpp"
#include "kiv/ir/var.hpp"

namespace kiv::engine::vars {

// The value of `$kiv_version`.
inline constexpr std::string_view KIV_VERSION = "0.1.0";
// How deep map variables may read through one another (a map whose source is a map ...); a
// deeper read, such as a map whose source is itself, yields the empty text.
inline constexpr std::uint32_t MAX_MAP_DEPTH = 16;

// True when every byte is visible text: 0x20 to 0x7E, or a tab. Header values that fail this
// read as absent wherever a variable or a decision takes a header's value.
bool is_visible_text(std::string_view text) noexcept;
namespace detail {

// Whether every byte of `text` may stand in a header value, byte by byte: the exact test of
// is_header_value_text, for a text its word test flags.
[[gnu::noinline]] bool header_value_bytes(std::string_view text) noexcept;

inline std::uint64_t load_word(const char* p) noexcept {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Nonzero when some byte of `w` may be one a header value refuses: every byte below 0x20 and
// 0x7F is flagged, and with them the tab, 0x80 to 0x9F and 0xFF, which header_value_bytes
// settles. Per byte, (b + 1) & 0x7F is formed without carries between bytes; it is at most
// 0x20 exactly for those bytes.
constexpr std::uint64_t maybe_control(std::uint64_t w) noexcept {
  constexpr std::uint64_t ONES = 0x0101010101010101;
  constexpr std::uint64_t LOWS = 0x7F7F7F7F7F7F7F7F;
  const std::uint64_t t = ((w & LOWS) + ONES) & LOWS;
  return ~(t + ONES * 0x5F) & ~LOWS;
}

}  // namespace detail

// True when no byte is a control byte (below 0x20 or 0x7F) other than a tab: the text can
// stand in a header value or a FastCGI parameter.
//
// Inline: every FastCGI parameter and added header passes through here, and nearly all are
// short and clean. The words' verdicts are gathered with no branch between them, by a test
// cheaper than an exact one, and a text it flags is settled byte by byte. A text shorter than
// a word is read as its first four and last four bytes (or its first, middle and last byte),
// some of them twice, which the test judges alike.
inline bool is_header_value_text(std::string_view text) noexcept {
  const char* p = text.data();
  const std::size_t n = text.size();
  std::uint64_t flags = 0;
  if (n >= 8) {
    flags = detail::maybe_control(detail::load_word(p + n - 8));
    for (std::size_t i = 0; i + 8 < n; i += 8) {
      flags |= detail::maybe_control(detail::load_word(p + i));
    }
  } else if (n >= 4) {
    std::uint32_t head;
    std::uint32_t tail;
    std::memcpy(&head, p, sizeof head);
    std::memcpy(&tail, p + n - 4, sizeof tail);
    flags = detail::maybe_control(head | std::uint64_t{tail} << 32);
  } else if (n != 0) {
    // The rest of the word holds "A", which the test passes.
    const auto byte = [](char c) { return std::uint64_t{static_cast<unsigned char>(c)}; };
    flags = detail::maybe_control((0x0101010101010101 * 'A' << 24) | byte(p[0]) |
                                  byte(p[n / 2]) << 8 | byte(p[n - 1]) << 16);
  }
  return flags == 0 || detail::header_value_bytes(text);
}

// The facts a context is built from. Every text is borrowed. In the engine pass the response
// facts (status, bytes sent, request time, upstream and cache values, response headers) are
// absent or zero; the access-log context has them all.
struct RequestState {
  // The current URI, document root and request file name the context starts with. The
  // context keeps copies of its own, which the pass changes (`VarContext::set_uri`, ...).
  std::string_view uri;  // the normalized request path
  std::string_view document_root;
  std::string_view request_filename;
  std::string_view args;         // the query without "?"; no step of the engine changes it
  std::string_view remote_user;  // the user of accepted Basic credentials
  std::string_view method;
  std::string_view request_uri;  // the request target as received, query included
  std::string_view protocol;     // "HTTP/1.1"
  std::string_view host;         // the validated host; empty when there is none
  // The first exact `server_name` of the chosen server; empty when it has none.
  std::string_view server_name;
  std::string_view scheme;  // "http" or "https"
  phases::HeaderMap headers;
  std::optional<phases::HeaderMap> response_headers;  // the access log's only
  // The joined per-attempt values (`join_upstream_field`) and the cache status text
  // (`cache::CacheStatus::as_str`); absent without upstream attempts or cache use.
  std::optional<std::string_view> upstream_addr;
  std::optional<std::string_view> upstream_status;
  std::optional<std::string_view> upstream_response_time;
  std::optional<std::string_view> upstream_connect_time;
  std::optional<std::string_view> upstream_header_time;
  std::optional<std::string_view> upstream_cache_status;
  std::optional<std::uint64_t> request_length;  // bytes
  std::optional<std::uint64_t> bytes_sent;      // bytes; absent in the engine pass
  std::optional<std::uint64_t> connection;      // serial number of the client connection
  std::optional<std::uint64_t> connection_requests;
  // The client after real-IP resolution, with the peer's port.
  common::SocketAddr client;
  // The configured address and port of the listen address the request came in on (not the
  // connection's local address): 0.0.0.0 and 0 when the listener is unknown.
  common::IpAddr server_addr;
  std::uint16_t server_port = 0;
  std::uint16_t status = 0;  // 0 before a response exists
  std::uint64_t body_bytes_sent = 0;
  std::uint64_t request_time_ms = 0;
  // When the request started, in milliseconds since the Unix epoch; also the access log's
  // time, rather than the time the line is written.
  std::int64_t start_unix_ms = 0;

  // The facts of an engine pass: the request view's, with the client after the real-IP step,
  // the listener's configured address (`server`) and the chosen server's first exact name.
  static RequestState for_pass(const phases::RequestView& request, const common::SocketAddr& client,
                               const common::SocketAddr& server,
                               std::string_view server_name) noexcept;
  // The same facts written over `out`, every other member back to its default.
  static void for_pass_into(RequestState& out, const phases::RequestView& request,
                            const common::SocketAddr& client, const common::SocketAddr& server,
                            std::string_view server_name) noexcept;
};

class VarContext {
 public:
  // All slots empty, no captures, empty FastCGI texts, no pending named location, both flags
  // false. `maps` is the configuration's map list, which `Map` variables index.
  VarContext(const RequestState& state, const ir::VarTable& vars,
             std::span<const ir::MapTable> maps);
  static VarContext with_maps(const RequestState& state, const ir::VarTable& vars,
                              std::span<const ir::MapTable> maps) {
    return VarContext(state, vars, maps);
  }

  // Cached values are views into the context's own texts, so a context stays where it was
  // built.
  VarContext(const VarContext&) = delete;
  VarContext& operator=(const VarContext&) = delete;
  VarContext(VarContext&&) = delete;
  VarContext& operator=(VarContext&&) = delete;
  ~VarContext() = default;

  // Starts over for another request, as if newly built, keeping the capacity of every
  // buffer.
  void reset(const RequestState& state, const ir::VarTable& vars,
             std::span<const ir::MapTable> maps);
  // `reset` with `RequestState::for_pass`'s state, written in place: the state is large, and
  // every request of a kept pass would otherwise build it only to copy it here.
  void reset_for_pass(const phases::RequestView& request, const common::SocketAddr& client,
                      const common::SocketAddr& server, std::string_view server_name,
                      const ir::VarTable& vars, std::span<const ir::MapTable> maps);

  // The value of one variable. The view stays valid until that variable's value is dropped
  // or replaced (by `set`, an invalidation or `reset`) or the context ends.
  std::string_view get(ir::VarRef slot);
  // Stores the value of a `set` variable, replacing any cached value; a slot outside the
  // table is ignored.
  void set(ir::VarRef slot, std::string_view text);

  // The rendering of `tmpl`; `render_into` appends it to `out`.
  std::string render(const ir::Template& tmpl);
  void render_into(const ir::Template& tmpl, std::string& out);

  // Replaces `out` with one access-log line of `format`: literal parts as they stand, each
  // variable through `escape_log_value`; an empty value is written as "-" under `Default`
  // and as nothing under `Json` and `None`.
  void render_log_into(const ir::Template& format, ir::LogEscape escape, std::string& out);

  // Regular-expression captures ($1 to $9). `ranges` holds group 0 (the whole match) first;
  // the context keeps a copy of `subject` and of the ranges. Each of these drops the cached
  // values of the capture variables.
  void set_captures(std::string_view subject,
                    std::span<const std::optional<ir::pattern::CaptureRange>> ranges);
  void clear_captures();
  void invalidate_captures();
  // Matches `pattern` against `subject`; on a match the captures become this match's and the
  // answer is true; otherwise the earlier captures stay.
  bool capture(const ir::pattern::Pattern& pattern, std::string_view subject);

  // With `render`, these two let `if` and `access_log if=` conditions be evaluated over a
  // context (`ir::matcher::evaluate`).
  std::string_view value(ir::VarRef slot) { return get(slot); }
  // Matches `pattern` against the value of `slot`; captures as `capture`.
  bool match_and_capture(const ir::pattern::Pattern& pattern, ir::VarRef slot);

  // The current URI ($uri). `set_uri` replaces it and then calls `invalidate_uri_dependent`.
  std::string_view uri() const noexcept { return uri_; }
  void set_uri(std::string_view uri);
  // Sets the URI-rewritten flag and drops the cached values of $uri (with $document_uri),
  // $document_root and $request_filename.
  void invalidate_uri_dependent();

  // The current arguments ($args), as received for the whole pass.
  std::string_view args() const noexcept { return state_.args; }

  // The content phase fills these; each drops its variable's cached value.
  std::string_view document_root() const noexcept { return document_root_; }
  void set_document_root(std::string_view root);
  std::string_view request_filename() const noexcept { return request_filename_; }
  void set_request_filename(std::string_view filename);

  // $fastcgi_script_name and $fastcgi_path_info; drops both cached values.
  void set_fastcgi(std::string_view script_name, std::string_view path_info);

  // The named location the next location choice goes to (a `try_files` fallback, an
  // `error_page` entry); no variable reads it. `take_pending_named` empties it.
  void set_pending_named(std::string_view name);
  std::optional<std::string> take_pending_named();

  // Set by `invalidate_uri_dependent`; never cleared within a pass.
  bool uri_rewritten() const noexcept { return uri_rewritten_; }
  // Whether the current URI may still be mapped with the location's `alias`.
  bool location_prefix_valid() const noexcept { return location_prefix_valid_; }
  void set_location_prefix_valid(bool valid) noexcept { location_prefix_valid_ = valid; }

  // The facts the context was built from. Its URI, document root and request file name are
  // those the context started with; `uri()` and the others give the current ones.
  const RequestState& state() const noexcept { return state_; }

 private:
  // What `reset` does after the state is in place.
  void restart(const ir::VarTable& vars, std::span<const ir::MapTable> maps);

  // One variable's cached value: `value` views `owned`, the context's texts, the request's
  // buffers or the configuration.
  struct Slot {
    std::string_view value;
    std::string owned;
    // Cached while it equals the context's `epoch_`; 0 never does.
    std::uint32_t epoch = 0;
  };

  // The groups of slots that an event drops, as bits of `cached_groups_`.
  enum Group : std::uint8_t {
    CAPTURES = 1,
    URI = 2,
    DOCUMENT_ROOT = 4,
    REQUEST_FILENAME = 8,
    FASTCGI = 16,
  };
  static std::uint8_t group_of(const ir::VarKind& kind) noexcept;
  static std::uint8_t group_of(ir::Intrinsic which) noexcept;

  // Drops the cached values of the slots of `groups` whose kind satisfies `pred`.
  template <class Pred>
  void drop_where(std::uint8_t groups, Pred pred) noexcept;
  std::string_view compute(ir::VarRef slot, std::string& owned);
  // Room for the text of a number or an address (an IPv6 one with its terminating zero).
  static constexpr std::size_t CONSTANT_SCRATCH_BYTES = 48;

  // The rendering of one template part; a number or an address is written into `scratch`
  // (CONSTANT_SCRATCH_BYTES) and viewed there.
  std::string_view piece_of(const ir::TemplatePart& part, char* scratch);
  // The value of a slot that holds none, without computing it into the slot, for the kinds
  // whose value stays what the context's texts make it until an event drops it; nothing for
  // the other kinds. A number or an address is written into `scratch` and viewed there.
  std::optional<std::string_view> uncached_text(const ir::VarKind& kind, char* scratch);
  // The value of an intrinsic that reads the same every time until an event drops its slot: a
  // view of the request's or the context's own text, or of its text (a number, an address)
  // written into `scratch`. Nothing for the other intrinsics.
  std::optional<std::string_view> request_constant(ir::Intrinsic which, char* scratch) noexcept;
  std::string_view compute_intrinsic(ir::Intrinsic which, std::string& owned);
  std::string_view compute_map(std::uint16_t map);
  std::string_view capture_value(std::uint8_t number) const noexcept;

  RequestState state_;
  const ir::VarTable* vars_;
  std::span<const ir::MapTable> maps_;
  std::vector<Slot> slots_;
  std::string uri_;
  std::string document_root_;
  std::string request_filename_;
  std::string capture_subject_;
  ir::pattern::CaptureList captures_;
  ir::pattern::CaptureList match_scratch_;  // a match's ranges before they replace captures_
  std::string fastcgi_script_name_;
  std::string fastcgi_path_info_;
  std::string key_scratch_;  // the lower-cased key of a `hostnames` map
  std::optional<std::string> pending_named_;
  std::uint32_t epoch_ = 1;  // see Slot::epoch; `reset` moves it on
  std::uint32_t map_depth_ = 0;
  // The groups that may hold a cached value in this epoch. A drop of groups that hold none
  // skips the walk over every slot: a FastCGI request sets the document root, the request
  // file name and the script name, and its location's match sets captures, before any of
  // their variables has been read.
  std::uint8_t cached_groups_ = 0;
  bool uri_rewritten_ = false;
  bool location_prefix_valid_ = false;
};

// Appends `value` to `out` escaped for an access-log line:
// - `Default`, byte by byte: 0x20 to 0x7E are kept, except the double quote and the
//   backslash; those two and every other byte become "\x" and two upper-case hex digits;
// - `Json`: backspace, tab, line feed, form feed and carriage return become "\b", "\t",
//   "\n", "\f" and "\r", the double quote and the backslash get a backslash in front, any
//   other byte below 0x20 becomes "\u" and four upper-case hex digits, and the rest (DEL and
//   non-ASCII included) is kept;
// - `None`: unchanged.
void escape_log_value(std::string_view value, ir::LogEscape escape, std::string& out);

// ---------------------------------------------------------------------------------------------
// Upstream values for the access log.

// Which value of each upstream attempt a log variable shows.
enum class UpstreamField : std::uint8_t { Addr, Status, ResponseTime, ConnectTime, HeaderTime };

// What the access log reads of one attempt.
template <class A>
concept UpstreamAttemptLike = requires(const A& a) {
  { a.addr } -> std::convertible_to<const common::SocketAddr&>;
  { a.status } -> std::convertible_to<std::uint16_t>;
  { a.response_time_ms } -> std::convertible_to<std::uint64_t>;
  { a.connect_time_ms } -> std::convertible_to<std::optional<std::uint64_t>>;
  { a.header_time_ms } -> std::convertible_to<std::optional<std::uint64_t>>;
};

// Appends the text of one attempt's `field`: the address as IP, ":" and port (an IPv6
// address in square brackets), the status in decimal, a time as seconds, "." and three
// digits of milliseconds, or "-" for a connect or header time the attempt does not have.
void append_upstream_value(UpstreamField field, const common::SocketAddr& addr,
                           std::uint16_t status, std::uint64_t response_time_ms,
                           std::optional<std::uint64_t> connect_time_ms,
                           std::optional<std::uint64_t> header_time_ms, std::string& out);

// Appends to `out` the value of `field` over the attempts of a request, kept as one group per
// upstream pass: the values of each non-empty group joined with ", ", the groups joined with
// " : ". False, with nothing appended, when there is no attempt at all (the value is absent).
template <std::ranges::input_range Groups>
requires std::ranges::input_range<std::ranges::range_reference_t<Groups>> &&
    UpstreamAttemptLike<std::ranges::range_value_t<std::ranges::range_reference_t<Groups>>>
bool join_upstream_field_into(const Groups& groups, UpstreamField field, std::string& out) {
  bool any = false;
  for (const auto& group : groups) {
    bool first_in_group = true;
    for (const auto& attempt : group) {
      if (first_in_group) {
        if (any) out.append(" : ");
        first_in_group = false;
        any = true;
      } else {
        out.append(", ");
      }
      append_upstream_value(field, attempt.addr, attempt.status, attempt.response_time_ms,
                            attempt.connect_time_ms, attempt.header_time_ms, out);
    }
  }
  return any;
}

// The same as a text of its own; nothing when there is no attempt.
template <std::ranges::input_range Groups>
std::optional<std::string> join_upstream_field(const Groups& groups, UpstreamField field) {
  std::string out;
  if (!join_upstream_field_into(groups, field, out)) return std::nullopt;
  return out;
}

}  // namespace kiv::engine::vars
