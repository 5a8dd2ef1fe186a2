#include "kiv/proxy/server/request_ctx.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace kiv::proxy::server {
namespace {

// A request's use of its context, as handling and the FastCGI and proxy branches make it.
using Use = std::function<void(RequestCtx&)>;

void fastcgi_post(RequestCtx& rc, std::size_t body_bytes) {
  rc.path = "/app/upload.php";
  rc.pass.fastcgi.params.push("SCRIPT_FILENAME", "/srv/www/app/upload.php");
  rc.pass.fastcgi.params.push("CONTENT_LENGTH", std::to_string(body_bytes));
  // The whole request, body included, in the one buffer that is written.
  rc.proxy_head.assign(body_bytes + 512, 'b');
}

TEST(RequestCtxTest, AContextGoesBackHoldingNoMoreThanTheBound) {
  constexpr std::size_t BOUND = RequestCtx::RETAINED_BYTES_MAX;
  struct Case {
    const char* what;
    Use use;
    bool kept;  // whether the next request finds the buffers as they grew
  };
  const std::vector<Case> cases = {
      {"a FastCGI GET", [](RequestCtx& rc) { fastcgi_post(rc, 0); }, true},
      {"a FastCGI post of 60 KiB", [](RequestCtx& rc) { fastcgi_post(rc, 60 << 10); }, false},
      {"a long path",
       [](RequestCtx& rc) {
         rc.path.assign(BOUND + 1, 'p');
         rc.meter.head_len = BOUND + 100;
       },
       false},
      {"parameters of many cookies",
       [](RequestCtx& rc) { rc.pass.fastcgi.params.push("HTTP_COOKIE", std::string(BOUND, 'c')); },
       false},
      {"buffers that together pass the bound",
       [](RequestCtx& rc) {
         rc.path.assign(BOUND / 2, 'p');
         rc.engine_target.assign(BOUND / 2, 't');
         rc.proxy_head.assign(BOUND / 2, 'h');
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::size_t grown = 0;
    {
      RequestCtx::Lease lease = RequestCtx::acquire();
      c.use(*lease);
      grown = lease->retained_bytes();
    }
    // The pool gives the context just returned to the next request of the thread.
    RequestCtx::Lease next = RequestCtx::acquire();
    EXPECT_LE(next->retained_bytes(), BOUND);
    if (c.kept) {
      // A usual request reuses what the last one grew, allocating nothing.
      EXPECT_EQ(next->retained_bytes(), grown);
    } else {
      EXPECT_LT(next->retained_bytes(), grown);
    }
    // Whatever it kept, the context starts empty.
    EXPECT_TRUE(next->path.empty());
    EXPECT_TRUE(next->proxy_head.empty());
    EXPECT_EQ(next->meter.head_len, 0u);
  }
}

// A long head leaves engine variables as long, which the context does not keep either.
TEST(RequestCtxTest, TheVariablesOfALongHeadAreNotKept) {
  for (const std::uint64_t head_len :
       {std::uint64_t{4096}, std::uint64_t{RequestCtx::RETAINED_BYTES_MAX} + 1}) {
    SCOPED_TRACE(head_len);
    {
      RequestCtx::Lease lease = RequestCtx::acquire();
      lease->meter.head_len = head_len;
      ir::IrConfig config;
      engine::vars::RequestState state;
      lease->pass.vars.emplace(state, *config.vars, config.maps);
    }
    RequestCtx::Lease next = RequestCtx::acquire();
    EXPECT_EQ(next->pass.vars.has_value(), head_len <= RequestCtx::RETAINED_BYTES_MAX);
  }
}

// A proxied request whose header edit rendered a long value (many cookies, a long argument)
// gives its rendered texts back to the pass with its context: what an idle context keeps stays
// within the bound, or every idle context of the thread holds the longest value it rendered.
TEST(RequestCtxTest, RenderedHeaderEditsKeptByAnIdleContextStayWithinTheBound) {
  constexpr std::size_t BOUND = RequestCtx::RETAINED_BYTES_MAX;
  struct Case {
    const char* what;
    std::size_t value_bytes;
  };
  const Case cases[] = {
      {"a value of the bound's size", BOUND},
      {"a value four times the bound", 4 * BOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      RequestCtx::Lease lease = RequestCtx::acquire();
      engine::phases::Action::Proxy proxy;
      proxy.header_edits.reserve(1, 1);
      std::string& text = proxy.header_edits.next_text();
      text.assign(c.value_bytes, 'c');
      proxy.header_edits.push_back(
          engine::phases::HeaderEdit{engine::phases::header_edit::Set{"x-cookies", text}});
      lease->action.emplace(std::move(proxy));
    }
    RequestCtx::Lease next = RequestCtx::acquire();
    EXPECT_LE(next->pass.proxy_edits.retained_bytes(), BOUND);
    EXPECT_LE(next->retained_bytes(), BOUND);
  }
}

}  // namespace
}  // namespace kiv::proxy::server
