/*
 * Tests how single access and logging directives become model values, and how access settings of
 * nested blocks combine. Each table parses one directive, lowers it, and compares either the value
 * or the error text. Templates refer to variables through the `VarTable` given to the lowering
 * call, so the same table is needed to read them back. `lower_log_format` yields a name and a
 * format, the kind of entry `lower_access_log` looks up in its `LogFormats`. One test lowers a
 * whole configuration instead, to show what a location inherits.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kiv/facade_conf/lower/access.hpp"
#include "kiv/facade_conf/lower/tree.hpp"
#include "parse_text.hpp"
#include "template_parts.hpp"

namespace kiv::facade_conf::lower::access {
namespace {

using ir::LogLevel;
using ir::Template;
using testing::lines;
using testing::one_directive;
using testing::parse_text;
namespace ao = ir::phase::access_op;
namespace cond = ir::matcher::condition;

// Builds the expected rule. An address that does not parse is recorded as a test failure, and the
// default address then stands in so that an empty result is not dereferenced.
ao::Rule rule(bool allow, const std::string& addr, std::uint8_t prefix_len) {
  const auto ip = common::IpAddr::parse(addr);
  EXPECT_TRUE(ip.has_value()) << addr;
  return ao::Rule{allow, ir::phase::IpCidr::of(ip.value_or(common::IpAddr()), prefix_len)};
}

// Flattens a template into its text pieces and `$name` references. Pass the table the template was
// lowered with, as the names are looked up there.
std::vector<std::string> parts(const Template& t, const ir::VarTable& vars) {
  return testing::template_parts(t, vars);
}

TEST(LowerAccess, RulesAndSettings) {
  struct Case {
    std::string text;
    std::optional<ir::phase::AccessOp> op;  // when `message` is empty
    std::string message;
  };
  const Case cases[] = {
      {"allow 192.0.2.0/24;", rule(true, "192.0.2.0", 24), ""},
      // Host bits are kept as written.
      {"allow 192.0.2.7/24;", rule(true, "192.0.2.7", 24), ""},
      {"deny 2001:db8::/32;", rule(false, "2001:db8::", 32), ""},
      {"allow 10.0.0.1;", rule(true, "10.0.0.1", 32), ""},
      {"allow ::1;", rule(true, "::1", 128), ""},
      {"allow 10.0.0.0/+8;", rule(true, "10.0.0.0", 8), ""},
      {"deny ::ffff:10.0.0.0/104;", rule(false, "::ffff:10.0.0.0", 104), ""},
      {"allow all;", ao::Rule{true, ir::phase::IpCidr::all()}, ""},
      {"deny all;", ao::Rule{false, ir::phase::IpCidr::all()}, ""},
      {"satisfy any;", ao::Satisfy{ir::phase::Satisfy::Any}, ""},
      {"satisfy all;", ao::Satisfy{ir::phase::Satisfy::All}, ""},
      // The password file is a name as written, never a template.
      {"auth_basic_user_file conf/$host;", ao::AuthBasic{Template::literal(""), "conf/$host"}, ""},
      {"auth_basic off;", std::nullopt, ""},
      {"auth_request off;", std::nullopt, ""},
      // Refusals: the whole argument is shown, not the part that failed.
      {"allow 10.0.0.0/33;", std::nullopt, "invalid value `10.0.0.0/33` for address"},
      {"allow 10.0.0.0/;", std::nullopt, "invalid value `10.0.0.0/` for address"},
      {"allow 10.0.0.0/-1;", std::nullopt, "invalid value `10.0.0.0/-1` for address"},
      {"allow 10.0.0.0/x;", std::nullopt, "invalid value `10.0.0.0/x` for address"},
      {"allow 10.0.0.256;", std::nullopt, "invalid value `10.0.0.256` for address"},
      {"allow 010.0.0.1;", std::nullopt, "invalid value `010.0.0.1` for address"},
      {"allow ::/129;", std::nullopt, "invalid value `::/129` for address"},
      {"deny unix:;", std::nullopt, "unix: in allow/deny not supported"},
      {"deny unix:/run/a.sock;", std::nullopt, "invalid value `unix:/run/a.sock` for address"},
      {"deny ALL;", std::nullopt, "invalid value `ALL` for address"},
      {"allow a b;", std::nullopt, "expected 1 arguments, got 2"},
      {"deny;", std::nullopt, "expected 1 arguments, got 0"},
      {"satisfy ANY;", std::nullopt, "invalid value `ANY` for satisfy"},
      {"auth_basic;", std::nullopt, "expected 1 arguments, got 0"},
      {"auth_basic_user_file a b;", std::nullopt, "expected 1 arguments, got 2"},
      {"auth_basic 'a${';", std::nullopt, "invalid value `a${` for realm"},
      {"auth_request '${}';", std::nullopt, "invalid value `${}` for uri"},
      {"auth_request_set $x $y;", std::nullopt, "auth_request_set is not supported"},
      {"allow all\n location / { }", std::nullopt, "allow does not take a block"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ir::VarTable vars;
    const Directive d = one_directive(c.text);
    const auto got = lower_access(d, vars);
    // The message decides the branch, not `op`: an absent `op` is also the successful result of
    // `auth_basic off` and `auth_request off`.
    if (c.message.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.op);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().directive, d.name);
      // `kind_message` gives the reason without the directive's name in front, which is why the
      // name is checked separately.
      EXPECT_EQ(kind_message(got.error().kind), c.message);
    }
  }
}

// Names match whole and with exact case. A foreign name is a success without a value, not an
// error, and looks the same as `auth_basic off`, so the result alone does not tell the two apart.
TEST(LowerAccess, OtherNamesAreLeftToTheNextHandler) {
  ir::VarTable vars;
  for (const char* text : {"allowed 10.0.0.1;", "Allow all;", "auth_basic_realm x;"}) {
    SCOPED_TRACE(text);
    const auto got = lower_access(one_directive(text), vars);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, std::nullopt);
  }
}

// `all` stands for every client: IPv6 ones as well, and a client that a dual-stack socket
// reports as an IPv4-mapped address counts as the IPv4 address it carries, for `all` and for
// IPv4 prefixes alike.
TEST(LowerAccess, AllCoversBothFamiliesAndMappedClientsMatchAsIpv4) {
  ir::VarTable vars;
  const auto covers = [&](const std::string& text, const std::string& client) {
    const auto op = lower_access(one_directive(text), vars);
    EXPECT_TRUE(op.has_value() && op->has_value()) << text;
    // The lambda returns a value, so a fatal `ASSERT` cannot be used in it; the early return keeps
    // the lines below from reading an empty result.
    if (!op || !*op) return false;
    // The client's parse result is dereferenced unchecked, so callers must pass valid addresses.
    return std::get<ao::Rule>(**op).cidr.contains(*common::IpAddr::parse(client));
  };
  for (const char* client : {"192.0.2.1", "2001:db8::1", "::ffff:192.0.2.1", "::1"}) {
    SCOPED_TRACE(client);
    EXPECT_TRUE(covers("deny all;", client));
    EXPECT_TRUE(covers("allow all;", client));
  }
  EXPECT_TRUE(covers("allow 10.0.0.0/8;", "::ffff:10.1.2.3"));
  EXPECT_FALSE(covers("allow 10.0.0.0/8;", "::ffff:11.1.2.3"));
  EXPECT_FALSE(covers("allow 10.0.0.0/8;", "2001:db8::1"));
  EXPECT_FALSE(covers("allow 2001:db8::/32;", "10.0.0.1"));
}

// `auth_basic` fills only the realm and leaves `user_file` empty, as the file comes from a
// directive of its own. In the URI the query string is ordinary text: `/auth?u=` stays one piece
// up to the variable.
TEST(LowerAccess, RealmAndSubrequestUriHoldVariables) {
  ir::VarTable vars;
  const auto basic = lower_access(one_directive("auth_basic 'Area $host';"), vars);
  ASSERT_TRUE(basic.has_value() && basic->has_value());
  const auto& entry = std::get<ao::AuthBasic>(**basic);
  EXPECT_EQ(parts(entry.realm, vars), (std::vector<std::string>{"Area ", "$host"}));
  EXPECT_EQ(entry.user_file, "");

  const auto request = lower_access(one_directive("auth_request /auth?u=$uri;"), vars);
  ASSERT_TRUE(request.has_value() && request->has_value());
  EXPECT_EQ(parts(std::get<ao::AuthRequest>(**request).uri, vars),
            (std::vector<std::string>{"/auth?u=", "$uri"}));
}

// The access directives of each level, as a location ends up with them: a block with rules of
// its own drops the inherited rules and keeps authentication.
TEST(LowerAccess, RulesOfEveryLevelReachTheLocation) {
  // The settings are spread over three levels on purpose: `satisfy` has to pass from `http`
  // through `server`, and each location changes just one thing. `/a` replaces the rules and `/b`
  // switches authentication off.
  const auto config =
      tree::lower_config(parse_text("http {\n"
                                    "  satisfy any;\n"
                                    "  server {\n"
                                    "    allow 10.0.0.0/8;\n"
                                    "    deny all;\n"
                                    "    auth_basic Staff;\n"
                                    "    auth_basic_user_file /etc/kiv/htpasswd;\n"
                                    "    location /a { deny 192.0.2.1; }\n"
                                    "    location /b { auth_basic off; }\n"
                                    "  }\n"
                                    "}\n"), testing::local_lookup());
  ASSERT_TRUE(config.has_value()) << ::testing::PrintToString(lines(config.error()));
  const auto& locations = config->servers.at(0).locations;
  ASSERT_EQ(locations.size(), 3u);  // with the root location the server receives
  const ir::phase::AccessOp any = ao::Satisfy{ir::phase::Satisfy::Any};
  const ir::phase::AccessOp realm = ao::AuthBasic{Template::literal("Staff"), ""};
  const ir::phase::AccessOp file = ao::AuthBasic{Template::literal(""), "/etc/kiv/htpasswd"};
  // The single rule of `/a` replaces both server rules, so `deny all` is gone too. The order is
  // fixed as well: satisfy, rules, realm, file.
  EXPECT_EQ(locations[0].access,
            (std::vector<ir::phase::AccessOp>{any, rule(false, "192.0.2.1", 32), realm, file}));
  // `auth_basic off` removes the inherited password file along with the realm.
  EXPECT_EQ(locations[1].access,
            (std::vector<ir::phase::AccessOp>{any, rule(true, "10.0.0.0", 8),
                                              ao::Rule{false, ir::phase::IpCidr::all()}}));
  // The root location comes last and, with no directives of its own, carries everything inherited.
  EXPECT_EQ(locations[2].access, (std::vector<ir::phase::AccessOp>{
                                     any, rule(true, "10.0.0.0", 8),
                                     ao::Rule{false, ir::phase::IpCidr::all()}, realm, file}));
}

// `escape=` is read from the argument after the name and the rest is joined before it is parsed as
// a template. Hence `'$a' '${'` is reported as the joined `$a${`, and `a escape=json` becomes the
// single text `aescape=json`. A lone `escape=json` passes the minimum of two arguments but leaves
// no format text, which is a separate error.
TEST(LowerLogFormat, Table) {
  struct Case {
    std::string text;
    std::string name;  // empty: `message` is the error
    std::vector<std::string> parts;
    ir::LogEscape escape = ir::LogEscape::Default;
    std::string message;
  };
  const Case cases[] = {
      // The pieces are joined with nothing between them.
      {"log_format main '$remote_addr' ' ' '$status';",
       "main",
       {"$remote_addr", " ", "$status"},
       ir::LogEscape::Default,
       ""},
      {"log_format j escape=json $uri;", "j", {"$uri"}, ir::LogEscape::Json, ""},
      {"log_format n escape=none '\"$request\"';",
       "n",
       {"\"", "$request", "\""},
       ir::LogEscape::None,
       ""},
      {"log_format d escape=default x;", "d", {"x"}, ir::LogEscape::Default, ""},
      // Only the argument after the name chooses the escaping.
      {"log_format t a escape=json;", "t", {"aescape=json"}, ir::LogEscape::Default, ""},
      {"log_format combined x;", "combined", {"x"}, ir::LogEscape::Default, ""},
      {"log_format x escape=json;",
       "",
       {},
       ir::LogEscape::Default,
       "expected a format string arguments, got 0"},
      {"log_format x escape=html a;",
       "",
       {},
       ir::LogEscape::Default,
       "invalid value `html` for escape"},
      {"log_format x escape= a;", "", {}, ir::LogEscape::Default, "invalid value `` for escape"},
      {"log_format x ESCAPE=json a;", "x", {"ESCAPE=jsona"}, ir::LogEscape::Default, ""},
      {"log_format main;", "", {}, ir::LogEscape::Default, "expected at least 2 arguments, got 1"},
      {"log_format x '$a' '${';",
       "",
       {},
       ir::LogEscape::Default,
       "invalid value `$a${` for log format"},
      {"log_format x y\n server { }",
       "",
       {},
       ir::LogEscape::Default,
       "log_format does not take a block"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ir::VarTable vars;
    const auto got = lower_log_format(one_directive(c.text), vars);
    if (c.name.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().directive, "log_format");
      EXPECT_EQ(kind_message(got.error().kind), c.message);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->first, c.name);
      // Text pieces that touch come back as one part, so the expected lists depend on where
      // variables stand and not on how the arguments were quoted.
      EXPECT_EQ(parts(got->second.format, vars), c.parts);
      EXPECT_EQ(got->second.escape, c.escape);
    }
  }
}

// After the path, options and the format name may come in either order. The first bare word is the
// format name and a second one is an unknown flag. A repeated `if=` overrides the earlier one, so
// `if=$a` followed by `if=$b` leaves `b`. The value of `if=` must be `$` and a name; the message
// shows just the part after the equals sign.
TEST(LowerAccessLog, Table) {
  ir::VarTable vars;
  LogFormats formats;
  // Only `main` is defined, so naming `combined` is refused below, while a directive that names no
  // format still gets the default line.
  formats["main"] = LogFormat{Template::literal("main line"), ir::LogEscape::Json};

  struct Case {
    std::string text;
    bool logs = true;  // false: `access_log off`, or an error when `message` is set
    std::string path;
    std::vector<std::string> format;
    ir::LogEscape escape = ir::LogEscape::Default;
    std::optional<std::string> condition;  // the variable of if=
    std::string message;
  };
  // The line used when no format is named, cut at its variables; text between two variables, such
  // as the bracket, space and quote after `$time_local`, is one piece.
  const std::vector<std::string> default_line = {
      "$remote_addr",  " - ",   "$remote_user",     " [", "$time_local",      "] \"",
      "$request",      "\" ",   "$status",          " ",  "$body_bytes_sent", " \"",
      "$http_referer", "\" \"", "$http_user_agent", "\""};
  const Case cases[] = {
      {"access_log off;", false, "", {}, ir::LogEscape::Default, std::nullopt, ""},
      {"access_log /var/log/a.log;", true, "/var/log/a.log", default_line, ir::LogEscape::Default,
       std::nullopt, ""},
      // Buffering options are accepted and not kept.
      {"access_log /l main buffer=32k gzip flush=5m if=$loggable;",
       true,
       "/l",
       {"main line"},
       ir::LogEscape::Json,
       "loggable",
       ""},
      {"access_log /l if=$a gzip=9 if=$b main;",
       true,
       "/l",
       {"main line"},
       ir::LogEscape::Json,
       "b",
       ""},
      // "off" followed by more is a file named off.
      {"access_log off main;", true, "off", {"main line"}, ir::LogEscape::Json, std::nullopt, ""},
      // A path is a name as written.
      {"access_log /l/$host.log;", true, "/l/$host.log", default_line, ir::LogEscape::Default,
       std::nullopt, ""},
      {"access_log;",
       false,
       "",
       {},
       ir::LogEscape::Default,
       std::nullopt,
       "expected 1 or 2 arguments, got 0"},
      {"access_log /l combined;",
       false,
       "",
       {},
       ir::LogEscape::Default,
       std::nullopt,
       "invalid value `combined` for log format"},
      {"access_log /l if=loggable;",
       false,
       "",
       {},
       ir::LogEscape::Default,
       std::nullopt,
       "invalid value `loggable` for if= variable"},
      {"access_log /l if=;",
       false,
       "",
       {},
       ir::LogEscape::Default,
       std::nullopt,
       "invalid value `` for if= variable"},
      {"access_log /l if=$;",
       false,
       "",
       {},
       ir::LogEscape::Default,
       std::nullopt,
       "invalid value `$` for if= variable"},
      {"access_log /l main extra;",
       false,
       "",
       {},
       ir::LogEscape::Default,
       std::nullopt,
       "unknown flag `extra`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = lower_access_log(one_directive(c.text), formats, vars);
    // Errors come first because `logs` is false for them as well as for `access_log off`; past
    // this point a false `logs` means success without a log.
    if (!c.message.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().directive, "access_log");
      EXPECT_EQ(kind_message(got.error().kind), c.message);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    if (!c.logs) {
      EXPECT_EQ(*got, std::nullopt);
      continue;
    }
    ASSERT_TRUE(got->has_value());
    const ir::AccessLog& log = **got;
    EXPECT_EQ(log.path, c.path);
    EXPECT_EQ(parts(log.format, vars), c.format);
    EXPECT_EQ(log.escape, c.escape);
    if (c.condition) {
      ASSERT_TRUE(log.condition.has_value());
      // The condition has to be a plain variable test. It holds a reference into the table, so the
      // name is looked up before comparing, and it comes without the `$`.
      const auto* var = std::get_if<cond::Var>(&log.condition->kind);
      ASSERT_NE(var, nullptr);
      EXPECT_EQ(testing::var_name(vars, var->var), *c.condition);
    } else {
      EXPECT_EQ(log.condition, std::nullopt);
    }
  }
}

// `warning` is no alias of `warn`, and upper case is not folded. An unknown word gives an empty
// result here and leaves the error to the caller.
TEST(ParseLogLevel, WordsAreExact) {
  EXPECT_EQ(parse_log_level("debug"), LogLevel::Debug);
  EXPECT_EQ(parse_log_level("notice"), LogLevel::Notice);
  EXPECT_EQ(parse_log_level("emerg"), LogLevel::Emerg);
  EXPECT_EQ(parse_log_level("WARN"), std::nullopt);
  EXPECT_EQ(parse_log_level("warning"), std::nullopt);
  EXPECT_EQ(parse_log_level(""), std::nullopt);
}

// The level is `Error` when none is given. `off` sets a flag and leaves the path empty, and it
// takes no level: `off debug` is refused, whereas `access_log off main` writes to a file named
// off. No variable table is passed in, so `$host` in a path stays plain text.
TEST(LowerErrorLog, Table) {
  struct Case {
    std::string text;
    std::optional<ir::ErrorLog> log;  // absent: `message` is the error
    std::string message;
  };
  const Case cases[] = {
      {"error_log logs/e.log;", ir::ErrorLog{"logs/e.log", false, LogLevel::Error}, ""},
      {"error_log logs/e.log warn;", ir::ErrorLog{"logs/e.log", false, LogLevel::Warn}, ""},
      {"error_log /l/$host crit;", ir::ErrorLog{"/l/$host", false, LogLevel::Crit}, ""},
      {"error_log off;", ir::ErrorLog{"", true, LogLevel::Error}, ""},
      {"error_log;", std::nullopt, "expected 1 or 2 arguments, got 0"},
      {"error_log off debug;", std::nullopt, "expected 1 arguments, got 2"},
      {"error_log a b c;", std::nullopt, "expected 1 or 2 arguments, got 3"},
      {"error_log logs/e.log WARN;", std::nullopt, "invalid value `WARN` for error_log level"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = lower_error_log(one_directive(c.text));
    if (c.log) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, *c.log);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().directive, "error_log");
      EXPECT_EQ(kind_message(got.error().kind), c.message);
    }
  }
}

}  // namespace
}  // namespace kiv::facade_conf::lower::access
