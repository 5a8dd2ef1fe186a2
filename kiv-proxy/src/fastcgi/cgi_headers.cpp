#include "kiv/proxy/fastcgi/cgi_headers.hpp"

#include <fmt/format.h>

#include <cstring>

#include "kiv/common/decimal.hpp"
#include "kiv/common/text.hpp"

namespace kiv::proxy::fastcgi::cgi_headers {

using common::iequals;

HeadError HeadError::invalid_status(std::string_view value) {
  return HeadError(Kind::InvalidStatus, fmt::format("upstream sent invalid status \"{}\"", value));
}

HeadError HeadError::content_length_and_transfer_encoding() {
  return HeadError(Kind::ContentLengthAndTransferEncoding,
                   "upstream sent \"Content-Length\" and \"Transfer-Encoding\" headers at the "
                   "same time");
}

HeadError HeadError::too_big() { return HeadError(Kind::TooBig, "upstream sent too big header"); }

HeadError HeadError::no_valid_header() {
  return HeadError(Kind::NoValidHeader, "upstream sent no valid HTTP/1.0 header");
}

std::optional<std::size_t> find_end(std::string_view bytes) noexcept {
  if (bytes.empty()) return std::nullopt;
  const char* const begin = bytes.data();
  const char* const end = begin + bytes.size();
  // This runs over the whole output after every record until the head ends, so it jumps from
  // line feed to line feed instead of looking at each byte.
  for (const char* p = begin; p < end;) {
    const auto* lf =
        static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    if (lf == nullptr) break;
    const auto at = static_cast<std::size_t>(lf - begin);
    if (lf + 1 < end && lf[1] == '\n') return at + 2;
    if (lf + 2 < end && lf[1] == '\r' && lf[2] == '\n') return at + 3;
    p = lf + 1;
  }
  // An application that writes no header lines at all starts its output with the blank line;
  // a blank line further on still wins, since the scan found none.
  if (bytes.size() >= 2 && bytes[0] == '\r' && bytes[1] == '\n') return 2;
  if (bytes[0] == '\n') return 1;
  return std::nullopt;
}

kiv::Expected<std::uint16_t, HeadError> parse_status(std::string_view value) {
  std::string_view code = value.substr(0, value.find(' '));
  if (!code.empty() && code.front() == '+') code.remove_prefix(1);
  const auto number = common::parse_digits<std::uint16_t>(code);
  if (!number || *number < 100 || *number > 999)
    return std::unexpected(HeadError::invalid_status(value));
  return *number;
}

namespace {

constexpr std::string_view trim_blanks(std::string_view text) noexcept {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// What one reading of a head has seen so far: every reader of head lines goes through here, so
// that a head read in one pass with the search for its end gives what parse() gives.
//
// Lifecycle: made on the stack by parse() or parse_whole() for one head, and dropped with it.
class LineReader {
 public:
  explicit LineReader(Head& out) noexcept : out_(out) {}

  // One line of the head, its line feed left out.
  kiv::Expected<void, HeadError> line(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return {};
    // Such a line cannot be written to a client as it stands; dropping it keeps the rest of
    // the head usable.
    if (!common::is_valid_utf8(line)) return {};

    const std::size_t colon = line.find(':');
    const std::string_view name = line.substr(0, colon);
    // A line without a colon gets an empty value that still points into the head: the field
    // list copies values with memcpy, which must not be handed a null pointer.
    const std::string_view value = colon == std::string_view::npos
                                       ? line.substr(line.size())
                                       : trim_blanks(line.substr(colon + 1));
    if (name.empty()) return {};

    if (iequals(name, "status")) {
      if (status_seen_) {
        out_.warnings.push_back(
            fmt::format("upstream sent duplicate header line: \"Status: {}\", ignored", value));
        return {};
      }
      status_seen_ = true;
      out_.status = KIV_TRY(parse_status(value));
      return {};
    }
    if (iequals(name, "content-length")) {
      length_seen_ = true;
    } else if (iequals(name, "transfer-encoding")) {
      encoding_seen_ = true;
    } else if (iequals(name, "location")) {
      location_seen_ = true;
    }
    out_.headers.emplace_back(name, value);
    return {};
  }

  // After the last line.
  kiv::Expected<void, HeadError> finish() {
    // Two framings at once leave the body's end ambiguous, whatever the values say.
    if (length_seen_ && encoding_seen_)
      return std::unexpected(HeadError::content_length_and_transfer_encoding());
    if (!status_seen_) out_.status = location_seen_ ? 302 : 200;
    return {};
  }

 private:
  Head& out_;
  bool status_seen_ = false;
  bool location_seen_ = false;
  bool length_seen_ = false;
  bool encoding_seen_ = false;
};

void reset(Head& out) noexcept {
  out.headers.clear();
  out.warnings.clear();
  out.status = 200;
}

}  // namespace

kiv::Expected<void, HeadError> parse(std::string_view head, Head& out) {
  reset(out);
  if (head.size() > MAX_HEAD_BYTES) return std::unexpected(HeadError::too_big());
  LineReader reader(out);
  std::string_view rest = head;
  while (!rest.empty()) {
    const std::size_t lf = rest.find('\n');
    KIV_TRY(reader.line(rest.substr(0, lf)));
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
  }
  return reader.finish();
}

kiv::Expected<Head, HeadError> parse(std::string_view head) {
  Head out;
  // A usual head has a few lines: one allocation holds them, where growing one by one would
  // take several.
  out.headers.reserve(8);
  KIV_TRY(parse(head, out));
  return out;
}

std::optional<std::size_t> parse_whole(std::string_view output, Head& out) {
  reset(out);
  LineReader reader(out);
  const char* const begin = output.data();
  const char* const end = begin + output.size();
  // The lines up to the first one followed by a blank line, as find_end() looks for it; each
  // is read as soon as its end is known, so the bytes are walked once.
  for (const char* p = begin; p < end;) {
    const auto* lf =
        static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    if (lf == nullptr) return std::nullopt;
    // Anything parse() would refuse is left to it, with the search for the end that decides
    // whether it is refused yet.
    if (!reader.line(std::string_view(p, static_cast<std::size_t>(lf - p)))) return std::nullopt;
    const auto at = static_cast<std::size_t>(lf - begin);
    std::size_t head_bytes = 0;
    if (lf + 1 < end && lf[1] == '\n') {
      head_bytes = at + 2;
    } else if (lf + 2 < end && lf[1] == '\r' && lf[2] == '\n') {
      head_bytes = at + 3;
    }
    if (head_bytes != 0) {
      if (head_bytes > MAX_HEAD_BYTES || !reader.finish()) return std::nullopt;
      return head_bytes;
    }
    p = lf + 1;
  }
  return std::nullopt;
}

}  // namespace kiv::proxy::fastcgi::cgi_headers
