/*
 * Tests how plain answers are built, how the redirect policy of a possibly wrapped action is
 * found, and how wrappers come off before an action is executed. An Action holds one alternative
 * in `kind`; Delayed and WithStatus point to a further action, and that pointer may be null.
 * unwrap() consumes the action and returns the delay, the replacement status, the policy and the
 * action left over. The nesting it accepts is a delay around a status around the real action.
 */
#include "kiv/engine/action.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kiv::engine::phases {
namespace {

// Has to differ from a default RedirectPolicy, or the tests could not tell a policy that was found
// from one that was defaulted.
constexpr ir::RedirectPolicy RELATIVE{.absolute_redirect = false, .port_in_redirect = false};

// Takes the inner action by value and moves it to the heap, so wrappers can be nested in one
// expression; the outermost call is the first wrapper unwrap() meets.
Action boxed_delay(Action inner, std::uint64_t delay_ms) {
  return Action::Delayed{std::make_unique<Action>(std::move(inner)), delay_ms};
}

Action boxed_status(Action inner, std::uint16_t status) {
  return Action::WithStatus{std::make_unique<Action>(std::move(inner)), status};
}

Action relative_respond(std::uint16_t status) {
  Action::Respond r;
  r.status = status;
  r.redirect = RELATIVE;
  return r;
}

TEST(Respond, BuildsThePlainEngineAnswer) {
  const Action a = respond(404, {{"x-a", "1"}});
  const auto* r = std::get_if<Action::Respond>(&a.kind);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->headers, (HeaderList{{"x-a", "1"}}));
  EXPECT_TRUE(r->filters.empty());
  EXPECT_EQ(r->text, std::nullopt);
  EXPECT_EQ(r->location, std::nullopt);
  EXPECT_EQ(*r->default_type, "text/plain");
  // The shared defaults are referenced, not copied.
  EXPECT_EQ(r->default_type, ir::text_plain_type().get());
  EXPECT_EQ(r->types, ir::empty_type_table().get());
  EXPECT_EQ(r->redirect, ir::RedirectPolicy{});

  // The third argument becomes the location, while text stays nullopt, which is distinct from an
  // empty text.
  const Action f = finish_respond(301, std::nullopt, std::string("/x/"));
  const auto* fr = std::get_if<Action::Respond>(&f.kind);
  ASSERT_NE(fr, nullptr);
  EXPECT_EQ(fr->status, 301);
  EXPECT_TRUE(fr->headers.empty());
  EXPECT_EQ(fr->text, std::nullopt);
  EXPECT_EQ(fr->location, "/x/");
  EXPECT_EQ(*fr->default_type, "text/plain");
}

TEST(RedirectPolicy, ComesFromTheRespondInsideWrappers) {
  EXPECT_EQ(redirect_policy(relative_respond(200)), RELATIVE);
  EXPECT_EQ(redirect_policy(boxed_delay(boxed_status(relative_respond(200), 404), 5)), RELATIVE);
  // Every other action presents with the default policy.
  EXPECT_EQ(redirect_policy(Action::File{}), ir::RedirectPolicy{});
  EXPECT_EQ(redirect_policy(boxed_status(Action::Proxy{}, 502)), ir::RedirectPolicy{});
  // A wrapper with nothing inside must not be dereferenced; it falls back to the default policy.
  EXPECT_EQ(redirect_policy(Action::Delayed{nullptr, 1}), ir::RedirectPolicy{});
}

TEST(Unwrap, RemovesADelayThenAStatusAtMostOnceEach) {
  struct Case {
    std::string name;
    Action action;
    std::uint64_t delay_ms;
    std::optional<std::uint16_t> status;
    std::uint16_t respond_status;  // of the Respond left to execute
    ir::RedirectPolicy redirect;
  };
  // Filled by push_back because an initializer list would have to copy the actions, and an inner
  // action held by unique_ptr cannot be copied.
  std::vector<Case> cases;
  cases.push_back({"plain answer", relative_respond(200), 0, std::nullopt, 200, RELATIVE});
  cases.push_back({"a delay of zero is no wait", boxed_delay(relative_respond(200), 0), 0,
                   std::nullopt, 200, RELATIVE});
  // The outer wrapper yields 250, the inner one 404, and the Respond keeps its own 200: the
  // replacement status is reported beside the action, not written into it.
  cases.push_back({"delay around an error page's answer",
                   boxed_delay(boxed_status(relative_respond(200), 404), 250), 250, 404, 200,
                   RELATIVE});
  cases.push_back(
      {"status alone", boxed_status(relative_respond(200), 503), 0, 503, 200, RELATIVE});
  // Shapes the engine never makes: what is left after one removal of each is a plain 500,
  // and a replacement status does not dress it up.
  cases.push_back({"two delays", boxed_delay(boxed_delay(relative_respond(200), 1), 7), 7,
                   std::nullopt, 500, RELATIVE});
  // The status comes off first, so the delay beneath it is out of place: no wait is reported, and
  // the 404 is discarded along with the action.
  cases.push_back({"status around a delay",
                   boxed_status(boxed_delay(relative_respond(200), 7), 404), 0, std::nullopt, 500,
                   RELATIVE});
  cases.push_back({"two statuses", boxed_status(boxed_status(relative_respond(200), 404), 403), 0,
                   std::nullopt, 500, RELATIVE});
  // The wait of 9 survives although there is nothing inside to execute.
  cases.push_back(
      {"empty delay", Action::Delayed{nullptr, 9}, 9, std::nullopt, 500, ir::RedirectPolicy{}});
  cases.push_back({"empty status", Action::WithStatus{nullptr, 404}, 0, std::nullopt, 500,
                   ir::RedirectPolicy{}});
  // Not const, since unwrap() consumes the action; a case can be run only once.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Unwrapped u = unwrap(std::move(c.action));
    EXPECT_EQ(u.delay_ms, c.delay_ms);
    EXPECT_EQ(u.status, c.status);
    EXPECT_EQ(u.redirect, c.redirect);
    const auto* r = std::get_if<Action::Respond>(&u.action.kind);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->status, c.respond_status);
  }
}

TEST(Unwrap, HandsOverTheInnerActionWhole) {
  Action::File file;
  file.path = "/srv/a.html";
  file.max_ranges = 0;
  // The same wrappers around a File: the leftover must be the original alternative with its fields
  // intact, not a Respond.
  const Unwrapped u = unwrap(boxed_delay(boxed_status(std::move(file), 404), 3));
  EXPECT_EQ(u.delay_ms, 3u);
  EXPECT_EQ(u.status, 404);
  const auto* f = std::get_if<Action::File>(&u.action.kind);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->path, "/srv/a.html");
  EXPECT_EQ(f->max_ranges, 0u);
}

// name() has to work for the three alternatives alike, including Remove, which carries no value.
TEST(HeaderEdit, NamesEveryKind) {
  const std::vector<HeaderEdit> edits = {{header_edit::Set{"Host", "a"}},
                                         {header_edit::Append{"X-Forwarded-For", "b"}},
                                         {header_edit::Remove{"Accept-Encoding"}}};
  EXPECT_EQ(edits[0].name(), "Host");
  EXPECT_EQ(edits[1].name(), "X-Forwarded-For");
  EXPECT_EQ(edits[2].name(), "Accept-Encoding");
}

}  // namespace
}  // namespace kiv::engine::phases
