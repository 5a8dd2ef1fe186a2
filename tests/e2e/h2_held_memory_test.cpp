// What one HTTP/2 connection with many streams makes the daemon hold, seen from outside as the
// growth of the serving process's resident memory: request bodies that the handlers have read
// are not kept (in the capacity of a buffer that once held a burst), and the compressor of
// each gzip answer counts against the connection's bound of held response bytes, so that the
// streams behind a full bound wait for their handlers instead of each making a compressor.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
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

constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = 1024 * KiB;
// The daemon's receive windows, the connection's and each stream's.
constexpr std::size_t WINDOW_BYTES = MiB;
constexpr std::int32_t STREAMS = 128;  // as many as the daemon lets a client open

class H2HeldMemoryTest : public H2SiteTest {
 protected:
  void SetUp() override {
    H2SiteTest::SetUp();
    // Compresses to about half: every gzip answer is megabytes, far more than a window of 0
    // lets out.
    document("gz/big.txt", half_compressible(4 * MiB));
    ASSERT_TRUE(start_h2("client_max_body_size 0;",
                         "    location /gz/ { root ROOT; default_type text/plain; gzip on; "
                         "gzip_types text/plain; gzip_min_length 1; }",
                         measured()));
  }

  // The resident growth over `baseline` once what the streams do has settled, recorded in the
  // test's XML report to compare builds.
  std::uint64_t growth(std::uint64_t baseline) {
    // Long enough for every handler that may run to have done what it does.
    std::this_thread::sleep_for(1s);
    const std::uint64_t now = resident();
    const std::uint64_t grown = now > baseline ? now - baseline : 0;
    RecordProperty("growth_kib", std::to_string(grown / KiB));
    return grown;
  }
};

// Reads the daemon's frames until the connection's window that it gave this client is at least
// `wanted` (each stream's window opens with the connection's), or the connection failed.
bool window_for(H2Client& client, std::size_t& window, std::size_t wanted) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (window < wanted && std::chrono::steady_clock::now() < deadline) {
    const auto f = client.next(500ms);
    if (client.ended()) return false;
    if (!f) continue;
    if (f->type == h2::GOAWAY || f->type == h2::RST_STREAM) {
      ADD_FAILURE() << f->describe();
      return false;
    }
    if (f->type == h2::WINDOW_UPDATE && f->stream == 0) window += f->u32(0) & 0x7fffffff;
  }
  return window >= wanted;
}

struct Upload {
  std::string what;
  std::size_t step_bytes;  // written at a time, as far as the window goes
};

void PrintTo(const Upload& u, std::ostream* out) { *out << u.what; }

class H2HeldBodiesTest : public H2HeldMemoryTest, public ::testing::WithParamInterface<Upload> {};

// Proxied uploads without a length on every stream of one connection, 1 MiB each, one stream
// after the other as the connection's window lets them; the streams stay open, their
// handlers waiting for the rest. What a stream holds meanwhile is its handler's state and the
// proxy's, not the megabyte it was sent: a daemon that kept each body's buffers grew by about a
// megabyte per stream in bursts, and by 200 kB in 64 KiB steps.
TEST_P(H2HeldBodiesTest, ReadBodiesAreNotKept) {
  const Upload& u = GetParam();
  auto client = started();
  ASSERT_NE(client, nullptr);
  const std::string body(16 * KiB, 'u');
  // The protocol's first window: the daemon's raise to WINDOW_BYTES follows its SETTINGS.
  std::size_t window = 65535;
  const auto upload = [&](std::int32_t id) {
    if (!client->send(client->request(id, "POST", "/up/held", false))) return false;
    for (std::size_t left = WINDOW_BYTES; left > 0;) {
      // The daemon opens the window again as its handlers read, half of it at a time.
      if (!window_for(*client, window, 1)) return false;
      const std::size_t write = std::min({u.step_bytes, window, left});
      std::string frames;
      for (std::size_t at = 0; at < write; at += body.size())
        frames += h2::data(id, std::string_view(body).substr(0, write - at), false);
      if (!client->send(frames)) return false;
      window -= write;
      left -= write;
    }
    return true;
  };
  // Warm-up: what the first streams set up is in the baseline.
  ASSERT_TRUE(upload(1));
  ASSERT_TRUE(upload(3));
  const std::uint64_t baseline = resident();
  for (std::int32_t id = 5; id < 5 + 2 * STREAMS - 4; id += 2) ASSERT_TRUE(upload(id)) << id;
  const std::uint64_t grown = growth(baseline);
  // A stream holds at most a piece (64 KiB) while its handler reads, and none once it waits.
  // Measured per stream: 11 kB in either row on the sanitizer build; 12 kB (bursts) and
  // 25 kB (64 KiB writes) on the release build, where a daemon that kept the bodies' buffers
  // grew by 845 kB and 560 kB.
  EXPECT_LT(grown, (STREAMS - 2) * 64 * KiB) << "grew by " << grown / KiB << " KiB";
  EXPECT_TRUE(serves_fresh());
}

INSTANTIATE_TEST_SUITE_P(Steps, H2HeldBodiesTest,
                         ::testing::Values(Upload{"bursts", WINDOW_BYTES},
                                           Upload{"64 KiB writes", 64 * KiB}),
                         [](const auto& info) {
                           std::string name = info.param.what;
                           std::replace_if(
                               name.begin(), name.end(), [](char ch) { return !std::isalnum(ch); },
                               '_');
                           return name;
                         });

// Gzip answers on every stream of one connection whose windows the client keeps at 0. Each
// compressor's state (some 256 KiB) counts against the connection's bound of held response
// bytes (2 MiB): a few streams compress, the handlers of the others wait until the send
// time-out resets those. A daemon that let every stream make its compressor grew by
// 300 kB per stream.
TEST_F(H2HeldMemoryTest, CompressorsCountAgainstTheBound) {
  // Warm-up: one answer in full.
  FetchOptions options = tls(true);
  options.headers.push_back("accept-encoding: gzip");
  const HttpReply reply = fetch(tls_url("/gz/big.txt"), options);
  ASSERT_EQ(reply.status, 200) << reply.error;
  const std::uint64_t baseline = resident();
  auto client = started({{h2::INITIAL_WINDOW_SIZE, 0}}, 0);
  ASSERT_NE(client, nullptr);
  std::string requests;
  for (std::int32_t id = 1; id < 2 * STREAMS; id += 2)
    requests += client->get(id, "/gz/big.txt", {{"accept-encoding", "gzip"}});
  ASSERT_TRUE(client->send(requests));
  const std::uint64_t grown = growth(baseline);
  // Measured: 2.7 MiB on the sanitizer build; 1.9 MiB on the release build, where a daemon
  // that made a compressor for every stream grew by 26 MiB.
  EXPECT_LT(grown, 16 * MiB) << "grew by " << grown / KiB << " KiB";
  // The streams that compress have answered; the others wait for their handlers.
  int answered = 0;
  for (;;) {
    const auto f = client->next(500ms);
    if (!f) break;
    if (f->type == h2::HEADERS) ++answered;
  }
  EXPECT_GT(answered, 0);
  EXPECT_LT(answered, STREAMS);
  EXPECT_TRUE(serves_fresh());
}

}  // namespace
}  // namespace kiv::e2e
