#include "kiv/http/request_head.hpp"

#include <cstring>

#include "kiv/common/text.hpp"
#include "syntax.hpp"

namespace kiv::http {

using common::iequals;
using Kind = RequestHeadError::Kind;

std::string_view RequestHead::find(std::string_view name) const noexcept {
  for (const auto& f : fields) {
    if (iequals(f.name, name)) return f.value;
  }
  return {};
}

std::uint16_t RequestHeadError::status() const noexcept {
  switch (kind_) {
    case Kind::BadRequest:
      return 400;
    case Kind::TargetTooLong:
      return 414;
    case Kind::HeadTooLarge:
      return 431;
    case Kind::VersionNotSupported:
      return 505;
    case Kind::Http2Preface:
      return 0;
  }
  return 400;
}

void RequestHeadParser::reset() noexcept {
  pos_ = 0;
  field_count_ = 0;
  have_request_line_ = false;
  started_ = false;
  content_length_seen_ = false;
  transfer_encoding_seen_ = false;
  chunked_ = false;
  conn_close_ = false;
  conn_keep_alive_ = false;
  conn_upgrade_ = false;
  upgrade_field_ = false;
  status_ = Status::Incomplete;
  head_ = RequestHead{};
}

RequestHeadParser::Status RequestHeadParser::fail(Kind kind, const char* detail) noexcept {
  error_ = RequestHeadError(kind, detail);
  status_ = Status::Error;
  return status_;
}

RequestHeadParser::Status RequestHeadParser::parse_more(std::string_view data) noexcept {
  if (status_ != Status::Incomplete) return status_;
  while (pos_ < data.size()) {
    if (have_request_line_) {
      // The empty line that ends the head and the plain field lines, which are nearly all
      // lines, are taken without the general line search.
      if (data[pos_] == '\r' && pos_ + 1 < data.size() && data[pos_ + 1] == '\n') {
        pos_ += 2;
        head_.length = pos_;
        return finish();
      }
      if (const auto scanned = syntax::scan_field_line(data, pos_)) {
        if (add_field(scanned->field) == Status::Error) return status_;
        pos_ = scanned->next;
        continue;
      }
    }
    const syntax::NextLine found = syntax::next_crlf_line(data, pos_);
    if (found.scan == syntax::LineScan::BareLf)
      return fail(Kind::BadRequest, "bare LF in request head");
    if (found.scan == syntax::LineScan::BareCr)
      return fail(Kind::BadRequest, "bare CR in request head");
    if (found.scan == syntax::LineScan::NeedMore) return check_incomplete(data);
    const std::string_view line = found.line;
    const std::size_t next = found.next;
    if (!have_request_line_) {
      if (line.empty()) {  // empty lines before a request line are skipped
        pos_ = next;
        continue;
      }
      started_ = true;
      if (parse_request_line(line) == Status::Error) return status_;
      have_request_line_ = true;
      pos_ = next;
      continue;
    }
    if (line.empty()) {
      pos_ = next;
      head_.length = next;
      return finish();
    }
    if (parse_field_line(line) == Status::Error) return status_;
    pos_ = next;
  }
  return check_incomplete(data);
}

RequestHeadParser::Status RequestHeadParser::check_incomplete(std::string_view data) noexcept {
  if (!have_request_line_ && pos_ < data.size()) {
    // Refuse an over-long method or target as soon as it shows, not only once the whole
    // buffer is full.
    const std::string_view partial = data.substr(pos_);
    started_ = true;
    const auto sp = partial.find(' ');
    if (sp == std::string_view::npos) {
      if (partial.size() > MAX_METHOD_BYTES) return fail(Kind::BadRequest, "method too long");
    } else {
      const std::string_view target = partial.substr(sp + 1);
      if (target.find(' ') == std::string_view::npos && target.size() > MAX_TARGET_BYTES)
        return fail(Kind::TargetTooLong, "request target too long");
    }
  }
  if (data.size() >= max_head_bytes_) return fail(Kind::HeadTooLarge, "request head too large");
  return Status::Incomplete;
}

// Inlined into the head's loop, its one caller, which then keeps the line's views in
// registers.
[[gnu::always_inline]] inline RequestHeadParser::Status RequestHeadParser::parse_request_line(
    std::string_view line) noexcept {
  // The method is a few bytes: a plain loop finds its end sooner than a call would.
  std::size_t sp1 = 0;
  while (sp1 < line.size() && line[sp1] != ' ') ++sp1;
  if (sp1 == line.size()) return fail(Kind::BadRequest, "malformed request line");
  const std::string_view method = line.substr(0, sp1);
  const std::string_view rest = line.substr(sp1 + 1);
  // A line nearly always ends with " HTTP/1.1". When the text before that space is all target
  // bytes, which exclude the space, that space is the first one of `rest`: the target is
  // checked on the way instead of searched for a space and then checked.
  constexpr std::size_t VERSION_AND_SPACE = 9;
  bool target_checked = false;
  std::size_t sp2;
  if (rest.size() >= VERSION_AND_SPACE && rest[rest.size() - VERSION_AND_SPACE] == ' ' &&
      syntax::all_of(rest.substr(0, rest.size() - VERSION_AND_SPACE), syntax::TARGET)) {
    sp2 = rest.size() - VERSION_AND_SPACE;
    target_checked = true;
  } else {
    sp2 = rest.find(' ');
    if (sp2 == std::string_view::npos) return fail(Kind::BadRequest, "malformed request line");
  }
  const std::string_view target = rest.substr(0, sp2);
  const std::string_view version = rest.substr(sp2 + 1);

  if (method == "PRI" && target == "*" && version == "HTTP/2.0")
    return fail(Kind::Http2Preface, "HTTP/2 connection preface on an HTTP/1.1 connection");
  if (!syntax::is_token(method) || method.size() > MAX_METHOD_BYTES)
    return fail(Kind::BadRequest, "invalid method");
  if (target.size() > MAX_TARGET_BYTES) return fail(Kind::TargetTooLong, "request target too long");
  if (target.empty() || (!target_checked && !syntax::all_of(target, syntax::TARGET)))
    return fail(Kind::BadRequest, "invalid request target");
  // HTTP-version = "HTTP/" DIGIT "." DIGIT. A later minor version of HTTP/1 is answered as
  // HTTP/1.1, the highest this server speaks; another major version cannot be.
  // Nearly every request is HTTP/1.1, which one comparison of eight bytes settles.
  const bool http11 = version.size() == 8 && std::memcmp(version.data(), "HTTP/1.1", 8) == 0;
  if (!http11 && (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[5] < '0' ||
                  version[5] > '9' || version[6] != '.' || version[7] < '0' || version[7] > '9'))
    return fail(Kind::BadRequest, "malformed HTTP version");
  if (version[5] != '1') return fail(Kind::VersionNotSupported, "unsupported HTTP version");
  head_.version = version[7] == '0' ? Version::Http10 : Version::Http11;
  head_.method = method;
  head_.target = target;
  head_.is_head = method == "HEAD";
  return Status::Incomplete;
}

RequestHeadParser::Status RequestHeadParser::parse_field_line(std::string_view line) noexcept {
  using syntax::FieldLineError;
  const syntax::FieldLine parsed = syntax::parse_field_line(line);
  switch (parsed.error) {
    case FieldLineError::None:
      break;
    case FieldLineError::Folding:
      return fail(Kind::BadRequest, "obsolete line folding in request head");
    case FieldLineError::NoColon:
      return fail(Kind::BadRequest, "field line without a colon");
    case FieldLineError::BadName:
      return fail(Kind::BadRequest, "invalid field name");
    case FieldLineError::BadValue:
      return fail(Kind::BadRequest, "invalid field value");
  }
  return add_field(parsed.field);
}

// Inlined into the head's loop, which calls it for every field: most fields take only its
// first steps, fewer than a call's own.
[[gnu::always_inline]] inline RequestHeadParser::Status RequestHeadParser::add_field(
    HeaderField field) noexcept {
  const std::string_view name = field.name;
  const std::string_view value = field.value;
  if (field_count_ == MAX_REQUEST_FIELDS) return fail(Kind::HeadTooLarge, "too many header fields");
  fields_[field_count_++] = HeaderField{name, value};

  switch (name.size()) {
    case 14:
      if (iequals(name, "content-length")) {
        const auto length = syntax::parse_decimal(value);
        if (!length) return fail(Kind::BadRequest, "invalid Content-Length");
        if (content_length_seen_ && *length != head_.content_length)
          return fail(Kind::BadRequest, "conflicting Content-Length values");
        content_length_seen_ = true;
        head_.content_length = *length;
      }
      break;
    case 17:
      if (iequals(name, "transfer-encoding")) {
        transfer_encoding_seen_ = true;
        // Only "chunked", applied once, is understood; anything else could be read
        // differently by another hop and is refused.
        const bool ok = syntax::for_each_list_element(value, [this](std::string_view coding) {
          if (!iequals(coding, "chunked") || chunked_) return false;
          chunked_ = true;
          return true;
        });
        if (!ok) return fail(Kind::BadRequest, "unsupported transfer coding");
      }
      break;
    case 10:
      if (iequals(name, "connection")) {
        syntax::for_each_list_element(value, [this](std::string_view option) {
          if (iequals(option, "close")) conn_close_ = true;
          if (iequals(option, "keep-alive")) conn_keep_alive_ = true;
          if (iequals(option, "upgrade")) conn_upgrade_ = true;
          return true;
        });
      }
      break;
    case 6:
      if (iequals(name, "expect") && iequals(value, "100-continue")) head_.expect_continue = true;
      break;
    case 7:
      if (iequals(name, "upgrade")) upgrade_field_ = true;
      break;
    default:
      break;
  }
  return Status::Incomplete;
}

RequestHeadParser::Status RequestHeadParser::finish() noexcept {
  const bool http10 = head_.version == Version::Http10;
  if (transfer_encoding_seen_) {
    if (content_length_seen_)
      return fail(Kind::BadRequest, "Content-Length together with Transfer-Encoding");
    if (http10) return fail(Kind::BadRequest, "Transfer-Encoding in an HTTP/1.0 request");
    head_.framing = BodyFraming::Chunked;
  } else if (content_length_seen_ && head_.content_length > 0) {
    head_.framing = BodyFraming::Length;
  }
  head_.keep_alive = http10 ? (conn_keep_alive_ && !conn_close_) : !conn_close_;
  head_.upgrade = !http10 && upgrade_field_ && conn_upgrade_;
  if (http10) head_.expect_continue = false;
  head_.fields = std::span<const HeaderField>(fields_.data(), field_count_);
  status_ = Status::Complete;
  return status_;
}

void RequestHeadParser::relocate(const char* old_base, const char* new_base) noexcept {
  auto move = [&](std::string_view& v) {
    if (v.data() != nullptr) v = std::string_view(new_base + (v.data() - old_base), v.size());
  };
  move(head_.method);
  move(head_.target);
  for (std::size_t i = 0; i < field_count_; ++i) {
    move(fields_[i].name);
    move(fields_[i].value);
  }
  if (status_ == Status::Complete)
    head_.fields = std::span<const HeaderField>(fields_.data(), field_count_);
}

}  // namespace kiv::http
