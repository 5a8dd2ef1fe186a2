/*
 * Formats HTTP dates as exactly 29 bytes without a terminating null, either for a given time or,
 * through a per-thread cache, for the present.
 */
#include "kiv/http/date.hpp"

#include <time.h>

#include <algorithm>
#include <cstring>

#include "kiv/common/http_date.hpp"

namespace kiv::http {

namespace {

// 1000-01-01 00:00:00 and 9999-12-31 23:59:59 UTC: the times whose HTTP date is 29 bytes.
constexpr long long FOUR_DIGIT_YEAR_FIRST = -30610224000;
constexpr long long FOUR_DIGIT_YEAR_LAST = 253402300799;

}  // namespace

void format_http_date(long long unix_seconds, char (&out)[29]) noexcept {
  // Times outside the range become its nearest end, which keeps the copy below at 29 bytes.
  const long long t = std::clamp(unix_seconds, FOUR_DIGIT_YEAR_FIRST, FOUR_DIGIT_YEAR_LAST);
  common::http_date::Buffer buf;
  const std::string_view text = common::http_date::format(t, buf);
  std::memcpy(out, text.data(), sizeof out);
}

// The view points into the calling thread's cache: a later call there may overwrite it.
std::string_view http_date_now() noexcept {
  struct Cache {
    long long second = -1;
    char text[29];
  };
  thread_local Cache cache;
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  if (now.tv_sec != cache.second) {
    cache.second = now.tv_sec;
    format_http_date(now.tv_sec, cache.text);
  }
  return {cache.text, sizeof cache.text};
}

}  // namespace kiv::http
