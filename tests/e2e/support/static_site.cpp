/*
 * Gives static-file tests a kivd of their own to talk to, and a way to freeze its threads on their
 * way into the file system. A test calls serve, which has write_config fill in the placeholders,
 * starts the daemon and waits until it answers; the URL, TLS and raw-request helpers then reach it
 * on two reserved ports, and TearDown checks that a pooled run had pool threads. HeldFileCalls
 * starts a tracer thread that steers the named threads with ptrace and shares its flags and
 * counters with the test's thread under one mutex. The free functions make data, take answers
 * apart and poll.
 */
#include "support/static_site.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace kiv::e2e {

std::string gate_name(const ::testing::TestParamInfo<FileGate>& info) {
  return info.param == FileGate::Inline ? "Inline" : "Pooled";
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FileGate.
void PrintTo(FileGate gate, std::ostream* out) {
  *out << (gate == FileGate::Inline ? "Inline" : "Pooled");
}

// A 32-bit xorshift generator that keeps the low byte of each state, so the same seed gives the
// same bytes in every run. Seed 1 leads to state 270369 (0x42021) and a first byte of 0x21. A seed
// of 0 would stay 0 and yield only zero bytes.
std::string noise(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  std::uint32_t x = seed;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xff);
  }
  return out;
}

std::size_t count(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  // Searching on from at + 1 rather than past the match is what counts overlaps: "aa" occurs twice
  // in "aaa".
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A file that cannot be opened reads as an empty string, so a caller may poll for a log that does
// not exist yet.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string replace_all(std::string text, std::string_view what, const std::string& with) {
  // The search resumes after the inserted text, so a replacement that contains `what` is not
  // expanded again. `what` must not be empty: it would match at every position and the loop would
  // not end.
  for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += with.size()) {
    text.replace(at, what.size(), with);
  }
  return text;
}

std::optional<std::string> gunzip(const std::string& compressed) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib accept the gzip wrapper only, so a bare zlib or
  // deflate stream fails.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  z.avail_in = static_cast<uInt>(compressed.size());
  std::string out;
  int rc = Z_OK;
  char chunk[65536];
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - z.avail_out);
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
  }
  // Truncated input runs out before Z_STREAM_END, and bytes after the end of the stream leave
  // avail_in above zero; both count as not whole. A second gzip member appended to the first is
  // therefore refused too.
  const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  if (!whole) return std::nullopt;
  return out;
}

Fields fields_of(const std::string& head) {
  Fields fields;
  std::size_t start = head.find("\r\n");
  // `start` is the line break before the next field, which skips the status line. On a last line
  // without a break `end` is npos, so substr takes the rest and the loop stops.
  while (start != std::string::npos && start + 2 < head.size()) {
    const std::size_t end = head.find("\r\n", start + 2);
    const std::string line = head.substr(start + 2, end - start - 2);
    const std::size_t colon = line.find(':');
    std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
    // Only one leading space is dropped; further white space stays in the value, so that tests can
    // see it.
    if (!value.empty() && value.front() == ' ') value.erase(0, 1);
    fields.emplace_back(line.substr(0, colon), value);
    start = end;
  }
  return fields;
}

Fields without(Fields fields, const std::string& name) {
  // Names are compared with case, so "etag" does not remove "ETag".
  std::erase_if(fields, [&](const auto& f) { return f.first == name; });
  return fields;
}

bool eventually(const std::function<bool()>& done, Millis limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so it is tried at least once, and once more after
  // the last sleep.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

bool holds_open(pid_t pid, const std::string& path, bool deleted) {
  const auto files = open_files(pid);
  // In /proc, Linux appends " (deleted)" to the link of an unlinked file. The match is exact, so
  // an open file that was unlinked is not found under its plain path.
  return std::ranges::find(files, deleted ? path + " (deleted)" : path) != files.end();
}

void StaticSiteTest::SetUp() {
  // Names are appended to dir_ directly, here and in the other methods, so it has to end in a
  // slash.
  dir_ = temp_dir().file("");
  root_ = dir_ + "www";
  std::filesystem::create_directories(root_);
}

void StaticSiteTest::TearDown() {
  // A test of the pooled gate whose calls all ran on the serving thread would have tested the
  // inline gate twice. The pool starts its first thread for the first call and keeps it.
  if (gate_ == FileGate::Pooled && kivd_ != nullptr && !HasFailure() && !IsSkipped()) {
    // Has to run before the base class's TearDown, while the daemon's threads can still be listed.
    EXPECT_FALSE(thread_ids(kivd_->pid(), "kiv-blocking").empty())
        << "no file-system call of the test ran on the blocking pool";
  }
  KivdTest::TearDown();
}

std::string StaticSiteTest::write_config(std::string http, const std::string& main) {
  if (http.find("LISTEN_TLS") != std::string::npos && !make_certificate()) {
    ADD_FAILURE() << "no certificate for the TLS port";
    return "";
  }
  // LISTEN_TLS goes before LISTEN, which is its prefix: the other way round, the plain directive
  // would be put in and "_TLS" left behind it. Placeholders are replaced in `http` only, not in
  // `main`.
  http = replace_all(http, "LISTEN_TLS",
                     "listen " + tls_port_.address() + " ssl http2; ssl_certificate " + dir_ +
                         "server.pem; ssl_certificate_key " + dir_ + "server.key");
  http = replace_all(http, "LISTEN", "listen " + port_.address());
  http = replace_all(http, "ROOT", root_);
  http = replace_all(http, "DIR", dir_);
  const std::string gate = gate_ == FileGate::Pooled ? "kiv_file_io_timeout 5;\n" : "";
  return temp_dir().write(
      "kiv.conf", "worker_processes 1;\n" + main + "\nevents {}\nhttp {\n" + gate + http + "\n}\n");
}

bool StaticSiteTest::serve(std::string http, const std::string& main, const EnvChanges& env) {
  const std::string conf = write_config(std::move(http), main);
  if (conf.empty()) return false;
  kivd_ = start_kivd({"-c", conf}, env);
  return kivd_ != nullptr && wait_until_serving(*kivd_);
}

void StaticSiteTest::expect_not_logged(const std::string& what) {
  FetchOptions as_is;
  as_is.path_as_is = true;
  EXPECT_EQ(fetch(url("/marker%01"), as_is).status, 500);
  const std::string log = dir_ + "error.log";
  EXPECT_TRUE(eventually([&] { return read_file(log).find("control byte") != std::string::npos; }))
      << read_file(log);
  // Checked only after the marker's entry has appeared, since a log not yet written would pass
  // without proving anything.
  EXPECT_EQ(read_file(log).find(what), std::string::npos) << read_file(log);
}

bool StaticSiteTest::make_certificate() {
  return e2e::make_certificate(dir_ + "server.key", dir_ + "server.pem").has_value();
}

std::string StaticSiteTest::document(const std::string& relative, const std::string& content,
                                     std::int64_t mtime) {
  const std::string path = temp_dir().write("www/" + relative, content);
  // Sets access and modification time alike, with zero nanoseconds, so the file's time is exactly
  // the whole second asked for.
  const timespec times[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
  EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  return path;
}

std::string StaticSiteTest::url(const std::string& path) const {
  return "http://" + port_.address() + path;
}

std::string StaticSiteTest::tls_url(const std::string& path) const {
  // Uses the name and not the address, because the certificate is issued for "localhost".
  return "https://localhost:" + std::to_string(tls_port_.port()) + path;
}

FetchOptions StaticSiteTest::tls(bool http2) const {
  FetchOptions options;
  options.http2 = http2;
  options.ca_file = dir_ + "server.pem";
  // Pins the name to IPv4 loopback for this port, so the client does not depend on how the system
  // resolves "localhost". The self-signed certificate serves as its own CA above.
  options.resolve = {"localhost:" + std::to_string(tls_port_.port()) + ":127.0.0.1"};
  return options;
}

// The URL functions capture `this`, so the list must not outlive the fixture.
std::vector<StaticSiteTest::Transport> StaticSiteTest::transports() const {
  return {
      {"plain HTTP/1.1", [this](const std::string& p) { return url(p); }, {}},
      {"HTTP/1.1 over TLS", [this](const std::string& p) { return tls_url(p); }, tls(false)},
      {"HTTP/2 over TLS", [this](const std::string& p) { return tls_url(p); }, tls(true)},
  };
}

std::optional<RawConnection::Response> StaticSiteTest::raw(const std::string& method,
                                                           const std::string& target,
                                                           const std::string& extra) {
  RawConnection connection(port_.port());
  if (!connection.connected()) return std::nullopt;
  // `extra` is pasted in as it is: each header line in it must end with its own "\r\n".
  connection.send(method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n" + extra +
                  "Connection: close\r\n\r\n");
  return connection.response(method == "HEAD");
}

namespace {

// The system calls by which the gate's calls reach the file system: the thread that makes one
// waits for the file system to answer.
bool file_system_call(std::uint64_t nr) {
  // Calls are told apart by number alone, so a read counts whatever its descriptor refers to.
  switch (nr) {
#ifdef SYS_open
    // These older calls do not exist on every architecture; aarch64, for one, has only the
    // variants below.
    case SYS_open:
    case SYS_stat:
    case SYS_lstat:
#endif
    case SYS_openat:
    case SYS_newfstatat:
    case SYS_statx:
    case SYS_getdents64:
    case SYS_read:
    case SYS_pread64:
      return true;
    default:
      return false;
  }
}

// `value` as the last argument of ptrace(), which reads a pointer.
void* word(std::uintptr_t value) { return reinterpret_cast<void*>(value); }

// Whether thread `tid` of `pid` sleeps in the kernel on a futex: a pool thread does so only
// while it waits for work, its queue's lock released.
bool waits_for_work(pid_t pid, pid_t tid) {
  // The first word of this file is the number of the call the thread is blocked in (202 for futex
  // on x86-64), or "running". If the file cannot be read the string stays empty and the answer is
  // false.
  std::string call;
  std::ifstream(fmt::format("/proc/{}/task/{}/syscall", pid, tid)) >> call;
  return call == std::to_string(SYS_futex);
}

}  // namespace

// One thread taken by the tracer.
struct HeldFileCalls::Traced {
  pid_t tid = 0;
  bool stopped = false;  // in a stop the tracer has not ended
  bool gone = false;     // ended, or no longer traced
};

HeldFileCalls::HeldFileCalls(pid_t pid, const std::string& name) {
  tracer_ = std::thread([this, pid, name] { follow(pid, name); });
  std::unique_lock lock(mutex_);
  // found_ and taken_ are not written again once started_ is set, which is why found() and count()
  // can read them without the lock.
  changed_.wait(lock, [&] { return started_; });
}

HeldFileCalls::~HeldFileCalls() {
  // The tracer leaves its loop only on a release, so joining without one would hang. Releasing a
  // second time does no harm.
  release();
  tracer_.join();
}

bool HeldFileCalls::holding() {
  const std::lock_guard lock(mutex_);
  return held_ > 0;
}

void HeldFileCalls::release() {
  const std::lock_guard lock(mutex_);
  // Only raises the flag; the tracer does the detaching, as ptrace takes requests only from the
  // thread that attached. holding() can stay true until it has finished.
  releasing_ = true;
  changed_.notify_all();
}

void HeldFileCalls::follow(pid_t pid, std::string name) {
  std::vector<Traced> traced;
  for (const pid_t tid : thread_ids(pid, name)) {
    {
      const std::lock_guard lock(mutex_);
      ++found_;
    }
    // Idle already, unless the call that started it is still settling.
    if (!eventually([&] { return waits_for_work(pid, tid); })) continue;
    // PTRACE_SEIZE attaches without stopping the thread, hence the interrupt and the wait that
    // follow. TRACESYSGOOD marks system-call stops with bit 0x80, so they report 133 and not 5,
    // the number of a genuine SIGTRAP.
    if (::ptrace(PTRACE_SEIZE, tid, nullptr, word(PTRACE_O_TRACESYSGOOD)) != 0) continue;
    ::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr);
    int status = 0;
    if (::waitpid(tid, &status, __WALL) != tid || !WIFSTOPPED(status)) continue;
    // Onward, stopping at every system call it enters or leaves.
    ::ptrace(PTRACE_SYSCALL, tid, nullptr, nullptr);
    traced.push_back(Traced{tid});
  }
  {
    const std::lock_guard lock(mutex_);
    taken_ = traced.size();
    started_ = true;
  }
  changed_.notify_all();

  // Each stop of a traced thread is seen here: one that enters a file-system call stays
  // stopped there; any other goes on, with the signal that stopped it, if any.
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      // Polled, since a stop is only seen by asking: a short wait that a release ends.
      changed_.wait_for(lock, 1ms, [&] { return releasing_; });
      if (releasing_) break;
    }
    for (Traced& t : traced) {
      if (t.gone || t.stopped) continue;
      int status = 0;
      const pid_t got = ::waitpid(t.tid, &status, __WALL | WNOHANG);
      if (got == 0) continue;
      if (got < 0 || !WIFSTOPPED(status)) {
        t.gone = true;
        continue;
      }
      const int signal = WSTOPSIG(status);
      if (signal == (SIGTRAP | 0x80)) {
        // Entry and exit stops look the same in the wait status, so the kernel is asked which one
        // this is. If the request fails, the zeroed `op` is not an entry and the thread simply
        // goes on.
        __ptrace_syscall_info info{};
        ::ptrace(PTRACE_GET_SYSCALL_INFO, t.tid, word(sizeof info), &info);
        if (info.op == PTRACE_SYSCALL_INFO_ENTRY && file_system_call(info.entry.nr)) {
          // Holding consists of not resuming: at the entry stop the call has not been carried out
          // yet.
          t.stopped = true;
          const std::lock_guard lock(mutex_);
          ++held_;
          continue;
        }
        ::ptrace(PTRACE_SYSCALL, t.tid, nullptr, nullptr);
      } else if (status >> 16 == PTRACE_EVENT_STOP) {
        ::ptrace(PTRACE_SYSCALL, t.tid, nullptr, nullptr);
      } else {
        ::ptrace(PTRACE_SYSCALL, t.tid, nullptr, word(static_cast<std::uintptr_t>(signal)));
      }
    }
  }

  // Released: each thread stopped first where it is, then let go, a held call going on into
  // the file system.
  for (Traced& t : traced) {
    if (t.gone) continue;
    int signal = 0;
    // PTRACE_DETACH works only on a stopped thread. Held ones already are; a running one is
    // interrupted and waited for first.
    if (!t.stopped) {
      ::ptrace(PTRACE_INTERRUPT, t.tid, nullptr, nullptr);
      int status = 0;
      if (::waitpid(t.tid, &status, __WALL) != t.tid || !WIFSTOPPED(status)) continue;
      const int stop = WSTOPSIG(status);
      // The wait may report a signal about to be delivered instead of the interrupt. It is handed
      // on with the detach, or the thread would lose it.
      if (stop != (SIGTRAP | 0x80) && status >> 16 == 0) signal = stop;
    }
    ::ptrace(PTRACE_DETACH, t.tid, nullptr, word(static_cast<std::uintptr_t>(signal)));
  }
  const std::lock_guard lock(mutex_);
  held_ = 0;
}

}  // namespace kiv::e2e
