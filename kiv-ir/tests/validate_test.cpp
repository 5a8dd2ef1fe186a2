/*
 * Runs `validate` over whole models and compares the report with exact text, which fixes the
 * wording, the paths and the order of the findings. `valid_model` builds a model that passes; the
 * tests then change it, directly or through the small accessors, and validate the result. The
 * expected paths and the accessors rely on fixed server, location and slot numbers, so a new
 * layout of that model has to be carried through the tests. The last test drives the report type
 * alone, without a model.
 */
#include "kiv/ir/validate.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kiv::ir::validate {
namespace {

namespace ch = phase::content_handler;

// Number of slots in the variable table of `valid_model`.
constexpr VarRef VAR_SLOTS = 3;

// Lookup of a name before `::` ignores functions, so `var::template_part` still finds the
// namespace although this function has the same name.
Template var(VarRef ref) { return Template({var::template_part::Var{ref}}); }

// "{literal}{$slot}": a template with one variable part after some text.
Template text_then_var(std::string text, VarRef ref) {
  // For example, ("/srv/", 1) gives the literal "/srv/" followed by the value of slot 1, which is
  // host in `valid_model`.
  return Template({var::template_part::Literal{std::move(text)}, var::template_part::Var{ref}});
}

// Every location gets the same prefix "/", because the tests tell locations apart by id and
// position; validation accepts the repeated path.
Location location(LocationId id, phase::ContentHandler content) {
  Location loc;
  loc.kind = matcher::PathMatch{matcher::path_match::Prefix{"/"}};
  loc.content = std::move(content);
  loc.id = id;
  return loc;
}

// A model that passes, with one of everything that validation looks at: two listeners (the
// second TLS with HTTP/2), an upstream group, a server with a location of every content handler
// whose templates use variables, a named location, and a second server. Each case below breaks
// exactly one thing in it.
IrConfig valid_model() {
  IrConfig config;

  VarTable vars;
  // The order here fixes the slots that the templates below use: uri is 0, host is 1 and args is
  // 2.
  for (const auto& [name, which] :
       {std::pair{"uri", Intrinsic::Uri}, std::pair{"host", Intrinsic::Host},
        std::pair{"args", Intrinsic::Args}}) {
    // EXPECT rather than ASSERT, since ASSERT returns without a value and so does not compile in a
    // function that returns one.
    EXPECT_TRUE(vars.intern(name, var::var_kind::Intrinsic{which}).has_value());
  }
  // Ties the table to VAR_SLOTS, which the cases use as the first slot past the end.
  EXPECT_EQ(vars.len(), VAR_SLOTS);
  // The model holds the table as const, so all names have to be interned before this line.
  config.vars = std::make_shared<const VarTable>(std::move(vars));

  Listener plain;
  plain.addr = common::SocketAddr(common::IpAddr::v4({127, 0, 0, 1}), 80);
  plain.default_server = 0;
  Listener secure;
  secure.addr = common::SocketAddr(common::IpAddr::v4({127, 0, 0, 1}), 443);
  secure.tls = TlsConfig{};
  secure.tls->certs.push_back(CertPair{"/etc/kiv/cert.pem", "/etc/kiv/key.pem"});
  // Allowed only because this listener has TLS. The "h2c" case removes the TLS and leaves this
  // flag set.
  secure.http2 = true;
  secure.default_server = 1;
  config.listeners = {plain, secure};

  Upstream app;
  app.name = "app";
  app.endpoints.push_back(Endpoint{});
  // The id has to equal the record's position in `upstreams`, or references to it count as
  // unknown. The same holds for the server ids below.
  app.id = 0;
  config.upstreams.push_back(app);

  Server site;
  site.id = 0;
  // These are positions in `config.listeners`, not ports or ids.
  site.listeners = {0, 1};
  ch::Static files;
  files.root = text_then_var("/srv/", 1);
  files.index = {Template::literal("index.html"), var(2)};
  // Locations are pushed so that id and position agree, 0 to 5. The accessors below find them by
  // position, while named locations refer to them by id.
  site.locations.push_back(location(0, files));

  ch::Proxy to_group;
  to_group.target = phase::proxy_target::Upstream{0};
  to_group.uri = text_then_var("/api", 0);
  site.locations.push_back(location(1, to_group));

  phase::proxy_target::Dynamic dynamic;
  dynamic.host = var(1);
  ch::Proxy to_host;
  to_host.target = dynamic;
  to_host.uri = var(0);
  site.locations.push_back(location(2, to_host));

  ch::FastCgi app_cgi;
  app_cgi.target = phase::fastcgi_target::Upstream{0};
  app_cgi.params = {phase::FastCgiParam{"SCRIPT_NAME", var(0), false},
                    phase::FastCgiParam{"QUERY_STRING", var(2), false}};
  app_cgi.root = text_then_var("/srv/", 1);
  site.locations.push_back(location(3, app_cgi));

  ch::Return answer;
  // Body and location are both set, so that both templates of a return are looked at.
  answer.code = 302;
  answer.body = var(0);
  answer.location = text_then_var("/x", 2);
  site.locations.push_back(location(4, answer));

  site.locations.push_back(location(5, ch::NotFound{}));
  site.named_locations = {{"fallback", 5}};
  // `site` is moved from here on, so anything it should hold has to be set above.
  config.servers.push_back(std::move(site));

  Server other;
  other.id = 1;
  other.listeners = {1};
  ch::FastCgi unix_cgi;
  unix_cgi.target = phase::fastcgi_target::Unix{"/run/php.sock"};
  unix_cgi.root = Template::literal("");
  // Ids go on from the first server's, so id 6 exists in this server only. The "named location"
  // case depends on that.
  other.locations.push_back(location(6, unix_cgi));
  config.servers.push_back(std::move(other));
  return config;
}

// std::get throws std::bad_variant_access when the location holds another handler, so a changed
// layout shows up as a failed test and not as a wrong edit. The reference points into `c` and ends
// with any resize of its locations.
ch::Static& static_of(IrConfig& c, std::size_t server, std::size_t loc) {
  return std::get<ch::Static>(c.servers[server].locations[loc].content);
}
ch::Proxy& proxy_of(IrConfig& c, std::size_t loc) {
  return std::get<ch::Proxy>(c.servers[0].locations[loc].content);
}
// The position is fixed: location 3 is the first server's FastCGI location, as 4 is its return.
ch::FastCgi& fastcgi_of(IrConfig& c) {
  return std::get<ch::FastCgi>(c.servers[0].locations[3].content);
}
ch::Return& return_of(IrConfig& c) {
  return std::get<ch::Return>(c.servers[0].locations[4].content);
}

TEST(Validate, ValidModelGivesAnEmptyReport) {
  // The baseline for the other tests: if this model had a finding of its own, each case below
  // would see it as well.
  const ValidationReport report = validate(valid_model());
  EXPECT_TRUE(report.empty()) << report.to_string();
  EXPECT_EQ(report.to_string(), "");

  // The empty model is valid too: nothing refers to anything.
  EXPECT_TRUE(validate(IrConfig{}).empty());
}

TEST(Validate, EachViolationIsReportedWithItsPathAndText) {
  struct Case {
    const char* name;
    std::function<void(IrConfig&)> breaks;
    std::string want;  // the report's text
  };
  // Several cases sit right on a limit. With two listeners, index 2 is the first unknown one; with
  // three slots, slot 3 is the first dangling one. The named location asks for id 6, which does
  // exist, but in the second server, so names are resolved within their own server.
  const Case cases[] = {
      {"model version", [](IrConfig& c) { c.version = 2; },
       "version: IR version 2 does not match engine version 1\n"},
      {"unknown listener index",
       [](IrConfig& c) {
         // Index 0 is good and 5 is not, so one finding is expected; its path names the server and
         // not the entry in the list.
         c.servers[0].listeners = {0, 5};
       },
       "servers[0]: references unknown listener index 5\n"},
      {"listener index equal to the count", [](IrConfig& c) { c.servers[1].listeners = {2}; },
       "servers[1]: references unknown listener index 2\n"},
      {"duplicate location id", [](IrConfig& c) { c.servers[0].locations[3].id = 1; },
       "servers[0].locations[3]: duplicate location id 1\n"},
      {"proxy to an unknown upstream",
       [](IrConfig& c) { proxy_of(c, 1).target = phase::proxy_target::Upstream{1}; },
       "servers[0].locations[1].content: references unknown upstream 1\n"},
      {"fastcgi to an unknown upstream",
       [](IrConfig& c) { fastcgi_of(c).target = phase::fastcgi_target::Upstream{7}; },
       "servers[0].locations[3].content: references unknown upstream 7\n"},
      {"static root", [](IrConfig& c) { static_of(c, 0, 0).root = text_then_var("/srv/", 40); },
       "servers[0].locations[0].root: dangling variable slot 40\n"},
      {"static index", [](IrConfig& c) { static_of(c, 0, 0).index[1] = var(VAR_SLOTS); },
       "servers[0].locations[0].index: dangling variable slot 3\n"},
      {"return body", [](IrConfig& c) { return_of(c).body = var(9); },
       "servers[0].locations[4].return.body: dangling variable slot 9\n"},
      {"return location", [](IrConfig& c) { return_of(c).location = var(65535); },
       "servers[0].locations[4].return.location: dangling variable slot 65535\n"},
      {"proxy uri", [](IrConfig& c) { proxy_of(c, 1).uri = var(4); },
       "servers[0].locations[1].proxy.uri: dangling variable slot 4\n"},
      {"proxy host",
       [](IrConfig& c) {
         // Location 2 is the proxy with a dynamic target; std::get would throw on the upstream
         // target of location 1.
         std::get<phase::proxy_target::Dynamic>(proxy_of(c, 2).target).host = var(5);
       },
       "servers[0].locations[2].proxy.host: dangling variable slot 5\n"},
      {"fastcgi root", [](IrConfig& c) { fastcgi_of(c).root = var(6); },
       "servers[0].locations[3].fastcgi.root: dangling variable slot 6\n"},
      {"fastcgi param", [](IrConfig& c) { fastcgi_of(c).params[1].value = var(8); },
       "servers[0].locations[3].fastcgi_param: dangling variable slot 8\n"},
      {"named location", [](IrConfig& c) { c.servers[0].named_locations.emplace_back("gone", 6); },
       "servers[0]: named location @gone references unknown location 6\n"},
      {"default server", [](IrConfig& c) { c.listeners[1].default_server = 2; },
       "listeners[1].default_server: references unknown server 2\n"},
      {"h2c", [](IrConfig& c) { c.listeners[1].tls.reset(); },
       "listeners[1]: HTTP/2 enabled without TLS (h2c); set tls or disable h2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh model for each case, so that no break carries over into the next.
    IrConfig config = valid_model();
    c.breaks(config);
    const ValidationReport report = validate(config);
    EXPECT_EQ(report.to_string(), c.want);
    // One break must give one finding, without others following from it.
    EXPECT_EQ(report.errors.size(), 1u);
  }
}

// What looks suspicious but is fine: none of these may produce a finding.
TEST(Validate, AcceptsWhatTheEngineCanServe) {
  struct Case {
    const char* name;
    std::function<void(IrConfig&)> changes;
  };
  // The counterparts of the limits above: slot VAR_SLOTS - 1, which is 2, is the last one that
  // exists, and location id 0 may appear again because the other use of it is in another server.
  const Case cases[] = {
      // Identifiers are looked up within one server.
      {"same location id in two servers", [](IrConfig& c) { c.servers[1].locations[0].id = 0; }},
      {"repeated listener index",
       [](IrConfig& c) {
         // Both the repeat and the order are accepted, as each entry is an existing position.
         c.servers[0].listeners = {1, 1, 0};
       }},
      {"highest slot", [](IrConfig& c) { static_of(c, 0, 0).root = var(VAR_SLOTS - 1); }},
      // Templates outside the content handler are the front end's to guarantee.
      {"header templates are not checked",
       [](IrConfig& c) {
         // Slot 99 is far past the table and would be reported in a content template, yet the
         // report has to stay empty here.
         c.servers[0].locations[5].headers.push_back(
             phase::HeaderOp{phase::header_op::Add{"x-a", var(99)}});
       }},
      {"plain listener without HTTP/2", [](IrConfig& c) { c.listeners[0].tls.reset(); }},
      {"no default server", [](IrConfig& c) { c.listeners[0].default_server.reset(); }},
      {"proxy without uri", [](IrConfig& c) { proxy_of(c, 1).uri.reset(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IrConfig config = valid_model();
    c.changes(config);
    const ValidationReport report = validate(config);
    EXPECT_TRUE(report.empty()) << report.to_string();
  }
}

TEST(Validate, EveryPartOfATemplateIsCheckedOnItsOwn) {
  IrConfig config = valid_model();
  // Slot 1 exists, so only the two uses of slot 40 are reported. They give two equal findings:
  // repeats within a template are not merged.
  static_of(config, 0, 0).root =
      Template({var::template_part::Var{40}, var::template_part::Literal{"/"},
                var::template_part::Var{1}, var::template_part::Var{40}});
  EXPECT_EQ(validate(config).to_string(),
            "servers[0].locations[0].root: dangling variable slot 40\n"
            "servers[0].locations[0].root: dangling variable slot 40\n");
}

TEST(Validate, DuplicateIdIsReportedOnEveryRepeatOnly) {
  IrConfig config = valid_model();
  // Six locations now share id 7. The first one counts as its owner, so the five findings are for
  // positions 1 to 5, hence `i + 1` below.
  for (Location& loc : config.servers[0].locations) loc.id = 7;
  // "fallback" refers to id 5, which no location has any more, and would add a finding of its own.
  config.servers[0].named_locations.clear();
  const ValidationReport report = validate(config);
  ASSERT_EQ(report.errors.size(), 5u) << report.to_string();
  for (std::size_t i = 0; i < report.errors.size(); ++i) {
    EXPECT_EQ(report.errors[i], (ValidationError{fmt::format("servers[0].locations[{}]", i + 1),
                                                 "duplicate location id 7"}));
  }
}

// References are positions: a record whose own id says otherwise cannot be reached through
// them, so a reference that only matches such an id is unknown.
TEST(Validate, ReferenceMustNameTheRecordAtThatPosition) {
  IrConfig config = valid_model();
  // Position and id must agree. Reference 3 matches the id but lies past the end, while reference
  // 0, still used by the untouched FastCGI location 3, reaches a record that now says 3. Both are
  // therefore unknown.
  config.upstreams[0].id = 3;
  proxy_of(config, 1).target = phase::proxy_target::Upstream{3};
  config.servers[1].id = 4;
  // The same for servers: id 4 sits at position 1, and there is no position 4. Listener 0 still
  // refers to server 0, which is unchanged, and gives no finding.
  config.listeners[1].default_server = 4;
  EXPECT_EQ(validate(config).to_string(),
            "servers[0].locations[1].content: references unknown upstream 3\n"
            "servers[0].locations[3].content: references unknown upstream 0\n"
            "listeners[1].default_server: references unknown server 4\n");
}

TEST(Validate, MissingVariableTableHoldsNoSlot) {
  IrConfig config = valid_model();
  // A null table counts as one with no slots, so even slots 1 and 2 dangle.
  config.vars = nullptr;
  // Keeps only the static location, which leaves one variable in its root and one in its index.
  // The named location has to go too, as its target is dropped here.
  config.servers[0].locations.resize(1);
  config.servers[0].named_locations.clear();
  EXPECT_EQ(validate(config).to_string(),
            "servers[0].locations[0].root: dangling variable slot 1\n"
            "servers[0].locations[0].index: dangling variable slot 2\n");
}

TEST(Validate, SeveralViolationsAreAllReportedInCheckOrder) {
  IrConfig config = valid_model();
  // Broken from the last check to the first, so that the order comes from validation.
  config.listeners[0].http2 = true;
  config.listeners[0].tls.reset();
  config.listeners[0].default_server = 9;
  // This server does have a location at position 0, but its id is 6, so the name stays unresolved:
  // named locations are matched by id.
  config.servers[1].named_locations = {{"missing", 0}};
  config.servers[1].listeners = {3};
  fastcgi_of(config).params[0].value = var(11);
  fastcgi_of(config).root = var(10);
  proxy_of(config, 2).uri = var(12);
  std::get<phase::proxy_target::Dynamic>(proxy_of(config, 2).target).host = var(13);
  proxy_of(config, 1).target = phase::proxy_target::Upstream{2};
  proxy_of(config, 1).uri = var(14);
  config.servers[0].locations[1].id = 0;
  config.servers[0].listeners = {4};
  config.version = 0;

  // The expected order is the version, then each server with its listeners, locations and named
  // locations, then the listeners. Within a location the id comes before the target and the target
  // before the templates, with a proxy's uri ahead of its host. For a listener the default server
  // comes before the HTTP/2 check.
  const ValidationReport report = validate(config);
  EXPECT_EQ(report.to_string(),
            "version: IR version 0 does not match engine version 1\n"
            "servers[0]: references unknown listener index 4\n"
            "servers[0].locations[1]: duplicate location id 0\n"
            "servers[0].locations[1].content: references unknown upstream 2\n"
            "servers[0].locations[1].proxy.uri: dangling variable slot 14\n"
            "servers[0].locations[2].proxy.uri: dangling variable slot 12\n"
            "servers[0].locations[2].proxy.host: dangling variable slot 13\n"
            "servers[0].locations[3].fastcgi.root: dangling variable slot 10\n"
            "servers[0].locations[3].fastcgi_param: dangling variable slot 11\n"
            "servers[1]: references unknown listener index 3\n"
            "servers[1]: named location @missing references unknown location 0\n"
            "listeners[0].default_server: references unknown server 9\n"
            "listeners[0]: HTTP/2 enabled without TLS (h2c); set tls or disable h2\n");
  // ASSERT, because the next lines index into the list.
  ASSERT_EQ(report.errors.size(), 13u);
  // A single finding prints without a line feed; the report adds one after each.
  EXPECT_EQ(report.errors[0].to_string(), "version: IR version 0 does not match engine version 1");
  EXPECT_EQ(fmt::format("{}", report.errors[1]), "servers[0]: references unknown listener index 4");
}

TEST(ValidationReport, ErrAppendsAndDisplayEndsEachLine) {
  ValidationReport report;
  EXPECT_TRUE(report.empty());
  report.err("servers[0]", "first");
  report.err("listeners[1]", "second");
  EXPECT_FALSE(report.empty());
  EXPECT_EQ(report.to_string(), "servers[0]: first\nlisteners[1]: second\n");
  // Both ways of printing a report must give the same text.
  EXPECT_EQ(fmt::format("{}", report), report.to_string());
}

}  // namespace
}  // namespace kiv::ir::validate
