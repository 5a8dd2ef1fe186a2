#include "workspace.hpp"

#include "kept.hpp"

namespace kiv::http {

namespace {

// Output beyond this is not kept for the next request: one large gathered write should not
// pin its memory in the pool.
constexpr std::size_t KEEP_OUT_BYTES = 4096;

struct Workspaces {
  using Buffer = std::unique_ptr<Workspace>;
  static constexpr std::size_t MAX = MAX_POOLED_WORKSPACES;
};

}  // namespace

std::unique_ptr<Workspace> Workspace::take() {
  return detail::take_kept<Workspaces>([] {
    auto fresh = std::make_unique<Workspace>();
    fresh->out.reserve(1024);
    return fresh;
  });
}

void Workspace::give_back(std::unique_ptr<Workspace> w) noexcept {
  if (detail::kept<Workspaces>().size() >= Workspaces::MAX) return;  // freed here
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
  } catch (...) {
    return;  // out of memory while trimming: the workspace is simply freed
  }
  detail::keep<Workspaces>(w);
}

std::size_t Workspace::pooled() noexcept { return detail::kept<Workspaces>().size(); }

}  // namespace kiv::http
