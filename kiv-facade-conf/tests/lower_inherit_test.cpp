/*
 * Checks how the settings of an outer configuration block pass to an inner block and from there
 * into an ir::Location. Inherited::child copies the parent and empties the lists that the inner
 * block's directive names call for; it does not add the block's own entries, so tests that need
 * them apply them afterwards. Expected values are often a copy of the parent with one edit, which
 * leaves just the difference to read. Access settings are compared through ops(), which returns
 * them in a fixed order by kind, whatever order they were applied in.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kiv/facade_conf/lower/inherit.hpp"
#include "parse_text.hpp"

namespace kiv::facade_conf::lower::tree {
namespace {

using testing::parse_text;
namespace ao = ir::phase::access_op;
namespace ho = ir::phase::header_op;
using ir::Template;

// The value is the same for each header made here, so two of them differ by name alone when lists
// are compared.
ho::Add add(const std::string& name) { return ho::Add{name, Template::literal("v")}; }
// Expiry is a header operation too and shares the headers list with added headers, although
// child() can drop it separately.
ho::Expires expires(std::uint64_t secs) { return ho::Expires{ir::phase::expiry::Seconds{secs}}; }

ao::Rule rule(bool allow, std::uint8_t first_octet) {
  ao::Rule r;
  r.allow = allow;
  r.cidr.bytes[0] = first_octet;
  r.cidr.prefix_len = 8;
  return r;
}

// Carries a realm and no password file. Applying it must leave a file that was set earlier or
// inherited as it is.
ao::AuthBasic realm(const std::string& text) {
  ao::AuthBasic a;
  a.realm = Template::literal(text);
  return a;
}

// The counterpart of realm(): applying this sets the password file and leaves the realm in force.
// ops() returns the two as separate operations as well, so both helpers also serve to build
// expected lists.
ao::AuthBasic user_file(const std::string& path) {
  ao::AuthBasic a;
  a.realm = Template::literal("");
  a.user_file = path;
  return a;
}

// One code per page and one common target, so the code alone identifies a page in these tests.
ir::ErrorPage error_page(std::uint16_t code) {
  ir::ErrorPage page;
  page.codes = {code};
  page.target = ir::error_page_target::Uri{Template::literal("/e.html")};
  return page;
}

// An outer block that has something in every list the reset table names.
Inherited full_parent() {
  // Starting from root() matters for the counts further down: files.index already holds
  // index.html, so the push_back below makes two entries.
  Inherited p = Inherited::root();
  // Both kinds of header operation are present, so that a reset of the expiry alone can be told
  // from a reset of the whole list.
  p.headers = {add("x-a"), expires(3600)};
  p.proxy.set_headers = {ho::Set{"Host", Template::literal("h")}};
  // An address rule and an authorization subrequest live in the same access object; having both
  // shows that emptying one keeps the other.
  p.access.apply(rule(true, 10));
  p.access.apply(ao::AuthRequest{Template::literal("/auth")});
  p.files.index.push_back(Template::literal("index.htm"));
  p.gzip.types = {"text/css"};
  p.sub.types = {"text/html"};
  p.fastcgi.params.push_back(ir::phase::FastCgiParam{"A", Template::literal("1"), false});
  p.error_pages = {error_page(404)};
  p.access_logs = {ir::AccessLog{"a.log", Template::literal("x"), ir::LogEscape::Default, {}}};
  // Lists outside the table and scalars.
  p.proxy.hide_headers = {"x-hidden"};
  p.proxy.redirects = {proxy::raw_redirect::Default{}};
  // These scalars differ from the root values (60 seconds, no host, no files root), so finding
  // them in a child proves they were copied and not set to defaults again.
  p.proxy.read_timeout_secs = 90;
  p.proxy.host = "backend";
  p.files.root = Template::literal("/srv");
  return p;
}

// Pins the values a block starts from when no outer block has set anything. A change to one of
// these defaults changes each configuration that leaves the directive out.
TEST(Inherited, RootSettings) {
  const Inherited root = Inherited::root();
  ASSERT_EQ(root.files.index.size(), 1u);
  EXPECT_EQ(root.files.index[0], Template::literal("index.html"));
  // This compares pointers, not text: the root must refer to the shared instance. The next line
  // checks the text behind it, and the type table below is again compared by pointer.
  EXPECT_EQ(root.files.default_type, ir::text_plain_type());
  EXPECT_EQ(*root.files.default_type, "text/plain");
  EXPECT_EQ(root.files.types, ir::empty_type_table());
  EXPECT_FALSE(root.files.root.has_value());
  EXPECT_FALSE(root.proxy.host.has_value());
  EXPECT_FALSE(root.fastcgi.pass.has_value());
  EXPECT_FALSE(root.fastcgi.index.has_value());
  EXPECT_FALSE(root.cache.zone.has_value());
  EXPECT_FALSE(root.resolver.has_value());
  // This timeout is held in milliseconds (30000 is 30 seconds), while the proxy timeouts below are
  // plain numbers of seconds.
  EXPECT_EQ(root.resolver_timeout, resolver::DurationMs(30000));
  EXPECT_EQ(root.proxy.connect_timeout_secs, 60u);
  EXPECT_EQ(root.proxy.read_timeout_secs, 60u);
  EXPECT_EQ(root.proxy.send_timeout_secs, 60u);
  // 1024 * 1024 bytes, that is 1 MiB.
  EXPECT_EQ(root.proxy.body_limit_bytes, 1048576u);
  EXPECT_EQ(root.proxy.port, 80u);
  EXPECT_TRUE(root.proxy.pass_request_body);
  EXPECT_FALSE(root.proxy.http11);
  EXPECT_TRUE(root.headers.empty());
  EXPECT_TRUE(root.access.ops().empty());
  EXPECT_TRUE(root.error_pages.empty());
  EXPECT_TRUE(root.access_logs.empty());
}

// Each row pairs a block with the edit that turns a copy of the parent into the expected child.
// The listed fields are compared in each row, so a directive that emptied a neighbouring list by
// mistake would fail as well.
TEST(Inherited, ChildResetsOnlyTheListsItsOwnDirectivesName) {
  const Inherited parent = full_parent();
  struct Case {
    std::string block;
    std::function<void(Inherited&)> expect;  // applied to a copy of the parent
  };
  // The parent's headers are x-a and an expiry of 3600. An own add_header drops both, while an own
  // expires drops just the inherited expiry and leaves x-a. With both directives present the wider
  // reset wins and the list is empty.
  const Case cases[] = {
      {"", [](Inherited&) {}},
      {"add_header X-B v;", [](Inherited& e) { e.headers.clear(); }},
      {"expires 2h;", [](Inherited& e) { e.headers = {add("x-a")}; }},
      {"add_header X-B v; expires 2h;", [](Inherited& e) { e.headers.clear(); }},
      {"proxy_set_header A b;", [](Inherited& e) { e.proxy.set_headers.clear(); }},
      {"allow 1.2.3.4;", [](Inherited& e) { e.access.rules.clear(); }},
      {"deny all;", [](Inherited& e) { e.access.rules.clear(); }},
      {"index a.html;", [](Inherited& e) { e.files.index.clear(); }},
      {"gzip_types text/plain;", [](Inherited& e) { e.gzip.types.clear(); }},
      {"sub_filter_types text/plain;", [](Inherited& e) { e.sub.types.clear(); }},
      {"auth_request /other;", [](Inherited& e) { e.access.auth_requests.clear(); }},
      {"fastcgi_param B 2;", [](Inherited& e) { e.fastcgi.params.clear(); }},
      {"error_page 500 /x;", [](Inherited& e) { e.error_pages.clear(); }},
      // The presence decides, even of a directive that will be refused.
      {"error_page bogus;", [](Inherited& e) { e.error_pages.clear(); }},
      {"access_log off;", [](Inherited& e) { e.access_logs.clear(); }},
      // Not in the table: appended to, never reset.
      {"proxy_hide_header X-B; proxy_redirect off; proxy_pass http://b;", [](Inherited&) {}},
      // Only the block's own directives count, never those of a nested block.
      {"if ($x) { add_header X-C v; allow all; error_page 404 /y; }", [](Inherited&) {}},
      {"location / { index b.html; }", [](Inherited&) {}},
      // Names compare exactly.
      {"Add_Header X v; ERROR_PAGE 404 /x;", [](Inherited&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block);
    const auto block = parse_text(c.block);
    // child() looks at the block for the names that occur in it. The directives' own values are
    // not lowered here, which is why X-B or a.html never shows up in the expected lists.
    const Inherited child = Inherited::child(parent, block);
    Inherited expected = parent;
    c.expect(expected);
    EXPECT_EQ(child.headers, expected.headers);
    EXPECT_EQ(child.proxy.set_headers, expected.proxy.set_headers);
    EXPECT_EQ(child.access.ops(), expected.access.ops());
    EXPECT_EQ(child.files.index, expected.files.index);
    EXPECT_EQ(child.gzip.types, expected.gzip.types);
    EXPECT_EQ(child.sub.types, expected.sub.types);
    EXPECT_EQ(child.fastcgi.params, expected.fastcgi.params);
    EXPECT_EQ(child.error_pages, expected.error_pages);
    EXPECT_EQ(child.access_logs, expected.access_logs);
    // Lists outside the reset table and scalars must come through unchanged whatever the block
    // says, so they are compared with the parent itself and not with the edited copy.
    EXPECT_EQ(child.proxy.hide_headers, parent.proxy.hide_headers);
    EXPECT_EQ(child.proxy.redirects, parent.proxy.redirects);
    EXPECT_EQ(child.proxy.read_timeout_secs, 90u);
    EXPECT_EQ(child.proxy.host, "backend");
    EXPECT_EQ(child.files.root, Template::literal("/srv"));
  }
}

TEST(Inherited, ChildSharesTablesAndLeavesTheParentAlone) {
  Inherited parent = full_parent();
  // A table made just for this test: with the common empty table, equal pointers could also come
  // from the child taking the root default.
  parent.files.types = std::make_shared<const ir::TypeTable>(ir::TypeTable{{"html", "text/html"}});
  const auto block = parse_text("add_header X v; index i.html; error_page 404 /x;");
  Inherited child = Inherited::child(parent, block);
  // Equal addresses show that the child refers to the parent's table instead of copying its
  // contents.
  EXPECT_EQ(child.files.types.get(), parent.files.types.get());
  EXPECT_EQ(child.files.default_type.get(), parent.files.default_type.get());
  // Writing to the child after the resets shows that the lists, unlike the tables, are separate
  // copies. The parent keeps its x-a and expiry, both index names and the 404 page.
  child.headers.push_back(add("x-child"));
  EXPECT_EQ(parent.headers.size(), 2u);
  EXPECT_EQ(parent.files.index.size(), 2u);
  EXPECT_EQ(parent.error_pages.size(), 1u);
}

// The server has allow 10.0.0.0/8, deny all and auth_basic; its location denies one
// address: the location keeps Basic authentication and has only its own rule.
TEST(Inherited, OwnRulesReplaceAddressRulesButKeepAuthentication) {
  Inherited server = Inherited::root();
  server.access.apply(rule(true, 10));
  server.access.apply(rule(false, 0));
  server.access.apply(realm("Staff"));
  server.access.apply(user_file("/etc/kiv/htpasswd"));
  // The `deny` in the block makes child() drop the server's address rules. It does not add the
  // location's rule, so that rule has to be applied in a second step.
  Inherited location = Inherited::child(server, parse_text("deny 192.0.2.1;"));
  location.access.apply(rule(false, 192));
  EXPECT_EQ(location.access.ops(),
            (std::vector<ir::phase::AccessOp>{rule(false, 192), realm("Staff"),
                                              user_file("/etc/kiv/htpasswd")}));
}

TEST(Inherited, RealmPasswordFileAndSatisfyAreSeparateSettings) {
  Inherited server = Inherited::root();
  // The order of these calls differs on purpose from the expected lists, where the address rule
  // stands before the realm: ops() gives satisfy, address rules, realm, password file.
  server.access.apply(ao::Satisfy{ir::phase::Satisfy::Any});
  server.access.apply(realm("Staff"));
  server.access.apply(user_file("/etc/kiv/staff"));
  server.access.apply(rule(true, 10));

  struct Case {
    std::string name;
    std::vector<ir::phase::AccessOp> own;  // the location's own operations, in order
    // Turning Basic authentication off is a method call and not an access operation, so it cannot
    // be part of `own`; it is done after the operations in `own`.
    bool off = false;                      // the location says auth_basic off
    std::vector<ir::phase::AccessOp> ops;
  };
  const Case cases[] = {
      {"nothing of its own",
       {},
       false,
       {ao::Satisfy{ir::phase::Satisfy::Any}, rule(true, 10), realm("Staff"),
        user_file("/etc/kiv/staff")}},
      {"own satisfy replaces the inherited one",
       {ao::Satisfy{ir::phase::Satisfy::All}},
       false,
       {ao::Satisfy{ir::phase::Satisfy::All}, rule(true, 10), realm("Staff"),
        user_file("/etc/kiv/staff")}},
      {"own realm keeps the inherited file",
       {realm("Admin")},
       false,
       {ao::Satisfy{ir::phase::Satisfy::Any}, rule(true, 10), realm("Admin"),
        user_file("/etc/kiv/staff")}},
      {"own file is the one used, with the inherited realm",
       {user_file("/etc/kiv/admin")},
       false,
       {ao::Satisfy{ir::phase::Satisfy::Any}, rule(true, 10), realm("Staff"),
        user_file("/etc/kiv/admin")}},
      {"the last of two realms wins",
       {realm("One"), realm("Two")},
       false,
       {ao::Satisfy{ir::phase::Satisfy::Any}, rule(true, 10), realm("Two"),
        user_file("/etc/kiv/staff")}},
      {"auth_basic off drops Basic authentication only",
       {},
       true,
       {ao::Satisfy{ir::phase::Satisfy::Any}, rule(true, 10)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The empty block resets nothing, so each replacement seen in this test is the work of apply()
    // or basic_off(). With realm("Admin"), for example, Staff is replaced and the server's file
    // stays.
    Inherited location = Inherited::child(server, {});
    for (const auto& op : c.own) location.access.apply(op);
    if (c.off) location.access.basic_off();
    EXPECT_EQ(location.access.ops(), c.ops);
  }
}

TEST(Inherited, RealmNamedBelowAnOffBlockUsesTheFileFromAbove) {
  Inherited http = Inherited::root();
  http.access.apply(user_file("/etc/kiv/users"));
  http.access.apply(realm("All"));
  Inherited server = Inherited::child(http, {});
  // Switching off hides the realm and the file from ops() but must not forget the file, since the
  // location below needs it again.
  server.access.basic_off();
  EXPECT_TRUE(server.access.ops().empty());
  Inherited location = Inherited::child(server, {});
  EXPECT_TRUE(location.access.ops().empty());
  // Naming a realm turns Basic authentication back on. The file comes from the http level, two
  // blocks up, while the realm "All" from there is replaced by "Admin".
  location.access.apply(realm("Admin"));
  EXPECT_EQ(location.access.ops(),
            (std::vector<ir::phase::AccessOp>{realm("Admin"), user_file("/etc/kiv/users")}));
}

TEST(Inherited, AuthorizationSubrequestsResetByTheirOwnDirective) {
  Inherited server = Inherited::root();
  server.access.apply(ao::AuthRequest{Template::literal("/auth")});
  server.access.apply(realm("R"));
  // auth_request off: the list is emptied and nothing is added; Basic authentication stays.
  const Inherited location = Inherited::child(server, parse_text("auth_request off;"));
  // No password file was ever applied, so the realm comes out alone, without a file operation
  // beside it.
  EXPECT_EQ(location.access.ops(), (std::vector<ir::phase::AccessOp>{realm("R")}));
}

TEST(Inherited, LocationTakesTheFinishedSettings) {
  Inherited s = full_parent();
  // full_parent() leaves the settings from here on at their root values; they are filled in so
  // that their transfer to the location can be seen.
  s.cache.zone = "z";
  s.gzip.on = true;
  s.sub.pattern = Template::literal("a");
  s.sub.replacement = Template::literal("b");
  s.proxy.body_limit_bytes = 10;
  s.error_log = ir::ErrorLog{"e.log", false, ir::LogLevel::Warn};
  ir::Location location;
  s.fill_location(location);
  EXPECT_EQ(location.access, s.access.ops());
  EXPECT_EQ(location.headers, s.headers);
  EXPECT_EQ(location.error_pages, s.error_pages);
  EXPECT_EQ(location.access_logs, s.access_logs);
  EXPECT_EQ(location.error_log, s.error_log);
  EXPECT_EQ(location.limits.client_max_body_size, 10u);
  EXPECT_EQ(location.limits.read_timeout_secs, 90u);
  ASSERT_TRUE(location.cache.has_value());
  EXPECT_EQ(location.cache->zone, "z");
  EXPECT_EQ(location.cache->key, Template::literal(""));
  // The substitution filter runs before compression.
  ASSERT_EQ(location.body_filters.size(), 2u);
  // Compression was switched on above before the substitution was set, so this order comes from
  // fill_location and not from the order of the settings.
  EXPECT_TRUE(std::holds_alternative<ir::phase::body_filter::Sub>(location.body_filters[0]));
  EXPECT_TRUE(std::holds_alternative<ir::phase::body_filter::Gzip>(location.body_filters[1]));
}

}  // namespace
}  // namespace kiv::facade_conf::lower::tree
