#include "kiv/http/response_head.hpp"

#include <algorithm>
#include <cstring>

#include "kiv/common/text.hpp"
#include "syntax.hpp"

namespace kiv::http {

using common::iequals;
using Kind = ResponseHeadError::Kind;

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
    const syntax::NextLine found = syntax::next_crlf_line(data, pos_);
    if (found.scan == syntax::LineScan::BareLf)
      return fail(Kind::Malformed, "bare LF in response head");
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
  if (syntax::is_ows(line.front()))
    return fail(Kind::Malformed, "obsolete line folding in response head");
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return fail(Kind::Malformed, "field line without a colon");
  const std::string_view name = line.substr(0, colon);
  if (!syntax::is_token(name)) return fail(Kind::Malformed, "invalid field name");
  const std::string_view value = syntax::trim_ows(line.substr(colon + 1));
  if (!syntax::all_of(value, syntax::VALUE)) return fail(Kind::Malformed, "invalid field value");
  if (field_count_ == MAX_UPSTREAM_FIELDS)
    return fail(Kind::TooManyFields, "too many upstream header fields");
  fields_[field_count_++] = HeaderField{name, value};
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

// A Content-Length value as upstreams send it: surrounding white space and one leading "+"
// are allowed; anything else reads as no length.
std::optional<std::uint64_t> lenient_length(std::string_view value) noexcept {
  if (!common::is_valid_utf8(value)) return std::nullopt;
  value = syntax::trim_ows(value);
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  return syntax::parse_decimal(value);
}

bool contains_lower(std::string_view value, std::string_view needle) noexcept {
  if (needle.size() > value.size()) return false;
  for (std::size_t i = 0; i + needle.size() <= value.size(); ++i) {
    if (iequals(value.substr(i, needle.size()), needle)) return true;
  }
  return false;
}

}  // namespace

UpstreamFraming upstream_framing(const ResponseHead& head, bool head_request) noexcept {
  UpstreamFraming out;
  bool length_seen = false;
  bool coding_seen = false;
  bool ambiguous = false;
  for (const auto& f : head.fields) {
    if (iequals(f.name, "content-length")) {
      const auto length = lenient_length(f.value);
      if (!length_seen) {
        out.declared_length = length;
        length_seen = true;
      } else if (length != out.declared_length) {
        ambiguous = true;
      }
    } else if (iequals(f.name, "transfer-encoding")) {
      if (!coding_seen) {
        coding_seen = true;
        out.chunked = contains_lower(f.value, "chunked");
        // Chunked must be the last coding for the chunks to delimit the body.
        std::string_view last = f.value;
        if (const auto comma = last.rfind(','); comma != std::string_view::npos)
          last.remove_prefix(comma + 1);
        if (out.chunked && !iequals(syntax::trim_ows(last), "chunked")) ambiguous = true;
      } else {
        ambiguous = true;
      }
    } else if (iequals(f.name, "connection")) {
      out.close = contains_lower(f.value, "close");
    }
  }

  // With a coding other than chunked the upstream delimits the body by closing, whatever
  // length it also declares.
  if (coding_seen && !out.chunked && length_seen) ambiguous = true;

  const std::uint16_t status = head.status;
  const bool interim = status >= 100 && status < 200;
  if (head_request || interim || status == 204 || status == 304) {
    out.framing = ResponseFraming::None;
    // A final response may still follow an interim one on this connection.
    out.reusable = !interim && !out.close && !ambiguous;
    return out;
  }
  if (out.chunked) {
    out.framing = ResponseFraming::Chunked;
  } else if (out.declared_length) {
    out.framing = ResponseFraming::Length;
    out.length = *out.declared_length;
  } else {
    out.framing = ResponseFraming::UntilClose;
  }
  out.reusable = out.framing != ResponseFraming::UntilClose && !out.close && !ambiguous;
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
