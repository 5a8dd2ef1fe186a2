// The http context as the configuration test of the built daemon sees it: servers, names and
// listen addresses that load, and the malformed ones refused all at once with their places.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/kivd_test.hpp"

namespace kiv::e2e {
namespace {

// Checks how the daemon reads configuration files: a test writes one to its temporary directory,
// runs `kivd -t` on it and looks at the exit status and standard error. `test_passes` and
// `test_fails` do the run, check the status and hand standard error back; the tests compare that
// text whole, so wording, order and places all count. Loading tests pack many accepted forms into
// one file, and refusing tests pack many faults into one, since the daemon goes on after a fault
// and lists them together. The last test calls `run_kivd` directly, for a refusal that comes after
// reading.
class HttpConfigTest : public KivdTest {
 protected:
  // Runs `kivd -t` with `options` on `conf`, which must pass; returns what it printed on
  // standard error.
  std::string test_passes(const std::string& conf, const std::vector<std::string>& options = {}) {
    // The options go between `-t` and `-c`: with {"-q"} the command is `kivd -t -q -c conf`. With
    // the default empty list the first insert adds nothing, and it is `kivd -t -c conf`.
    std::vector<std::string> args = {"-t"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"-c", conf});
    const RunResult r = run_kivd(args);
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a string. A wrong status is recorded with the daemon's own complaint
    // beside it, and the caller's comparison still runs.
    EXPECT_TRUE(r.status.exited_with(0)) << r.status.describe() << "\n" << r.err;
    return r.err;
  }

  // Runs `kivd -t` on `conf`, which must be refused with nothing on standard output; returns
  // what it printed on standard error.
  std::string test_fails(const std::string& conf) {
    const RunResult r = run_kivd({"-t", "-c", conf});
    // The status must be exactly 1, so a daemon that died by a signal or left with another code
    // does not pass for one that refused the file.
    EXPECT_TRUE(r.status.exited_with(1)) << r.status.describe();
    EXPECT_EQ(r.out, "");
    return r.err;
  }
};

// The names cover exact ones, wildcards at either end, a leading dot, a bare `_` and regexes with
// `~` and `~*`. The addresses range from a port alone to an address without a port, in IPv4 and
// IPv6. A server without `listen` and one with an empty block must load too, so neither directive
// is required, and two servers may listen on port 8080.
TEST_F(HttpConfigTest, ServersWithEveryFormOfNameAndAddressLoad) {
  // The text is unescaped by C++ before the daemon sees it: `\\.` reaches the file as `\.` and
  // `\"` as a plain quote. The first regex name therefore stands in the file within double quotes,
  // the second without.
  const std::string conf =
      temp_dir().write("kiv.conf",
                       "events { worker_connections 1024; }\n"
                       "http {\n"
                       "  sendfile on;\n"
                       "  error_log logs/http.log warn;\n"
                       "  server {\n"
                       "    listen 8080 default_server;\n"
                       "    listen 127.0.0.1:8081 backlog=128 reuseport;\n"
                       "    listen [::1]:8082 ipv6only=on;\n"
                       "    listen [::];\n"
                       "    listen 10.0.0.1;\n"
                       "    server_name example.com *.example.com api.example.* .example.org _;\n"
                       "    server_name \"~^(?<sub>.+)\\.test$\" ~*^WWW\\. Example.NET;\n"
                       "  }\n"
                       "  server { listen 8080; server_name other.example; }\n"
                       "  server { server_name fallback.example; }\n"
                       "  server { }\n"
                       "}\n");
  // Compared as a whole, not searched for a phrase: a warning printed beside the success lines
  // would fail the test as well.
  EXPECT_EQ(test_passes(conf), test_success_lines(conf));
}

// One file holds a fault for each part of `listen` (port, address, flag, flag value, missing
// argument), a bad `server_name` and a server without a block. The daemon must not stop at the
// first of them, or the rest of the expected list would be missing.
TEST_F(HttpConfigTest, MalformedListenAndNamesAreReportedTogetherWithTheirPlaces) {
  const std::string conf = temp_dir().write("kiv.conf",
                                            "http {\n"
                                            "  server {\n"
                                            "    listen 0;\n"
                                            "    listen 127.0.0.1:x;\n"
                                            "    listen localhost:80;\n"
                                            "    listen [::1;\n"
                                            "    listen unix:/run/kiv.sock;\n"
                                            "    listen 80 deferred;\n"
                                            "    listen 80 backlog=abc;\n"
                                            "    listen 80 ipv6only=yes;\n"
                                            "    listen;\n"
                                            "    server_name ok.example * '';\n"
                                            "  }\n"
                                            "  server;\n"
                                            "  server { listen 70000; location / { } }\n"
                                            "  no_such_directive on;\n"
                                            "}\n");
  EXPECT_EQ(test_fails(conf),
            conf + ": configuration failed:\n" +                                               //
                conf + ":16:3: no_such_directive: no_such_directive is not supported; see " +  //
                "docs/design/02-config-facade.md\n" +                                          //
                conf + ":3:5: listen: invalid value `0` for port\n" +                          //
                conf + ":4:5: listen: invalid value `127.0.0.1:x` for port\n" +                //
                conf + ":5:5: listen: invalid value `localhost:80` for address\n" +            //
                conf + ":6:5: listen: invalid value `[::1` for address\n" +                    //
                conf + ":7:5: listen: unix sockets not supported\n" +                          //
                conf + ":8:5: listen: unknown flag `deferred`\n" +                             //
                conf + ":9:5: listen: invalid value `abc` for backlog\n" +                     //
                conf + ":10:5: listen: invalid value `yes` for ipv6only\n" +                   //
                conf + ":11:5: listen: expected at least 1 arguments, got 0\n" +               //
                conf + ":12:5: server_name: invalid value `*` for server_name\n" +             //
                conf + ":12:5: server_name: invalid value `` for server_name\n" +              //
                conf + ":14:3: server: server requires a block\n" +                            //
                conf + ":15:12: listen: invalid value `70000` for port\n");
}

// The test of a configuration reads no certificate or key: their files are read when the
// daemon loads the configuration to serve it. So these paths need not exist.
TEST_F(HttpConfigTest, TlsListenersLoadWithoutReadingTheirFiles) {
  // The servers on 8443 named b.example and on [::1]:9443 name no certificate and load because the
  // http block has a pair. The plain server on 8080 lies under the same pair and loads too,
  // whereas a pair written in a plain server itself is refused in the next test. The cipher list
  // ends in a colon on purpose of form: the empty last item is accepted as long as suites are
  // named.
  std::string text =
      "http {\n"
      "  ssl_protocols TLSv1.2 TLSv1.3;\n"
      "  ssl_ciphers ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:;\n"
      "  ssl_session_cache shared:SSL:10m;\n"
      "  ssl_session_timeout 1h;\n"
      "  ssl_session_tickets off;\n"
      "  ssl_prefer_server_ciphers on;\n"
      "  ssl_stapling on;\n"
      "  ssl_certificate MISSING/default.pem;\n"
      "  ssl_certificate_key MISSING/default.key;\n"
      "  server {\n"
      "    listen 8443 ssl http2 default_server;\n"
      "    server_name a.example;\n"
      "    ssl_certificate MISSING/a.pem;\n"
      "    ssl_certificate_key MISSING/a.key;\n"
      "  }\n"
      "  server { listen 8443 ssl; server_name b.example; }\n"
      "  server { listen [::1]:9443 ssl; ssl_verify_client off; }\n"
      "  server { listen 8080; server_name plain.example; }\n"
      "}\n";
  const std::string missing = temp_dir().path() + "/missing";
  // Each turn searches from the front again. The loop ends because the text put in has `missing`
  // in lower case, which the search does not match; a temporary path that itself contained
  // `MISSING` would keep it going. The 7 is the length of `MISSING`, and four places are replaced.
  for (auto at = text.find("MISSING"); at != std::string::npos; at = text.find("MISSING")) {
    text.replace(at, 7, missing);
  }
  const std::string conf = temp_dir().write("kiv.conf", text);
  EXPECT_EQ(test_passes(conf), test_success_lines(conf));
}

// Two sorts of fault are mixed here: values that are wrong by themselves, such as a session
// time-out of 0, and combinations that show only when a whole server, or two servers side by side,
// are looked at.
TEST_F(HttpConfigTest, FaultyTlsDirectivesAreRefusedWithTheirPlaces) {
  // The first server listens with `ssl` but has no certificate, in its own block or in the http
  // block. The second has a certificate but only a plain listener. The third and fourth share port
  // 8443, where the third takes `ssl_protocols` from the http block and the fourth sets its own,
  // so the two disagree about one listener.
  const std::string conf = temp_dir().write("kiv.conf",
                                            "http {\n"
                                            "  ssl_protocols TLSv1.1 TLSv1.2;\n"
                                            "  ssl_ciphers :;\n"
                                            "  server {\n"
                                            "    listen 443 ssl;\n"
                                            "    ssl_session_cache shared:SSL;\n"
                                            "    ssl_session_timeout 0;\n"
                                            "    ssl_verify_client optional;\n"
                                            "    ssl_session_tickets;\n"
                                            "  }\n"
                                            "  server {\n"
                                            "    listen 8080;\n"
                                            "    ssl_certificate b.pem;\n"
                                            "    ssl_certificate_key b.key;\n"
                                            "  }\n"
                                            "  server {\n"
                                            "    listen 8443 ssl;\n"
                                            "    ssl_certificate c.pem;\n"
                                            "    ssl_certificate_key c.key;\n"
                                            "  }\n"
                                            "  server {\n"
                                            "    listen 8443 ssl;\n"
                                            "    ssl_protocols TLSv1.3;\n"
                                            "    ssl_certificate d.pem;\n"
                                            "    ssl_certificate_key d.key;\n"
                                            "  }\n"
                                            "}\n");
  EXPECT_EQ(test_fails(conf),
            conf + ": configuration failed:\n" +  //
                conf + ":2:3: ssl_protocols: TLSv1.1 is not supported; kiv serves TLSv1.2 and " +
                "TLSv1.3\n" +                                                      //
                conf + ":3:3: ssl_ciphers: ssl_ciphers names no cipher suite\n" +  //
                conf + ":6:5: ssl_session_cache: ssl_session_cache shared:SSL is not a " +
                "supported form (expected off, none, builtin[:size], or shared:name:size)\n" +  //
                conf + ":7:5: ssl_session_timeout: ssl_session_timeout 0 is not a positive time " +
                "(expected e.g. 300, 5m, 1h)\n" +  //
                conf +
                ":8:5: ssl_verify_client: ssl_verify_client optional is not supported\n" +  //
                conf + ":9:5: ssl_session_tickets: expected 1 arguments, got 0\n" +         //
                // Found once each server is finished, and reported without a place.
                "listen: `listen ... ssl` without ssl_certificate\n" +  //
                "ssl_certificate: a certificate is configured but no `listen ... ssl`\n" + conf +
                ":22:5: listen: this server's ssl_protocols differs from the one TLS " +
                "listener 0.0.0.0:8443 took from an earlier server; the servers of one listener " +
                "share its TLS settings, so give them the same value (or set it once in the http " +
                "block)\n");
}

// Several directives stand in both blocks with different values, among them `expires`,
// `add_header`, `proxy_cache`, `error_page` and `keepalive_timeout`. A server may thus repeat what
// the http block has set without being refused for a duplicate.
TEST_F(HttpConfigTest, DirectivesOfEveryLevelLoadInTheHttpAndServerBlocks) {
  const std::string conf =
      temp_dir().write("kiv.conf",
                       "http {\n"
                       "  keepalive_timeout 65 60;\n"
                       "  keepalive_requests +100;\n"
                       "  send_timeout 30s;\n"
                       "  client_header_timeout 10s;\n"
                       "  client_body_timeout 1m;\n"
                       "  kiv_file_io_timeout 5;\n"
                       "  kiv_file_io_concurrency 64;\n"
                       "  resolver 127.0.0.1 [::1]:5353 valid=30s ipv6=off;\n"
                       "  resolver_timeout 5s;\n"
                       "  proxy_cache one;\n"
                       "  proxy_cache_path /var/cache/kiv keys_zone=one:10m;\n"
                       "  proxy_cache_key $scheme$host$request_uri;\n"
                       "  proxy_cache_valid 200 302 10m;\n"
                       "  proxy_cache_valid any 1m;\n"
                       "  proxy_cache_methods GET HEAD;\n"
                       "  proxy_cache_use_stale error timeout updating http_503;\n"
                       "  proxy_cache_lock on;\n"
                       "  proxy_cache_lock_timeout 2s;\n"
                       "  add_header X-Frame-Options DENY always;\n"
                       "  expires 1h;\n"
                       "  error_page 500 502 503 504 /50x.html;\n"
                       "  sendfile on;\n"
                       "  tcp_nopush on;\n"
                       "  server {\n"
                       "    listen 8080;\n"
                       "    add_header Cache-Control no-store;\n"
                       "    expires epoch;\n"
                       "    error_page 404 =200 /empty.gif;\n"
                       "    error_page 403 @denied;\n"
                       "    error_page 410 https://$host/gone;\n"
                       "    proxy_cache off;\n"
                       "    keepalive_timeout 15;\n"
                       "    error_log logs/server.log info;\n"
                       "  }\n"
                       "}\n");
  // With `-q` a passing test is silent, so the empty string is the whole expected output and a
  // single warning about one of these directives would fail the comparison.
  EXPECT_EQ(test_passes(conf, {"-q"}), "");
}

TEST_F(HttpConfigTest, FaultyDirectivesOfEveryLevelAreRefusedWithTheirPlaces) {
  // The http block's own settings are walked before its servers, so their errors come first.
  const std::string conf = temp_dir().write("kiv.conf",
                                            "http {\n"
                                            "  server {\n"
                                            "    error_page 200 /x;\n"
                                            "    error_page 404 =1000 /x;\n"
                                            "    add_header X-Frame-Options: DENY;\n"
                                            "    expires 1d;\n"
                                            "    ssl_foo on;\n"
                                            "  }\n"
                                            "  keepalive_requests -1;\n"
                                            "  keepalive_timeout;\n"
                                            "  kiv_file_io_concurrency;\n"
                                            "  proxy_cache_use_stale error foo;\n"
                                            "  proxy_cache_valid 404 abc;\n"
                                            "  add_header X v Always;\n"
                                            "  sendfile on\n"
                                            "  server { listen 8081; }\n"
                                            "  no_such_directive;\n"
                                            "}\n");
  // The common tail of the messages for an unsupported directive. The name comes twice in such a
  // line, once as the directive at that place and once as the start of the message itself.
  const std::string unknown = " is not supported; see docs/design/02-config-facade.md\n";
  EXPECT_EQ(test_fails(conf),
            conf + ": configuration failed:\n" +                                                  //
                conf + ":9:3: keepalive_requests: invalid value `-1` for keepalive_requests\n" +  //
                conf + ":10:3: keepalive_timeout: invalid value `` for keepalive_timeout\n" +     //
                conf + ":11:3: kiv_file_io_concurrency: expected 1 arguments, got 0\n" +          //
                conf + ":12:3: proxy_cache_use_stale: unknown flag `foo`\n" +                     //
                conf + ":13:3: proxy_cache_valid: invalid value `abc` for duration\n" +           //
                conf + ":14:3: add_header: unknown flag `Always`\n" +                             //
                conf + ":15:3: sendfile: sendfile does not take a block\n" +                      //
                conf + ":17:3: no_such_directive: no_such_directive" + unknown +                  //
                conf + ":3:5: error_page: invalid value `200` for status code\n" +                //
                conf + ":4:5: error_page: invalid value `=1000` for status code\n" +              //
                conf + ":5:5: add_header: invalid value `X-Frame-Options:` for header name\n" +   //
                conf + ":6:5: expires: invalid value `1d` for expires\n" +                        //
                conf + ":7:5: ssl_foo: ssl_foo" + unknown);
}

// The kinds are exact (`=`), plain prefix, `^~`, regex with `~` and `~*`, and named (`@`).
// `location = /` stands in both servers, which is no clash because each server has locations of
// its own.
TEST_F(HttpConfigTest, LocationsOfEveryKindLoadWithTheirDirectives) {
  // Named locations are used before they appear: `@app` in `try_files` and `@missing` in
  // `error_page` are both defined further down. The /api/ location has two `limit_req` lines with
  // different zones, so the directive may be repeated, and the zones cover both units of rate,
  // `r/s` and `r/m`.
  const std::string conf = temp_dir().write("kiv.conf",
                                            "http {\n"
                                            "  limit_req_zone $binary_remote_addr zone=api:10m "
                                            "rate=10r/s;\n"
                                            "  limit_req_zone $uri zone=perip:1m rate=30r/m;\n"
                                            "  server {\n"
                                            "    listen 8080;\n"
                                            "    error_page 404 @missing;\n"
                                            "    location = / { add_header X-Root yes; }\n"
                                            "    location / { try_files $uri $uri/ @app; }\n"
                                            "    location ^~ /static/ { expires max; }\n"
                                            "    location ~ \\.php$ { try_files $uri =404; }\n"
                                            "    location ~* \\.(png|jpe?g)$ { expires 12h; }\n"
                                            "    location /api/ {\n"
                                            "      limit_req zone=api burst=20 nodelay;\n"
                                            "      limit_req zone=perip;\n"
                                            "      mirror /mirror;\n"
                                            "      mirror_request_body off;\n"
                                            "      proxy_cache_valid 200 1m;\n"
                                            "      keepalive_timeout 10;\n"
                                            "    }\n"
                                            "    location /mirror { internal; }\n"
                                            "    location @app { error_log logs/app.log; }\n"
                                            "    location @missing { internal; }\n"
                                            "  }\n"
                                            "  server { listen 8081; location = / { } }\n"
                                            "}\n");
  EXPECT_EQ(test_passes(conf, {"-q"}), "");
}

// Faults in the head of a location (its modifier, regex or number of arguments) stand beside
// faults in the body of one. The two differ in what follows: a location with a faulty head is
// reported once and its body is passed over.
TEST_F(HttpConfigTest, FaultyLocationsAreRefusedWithTheirPlaces) {
  // Each server's own directives are walked before its locations, so their errors come first.
  const std::string conf = temp_dir().write("kiv.conf",
                                            "http {\n"
                                            "  server {\n"
                                            "    location /a {\n"
                                            "      location /b { try_files x; }\n"
                                            "      try_files $uri =99;\n"
                                            "      try_files $uri;\n"
                                            "      limit_req burst=5;\n"
                                            "      limit_req zone=one delay=2;\n"
                                            "      mirror_request_body maybe;\n"
                                            "      ssl_protocols TLSv1.3;\n"
                                            "    }\n"
                                            "    location =~ /c { no_such_directive; }\n"
                                            "    location ~ ( { }\n"
                                            "    location;\n"
                                            "    location = /d /e { }\n"
                                            "    keepalive_timeout x;\n"
                                            "  }\n"
                                            "}\n");
  // The directive named here is known, and loads in the http and server blocks elsewhere in these
  // tests. The refusal therefore tells where it belongs instead of calling it unsupported.
  const std::string tls_refusal =
      " is not allowed in a location: TLS is set in the http or server block\n";
  EXPECT_EQ(test_fails(conf),
            conf + ": configuration failed:\n" +                                                  //
                conf + ":16:5: keepalive_timeout: invalid value `x` for keepalive_timeout\n" +    //
                conf + ":4:7: location: nested location is not supported\n" +                     //
                conf + ":5:7: try_files: invalid value `=99` for status code\n" +                 //
                conf + ":6:7: try_files: expected at least 2 arguments, got 1\n" +                //
                conf + ":7:7: limit_req: invalid value `` for zone= is required\n" +              //
                conf + ":8:7: limit_req: limit_req delay= is not supported\n" +                   //
                conf + ":9:7: mirror_request_body: invalid value `maybe` for on/off\n" +          //
                conf + ":10:7: ssl_protocols: ssl_protocols" + tls_refusal +                      //
                conf + ":12:5: location: unknown flag `=~`\n" +                                   //
                conf + ":13:5: location: invalid regex: invalid Pcre regex `(`: PCRE2: error " +  //
                "compiling pattern at offset 1: missing closing parenthesis\n" +                  //
                conf + ":14:5: location: location requires a block\n" +                           //
                conf + ":15:5: location: expected 1 or 2 arguments, got 3\n");
}

// The rewrite directives are placed in a server, in a location and inside `if`, with conditions of
// several forms: a bare variable, equality and inequality, regex matches and the file test `!-e`.
// The counterpart with refused forms is
// FaultyRewriteStaticFileAndCompressionDirectivesAreRefusedWithTheirPlaces, so a form added to one
// usually needs its opposite in the other.
TEST_F(HttpConfigTest, RewriteStaticFileAndCompressionDirectivesLoadWhereTheyAreAllowed) {
  // `$maintenance` has a `set` before the `if` that reads it; a variable that nothing defines is
  // refused in the faulty counterpart. `return` is given in its different shapes: a code alone, a
  // code with a text, a code with a URL, and a URL alone, as in `location = /moved`. The regex
  // `(bot|spider)` has parentheses of its own inside those of the condition, so the condition must
  // end at the last one and not at the first.
  const std::string conf = temp_dir().write(
      "kiv.conf",
      "http {\n"
      "  root /srv/www;\n"
      "  index index.html index.htm;\n"
      "  types { text/html html htm; text/css css; image/png png; }\n"
      "  default_type application/octet-stream;\n"
      "  gzip on;\n"
      "  gzip_types text/css application/json;\n"
      "  gzip_min_length 256;\n"
      "  gzip_comp_level 5;\n"
      "  gzip_proxied expired no-cache no-store private auth;\n"
      "  gzip_vary on;\n"
      "  gzip_disable msie6 \"^curl/\";\n"
      "  gzip_buffers 16 8k;\n"
      "  server_tokens off;\n"
      "  server {\n"
      "    listen 8080;\n"
      "    set $maintenance 0;\n"
      "    if ($maintenance) { return 503 \"down for maintenance\"; }\n"
      "    if ($http_user_agent ~* (bot|spider)) { return 403; }\n"
      "    rewrite ^/old/(.*)$ /new/$1 permanent;\n"
      "    rewrite ^/elsewhere/(.*)$ https://example.com/$1;\n"
      "    return 301 $scheme://www.example.com$request_uri;\n"
      "    absolute_redirect off;\n"
      "    location / {\n"
      "      if (!-e $request_filename) { rewrite ^ /index.php last; }\n"
      "      if ($request_method = POST) { set $post 1; break; }\n"
      "      if ($args != \"\") { set $cached no; }\n"
      "      if ($arg_page !~ ^[0-9]+$) { return 400 \"bad page\"; }\n"
      "      sub_filter_types text/css;\n"
      "      sub_filter '</body>' '<p>$host</p></body>';\n"
      "      sub_filter_once off;\n"
      "      autoindex on;\n"
      "      max_ranges 1;\n"
      "      if_modified_since before;\n"
      "    }\n"
      "    location /files/ { alias /data/files/; port_in_redirect off; gzip off; }\n"
      "    location = /moved { return https://example.com/moved; }\n"
      "    location @fallback { rewrite ^ /x break; }\n"
      "  }\n"
      "}\n");
  EXPECT_EQ(test_passes(conf, {"-q"}), "");
}

// Covers what is declared once and then used by name: log formats, map variables, cache zones and
// rate zones. The access rules and logs that use them, or override them in an inner block, load
// from the same file.
TEST_F(HttpConfigTest, DeclarationsAccessRulesAndLogsLoad) {
  const std::string conf = temp_dir().write(
      "kiv.conf",
      "http {\n"
      "  access_log logs/access.log main buffer=32k flush=5s gzip if=$loggable;\n"
      "  log_format main '$remote_addr - $remote_user [$time_local] \"$request\" '\n"
      "                  '$status $body_bytes_sent \"$http_referer\" $backend';\n"
      "  log_format json escape=json '{\"uri\":\"$uri\",\"status\":$status}';\n"
      "  log_format raw escape=none $request;\n"
      "  log_format plain escape=default $request;\n"
      "  set_real_ip_from 10.0.0.0/8;\n"
      "  set_real_ip_from 2001:db8::/32;\n"
      "  set_real_ip_from all;\n"
      "  real_ip_header X-Forwarded-For;\n"
      "  real_ip_recursive on;\n"
      "  map $http_host $backend {\n"
      "    hostnames;\n"
      "    default app;\n"
      "    example.com main;\n"
      "    .example.org org;\n"
      "    ~^api\\. api;\n"
      "    ~*^(www|static)\\. www;\n"
      "  }\n"
      "  map $status $loggable { ~^[23] 0; default 1; }\n"
      "  proxy_cache_path /var/cache/kiv levels=1:2 keys_zone=pages:10m inactive=1h max_size=1g "
      "use_temp_path=off;\n"
      "  limit_req_zone $binary_remote_addr zone=perip:10m rate=10r/s;\n"
      "  limit_req_zone $server_name zone=perserver:1m rate=600r/m;\n"
      "  proxy_cache pages;\n"
      "  satisfy any;\n"
      "  allow 127.0.0.1;\n"
      "  allow ::1;\n"
      "  allow 192.168.0.0/16;\n"
      "  deny all;\n"
      "  server {\n"
      "    listen 8080;\n"
      "    access_log logs/server.log json;\n"
      "    auth_basic \"Staff of $host\";\n"
      "    auth_basic_user_file conf/htpasswd;\n"
      "    location /open { allow all; auth_basic off; access_log off; }\n"
      "    location /api/ {\n"
      "      limit_req zone=perip burst=20 nodelay;\n"
      "      limit_req zone=perserver;\n"
      "      auth_request /auth;\n"
      "      access_log logs/api.log raw;\n"
      "      access_log logs/api-plain.log plain;\n"
      "      error_log logs/api-error.log notice;\n"
      "    }\n"
      "    location = /auth { internal; auth_request off; proxy_cache off; }\n"
      "  }\n"
      "}\n");
  EXPECT_EQ(test_passes(conf, {"-q"}), "");
}

// Takes directives that load in the tests above and spoils one thing in each: a value out of
// range, a wrong block, a flag in the wrong case, or a block that is missing or not wanted.
TEST_F(HttpConfigTest, FaultyRewriteStaticFileAndCompressionDirectivesAreRefusedWithTheirPlaces) {
  const std::string conf = temp_dir().write("kiv.conf",
                                            "http {\n"
                                            "  gzip_comp_level 10;\n"
                                            "  return 404;\n"
                                            "  server {\n"
                                            "    if ($http_x_debug) {\n"
                                            "      return 403;\n"
                                            "      proxy_pass http://backend;\n"
                                            "    }\n"
                                            "    return HTTP://example.com;\n"
                                            "    location / {\n"
                                            "      if (-z $request_filename) { break; }\n"
                                            "      rewrite ^/(.*)$ /x/$1 Last;\n"
                                            "      set x 1;\n"
                                            "      root /srv { }\n"
                                            "      types;\n"
                                            "      server_tokens build;\n"
                                            "      gzip_proxied sometimes;\n"
                                            "      sub_filter a;\n"
                                            "      if ($undefined) { return 410; }\n"
                                            "    }\n"
                                            "  }\n"
                                            "}\n");
  EXPECT_EQ(
      test_fails(conf),
      conf + ": configuration failed:\n" +                                                    //
          conf + ":2:3: gzip_comp_level: invalid value `10` for gzip_comp_level must be " +   //
          "1-9\n" +                                                                           //
          conf + ":3:3: return: return is not supported; see " +                              //
          "docs/design/02-config-facade.md\n" +                                               //
          conf + ":7:7: proxy_pass: proxy_pass is not supported inside if; only return, " +   //
          "rewrite, set and break may appear there\n" +                                       //
          conf + ":9:5: return: invalid value `HTTP://example.com` for status code\n" +       //
          conf + ":11:7: if: invalid value `-z $request_filename` for operator\n" +           //
          conf + ":12:7: rewrite: unknown flag `Last`\n" +                                    //
          conf + ":13:7: set: invalid value `x` for variable name\n" +                        //
          conf + ":14:7: root: root does not take a block\n" +                                //
          conf + ":15:7: types: types requires a block\n" +                                   //
          conf + ":16:7: server_tokens: server_tokens build is not supported\n" +             //
          conf + ":17:7: gzip_proxied: invalid value `sometimes` for gzip_proxied value\n" +  //
          conf + ":18:7: sub_filter: expected 2 arguments, got 1\n" +                         //
          "unknown \"undefined\" variable\n");
}

// The faults are written in an order that differs from the order of the passes, so a daemon that
// read the declarations as they stand in the file would print another list. Keep them mixed when
// adding a case.
TEST_F(HttpConfigTest, FaultyDeclarationsAreRefusedPassByPassWithTheirPlaces) {
  // Each kind of declaration has its pass, in a fixed order whatever the order in the file:
  // log formats, real-IP settings, maps, cache paths, rate zones; then the block's settings.
  const std::string conf =
      temp_dir().write("kiv.conf",
                       "http {\n"
                       "  allow 10.0.0.0/33;\n"
                       "  limit_req_zone $a zone=one:1g rate=1r/s;\n"
                       "  limit_req_zone $a zone=two:1m rate=10r/h;\n"
                       "  proxy_cache_path /c keys_zone=one;\n"
                       "  proxy_cache_path /c keys_zone=one:1m loader_files=5;\n"
                       "  map $host x { }\n"
                       "  map $host $x {\n"
                       "    a 1;\n"
                       "    default;\n"
                       "  }\n"
                       "  real_ip_recursive yes;\n"
                       "  set_real_ip_from unix:;\n"
                       "  real_ip_header proxy_protocol;\n"
                       "  log_format x escape=html a;\n"
                       "  log_format y escape=json;\n"
                       "  access_log logs/a.log combined;\n"
                       "  access_log logs/a.log if=loggable;\n"
                       "  server {\n"
                       "    deny unix:;\n"
                       "    satisfy ANY;\n"
                       "    auth_request_set $x $y;\n"
                       "    error_log logs/e.log WARN;\n"
                       "    location / { map $a $b { } log_format z a; }\n"
                       "  }\n"
                       "}\n");
  // The tail for directives refused because of where they stand: `map` and `log_format` load in
  // the http block, but inside a location they get the same message as an unknown name.
  const std::string unknown = " is not supported; see docs/design/02-config-facade.md\n";
  EXPECT_EQ(test_fails(conf),
            conf + ": configuration failed:\n" +                                                  //
                conf + ":15:3: log_format: invalid value `html` for escape\n" +                   //
                conf + ":16:3: log_format: expected a format string arguments, got 0\n" +         //
                conf + ":12:3: real_ip_recursive: invalid value `yes` for on/off\n" +             //
                conf + ":13:3: set_real_ip_from: invalid value `unix:` for address\n" +           //
                conf + ":14:3: real_ip_header: real_ip_header proxy_protocol is not " +           //
                "supported\n" +                                                                   //
                conf + ":7:3: map: invalid value `x` for variable name\n" +                       //
                conf + ":10:5: default: expected 1 arguments, got 0\n" +                          //
                conf + ":5:3: proxy_cache_path: invalid value `one` for keys_zone=name:size\n" +  //
                conf + ":6:3: proxy_cache_path: unknown flag `loader_files=5`\n" +                //
                conf + ":3:3: limit_req_zone: invalid value `1g` for zone size\n" +               //
                conf + ":4:3: limit_req_zone: invalid value `10r/h` for rate\n" +                 //
                conf + ":2:3: allow: invalid value `10.0.0.0/33` for address\n" +                 //
                conf + ":17:3: access_log: invalid value `combined` for log format\n" +           //
                conf + ":18:3: access_log: invalid value `loggable` for if= variable\n" +         //
                conf + ":20:5: deny: unix: in allow/deny not supported\n" +                       //
                conf + ":21:5: satisfy: invalid value `ANY` for satisfy\n" +                      //
                conf + ":22:5: auth_request_set: auth_request_set is not supported\n" +           //
                conf + ":23:5: error_log: invalid value `WARN` for error_log level\n" +           //
                conf + ":24:18: map: map" + unknown +                                             //
                conf + ":24:32: log_format: log_format" + unknown +                               //
                // The key of a refused zone still names $a, which nothing defines.
                "unknown \"a\" variable\n");
}

// A zone name with a typo would pass the test and then fail every request it guards: each
// use of a name that nothing declares is refused at its place, naming the zone.
TEST_F(HttpConfigTest, ZonesThatNothingDeclaresAreRefusedByName) {
  // Near misses stand beside names that are right: `page` for `pages` and `per_ip` for `perip`.
  // The last location asks `limit_req` for `pages`, which exists but as a cache zone, so cache
  // zones and rate zones must be looked up separately.
  const std::string conf =
      temp_dir().write("kiv.conf",
                       "http {\n"
                       "  limit_req_zone $binary_remote_addr zone=perip:10m rate=10r/s;\n"
                       "  proxy_cache_path /var/cache/kiv keys_zone=pages:10m;\n"
                       "  proxy_cache page;\n"
                       "  server {\n"
                       "    listen 8080;\n"
                       "    location / { limit_req zone=perip; limit_req zone=per_ip; }\n"
                       "    location /c { proxy_cache pages; limit_req zone=pages; }\n"
                       "  }\n"
                       "}\n");
  // The correct `limit_req zone=perip` at 7:18 is passed over, and the message points to the
  // second one on that line, at 7:40. Likewise `proxy_cache pages` at 8:19 is accepted while the
  // same name is refused for `limit_req` at 8:38.
  EXPECT_EQ(test_fails(conf),
            conf + ": configuration failed:\n" +  //
                conf +
                ":4:3: proxy_cache: zone \"page\" is not declared by any proxy_cache_path\n" +
                conf + ":7:40: limit_req: zone \"per_ip\" is not declared by any limit_req_zone\n" +
                conf + ":8:38: limit_req: zone \"pages\" is not declared by any limit_req_zone\n");
}

// The groups are not used by any `proxy_pass` here, so they must load on their own. The balancing
// methods stand before the servers of their group and `keepalive` after them.
TEST_F(HttpConfigTest, UpstreamGroupsLoadWithEveryServerParameterAndMethod) {
  // A server address may leave out its port, as in `lc`, and may be a host name, as
  // `localhost:9002` in `app`. The first group mixes weighted, backup and down servers, so the
  // parameters are tried in one group and the methods in a group each.
  const std::string conf =
      temp_dir().write("kiv.conf",
                       "http {\n"
                       "  upstream app {\n"
                       "    server 127.0.0.1:9000 weight=5 max_fails=3 fail_timeout=30s;\n"
                       "    server [::1]:9001 backup;\n"
                       "    server localhost:9002 down;\n"
                       "    keepalive 16;\n"
                       "  }\n"
                       "  upstream lc { least_conn; server 127.0.0.1; }\n"
                       "  upstream ih { ip_hash; server 127.0.0.1:81; }\n"
                       "  upstream rnd { random two; server 127.0.0.1:82; }\n"
                       "  upstream h { hash $request_uri; server 127.0.0.1:83; }\n"
                       "  server { listen 8080; }\n"
                       "}\n");
  EXPECT_EQ(test_passes(conf, {"-q"}), "");
}

// Unlike the certificate files of a TLS listener, the host names of upstream servers are looked up
// during the configuration test. The name under `.invalid`, a top-level domain reserved so that it
// does not exist, makes that lookup fail without depending on a real host.
TEST_F(HttpConfigTest, FaultyUpstreamBlocksAreRefusedWithTheirPlaces) {
  const std::string conf =
      temp_dir().write("kiv.conf",
                       "http {\n"
                       "  upstream a { server 127.0.0.1 weight=x; }\n"
                       "  upstream b { server backend.invalid; }\n"
                       "  upstream c { server 127.0.0.1:0; }\n"
                       "  upstream d { }\n"
                       "  upstream h { hash $request_uri consistent; server 127.0.0.1:83; }\n"
                       "}\n");
  // Port 0 is reported with the words for an unknown host, and the whole address is quoted. The
  // empty group has no inner directive to point at, so its message carries the place of the block,
  // 5:3, where the others have column 16. `hash` itself loads in the test above; the word
  // `consistent` is what gets it refused.
  EXPECT_EQ(test_fails(conf),
            conf + ": configuration failed:\n" +                                            //
                conf + ":2:16: server: invalid value `weight=x` for weight\n" +             //
                conf + ":3:16: server: host not found in upstream \"backend.invalid\"\n" +  //
                conf + ":4:16: server: host not found in upstream \"127.0.0.1:0\"\n" +      //
                conf + ":5:3: upstream: upstream requires at least one server\n" +          //
                conf + ":6:16: hash: hash ... consistent (ketama) is not supported\n");
}

// The targets are an upstream group, a literal IPv4 or IPv6 address, a host name, a URL with
// variables and, for FastCGI, also a unix socket. `listen` refuses unix sockets, so the two must
// not be made to share one check of addresses.
TEST_F(HttpConfigTest, ProxiedAndFastCgiLocationsOfEveryTargetFormLoad) {
  // The proxy settings at the top stand in the http block, and single locations add their own.
  // `fastcgi_split_path_info` has its two capture groups, one for the script and one for the path:
  // /a.php/b would split into /a.php and /b. The location /old/ has two `proxy_redirect` lines,
  // the second with an empty replacement; several of them may stand together as long as none is
  // `off`. The last server has its `proxy_pass` directly in the server block.
  const std::string conf = temp_dir().write(
      "kiv.conf",
      "http {\n"
      "  upstream app { server 127.0.0.1:9000; keepalive 8; }\n"
      "  upstream php { server 127.0.0.1:9001; server [::1]:9001 backup; }\n"
      "  proxy_http_version 1.1;\n"
      "  proxy_set_header Host $host;\n"
      "  proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
      "  proxy_connect_timeout 500ms;\n"
      "  proxy_read_timeout 90s;\n"
      "  proxy_send_timeout 1m;\n"
      "  proxy_next_upstream error timeout http_502 http_504;\n"
      "  proxy_next_upstream_tries 3;\n"
      "  proxy_next_upstream_timeout 10s;\n"
      "  client_max_body_size 10m;\n"
      "  fastcgi_param GATEWAY_INTERFACE CGI/1.1;\n"
      "  server {\n"
      "    listen 8080;\n"
      "    resolver 127.0.0.1 valid=30s;\n"
      "    location /app/ { proxy_pass http://app/; proxy_redirect default; }\n"
      "    location /v4/ { proxy_pass http://127.0.0.1:8081; proxy_pass_request_body off; }\n"
      "    location /v6/ { proxy_pass http://[::1]:8082/v6/; proxy_hide_header X-Powered-By; }\n"
      "    location /name/ { proxy_pass http://localhost:8083; proxy_pass_header Server; }\n"
      "    location /tls/ {\n"
      "      proxy_pass https://127.0.0.1:8443/;\n"
      "      proxy_ssl_verify on;\n"
      "      proxy_ssl_server_name on;\n"
      "      proxy_ssl_name backend.internal;\n"
      "      proxy_ssl_trusted_certificate /etc/kiv/ca.pem;\n"
      "      proxy_ssl_verify_depth 2;\n"
      "      proxy_ssl_certificate /etc/kiv/client.pem;\n"
      "      proxy_ssl_certificate_key /etc/kiv/client.key;\n"
      "      proxy_ssl_protocols TLSv1.2 TLSv1.3;\n"
      "      proxy_ssl_ciphers HIGH:!aNULL;\n"
      "      proxy_ssl_session_reuse on;\n"
      "    }\n"
      "    location /dyn/ { proxy_pass http://$arg_backend:8080$request_uri; }\n"
      "    location /old/ {\n"
      "      proxy_pass http://127.0.0.1:8081/new/;\n"
      "      proxy_redirect http://127.0.0.1:8081/new/ /old/;\n"
      "      proxy_redirect http://other/ '';\n"
      "      proxy_intercept_errors on;\n"
      "      proxy_ignore_headers X-Accel-Expires Expires;\n"
      "    }\n"
      "    location ~ \\.php$ {\n"
      "      fastcgi_pass php;\n"
      "      fastcgi_index index.php;\n"
      "      fastcgi_split_path_info ^(.+\\.php)(/.+)$;\n"
      "      fastcgi_param SCRIPT_FILENAME $document_root$fastcgi_script_name;\n"
      "      fastcgi_param HTTPS $https if_not_empty;\n"
      "      fastcgi_read_timeout 5m;\n"
      "      fastcgi_hide_header X-Powered-By;\n"
      "      fastcgi_pass_header X-Accel-Redirect;\n"
      "      fastcgi_pass_request_headers on;\n"
      "      fastcgi_keep_conn on;\n"
      "    }\n"
      "    location /sock/ { fastcgi_pass unix:/run/php/php-fpm.sock; }\n"
      "    location /fcgi/ { fastcgi_pass 127.0.0.1:9002; fastcgi_pass_request_body off; }\n"
      "  }\n"
      "  server { listen 8081; proxy_pass http://127.0.0.1:8081; }\n"
      "}\n");
  EXPECT_EQ(test_passes(conf, {"-q"}), "");
}

TEST_F(HttpConfigTest, FaultyProxyAndFastCgiDirectivesAreRefusedWithTheirPlaces) {
  // A location's target is read once its block is: its errors follow the block's own.
  const std::string conf =
      temp_dir().write("kiv.conf",
                       "http {\n"
                       "  upstream app { server 127.0.0.1:9000; }\n"
                       "  server {\n"
                       "    location /a/ {\n"
                       "      proxy_pass ftp://x;\n"
                       "      proxy_http_version 2;\n"
                       "      proxy_read_timeout 1d;\n"
                       "      proxy_next_upstream error http_501;\n"
                       "      proxy_redirect ~^http://a/ /;\n"
                       "      client_max_body_size 10mb;\n"
                       "      proxy_ssl_protocols TLSv1.1;\n"
                       "      proxy_ssl_foo on;\n"
                       "    }\n"
                       "    location /b/ { proxy_pass http://backend.invalid; }\n"
                       "    location /c/ { proxy_pass http://127.0.0.1:8080; fastcgi_pass app; }\n"
                       "    location ~ \\.php$ {\n"
                       "      fastcgi_pass $php;\n"
                       "      fastcgi_param HTTPS $https if_empty;\n"
                       "      fastcgi_index /index.php;\n"
                       "      fastcgi_split_path_info ^(?:.+\\.php)(/.+)$;\n"
                       "      fastcgi_pass_request_body;\n"
                       "    }\n"
                       "    location /d/ { proxy_redirect default; proxy_redirect off; }\n"
                       "    location /e/ { fastcgi_pass http://127.0.0.1:9000; fastcgi_foo on; }\n"
                       "  }\n"
                       "}\n");
  EXPECT_EQ(test_fails(conf),
            conf + ": configuration failed:\n" +                                                //
                conf + ":5:7: proxy_pass: invalid value `ftp://x` for proxy_pass URL\n" +       //
                conf + ":6:7: proxy_http_version: invalid value `2` for http version\n" +       //
                conf + ":7:7: proxy_read_timeout: invalid value `1d` for duration\n" +          //
                conf + ":8:7: proxy_next_upstream: unknown flag `http_501`\n" +                 //
                conf + ":9:7: proxy_redirect: proxy_redirect with a regex `from` is not " +     //
                "supported\n" +                                                                 //
                conf + ":10:7: client_max_body_size: invalid value `10mb` for size\n" +         //
                conf + ":11:7: proxy_ssl_protocols: TLSv1.1 is not supported; kiv speaks " +    //
                "TLSv1.2 and TLSv1.3\n" +                                                       //
                conf + ":12:7: proxy_ssl_foo: proxy_ssl_foo is not supported\n" +               //
                conf + ":14:5: location: host not found in upstream \"backend.invalid\"\n" +    //
                conf + ":15:5: location: a location cannot have both fastcgi_pass and " +       //
                "proxy_pass\n" +                                                                //
                conf + ":17:7: fastcgi_pass: fastcgi_pass with a variable target needs a " +    //
                "resolver, which kiv does not have; name an upstream or a literal address\n" +  //
                conf +
                ":18:7: fastcgi_param: invalid value `if_empty` for fastcgi_param flag " +       //
                "(only `if_not_empty`)\n" +                                                      //
                conf + ":19:7: fastcgi_index: invalid value `/index.php` for fastcgi_index " +   //
                "(should not start with /)\n" +                                                  //
                conf + ":20:7: fastcgi_split_path_info: invalid value `^(?:.+\\.php)(/.+)$` " +  //
                "for fastcgi_split_path_info regex (needs two capture groups: the script " +     //
                "name and the path info)\n" +                                                    //
                conf + ":21:7: fastcgi_pass_request_body: invalid value `` for on|off\n" +       //
                conf + ":23:44: proxy_redirect: proxy_redirect off cannot be combined with " +   //
                "another proxy_redirect in the same location\n" +                                //
                conf + ":24:20: fastcgi_pass: fastcgi_pass target: a scheme is not accepted " +  //
                "here, write `host:port`, `unix:/path/to.sock`, or an upstream name\n" +         //
                conf + ":24:56: fastcgi_foo: fastcgi_foo is not supported; see " +               //
                "docs/design/02-config-facade.md\n");
}

TEST_F(HttpConfigTest, AModelThatFailsValidationIsReportedAsInvalid) {
  // HTTP/2 is offered only over TLS: a plain listener asking for it is refused by validation,
  // after the configuration itself has read cleanly.
  const std::string conf =
      temp_dir().write("kiv.conf", "http {\n  server { listen 8080 http2; }\n}\n");
  const RunResult r = run_kivd({"-t", "-c", conf});
  EXPECT_TRUE(r.status.exited_with(1)) << r.status.describe();
  // `rfind` with start position 0 can match at the beginning alone, so this asks whether the text
  // starts with that line, and what follows is left open. The heading matters: files with faults
  // found while reading begin with `configuration failed`, and a file that reads cleanly but makes
  // no valid model begins with `configuration is invalid`.
  EXPECT_EQ(r.err.rfind(conf + ": configuration is invalid:\n", 0), 0u) << r.err;
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace kiv::e2e
