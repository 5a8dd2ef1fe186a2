#include "broker.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "kiv/core/broker/client.hpp"
#include "kiv/core/broker/proto.hpp"
#include "kiv/core/broker/sock.hpp"

namespace kivd::broker {
namespace {

namespace core_broker = kiv::core::broker;

void set_env(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

TEST(ShouldFork, ServingProcessNeverAndOthersUnlessDisabled) {
  struct Case {
    std::optional<std::string> role;
    std::optional<std::string> no_broker;
    bool fork;
  };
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
    SCOPED_TRACE(c.role.value_or("(unset)") + " / " + c.no_broker.value_or("(unset)"));
    set_env("KIV_ROLE", c.role);
    set_env("KIV_NO_BROKER", c.no_broker);
    EXPECT_EQ(should_fork(), c.fork);
  }
  ::unsetenv("KIV_ROLE");
  ::unsetenv("KIV_NO_BROKER");
}

TEST(BrokerHooks, NothingWithoutAClient) {
  ::unsetenv("KIV_ROLE");
  EXPECT_EQ(listener_broker(), nullptr);
  EXPECT_EQ(upgrade_broker(), nullptr);
  auto adopted = adopt_if_serving();
  ASSERT_TRUE(adopted);
  EXPECT_TRUE(adopted->empty());
}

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
          const proto::Status answers[] = {proto::Status::Done, proto::Status::Success,
                                           proto::Status::Done};
          for (const auto status : answers) {
            std::array<char, proto::MAX_REQUEST_BYTES> buffer{};
            auto got = core_broker::sock::recv(ends->second.get(), buffer);
            if (!got || !got->has_value()) std::_Exit(20);
            auto request = proto::decode({buffer.data(), (*got)->size});
            if (!request) std::_Exit(21);
            if (request->verb == proto::Verb::Bind) bind_payload = request->payload;
            const int fd =
                status == proto::Status::Success ? ::socket(AF_INET, SOCK_STREAM, 0) : -1;
            const auto reply = proto::encode_response(status);
            (void)core_broker::sock::send(ends->second.get(), {reply.data(), reply.size()}, fd);
            if (fd >= 0) ::close(fd);
          }
        });
        auto adopted = adopt_if_serving();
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

TEST(BrokerHooks, BrokerErrorsReachTheRegistryWithTheirText) {
  EXPECT_EXIT(
      {
        auto ends = core_broker::sock::pair();
        auto installed =
            core_broker::client::install(std::make_unique<core_broker::client::BrokerClient>(
                std::move(ends->first), core_broker::allow::AllowList{}));
        if (!installed) std::_Exit(10);
        ends->second.reset();  // the broker has gone
        auto bound = listener_broker()->bind(kiv::common::SocketAddr(), 0);
        if (bound) std::_Exit(11);
        const std::string text = bound.error().message();
        if (text != "broker closed the channel" && !text.starts_with("broker: Broken pipe")) {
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
