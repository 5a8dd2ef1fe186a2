#pragma once

// The memory a connection needs only while it works on a request: the read buffer, the head
// parser with its field table, the response the handler fills, and the output not yet
// written. A connection takes one from its thread's pool when bytes arrive and gives it back
// when it falls idle (nothing buffered, nothing to write), so that an idle keep-alive
// connection holds a few hundred bytes instead of several pages.
//
// Lifecycle: taken and given back on one serving thread; the pool is thread-local and keeps
// at most MAX_POOLED_WORKSPACES, each back at its first sizes.

#include <memory>
#include <string>

#include "kiv/http/message.hpp"
#include "kiv/http/request_head.hpp"
#include "read_buffer.hpp"

namespace kiv::http {

struct Workspace {
  ReadBuffer buffer;
  RequestHeadParser parser;
  Response response;
  // Response heads (and gathered small bodies) not written yet; `out_sent` of them already
  // went out in an early partial write.
  std::string out;
  std::size_t out_sent = 0;

  static std::unique_ptr<Workspace> take();
  static void give_back(std::unique_ptr<Workspace> workspace) noexcept;
  // Workspaces waiting in this thread's pool.
  static std::size_t pooled() noexcept;
};

}  // namespace kiv::http
