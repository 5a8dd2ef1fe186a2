#pragma once

// The raw system lookup behind resolve_host, and a way to stand in for it. Tests replace it
// to count lookups (IP literals must not cause one) and to feed answers that no machine's
// resolver configuration gives reliably (duplicates, mixed families).

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kiv/common/socket_addr.hpp"

namespace kiv::resolver::detail {

// Addresses of `host` in the order the resolver gave them (ports as returned), or nothing
// when the lookup failed. `host` holds no NUL byte.
using LookupFn = std::function<std::optional<std::vector<common::SocketAddr>>(const std::string&)>;

std::optional<std::vector<common::SocketAddr>> system_lookup(const std::string& host);

// Replaces system_lookup for calls made on the creating thread while the object lives.
class ScopedLookupOverride {
 public:
  explicit ScopedLookupOverride(LookupFn fn);
  ~ScopedLookupOverride();
  ScopedLookupOverride(const ScopedLookupOverride&) = delete;
  ScopedLookupOverride& operator=(const ScopedLookupOverride&) = delete;

 private:
  LookupFn fn_;
  const LookupFn* previous_;
};

}  // namespace kiv::resolver::detail
