/*
 * Checks how evaluate() combines an ordered list of access operations, a client address and the
 * outcome of a credential check into Allow, Deny or AuthRequired. Small builders produce one
 * operation apiece, and the tests string them into lists whose order matters. One table covers the
 * satisfy modes, the next covers address matching without a satisfy operation, and the last fixes
 * which of two satisfy operations takes effect. The credential outcome is passed in as an
 * argument, so no password is compared here.
 */
#include "kiv/engine/access.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace kiv::engine::access {
namespace {

using common::IpAddr;
using ir::phase::AccessOp;
using ir::phase::IpCidr;
using phases::CredentialCheck;
namespace op = ir::phase::access_op;

// A text that does not parse records a failure but does not stop the test: a default address takes
// its place, so later mismatches in the same case may only follow from that first failure.
IpAddr ip(std::string_view text) {
  const auto addr = IpAddr::parse(text);
  EXPECT_TRUE(addr.has_value()) << text;
  return addr.value_or(IpAddr());
}

AccessOp allow(std::string_view prefix, std::uint8_t len) {
  return op::Rule{true, IpCidr::of(ip(prefix), len)};
}
AccessOp deny(std::string_view prefix, std::uint8_t len) {
  return op::Rule{false, IpCidr::of(ip(prefix), len)};
}
AccessOp deny_all() { return op::Rule{false, IpCidr::all()}; }
AccessOp allow_all() { return op::Rule{true, IpCidr::all()}; }
AccessOp auth_basic() { return op::AuthBasic{ir::Template::literal("realm"), ""}; }
AccessOp satisfy(ir::phase::Satisfy s) { return op::Satisfy{s}; }

// Kept by hand: a new CredentialCheck value has to be added here, or the rows marked `any` no
// longer cover it.
constexpr CredentialCheck EVERY_OUTCOME[] = {CredentialCheck::NotChecked, CredentialCheck::Accepted,
                                             CredentialCheck::Rejected};

// Each row of the decision table, with every credential outcome a row covers.
TEST(Access, SatisfyTable) {
  using ir::phase::Satisfy;
  struct Row {
    Satisfy satisfy;
    bool basic_auth;
    bool address_allows;
    std::vector<CredentialCheck> credentials;
    Decision expected;
  };
  const std::vector<CredentialCheck> any(std::begin(EVERY_OUTCOME), std::end(EVERY_OUTCOME));
  const std::vector<CredentialCheck> accepted = {CredentialCheck::Accepted};
  const std::vector<CredentialCheck> not_accepted = {CredentialCheck::NotChecked,
                                                     CredentialCheck::Rejected};
  // The rows cover the eight combinations of mode, password operation and address verdict. With
  // All, a refused address is final: even Accepted credentials give Deny, and AuthRequired appears
  // only once the address has passed. With Any, either one admits, so a refused address with
  // credentials not accepted asks for them.
  const Row rows[] = {
      {Satisfy::All, false, true, any, Decision::Allow},
      {Satisfy::All, false, false, any, Decision::Deny},
      {Satisfy::All, true, true, accepted, Decision::Allow},
      {Satisfy::All, true, true, not_accepted, Decision::AuthRequired},
      {Satisfy::All, true, false, any, Decision::Deny},
      {Satisfy::Any, false, true, any, Decision::Allow},
      // With nothing else to be admitted by, the address rules decide.
      {Satisfy::Any, false, false, any, Decision::Deny},
      {Satisfy::Any, true, true, any, Decision::Allow},
      {Satisfy::Any, true, false, accepted, Decision::Allow},
      {Satisfy::Any, true, false, not_accepted, Decision::AuthRequired},
  };
  for (const auto& row : rows) {
    // The single address rule covers every client, so the address passed to evaluate() below has
    // no influence on the verdict.
    std::vector<AccessOp> ops = {satisfy(row.satisfy),
                                 row.address_allows ? allow_all() : deny_all()};
    if (row.basic_auth) ops.push_back(auth_basic());
    for (const auto credentials : row.credentials) {
      SCOPED_TRACE(::testing::Message()
                   << "satisfy " << (row.satisfy == Satisfy::All ? "all" : "any") << ", auth "
                   << row.basic_auth << ", address " << (row.address_allows ? "allow" : "deny")
                   << ", credentials " << static_cast<int>(credentials));
      EXPECT_EQ(evaluate(ops, ip("192.0.2.9"), credentials), row.expected);
    }
  }
}

TEST(Access, TheFirstCoveringRuleDecides) {
  struct Case {
    std::vector<AccessOp> ops;
    std::string_view client;
    CredentialCheck credentials;
    Decision expected;
  };
  const auto allow_net_deny_all = std::vector<AccessOp>{allow("192.0.2.0", 24), deny_all()};
  auto with_auth = allow_net_deny_all;
  with_auth.push_back(auth_basic());
  const Case cases[] = {
      {{}, "192.0.2.9", CredentialCheck::NotChecked, Decision::Allow},
      {allow_net_deny_all, "192.0.2.9", CredentialCheck::NotChecked, Decision::Allow},
      {allow_net_deny_all, "198.51.100.1", CredentialCheck::NotChecked, Decision::Deny},
      {with_auth, "198.51.100.1", CredentialCheck::Rejected, Decision::Deny},
      {with_auth, "192.0.2.9", CredentialCheck::Rejected, Decision::AuthRequired},
      {with_auth, "192.0.2.9", CredentialCheck::Accepted, Decision::Allow},
      {{deny("192.0.2.9", 32), allow("192.0.2.0", 24), deny_all()},
       "192.0.2.9",
       CredentialCheck::NotChecked,
       Decision::Deny},
      {{deny("192.0.2.9", 32), allow("192.0.2.0", 24), deny_all()},
       "192.0.2.10",
       CredentialCheck::NotChecked,
       Decision::Allow},
      // "all" covers IPv6 clients too; an IPv4 prefix never does.
      {{deny_all()}, "2001:db8::1", CredentialCheck::NotChecked, Decision::Deny},
      {{deny("0.0.0.0", 0)}, "2001:db8::1", CredentialCheck::NotChecked, Decision::Allow},
      {{allow("2001:db8::", 32), deny_all()},
       "2001:db8::1",
       CredentialCheck::NotChecked,
       Decision::Allow},
      // A client that reached a dual-stack socket over IPv4 is judged as that IPv4 client.
      {allow_net_deny_all, "::ffff:192.0.2.9", CredentialCheck::NotChecked, Decision::Allow},
      {allow_net_deny_all, "::ffff:198.51.100.1", CredentialCheck::NotChecked, Decision::Deny},
      // An authorization subrequest is decided elsewhere.
      {{op::AuthRequest{ir::Template::literal("/auth")}},
       "192.0.2.9",
       CredentialCheck::NotChecked,
       Decision::Allow},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(::testing::Message() << "case " << i << ", client " << cases[i].client);
    EXPECT_EQ(evaluate(cases[i].ops, ip(cases[i].client), cases[i].credentials), cases[i].expected);
  }
}

TEST(Access, TheFirstSatisfyCounts) {
  using ir::phase::Satisfy;
  // A refused address with accepted credentials is a combination where the modes disagree: Any
  // allows, All denies. If the last satisfy won instead, both expectations below would swap.
  const std::vector<AccessOp> any_first = {satisfy(Satisfy::Any), satisfy(Satisfy::All), deny_all(),
                                           auth_basic()};
  const std::vector<AccessOp> all_first = {satisfy(Satisfy::All), deny_all(), auth_basic(),
                                           satisfy(Satisfy::Any)};
  EXPECT_EQ(evaluate(any_first, ip("192.0.2.9"), CredentialCheck::Accepted), Decision::Allow);
  EXPECT_EQ(evaluate(all_first, ip("192.0.2.9"), CredentialCheck::Accepted), Decision::Deny);
}

}  // namespace
}  // namespace kiv::engine::access
