#pragma once

// The context of one request: everything the serving core knows and decides about a request
// while it is handled and logged, in one place that handling, the engine pass, the action
// executors and the access log read and fill.
//
// Lifecycle: the per-request service takes one from its serving thread's pool when the
// protocol engine hands it a request head (`RequestCtx::acquire`), and gives it back when the
// exchange has ended (the lease goes out of scope after the log line is written). Only that
// thread touches it. A context given back keeps the capacity of its buffers and of the engine
// pass's variables, so that the next request of the thread reuses them: once they have grown
// to the thread's usual requests, a request allocates nothing for its context. A context back
// from a larger request (a FastCGI request with its body, a head of many kilobytes) frees them
// instead, so that an idle context holds at most `RETAINED_BYTES_MAX` of buffers and a burst
// of large requests leaves no memory behind. The pool keeps at most `POOL_MAX` idle contexts
// per thread (more can be out at once on HTTP/2 connections; those beyond the bound are freed
// as they come back).
//
// The views it holds (the request view, the target parts, the log facts) borrow from the
// protocol engine's request head, which outlives the exchange's handling.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/engine/action.hpp"
#include "kiv/engine/cache.hpp"
#include "kiv/engine/phases.hpp"
#include "kiv/engine/request.hpp"
#include "kiv/engine/response.hpp"
#include "kiv/proxy/server/handle.hpp"
#include "kiv/proxy/server/request_log.hpp"
#include "kiv/proxy/server/static_file.hpp"
#include "kiv/proxy/server/subrequest.hpp"
#include "kiv/proxy/server/upstreams.hpp"

namespace kiv::proxy::server {

struct ConnectionFacts;

class RequestCtx {
 public:
  // Idle contexts a serving thread keeps for reuse.
  static constexpr std::size_t POOL_MAX = 256;
  // Buffer capacity an idle context keeps, in bytes, over the buffers retained_bytes() counts;
  // and the longest request head whose engine variables it keeps. Room for a usual request
  // with a few kilobytes of cookies; so the pool holds at most POOL_MAX times this.
  static constexpr std::size_t RETAINED_BYTES_MAX = 32768;

  // Gives its context back to the thread's pool when it goes.
  class Lease {
   public:
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Lease(Lease&& other) noexcept : ctx_(std::move(other.ctx_)) {}
    ~Lease();
    RequestCtx& operator*() const noexcept { return *ctx_; }
    RequestCtx* operator->() const noexcept { return ctx_.get(); }

   private:
    friend class RequestCtx;
    explicit Lease(std::unique_ptr<RequestCtx> ctx) noexcept : ctx_(std::move(ctx)) {}
    std::unique_ptr<RequestCtx> ctx_;
  };

  // A context for a new request on this thread: a pooled one when there is one, reset.
  static Lease acquire();
  // The idle contexts this thread's pool holds.
  static std::size_t pooled() noexcept;
  // The capacity of the buffers the context keeps between requests, in bytes: the path texts,
  // the upstream request head (the whole FastCGI request, body included, when it was short)
  // and the FastCGI parameters with their texts.
  std::size_t retained_bytes() const noexcept;

  // The connection the request came on; set by the per-request service.
  const ConnectionFacts* connection = nullptr;
  RequestMeter meter;
  // The server and location for the logs, chosen once by handling.
  MatchedScope scope;
  // The host check of the request head, made once for handling and the log.
  HostCheck host = HostCheck(std::unexpected(std::string_view()));
  // The request target taken apart once; views into the head.
  TargetParts target;
  // The normalized request path; empty until handling has checked it, and when it is refused.
  std::string path;
  // The target as the engine reads it when the head's is not in origin form.
  std::string engine_target;
  // The facts its access-log lines read.
  LogFacts log;

  // The request as the engine pass sees it, the pass's kept state and its answer, and the
  // service that runs the pass's subrequests, bound to the request once its host is checked.
  engine::phases::RequestView view;
  Authorizer authorizer;
  engine::phases::Pass pass;
  std::optional<engine::phases::Action> action;

  // What answering the action reads: kept here rather than in a coroutine frame, so that
  // handling's frame stays small enough for the thread's frame recycling and an answer that
  // waits (a delay, a file read off the thread) finds them after the wait. The file the pass's
  // lookup opened, the presentation of the engine's answers, the facts of a file request.
  std::optional<TakenFile> opened;
  engine::response::Presentation presentation;
  FileRequest file_request;

  // What the access log reads of the response besides its head: the upstream attempts of a
  // proxied request and the response cache's status; empty unless those ran.
  LoggedUpstreams upstreams;
  // The head a proxied request sends upstream, kept here so that its storage is reused.
  std::string proxy_head;
  std::optional<engine::cache::CacheStatus> cache_status;

 private:
  RequestCtx() = default;
  // Back to the state of a new context, keeping what buffers have grown to unless that is
  // more than RETAINED_BYTES_MAX.
  void clear() noexcept;
};

}  // namespace kiv::proxy::server
