#pragma once

// The coroutine type of the engine's passes and of the services it awaits: an awaitable on the
// serving thread's own event-loop executor, the one the connections run on. A pass is awaited
// directly by request handling, in the same chain of frames, with nothing spawned or posted
// between the two; the type-erased executor would add an indirection to every suspension.

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

namespace kiv::engine {

using Executor = asio::io_context::executor_type;

template <class T>
using Task = asio::awaitable<T, Executor>;

// The completion token of an operation awaited in a Task.
inline constexpr asio::use_awaitable_t<Executor> use_task;

}  // namespace kiv::engine
