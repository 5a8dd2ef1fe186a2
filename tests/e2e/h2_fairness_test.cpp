// HTTP/2 clients that are fast or hostile without breaking the protocol: one connection that
// keeps its socket full does not keep the serving thread from its other connections, frames
// that ask for work and get none done end the connection, and credit a client returns for
// what it read is never taken for a flood, even after the stream it was sent on has closed.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/h2_client.hpp"
#include "support/h2_site.hpp"
#include "support/static_site.hpp"

namespace kiv::e2e {
namespace {

using h2::H2Client;
using Clock = std::chrono::steady_clock;

constexpr std::size_t MiB = 1024 * 1024;

std::string repeated(const std::string& one, std::size_t times) {
  std::string out;
  out.reserve(one.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += one;
  return out;
}

// How long a plain request on another connection of the same serving thread may take while a
// flood runs. The flood lasts far longer (FLOOD_FOR): a thread that served the flood until its
// socket ran dry would answer only when the flood stops. Generous for the sanitizer build
// under a loaded machine (ctest -j 16); an idle daemon answers in a few milliseconds.
constexpr auto SERVED_WITHIN = std::chrono::milliseconds(4000);
constexpr auto FLOOD_FOR = std::chrono::seconds(12);

class H2FairnessTest : public H2SiteTest {
 protected:
  void SetUp() override {
    H2SiteTest::SetUp();
    // One serving thread: every connection of the test shares it.
    ASSERT_TRUE(start_h2("send_timeout 20s;"));
    document("files/big", noise(4 * MiB));
  }
};

// Sends `unit` again and again on a client of its own thread until told to stop, the flood
// time passes or the server stops taking it.
class Flood {
 public:
  Flood(H2Client& client, std::string unit) : client_(client), unit_(std::move(unit)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Flood() { stop(); }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  std::uint64_t sent() const { return sent_.load(); }
  bool over() const { return over_.load(); }
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    const auto until = Clock::now() + FLOOD_FOR;
    while (!stopping_ && Clock::now() < until) {
      if (!client_.send(unit_, std::chrono::milliseconds(500))) break;
      sent_ += unit_.size();
    }
    over_ = true;
  }

  H2Client& client_;
  const std::string unit_;
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<bool> over_{false};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

struct FloodCase {
  std::string what;
  h2::Settings settings;
  std::uint32_t connection_increment = 0;
  // What the client sends before the flood (its requests), made for the started client.
  std::function<std::string(H2Client&)> before;
  std::string unit;  // sent again and again
  // Whether the flood asks for work and gets none done: the connection is then ended for it.
  bool ended_for_it = true;
};

void PrintTo(const FloodCase& c, std::ostream* out) { *out << c.what; }

std::string streams_for_big(H2Client& c, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += c.get(2 * i + 1, "/files/big");
  return out;
}

const std::vector<FloodCase> FLOOD_CASES = {
    // Every stream's window is shut, so the connection's credit moves nothing: each update is
    // work for nothing, however many streams are open.
    {"connection credit while every stream window is shut",
     {{h2::INITIAL_WINDOW_SIZE, 0}},
     0,
     [](H2Client& c) { return streams_for_big(c, 128); },
     repeated(h2::window_update(0, 1), 4096)},
    {"frames of a type nobody knows",
     {},
     0,
     [](H2Client&) { return std::string(); },
     repeated(h2::frame(0x42, 0, 0, ""), 4096)},
    // Credit for bytes sent, returned a byte at a time: each update returns what is owed, so
    // it is no flood while the debt lasts; it still may not starve the thread.
    {"connection credit returned a byte at a time",
     {{h2::INITIAL_WINDOW_SIZE, 1 << 24}},
     0,
     [](H2Client& c) { return streams_for_big(c, 1); },
     repeated(h2::window_update(0, 1), 4096),
     false},
};

class H2FloodFairnessTest : public H2FairnessTest,
                            public ::testing::WithParamInterface<FloodCase> {};

TEST_P(H2FloodFairnessTest, OtherConnectionsOfTheThreadAreServedMeanwhile) {
  const FloodCase& c = GetParam();
  ASSERT_TRUE(serves_fresh());
  auto attacker = H2Client::connect(tls_port_.port(), 64 * 1024);
  ASSERT_TRUE(attacker) << attacker.error();
  H2Client& a = **attacker;
  ASSERT_TRUE(a.start(c.settings, c.connection_increment));
  ASSERT_TRUE(a.send(c.before(a)));

  Flood flood(a, c.unit);
  // The flood is under way (or already cut off) before the other client asks.
  ASSERT_TRUE(eventually([&] { return flood.sent() >= 1 * MiB || flood.over(); }, 10s));
  const auto asked = Clock::now();
  const HttpReply reply = fetch(tls_url("/small"), tls(true));
  const auto took = Clock::now() - asked;
  const bool flood_was_running = !flood.over();
  flood.stop();

  EXPECT_EQ(reply.status, 200) << reply.error;
  EXPECT_LT(took, SERVED_WITHIN)
      << "a request on another connection took "
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
      << " ms while the flood " << (flood_was_running ? "ran" : "had ended");
  if (c.ended_for_it) {
    const auto ending = a.until_end(10s);
    ASSERT_TRUE(ending.goaway.has_value()) << "the flood was not ended";
    EXPECT_EQ(h2::error_name(*ending.goaway), "ENHANCE_YOUR_CALM");
  }
  EXPECT_TRUE(serves_fresh());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, H2FloodFairnessTest, ::testing::ValuesIn(FLOOD_CASES), [](const auto& info) {
      std::string name = info.param.what;
      std::replace_if(
          name.begin(), name.end(),
          [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '_');
      return name;
    });

// Reads the answers of `streams` to their ends, returning credit for every DATA frame to the
// stream and to the connection as its application takes the bytes, 4 KiB at a time. The
// bodies by stream; a GOAWAY met on the way ends the reading.
struct Downloads {
  std::map<std::int32_t, std::string> bodies;
  std::map<std::int32_t, bool> complete;
  std::optional<std::uint32_t> goaway;
};

Downloads download(H2Client& c, std::size_t streams, std::chrono::seconds limit) {
  Downloads d;
  const auto deadline = Clock::now() + limit;
  std::size_t left = streams;
  while (left > 0 && !c.ended() && Clock::now() < deadline) {
    auto f = c.next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    if (!f) continue;
    if (f->type == h2::GOAWAY) {
      d.goaway = f->error_code();
      break;
    }
    if (f->type == h2::RST_STREAM) {
      ADD_FAILURE() << "stream " << f->stream << " reset: " << h2::error_name(f->error_code());
      break;
    }
    if (f->type == h2::DATA && !f->payload.empty()) {
      d.bodies[f->stream] += f->payload;
      std::string credit;
      for (std::size_t at = 0; at < f->payload.size(); at += 4096) {
        const auto n =
            static_cast<std::uint32_t>(std::min<std::size_t>(4096, f->payload.size() - at));
        credit += h2::window_update(f->stream, n) + h2::window_update(0, n);
      }
      c.send(credit);
    }
    if ((f->type == h2::DATA || f->type == h2::HEADERS) && (f->flags & h2::END_STREAM) != 0) {
      d.complete[f->stream] = true;
      --left;
    }
  }
  return d;
}

// Windows far larger than the files and a receive buffer of megabytes: the daemon sends what
// the socket buffers hold and closes its streams long before the client has read their last
// frames, for which the client then returns credit on streams that are closed. That is no
// flood: the connection goes on and answers the next request.
TEST_F(H2FairnessTest, CreditReturnedAfterTheAnswersEndedIsNoFlood) {
  struct Case {
    std::string what;
    std::string file;
    std::size_t size;
    int streams;
  };
  const std::vector<Case> cases = {
      {"one long download", "files/ten", 10 * MiB, 1},
      {"twelve downloads at once", "files/one", 1 * MiB, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string body = noise(c.size, static_cast<std::uint32_t>(c.size));
    document(c.file, body);
    auto client = H2Client::connect(tls_port_.port(), 8 * 1024 * 1024);
    ASSERT_TRUE(client) << client.error();
    H2Client& h = **client;
    ASSERT_TRUE(h.start({{h2::INITIAL_WINDOW_SIZE, 0x7fffffff}}, 0x7fffffff - 65535));
    std::string requests;
    for (int i = 0; i < c.streams; ++i) requests += h.get(2 * i + 1, "/" + c.file);
    ASSERT_TRUE(h.send(requests));
    // Reading starts once the socket buffers have filled (or the answers stopped coming), so
    // that the last frames are read long after the daemon sent them.
    std::size_t seen = 0;
    eventually(
        [&] {
          const std::size_t now = h.unread_bytes();
          const bool still = now == seen && now > 0;
          seen = now;
          if (!still) std::this_thread::sleep_for(std::chrono::milliseconds(200));
          return still;
        },
        5s);
    const Downloads d = download(h, static_cast<std::size_t>(c.streams), std::chrono::seconds(60));
    EXPECT_FALSE(d.goaway.has_value()) << "GOAWAY " << h2::error_name(*d.goaway);
    for (int i = 0; i < c.streams; ++i) {
      const std::int32_t id = 2 * i + 1;
      EXPECT_TRUE(d.complete.contains(id)) << "stream " << id << " did not end";
      EXPECT_TRUE(d.bodies.contains(id) && d.bodies.at(id) == body)
          << "stream " << id << " body differs";
    }
    const std::int32_t next = 2 * c.streams + 1;
    ASSERT_TRUE(h.send(h.get(next, "/small")));
    const auto answer = h.answer(next, std::chrono::seconds(10));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "small\n");
    EXPECT_FALSE(answer.goaway.has_value()) << h2::error_name(*answer.goaway);
  }
}

}  // namespace
}  // namespace kiv::e2e
