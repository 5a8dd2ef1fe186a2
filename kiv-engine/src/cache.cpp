#include "kiv/engine/cache.hpp"

#include <algorithm>
#include <limits>

#include "kiv/common/text.hpp"

namespace kiv::engine::cache {
namespace {

// Where `needle` (lower case) first occurs in `haystack`, ignoring ASCII case; npos when it
// does not. Header values are short, so a plain scan beats building a lowered copy.
std::size_t ifind(std::string_view haystack, std::string_view needle) noexcept {
  if (needle.size() > haystack.size()) return std::string_view::npos;
  for (std::size_t at = 0; at + needle.size() <= haystack.size(); ++at) {
    if (common::iequals(haystack.substr(at, needle.size()), needle)) return at;
  }
  return std::string_view::npos;
}

bool forbids_storing(std::string_view cache_control) noexcept {
  return ifind(cache_control, "no-store") != std::string_view::npos ||
         ifind(cache_control, "no-cache") != std::string_view::npos ||
         ifind(cache_control, "private") != std::string_view::npos;
}

}  // namespace

std::string_view as_str(CacheStatus status) noexcept {
  switch (status) {
    case CacheStatus::Miss:
      return "MISS";
    case CacheStatus::Hit:
      return "HIT";
    case CacheStatus::Expired:
      return "EXPIRED";
    case CacheStatus::Bypass:
      return "BYPASS";
    case CacheStatus::Stale:
      return "STALE";
    case CacheStatus::Updating:
      return "UPDATING";
    case CacheStatus::Revalidated:
      return "REVALIDATED";
  }
  return "MISS";
}

bool method_allowed(std::span<const std::string> methods, std::string_view method) noexcept {
  if (methods.empty()) return method == "GET" || method == "HEAD";
  return std::ranges::find(methods, method) != methods.end();
}

std::optional<std::uint64_t> parse_max_age(std::string_view value) noexcept {
  constexpr std::string_view NAME = "max-age=";
  const std::size_t at = ifind(value, NAME);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view digits = value.substr(at + NAME.size());
  std::uint64_t secs = 0;
  std::size_t used = 0;
  for (; used < digits.size() && digits[used] >= '0' && digits[used] <= '9'; ++used) {
    const auto digit = static_cast<std::uint64_t>(digits[used] - '0');
    if (secs > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    secs = secs * 10 + digit;
  }
  if (used == 0) return std::nullopt;
  return secs;
}

std::optional<std::uint64_t> cacheability(const CachePolicy& policy, std::string_view method,
                                          std::uint16_t status,
                                          std::span<const Header> headers) noexcept {
  if (!method_allowed(policy.methods, method)) return std::nullopt;
  // A HEAD answer has no body; stored under a key that the method is not part of, it would
  // answer a later GET with an empty body. A GET's stored answer still serves HEAD requests.
  if (method == "HEAD") return std::nullopt;

  // The first Cache-Control that forbids storing or gives a max-age decides, but a Set-Cookie
  // vetoes storing wherever it stands, so the walk goes on to the end.
  bool decided = false;
  std::optional<std::uint64_t> secs;
  for (const auto& [name, value] : headers) {
    if (common::iequals(name, "set-cookie")) return std::nullopt;
    if (decided || !common::iequals(name, "cache-control")) continue;
    if (forbids_storing(value)) return std::nullopt;
    secs = parse_max_age(value);
    decided = secs.has_value();
  }
  if (decided) return secs;
  return ttl_for(policy.valid, status);
}

std::optional<std::uint64_t> ttl_for(std::span<const ir::CacheValid> valid,
                                     std::uint16_t status) noexcept {
  for (const ir::CacheValid& rule : valid) {
    if (rule.codes.empty() || std::ranges::find(rule.codes, status) != rule.codes.end()) {
      return rule.secs;
    }
  }
  return std::nullopt;
}

bool shareable(std::span<const Header> headers, bool authorized) noexcept {
  bool shared_by_origin = false;
  for (const auto& [name, value] : headers) {
    if (common::iequals(name, "vary")) return false;
    if (common::iequals(name, "cache-control") &&
        (ifind(value, "public") != std::string_view::npos ||
         ifind(value, "s-maxage") != std::string_view::npos ||
         ifind(value, "must-revalidate") != std::string_view::npos)) {
      shared_by_origin = true;
    }
  }
  return !authorized || shared_by_origin;
}

bool use_stale_permits(const ir::CacheUseStale& use_stale, StaleCause cause) noexcept {
  switch (cause.kind) {
    case StaleCause::Kind::Error:
      return use_stale.error;
    case StaleCause::Kind::Timeout:
      return use_stale.timeout;
    case StaleCause::Kind::InvalidHeader:
      return use_stale.invalid_header;
    case StaleCause::Kind::Status:
      return std::ranges::find(use_stale.codes, cause.status) != use_stale.codes.end();
  }
  return false;
}

}  // namespace kiv::engine::cache
