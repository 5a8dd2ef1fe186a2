/*
 * Checks how a configuration model turns into what the privileged broker must provide, and how the
 * process behaves with and without that broker. Most tests take configuration text through
 * `load_text` to a model, then compare what `read_paths`, `append_paths` and `plan` derive from
 * it, or what `diagnose_privileged_paths` logs about it. The rest cover the decision to fork and
 * the hooks that bind sockets and start an upgrade through the installed client. Environment
 * variables, the log subscriber and the broker client belong to the whole process, so tests either
 * put them back or work in a child process.
 */
#include "broker.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config.hpp"
#include "kiv/core/broker/adopt.hpp"
#include "kiv/core/broker/client.hpp"
#include "kiv/core/broker/proto.hpp"
#include "kiv/core/broker/sock.hpp"
#include "kiv/core/log.hpp"
#include "kiv/core/testing/events.hpp"
#include "kiv/core/testing/temp_dir.hpp"

namespace kivd::broker {
namespace {

namespace core_broker = kiv::core::broker;

// An empty value and no value are different inputs here: "" leaves the variable defined but empty,
// nullopt removes it. The change lasts beyond the calling test unless it is undone.
void set_env(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

namespace fs = std::filesystem;
using Paths = std::set<std::string>;
using Files = std::vector<std::string>;

// The model of the configuration `text`, written into `dir`.
std::shared_ptr<const kiv::ir::IrConfig> load_text(const kiv::core::testing::TempDir& dir,
                                                   const std::string& text) {
  // The `events {}` block is added here so that the cases can leave it out. The file name is
  // fixed, so the cases of a table that share one directory write to the same path, one after
  // another.
  auto model = load(dir.write("kiv.conf", "events {}\n" + text));
  // EXPECT rather than ASSERT, because a fatal assertion can only return from a void function. The
  // empty model returned after a failure lets callers dereference the result without a check of
  // their own.
  EXPECT_TRUE(model.has_value()) << (model ? "" : model.error());
  return model ? *model : std::make_shared<const kiv::ir::IrConfig>();
}

// Paths are expected exactly as the configuration spells them, so `users.txt` stays relative.
// Nothing here creates the files under /etc/kiv or /var/log/kiv: collecting a path must not depend
// on the file being there.
TEST(PrivilegedPaths, CollectedFromEveryPlaceThatNamesAFile) {
  const kiv::core::testing::TempDir dir("kivd-broker-paths");
  struct Case {
    std::string name;
    std::string text;
    Paths read;
    Paths append;
  };
  // The first case names ten files to read, but a.key and users appear twice each, which leaves
  // eight. Its five log settings give four paths, since the `http` block and the last server share
  // access.log. In the case of two spellings, '-' (0x2d) sorts before '/' (0x2f), so kiv-a comes
  // before kiv/, and `kiv//a.log` comes before `kiv/a.log`.
  const Case cases[] = {
      {"every kind, sorted and without duplicates",
       "error_log /var/log/kiv/error.log;\n"
       "http {\n"
       "  access_log /var/log/kiv/access.log;\n"
       "  ssl_client_certificate /etc/kiv/ca.pem;\n"
       "  server {\n"
       "    listen 127.0.0.1:8443 ssl;\n"
       "    server_name a.example;\n"
       "    ssl_certificate /etc/kiv/a.pem; ssl_certificate_key /etc/kiv/a.key;\n"
       "    access_log /var/log/kiv/a.log;\n"
       "    location /private/ {\n"
       "      auth_basic \"private\";\n"
       "      auth_basic_user_file /etc/kiv/users;\n"
       "      access_log /var/log/kiv/private.log;\n"
       "    }\n"
       "  }\n"
       "  server {\n"
       "    listen 127.0.0.1:8443 ssl;\n"
       "    server_name b.example;\n"
       "    ssl_certificate /etc/kiv/b.pem; ssl_certificate_key /etc/kiv/b.key;\n"
       "    location / { auth_basic \"b\"; auth_basic_user_file users.txt; }\n"
       "  }\n"
       "  server {\n"
       "    listen 127.0.0.1:9443 ssl;\n"
       "    ssl_certificate /etc/kiv/c.pem; ssl_certificate_key /etc/kiv/a.key;\n"
       "    access_log /var/log/kiv/access.log;\n"
       "    location / { auth_basic \"c\"; auth_basic_user_file /etc/kiv/users; }\n"
       "  }\n"
       "}\n",
       {"/etc/kiv/a.key", "/etc/kiv/a.pem", "/etc/kiv/b.key", "/etc/kiv/b.pem", "/etc/kiv/c.pem",
        "/etc/kiv/ca.pem", "/etc/kiv/users", "users.txt"},
       {"/var/log/kiv/a.log", "/var/log/kiv/access.log", "/var/log/kiv/error.log",
        "/var/log/kiv/private.log"}},
      {"request-time error logs, and the main one switched off",
       "error_log off;\n"
       "http {\n"
       "  server {\n"
       "    listen 127.0.0.1:8080;\n"
       "    error_log /var/log/kiv/server-error.log;\n"
       "    location / { error_log /var/log/kiv/location-error.log; }\n"
       "  }\n"
       "}\n",
       {},
       {"/var/log/kiv/location-error.log", "/var/log/kiv/server-error.log"}},
      // Re-read on every reload, so the broker must grant them after the drop.
      {"files toward an https upstream",
       "http {\n"
       "  server {\n"
       "    listen 127.0.0.1:8080;\n"
       "    location / {\n"
       "      proxy_pass https://127.0.0.1:9443;\n"
       "      proxy_ssl_verify on;\n"
       "      proxy_ssl_trusted_certificate /etc/kiv/upstream-ca.pem;\n"
       "      proxy_ssl_certificate /etc/kiv/client.pem;\n"
       "      proxy_ssl_certificate_key /etc/kiv/client.key;\n"
       "    }\n"
       "    location /auth { proxy_pass https://127.0.0.1:9444;"
       " proxy_ssl_verify on; proxy_ssl_trusted_certificate /etc/kiv/auth-ca.pem; }\n"
       "  }\n"
       "}\n",
       {"/etc/kiv/auth-ca.pem", "/etc/kiv/client.key", "/etc/kiv/client.pem",
        "/etc/kiv/upstream-ca.pem"},
       {}},
      // The trusted certificates are never read while verification is off.
      {"upstream trust file without verification",
       "http {\n"
       "  server {\n"
       "    listen 127.0.0.1:8080;\n"
       "    location / {\n"
       "      proxy_pass https://127.0.0.1:9443;\n"
       "      proxy_ssl_trusted_certificate /etc/kiv/upstream-ca.pem;\n"
       "    }\n"
       "  }\n"
       "}\n",
       {},
       {}},
      // Each spelling is its own entry; ordering is byte-wise, not by path components.
      {"two spellings of one file",
       "http {\n"
       "  access_log /var/log/kiv-a/x.log;\n"
       "  server { listen 127.0.0.1:8080; access_log /var/log/kiv//a.log;"
       " access_log /var/log/kiv/a.log; }\n"
       "}\n",
       {},
       {"/var/log/kiv-a/x.log", "/var/log/kiv//a.log", "/var/log/kiv/a.log"}},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, since the expectations below are the same lines for
    // every case.
    SCOPED_TRACE(c.name);
    const auto model = load_text(dir, c.text);
    EXPECT_EQ(read_paths(*model), c.read);
    EXPECT_EQ(append_paths(*model), c.append);
  }
}

// Optional settings can be present and still name no file. Such a setting must add nothing, in
// particular no empty string, which would otherwise become an entry of the set.
TEST(PrivilegedPaths, EmptyAndOffSettingsAreNotAmongThem) {
  kiv::ir::IrConfig model;
  // By hand: a listener whose TLS settings name nothing, and an error_log without a path.
  kiv::ir::Listener listener;
  // Engages the TLS settings with their defaults, so the collector does enter them but finds no
  // certificate, key or client CA path.
  listener.tls.emplace();
  model.listeners.push_back(listener);
  model.globals.error_log = kiv::ir::ErrorLog{};
  kiv::ir::Server server;
  kiv::ir::Location location;
  location.access.push_back(kiv::ir::phase::access_op::AuthBasic{});  // `auth_basic` alone
  // An access log entry with a default path, the counterpart for append paths of the `auth_basic`
  // entry above.
  location.access_logs.push_back(kiv::ir::AccessLog{});
  server.locations.push_back(std::move(location));
  model.servers.push_back(std::move(server));
  EXPECT_EQ(read_paths(model), Paths{});
  EXPECT_EQ(append_paths(model), Paths{});
  // An error_log switched off contributes nothing, whatever path it still carries.
  model.globals.error_log = kiv::ir::ErrorLog{.path = "/var/log/kiv/error.log", .off = true};
  // The path is filled in this time, so only the `off` flag can keep it out; a check for an empty
  // path alone would let it through.
  EXPECT_EQ(append_paths(model), Paths{});

}

// The plan is the product of addresses and thread indices: two addresses and four threads give
// eight entries, with indices 0 to 3 for each address.
TEST(BrokerPlan, OneListenerEntryPerAddressAndServingThread) {
  kiv::ir::IrConfig model;
  const kiv::common::SocketAddr first(*kiv::common::IpAddr::parse("127.0.0.1"), 8080);
  const kiv::common::SocketAddr second(*kiv::common::IpAddr::parse("::1"), 443);
  for (const auto& addr : {first, second}) {
    kiv::ir::Listener listener;
    listener.addr = addr;
    model.listeners.push_back(listener);
  }
  using kiv::core::broker::server::PlanListener;
  const auto made = plan(model, 4);
  // The comparison is of vectors, so order counts: the address is the outer loop and the index the
  // inner one.
  EXPECT_EQ(made.listeners, (std::vector<PlanListener>{{first, 0},
                                                       {first, 1},
                                                       {first, 2},
                                                       {first, 3},
                                                       {second, 0},
                                                       {second, 1},
                                                       {second, 2},
                                                       {second, 3}}));
  EXPECT_EQ(made.backlog, 8192);
  // The hand-built model names no files, so both allow lists must be empty; the listeners alone
  // grant no file access.
  EXPECT_TRUE(made.allow.read_files().empty() && made.allow.append_files().empty());
  // The whole vector the test program was started with, flags included.
  EXPECT_EQ(made.argv, ::testing::internal::GetArgvs());

  // Either factor being zero gives an empty list rather than an error.
  EXPECT_TRUE(plan(model, 0).listeners.empty());
  EXPECT_TRUE(plan(kiv::ir::IrConfig{}, 4).listeners.empty());
  // `requested` stays 0 as long as the list is complete, so a value other than 0 marks a list that
  // was cut short.
  EXPECT_EQ(made.requested, 0u);

  // Far more than the broker holds: listed only one past its limit, with the count asked for,
  // rather than billions of entries the broker would refuse anyway.
  const auto huge = plan(model, 4'294'967'295u);
  // One entry past the limit is enough for a size check against MAX_LISTENERS to fail, while
  // memory use stays bounded whatever thread count was asked for.
  EXPECT_EQ(huge.listeners.size(), kiv::core::broker::server::MAX_LISTENERS + 1);
  // Two addresses times 4294967295 threads is 8589934590, which does not fit in 32 bits. The count
  // has to be multiplied in a 64-bit type, or the number reported would have wrapped around.
  EXPECT_EQ(huge.requested, 2 * 4'294'967'295ull);
}

TEST(BrokerPlan, AllowListOfThePrivilegedFilesAndTheirLinks) {
  const kiv::core::testing::TempDir temp("kivd-broker-plan");
  // Resolved first, so that a temporary directory reached through a link adds no entry.
  const std::string dir = fs::canonical(temp.path()).native();
  // The contents are neither a real key nor a real certificate. Loading the model and planning
  // must work from the paths alone, without parsing what the files hold.
  temp.write("ssl/private/site.key", "KEY");
  temp.write("ssl/certs/site.pem", "PEM");
  fs::create_directories(dir + "/kiv");
  // Gives the key a second name. The first case expects both names in the list: the link as the
  // configuration writes it, and the target it resolves to.
  fs::create_symlink(dir + "/ssl/private/site.key", dir + "/kiv/site.key");
  fs::create_directories(dir + "/log/kiv");
  // A neighbour of the configured logs that does exist, so that the checks below cover a real file
  // in the same directory as a granted one.
  temp.write("log/kiv/other.log", "");

  struct Case {
    std::string name;
    std::string text;
    Files read;
    Files append;
  };
  // In the first case certificate and key name the same link, yet the result holds just two
  // entries, link and target, with /kiv before /ssl. In the second, access.log does not exist yet
  // but must be listed, since a log may be created later. In the third, `logs/access.log` is left
  // out without affecting the absolute paths beside it.
  const Case cases[] = {
      {"a key reached through a link",
       "http { server { listen 127.0.0.1:8443 ssl; ssl_certificate " + dir +
           "/kiv/site.key; ssl_certificate_key " + dir + "/kiv/site.key; } }\n",
       {dir + "/kiv/site.key", dir + "/ssl/private/site.key"},
       {}},
      {"an access log alone",
       "http { access_log " + dir + "/log/kiv/access.log; server { listen 127.0.0.1:8080; } }\n",
       {},
       {dir + "/log/kiv/access.log"}},
      // Relative paths are never brokered; a file in a missing directory is entered as written.
      {"relative and missing files",
       "error_log " + dir +
           "/missing/error.log;\n"
           "http { server { listen 127.0.0.1:8080; access_log logs/access.log;"
           " location / { auth_basic x; auth_basic_user_file " +
           dir + "/ssl/certs/site.pem; } } }\n",
       {dir + "/ssl/certs/site.pem"},
       {dir + "/missing/error.log"}},
      // The main one switched off counts for nothing; a server's is reopened by reloads.
      {"error logs off and of a server",
       "error_log off;\n"
       "http { server { listen 127.0.0.1:8080; error_log " +
           dir + "/log/kiv/server.log; } }\n",
       {},
       {dir + "/log/kiv/server.log"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto model = load_text(temp, c.text);
    // The thread count only affects the listeners, so 1 is enough for a test of the allow list.
    const auto made = plan(*model, 1);
    EXPECT_EQ(made.allow.read_files(), c.read);
    EXPECT_EQ(made.allow.append_files(), c.append);
    // Nothing beside the files: neither their directories nor a neighbour.
    for (const std::string& beside :
         {dir + "/ssl/certs", dir + "/ssl/private/other.key", dir + "/log/kiv/other.log"}) {
      // The grant is for exact paths: allowing /ssl/certs/site.pem must allow neither /ssl/certs
      // itself nor another name in the directory of a granted file, for reading or for appending.
      EXPECT_FALSE(made.allow.permits_read(beside)) << beside;
      EXPECT_FALSE(made.allow.permits_append(beside)) << beside;
    }
  }
}

// Opens whatever it is asked for.
class OpeningBroker final : public kiv::core::privfile::Broker {
 public:
  // The access mode is ignored, and the descriptor is a read-only one on /dev/null even for an
  // append request. That suits a diagnosis, which needs to know whether an open succeeds, but not
  // a test that writes to the result.
  kiv::Expected<kiv::common::UniqueFd, kiv::core::IoError> open(
      kiv::core::privfile::Access, std::string_view path) const override {
    // Recorded before the open, so the list shows each path asked for, in the order of the
    // requests.
    asked.emplace_back(path);
    return kiv::common::UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  }
  // Mutable because `open` is const in the interface, while the tests need to see the requests
  // afterwards.
  mutable std::vector<std::string> asked;
};

// The events of one diagnosis, and only those (loading the model has events of its own).
std::vector<std::string> diagnosed(const kiv::ir::IrConfig& model,
                                   const kiv::core::privfile::Broker* broker) {
  // Capturing starts only here, after the caller has loaded its model. Installing a default
  // subscriber afterwards ends the capture, so that later log events do not land in this list; the
  // events are read from the handle, which outlives the switch.
  auto events = kiv::core::testing::capture_events();
  diagnose_privileged_paths(model, broker);
  kiv::core::log::install(kiv::core::log::Subscriber{});
  return events->events();
}

// Stops right after `files=`, so that each test can append the count it expects and the line break
// that ends an event.
constexpr std::string_view WARNING =
    " WARN kivd::broker: the files above are readable now but will not be re-readable on reload; "
    "a certificate renewal will not be picked up until kiv is restarted files=";

TEST(Diagnose, UsableFilesReportNothing) {
  const kiv::core::testing::TempDir temp("kivd-broker-diagnose");
  const std::string dir = temp.path();
  // The user file has to be readable by the test's own user, because the diagnosis first tries to
  // open each file directly.
  const std::string users = temp.write("users", "alice:{PLAIN}x\n");
  // The logs exist already: the probe would not create them.
  temp.write("error.log", "");
  temp.write("access.log", "");
  const auto model = load_text(temp, "error_log " + dir + "/error.log;\nhttp { server {" +
                                         " listen 127.0.0.1:8080; access_log " + dir +
                                         "/access.log; location / { auth_basic x;" +
                                         " auth_basic_user_file " + users + "; } } }\n");
  // Guards the expectations below: with no paths collected, an empty list of events would prove
  // nothing. The one read path is the user file, the two append paths are the logs.
  ASSERT_EQ(read_paths(*model).size(), 1u);
  ASSERT_EQ(append_paths(*model).size(), 2u);
  OpeningBroker broker;
  EXPECT_EQ(diagnosed(*model, nullptr), std::vector<std::string>{});
  EXPECT_EQ(diagnosed(*model, &broker), std::vector<std::string>{});
  // The broker is a fallback. When the direct attempt succeeds it must not be asked, even though
  // it is there.
  EXPECT_TRUE(broker.asked.empty());
}

// Missing files also keep the result the same when the tests run as root, whom permission bits
// alone would not stop.
TEST(Diagnose, EveryFileAReloadCouldNotOpenIsReportedAndCounted) {
  // Missing files stand for refused ones: the direct attempt fails either way. The append
  // probe never creates them.
  const kiv::core::testing::TempDir temp("kivd-broker-diagnose");
  const std::string dir = temp.path();
  const std::string key = dir + "/ssl/site.key";
  const std::string cert = dir + "/ssl/site.pem";
  const std::string log = dir + "/logs/access.log";
  const auto model =
      load_text(temp, "http { server { listen 127.0.0.1:8443 ssl; ssl_certificate " + cert +
                          "; ssl_certificate_key " + key + "; access_log " + log +
                          "; location / { auth_basic x; auth_basic_user_file users; } } }\n");
  // The relative path gets this text with or without a broker, so it is judged by its form before
  // the presence of a broker matters.
  const std::string relative =
      ": not usable as this user, and a relative path cannot be brokered. Use an absolute "
      "path, or make the file usable by the user kiv runs as.\n";
  const std::string no_broker =
      ": not usable as this user and no broker is running (KIV_NO_BROKER is set, or this is "
      "not Linux). A reload will fail to re-read this file. Make it readable by the user kiv "
      "runs as -- on Debian that is what the `ssl-cert` group is for.\n";

  // Without a broker: the read paths in order, then the append paths, then the count.
  EXPECT_EQ(diagnosed(*model, nullptr),
            (std::vector<std::string>{
                "ERROR kivd::broker: " + key + no_broker, "ERROR kivd::broker: " + cert + no_broker,
                "ERROR kivd::broker: users" + relative, "ERROR kivd::broker: " + log + no_broker,
                std::string(WARNING) + "4\n"}));
  EXPECT_FALSE(fs::exists(log));

  // With a broker that opens them, only the relative path is left: it is never brokered.
  OpeningBroker broker;
  // Three of the four files are opened by the broker and drop out of both the errors and the
  // count, which leaves 1.
  EXPECT_EQ(diagnosed(*model, &broker),
            (std::vector<std::string>{"ERROR kivd::broker: users" + relative,
                                      std::string(WARNING) + "1\n"}));
  // `users` is missing from the requests: the relative path is turned away before the broker is
  // asked, not refused by it.
  EXPECT_EQ(broker.asked, (std::vector<std::string>{key, cert, log}));
}

// Uses the call without a broker argument, which picks up the installed client by itself. Run once
// before and once after the installation, it must change its verdict for the same model.
TEST(Diagnose, JudgedByTheInstalledClientsBroker) {
  // Installing a client is for the rest of the process: check it in a child of its own.
  EXPECT_EXIT(
      {
        const kiv::core::testing::TempDir temp("kivd-broker-diagnose");
        const std::string inside = temp.path() + "/ssl/site.key";
        const std::string outside = temp.path() + "/other/site.key";
        auto model = std::make_shared<kiv::ir::IrConfig>();
        kiv::ir::Listener listener;
        listener.tls.emplace();
        listener.tls->certs.push_back({inside, outside});
        model->listeners.push_back(listener);

        auto events = kiv::core::testing::capture_events();
        diagnose_privileged_paths(*model);
        const auto alone = events->events();
        if (alone.size() != 3 || alone[0].find("no broker is running") == std::string::npos ||
            alone[2].find("files=2") == std::string::npos) {
          // Each check in the child has its own exit code, so a failed run shows which one it was.
          // Two errors and the count make three events. The capture stays active, so the second
          // diagnosis adds events 3 to 5 and the total becomes 6.
          std::_Exit(10);
        }

        auto ends = core_broker::sock::pair();
        auto installed =
            core_broker::client::install(std::make_unique<core_broker::client::BrokerClient>(
                std::move(ends->first)));
        if (!installed) std::_Exit(11);
        ends->second.reset();  // the broker has gone: asking it fails
        diagnose_privileged_paths(*model);
        const auto events_now = events->events();
        if (events_now.size() != 6) std::_Exit(12);
        // In path order, each asked of the broker, which alone knows what it allows: each
        // fails with the broker's text.
        if (!events_now[3].starts_with("ERROR kivd::broker: " + outside + ": broker")) {
          // `outside` was pushed as the second path of the pair but is reported first, because
          // /other sorts before /ssl.
          std::_Exit(13);
        }
        if (!events_now[4].starts_with("ERROR kivd::broker: " + inside + ": broker")) {
          std::_Exit(14);
        }
        if (events_now[5].find("files=2") == std::string::npos) std::_Exit(15);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Two independent reasons prevent a fork: the role is exactly `serving`, or KIV_NO_BROKER holds a
// value that counts as set.
TEST(ShouldFork, ServingProcessNeverAndOthersUnlessDisabled) {
  struct Case {
    std::optional<std::string> role;
    std::optional<std::string> no_broker;
    bool fork;
  };
  // For KIV_NO_BROKER, an empty value, "0" and a byte that is not valid UTF-8 count as not set,
  // while other text disables the broker, even "false". The role is compared without folding case
  // or trimming: "Serving" still forks, and in the last row it is the "1", not the role with its
  // trailing space, that prevents the fork.
  const Case cases[] = {
      {std::nullopt, std::nullopt, true},
      {std::nullopt, "", true},
      {std::nullopt, "0", true},
      {std::nullopt, "1", false},
      {std::nullopt, "yes", false},
      {std::nullopt, "false", false},
      {std::nullopt, "\xff", true},
      {"serving", std::nullopt, false},
      {"serving", "0", false},
      {"Serving", std::nullopt, true},
      {"serving ", "1", false},
  };
  for (const Case& c : cases) {
    // Prints "(unset)" for nullopt, so that a failing row with an empty value can be told from one
    // without a value.
    SCOPED_TRACE(c.role.value_or("(unset)") + " / " + c.no_broker.value_or("(unset)"));
    // Both variables are set or removed for every row, since the environment would otherwise carry
    // the previous row's values over.
    set_env("KIV_ROLE", c.role);
    set_env("KIV_NO_BROKER", c.no_broker);
    EXPECT_EQ(should_fork(), c.fork);
  }
  ::unsetenv("KIV_ROLE");
  ::unsetenv("KIV_NO_BROKER");
}

// Holds only while this process has no client installed. A test that installs one outside a child
// process would break this one, depending on the order in which they run.
TEST(BrokerHooks, NothingWithoutAClient) {
  ::unsetenv("KIV_ROLE");
  EXPECT_EQ(listener_broker(), nullptr);
  EXPECT_EQ(upgrade_broker(), nullptr);
}

// A thread plays the broker on the other end of the socket pair. `release` gives up ownership of
// the client's end, because adoption finds the descriptor by its number in KIV_BROKER_FD and takes
// it over.
TEST(BrokerHooks, AdoptedClientBindsAndUpgrades) {
  // Adoption installs the process-wide client: check it in a child of its own.
  EXPECT_EXIT(
      {
        auto ends = core_broker::sock::pair();
        ::setenv("KIV_ROLE", "serving", 1);
        ::setenv("KIV_BROKER_FD", std::to_string(ends->first.release()).c_str(), 1);
        ::unsetenv("KIV_LISTEN");
        std::string bind_payload;
        std::thread fake([&] {
          namespace proto = core_broker::proto;
          // One answer per request, in the order of the calls below: adoption is told Done at once
          // and so returns no sockets, the bind gets Success with a descriptor, and the upgrade
          // gets Done. Adding or reordering calls means changing this list too, or the thread
          // waits for a request that does not come.
          const proto::Status answers[] = {proto::Status::Done, proto::Status::Success,
                                           proto::Status::Done};
          for (const auto status : answers) {
            std::array<char, proto::MAX_REQUEST_BYTES> buffer{};
            auto got = core_broker::sock::recv(ends->second.get(), buffer);
            // The result has two layers, an error or a success that may hold no message; either
            // one ends the child, since three requests are expected.
            if (!got || !got->has_value()) std::_Exit(20);
            auto request = proto::decode({buffer.data(), (*got)->size});
            if (!request) std::_Exit(21);
            if (request->verb == proto::Verb::Bind) bind_payload = request->payload;
            // Only Success carries a descriptor; -1 stands for none. An unbound socket will do,
            // because the test checks only that a valid descriptor arrives.
            const int fd =
                status == proto::Status::Success ? ::socket(AF_INET, SOCK_STREAM, 0) : -1;
            const auto reply = proto::encode_response(status);
            (void)core_broker::sock::send(ends->second.get(), {reply.data(), reply.size()}, fd);
            // The receiver gets a descriptor of its own with the message, so the sender's copy is
            // closed here.
            if (fd >= 0) ::close(fd);
          }
        });
        auto adopted = kiv::core::broker::adopt();
        if (!adopted || !adopted->empty()) std::_Exit(10);
        if (listener_broker() == nullptr || upgrade_broker() == nullptr) std::_Exit(11);
        auto bound = listener_broker()->bind(
            kiv::common::SocketAddr(*kiv::common::IpAddr::parse("127.0.0.1"), 8080), 3);
        if (!bound || !*bound) std::_Exit(12);
        if (!upgrade_broker()->exec_upgrade()) std::_Exit(13);
        fake.join();
        if (bind_payload != "127.0.0.1:8080/3") std::_Exit(14);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A lost broker must surface as an error value from both hooks, with text that names the broker,
// rather than as a crash or an endless wait.
TEST(BrokerHooks, BrokerErrorsReachTheRegistryWithTheirText) {
  EXPECT_EXIT(
      {
        auto ends = core_broker::sock::pair();
        auto installed =
            core_broker::client::install(std::make_unique<core_broker::client::BrokerClient>(
                std::move(ends->first)));
        if (!installed) std::_Exit(10);
        ends->second.reset();  // the broker has gone
        auto bound = listener_broker()->bind(kiv::common::SocketAddr(), 0);
        if (bound) std::_Exit(11);
        const std::string text = bound.error().message();
        if (text != "broker closed the channel" && !text.starts_with("broker: Broken pipe")) {
          // Two texts are accepted because the loss can show at either step: sending fails with a
          // broken pipe, or the channel turns out to be closed when the reply is awaited.
          std::_Exit(12);
        }
        auto started = upgrade_broker()->exec_upgrade();
        if (started) std::_Exit(13);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kivd::broker
