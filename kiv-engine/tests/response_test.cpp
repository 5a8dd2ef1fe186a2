/*
 * Fixes the bytes and headers of the responses the engine makes itself: default error pages, added
 * headers, redirect targets and content types. respond() is where these meet: it filters the added
 * headers by status, appends the redirect target as a location, chooses the body and supplies a
 * content type if none is there. The smaller rules have tables of their own, as does the rewriting
 * of location and refresh headers. Expected header lists are compared whole, so the order of
 * entries counts as well as their content.
 */
#include "kiv/engine/response.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv::engine::response {
namespace {

// The default page of a status whose title and heading read `head` ("404 Not Found").
std::string page(std::string_view head, std::string_view signature) {
  // Lines end in CRLF and the head appears twice, in the title and in the heading. Tables compare
  // against this copy of the layout, so a layout change has to be made here, in error_page() and
  // in the literals of the ErrorPage tests together.
  return "<html>\r\n<head><title>" + std::string(head) + "</title></head>\r\n<body>\r\n" +
         "<center><h1>" + std::string(head) + "</h1></center>\r\n<hr><center>" +
         std::string(signature) + "</center>\r\n</body>\r\n</html>\r\n";
}

Presentation presentation() {
  // Port, path, redirect policy and server name keep their defaults, under which a target such as
  // "/next" becomes absolute without a port. Tests change the copy they get.
  Presentation p;
  p.host = "example.test";
  p.scheme = "http";
  p.signature = "kiv";
  return p;
}

// The literal page checks the layout without the page() helper; the table can then rely on page()
// and vary only status and phrase.
TEST(ErrorPage, HasTheExactBytesOfEveryStatus) {
  // One page spelled out whole, byte for byte.
  EXPECT_EQ(error_page(404, "kiv"),
            "<html>\r\n"
            "<head><title>404 Not Found</title></head>\r\n"
            "<body>\r\n"
            "<center><h1>404 Not Found</h1></center>\r\n"
            "<hr><center>kiv</center>\r\n"
            "</body>\r\n"
            "</html>\r\n");

  struct Case {
    std::uint16_t status;
    std::string_view phrase;
  };
  const Case cases[] = {
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Authorization Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Not Allowed"},
      {408, "Request Time-out"},
      {413, "Request Entity Too Large"},
      {414, "Request-URI Too Large"},
      {416, "Requested Range Not Satisfiable"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Temporarily Unavailable"},
      {504, "Gateway Time-out"},
      // Statuses without a phrase of their own.
      {418, "Error"},
      {200, "Error"},
      {599, "Error"},
      {0, "Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(reason_phrase(c.status), c.phrase);
    // The number is written without padding, so status 0 gives "0 Error". An unknown status still
    // gets a full page.
    const std::string head = std::to_string(c.status) + " " + std::string(c.phrase);
    EXPECT_EQ(error_page(c.status, "kiv/0.1.0"), page(head, "kiv/0.1.0"));
  }
}

TEST(ErrorPage, WithReasonPutsTheReasonInTitleAndBody) {
  // The reason takes the place of the phrase in the title and gets a centred line of its own under
  // the heading.
  EXPECT_EQ(error_page_with_reason(400, "No required SSL certificate was sent", "kiv"),
            "<html>\r\n"
            "<head><title>400 No required SSL certificate was sent</title></head>\r\n"
            "<body>\r\n"
            "<center><h1>400 Bad Request</h1></center>\r\n"
            "<center>No required SSL certificate was sent</center>\r\n"
            "<hr><center>kiv</center>\r\n"
            "</body>\r\n"
            "</html>\r\n");
  // The reason goes in as it stands; the heading keeps the status's own phrase.
  EXPECT_EQ(error_page_with_reason(418, "a <b>", "kiv/0.1.0"),
            "<html>\r\n<head><title>418 a <b></title></head>\r\n<body>\r\n"
            "<center><h1>418 Error</h1></center>\r\n<center>a <b></center>\r\n"
            "<hr><center>kiv/0.1.0</center>\r\n</body>\r\n</html>\r\n");
}

TEST(Respond, KeepsHeadersAndChoosesBodyByStatus) {
  struct Case {
    std::string_view name;
    std::uint16_t status;
    HeaderList headers;
    // Absent and empty differ only where no default page steps in: for 200 an empty string still
    // earns a content type, while nullopt gives neither body nor type. For 500 both lead to the
    // page.
    std::optional<std::string> body;
    // Its extension picks the type of a given body; without a path, or with an unknown extension,
    // the type is text/plain.
    std::optional<std::string_view> path;  // of the presentation
    // Compared in order: kept headers first, in the sequence and spelling given, and the generated
    // content type last.
    HeaderList want_headers;
    std::string want_body;
  };
  // 404 is not among the statuses that keep added headers, so x-a goes while the protocol header
  // Vary stays. 416 is among them, and its application/json survives although the body is the HTML
  // page. 304 and 204 lose their body and so get no type, not even from a path that ends in .html.
  const std::vector<Case> cases = {
      {"error status keeps only protocol headers and gets the page",
       404,
       {{"x-a", "1"}, {"Vary", "Accept-Encoding"}},
       std::nullopt,
       std::nullopt,
       {{"Vary", "Accept-Encoding"}, {"content-type", "text/html"}},
       page("404 Not Found", "kiv")},
      {"success keeps added headers; no body, no type",
       200,
       {{"x-a", "1"}},
       std::nullopt,
       std::nullopt,
       {{"x-a", "1"}},
       ""},
      {"success with an empty body still gets a type, from the path",
       200,
       {},
       std::string(),
       "/index.html",
       {{"content-type", "text/html"}},
       ""},
      {"success with an empty body and no path gets the default type",
       200,
       {},
       std::string(),
       std::nullopt,
       {{"content-type", "text/plain"}},
       ""},
      {"a path without a known extension falls back to the default type",
       200,
       {},
       std::string("hi"),
       "/a.unknown",
       {{"content-type", "text/plain"}},
       "hi"},
      {"an error status with an empty body gets the page",
       500,
       {},
       std::string(),
       std::nullopt,
       {{"content-type", "text/html"}},
       page("500 Internal Server Error", "kiv")},
      {"an error status with a text keeps it",
       403,
       {},
       std::string("go away\n"),
       std::nullopt,
       {{"content-type", "text/plain"}},
       "go away\n"},
      {"304 drops a body and adds no type",
       304,
       {{"etag", "\"1\""}},
       std::string("body"),
       std::nullopt,
       {{"etag", "\"1\""}},
       ""},
      {"204 drops a body and adds no type", 204, {}, std::string("body"), "/a.html", {}, ""},
      {"a 401 keeps its challenge and drops the rest",
       401,
       {{"WWW-Authenticate", "Basic realm=\"r\""}, {"x-b", "2"}},
       std::nullopt,
       std::nullopt,
       {{"WWW-Authenticate", "Basic realm=\"r\""}, {"content-type", "text/html"}},
       page("401 Authorization Required", "kiv")},
      {"an added content type stays, in any case, and the page is still the body",
       416,
       {{"Content-Type", "application/json"}},
       std::nullopt,
       std::nullopt,
       {{"Content-Type", "application/json"}},
       page("416 Requested Range Not Satisfiable", "kiv")},
      {"an added content type is not doubled for a body",
       200,
       {{"CONTENT-TYPE", "text/x"}},
       std::string("b"),
       "/a.html",
       {{"CONTENT-TYPE", "text/x"}},
       "b"},
      {"a status without a phrase still gets a page",
       418,
       {},
       std::nullopt,
       std::nullopt,
       {{"content-type", "text/html"}},
       page("418 Error", "kiv")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Presentation p = presentation();
    p.path = c.path;
    // The redirect target is nullopt throughout this table, so no location is appended; the next
    // tests cover that.
    const EngineResponse r = respond(c.status, c.headers, c.body, std::nullopt, p);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers, c.want_headers);
    EXPECT_EQ(r.body, c.want_body);
  }
}

TEST(Respond, AppendsTheRedirectTargetForEveryStatus) {
  const Presentation p = presentation();
  // 302 keeps added headers, so x-a and the old location stay. The target "/next" is completed
  // from scheme and host and goes in before the generated content type.
  const auto r =
      respond(302, {{"x-a", "1"}, {"location", "/old"}}, std::nullopt, std::string("/next"), p);
  // Appended even beside an existing location entry.
  const HeaderList want = {{"x-a", "1"},
                           {"location", "/old"},
                           {"location", "http://example.test/next"},
                           {"content-type", "text/html"}};
  EXPECT_EQ(r.headers, want);
  EXPECT_EQ(r.body, page("302 Found", "kiv"));

  // The target is appended after the added headers are filtered, so it survives a status
  // that keeps none of them.
  const auto error = respond(500, {{"x-a", "1"}}, std::nullopt, std::string("/oops"), p);
  EXPECT_EQ(error.headers,
            (HeaderList{{"location", "http://example.test/oops"}, {"content-type", "text/html"}}));

  // A target that is already a whole URL is left as it is. The 200 keeps its own body: a target
  // adds a header and does not turn the response into a redirect page.
  const auto ok = respond(200, {}, std::string("moved"), std::string("http://elsewhere/"), p);
  EXPECT_EQ(ok.headers,
            (HeaderList{{"location", "http://elsewhere/"}, {"content-type", "text/plain"}}));
}

TEST(Respond, EscapesControlBytesOfTheRedirectTarget) {
  // A target built from the decoded request path ("/a%0D%0ASet-Cookie:..." and a
  // directory redirect) must not split the response head.
  const Presentation p = presentation();
  // CR, LF, tab and DEL become %0D, %0A, %09 and %7F, while the space and the colon stay. With the
  // line break escaped, "Set-Cookie: x=1" remains part of the location value instead of starting a
  // header of its own.
  const auto r = respond(301, {}, std::nullopt, std::string("/a\r\nSet-Cookie: x=1\t\x7F/"), p);
  // front() needs an entry to refer to, so an empty list has to end the test here. No headers were
  // added, which puts the location first.
  ASSERT_FALSE(r.headers.empty());
  EXPECT_EQ(r.headers.front(),
            (Header{"location", "http://example.test/a%0D%0ASet-Cookie: x=1%09%7F/"}));
}

TEST(Absolute, FollowsTheRedirectPolicy) {
  struct Case {
    std::string_view target;
    std::string_view scheme;
    // Zero counts as no port to show, just like the scheme's own default.
    std::uint16_t port;
    ir::RedirectPolicy policy;
    std::string_view server_name;
    std::string_view want;
  };
  // The defaults make targets absolute, show the port and use the request's host rather than the
  // server name; each of the other three policies changes one switch.
  const ir::RedirectPolicy on{};
  const ir::RedirectPolicy relative{.absolute_redirect = false};
  const ir::RedirectPolicy no_port{.port_in_redirect = false};
  const ir::RedirectPolicy by_name{.server_name_in_redirect = true};
  // The port is left out when it is the default of the scheme: 80 for http, 443 for https. A
  // mismatch shows it, so http on 443 gives ":443", and "HTTPS" has no default because the scheme
  // is compared exactly. With by_name an empty server name falls back to the host, as the result
  // would otherwise have no host at all.
  const Case cases[] = {
      {"/next", "http", 8080, on, "", "http://example.test:8080/next"},
      {"/next", "http", 80, on, "", "http://example.test/next"},
      {"/next", "http", 0, on, "", "http://example.test/next"},
      {"/next", "http", 443, on, "", "http://example.test:443/next"},
      {"/next", "https", 443, on, "", "https://example.test/next"},
      {"/next", "https", 80, on, "", "https://example.test:80/next"},
      {"/next", "HTTPS", 443, on, "", "HTTPS://example.test:443/next"},  // exact "https" only
      {"/next", "http", 8080, no_port, "", "http://example.test/next"},
      {"/next", "http", 8080, relative, "", "/next"},
      {"/next", "http", 80, by_name, "www.test", "http://www.test/next"},
      {"/next", "http", 80, by_name, "", "http://example.test/next"},
      {"/next", "http", 80, on, "www.test", "http://example.test/next"},
      // Anything not beginning with "/" is passed through.
      {"https://other.test/x", "http", 8080, on, "", "https://other.test/x"},
      {"next", "http", 8080, on, "", "next"},
      {"", "http", 8080, on, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.target << " " << c.scheme << " " << c.port);
    Presentation p = presentation();
    p.scheme = c.scheme;
    p.port = c.port;
    p.redirect = c.policy;
    p.server_name = c.server_name;
    EXPECT_EQ(absolute(c.target, p), c.want);
  }
}

TEST(AddedHeaders, KeepStatusesAndProtocolNames) {
  // The whole range is swept so that a status added or lost by mistake shows up. 401 is not
  // listed, which is why WWW-Authenticate has to count as a protocol header to reach the client.
  for (std::uint32_t s = 0; s < 1000; ++s) {
    const bool listed = s == 200 || s == 201 || s == 204 || s == 206 || s == 301 || s == 302 ||
                        s == 303 || s == 304 || s == 307 || s == 308 || s == 416;
    EXPECT_EQ(keep_added_headers(static_cast<std::uint16_t>(s)), listed) << s;
  }
  for (const std::string_view name : {"etag", "VARY", "Allow", "location", "Retry-After",
                                      "content-type", "WWW-Authenticate", "Content-Encoding"}) {
    EXPECT_TRUE(is_protocol_header(name)) << name;
  }
  // Near misses: "etags" and "allowx" extend a real name, "x-ag" has the length and ending of
  // etag, and "www-authenticatx" differs from its model in the last letter only. Comparing just a
  // prefix, a length or a few letters would let one of them in.
  for (const std::string_view name :
       {"", "etags", "x-ag", "allowx", "set-cookie", "cache-control", "content-length",
        "www-authenticatx", "content-language", "expires", "last-modified"}) {
    EXPECT_FALSE(is_protocol_header(name)) << name;
  }
  // Default pages begin at 300, with 304 as a gap, since a Not Modified response carries no body.
  EXPECT_FALSE(has_default_body(299));
  EXPECT_TRUE(has_default_body(300));
  EXPECT_FALSE(has_default_body(304));
  EXPECT_TRUE(has_default_body(305));
}

TEST(RewriteProxyRedirects, RewritesLocationAndRefreshByTheFirstMatchingRule) {
  // Order decides, not length: for the path /app/x the first rule gives "/app/x", while the second
  // would give "/longer/x". The third rule shows that a prefix need not be a URL.
  const ir::RedirectRules rules = {
      {"http://backend:8080/", "/"}, {"http://backend:8080/app/", "/longer/"}, {"A", "B"}};
  Presentation p = presentation();
  p.port = 8443;
  p.scheme = "https";
  // Only location and refresh are looked at, in any case, so x-location keeps "Atail". A rewritten
  // location that starts with "/" is then made absolute from p, with https and port 8443; a
  // rewritten refresh stays as the rule left it.
  HeaderList headers = {
      {"Location", "http://backend:8080/app/x"},  // first rule wins over the longer one
      {"LOCATION", "http://other/"},              // no rule: unchanged, not made absolute
      {"location", "/relative"},                  // no rule: stays relative
      {"Refresh", "5; URL=Atail"},                // url parameter rewritten, not absolute
      {"refresh", "5; url=http://backend:8080/a"},
      {"refresh", "5"},  // no url parameter
      {"x-location", "Atail"},
  };
  // Works in place: the order of entries and the spelling of their names are kept.
  rewrite_proxy_redirects(headers, rules, p);
  const HeaderList want = {
      {"Location", "https://example.test:8443/app/x"},
      {"LOCATION", "http://other/"},
      {"location", "/relative"},
      {"Refresh", "5; URL=Btail"},
      {"refresh", "5; url=/a"},
      {"refresh", "5"},
      {"x-location", "Atail"},
  };
  EXPECT_EQ(headers, want);

  // Without rules nothing changes, not even relative locations.
  HeaderList untouched = {{"location", "/x"}};
  rewrite_proxy_redirects(untouched, {}, p);
  EXPECT_EQ(untouched, (HeaderList{{"location", "/x"}}));
}

TEST(RewriteProxyRedirects, PrefixAndUrlParameterHelpers) {
  // An empty prefix matches any value and so acts as a catch-all; it has to come last, because the
  // first match wins.
  const ir::RedirectRules rules = {{"http://a/", "/"}, {"", "/all"}};
  EXPECT_EQ(rewrite_prefix("http://a/x", rules), "/x");
  EXPECT_EQ(rewrite_prefix("HTTP://a/x", rules), "/allHTTP://a/x");  // case-sensitive
  // No match is nullopt rather than the unchanged text, so a caller can tell a rewritten value
  // from one to leave alone.
  EXPECT_EQ(rewrite_prefix("x", ir::RedirectRules{{"http://a/", "/"}}), std::nullopt);

  // The result is the index just past the equals sign: in "0;url=/x" that sign is at 5, so 6. For
  // "url=" the result 4 equals the length, meaning an empty value.
  EXPECT_EQ(find_url_param("0;url=/x"), 6u);
  EXPECT_EQ(find_url_param("0; UrL=/x"), 7u);
  EXPECT_EQ(find_url_param("url="), 4u);
  EXPECT_EQ(find_url_param("url"), std::nullopt);
  EXPECT_EQ(find_url_param("0; uri=/x"), std::nullopt);
}

TEST(ContentType, LocationTypesBeforeTheBuiltInTable) {
  // gif is in the built-in table too and shows that these entries win; css is only here; html and
  // jpg are only built in and show the fallback.
  const ir::TypeTable types = {{"css", "text/css"}, {"gif", "image/x-custom"}, {"", "text/empty"}};
  struct Case {
    std::string_view path;
    std::optional<std::string_view> with_types;
    std::optional<std::string_view> builtin;
  };
  // The extension is lower-cased and taken after the last dot of the last path segment:
  // "/img/logo.gif.tmp" is looked up as tmp, and the dot in "/dir.d/file" does not count.
  const Case cases[] = {
      {"/img/Logo.GIF", "image/x-custom", "image/gif"},
      {"/a.html", "text/html", "text/html"},
      {"/a.HTML", "text/html", "text/html"},
      {"/a.jpg", "image/jpeg", "image/jpeg"},
      {"/a.jpeg", std::nullopt, std::nullopt},
      {"/s.CSS", "text/css", std::nullopt},
      {"/img/logo.gif.tmp", std::nullopt, std::nullopt},
      {"/dir.d/file", std::nullopt, std::nullopt},
      {"/noext", std::nullopt, std::nullopt},
      {"/dot.", "text/empty", std::nullopt},  // an empty extension matches only an empty key
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(content_type_for(c.path, types), c.with_types);
    // With an empty table the lookup must come down to the same answer as builtin_type().
    EXPECT_EQ(content_type_for(c.path, {}), c.builtin);
    EXPECT_EQ(builtin_type(c.path), c.builtin);
  }
  EXPECT_EQ(extension_of("/A.Tar.GZ"), "gz");
  // A trailing dot gives an empty extension, which is not the same as having none: only the former
  // can match an empty key in a type table.
  EXPECT_EQ(extension_of("/a."), "");
  EXPECT_EQ(extension_of("/a.b/c"), std::nullopt);
}

TEST(Header, FindsNamesInAnyCase) {
  const HeaderList list = {{"X-One", "1"}, {"content-type", "t"}};
  EXPECT_TRUE(header(list, "x-one"));
  EXPECT_TRUE(header(list, "Content-Type"));
  // A name that is merely a prefix of an entry must not match.
  EXPECT_FALSE(header(list, "x-on"));
  EXPECT_FALSE(header({}, "x-one"));
}

}  // namespace
}  // namespace kiv::engine::response
