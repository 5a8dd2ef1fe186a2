/*
 * Tests how a process learns from its environment that it runs under a broker. The first cases set
 * variables and check the parsed role, the off switch and the listener list, whose entries read
 * address/key@descriptor and are joined by semicolons. The Adopt cases call adopt(), which takes
 * the channel and listener numbers from the environment, pings the broker over that channel and
 * installs a process-wide client. Environment and client belong to the whole process, so cases
 * unset what they set and the successful adoption runs in a child process.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kiv/core/broker/adopt.hpp"
#include "kiv/core/broker/client.hpp"
#include "kiv/core/broker/env.hpp"
#include "kiv/core/broker/proto.hpp"
#include "kiv/core/broker/sock.hpp"

namespace kiv::core::broker::env {
namespace {

TEST(Role, OnlyTheExactWordMarksTheServingProcess) {
  struct Case {
    std::optional<std::string> value;
    bool serving;
  };
  const Case cases[] = {
      {"serving", true},  {std::nullopt, false}, {"", false},
      {"Serving", false}, {"serving ", false},   {" serving", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    // setenv cannot express absence, so nullopt goes through unsetenv; this keeps "unset" and
    // "empty" as two separate cases and clears the value left by the previous round.
    if (c.value) {
      ::setenv("KIV_ROLE", c.value->c_str(), 1);
    } else {
      ::unsetenv("KIV_ROLE");
    }
    EXPECT_EQ(role(), c.serving);
  }
  ::unsetenv("KIV_ROLE");
}

TEST(BrokerDisabled, AnyTextButEmptyAndZero) {
  struct Case {
    std::optional<std::string> value;
    bool disabled;
  };
  // The text is compared, not read as a number or a boolean, so "00" and "false" both disable the
  // broker. The lone byte 0xff, which is not valid UTF-8, leaves it enabled.
  const Case cases[] = {
      {std::nullopt, false}, {"", false},     {"0", false}, {"1", true},
      {"yes", true},         {"false", true}, {"00", true}, {"\xff", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    if (c.value) {
      ::setenv("KIV_NO_BROKER", c.value->c_str(), 1);
    } else {
      ::unsetenv("KIV_NO_BROKER");
    }
    EXPECT_EQ(broker_disabled(), c.disabled);
  }
  ::unsetenv("KIV_NO_BROKER");
}

// The parse result is dereferenced unchecked, so ip must be a valid literal, written without the
// brackets that the list format puts around IPv6.
common::SocketAddr addr(const char* ip, std::uint16_t port) {
  return common::SocketAddr(*common::IpAddr::parse(ip), port);
}

TEST(ListenerList, ParsesWholeEntriesOnly) {
  struct Case {
    std::string text;
    std::vector<ListenerEntry> entries;
  };
  // A malformed entry is dropped without failing the list. The key is an unsigned 64-bit number,
  // so 18446744073709551615 is kept and one more is not; the descriptor must be above 2 and fit an
  // int, which 2147483648 does not. A leading plus is accepted, blanks are not, and duplicates are
  // kept.
  const Case cases[] = {
      {"0.0.0.0:80/0@4;;[::1]:8443/1@5;", {{addr("0.0.0.0", 80), 0, 4}, {addr("::1", 8443), 1, 5}}},
      {"0.0.0.0:80/0@2", {}},
      {"0.0.0.0:80/0@-4", {}},
      {"0.0.0.0:80/-1@4", {}},
      {"0.0.0.0:80@4", {}},
      {"0.0.0.0:80/0", {}},
      {"[::]:443/18446744073709551615@7", {{addr("::", 443), UINT64_MAX, 7}}},
      {"[::]:443/18446744073709551616@7", {}},
      {"0.0.0.0:80/+3@+9", {{addr("0.0.0.0", 80), 3, 9}}},
      {"0.0.0.0:80/ 0@4", {}},
      {"0.0.0.0:80/0@4 ", {}},
      {" 0.0.0.0:80/0@4", {}},
      {"0.0.0.0:80/0@2147483648", {}},
      {"::1:80/0@4", {}},
      {"[127.0.0.1]:80/0@4", {}},
      {"0.0.0.0:65536/0@4", {}},
      {"localhost:80/0@4", {}},
      // The last "@" and "/" split: the address keeps nothing of them.
      {"0.0.0.0:80/0@4;0.0.0.0:80/0@4", {{addr("0.0.0.0", 80), 0, 4}, {addr("0.0.0.0", 80), 0, 4}}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_listeners(c.text), c.entries);
  }
}

TEST(ListenerList, FormatRoundTrips) {
  const std::vector<ListenerEntry> entries = {
      {addr("0.0.0.0", 80), 0, 4}, {addr("0.0.0.0", 80), 1, 5}, {addr("::", 443), 0, 6}};
  EXPECT_EQ(format_listeners(entries), "0.0.0.0:80/0@4;0.0.0.0:80/1@5;[::]:443/0@6");
  EXPECT_EQ(parse_listeners(format_listeners(entries)), entries);
  // A link-local listener keeps its interface through the text.
  const std::vector<ListenerEntry> scoped = {
      {common::SocketAddr(*common::IpAddr::parse("fe80::1"), 80, 0, 3), 0, 7}};
  EXPECT_EQ(format_listeners(scoped), "[fe80::1%3]:80/0@7");
  EXPECT_EQ(parse_listeners(format_listeners(scoped)), scoped);
}

TEST(ListenerList, InheritedListIsTakenOnce) {
  ::setenv("KIV_INHERIT_LISTEN", "0.0.0.0:80/0@4;bad", 1);
  // The bad entry is skipped, and taking the list removes the variable, so a second call cannot
  // claim descriptor 4 again.
  EXPECT_EQ(take_inherited_listeners(), (std::vector<ListenerEntry>{{addr("0.0.0.0", 80), 0, 4}}));
  EXPECT_EQ(std::getenv("KIV_INHERIT_LISTEN"), nullptr);
  EXPECT_TRUE(take_inherited_listeners().empty());
}

// Adoption sets the process-wide client; each case that gets that far runs in a child.
class Adopt : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"KIV_BROKER_FD", "KIV_LISTEN"}) ::unsetenv(name);
    ::setenv("KIV_ROLE", "serving", 1);
  }
  void TearDown() override {
    for (const char* name : {"KIV_BROKER_FD", "KIV_LISTEN", "KIV_ROLE"}) {
      ::unsetenv(name);
    }
  }
};

TEST_F(Adopt, ChannelNumberMustNameADescriptorAboveStdio) {
  struct Case {
    const char* value;  // null: unset
    std::string message;
  };
  const std::string unset =
      "KIV_ROLE=serving but KIV_BROKER_FD is unset: this process was not started by an kiv "
      "broker";
  // Text that is not a whole int, such as "3 " or the overflowing 99999999999, is reported as if
  // the variable were unset. A number that parses but lies below 3 gets its own message.
  const Case cases[] = {
      {nullptr, unset},
      {"", unset},
      {"x3", unset},
      {" 3", unset},
      {"3 ", unset},
      {"+-3", unset},
      {"\xff", unset},
      {"99999999999", unset},
      {"2", "KIV_BROKER_FD names descriptor 2, which is stdio"},
      {"-1", "KIV_BROKER_FD names descriptor -1, which is stdio"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      ::setenv("KIV_BROKER_FD", c.value, 1);
    } else {
      ::unsetenv("KIV_BROKER_FD");
    }
    auto adopted = adopt();
    ASSERT_FALSE(adopted);
    EXPECT_EQ(adopted.error().message(), c.message);
    EXPECT_EQ(adopted.error().kind(), IoErrorKind::Other);
  }
  // Each attempt failed before a client was installed, which is why this case can run in the test
  // process itself.
  EXPECT_FALSE(client::is_brokered());
}

TEST_F(Adopt, GoneBrokerFailsAdoptionAndClosesWhatWasHandedOver) {
  auto ends = sock::pair();
  ASSERT_TRUE(ends);
  ends->second.reset();  // the broker has gone
  // release() gives up ownership because adopt() closes the number it is handed; an owner kept
  // here would close it a second time.
  const int channel = ends->first.release();
  const int listener = ::dup(0);
  ::setenv("KIV_BROKER_FD", std::to_string(channel).c_str(), 1);
  ::setenv("KIV_LISTEN", ("0.0.0.0:80/0@" + std::to_string(listener)).c_str(), 1);
  auto adopted = adopt();
  ASSERT_FALSE(adopted);
  // Which message appears depends on where the loss shows: a failed send reports the broken pipe,
  // a receive that meets the end reports the closed channel.
  EXPECT_TRUE(adopted.error().message() == "broker closed the channel" ||
              adopted.error().message().starts_with("broker: Broken pipe"))
      << adopted.error().message();
  EXPECT_EQ(::fcntl(channel, F_GETFD), -1);
  EXPECT_EQ(::fcntl(listener, F_GETFD), -1);
  EXPECT_EQ(client::client(), nullptr);
  // A failed adoption leaves the role in place, while a successful one removes it.
  EXPECT_STREQ(std::getenv("KIV_ROLE"), "serving");
}

TEST_F(Adopt, TakesOverChannelAndSocketsForItselfAlone) {
  // The block leaves through _Exit with a distinct code for each failed step, so the reported code
  // tells which check stopped it; 0 means that all passed.
  EXPECT_EXIT(
      {
        auto ends = sock::pair();
        // As they arrive across exec: without close-on-exec.
        const int listener = ::dup(0);
        const int channel = ends->first.release();
        if (::fcntl(channel, F_SETFD, 0) != 0) std::_Exit(9);
        ::setenv("KIV_BROKER_FD", ("+" + std::to_string(channel)).c_str(), 1);
        ::setenv("KIV_LISTEN",
                 ("0.0.0.0:80/0@" + std::to_string(listener) + ";0.0.0.0:80/1@2").c_str(), 1);
        std::thread broker([&] {
          std::array<char, proto::MAX_REQUEST_BYTES> buffer{};
          auto got = sock::recv(ends->second.get(), buffer);
          // The request must be a bare four-byte header whose first byte is 4, the Ping verb.
          if (!got || !got->has_value() || (*got)->size != 4 || buffer[0] != 4) std::_Exit(10);
          const auto done = proto::encode_response(proto::Status::Done);
          (void)sock::send(ends->second.get(), {done.data(), done.size()});
        });
        auto adopted = adopt();
        broker.join();
        if (!adopted) std::_Exit(11);
        if (adopted->size() != 1 || (*adopted)[0].fd.get() != listener || (*adopted)[0].key != 0) {
          // The second entry names descriptor 2, which is stdio, so just the first listener
          // remains.
          std::_Exit(12);
        }
        const auto* installed = client::client();
        if (installed == nullptr) std::_Exit(13);
        // A program this process starts gets neither.
        if (::fcntl(listener, F_GETFD) != FD_CLOEXEC) std::_Exit(17);
        if (::fcntl(channel, F_GETFD) != FD_CLOEXEC) std::_Exit(18);
        for (const char* gone : {"KIV_BROKER_FD", "KIV_LISTEN", "KIV_ROLE"}) {
          if (std::getenv(gone) != nullptr) std::_Exit(15);
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kiv::core::broker::env
