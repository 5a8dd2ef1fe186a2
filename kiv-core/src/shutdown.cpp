#include "kiv/core/shutdown.hpp"

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <mutex>
#include <vector>

namespace kiv::core::shutdown {
namespace detail {

// One event loop's view of the stop; touched only on the loop's thread.
struct Local {
  explicit Local(asio::io_context& context)
      : timer(context, asio::steady_timer::time_point::max()) {}

  // The stop reached this loop: wake the waiters, run the callbacks. Idempotent.
  void fire(Reason why) {
    if (stopped) return;
    stopped = true;
    reason = why;
    timer.cancel();
    while (head != nullptr) {
      Callback* callback = head;
      unlink(callback);
      // Moved out first: the function may end its own Callback.
      const std::function<void()> fn = std::move(callback->fn_);
      fn();
    }
  }

  void link(Callback* callback) {
    callback->next_ = head;
    if (head != nullptr) head->prev_ = callback;
    head = callback;
    callback->linked_ = true;
  }

  void unlink(Callback* callback) {
    if (callback->prev_ != nullptr) callback->prev_->next_ = callback->next_;
    if (callback->next_ != nullptr) callback->next_->prev_ = callback->prev_;
    if (head == callback) head = callback->next_;
    callback->prev_ = callback->next_ = nullptr;
    callback->linked_ = false;
  }

  // Never expires: waits on it complete only when fire() cancels them.
  asio::steady_timer timer;
  bool stopped = false;
  Reason reason = Reason::Stop;
  Callback* head = nullptr;
};

struct Shared {
  // Tells every linked loop, once; the first reason given stays.
  void stop(Reason why) noexcept {
    std::uint8_t running = RUNNING;
    if (!state.compare_exchange_strong(running, code_of(why), std::memory_order_acq_rel)) return;
    const std::lock_guard lock(mutex);
    for (Link* link : links) {
      asio::post(link->context_, [local = link->local_, why] { local->fire(why); });
    }
  }

  bool stopped() const noexcept { return state.load(std::memory_order_acquire) != RUNNING; }
  Reason reason() const noexcept {
    return static_cast<Reason>(state.load(std::memory_order_acquire) - 1);
  }

  // RUNNING, or 1 + the reason of the stop: the flag and its reason change together.
  static constexpr std::uint8_t RUNNING = 0;
  static constexpr std::uint8_t code_of(Reason why) noexcept {
    return static_cast<std::uint8_t>(static_cast<std::uint8_t>(why) + 1);
  }
  std::atomic<std::uint8_t> state{RUNNING};
  std::mutex mutex;          // guards links
  std::vector<Link*> links;  // the loops to wake; a link leaves before its loop ends
};

}  // namespace detail

namespace {

asio::awaitable<void> wait_on(std::shared_ptr<detail::Local> local) {
  while (!local->stopped) {
    co_await local->timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
  }
}

}  // namespace

Sender::Sender() : shared_(std::make_shared<detail::Shared>()) {}

Sender& Sender::operator=(Sender&& other) noexcept {
  if (this != &other) {
    if (shared_) shared_->stop(Reason::Stop);
    shared_ = std::move(other.shared_);
  }
  return *this;
}

Sender::~Sender() {
  if (shared_) shared_->stop(Reason::Stop);
}

void Sender::send(Reason reason) noexcept {
  if (shared_) shared_->stop(reason);
}

Receiver Sender::receiver() const { return Receiver(shared_); }

bool Receiver::stopped() const noexcept { return shared_->stopped(); }

bool Watch::stopped() const noexcept { return local_->stopped; }

Reason Watch::reason() const noexcept { return local_->reason; }

asio::awaitable<void> Watch::wait() const { return wait_on(local_); }

Link::Link(const Receiver& receiver, asio::io_context& context)
    : shared_(receiver.shared_),
      local_(std::make_shared<detail::Local>(context)),
      context_(context) {
  bool already = false;
  Reason why = Reason::Stop;
  {
    const std::lock_guard lock(shared_->mutex);
    shared_->links.push_back(this);
    already = shared_->stopped();
    if (already) why = shared_->reason();
  }
  // A stop sent before the link existed posts nothing here; one sent while it was being made
  // may post as well, which fire() takes as a repeat.
  if (already) local_->fire(why);
}

Link::~Link() {
  const std::lock_guard lock(shared_->mutex);
  std::erase(shared_->links, this);
}

Callback::Callback(const Watch& watch, std::function<void()> fn)
    : local_(watch.local_), fn_(std::move(fn)) {
  if (local_->stopped) {
    const std::function<void()> now = std::move(fn_);
    now();
    return;
  }
  local_->link(this);
}

Callback::~Callback() {
  if (linked_) local_->unlink(this);
}

}  // namespace kiv::core::shutdown
