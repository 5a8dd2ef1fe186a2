/*
 * Answers credential and request-limit questions by passing them to credentials_ and limits_. Each
 * question comes in two forms, a direct call and a coroutine, which make the same underlying call
 * with the same arguments. The coroutines await nothing themselves.
 */
#include "kiv/proxy/server/services.hpp"

#include "kiv/core/log.hpp"
#include "kiv/proxy/server/runtime.hpp"

namespace kiv::proxy::server {

// The optional is filled on every path, so a caller gets its verdict here without needing the
// coroutine.
std::optional<engine::phases::CredentialCheck> GenerationServices::verify_now(
    std::string_view user_file, std::optional<std::string_view> authorization) {
  return credentials_->verify(user_file, authorization);
}

// The coroutine keeps copies of the views, not of their text, so the caller must keep that text
// alive until the task has finished.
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

// As with verify, the text behind zone and key must outlive the task.
engine::Task<engine::phases::LimitVerdict> GenerationServices::check(std::string_view zone,
                                                                     std::string_view key,
                                                                     std::uint32_t burst,
                                                                     bool nodelay) {
  co_return limits_->check(zone, key, burst, nodelay);
}

}  // namespace kiv::proxy::server
