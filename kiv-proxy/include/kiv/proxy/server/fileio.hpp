#pragma once

// The gate through which request handling runs file-system calls that block (a lookup, an
// open, a whole-file read, the seeks and reads of a streamed body), so that a slow file system
// stalls only what waits on it.
//
// Two modes, fixed by the configuration:
// - inline (`kiv_file_io_timeout` 0): a call runs at once on the calling serving thread, as an
//   ordinary blocking call, and never fails;
// - pooled (a timeout): a call first waits for one of `kiv_file_io_concurrency` permits (0: no
//   limit), then runs on the serving thread's blocking pool. Each wait is bounded by the timeout
//   on its own: no permit in time gives `Overloaded` and the call is dropped unrun; a call that
//   has not finished one timeout after it was started gives `TimedOut`. An abandoned call runs
//   to its end on the pool, keeps its permit until then, and its result (a file it opened
//   included) is dropped.
//
// A pooled call honours the cancellation of the task that awaits it (Asio's per-operation
// cancellation, through the task's cancellation state): the waiting caller gets `Cancelled` at
// once, and the call is abandoned as a timed-out one is. An inline call runs to its end.
//
// Lifecycle: each `ProxyServer` makes one `FileIo` for its listener on its serving thread;
// copies share the permits. It is used on that serving thread only. The blocking pool belongs
// to the serving thread's event loop: made the first time a pooled call runs there, stopped
// when the loop shuts down (a call still running then finishes on its detached thread and
// delivers nothing).
//
// `Chunks` reads an open file piece by piece through the gate, for a streamed body. A pooled
// call on it that the gate gives up on keeps the file: the reader has none from then on.
// `read_shared_at` reads a file that several holders share, which it never loses.

#include <asio/awaitable.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/execution_context.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "kiv/common/expected.hpp"
#include "kiv/common/unique_fd.hpp"
#include "kiv/core/io.hpp"
#include "kiv/http/stream.hpp"
#include "kiv/proxy/server/piece.hpp"

namespace kiv::proxy::fileio {

enum class FileIoError : std::uint8_t {
  TimedOut,    // the call did not finish within the timeout after it started, or gave nothing
  Overloaded,  // no permit within the timeout
  Cancelled,   // the awaiting task was cancelled (its request's client went away)
};

// "TimedOut", "Overloaded" or "Cancelled".
std::string_view name(FileIoError error) noexcept;

// The most permits a gate holds: `kiv_file_io_concurrency` 0 (no limit) and any larger value
// mean this many.
inline constexpr std::uint64_t MAX_PERMITS = (std::uint64_t{1} << 61) - 1;

// The text of the error a reader gives once a pooled call has lost its file.
inline constexpr std::string_view LOST_FILE =
    "file handle was lost to a timed-out filesystem operation";

namespace detail {

// The permits of one gate, counted on its serving thread. A waiter waits on its own timer,
// whose expiry is its deadline; a release hands the permit to the oldest waiter and wakes it.
struct Permits {
  struct Waiter {
    asio::steady_timer* timer = nullptr;
    bool granted = false;
    Waiter* next = nullptr;
  };

  std::uint64_t available = 0;
  Waiter* head = nullptr;
  Waiter* tail = nullptr;

  bool try_take() noexcept;
  void enqueue(Waiter& waiter) noexcept;
  void remove(Waiter& waiter) noexcept;
  void release() noexcept;
};

// One pooled call, shared by the waiting request and the pool thread that runs it. `done`,
// `waiter` and the result are read on the serving thread only after the pool thread has
// posted its completion there.
struct JobBase {
  virtual ~JobBase() = default;
  bool done = false;                     // the completion has reached the serving thread
  asio::steady_timer* waiter = nullptr;  // the request's timer while it still waits
  // Set on the serving thread when the caller gave up before the completion came: a call
  // that has not started by then is dropped unrun instead of working for nobody.
  std::atomic<bool> abandoned{false};
};

template <class R>
struct Job final : JobBase {
  std::optional<R> result;
};

// The most threads one serving thread's pool runs at once; further calls queue. Calls that
// hang (a file system that stopped answering) hold their thread, so the bound also bounds
// what such a file system can take.
inline constexpr std::size_t MAX_POOL_THREADS = 16;

// The most calls one serving thread's pool holds queued behind its busy threads. Without a
// permit limit, a file system that stopped answering would otherwise let every request add
// one more queued call for as long as it hangs.
inline constexpr std::size_t MAX_QUEUED_CALLS = 1024;

// Runs `work` on the blocking pool of the event loop `context`; `complete` then runs on that
// event loop, unless the loop has shut down by the time `work` ends (it is then dropped).
// False, with both dropped unrun, when MAX_QUEUED_CALLS calls already wait.
bool submit(asio::io_context& loop, std::move_only_function<void()> work,
            std::move_only_function<void()> complete);

// The event loop behind `executor`: every serving thread runs an io_context.
template <class Executor>
asio::io_context& loop_of(const Executor& executor) noexcept {
  if constexpr (std::is_same_v<Executor, asio::io_context::executor_type>) {
    return asio::query(executor, asio::execution::context);
  } else {
    const auto* inner = executor.template target<asio::io_context::executor_type>();
    if (inner == nullptr) std::abort();  // a broken invariant: not an event loop's executor
    return asio::query(*inner, asio::execution::context);
  }
}

}  // namespace detail

class FileIo {
 public:
  // Inline mode.
  FileIo() = default;
  // Pooled with `timeout_secs` > 0 and `concurrency` permits (0: no limit; clamped to
  // MAX_PERMITS); inline when `timeout_secs` is 0.
  FileIo(std::uint64_t timeout_secs, std::uint64_t concurrency);

  // Whether calls run in place on the serving thread (no timeout configured).
  bool is_inline() const noexcept { return gate_ == nullptr; }
  std::optional<std::chrono::seconds> timeout() const noexcept;

  // Runs the blocking closure `work` (which owns what it works on) and gives its result, or the
  // gate's error. `Executor` is the executor type of the awaiting coroutine.
  template <class Executor = http::Executor, class F>
  asio::awaitable<kiv::Expected<std::invoke_result_t<F&>, FileIoError>, Executor> run_sync(
      F work) const;

 private:
  struct Gate {
    detail::Permits permits;
    std::chrono::seconds timeout{0};
  };
  std::shared_ptr<Gate> gate_;
};

// Reads an open file through a gate. Used by one task at a time, on the serving thread.
class Chunks {
 public:
  // A reader over `file`, positioned where the file is.
  Chunks(common::UniqueFd file, FileIo io) : io_(std::move(io)), file_(std::move(file)) {}

  using SeekResult = kiv::Expected<kiv::Expected<void, core::IoError>, FileIoError>;
  using ReadResult = kiv::Expected<kiv::Expected<std::string, core::IoError>, FileIoError>;
  using PieceResult = kiv::Expected<kiv::Expected<server::Piece, core::IoError>, FileIoError>;

  // Moves the file position to `offset` bytes from the start.
  http::Task<SeekResult> seek(std::uint64_t offset);
  // At most `length` bytes from the current position: empty at the end of the file (and at
  // once for a length of 0); a shorter piece is not the end.
  http::Task<ReadResult> next(std::size_t length);
  // At most `length` bytes (and PIECE_BYTES) from byte `offset`, read into `buffer` and given
  // back as the piece of them: empty at the end of the file. The file position stays where it
  // is, so that other holders of the same open file are not disturbed. A pooled read that the
  // gate gives up on keeps the buffer until it ends on the blocking pool, which frees it there.
  http::Task<PieceResult> read_at(std::uint64_t offset, std::size_t length,
                                  server::PieceBuffer buffer);

  bool has_file() const noexcept { return static_cast<bool>(file_); }

 private:
  // Runs `op` (file descriptor → Expected<T, IoError>) on the file: in place, or as one pooled
  // call that owns the file while it runs and gives it back.
  template <class T, class Op>
  http::Task<kiv::Expected<kiv::Expected<T, core::IoError>, FileIoError>> with_file(Op op);

  FileIo io_;
  common::UniqueFd file_;
};

// At most `length` bytes (and PIECE_BYTES) of `file` from byte `offset`, read into `buffer`
// through `io` as Chunks::read_at reads them: empty at the end of the file. For a file that
// several holders share and read at offsets of their own (a request body kept in a temporary
// file, which every try sends from its start), so the file position is not used and the file is
// never lost: a pooled read holds a reference to it of its own, so that a read the gate gave up
// on ends on that file, never on a descriptor number reused meanwhile. Borrows `io` and `file`
// until it completes.
http::Task<Chunks::PieceResult> read_shared_at(const FileIo& io,
                                               const std::shared_ptr<const common::UniqueFd>& file,
                                               std::uint64_t offset, std::size_t length,
                                               server::PieceBuffer buffer);

// ---------------------------------------------------------------------------------------------

template <class Executor, class F>
asio::awaitable<kiv::Expected<std::invoke_result_t<F&>, FileIoError>, Executor> FileIo::run_sync(
    F work) const {
  using R = std::invoke_result_t<F&>;
  if (!gate_) co_return work();

  // Held by this frame: the gate must outlive the completion posted back here.
  const std::shared_ptr<Gate> gate = gate_;
  const Executor executor = co_await asio::this_coro::executor;
  const auto token = asio::experimental::as_tuple(asio::use_awaitable_t<Executor>{});

  // The permit, within the timeout.
  if (!gate->permits.try_take()) {
    asio::steady_timer timer(executor, gate->timeout);
    detail::Permits::Waiter waiter;
    waiter.timer = &timer;
    gate->permits.enqueue(waiter);
    // Leaves the queue however this frame ends (a frame destroyed while it waits included).
    struct Dequeue {
      detail::Permits& permits;
      detail::Permits::Waiter& waiter;
      ~Dequeue() {
        if (!waiter.granted) permits.remove(waiter);
      }
    } dequeue{gate->permits, waiter};
    while (!waiter.granted && timer.expiry() > asio::steady_timer::clock_type::now()) {
      co_await timer.async_wait(token);
      const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) {
        // A permit granted in the meantime goes to the next waiter.
        if (waiter.granted) gate->permits.release();
        co_return std::unexpected(FileIoError::Cancelled);
      }
    }
    if (!waiter.granted) co_return std::unexpected(FileIoError::Overloaded);
  }

  // The call, within the timeout counted anew.
  auto job = std::make_shared<detail::Job<R>>();
  asio::steady_timer timer(executor, gate->timeout);
  job->waiter = &timer;
  // The completion must not reach the timer once this frame is gone.
  struct Unhook {
    detail::JobBase& job;
    ~Unhook() {
      job.waiter = nullptr;
      if (!job.done) job.abandoned.store(true, std::memory_order_relaxed);
    }
  } unhook{*job};
  auto run = [job, work = std::move(work)]() mutable {
    if (job->abandoned.load(std::memory_order_relaxed)) return;  // `work` goes unrun
    try {
      job->result.emplace(work());
    } catch (...) {
      // Ends without a result: the caller reads it as a call that timed out.
    }
  };
  auto complete = [job, gate]() {
    gate->permits.release();
    job->done = true;
    if (job->waiter != nullptr) job->waiter->cancel();
  };
  if (!detail::submit(detail::loop_of(executor), std::move(run), std::move(complete))) {
    gate->permits.release();
    co_return std::unexpected(FileIoError::Overloaded);
  }
  while (!job->done && timer.expiry() > asio::steady_timer::clock_type::now()) {
    co_await timer.async_wait(token);
    // The caller goes now; the call, abandoned, finishes on its own (see Unhook).
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
      co_return std::unexpected(FileIoError::Cancelled);
  }
  if (!job->done || !job->result) co_return std::unexpected(FileIoError::TimedOut);
  co_return std::move(*job->result);
}

}  // namespace kiv::proxy::fileio
