/*
 * Fixed answers for services that have nothing to do. The immediate forms always give a result, so
 * ServiceCalls records it on the spot and parks nothing; the awaitable forms give the same result
 * to callers that go straight to them.
 */
#include "kiv/engine/services.hpp"

namespace kiv::engine::phases {

std::optional<bool> FileSystem::is_executable_now(std::string_view) { return false; }

Task<bool> FileSystem::is_executable(std::string_view) { co_return false; }

std::optional<LimitVerdict> NoLimits::check_now(std::string_view, std::string_view, std::uint32_t,
                                                bool) {
  return LimitVerdict{};
}

Task<LimitVerdict> NoLimits::check(std::string_view, std::string_view, std::uint32_t, bool) {
  co_return LimitVerdict{};
}

std::optional<std::uint16_t> NoSubrequests::auth_request_now(std::string_view, const HeaderMap&) {
  return 500;
}

Task<std::uint16_t> NoSubrequests::auth_request(std::string_view, const HeaderMap&) {
  co_return 500;
}

// True tells ServiceCalls::mirror() that the mirror is dealt with; false would park a call.
bool NoSubrequests::mirror_now(std::string_view, const HeaderMap&) { return true; }

Task<void> NoSubrequests::mirror(std::string_view, const HeaderMap&) { co_return; }

// NotChecked stays distinct from Rejected, the placeholder ServiceCalls::verify() uses.
std::optional<CredentialCheck> NoAuthCreds::verify_now(std::string_view,
                                                       std::optional<std::string_view>) {
  return CredentialCheck::NotChecked;
}

Task<CredentialCheck> NoAuthCreds::verify(std::string_view, std::optional<std::string_view>) {
  co_return CredentialCheck::NotChecked;
}

}  // namespace kiv::engine::phases
