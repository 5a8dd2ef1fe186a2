#pragma once

// What the accept loop (`ProxyServer::accept_loop`) does with a failed accept. A failure that
// comes from exhausted resources (the process's or the system's descriptor limit, kernel
// buffers, memory) persists until something else lets go: the loop pauses before it tries
// again instead of spinning on it, and the failures are reported at a bounded rate. A
// connection that the client aborted before it was taken is no failure of the server.

#include <chrono>
#include <cstdint>
#include <system_error>

namespace kiv::proxy::server {

// How long the loop waits after an accept that failed for want of resources.
inline constexpr std::chrono::milliseconds ACCEPT_PAUSE{100};
// At most one "accept failed" event per this period.
inline constexpr std::chrono::milliseconds ACCEPT_REPORT_PERIOD{1000};

// Whether `ec` is EMFILE, ENFILE, ENOBUFS or ENOMEM.
bool out_of_resources(const std::error_code& ec) noexcept;

// The reporting and pacing of one accept loop's failures. Used on the loop's thread only.
class AcceptErrors {
 public:
  using Clock = std::chrono::steady_clock;

  struct Step {
    std::chrono::milliseconds pause{0};  // wait this long before the next accept
    bool report = false;                 // emit "accept failed" now
    std::uint64_t unreported = 0;        // failures since the last report that were not reported
  };

  Step failed(const std::error_code& ec, Clock::time_point now) noexcept;

 private:
  bool reported_ = false;
  Clock::time_point last_report_{};
  std::uint64_t unreported_ = 0;
};

}  // namespace kiv::proxy::server
