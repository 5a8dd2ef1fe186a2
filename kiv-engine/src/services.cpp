#include "kiv/engine/services.hpp"

namespace kiv::engine::phases {

Task<bool> FileSystem::is_executable(std::string_view) { co_return false; }

Task<LimitVerdict> NoLimits::check(std::string_view, std::string_view, std::uint32_t,
                                              bool) {
  co_return LimitVerdict{};
}

Task<std::uint16_t> NoSubrequests::auth_request(std::string_view, const HeaderMap&) {
  co_return 500;
}

Task<void> NoSubrequests::mirror(std::string_view, const HeaderMap&) { co_return; }

Task<CredentialCheck> NoAuthCreds::verify(std::string_view,
                                                     std::optional<std::string_view>) {
  co_return CredentialCheck::NotChecked;
}

}  // namespace kiv::engine::phases
