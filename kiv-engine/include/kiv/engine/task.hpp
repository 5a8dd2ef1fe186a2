#pragma once

// The coroutine type of the engine's waits: the awaitable forms of its services, the resolution
// of a pass's pending service call, and the response cache's timed wait. An awaitable on the
// serving thread's own event-loop executor, the one the connections run on, so that request
// handling awaits them in its own chain of frames; the type-erased executor would add an
// indirection to every suspension. The pass itself is a plain function.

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
