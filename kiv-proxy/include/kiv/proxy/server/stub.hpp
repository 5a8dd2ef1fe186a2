#pragma once

// Process-wide connection and request counters, and the reading/writing phase of each
// connection that keeps two of them.
//
// The counters are updated for every connection and every request on all serving threads.
// So that the threads do not fight over shared cache lines, each thread counts in a slot of
// its own (a thread takes one when it first counts) and a reader sums the slots; a reading is
// therefore a consistent total only once the counting threads are quiet. Nothing in the
// system reports them yet: they are kept so that a status page can show them.

#include <cstdint>

namespace kiv::proxy::server {

namespace stub {

enum class Counter : std::uint8_t {
  Accepts,   // connections taken from a listening socket, admitted or refused
  Handled,   // connections admitted
  Active,    // connections admitted and not yet ended
  Reading,   // connections receiving a request head
  Writing,   // connections whose request is being answered
  Requests,  // requests handed to request handling
  Parked,    // connections idle between requests and kept without a task of their own
};

void accepted() noexcept;
// Handled and Active + 1.
void handled() noexcept;
// Active - 1.
void closed() noexcept;
// Parked and Active + 1: a connection's task ended (closed() counted it) while the connection
// goes on, parked.
void parked() noexcept;
// Parked - 1: the parked connection was resumed by a task, or closed (which closed() counts).
void unparked() noexcept;
void enter_reading() noexcept;
void leave_reading() noexcept;
void enter_writing() noexcept;
void leave_writing() noexcept;
void request_started() noexcept;

// The sum over every thread's slot.
std::uint64_t read(Counter counter) noexcept;

}  // namespace stub

// The phase of one connection: reading a request, answering one, or idle in between. At most
// one of the two flags is set; each move changes a counter only when its flag actually
// changed, so the counters stay balanced whatever order the calls come in. Shared by the
// connection and its requests on the connection's serving thread; released with the
// connection, which leaves whatever phase it is in.
class ConnPhase {
 public:
  ConnPhase() = default;
  ConnPhase(const ConnPhase&) = delete;
  ConnPhase& operator=(const ConnPhase&) = delete;
  ~ConnPhase() { idle(); }

  // Request bytes arrived; ignored while a request is being answered.
  void reading() noexcept;
  // A request was handed over.
  void writing() noexcept;
  // The answer is done, or the connection ends.
  void idle() noexcept;

  bool is_reading() const noexcept { return reading_; }
  bool is_writing() const noexcept { return writing_; }

 private:
  // Plain flags: only the connection's thread moves them, twice per request, where a locked
  // exchange would cost more than the rest of the move. The counters they guard are atomic.
  bool reading_ = false;
  bool writing_ = false;
};

}  // namespace kiv::proxy::server
