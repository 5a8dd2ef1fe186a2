#include "kiv/proxy/server/fileio.hpp"

#include <pthread.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <asio/post.hpp>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <limits>
#include <thread>

namespace kiv::proxy::fileio {

std::string_view name(FileIoError error) noexcept {
  switch (error) {
    case FileIoError::TimedOut:
      return "TimedOut";
    case FileIoError::Overloaded:
      return "Overloaded";
    case FileIoError::Cancelled:
      return "Cancelled";
  }
  return "TimedOut";
}

namespace detail {

bool Permits::try_take() noexcept {
  if (available == 0 || head != nullptr) return false;
  --available;
  return true;
}

void Permits::enqueue(Waiter& waiter) noexcept {
  waiter.next = nullptr;
  if (tail != nullptr) {
    tail->next = &waiter;
  } else {
    head = &waiter;
  }
  tail = &waiter;
}

void Permits::remove(Waiter& waiter) noexcept {
  Waiter* previous = nullptr;
  for (Waiter* w = head; w != nullptr; previous = w, w = w->next) {
    if (w != &waiter) continue;
    if (previous != nullptr) {
      previous->next = w->next;
    } else {
      head = w->next;
    }
    if (tail == w) tail = previous;
    return;
  }
}

void Permits::release() noexcept {
  if (head == nullptr) {
    ++available;
    return;
  }
  Waiter* w = head;
  head = w->next;
  if (head == nullptr) tail = nullptr;
  w->granted = true;
  w->timer->cancel();
}

namespace {

// What the pool's threads share with it. Outlives the pool while a thread still runs a call.
struct PoolState {
  std::mutex mutex;  // guards everything below
  std::condition_variable wake;
  std::deque<std::move_only_function<void()>> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool stopping = false;
  // The event loop the completions go to; null once it has shut down.
  asio::io_context* loop = nullptr;
};

void worker(std::shared_ptr<PoolState> state) {
  ::pthread_setname_np(::pthread_self(), "kiv-blocking");
  std::unique_lock lock(state->mutex);
  for (;;) {
    ++state->idle;
    state->wake.wait(lock, [&] { return state->stopping || !state->queue.empty(); });
    --state->idle;
    if (state->stopping) break;
    std::move_only_function<void()> task = std::move(state->queue.front());
    state->queue.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // whatever the call owned goes on this thread, outside the lock
    lock.lock();
  }
  --state->threads;
}

// The blocking pool of one event loop, kept as a service of that loop so that it stops when
// the loop shuts down, before the loop's queue goes: no completion is posted after that.
class BlockingPool final : public asio::execution_context::service {
 public:
  using key_type = BlockingPool;
  static inline asio::execution_context::id id;

  explicit BlockingPool(asio::io_context& loop)
      : asio::execution_context::service(loop), state_(std::make_shared<PoolState>()) {
    state_->loop = &loop;
  }
  ~BlockingPool() override { stop(); }

  bool submit(std::move_only_function<void()> work, std::move_only_function<void()> complete) {
    {
      const std::lock_guard lock(state_->mutex);
      if (state_->queue.size() >= MAX_QUEUED_CALLS) return false;
    }
    auto task = [state = state_, work = std::move(work), complete = std::move(complete)]() mutable {
      work();
      work = nullptr;
      const std::lock_guard lock(state->mutex);
      if (state->loop != nullptr) asio::post(*state->loop, std::move(complete));
    };
    const std::lock_guard lock(state_->mutex);
    state_->queue.emplace_back(std::move(task));
    if (state_->idle > state_->queue.size() - 1) {
      state_->wake.notify_one();
      return true;
    }
    if (state_->threads < MAX_POOL_THREADS) {
      ++state_->threads;
      std::thread(worker, state_).detach();
    }
    return true;
  }

 private:
  void shutdown() override { stop(); }

  // Queued calls are dropped (what they own is closed); running ones finish on their threads,
  // which end afterwards. No thread is joined: one may be stuck in a call that never returns.
  void stop() noexcept {
    std::deque<std::move_only_function<void()>> dropped;
    {
      const std::lock_guard lock(state_->mutex);
      state_->loop = nullptr;
      state_->stopping = true;
      dropped.swap(state_->queue);
    }
    state_->wake.notify_all();
  }

  std::shared_ptr<PoolState> state_;
};

}  // namespace

bool submit(asio::io_context& loop, std::move_only_function<void()> work,
            std::move_only_function<void()> complete) {
  return asio::use_service<BlockingPool>(loop).submit(std::move(work), std::move(complete));
}

}  // namespace detail

FileIo::FileIo(std::uint64_t timeout_secs, std::uint64_t concurrency) {
  if (timeout_secs == 0) return;
  gate_ = std::make_shared<Gate>();
  gate_->permits.available =
      concurrency == 0 || concurrency > MAX_PERMITS ? MAX_PERMITS : concurrency;
  // Far beyond any wait that matters, and far from the clock's overflow.
  constexpr std::uint64_t MAX_TIMEOUT_SECS = std::uint64_t{1} << 32;
  gate_->timeout =
      std::chrono::seconds(static_cast<std::int64_t>(std::min(timeout_secs, MAX_TIMEOUT_SECS)));
}

std::optional<std::chrono::seconds> FileIo::timeout() const noexcept {
  if (!gate_) return std::nullopt;
  return gate_->timeout;
}

namespace {

kiv::Expected<void, core::IoError> seek_to(int fd, std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return std::unexpected(core::IoError::from_errno(EINVAL));
  }
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
    return std::unexpected(core::IoError::from_errno(errno));
  }
  return {};
}

// One read of at most `length` bytes, into a buffer of its own that is handed on as it is.
kiv::Expected<std::string, core::IoError> read_once(int fd, std::size_t length) {
  std::string chunk;
  ssize_t got = 0;
  // Reads `length`, not the size handed to the operation, which is the new capacity when the
  // string grows.
  chunk.resize_and_overwrite(length, [&](char* data, std::size_t) {
    do {
      got = ::read(fd, data, length);
    } while (got < 0 && errno == EINTR);
    return got < 0 ? std::size_t{0} : static_cast<std::size_t>(got);
  });
  if (got < 0) return std::unexpected(core::IoError::from_errno(errno));
  return chunk;
}

// One positioned read of at most `length` bytes (at most PIECE_BYTES) into `buffer`: the piece
// of the bytes read.
kiv::Expected<server::Piece, core::IoError> read_once_at(int fd, std::uint64_t offset,
                                                         std::size_t length,
                                                         server::PieceBuffer buffer) {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return std::unexpected(core::IoError::from_errno(EINVAL));
  }
  length = std::min(length, server::PIECE_BYTES);
  ssize_t got = 0;
  do {
    got = ::pread(fd, buffer.data(), length, static_cast<off_t>(offset));
  } while (got < 0 && errno == EINTR);
  if (got < 0) return std::unexpected(core::IoError::from_errno(errno));
  return server::Piece(std::move(buffer), 0, static_cast<std::size_t>(got));
}

}  // namespace

template <class T, class Op>
http::Task<kiv::Expected<kiv::Expected<T, core::IoError>, FileIoError>> Chunks::with_file(Op op) {
  using Result = kiv::Expected<T, core::IoError>;
  if (!file_) {
    co_return Result(
        std::unexpected(core::IoError(core::IoErrorKind::Other, std::string(LOST_FILE))));
  }
  if (io_.is_inline()) co_return op(file_.get());
  // Owns the file while it runs; gives it back with the result.
  auto call = [file = std::move(file_), op = std::move(op)]() mutable {
    Result result = op(file.get());
    return std::pair<common::UniqueFd, Result>(std::move(file), std::move(result));
  };
  auto outcome = co_await io_.run_sync(std::move(call));
  if (!outcome) co_return std::unexpected(outcome.error());
  file_ = std::move(outcome->first);
  co_return std::move(outcome->second);
}

http::Task<Chunks::SeekResult> Chunks::seek(std::uint64_t offset) {
  auto op = [offset](int fd) { return seek_to(fd, offset); };
  auto result = co_await with_file<void>(std::move(op));
  co_return result;
}

http::Task<Chunks::ReadResult> Chunks::next(std::size_t length) {
  if (length == 0) co_return std::string();
  auto op = [length](int fd) { return read_once(fd, length); };
  auto result = co_await with_file<std::string>(std::move(op));
  co_return result;
}

http::Task<Chunks::PieceResult> Chunks::read_at(std::uint64_t offset, std::size_t length,
                                                server::PieceBuffer buffer) {
  if (length == 0) co_return server::Piece();
  auto op = [offset, length, buffer = std::move(buffer)](int fd) mutable {
    return read_once_at(fd, offset, length, std::move(buffer));
  };
  auto result = co_await with_file<server::Piece>(std::move(op));
  co_return result;
}

http::Task<Chunks::PieceResult> read_shared_at(const FileIo& io,
                                               const std::shared_ptr<const common::UniqueFd>& file,
                                               std::uint64_t offset, std::size_t length,
                                               server::PieceBuffer buffer) {
  if (length == 0) co_return server::Piece();
  if (io.is_inline()) co_return read_once_at(file->get(), offset, length, std::move(buffer));
  auto call = [file, offset, length, buffer = std::move(buffer)]() mutable {
    return read_once_at(file->get(), offset, length, std::move(buffer));
  };
  auto outcome = co_await io.run_sync(std::move(call));
  if (!outcome) co_return std::unexpected(outcome.error());
  co_return std::move(*outcome);
}

}  // namespace kiv::proxy::fileio
