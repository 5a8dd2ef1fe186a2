/*
 * Builds the engine's own answers and adjusts the headers and bodies of others. respond filters
 * the added headers, makes a location absolute and settles content type and body, falling back to
 * a generated error page. rewrite_proxy_redirects maps prefixes in location and refresh headers.
 * In the body filters, the begin_ functions change the headers and give back the object the body
 * must then go through, while the maybe_ functions treat headers and a complete body in one call.
 * One spare header list per thread passes from give_back_headers to the next respond that has none
 * of its own.
 */
#include "kiv/engine/response.hpp"

#include <algorithm>
#include <charconv>

#include "kiv/common/text.hpp"
#include "kiv/engine/httpdate.hpp"
#include "kiv/engine/uri.hpp"

namespace kiv::engine::response {

namespace {

using common::iequals;

void append_number(std::string& out, std::uint64_t value) {
  // Twenty characters hold the largest 64-bit value, 18446744073709551615, and to_chars writes no
  // terminating zero, so the conversion cannot run out of room.
  char buf[20];
  const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  out.append(buf, end);
}

// The extension as it stands in the path (not lowered): the text after the last "." when
// that dot lies in the last segment.
std::optional<std::string_view> raw_extension(std::string_view path) noexcept {
  const std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view ext = path.substr(dot + 1);
  // In "/a.b/c" the last dot gives "b/c", whose slash shows that the dot belongs to a directory. A
  // path ending in a dot still has an extension, the empty one, which differs from having none.
  if (ext.find('/') != std::string_view::npos) return std::nullopt;
  return ext;
}

std::optional<std::string_view> builtin_for_extension(std::string_view ext) noexcept {
  if (common::iequals(ext, "html")) return "text/html";
  if (common::iequals(ext, "gif")) return "image/gif";
  if (common::iequals(ext, "jpg")) return "image/jpeg";
  return std::nullopt;
}

}  // namespace

bool keep_added_headers(std::uint16_t status) noexcept {
  return std::ranges::find(KEEP_ADDED_STATUSES, status) != std::end(KEEP_ADDED_STATUSES);
}

// Tells which headers respond keeps when the status does not keep added ones. A new name must go
// under the case of its own length, as "retry-after" does under 11; under another case it would
// never match.
bool is_protocol_header(std::string_view name) noexcept {
  // Runs for every added header of most error answers and every proxied header: the length
  // rules out almost every name before a byte is compared.
  switch (name.size()) {
    case 4:
      return iequals(name, "etag") || iequals(name, "vary");
    case 5:
      return iequals(name, "allow");
    case 8:
      return iequals(name, "location");
    case 11:
      return iequals(name, "retry-after");
    case 12:
      return iequals(name, "content-type");
    case 16:
      return iequals(name, "www-authenticate") || iequals(name, "content-encoding");
    default:
      return false;
  }
}

// Decides when respond puts in a generated page: every status from 300 up, known to reason_phrase
// or not, except 304, which HTTP defines as having no body.
bool has_default_body(std::uint16_t status) noexcept { return status >= 300 && status != 304; }

// The wording for both error pages, which in places differs from the standard phrases, as for 401
// and 405. A status without an entry still gets a text, so a page for 418 is titled "418 Error".
std::string_view reason_phrase(std::uint16_t status) noexcept {
  switch (status) {
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Authorization Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Not Allowed";
    case 408:
      return "Request Time-out";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request-URI Too Large";
    case 416:
      return "Requested Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Temporarily Unavailable";
    case 504:
      return "Gateway Time-out";
    default:
      return "Error";
  }
}

std::string error_page(std::uint16_t status, std::string_view signature) {
  const std::string_view reason = reason_phrase(status);
  std::string page;
  // The reason goes in twice, in title and heading, so it is counted twice; the 128 covers the
  // fixed markup and the digits.
  page.reserve(128 + 2 * reason.size() + signature.size());
  page += "<html>\r\n<head><title>";
  append_number(page, status);
  page += ' ';
  page += reason;
  page += "</title></head>\r\n<body>\r\n<center><h1>";
  append_number(page, status);
  page += ' ';
  page += reason;
  page += "</h1></center>\r\n<hr><center>";
  page += signature;
  page += "</center>\r\n</body>\r\n</html>\r\n";
  return page;
}

// The given reason stands in the title and in a line of its own below the heading, while the
// heading keeps the phrase of reason_phrase. That is why the reserve counts the reason twice and
// the phrase once.
std::string error_page_with_reason(std::uint16_t status, std::string_view reason,
                                   std::string_view signature) {
  const std::string_view phrase = reason_phrase(status);
  std::string page;
  page.reserve(160 + 2 * reason.size() + phrase.size() + signature.size());
  page += "<html>\r\n<head><title>";
  append_number(page, status);
  page += ' ';
  page += reason;
  page += "</title></head>\r\n<body>\r\n<center><h1>";
  append_number(page, status);
  page += ' ';
  page += phrase;
  page += "</h1></center>\r\n<center>";
  page += reason;
  page += "</center>\r\n<hr><center>";
  page += signature;
  page += "</center>\r\n</body>\r\n</html>\r\n";
  return page;
}

// Puts scheme, host and, where needed, port before a target that starts with a slash. Any other
// target, such as a full URL or an empty text, comes back unchanged, and so does every target when
// absolute redirects are off.
std::string absolute(std::string_view target, const Presentation& p) {
  if (target.empty() || target.front() != '/' || !p.redirect.absolute_redirect) {
    return std::string(target);
  }
  // The configured server name is used only when it is asked for and not empty; otherwise the host
  // of the presentation stands.
  const std::string_view host =
      p.redirect.server_name_in_redirect && !p.server_name.empty() ? p.server_name : p.host;
  const std::uint16_t default_port = p.scheme == "https" ? 443 : 80;
  std::string out;
  // The 3 is for "://" and the 6 for a colon with the five digits a 16-bit port can have.
  out.reserve(p.scheme.size() + 3 + host.size() + 6 + target.size());
  out += p.scheme;
  out += "://";
  out += host;
  // The port is left out when it is zero or what the scheme implies: https with port 8443 gives
  // ":8443", https with 443 gives nothing, and http with 443 gives ":443".
  if (p.redirect.port_in_redirect && p.port != 0 && p.port != default_port) {
    out += ':';
    append_number(out, p.port);
  }
  out += target;
  return out;
}

bool header(const HeaderList& headers, std::string_view name) noexcept {
  return std::ranges::any_of(headers, [&](const Header& h) { return iequals(h.first, name); });
}

namespace {

// The list given back by the thread's last answer, and the most entries a kept one may have
// room for.
thread_local HeaderList SPARE_HEADERS;
constexpr std::size_t SPARE_HEADERS_MAX = 16;

}  // namespace

// Keeps the storage of a used list for the next respond on this thread. A list with room for more
// than 16 entries is dropped so that one large answer does not pin memory, and one with no more
// room than the spare is not worth the exchange. With a spare of 4, a list of 8 replaces it and a
// list of 32 does not.
void give_back_headers(HeaderList headers) noexcept {
  if (headers.capacity() > SPARE_HEADERS_MAX || headers.capacity() <= SPARE_HEADERS.capacity()) {
    return;
  }
  // Clearing destroys the entries but keeps the capacity, so no header of one answer can show up
  // in the next.
  headers.clear();
  SPARE_HEADERS = std::move(headers);
}

// An empty body and no body differ for some statuses: 200 with an empty body gets a content type,
// 200 with none gets neither, and 404 gets the default page in both cases.
EngineResponse respond(std::uint16_t status, HeaderList headers, std::optional<std::string> body,
                       std::optional<std::string> location, const Presentation& p) {
  // Only a list that owns no storage takes the spare, which is empty but has room; the swap leaves
  // the spare without storage until a list is given back.
  if (headers.capacity() == 0) headers.swap(SPARE_HEADERS);
  if (!keep_added_headers(status)) {
    // This runs before location and content-type are added below, so it only ever removes what the
    // caller handed in.
    std::erase_if(headers, [](const Header& h) { return !is_protocol_header(h.first); });
  }
  if (location) {
    // The target may carry the decoded request path; a control byte in it would split the
    // response head, so it goes out escaped.
    std::string value = absolute(*location, p);
    if (uri::has_control_byte(value)) value = uri::escape_control_bytes(value);
    headers.emplace_back("location", std::move(value));
  }

  EngineResponse out;
  out.status = status;
  if (status == 204) {
    // No body and no content type, whatever was given.
  } else if (body && (!body->empty() || !has_default_body(status))) {
    // For 304 a given body is dropped, and no content type is added for it.
    if (status != 304) {
      if (!header(headers, "content-type")) {
        std::optional<std::string_view> type;
        if (p.path) type = content_type_for(*p.path, p.types);
        // A content type among the headers wins, then the type found for the path, then the
        // default type, which also serves answers without a path.
        headers.emplace_back("content-type", std::string(type.value_or(p.default_type)));
      }
      out.body = std::move(*body);
    }
  } else if (has_default_body(status)) {
    // An added content type (kept by a status that keeps added headers) stays, and the page
    // is still the body.
    if (!header(headers, "content-type")) headers.emplace_back("content-type", "text/html");
    out.body = error_page(status, p.signature);
  }
  out.headers = std::move(headers);
  return out;
}

// Swaps the first matching prefix for its replacement, or gives nothing when no rule matches. The
// order of the rules decides, not the length of the prefix: with "/app/" to "/" listed first,
// "/app/x/y" becomes "/x/y" even if a later rule names "/app/x/".
std::optional<std::string> rewrite_prefix(std::string_view value, RedirectRuleList rules) {
  for (const auto& [prefix, replacement] : rules) {
    if (value.starts_with(prefix)) {
      std::string out;
      out.reserve(replacement.size() + value.size() - prefix.size());
      out += replacement;
      out += value.substr(prefix.size());
      return out;
    }
  }
  return std::nullopt;
}

// Gives the offset just behind the first "url=", in any letter case. In "0; url=/a" the name
// starts at 3, so the result is 7; it can equal the length of the value when nothing follows.
std::optional<std::size_t> find_url_param(std::string_view value) noexcept {
  static constexpr std::string_view NAME = "url=";
  if (value.size() < NAME.size()) return std::nullopt;
  for (std::size_t i = 0; i + NAME.size() <= value.size(); ++i) {
    if (iequals(value.substr(i, NAME.size()), NAME)) return i + NAME.size();
  }
  return std::nullopt;
}

// Changes the headers in place and leaves values that no rule matches as they are. A rewritten
// location is made absolute as in respond, whereas a refresh keeps the replacement as the rule
// gives it.
void rewrite_proxy_redirects(HeaderList& headers, RedirectRuleList rules, const Presentation& p) {
  if (rules.empty()) return;
  for (auto& [name, value] : headers) {
    if (iequals(name, "location")) {
      if (auto rewritten = rewrite_prefix(value, rules)) value = absolute(*rewritten, p);
    } else if (iequals(name, "refresh")) {
      const auto pos = find_url_param(value);
      if (!pos) continue;
      if (auto rewritten = rewrite_prefix(std::string_view(value).substr(*pos), rules)) {
        // The rewritten text is a string of its own, so the value may be cut here although the
        // text was made from its tail. The delay and the "url=" before the offset stay.
        value.resize(*pos);
        value += *rewritten;
      }
    }
  }
}

// The result is a lowered copy, so "/img/Photo.JPG" gives "jpg".
std::optional<std::string> extension_of(std::string_view path) {
  const auto ext = raw_extension(path);
  if (!ext) return std::nullopt;
  return common::to_ascii_lower(*ext);
}

std::optional<std::string_view> builtin_type(std::string_view path) noexcept {
  const auto ext = raw_extension(path);
  if (!ext) return std::nullopt;
  return builtin_for_extension(*ext);
}

// The configured types are asked first, so they can override the built-in ones for html, gif and
// jpg. Nothing means that the caller has to choose a default, as respond does.
std::optional<std::string_view> content_type_for(std::string_view path, TypeList types) noexcept {
  const auto ext = raw_extension(path);
  if (!ext) return std::nullopt;
  if (const auto type = types.find(*ext)) return type;
  return builtin_for_extension(*ext);
}

// ---------------------------------------------------------------------------------------------
// Body filters

namespace {

// The value of the first header named `name`.
std::optional<std::string_view> first_header(const HeaderList& headers,
                                             std::string_view name) noexcept {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

// Whether the media type of `content_type` is "text/html" or one of `types`.
bool type_listed(std::optional<std::string_view> content_type,
                 std::span<const std::string> types) noexcept {
  // A missing content type is compared as an empty text, so it does not count as "text/html".
  // Parameters are cut off first: "text/html; charset=utf-8" is compared as "text/html".
  const std::string_view ct = content_type.value_or(std::string_view());
  const std::string_view media = common::trim_ascii_space(ct.substr(0, ct.find(';')));
  return iequals(media, "text/html") ||
         std::ranges::any_of(types, [&](const std::string& t) { return iequals(media, t); });
}

// The gzip decision for one response head: whether to add vary, and the level to compress
// at, if at all. Reads `headers` and changes nothing.
struct GzipPlan {
  bool add_vary = false;
  std::optional<std::uint32_t> level;
};

// Shared by the whole-body and the streaming form so that both decide alike. The facts hold views
// into the headers, but the plan holds plain values, so callers may change the list once they have
// it.
GzipPlan plan_gzip(const HeaderList& headers, std::uint16_t status, std::uint64_t length,
                   bool length_unknown, BodyFilterList filters, const gzip::GzipRequest& request) {
  const auto* filter = filters.gzip();
  if (filter == nullptr) return {};
  const gzip::GzipConfig config = gzip::config_of(*filter);

  gzip::GzipFacts facts;
  facts.accept_encoding = request.accept_encoding;
  facts.user_agent = request.user_agent;
  facts.http11 = request.http11;
  facts.via = request.via;
  facts.authorization = request.authorization;
  facts.content_type = first_header(headers, "content-type");
  facts.cache_control = first_header(headers, "cache-control");
  facts.length = length;
  facts.status = status;
  // Substitution can change the length, so the given one does not count when the filter applies.
  // The answer is the same before and after begin_sub, which leaves the content type alone.
  facts.length_unknown = length_unknown || sub_would_apply(filters, facts.content_type);
  facts.encoded = first_header(headers, "content-encoding").has_value();
  if (const auto expires = first_header(headers, "expires")) {
    const auto when = httpdate::parse(*expires);
    // A date that does not parse leaves the answer unexpired. The clock value is raised to at
    // least zero, so an expires at the Unix epoch counts as past even with a negative clock.
    facts.expired = when && *when <= std::max<std::int64_t>(request.now_unix_secs, 0);
  }
  facts.has_last_modified = first_header(headers, "last-modified").has_value();
  facts.has_etag = first_header(headers, "etag").has_value();

  GzipPlan plan;
  // Vary hangs on eligibility and not on whether this answer is compressed, because a cache must
  // know that another client may get other bytes. An existing vary header is left as it is.
  plan.add_vary = config.vary && gzip::is_eligible(config, facts) && !header(headers, "vary");
  if (gzip::should_compress(config, facts)) plan.level = config.comp_level;
  return plan;
}

// Must run only when the body really is or will be compressed. Byte ranges offered for the plain
// body would not fit the compressed one, so accept-ranges goes.
void mark_gzipped(HeaderList& headers) {
  std::erase_if(headers, [](const Header& h) { return iequals(h.first, "accept-ranges"); });
  headers.emplace_back("content-encoding", "gzip");
}

EngineResponse maybe_gzip_inner(EngineResponse response, BodyFilterList filters,
                                const gzip::GzipRequest& request, bool length_unknown) {
  const GzipPlan plan = plan_gzip(response.headers, response.status, response.body.size(),
                                  length_unknown, filters, request);
  if (plan.add_vary) response.headers.emplace_back("vary", "Accept-Encoding");
  if (!plan.level) return response;
  auto compressed = gzip::compress(response.body, *plan.level);
  // When compression fails the plain body goes out without content-encoding; a vary added above
  // stays.
  if (!compressed) return response;
  response.body = std::move(*compressed);
  mark_gzipped(response.headers);
  return response;
}

}  // namespace

// Looks at the filter and the content type only, not at the rendered texts, so it can hold where
// begin_sub finds no usable pattern.
bool sub_would_apply(BodyFilterList filters,
                     std::optional<std::string_view> content_type) noexcept {
  const auto* filter = filters.sub();
  return filter != nullptr && type_listed(content_type, filter->types);
}

// Prepares the headers and gives back the filter that the whole body must then pass through. All
// checks come before the first change, so a result of nothing means the headers are untouched.
std::optional<subfilter::SubFilter> begin_sub(HeaderList& headers, BodyFilterList filters) {
  const auto* filter = filters.sub();
  if (filter == nullptr) return std::nullopt;
  // The texts rendered for the request, or literal templates; anything else leaves the filter
  // inactive.
  const auto pattern = filters.sub_pattern();
  const auto replacement = filters.sub_replacement();
  if (!pattern || pattern->empty() || !replacement) return std::nullopt;
  if (!type_listed(first_header(headers, "content-type"), filter->types)) return std::nullopt;

  subfilter::SubFilter sub(*pattern, *replacement, filter->once);
  // The new body has another length and other bytes; its date of change is kept only when
  // the configuration asks for it.
  const bool keep_last_modified = filter->last_modified;
  std::erase_if(headers, [&](const Header& h) {
    return iequals(h.first, "content-length") || iequals(h.first, "accept-ranges") ||
           iequals(h.first, "etag") || (!keep_last_modified && iequals(h.first, "last-modified"));
  });
  return sub;
}

EngineResponse maybe_sub(EngineResponse response, BodyFilterList filters) {
  auto sub = begin_sub(response.headers, filters);
  if (!sub) return response;
  // The output needs a string of its own because push still reads the old body while it writes.
  std::string body;
  body.reserve(response.body.size());
  sub->push(response.body, body);
  // finish comes after the last push and gets the same output, so it can still append to the body.
  sub->finish(body);
  response.body = std::move(body);
  return response;
}

// The streaming counterpart of maybe_gzip, to be called before the headers are sent. Once it gives
// a compressor, the headers announce gzip and the body has to go through it.
std::optional<gzip::Compressor> begin_gzip(HeaderList& headers, std::uint16_t status,
                                           std::optional<std::uint64_t> length,
                                           BodyFilterList filters,
                                           const gzip::GzipRequest& request) {
  const GzipPlan plan =
      plan_gzip(headers, status, length.value_or(0), !length.has_value(), filters, request);
  if (plan.add_vary) headers.emplace_back("vary", "Accept-Encoding");
  if (!plan.level) return std::nullopt;
  auto compressor = gzip::Compressor::create(*plan.level);
  if (!compressor) return std::nullopt;
  // The headers are marked only after the compressor exists, so a failed creation leaves an answer
  // that can go out plain.
  mark_gzipped(headers);
  return std::move(*compressor);
}

EngineResponse maybe_gzip(EngineResponse response, BodyFilterList filters,
                          const gzip::GzipRequest& request) {
  return maybe_gzip_inner(std::move(response), filters, request, false);
}

// Differs from maybe_gzip only in declaring the length unknown, so the decision is not given the
// body size as a settled length.
EngineResponse maybe_gzip_generated(EngineResponse response, BodyFilterList filters,
                                    const gzip::GzipRequest& request) {
  return maybe_gzip_inner(std::move(response), filters, request, true);
}

// Foretells the gzip decision for a file before there is a response head. It assumes a 200 answer
// with last-modified and etag; facts taken from other headers, such as cache-control and expires,
// keep their defaults.
bool file_would_gzip(BodyFilterList filters, const gzip::GzipRequest& request,
                     std::string_view content_type, std::uint64_t size) noexcept {
  const auto* filter = filters.gzip();
  if (filter == nullptr) return false;
  gzip::GzipFacts facts;
  facts.accept_encoding = request.accept_encoding;
  facts.user_agent = request.user_agent;
  facts.http11 = request.http11;
  facts.via = request.via;
  facts.authorization = request.authorization;
  facts.content_type = content_type;
  facts.length = size;
  facts.status = 200;
  facts.has_last_modified = true;
  facts.has_etag = true;
  return gzip::should_compress(gzip::config_of(*filter), facts);
}

}  // namespace kiv::engine::response
