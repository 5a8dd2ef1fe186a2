// The real-IP settings of the http context.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kiv/facade_conf/lower/real_ip.hpp"
#include "kiv/facade_conf/lower/tree.hpp"
#include "parse_text.hpp"

namespace kiv::facade_conf::lower::real_ip {
namespace {

using testing::lines;
using testing::parse_text;

// An address that does not parse fails the running test with its text, but a default address
// stands in for it, so the table is still built and the remaining cases still run.
ir::phase::IpCidr prefix(const std::string& addr, std::uint8_t len) {
  const auto ip = common::IpAddr::parse(addr);
  EXPECT_TRUE(ip.has_value()) << addr;
  return ir::phase::IpCidr::of(ip.value_or(common::IpAddr()), len);
}

TEST(LowerRealIp, Table) {
  // A case may expect both a setting and errors, since faulty directives can stand next to good
  // ones. An empty setting means that the block yields no real-IP configuration at all.
  struct Case {
    std::string block;
    std::optional<ir::RealIp> setting;
    std::vector<std::string> errors;
  };
  // The header is compared exactly, so expected values spell it in lower case even where the
  // directive does not: `X-Client-IP` is expected as `x-client-ip`.
  const auto real_ip = [](std::vector<ir::phase::IpCidr> trusted, std::string header,
                          bool recursive) {
    return ir::RealIp{std::move(trusted), std::move(header), recursive};
  };
  const Case cases[] = {
      {"set_real_ip_from 10.0.0.0/8;", real_ip({prefix("10.0.0.0", 8)}, "x-real-ip", false), {}},
      // Only the first argument is read.
      {"set_real_ip_from 10.0.0.0/8 192.168.0.0/16; set_real_ip_from ::1;",
       real_ip({prefix("10.0.0.0", 8), prefix("::1", 128)}, "x-real-ip", false),
       {}},
      // "all" trusts every peer, of both families.
      {"set_real_ip_from all;", real_ip({ir::phase::IpCidr::all()}, "x-real-ip", false), {}},
      {"real_ip_header X-Client-IP; real_ip_recursive on; set_real_ip_from 10.0.0.1;",
       real_ip({prefix("10.0.0.1", 32)}, "x-client-ip", true),
       {}},
      {"set_real_ip_from 10.0.0.1; real_ip_header A; real_ip_header B extra; "
       "real_ip_recursive on; real_ip_recursive off;",
       real_ip({prefix("10.0.0.1", 32)}, "b", false),
       {}},
      // Without a trusted address the other two have nothing to apply to.
      {"real_ip_header X-Forwarded-For; real_ip_recursive on;", std::nullopt, {}},
      {"set_real_ip_from unix:; set_real_ip_from 10.0.0.0/33; set_real_ip_from;",
       std::nullopt,
       {"set_real_ip_from: invalid value `unix:` for address",
        "set_real_ip_from: invalid value `10.0.0.0/33` for address",
        "set_real_ip_from: expected 1 arguments, got 0"}},
      // A faulty directive changes nothing; the others still count.
      {"set_real_ip_from 10.0.0.1; real_ip_header a; real_ip_header proxy_protocol; "
       "real_ip_header; real_ip_recursive on; real_ip_recursive yes; real_ip_recursive;",
       real_ip({prefix("10.0.0.1", 32)}, "a", true),
       {"real_ip_header: real_ip_header proxy_protocol is not supported",
        "real_ip_header: expected 1 arguments, got 0",
        "real_ip_recursive: invalid value `yes` for on/off",
        "real_ip_recursive: invalid value `` for on/off"}},
      {"set_real_ip_from 10.0.0.1\n server { }",
       std::nullopt,
       {"set_real_ip_from: set_real_ip_from does not take a block"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block);
    // A fresh list for each case keeps one case's errors out of the next comparison.
    std::vector<LowerError> errors;
    const auto got = lower(parse_text(c.block), errors);
    EXPECT_EQ(got, c.setting);
    EXPECT_EQ(lines(errors), c.errors);
  }
}

// The setting belongs to the whole configuration: a later http block replaces it only when it
// trusts addresses of its own.
TEST(LowerRealIp, LaterHttpBlocksReplaceItOnlyWithTrustedAddresses) {
  // The second block sets a header and recursion but trusts no address, so neither value reaches
  // the result: the two blocks are not merged field by field.
  const auto config = tree::lower_config(
      parse_text("http { set_real_ip_from 10.0.0.0/8; real_ip_header X-Forwarded-For; }\n"
                 "http { real_ip_header X-Other; real_ip_recursive on; }\n"), testing::local_lookup());
  ASSERT_TRUE(config.has_value()) << ::testing::PrintToString(lines(config.error()));
  const ir::RealIp first{{prefix("10.0.0.0", 8)}, "x-forwarded-for", false};
  EXPECT_EQ(config->globals.real_ip, first);

  // Replacement is whole as well. The first block's `real_ip_recursive on` is lost with its
  // prefix, and the result is back to the default header and to false.
  const auto replaced =
      tree::lower_config(parse_text("http { set_real_ip_from 10.0.0.0/8; real_ip_recursive on; }\n"
                                    "http { set_real_ip_from ::1; }\n"), testing::local_lookup());
  ASSERT_TRUE(replaced.has_value());
  const ir::RealIp second{{prefix("::1", 128)}, "x-real-ip", false};
  EXPECT_EQ(replaced->globals.real_ip, second);

  // With nothing configured the setting stays empty instead of holding a RealIp filled with
  // defaults.
  const auto none = tree::lower_config(parse_text("http { }"), testing::local_lookup());
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->globals.real_ip, std::nullopt);
}

}  // namespace
}  // namespace kiv::facade_conf::lower::real_ip
