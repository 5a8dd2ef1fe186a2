#include "workspace.hpp"

#include <vector>

namespace kiv::http {

namespace {

// Output beyond this is not kept for the next request: one large gathered write should not
// pin its memory in the pool.
constexpr std::size_t KEEP_OUT_BYTES = 4096;

std::vector<std::unique_ptr<Workspace>>& pool() {
  thread_local std::vector<std::unique_ptr<Workspace>> workspaces;
  return workspaces;
}

}  // namespace

std::unique_ptr<Workspace> Workspace::take() {
  auto& p = pool();
  if (p.empty()) {
    auto fresh = std::make_unique<Workspace>();
    fresh->out.reserve(1024);
    return fresh;
  }
  auto w = std::move(p.back());
  p.pop_back();
  return w;
}

void Workspace::give_back(std::unique_ptr<Workspace> w) noexcept {
  auto& p = pool();
  if (p.size() >= MAX_POOLED_WORKSPACES) return;  // freed here
  try {
    w->buffer.reset();
    w->parser.reset();
    w->response.reset();
    w->response.headers.trim();
    w->out.clear();
    w->out_sent = 0;
    if (w->out.capacity() > KEEP_OUT_BYTES) {
      std::string fresh;
      fresh.reserve(1024);
      w->out.swap(fresh);
    }
    p.push_back(std::move(w));
  } catch (...) {
    // Out of memory while trimming or pooling: the workspace is simply freed.
  }
}

std::size_t Workspace::pooled() noexcept { return pool().size(); }

}  // namespace kiv::http
