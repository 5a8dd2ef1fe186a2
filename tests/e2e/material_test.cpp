// What the single process loads before it serves: certificates and keys, password files and
// log files. A file that cannot be used ends the start with its reason.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/kivd_test.hpp"
#include "support/net.hpp"

namespace kiv::e2e {
namespace {

// Runs the daemon in single mode against real files in the test's own directory. Certificates are
// generated first, then `conf` wraps the directives under test in a TLS server block and the
// daemon starts on the result. Unusable files must give exit code 1 and one exact error; usable
// ones must lead to serving and a clean stop.
class MaterialTest : public KivdTest {
 protected:
  // A self-signed certificate "{name}.pem" with its key "{name}.key", made by the openssl
  // command.
  void make_certificate(const std::string& name) {
    const std::string dir = temp_dir().path();
    // `-nodes` leaves the key without a passphrase, and `2>&1` puts openssl's complaints into the
    // output printed on failure. `name` and `dir` reach the shell unquoted, so they must be plain
    // words.
    auto made = run("/bin/sh", {.args = {"-c",
                                         "openssl req -x509 -newkey ec -pkeyopt "
                                         "ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=" +
                                             name + " -keyout " + dir + "/" + name + ".key -out " +
                                             dir + "/" + name + ".pem 2>&1"}});
    // A failed ASSERT here leaves only this helper; the calling test carries on.
    ASSERT_TRUE(made) << made.error();
    ASSERT_TRUE(made->status.exited_with(0)) << made->out;
  }

  // `server` must hold complete directives, each with its semicolon or braces. The file name is
  // the same on every call.
  std::string conf(const ReservedPort& port, const std::string& server) {
    return temp_dir().write("kiv.conf", "events {}\nhttp {\n  server { listen " + port.address() +
                                            " ssl;\n" + server + "\n  }\n}\n");
  }
};

TEST_F(MaterialTest, UnusableMaterialEndsTheStart) {
  // A second, independent key pair, so that b.key cannot belong to a.pem.
  make_certificate("a");
  make_certificate("b");
  const std::string dir = temp_dir().path();
  const std::string users = temp_dir().write("users", "alice:$2y$05$abcdefghijklmnopqrstuv\n");
  struct Case {
    std::string server;
    std::string error;
  };
  // The last two cases use the matching pair a, so the certificate loads and only the password
  // file or log can fail.
  const std::vector<Case> cases = {
      {"ssl_certificate " + dir + "/a.pem; ssl_certificate_key " + dir + "/b.key;",
       dir + "/b.key: private key does not match the certificate in " + dir + "/a.pem"},
      {"ssl_certificate " + dir + "/a.pem; ssl_certificate_key " + dir + "/none.key;",
       dir + "/none.key: No such file or directory (os error 2)"},
      {"ssl_certificate " + dir + "/a.pem; ssl_certificate_key " + dir +
           "/a.key; location / { auth_basic_user_file " + users + "; }",
       users + ": line 1: user alice uses bcrypt, which kiv does not support"},
      {"ssl_certificate " + dir + "/a.pem; ssl_certificate_key " + dir + "/a.key; access_log " +
           dir + "/no/such/dir/access.log;",
       "access_log " + dir + "/no/such/dir/access.log: " + dir +
           "/no/such/dir/access.log: No such file or directory (os error 2)"},
  };
  const ReservedPort port;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    const RunResult r = run_kivd({"-c", conf(port, c.server)}, SINGLE);
    EXPECT_TRUE(r.status.exited_with(1)) << r.status.describe();
    // Compares all of stderr, so an extra line fails too.
    EXPECT_EQ(r.err, "Error: " + c.error + "\n");
  }
}

TEST_F(MaterialTest, UsableMaterialIsLoadedBeforeServing) {
  make_certificate("a");
  const std::string dir = temp_dir().path();
  const std::string log = dir + "/access.log";
  const ReservedPort port;
  Process* kivd =
      start_kivd({"-c", conf(port, "ssl_certificate " + dir + "/a.pem; " + "ssl_certificate_key " +
                                       dir + "/a.key; " + "access_log " + log + ";")},
                 SINGLE);
  ASSERT_NE(kivd, nullptr);
  ASSERT_TRUE(wait_until_serving(*kivd)) << kivd->output(Stream::Err);
  // The test never creates the log itself, so the daemon must have.
  EXPECT_TRUE(std::filesystem::exists(log));
  EXPECT_TRUE(stop_kivd(*kivd).exited_with(0));
}

}  // namespace
}  // namespace kiv::e2e
