#pragma once

// The service objects that request handling hands to the engine for the passes of one
// serving thread: Basic credentials checked against the generation's password files and the
// generation's `limit_req` zones. Subrequests are each request's own (subrequest.hpp).
//
// Lifecycle: each `ProxyServer` holds one of each for the engine passes of its serving
// thread; they keep no state of their own between calls (the zones lock themselves). Every one
// of their answers is given at once.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "kiv/engine/request.hpp"
#include "kiv/engine/services.hpp"
#include "kiv/engine/task.hpp"
#include "kiv/proxy/server/limits.hpp"
#include "kiv/proxy/server/prepared.hpp"

namespace kiv::proxy::server {

class GenerationServices final : public engine::phases::Credentials,
                                 public engine::phases::RateLimiter {
 public:
  GenerationServices(std::shared_ptr<const LoadedCredentials> credentials,
                     std::shared_ptr<const SharedLimits> limits)
      : credentials_(std::move(credentials)), limits_(std::move(limits)) {}

  std::optional<engine::phases::CredentialCheck> verify_now(
      std::string_view user_file, std::optional<std::string_view> authorization) override;
  engine::Task<engine::phases::CredentialCheck> verify(
      std::string_view user_file, std::optional<std::string_view> authorization) override;
  std::optional<engine::phases::LimitVerdict> check_now(std::string_view zone, std::string_view key,
                                                        std::uint32_t burst, bool nodelay) override;
  engine::Task<engine::phases::LimitVerdict> check(std::string_view zone, std::string_view key,
                                                   std::uint32_t burst, bool nodelay) override;

 private:
  std::shared_ptr<const LoadedCredentials> credentials_;
  std::shared_ptr<const SharedLimits> limits_;
};

}  // namespace kiv::proxy::server
