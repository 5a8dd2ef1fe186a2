/*
 * Loads models built from configuration text through `Prepared::load` and checks the outcome: TLS
 * material for each listener, password files and log writers looked up by path, or the error that
 * ended the load. The tests share one path: the fixture writes certificates, keys and password
 * files into its directory, `model` puts an http block around the directives and parses it, and
 * the result is compared with what was written. Loading also creates log files, so several checks
 * look at the disk and not only at the returned object. The last test goes on from a successful
 * load and drives `reopen_logs` through a rename, a missing directory and a path taken by a
 * directory.
 */
#include "kiv/proxy/server/prepared.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "model_support.hpp"
#include "tls_support.hpp"

namespace kiv::proxy::server {
namespace {

namespace fs = std::filesystem;
using core::IoErrorKind;
using test_support::load_model;
using tls::test_support::cert_pem;
using tls::test_support::Identity;
using tls::test_support::key_pem;
using tls::test_support::make_identity;

// A file that cannot be opened reads as an empty string, not as a failure, so a check against
// non-empty text such as "one\n" also proves that the file is there.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// GoogleTest builds a new fixture for each test, so a name such as "users" in one test never meets
// the same name in another.
class PreparedTest : public ::testing::Test {
 protected:
  // Each call writes `kiv.conf` into the directory that also holds the test's own files, so a test
  // must not use that name. The result is null when the text does not load, which is why callers
  // assert on it before they dereference it.
  std::shared_ptr<const ir::IrConfig> model(const std::string& http) {
    return load_model(dir_, "events {}\nhttp {\n" + http + "\n}\n");
  }

  // Certificate and key files for `name`, as an `ssl_certificate` pair of directives.
  std::string certificate(const std::string& name, const Identity& id) {
    // `name` decides both file names: "a" gives a.pem and a.key. Listeners that share an identity
    // still get files of their own when their names differ. The returned text ends with a
    // semicolon, so another directive can follow it directly.
    const std::string cert = dir_.write(name + ".pem", cert_pem(id.cert.get()));
    const std::string key = dir_.write(name + ".key", key_pem(id.key.get()));
    return "ssl_certificate " + cert + "; ssl_certificate_key " + key + ";";
  }

  e2e::TempDir dir_;
};

TEST_F(PreparedTest, AModelWithoutMaterialGivesEmptyEntries) {
  const auto m = model("server { listen 8080; } server { listen 8081; location / { } }");
  ASSERT_TRUE(m);
  auto prepared = Prepared::load(*m);
  ASSERT_TRUE(prepared) << prepared.error().message();
  // Entries follow the listen addresses, 8080 and 8081 here; the location block adds none.
  ASSERT_EQ(prepared->listeners.size(), 2u);
  for (const PreparedListener& entry : prepared->listeners) {
    EXPECT_EQ(entry.tls, nullptr);
    EXPECT_FALSE(entry.client_trust);
  }
  // These three are dereferenced without a null check: the sets must exist even when they hold
  // nothing.
  EXPECT_TRUE(prepared->password_files->files().empty());
  EXPECT_TRUE(prepared->access_logs->empty());
  EXPECT_TRUE(prepared->error_logs->empty());
  // With no writer to reopen, nothing can fail, and the call reports success.
  EXPECT_TRUE(prepared->reopen_logs());
}

TEST_F(PreparedTest, EveryListenerGetsItsOwnTlsMaterial) {
  // The CA has two parts here: it signs the server's certificate, and its own certificate is the
  // trust file for clients of the third listener.
  const Identity ca = make_identity({.cn = "CA", .ca = true});
  const Identity server = make_identity({.cn = "server"}, &ca);
  const std::string clients = dir_.write("clients.pem", cert_pem(ca.cert.get()));
  const auto m = model(
      "server { listen 8080; }\n"
      "server { listen 8443 ssl; " +
      certificate("a", server) +
      " }\n"
      "server { listen 9443 ssl; " +
      certificate("b", server) + "  ssl_verify_client on; ssl_client_certificate " + clients +
      "; }\n");
  ASSERT_TRUE(m);
  auto prepared = Prepared::load(*m);
  ASSERT_TRUE(prepared) << prepared.error().message();
  // The indexes below rely on the order of the server blocks: 0 is 8080, 1 is 8443 and 2 is 9443.
  ASSERT_EQ(prepared->listeners.size(), 3u);
  EXPECT_EQ(prepared->listeners[0].tls, nullptr);
  EXPECT_NE(prepared->listeners[1].tls, nullptr);
  // TLS alone brings no client trust; only the listener with `ssl_verify_client on` has it.
  EXPECT_FALSE(prepared->listeners[1].client_trust);
  EXPECT_NE(prepared->listeners[2].tls, nullptr);
  ASSERT_TRUE(prepared->listeners[2].client_trust);
  // One certificate in clients.pem gives one anchor.
  EXPECT_EQ(prepared->listeners[2].client_trust->anchors().size(), 1u);
}

TEST_F(PreparedTest, PasswordFilesAreReadOncePerPath) {
  const std::string users = dir_.write("users", "# users\nalice:secret\nbob:{SHA}x\n");
  // The same file under another path text is another entry.
  const std::string same = dir_.path() + "/./users";
  const auto m = model(
      "server { listen 8080;\n"
      "  location /a { auth_basic on; auth_basic_user_file " +
      users +
      "; }\n"
      "  location /b { auth_basic_user_file " +
      users +
      "; }\n"
      "  location /c { auth_basic_user_file " +
      same +
      "; }\n"
      "  location /d { auth_basic on; }\n"
      "}\n");
  ASSERT_TRUE(m);
  auto prepared = Prepared::load(*m);
  ASSERT_TRUE(prepared) << prepared.error().message();
  const LoadedCredentials& files = *prepared->password_files;
  // Four locations give two entries: /a and /b share one path text, /c spells it differently, and
  // /d names no file.
  EXPECT_EQ(files.files().size(), 2u);
  ASSERT_NE(files.find(users), nullptr);
  EXPECT_TRUE(files.find(users)->verify("alice", "secret"));
  EXPECT_NE(files.find(same), nullptr);
  // The lookup takes the full path text as configured, so the bare file name finds nothing.
  EXPECT_EQ(files.find("users"), nullptr);
}

TEST_F(PreparedTest, PasswordFileRefusalsNameTheFile) {
  struct Case {
    const char* what;
    std::optional<std::string> content;  // none: no file
    IoErrorKind kind;
    std::string message;  // "{path}" stands for the file's path
  };
  const Case cases[] = {
      {"a bcrypt hash", "# users\n\nbob:plain\nalice:$2y$05$abcdefghijklmnopqrstuv\n",
       IoErrorKind::InvalidData,
       "{path}: line 4: user alice uses bcrypt, which kiv does not support"},
      {"a line without a separator", "alice\n", IoErrorKind::InvalidData,
       "{path}: line 1: missing ':' separator"},
      {"not UTF-8", "alice:\xff\n", IoErrorKind::InvalidData, "{path}: {path}: not valid UTF-8"},
      {"missing", std::nullopt, IoErrorKind::NotFound,
       "{path}: {path}: No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = c.content ? dir_.write("users", *c.content) : dir_.file("none");
    const auto m =
        model("server { listen 8080; location / { auth_basic_user_file " + path + "; } }");
    ASSERT_TRUE(m);
    auto prepared = Prepared::load(*m);
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().kind(), c.kind);
    std::string want = c.message;
    // Some messages hold the placeholder twice, so the search starts again after each replacement
    // until none is left; 6 is the length of "{path}".
    for (auto at = want.find("{path}"); at != std::string::npos; at = want.find("{path}")) {
      want.replace(at, 6, path);
    }
    EXPECT_EQ(prepared.error().message(), want);
  }
}

TEST_F(PreparedTest, OneWriterPerLogPath) {
  const std::string a = dir_.file("a.log");
  const std::string b = dir_.file("b.log");
  const std::string e = dir_.file("e.log");
  // Path a is named three times, with the default format, `short` and `long`, and path e twice,
  // once with a level. Neither a format nor a level may lead to a second writer for the same file.
  const auto m = model(
      "log_format short '$remote_addr';\n"
      "log_format long '$remote_addr $request';\n"
      "access_log " +
      a +
      ";\n"
      "error_log " +
      dir_.file("main-error.log") +
      ";\n"
      "server { listen 8080; access_log " +
      a + " short; error_log " + e +
      ";\n"
      "  location / { access_log " +
      b +
      "; error_log off; }\n"
      "  location /x { error_log " +
      e +
      " warn; }\n"
      "}\n"
      "server { listen 8081; access_log " +
      a + " long; }\n");
  ASSERT_TRUE(m);
  EXPECT_EQ(accesslog::all_error_logs(*m).size(), 3u);
  auto prepared = Prepared::load(*m);
  ASSERT_TRUE(prepared) << prepared.error().message();
  const auto& access = *prepared->access_logs;
  ASSERT_EQ(access.size(), 2u);
  EXPECT_EQ(access.sinks()[0]->path(), a);
  EXPECT_EQ(access.sinks()[1]->path(), b);
  // `find` must return the very object that `sinks()` holds, hence the comparison of pointers.
  EXPECT_EQ(access.find(b), access.sinks()[1].get());
  ASSERT_EQ(prepared->error_logs->size(), 1u);
  EXPECT_EQ(prepared->error_logs->sinks()[0]->path(), e);
  // The files exist from now on; the main context's error_log is the diagnostic log's.
  EXPECT_TRUE(fs::exists(a) && fs::exists(b) && fs::exists(e));
  EXPECT_FALSE(fs::exists(dir_.file("main-error.log")));

  // An access log line is given without its newline and may stay pending until a flush, so
  // `flush_all` has to come before the file is read. `write_now` takes text that already ends its
  // line and needs no flush.
  access.write(a, "one");
  access.flush_all();
  prepared->error_logs->find(e)->write_now({"two\n"});
  EXPECT_EQ(read_file(a), "one\n");
  EXPECT_EQ(read_file(e), "two\n");
}

TEST_F(PreparedTest, TheFirstFailureEndsTheLoad) {
  const Identity id = make_identity({.cn = "server"});
  const Identity other = make_identity({.cn = "other"});
  // Only a path at this point: had `file` or an earlier case created it, the check after the loop
  // would fail.
  const std::string log = dir_.file("access.log");
  const std::string missing_dir = dir_.file("no/such/dir");
  struct Case {
    const char* what;
    std::string http;
    IoErrorKind kind;
    std::string message;
  };
  const std::string cert = dir_.write("c.pem", cert_pem(id.cert.get()));
  // A well-formed key, but from the other identity, so the load fails on the match with the
  // certificate and not on reading the key.
  const std::string wrong_key = dir_.write("wrong.key", key_pem(other.key.get()));
  const Case cases[] = {
      {"a key of another certificate",
       "server { listen 8443 ssl; ssl_certificate " + cert + "; ssl_certificate_key " + wrong_key +
           "; }",
       IoErrorKind::InvalidInput,
       wrong_key + ": private key does not match the certificate in " + cert},
      {"verification without trusted certificates",
       "server { listen 8443 ssl; " + certificate("s", id) + " ssl_verify_client on; }",
       IoErrorKind::InvalidInput, "ssl_verify_client on requires ssl_client_certificate"},
      {"an access log that cannot be opened",
       "server { listen 8080; access_log " + missing_dir + "/a.log; }", IoErrorKind::NotFound,
       "access_log " + missing_dir + "/a.log: " + missing_dir +
           "/a.log: No such file or directory (os error 2)"},
      {"an error log that cannot be opened",
       "server { listen 8080; error_log " + missing_dir + "/e.log; }", IoErrorKind::NotFound,
       "error_log " + missing_dir + "/e.log: " + missing_dir +
           "/e.log: No such file or directory (os error 2)"},
      // The listeners come first: the log named later is never created.
      {"a bad listener before a good log",
       "access_log " + log + "; server { listen 8443 ssl; ssl_certificate " + cert +
           "; ssl_certificate_key " + dir_.file("none.key") + "; }",
       IoErrorKind::NotFound, dir_.file("none.key") + ": No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto m = model(c.http);
    ASSERT_TRUE(m);
    auto prepared = Prepared::load(*m);
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().kind(), c.kind);
    EXPECT_EQ(prepared.error().message(), c.message);
  }
  EXPECT_FALSE(fs::exists(log));
}

TEST_F(PreparedTest, ReopenFollowsRotationAndKeepsAFileItCannotReplace) {
  fs::create_directories(dir_.file("logs"));
  const std::string access = dir_.file("logs/access.log");
  const std::string errors = dir_.file("logs/error.log");
  const auto m =
      model("access_log " + access + ";\nserver { listen 8080; error_log " + errors + "; }\n");
  ASSERT_TRUE(m);
  auto prepared = Prepared::load(*m);
  ASSERT_TRUE(prepared) << prepared.error().message();
  // This reference is used across both reopens below: the sink object stays the same while the
  // file behind it changes.
  accesslog::Sink& sink = *prepared->access_logs->find(access);

  // Rotation: the file is renamed, the reopen writes what was pending into it, creates the file
  // anew, and new lines go there.
  sink.append_line("before");
  // An open descriptor follows the renamed file, so the line still pending in the sink ends up in
  // access.log.1 when the reopen writes it out.
  fs::rename(access, access + ".1");
  EXPECT_TRUE(prepared->reopen_logs());
  EXPECT_EQ(read_file(access + ".1"), "before\n");
  sink.append_line("after");
  sink.flush();
  EXPECT_EQ(read_file(access), "after\n");

  // The directory is gone: every writer is tried, each keeps its old file, and the access log's
  // failure is the one reported.
  fs::rename(dir_.file("logs"), dir_.file("moved"));
  const auto reopened = prepared->reopen_logs();
  ASSERT_FALSE(reopened);
  EXPECT_EQ(reopened.error().kind(), IoErrorKind::NotFound);
  EXPECT_EQ(reopened.error().message(),
            "access_log " + access + ": " + access + ": No such file or directory (os error 2)");
  sink.append_line("kept");
  sink.flush();
  prepared->error_logs->find(errors)->write_now({"kept too\n"});
  // "after" was written before the move and "kept" after the failed reopen; finding both in one
  // file shows that the sink went on with its old descriptor.
  EXPECT_EQ(read_file(dir_.file("moved/access.log")), "after\nkept\n");
  EXPECT_EQ(read_file(dir_.file("moved/error.log")), "kept too\n");

  // Only the error log fails: its error is reported.
  fs::create_directories(dir_.file("logs"));
  fs::create_directory(errors);  // a directory cannot be opened for appending
  const auto error_only = prepared->reopen_logs();
  ASSERT_FALSE(error_only);
  EXPECT_THAT(error_only.error().message(), ::testing::StartsWith("error_log " + errors + ": "));
  // The access log is back in the new directory although the call as a whole failed, so one
  // writer's error does not undo another's reopen.
  EXPECT_TRUE(fs::exists(access));
}

}  // namespace
}  // namespace kiv::proxy::server
