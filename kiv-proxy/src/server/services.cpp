#include "kiv/proxy/server/services.hpp"

#include "kiv/core/log.hpp"
#include "kiv/proxy/server/runtime.hpp"

namespace kiv::proxy::server {

std::optional<engine::phases::CredentialCheck> GenerationServices::verify_now(
    std::string_view user_file, std::optional<std::string_view> authorization) {
  return credentials_->verify(user_file, authorization);
}

engine::Task<engine::phases::CredentialCheck> GenerationServices::verify(
    std::string_view user_file, std::optional<std::string_view> authorization) {
  co_return credentials_->verify(user_file, authorization);
}

std::optional<engine::phases::LimitVerdict> GenerationServices::check_now(std::string_view zone,
                                                                          std::string_view key,
                                                                          std::uint32_t burst,
                                                                          bool nodelay) {
  return limits_->check(zone, key, burst, nodelay);
}

engine::Task<engine::phases::LimitVerdict> GenerationServices::check(std::string_view zone,
                                                                     std::string_view key,
                                                                     std::uint32_t burst,
                                                                     bool nodelay) {
  co_return limits_->check(zone, key, burst, nodelay);
}

std::optional<std::uint16_t> UnavailableSubrequests::auth_request_now(
    std::string_view uri, const engine::phases::HeaderMap&) {
  KIV_ERROR_LIMITED(TARGET,
                    "auth_request subrequests are not carried out by this build; answering 500",
                    {"uri", uri});
  return 500;
}

engine::Task<std::uint16_t> UnavailableSubrequests::auth_request(
    std::string_view uri, const engine::phases::HeaderMap& headers) {
  co_return *auth_request_now(uri, headers);
}

bool UnavailableSubrequests::mirror_now(std::string_view, const engine::phases::HeaderMap&) {
  return true;
}

engine::Task<void> UnavailableSubrequests::mirror(std::string_view,
                                                  const engine::phases::HeaderMap&) {
  co_return;
}

}  // namespace kiv::proxy::server
