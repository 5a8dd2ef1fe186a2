// HTTP/2 clients that ask for large answers and never take them, for every kind of answer the
// daemon produces (a whole file, one range, two ranges as multipart, gzip, a proxied body):
// clients that keep their flow-control windows shut, and clients that read nothing at all
// from the socket. The serving process's memory stays within a bound per connection, other
// clients are served meanwhile, and the send time-out ends what is stuck.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/h2_client.hpp"
#include "support/h2_site.hpp"
#include "support/net.hpp"

namespace kiv::e2e {
namespace {

using h2::H2Client;

constexpr std::uint64_t MiB = 1024 * 1024;
constexpr std::size_t ANSWER_BYTES = 4 * MiB;
constexpr int CONNECTIONS = 3;
constexpr std::int32_t STREAMS = 20;  // per connection

// The most the serving process's resident memory may grow while CONNECTIONS connections hold
// STREAMS answers each. The daemon holds at most 2 MiB of response bytes per connection beside
// its buffers; the sanitizer build pads and quarantines what is allocated, and each gzip stream
// has its compressor. A daemon that kept the answers it cannot send would hold
// CONNECTIONS * STREAMS * 4 MiB (240 MiB) and more. Measured growth, sanitizer build (release
// build): files and ranges 2-3 MiB (under 1 MiB) with shut windows, 9-14 MiB (1-5 MiB) for
// clients that read nothing; proxied 9-15 MiB (4 MiB); gzip 29-41 MiB (21-24 MiB), mostly the
// compressor of each of the 60 streams.
constexpr std::uint64_t HELD_GROWTH_BYTES = CONNECTIONS * 32 * MiB;

// The send time-out of the configuration.
constexpr auto SEND_TIMEOUT = 2s;

struct Kind {
  std::string what;
  std::string path;
  h2::HeaderList fields;
};

void PrintTo(const Kind& k, std::ostream* out) { *out << k.what; }

const std::vector<Kind> KINDS = {
    {"a whole file", "/files/big.bin", {}},
    {"one range", "/files/big.bin", {{"range", "bytes=100-3999999"}}},
    {"two ranges", "/files/big.bin", {{"range", "bytes=0-1999999,2000000-3999999"}}},
    {"gzip", "/gz/big.txt", {{"accept-encoding", "gzip"}}},
    {"a proxied body", "/up/big?body=" + std::to_string(ANSWER_BYTES), {}},
};

class H2SlowReaderTest : public H2SiteTest, public ::testing::WithParamInterface<Kind> {
 protected:
  void SetUp() override {
    H2SiteTest::SetUp();
    document("files/big.bin", noise(ANSWER_BYTES));
    // Compresses to about half: the gzip answer is still megabytes.
    document("gz/big.txt", half_compressible(2 * ANSWER_BYTES));
    ASSERT_TRUE(start_h2("send_timeout 2s;",
                         "    location /gz/ { root ROOT; default_type text/plain; gzip on; "
                         "gzip_types text/plain; gzip_min_length 1; }"));
    // Warm-up: the row's answer once in full, so that what the first one sets up is in the
    // baseline.
    const Kind& k = GetParam();
    FetchOptions options = tls(true);
    for (const auto& [name, value] : k.fields) options.headers.push_back(name + ": " + value);
    const HttpReply reply = fetch(tls_url(k.path), options);
    ASSERT_TRUE(reply.status == 200 || reply.status == 206) << reply.error;
    ASSERT_GT(reply.body.size(), MiB);
  }

  // The requests of one connection: STREAMS of the row's kind.
  std::string requests(H2Client& client) {
    const Kind& k = GetParam();
    std::string out;
    for (std::int32_t id = 1; id < 2 * STREAMS; id += 2) out += client.get(id, k.path, k.fields);
    return out;
  }

  // Samples the serving process's memory while the clients hold their answers, and checks
  // that fresh connections are served meanwhile. Returns the growth over `baseline`.
  std::uint64_t hold(std::uint64_t baseline) {
    PeakResident peak(serving_pid_);
    // Long enough for every handler that may run to have produced what it holds.
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(serves_fresh());
    const std::uint64_t highest = peak.finish();
    const std::uint64_t growth = highest > baseline ? highest - baseline : 0;
    // In the test's XML report, to compare builds.
    RecordProperty("growth_kib", std::to_string(growth / 1024));
    return growth;
  }
};

// Windows kept shut (16 bytes a stream, the connection's 65535 never given back, as
// `nghttp -w 1 -W 16` asks): the daemon can send almost nothing and must not hold the answers
// meanwhile; the send time-out resets the streams that do not move.
TEST_P(H2SlowReaderTest, WindowsKeptShut) {
  std::vector<std::unique_ptr<H2Client>> clients;
  const std::uint64_t baseline = resident();
  for (int i = 0; i < CONNECTIONS; ++i) {
    auto client = started({{h2::INITIAL_WINDOW_SIZE, 16}}, 0);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client->send(requests(*client)));
    clients.push_back(std::move(client));
  }
  const std::uint64_t growth = hold(baseline);
  EXPECT_LT(growth, HELD_GROWTH_BYTES) << "grew by " << growth / MiB << " MiB";
  // Every stream ends (reset, or its connection closed) once it has not moved for the send
  // time-out; the streams that waited for held bytes to go may take a few rounds of it.
  for (auto& client : clients) {
    std::map<std::int32_t, std::string> ends;
    const auto deadline = std::chrono::steady_clock::now() + 10 * SEND_TIMEOUT;
    while (ends.size() < STREAMS && !client->ended() &&
           std::chrono::steady_clock::now() < deadline) {
      const auto f = client->next(500ms);
      if (!f) continue;
      if (f->type == h2::RST_STREAM) ends[f->stream] = h2::error_name(f->error_code());
      if (f->type == h2::DATA && (f->flags & h2::END_STREAM) != 0) ends[f->stream] = "the end";
      if (f->type == h2::GOAWAY) break;
    }
    for (const auto& [stream, end] : ends) {
      EXPECT_NE(end, "the end") << "stream " << stream << " was sent whole through shut windows";
    }
    EXPECT_TRUE(ends.size() == STREAMS || client->ended())
        << ends.size() << " of " << STREAMS << " streams ended";
  }
  EXPECT_TRUE(serves_fresh());
}

// Nothing read from the socket at all, with windows wide open: the daemon writes until the
// socket takes no more, holds no more than its bound, and ends the connection once a write
// has waited for the send time-out.
TEST_P(H2SlowReaderTest, NothingReadFromTheSocket) {
  std::vector<std::unique_ptr<H2Client>> clients;
  const std::uint64_t baseline = resident();
  for (int i = 0; i < CONNECTIONS; ++i) {
    auto client = connect(16 * 1024);
    ASSERT_NE(client, nullptr);
    std::string hello(h2::PREFACE);
    hello += h2::settings({{h2::INITIAL_WINDOW_SIZE, 1u << 30}});
    hello += h2::window_update(0, 1u << 30) + h2::settings_ack();
    ASSERT_TRUE(client->send(hello + requests(*client)));
    clients.push_back(std::move(client));
  }
  const std::uint64_t growth = hold(baseline);
  EXPECT_LT(growth, HELD_GROWTH_BYTES) << "grew by " << growth / MiB << " MiB";
  // Once a write has waited for the send time-out the daemon lets go of the connection. Its
  // close cannot reach a client that reads nothing (it waits behind the unsent bytes), so it
  // is seen from the daemon's side. The time-out runs only once the socket takes no more: its
  // send buffer first takes megabytes of encrypted answers, and a proxied answer comes only as
  // fast as the upstream fixture sends it. On a loaded machine (a sanitizer build among many
  // tests) either can take far longer than the time-out itself, so the bound is generous: a
  // daemon that never lets go still fails, a passing run waits no longer for it.
  for (auto& client : clients) {
    const std::uint16_t port = client->local_port();
    EXPECT_TRUE(eventually([&] { return !holds_connection(serving_pid_, tls_port_.port(), port); },
                           SEND_TIMEOUT + 120s))
        << "the daemon still holds the connection";
  }
  // Reading now finds the end of the connection after what was already on its way, not the
  // rest of the answers.
  for (auto& client : clients) {
    const auto ending = client->until_end(10s);
    EXPECT_TRUE(ending.closed) << "the connection is still open";
    const auto whole = std::count_if(ending.frames.begin(), ending.frames.end(), [](const auto& f) {
      return f.type == h2::DATA && (f.flags & h2::END_STREAM) != 0;
    });
    EXPECT_LT(whole, STREAMS) << "every answer was sent whole to a client that read nothing";
  }
  EXPECT_TRUE(serves_fresh());
}

INSTANTIATE_TEST_SUITE_P(Kinds, H2SlowReaderTest, ::testing::ValuesIn(KINDS), [](const auto& info) {
  std::string name = info.param.what;
  std::replace_if(
      name.begin(), name.end(), [](char ch) { return !std::isalnum(ch); }, '_');
  return name;
});

}  // namespace
}  // namespace kiv::e2e
