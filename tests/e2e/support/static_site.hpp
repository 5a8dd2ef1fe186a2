#pragma once

// What the static-file tests share: a daemon serving a document root of the test's own, the
// way its file-system calls run (the file-I/O gate), the three ways a client reaches it, and
// helpers to make files and read answers.

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/http.hpp"
#include "support/kivd_test.hpp"
#include "support/net.hpp"
#include "support/process.hpp"

namespace kiv::e2e {

// 2023-11-14 22:13:20 UTC: "6553f100" in hexadecimal, the time of change of the documents.
inline constexpr std::int64_t MTIME = 1700000000;

// Where the daemon runs its file-system calls: on the serving thread itself (its default), or
// on the pool of blocking threads behind the gate, as `kiv_file_io_timeout` asks. The two
// take different paths inside the daemon (which thread opens a file, how its body is read and
// sent), and a client must see the same answers from both.
enum class FileGate { Inline, Pooled };

// "Inline" or "Pooled", as the parameterized tests are named and their parameter printed.
std::string gate_name(const ::testing::TestParamInfo<FileGate>& info);
void PrintTo(FileGate gate, std::ostream* out);

using Fields = std::vector<std::pair<std::string, std::string>>;

// Bytes that differ from their neighbours, so that a part sent from the wrong offset or twice
// shows.
std::string noise(std::size_t size, std::uint32_t seed = 2463534242u);

std::string read_file(const std::string& path);

// How often `needle` occurs in `text`, overlapping occurrences included.
std::size_t count(const std::string& text, std::string_view needle);

std::string replace_all(std::string text, std::string_view what, const std::string& with);

// The gzip stream `compressed` unpacked; nothing when it is not one whole gzip stream.
std::optional<std::string> gunzip(const std::string& compressed);

// The fields of a raw response head in the order sent, without the status line.
Fields fields_of(const std::string& head);

// `fields` without the ones named `name`.
Fields without(Fields fields, const std::string& name);

// Waits for `done`, polling; a failure guard, never a measure.
bool eventually(const std::function<bool()>& done, Millis limit = 20s);

// Whether process `pid` has `path` open (as a deleted file when `deleted`).
bool holds_open(pid_t pid, const std::string& path, bool deleted = false);

// Holds the threads of `pid` named `name` (the blocking pool's) inside their next file-system
// call (a lookup, an open, a read of a file or a directory), as a file system that stopped
// answering holds the threads that call into it, and lets the calls go on when released or at
// the end of its scope. A thread is taken only while it waits for work, and stopped only on
// entering such a call: at neither point does it hold anything the rest of the daemon may wait
// for (the pool's queue, the event loop's, the allocator's), which a thread stopped at any
// other moment might. Only a thread of a child of this process can be held, and only where
// tracing is allowed. A thread of this process follows the held ones meanwhile.
class HeldFileCalls {
 public:
  HeldFileCalls(pid_t pid, const std::string& name);
  HeldFileCalls(const HeldFileCalls&) = delete;
  HeldFileCalls& operator=(const HeldFileCalls&) = delete;
  ~HeldFileCalls();

  // The threads of that name, and how many of them were taken.
  std::size_t found() const { return found_; }
  std::size_t count() const { return taken_; }
  // Whether a thread is held inside a file-system call now.
  bool holding();
  // Lets every call go on and the threads run untraced.
  void release();

 private:
  struct Traced;
  void follow(pid_t pid, std::string name);

  std::mutex mutex_;  // guards what follows
  std::condition_variable changed_;
  bool started_ = false;  // the threads have been taken, or could not be
  bool releasing_ = false;
  std::size_t found_ = 0;
  std::size_t taken_ = 0;
  std::size_t held_ = 0;
  std::thread tracer_;  // the one thread allowed to steer the traced ones
};

class StaticSiteTest : public KivdTest {
 protected:
  explicit StaticSiteTest(FileGate gate = FileGate::Inline) : gate_(gate) {}

  void SetUp() override;
  void TearDown() override;

  // Writes the configuration with `http` in the http context and `main` in the main one, and
  // returns its path (empty, and a test failure, when it cannot be made). In `http`, "LISTEN" is
  // the listen directive of the test's plain port, "LISTEN_TLS" that of a port with TLS and HTTP/2,
  // "ROOT" the document root and "DIR" the test's directory. With the pooled gate the http context
  // also sets a file-I/O timeout, so a configuration that sets one itself belongs to a test of the
  // inline gate.
  std::string write_config(std::string http, const std::string& main = "");

  // Starts kivd on the configuration write_config makes, in `env`, and waits until it serves.
  bool serve(std::string http, const std::string& main = "", const EnvChanges& env = SINGLE);

  // Writes a document under the root with its time of change set to `mtime`; returns its path.
  std::string document(const std::string& relative, const std::string& content,
                       std::int64_t mtime = MTIME);

  std::string url(const std::string& path) const;
  std::string tls_url(const std::string& path) const;
  FetchOptions tls(bool http2) const;

  // The three ways a client reaches the daemon.
  struct Transport {
    std::string name;
    std::function<std::string(const std::string&)> url;
    FetchOptions options;
  };
  std::vector<Transport> transports() const;

  // One raw HTTP/1.1 request for `target` with `extra` header lines on a connection of its
  // own; nothing when no answer came.
  std::optional<RawConnection::Response> raw(const std::string& method, const std::string& target,
                                             const std::string& extra = "");

  // Expects the error log DIR/error.log to name `what` nowhere, once a request that logs has
  // shown that the log is written. For a configuration with that error log and the location
  // `/marker { add_header X-Echo $uri; return 200; }`, which refuses a control byte in the
  // path and logs why.
  void expect_not_logged(const std::string& what);

  const FileGate gate_;
  std::string dir_;
  std::string root_;
  ReservedPort port_;
  ReservedPort tls_port_;
  Process* kivd_ = nullptr;

 private:
  bool make_certificate();
};

// A static-file test that runs once under each gate.
class StaticSiteGatesTest : public StaticSiteTest, public ::testing::WithParamInterface<FileGate> {
 protected:
  StaticSiteGatesTest() : StaticSiteTest(GetParam()) {}
};

}  // namespace kiv::e2e
