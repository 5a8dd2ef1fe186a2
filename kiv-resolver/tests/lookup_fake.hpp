#pragma once

// A stand-in for the system lookup that records every name asked for, so tests can tell
// whether a lookup happened and feed answers no machine gives reliably.

#include <map>
#include <string>
#include <vector>

#include "kiv/common/socket_addr.hpp"
#include "system_lookup.hpp"

namespace kiv::resolver::testing {

inline common::SocketAddr addr(const char* ip, std::uint16_t port, std::uint32_t scope = 0) {
  return common::SocketAddr(*common::IpAddr::parse(ip), port, 0, scope);
}

class FakeLookup {
 public:
  // Names absent from `answers` fail as an unknown name does.
  explicit FakeLookup(std::map<std::string, std::vector<common::SocketAddr>> answers = {})
      : answers_(std::move(answers)), override_([this](const std::string& host) {
          asked_.push_back(host);
          const auto it = answers_.find(host);
          if (it == answers_.end()) return std::optional<std::vector<common::SocketAddr>>();
          return std::optional(it->second);
        }) {}

  const std::vector<std::string>& asked() const { return asked_; }

 private:
  std::map<std::string, std::vector<common::SocketAddr>> answers_;
  std::vector<std::string> asked_;
  detail::ScopedLookupOverride override_;
};

}  // namespace kiv::resolver::testing
