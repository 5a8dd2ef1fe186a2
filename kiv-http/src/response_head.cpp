#include "kiv/http/response_head.hpp"

#include <algorithm>
#include <cstring>

#include "kiv/common/text.hpp"
#include "syntax.hpp"

namespace kiv::http {

using common::iequals;
using Kind = ResponseHeadError::Kind;

namespace {

// One line of a response head from `pos`. It ends at a LF, with or without a CR before it: a
// recipient may take a bare LF for the end of a line (RFC 9112 section 2.2), and upstreams that
// send one are met in the wild. A CR anywhere else is refused, as another hop could take it
// for a line's end where this one does not.
syntax::NextLine next_line(std::string_view data, std::size_t pos) noexcept {
  const char* const base = data.data();
  const std::size_t n = data.size();
  const void* lf = std::memchr(base + pos, '\n', n - pos);
  if (lf == nullptr) {
    // A CR with a byte after it, and no LF anywhere, is not the end of a line.
    const void* cr = std::memchr(base + pos, '\r', n - pos);
    if (cr != nullptr && static_cast<const char*>(cr) + 1 < base + n)
      return {syntax::LineScan::BareCr, {}, 0};
    return {syntax::LineScan::NeedMore, {}, 0};
  }
  const auto i = static_cast<std::size_t>(static_cast<const char*>(lf) - base);
  std::size_t end = i;
  if (end > pos && base[end - 1] == '\r') --end;
  if (std::memchr(base + pos, '\r', end - pos) != nullptr) return {syntax::LineScan::BareCr, {}, 0};
  return {syntax::LineScan::Line, data.substr(pos, end - pos), i + 1};
}

}  // namespace

std::string_view ResponseHead::find(std::string_view name) const noexcept {
  for (const auto& f : fields) {
    if (iequals(f.name, name)) return f.value;
  }
  return {};
}

void ResponseHeadParser::reset() noexcept {
  pos_ = 0;
  field_count_ = 0;
  have_status_line_ = false;
  status_ = Status::Incomplete;
  head_ = ResponseHead{};
}

ResponseHeadParser::Status ResponseHeadParser::fail(Kind kind, const char* detail) noexcept {
  error_ = ResponseHeadError(kind, detail);
  status_ = Status::Error;
  return status_;
}

ResponseHeadParser::Status ResponseHeadParser::parse(std::string_view data) noexcept {
  if (status_ != Status::Incomplete) return status_;
  const std::size_t n = data.size();
  while (pos_ < n) {
    if (have_status_line_) {
      // The empty line that ends the head and the plain field lines, which are nearly all
      // lines, are taken without the general line search.
      if (data[pos_] == '\n' || (data[pos_] == '\r' && pos_ + 1 < n && data[pos_ + 1] == '\n')) {
        pos_ += data[pos_] == '\n' ? 1 : 2;
        head_.length = pos_;
        head_.fields = std::span<const HeaderField>(fields_.data(), field_count_);
        status_ = Status::Complete;
        return status_;
      }
      if (const auto scanned = syntax::scan_field_line(data, pos_)) {
        if (add_field(scanned->field) == Status::Error) return status_;
        pos_ = scanned->next;
        continue;
      }
    }
    const syntax::NextLine found = next_line(data, pos_);
    if (found.scan == syntax::LineScan::BareCr)
      return fail(Kind::Malformed, "bare CR in response head");
    if (found.scan == syntax::LineScan::NeedMore) break;
    const std::string_view line = found.line;
    const std::size_t next = found.next;
    if (!have_status_line_) {
      if (parse_status_line(line) == Status::Error) return status_;
      have_status_line_ = true;
    } else if (line.empty()) {
      pos_ = next;
      head_.length = next;
      head_.fields = std::span<const HeaderField>(fields_.data(), field_count_);
      status_ = Status::Complete;
      return status_;
    } else if (parse_field_line(line) == Status::Error) {
      return status_;
    }
    pos_ = next;
  }
  // As with the exchange's own reads, the limit is checked only while the head is
  // incomplete: a head whose end arrived in the bytes that passed the limit is kept.
  if (n > MAX_UPSTREAM_HEAD_BYTES) return fail(Kind::TooLarge, "upstream headers too large");
  return Status::Incomplete;
}

ResponseHeadParser::Status ResponseHeadParser::parse_status_line(std::string_view line) noexcept {
  // HTTP/1.x SP 3DIGIT [SP reason]
  if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || line[7] < '0' || line[7] > '9' ||
      line[8] != ' ')
    return fail(Kind::Malformed, "malformed status line");
  std::uint16_t status = 0;
  for (std::size_t i = 9; i < 12; ++i) {
    if (line[i] < '0' || line[i] > '9') return fail(Kind::Malformed, "malformed status code");
    status = static_cast<std::uint16_t>(status * 10 + (line[i] - '0'));
  }
  std::string_view reason;
  if (line.size() > 12) {
    if (line[12] != ' ') return fail(Kind::Malformed, "malformed status code");
    reason = line.substr(13);
    if (!syntax::all_of(reason, syntax::VALUE))
      return fail(Kind::Malformed, "invalid reason phrase");
  }
  head_.version_minor = static_cast<std::uint8_t>(line[7] - '0');
  head_.status = status;
  head_.reason = reason;
  return Status::Incomplete;
}

ResponseHeadParser::Status ResponseHeadParser::parse_field_line(std::string_view line) noexcept {
  using syntax::FieldLineError;
  const syntax::FieldLine parsed = syntax::parse_field_line(line);
  switch (parsed.error) {
    case FieldLineError::None:
      break;
    case FieldLineError::Folding:
      return fail(Kind::Malformed, "obsolete line folding in response head");
    case FieldLineError::NoColon:
      return fail(Kind::Malformed, "field line without a colon");
    case FieldLineError::BadName:
      return fail(Kind::Malformed, "invalid field name");
    case FieldLineError::BadValue:
      return fail(Kind::Malformed, "invalid field value");
  }
  return add_field(parsed.field);
}

ResponseHeadParser::Status ResponseHeadParser::add_field(const HeaderField& field) noexcept {
  if (field_count_ == MAX_UPSTREAM_FIELDS)
    return fail(Kind::TooManyFields, "too many upstream header fields");
  fields_[field_count_++] = field;
  return Status::Incomplete;
}

void ResponseHeadParser::relocate(const char* old_base, const char* new_base) noexcept {
  auto move = [&](std::string_view& v) {
    if (v.data() != nullptr) v = std::string_view(new_base + (v.data() - old_base), v.size());
  };
  move(head_.reason);
  for (std::size_t i = 0; i < field_count_; ++i) {
    move(fields_[i].name);
    move(fields_[i].value);
  }
  if (status_ == Status::Complete)
    head_.fields = std::span<const HeaderField>(fields_.data(), field_count_);
}

namespace {

// One element of a Content-Length value as upstreams send it: one leading "+" is allowed
// beside the digits (white space around elements is already gone).
std::optional<std::uint64_t> length_element(std::string_view element) noexcept {
  if (!element.empty() && element.front() == '+') element.remove_prefix(1);
  return syntax::parse_decimal(element);
}

}  // namespace

std::string_view UpstreamFramingError::message() const noexcept {
  switch (kind_) {
    case Kind::InvalidLength:
      return "upstream sent an invalid Content-Length";
    case Kind::ConflictingLengths:
      return "upstream sent conflicting Content-Length values";
  }
  return "upstream sent an invalid Content-Length";
}

Expected<UpstreamFraming, UpstreamFramingError> upstream_framing(const ResponseHead& head,
                                                                 bool head_request) noexcept {
  using ErrKind = UpstreamFramingError::Kind;
  UpstreamFraming out;
  bool length_seen = false;
  bool coding_seen = false;
  bool keep_alive = false;
  std::string_view last_coding;
  int chunked_count = 0;
  for (const auto& f : head.fields) {
    if (iequals(f.name, "content-length")) {
      // Every value, and every element of a list, must be the same number: anything else
      // leaves the end of the body unknown, and guessing it could splice two responses.
      bool invalid = false, conflicting = false;
      syntax::for_each_list_element(f.value, [&](std::string_view element) {
        const auto length = length_element(element);
        if (!length) {
          invalid = true;
          return false;
        }
        if (length_seen && *length != out.declared_length) conflicting = true;
        out.declared_length = *length;
        length_seen = true;
        return true;
      });
      if (invalid) return std::unexpected(UpstreamFramingError(ErrKind::InvalidLength));
      if (conflicting) return std::unexpected(UpstreamFramingError(ErrKind::ConflictingLengths));
    } else if (iequals(f.name, "transfer-encoding")) {
      // Several fields form one list of codings, applied in order.
      coding_seen = true;
      syntax::for_each_list_element(f.value, [&](std::string_view coding) {
        last_coding = coding;
        if (iequals(coding, "chunked")) ++chunked_count;
        return true;
      });
    } else if (iequals(f.name, "connection")) {
      syntax::for_each_list_element(f.value, [&](std::string_view option) {
        if (iequals(option, "close")) out.close = true;
        if (iequals(option, "keep-alive")) keep_alive = true;
        return true;
      });
    }
  }
  out.chunked = coding_seen && iequals(last_coding, "chunked");

  // The connection may carry another response only when both sides meant it to stay open
  // (HTTP/1.0 only with keep-alive) and nothing about the framing could be read two ways:
  // a length beside a coding, a coding after chunked or chunked applied twice, or any coding
  // in an HTTP/1.0 message, which that version does not define.
  const bool persistent = head.version_minor >= 1 ? !out.close : keep_alive && !out.close;
  const bool unambiguous = !(coding_seen && length_seen) && !(coding_seen && !out.chunked) &&
                           chunked_count <= 1 && !(coding_seen && head.version_minor == 0);
  out.ambiguous = !unambiguous;

  const std::uint16_t status = head.status;
  const bool interim = status >= 100 && status < 200;
  if (head_request || interim || status == 204 || status == 304) {
    out.framing = ResponseFraming::None;
    // A final response still follows an interim one on this connection: the caller reads
    // it before the connection can go back to a pool.
    out.reusable = !interim && persistent && unambiguous;
    return out;
  }
  if (out.chunked) {
    out.framing = ResponseFraming::Chunked;
  } else if (coding_seen) {
    // Chunked is not the final coding: only the end of the connection ends the body.
    out.framing = ResponseFraming::UntilClose;
  } else if (length_seen) {
    out.framing = ResponseFraming::Length;
    out.length = *out.declared_length;
  } else {
    out.framing = ResponseFraming::UntilClose;
  }
  out.reusable = out.framing != ResponseFraming::UntilClose && persistent && unambiguous;
  return out;
}

std::string_view UpstreamBodyError::message() const noexcept {
  if (kind_ == Kind::ClosedEarly) return "upstream closed mid-response";
  return chunked_.message();
}

UpstreamBodyDecoder::UpstreamBodyDecoder(const UpstreamFraming& framing) noexcept
    : framing_(framing.framing), remaining_(framing.length) {
  done_ =
      framing_ == ResponseFraming::None || (framing_ == ResponseFraming::Length && remaining_ == 0);
}

Expected<UpstreamBodyDecoder::Step, UpstreamBodyError> UpstreamBodyDecoder::decode(
    std::string_view in) noexcept {
  if (done_) return Step{0, {}, true};
  switch (framing_) {
    case ResponseFraming::None:
      return Step{0, {}, true};
    case ResponseFraming::Length: {
      const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in.size()));
      remaining_ -= take;
      done_ = remaining_ == 0;
      return Step{take, in.substr(0, take), done_};
    }
    case ResponseFraming::Chunked: {
      auto step = chunked_.decode(in);
      if (!step) return std::unexpected(UpstreamBodyError(step.error()));
      done_ = step->done;
      return *step;
    }
    case ResponseFraming::UntilClose:
      return Step{in.size(), in, false};
  }
  return Step{};
}

Expected<void, UpstreamBodyError> UpstreamBodyDecoder::finish_at_eof() noexcept {
  if (framing_ == ResponseFraming::UntilClose) done_ = true;
  if (!done_) return std::unexpected(UpstreamBodyError::closed_early());
  return {};
}

}  // namespace kiv::http
