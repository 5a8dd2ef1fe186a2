#pragma once

// The stop signal of a generation of serving threads: a flag that starts false and is set
// once, from the main thread, for every serving thread, accept loop and connection of the
// generation at the same time. It is never taken back. It says why: the process stops, or a
// new generation has taken over (a reload), which a connection may treat differently.
//
// Lifecycle: the main thread creates the Sender with the generation and keeps it until the
// generation's threads have ended; sending, or letting the Sender go, is the stop. Receivers
// are copied freely to the serving threads. Each serving thread ties a Receiver to its event
// loop with a Link, made on that thread once the event loop exists and ended before the event
// loop is; the Link's Watch is what the thread's tasks copy and consult. A Watch, and a
// Callback made from it, are used only on the thread that runs their event loop: the stop
// reaches that loop as one posted handler, so a task looks without taking a lock, and a task
// that starts after the stop (a connection accepted while the thread drains) sees it at once.
//
//   kiv::core::shutdown::Sender stop;                  // main thread
//   auto receiver = stop.receiver();                   // handed to a serving thread
//   ...                                                // on the serving thread:
//   asio::io_context context(1);
//   kiv::core::shutdown::Link link(receiver, context);
//   co_await link.watch().wait();                      // inside a task on `context`
//   stop.send();                                       // main thread: every waiter wakes

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <memory>

namespace kiv::core::shutdown {

namespace detail {
struct Shared;
struct Local;
}  // namespace detail

class Receiver;

// Why a generation stops.
enum class Reason : std::uint8_t {
  Stop,      // the process stops serving
  Replaced,  // a new generation serves the same listeners from now on
};

// The sending side. Moving it moves the one signal; letting it go counts as sending.
class Sender {
 public:
  Sender();
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept;  // the replaced signal is sent
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender();

  // Sets the flag with its reason and wakes every event loop linked to it. Later calls do
  // nothing. Letting the Sender go sends Reason::Stop.
  void send(Reason reason = Reason::Stop) noexcept;
  Receiver receiver() const;

 private:
  std::shared_ptr<detail::Shared> shared_;
};

// A receiving side, for any thread.
class Receiver {
 public:
  // Whether the stop was sent, or the sender is gone.
  bool stopped() const noexcept;

 private:
  friend class Sender;
  friend class Link;
  explicit Receiver(std::shared_ptr<detail::Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<detail::Shared> shared_;
};

// The stop as the tasks of one event loop see it. Copies share one view; use them only on the
// thread that runs the loop.
class Watch {
 public:
  bool stopped() const noexcept;
  // Why, once stopped() is true.
  Reason reason() const noexcept;

  // Completes when the stop reaches this loop, at once when it already has. Also completes
  // when the wait itself is cancelled (as the losing branch of a parallel wait).
  asio::awaitable<void> wait() const;

 private:
  friend class Link;
  friend class Callback;
  explicit Watch(std::shared_ptr<detail::Local> local) : local_(std::move(local)) {}
  std::shared_ptr<detail::Local> local_;
};

// Ties a receiver to an event loop. Create it on the loop's thread after the loop, and let it
// go before the loop: the sender posts to the loop only while the link exists.
class Link {
 public:
  Link(const Receiver& receiver, asio::io_context& context);
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  ~Link();

  Watch watch() const { return Watch(local_); }

 private:
  friend struct detail::Shared;
  std::shared_ptr<detail::Shared> shared_;
  std::shared_ptr<detail::Local> local_;
  asio::io_context& context_;
};

// Runs a function once, on the loop's thread, when the stop reaches the loop (at once, in the
// constructor, when it already has); never after the Callback is gone. An accept loop uses
// one to cancel its pending accept.
class Callback {
 public:
  Callback(const Watch& watch, std::function<void()> fn);
  Callback(const Callback&) = delete;
  Callback& operator=(const Callback&) = delete;
  ~Callback();

 private:
  friend struct detail::Local;
  std::shared_ptr<detail::Local> local_;
  std::function<void()> fn_;
  Callback* prev_ = nullptr;
  Callback* next_ = nullptr;
  bool linked_ = false;
};

}  // namespace kiv::core::shutdown
