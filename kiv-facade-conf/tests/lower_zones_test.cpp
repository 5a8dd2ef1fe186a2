// Rate and cache zones: their sizes and rates, and the declarations that make them.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kiv/facade_conf/lower/zones.hpp"
#include "parse_text.hpp"
#include "template_parts.hpp"

namespace kiv::facade_conf::lower {
namespace {

using testing::one_directive;
using testing::parse_text;

// A size is digits, with an optional plus sign before them and an optional k or m, in either case,
// after them. The letter multiplies by 1024 or 1048576, so "10m" is 10 * 1048576 = 10485760. At
// least one digit is required, which is why "k" and "+" give no value. 18446744073709551615 is the
// largest number that fits in 64 bits; one more is refused rather than wrapped.
TEST(ZoneSize, NoGigabytes) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> bytes;
  };
  const Case cases[] = {
      {"10m", 10485760},
      {"10M", 10485760},
      {"1k", 1024},
      {"+5", 5},
      {"512", 512},
      {"0", 0},
      // A rate zone of a gigabyte is a typo here, while the cache zones take one.
      {"1g", std::nullopt},
      {"1G", std::nullopt},
      {"", std::nullopt},
      {"k", std::nullopt},
      {"+", std::nullopt},
      {"-5", std::nullopt},
      {"1.5m", std::nullopt},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", std::nullopt},
      {"17592186044416m", std::nullopt},  // 2^44 MiB does not fit in 64 bits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Comparing the optionals checks presence and value at once: "0" must give a present 0, which
    // is not the same as a refusal.
    EXPECT_EQ(access::parse_size(c.text), c.bytes);
  }
}

// Rates are whole thousandths of a request per second. The count is multiplied by 1000 and, for
// r/m, divided by 60 with the remainder dropped: 30r/m is 30000 / 60 = 500 and 1r/m is 1000 / 60 =
// 16. A count of zero is refused, unlike a zone size of zero.
TEST(RequestRate, ThousandthsPerSecond) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> rate;
  };
  const Case cases[] = {
      {"10r/s", 10000},
      {"1r/s", 1000},
      {"30r/m", 500},
      {"1r/m", 16},  // rounded down
      {"+2r/s", 2000},
      {"18446744073709551r/s", 18446744073709551000u},
      {"18446744073709552r/s", std::nullopt},  // times 1000 does not fit
      {"0r/s", std::nullopt},
      {"1.5r/s", std::nullopt},
      {"10r/h", std::nullopt},
      {"10R/S", std::nullopt},
      {"r/s", std::nullopt},
      {"+r/s", std::nullopt},
      {"-1r/s", std::nullopt},
      {" 1r/s", std::nullopt},
      {"10", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(access::kiv_engine_rate(c.text), c.rate);
  }
}

// Lowering stops at one error, so a row with several faults also fixes which of them is reported
// first. The key is left out of the comparison here; KeyHoldsVariables checks it.
TEST(LowerLimitReqZone, Table) {
  struct Case {
    std::string text;
    std::optional<ir::LimitReqZone> zone;  // absent: `message` is the error
    std::string message;
  };
  // Leaves the key at its default, because the loop compares name, rate and size one by one and
  // not whole zones.
  const auto zone = [](std::string name, std::uint64_t rate, std::uint64_t size) {
    ir::LimitReqZone z;
    z.name = std::move(name);
    z.rate = rate;
    z.size = size;
    return z;
  };
  const Case cases[] = {
      {"limit_req_zone $binary_remote_addr zone=one:10m rate=10r/s;", zone("one", 10000, 10485760),
       ""},
      {"limit_req_zone $a zone=one:1m rate=1r/m;", zone("one", 16, 1048576), ""},
      // A later option replaces an earlier one; the name may be empty.
      {"limit_req_zone $a rate=1r/s zone=a:1k rate=2r/s zone=:2k;", zone("", 2000, 2048), ""},
      {"limit_req_zone $a zone=one:1m;", std::nullopt, "expected at least 3 arguments, got 2"},
      {"limit_req_zone '${x' zone=one:1m rate=1r/s;", std::nullopt,
       "invalid value `unterminated ${...} starting at byte 0` for template"},
      {"limit_req_zone $a zone=one rate=1r/s;", std::nullopt,
       "invalid value `one` for zone=name:size"},
      {"limit_req_zone $a zone=one:1g rate=1r/s;", std::nullopt,
       "invalid value `1g` for zone size"},
      {"limit_req_zone $a zone=one:1m rate=0r/s;", std::nullopt, "invalid value `0r/s` for rate"},
      {"limit_req_zone $a zone=one:1m rate=1.5r/s;", std::nullopt,
       "invalid value `1.5r/s` for rate"},
      {"limit_req_zone $a zone=one:1m rate=10r/h;", std::nullopt, "invalid value `10r/h` for rate"},
      {"limit_req_zone $a rate=1r/s burst=5;", std::nullopt, "unknown flag `burst=5`"},
      // The options are read in order: an unknown one is reported before what is missing.
      {"limit_req_zone $a x=1 rate=1r/s;", std::nullopt, "unknown flag `x=1`"},
      {"limit_req_zone $a rate=1r/s rate=2r/s;", std::nullopt,
       "invalid value `` for zone=name:size is required"},
      {"limit_req_zone $a zone=a:1m zone=b:1m;", std::nullopt,
       "invalid value `` for rate= is required"},
      {"limit_req_zone $a zone=a:1m rate=1r/s\n server { }", std::nullopt,
       "limit_req_zone does not take a block"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A fresh table for each row keeps the names interned by one declaration out of the next.
    ir::VarTable vars;
    const auto got = access::lower_limit_req_zone(one_directive(c.text), vars);
    // A failed ASSERT leaves the test function, so `got` is not dereferenced without a value. It
    // also ends the loop, and the rows after it do not run.
    if (c.zone) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->name, c.zone->name);
      EXPECT_EQ(got->rate, c.zone->rate);
      EXPECT_EQ(got->size, c.zone->size);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().directive, "limit_req_zone");
      // The directive name is a separate field of the error, so the expected messages hold the
      // text of the kind alone.
      EXPECT_EQ(kind_message(got.error().kind), c.message);
    }
  }
}

TEST(LowerLimitReqZone, KeyHoldsVariables) {
  ir::VarTable vars;
  // The variables of the key are references into `vars`, so the same table has to go to
  // template_parts to turn them back into names. The two variables and the colon between them must
  // come out as three parts in the order written.
  const auto got = access::lower_limit_req_zone(
      one_directive("limit_req_zone $binary_remote_addr:$uri zone=one:1m rate=1r/s;"), vars);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(testing::template_parts(got->key, vars),
            (std::vector<std::string>{"$binary_remote_addr", ":", "$uri"}));
}

// Without inactive= the zone gets 600 seconds, and without max_size= the limit is absent rather
// than 0. A time of 500ms comes out as 1 second, not 0, and max_size=1g as 1024 * 1024 * 1024 =
// 1073741824. When keys_zone= is repeated the last one counts, so the third row gives b with 2048
// bytes.
TEST(LowerCachePath, Table) {
  struct Case {
    std::string text;
    std::optional<ir::CacheZone> zone;  // absent: `message` is the error
    std::string message;
  };
  const auto zone = [](std::string path, std::string name, std::uint64_t size,
                       std::optional<std::uint64_t> max_size, std::uint64_t inactive_secs) {
    ir::CacheZone z;
    z.path = std::move(path);
    z.name = std::move(name);
    z.zone_size = size;
    z.max_size = max_size;
    z.inactive_secs = inactive_secs;
    return z;
  };
  const Case cases[] = {
      {"proxy_cache_path /var/cache keys_zone=one:10m;",
       zone("/var/cache", "one", 10485760, std::nullopt, 600), ""},
      // Options about files on disk are accepted and not read.
      {"proxy_cache_path /var/cache keys_zone=one:10m inactive=1h max_size=1g levels=1:2 "
       "use_temp_path=off manager_files=100;",
       zone("/var/cache", "one", 10485760, 1073741824, 3600), ""},
      {"proxy_cache_path c keys_zone=a:1k keys_zone=b:2k inactive=500ms;",
       zone("c", "b", 2048, std::nullopt, 1), ""},
      {"proxy_cache_path;", std::nullopt, "expected at least 2 arguments, got 0"},
      {"proxy_cache_path /var/cache;", std::nullopt, "invalid value `` for keys_zone= is required"},
      {"proxy_cache_path /var/cache max_size=1g;", std::nullopt,
       "invalid value `` for keys_zone= is required"},
      {"proxy_cache_path /c keys_zone=one;", std::nullopt,
       "invalid value `one` for keys_zone=name:size"},
      {"proxy_cache_path /c keys_zone=one:x;", std::nullopt, "invalid value `x` for zone size"},
      {"proxy_cache_path /c keys_zone=one:1m inactive=1d;", std::nullopt,
       "invalid value `1d` for duration"},
      {"proxy_cache_path /c keys_zone=one:1m max_size=1t;", std::nullopt,
       "invalid value `1t` for size"},
      {"proxy_cache_path /c keys_zone=one:10m loader_files=5;", std::nullopt,
       "unknown flag `loader_files=5`"},
      {"proxy_cache_path /c keys_zone=one:10m\n server { }", std::nullopt,
       "proxy_cache_path does not take a block"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // No variable table is passed, unlike for a rate zone: the path is stored as a plain string.
    const auto got = tree::lower_cache_path(one_directive(c.text));
    if (c.zone) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      // Zones are compared whole, through their operator==, so the builder above has to set each
      // field that a row expects to differ from its default.
      EXPECT_EQ(*got, *c.zone);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().directive, "proxy_cache_path");
      EXPECT_EQ(kind_message(got.error().kind), c.message);
    }
  }
}

}  // namespace
}  // namespace kiv::facade_conf::lower
