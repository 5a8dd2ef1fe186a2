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

std::size_t RequestCtx::retained_bytes() const noexcept {
  const engine::phases::FastCgiStorage& fastcgi = pass.fastcgi;
  return path.capacity() + engine_target.capacity() + proxy_head.capacity() +
         fastcgi.params.capacity() + fastcgi.script_filename.capacity() + fastcgi.root.capacity() +
         pass.proxy_edits.retained_bytes() + pass.file_path.capacity();
}

void RequestCtx::clear() noexcept {
  // The engine variables hold texts of the head (the path, captures, header values): a long
  // head leaves them long, and they tell nothing of their size.
  const bool long_head = meter.head_len > RETAINED_BYTES_MAX;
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
  proxy_head.clear();
  cache_status.reset();
  if (long_head) pass.vars.reset();
  if (retained_bytes() > RETAINED_BYTES_MAX) {
    // The request was one of the few large ones: its buffers go, and the next request of the
    // usual size makes small ones again. Each is moved out to be freed: assigning an empty one
    // would keep the storage.
    std::string().swap(path);
    std::string().swap(engine_target);
    std::string().swap(proxy_head);
    std::string().swap(pass.file_path);
    const engine::phases::FastCgiStorage gone = std::move(pass.fastcgi);
    // A header edit's value rendered from the request (its cookies, say) can be as long as
    // the head.
    const engine::phases::HeaderEdits edits = std::move(pass.proxy_edits);
  }
}

}  // namespace kiv::proxy::server
