#include "kiv/proxy/server/request_ctx.hpp"

#include <vector>

namespace kiv::proxy::server {
namespace {

// The idle contexts of this serving thread.
struct Pool {
  std::vector<std::unique_ptr<RequestCtx>> idle;
  Pool() { idle.reserve(RequestCtx::POOL_MAX); }
};
thread_local Pool POOL;

}  // namespace

// Each access to the thread-local pool checks that it is constructed; one access per call.
RequestCtx::Lease RequestCtx::acquire() {
  std::vector<std::unique_ptr<RequestCtx>>& idle = POOL.idle;
  if (idle.empty()) return Lease(std::unique_ptr<RequestCtx>(new RequestCtx()));
  std::unique_ptr<RequestCtx> ctx = std::move(idle.back());
  idle.pop_back();
  return Lease(std::move(ctx));
}

std::size_t RequestCtx::pooled() noexcept { return POOL.idle.size(); }

RequestCtx::Lease::~Lease() {
  if (!ctx_) return;
  ctx_->clear();
  std::vector<std::unique_ptr<RequestCtx>>& idle = POOL.idle;
  if (idle.size() < POOL_MAX) idle.push_back(std::move(ctx_));
}

void RequestCtx::clear() noexcept {
  connection = nullptr;
  meter = RequestMeter{};
  scope = MatchedScope{};
  host = HostCheck(std::unexpected(std::string_view()));
  target = TargetParts{};
  path.clear();
  engine_target.clear();
  log = LogFacts{};
  view = engine::phases::RequestView{};
  authorizer = Authorizer{};
  // The pass's context borrows the request; its variables and the record of its service calls
  // keep their buffers for the next. A record left by a request that ended while its pass
  // waited must not be replayed to the next.
  pass.ctx.reset();
  pass.calls.clear();
  // A FastCGI action's parameters go back to the pass, for the next request to render into.
  if (action) engine::phases::reclaim(pass, *action);
  action.reset();
  opened.reset();
  presentation = engine::response::Presentation{};
  file_request = FileRequest{};
  upstreams.clear();
  cache_status.reset();
}

}  // namespace kiv::proxy::server
