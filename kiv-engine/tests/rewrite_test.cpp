/*
 * Checks the rewrite operations and `if` conditions of a location, both from lists built by hand
 * and from configuration text. Config interns names and builds templates and patterns, Pass holds
 * one request's variables, and FakeFs answers file questions late. replayed() joins them: it runs
 * a step, and when a file question stops it, resolves the question, puts the variables back and
 * runs again from the start. Names have to be in the Config's table before a Pass is made from it.
 * Tests then look at the outcome, the variables left in the Pass and the questions FakeFs was
 * asked.
 */
#include "kiv/engine/rewrite.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/facade_conf/ast.hpp"
#include "kiv/facade_conf/lexer.hpp"
#include "kiv/facade_conf/lower/rewrite.hpp"
#include "kiv/facade_conf/template.hpp"

namespace kiv::engine::rewrite {
namespace {

namespace cond = ir::matcher::condition;
namespace op = ir::phase::rewrite_op;
using ir::VarRef;
using ir::matcher::Condition;
using ir::phase::RewriteFlag;
using ir::phase::RewriteOp;
using phases::Stat;

// Awaits `awaitable` to its end on a local event loop.
void run_to_end(Task<void> awaitable) {
  // The loop runs on this thread, and io.run() returns once no work is left, so by then the
  // completion handler has run or never will.
  asio::io_context io;
  bool done = false;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(awaitable), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  io.run();
  // Rethrown first, so a failure inside the coroutine surfaces as itself. If the loop ran dry
  // before the task completed, done is still false and the check after this reports it.
  if (failure) std::rethrow_exception(failure);
  EXPECT_TRUE(done);
}

// A file system that answers from a table, and only after a wait, the way the real one answers
// from its blocking pool: each question stops the run, which starts again once it has been
// answered. Paths it was not told about are absent.
class FakeFs final : public phases::FileSystem {
 public:
  // The executable set is separate from the stat table, so a path may be executable and still be
  // absent for stat.
  FakeFs(std::map<std::string, Stat> answers, std::set<std::string> executable = {})
      : answers_(std::move(answers)), executable_(std::move(executable)) {}

  // Gives no immediate answer, so the run has to stop and go through stat() below.
  std::optional<Stat> stat_now(std::string_view) override { return std::nullopt; }
  Task<Stat> stat(std::string_view path) override {
    const std::string key(path);  // borrowed: copied before the suspension
    // Posting to its own executor suspends the coroutine for one turn of the loop, which is enough
    // to make the answer late.
    co_await asio::post(co_await asio::this_coro::executor, ::kiv::engine::use_task);
    asked.push_back(key);
    const auto it = answers_.find(key);
    co_return it == answers_.end() ? Stat::not_found() : it->second;
  }

  std::optional<bool> is_executable_now(std::string_view) override { return std::nullopt; }
  Task<bool> is_executable(std::string_view path) override {
    const std::string key(path);
    co_await asio::post(co_await asio::this_coro::executor, ::kiv::engine::use_task);
    // The prefix keeps the two kinds of question apart in the shared log.
    asked.push_back("x:" + key);
    co_return executable_.contains(key);
  }

  // Questions in the order they were answered. Tests compare the whole vector, so a question asked
  // again by a second run would show up.
  std::vector<std::string> asked;

 private:
  std::map<std::string, Stat> answers_;
  std::set<std::string> executable_;
};

// A file system that only knows stat: it cannot tell what is executable.
class StatOnlyFs final : public phases::FileSystem {
 public:
  // Answers at once, so a stat need not stop the run. is_executable() is not overridden, which
  // leaves that question to the base class.
  std::optional<Stat> stat_now(std::string_view) override { return Stat::file(); }
  Task<Stat> stat(std::string_view) override { co_return Stat::file(); }
};

// The configuration side of a test: the variable table and what the front end would build.
// Everything is interned before a request's context is made, which has one slot per name.
struct Config {
  ir::VarTable table;

  ir::Template tmpl(std::string_view text) {
    auto parsed = facade_conf::parse_template(text, table);
    // Names the faulty text but does not stop the test; the value() call after it still needs a
    // parsed template.
    EXPECT_TRUE(parsed.has_value()) << text;
    return std::move(parsed).value();
  }
  // Refers to a name as an expression would, leaving its kind to classify(); user() declares the
  // name with the Set kind instead.
  VarRef ref(std::string_view name) {
    return table.intern(name, facade_conf::classify(name)).value();
  }
  VarRef user(std::string_view name) {
    return table.declare(name, ir::var::var_kind::Set{}).value();
  }
  static ir::pattern::Pattern re(std::string_view source, bool caseless = false) {
    auto compiled = ir::pattern::Pattern::config(source, caseless);
    EXPECT_TRUE(compiled.has_value()) << source;
    return std::move(compiled).value();
  }

  RewriteOp rewrite(std::string_view pattern, std::string_view replacement,
                    RewriteFlag flag = RewriteFlag::Plain) {
    return {op::Rewrite{re(pattern), tmpl(replacement), flag}};
  }
  RewriteOp set(std::string_view name, std::string_view value) {
    // Braced initialisers are evaluated left to right, so the name is declared before the value,
    // which may mention it, is parsed.
    return {op::Set{user(name), tmpl(value)}};
  }
  RewriteOp ret(std::uint16_t code, std::optional<std::string_view> text = std::nullopt,
                std::optional<std::string_view> location = std::nullopt) {
    // With neither text nor location given this is a bare status, and the expected outcome has
    // nullopt in both places.
    op::Return out{code, std::nullopt, std::nullopt};
    if (text) out.body = tmpl(*text);
    if (location) out.location = tmpl(*location);
    return {std::move(out)};
  }
  static RewriteOp brk() { return {op::Break{}}; }
  static RewriteOp when(Condition condition, std::vector<RewriteOp> ops) {
    return {op::If{std::move(condition), std::move(ops)}};
  }
  Condition var(std::string_view name) { return {cond::Var{ref(name)}}; }
  Condition matches(std::string_view name, std::string_view pattern) {
    return {cond::Match{ref(name), re(pattern)}};
  }
  Condition not_matches(std::string_view name, std::string_view pattern) {
    // A node of its own, separate from negate() around matches(). SetValuesAndCaptures relies on
    // it leaving captures behind when the pattern matches.
    return {cond::NotMatch{ref(name), re(pattern)}};
  }
  static Condition negate(Condition c) { return {cond::Not{std::move(c)}}; }
};

// One request's variables, as the engine pass builds them, with what the test set before the
// run, so that a run that must start again starts from the same state.
class Pass {
 public:
  Pass(const Config& config, std::string_view uri) : table_(config.table) {
    // The state is filled before the context is built from it. For "/a" this gives the URI "/a",
    // the arguments "q=1" and the request URI "/a?q=1".
    state_.uri = uri;
    state_.args = "q=1";
    state_.document_root = "/srv/www";
    // Fixed whatever the URI is, so a test decides whether the requested file exists by what it
    // tells FakeFs about this path.
    state_.request_filename = "/srv/www/missing";
    state_.method = "GET";
    request_uri_ = std::string(uri) + "?q=1";
    state_.request_uri = request_uri_;
    state_.scheme = "https";
    vars_ =
        std::make_unique<vars::VarContext>(state_, config.table, std::span<const ir::MapTable>());
  }

  vars::VarContext& vars() { return *vars_; }
  // ref() would add a name the table lacks, and the context has no slot for it, so ask only for
  // names that were interned before the Pass was made.
  std::string value(Config& config, std::string_view name) {
    return std::string(vars_->get(config.ref(name)));
  }
  // Sets a variable before the run.
  void set(VarRef slot, std::string value) {
    // Written twice: into the context for immediate use and into preset_ for restart(), which
    // would otherwise lose it. The context comes first, as the string is moved away afterwards.
    vars_->set(slot, value);
    preset_.emplace_back(slot, std::move(value));
  }
  // Back to the state the run starts from.
  void restart() {
    // Resets the context to the request's state, so that a URI or variable changed by a stopped
    // run does not leak into the next. Presets are then applied in the order they were set; a
    // later value for the same slot wins.
    vars_->reset(state_, table_, std::span<const ir::MapTable>());
    for (const auto& [slot, value] : preset_) vars_->set(slot, value);
  }

 private:
  // Only referred to, so the Config has to outlive the Pass.
  const ir::VarTable& table_;
  std::string request_uri_;
  vars::RequestState state_;
  std::unique_ptr<vars::VarContext> vars_;
  std::vector<std::pair<VarRef, std::string>> preset_;
};

// Runs `step` over the variables of `pass` and service calls to `fs` as an engine pass is
// driven: each run that stops at a question is followed by its answer and a run from the
// start.
template <class Step>
auto replayed(Pass& pass, phases::FileSystem& fs, Step step) {
  phases::NoAuthCreds creds;
  phases::NoLimits limits;
  phases::NoSubrequests subrequests;
  // Lives outside the loop because it carries the answers from one run to the next; a new one each
  // time would meet the same question again and never finish.
  phases::ServiceCalls calls;
  for (;;) {
    calls.start(fs, creds, limits, subrequests);
    // Done before every run, the first included. A `set` or rewrite that came before the question
    // would otherwise be applied a second time on top of its own result.
    pass.restart();
    auto out = step(pass.vars(), calls);
    // When a question is pending, out belongs to an unfinished run and is thrown away. With one
    // file question, run one stops, resolve() fetches the answer, and run two finishes and is
    // returned.
    if (!calls.pending()) return out;
    run_to_end(calls.resolve());
  }
}

RewriteOutcome run_ops(const std::vector<RewriteOp>& ops, Pass& pass, phases::FileSystem& fs) {
  // The variables of the last, complete run stay in pass, where tests read them afterwards.
  return replayed(pass, fs, [&](vars::VarContext& vars, phases::ServiceCalls& calls) {
    return run(ops, vars, calls);
  });
}

Expected<bool, FileTestError> eval_to_end(const Condition& condition, Pass& pass,
                                          phases::FileSystem& fs) {
  // The error side of the result stands for a file question without an answer, which is neither
  // true nor false.
  return replayed(pass, fs, [&](vars::VarContext& vars, phases::ServiceCalls& calls) {
    return eval(condition, vars, calls);
  });
}

TEST(Run, FlagsAndOperations) {
  using outcome::Break;
  using outcome::Continue;
  using outcome::Last;
  using outcome::Return;
  struct Case {
    std::string_view name;
    std::string_view uri;
    // Built per case, because the operations refer to slots in the table of the Config they were
    // made with.
    std::function<std::vector<RewriteOp>(Config&)> ops;
    RewriteOutcome want;
    // Checked apart from the outcome: a redirect carries its target in Return and leaves $uri as
    // it was.
    std::string_view uri_after;
  };
  // Continue means that nothing stopped the list and the URI did not change. Last asks for a new
  // location search with the URI it carries, Break stays in this location, and Return answers the
  // request.
  const Case cases[] = {
      {"nothing to run", "/a", [](Config&) { return std::vector<RewriteOp>{}; }, Continue{}, "/a"},
      {"no match", "/a",
       [](Config& c) {
         return std::vector{c.rewrite("^/x", "/y"), c.set("v", "1")};
       },
       Continue{}, "/a"},
      {"a flag-less change and no stop is a new location search", "/a/x",
       [](Config& c) { return std::vector{c.rewrite("^/a(.*)$", "/b$1")}; }, Last{"/b/x"}, "/b/x"},
      {"each rewrite sees the URI the one before made", "/a/x",
       [](Config& c) {
         // The first pattern captures "/x" from "/a/x" and makes "/b/x"; the second captures "/x"
         // from that and makes "/c/x".
         return std::vector{c.rewrite("^/a(.*)$", "/b$1"),
                            c.rewrite("^/b(.*)$", "/c$1", RewriteFlag::Last)};
       },
       Last{"/c/x"}, "/c/x"},
      {"a question mark stays in the URI", "/p",
       [](Config& c) { return std::vector{c.rewrite("^", "/x?y=1")}; }, Last{"/x?y=1"}, "/x?y=1"},
      {"last stops the list", "/a",
       [](Config& c) {
         // The 500 is a trap: if the list went on after the flag, the outcome would be a Return.
         return std::vector{c.rewrite("^", "/b", RewriteFlag::Last), c.ret(500)};
       },
       Last{"/b"}, "/b"},
      {"break stops the list in this location", "/a",
       [](Config& c) {
         return std::vector{c.rewrite("^", "/b", RewriteFlag::Break), c.rewrite("^", "/c")};
       },
       Break{}, "/b"},
      {"a break directive after a change", "/a",
       [](Config& c) {
         // A flag-less change alone would end in Last; the directive turns that into Break and
         // keeps "/b".
         return std::vector{c.rewrite("^", "/b"), c.brk(), c.ret(500)};
       },
       Break{}, "/b"},
      {"redirect leaves the URI", "/old/x",
       [](Config& c) {
         return std::vector{c.rewrite("^/old/(.*)$", "/new/$1", RewriteFlag::Redirect)};
       },
       Return{302, std::nullopt, "/new/x"}, "/old/x"},
      {"permanent", "/old/x",
       [](Config& c) {
         return std::vector{c.rewrite("^/old/(.*)$", "/new/$1", RewriteFlag::Permanent)};
       },
       Return{301, std::nullopt, "/new/x"}, "/old/x"},
      // A flag-less rewrite to a whole URL reaches the engine with the redirect flag.
      {"a whole URL redirects with 302", "/x",
       [](Config& c) {
         // Here $1 is "x" and $args is "q=1". The arguments reach the target only because the
         // replacement names them; the redirects above have none.
         return std::vector{
             c.rewrite("^/(.*)$", "$scheme://example.test/$1?$args", RewriteFlag::Redirect)};
       },
       Return{302, std::nullopt, "https://example.test/x?q=1"}, "/x"},
      {"a redirect after a change answers", "/a",
       [](Config& c) {
         // The first rewrite has already changed the URI, so $uri ends as "/b"; the redirect's
         // "/c" goes only into the outcome.
         return std::vector{c.rewrite("^", "/b"), c.rewrite("^/b$", "/c", RewriteFlag::Redirect)};
       },
       Return{302, std::nullopt, "/c"}, "/b"},
      {"return renders its text", "/a",
       [](Config& c) { return std::vector{c.ret(403, "denied $uri")}; },
       Return{403, "denied /a", std::nullopt}, "/a"},
      {"return renders its location", "/a",
       [](Config& c) {
         return std::vector{c.ret(301, std::nullopt, "$scheme://example.test$uri")};
       },
       Return{301, std::nullopt, "https://example.test/a"}, "/a"},
      {"return of a bare status", "/a", [](Config& c) { return std::vector{c.ret(404)}; },
       Return{404, std::nullopt, std::nullopt}, "/a"},
      {"a return in an if that holds ends the whole list", "/a",
       [](Config& c) {
         return std::vector{c.when(c.var("uri"), {c.ret(410)}), c.rewrite("^", "/z")};
       },
       Return{410, std::nullopt, std::nullopt}, "/a"},
      {"a break in an if ends the list", "/a",
       [](Config& c) {
         // Both 500s must stay unreached: the one after the break in the same block and the one
         // after the `if`.
         return std::vector{c.when(c.var("uri"), {c.brk(), c.ret(500)}), c.ret(500)};
       },
       Break{}, "/a"},
      {"an if that does not hold is skipped", "/a",
       [](Config& c) { return std::vector{c.when(c.var("unset"), {c.ret(500)})}; }, Continue{},
       "/a"},
      {"a change inside an if counts for the whole run", "/a",
       [](Config& c) {
         // The inner rewrite makes "/in", which the outer list then matches, so a block works on
         // the same URI as the list around it.
         return std::vector{c.when(c.var("uri"), {c.rewrite("^", "/in")}),
                            c.rewrite("^/in$", "/out")};
       },
       Last{"/out"}, "/out"},
      {"nested ifs", "/a/b",
       [](Config& c) {
         // Both patterns hold for "/a/b", and the return has to pass up through two blocks.
         return std::vector{
             c.when(c.matches("uri", "^/a"), {c.when(c.matches("uri", "/b$"), {c.ret(204)})})};
       },
       Return{204, std::nullopt, std::nullopt}, "/a/b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    const auto ops = c.ops(config);
    // Taken before the Pass is made: the case without operations interns nothing itself, and a
    // name added later would have no slot.
    const VarRef uri = config.ref("uri");
    const VarRef args = config.ref("args");
    Pass pass(config, c.uri);
    FakeFs fs({});
    EXPECT_EQ(run_ops(ops, pass, fs), c.want);
    EXPECT_EQ(pass.vars().get(uri), c.uri_after);
    EXPECT_EQ(pass.vars().get(args), "q=1");  // no rewrite changes the arguments
    // No operation in this table tests a file, so each list runs once.
    EXPECT_TRUE(fs.asked.empty());
  }
}

TEST(Run, SetValuesAndCaptures) {
  Config config;
  // The order of the entries is what is tested: each `set` keeps what $1 is at that point. From
  // "/a/x" the first rewrite takes $1 = "a" and $2 = "x" and makes "/b/x", which the later
  // patterns are matched against.
  const std::vector<RewriteOp> ops = {
      config.set("before", "$uri"),
      config.rewrite("^/(a)/(.*)$", "/b/$2"),
      config.set("one", "$1-$2"),
      // An `if` whose expression does not match keeps the captures of the rewrite.
      config.when(config.matches("uri", "^/zzz(.*)"), {}),
      config.set("kept", "$1"),
      // A `!~` that matches still records its captures.
      config.when(config.not_matches("uri", "^/(b)/"), {config.ret(500)}),
      config.set("from_not_match", "$1"),
      // A rewrite that does not match clears them.
      config.rewrite("^/nomatch/(.*)$", "/q"),
      config.set("cleared", "[$1]"),
  };
  Pass pass(config, "/a/x");
  FakeFs fs({});
  // The `!~` pattern matches "/b/x", so that condition is false and its 500 does not run. The last
  // rewrite finds no match, which leaves "/b/x" as the final URI.
  EXPECT_EQ(run_ops(ops, pass, fs), RewriteOutcome{outcome::Last{"/b/x"}});
  EXPECT_EQ(pass.value(config, "before"), "/a/x");  // rendered at the time of the set
  EXPECT_EQ(pass.value(config, "one"), "a-x");
  EXPECT_EQ(pass.value(config, "kept"), "a");
  EXPECT_EQ(pass.value(config, "from_not_match"), "b");
  // The brackets tell an empty capture apart from a `set` that did not run.
  EXPECT_EQ(pass.value(config, "cleared"), "[]");
}

TEST(Eval, VariableTestsAndTheirLogic) {
  struct Case {
    std::string_view name;
    std::string_view value;  // of $v
    std::function<Condition(Config&)> condition;
    bool want;
  };
  // Only the empty string and exactly "0" are false; "00" and "false" are ordinary non-empty text.
  const Case cases[] = {
      {"empty is false", "", [](Config& c) { return c.var("v"); }, false},
      {"0 is false", "0", [](Config& c) { return c.var("v"); }, false},
      {"00 is true", "00", [](Config& c) { return c.var("v"); }, true},
      {"false is true", "false", [](Config& c) { return c.var("v"); }, true},
      {"eq", "x",
       [](Config& c) {
         return Condition{cond::Eq{c.ref("v"), c.tmpl("x")}};
       },
       true},
      {"eq is byte exact", "X",
       [](Config& c) {
         return Condition{cond::Eq{c.ref("v"), c.tmpl("x")}};
       },
       false},
      {"ne", "y",
       [](Config& c) {
         return Condition{cond::Ne{c.ref("v"), c.tmpl("x")}};
       },
       true},
      {"caseless match", "MSIE 6",
       [](Config& c) {
         return Condition{cond::Match{c.ref("v"), Config::re("msie", true)}};
       },
       true},
      {"not match", "abc", [](Config& c) { return c.not_matches("v", "^x"); }, true},
      {"double negation", "1", [](Config& c) { return Config::negate(Config::negate(c.var("v"))); },
       true},
      {"empty all", "", [](Config&) { return Condition{cond::All{}}; }, true},
      {"empty any", "", [](Config&) { return Condition{cond::Any{}}; }, false},
      {"negated any", "",
       [](Config& c) {
         // Neither $v nor $w has a value, so the Any is false and its negation true.
         return Config::negate(Condition{cond::Any{{c.var("v"), c.var("w")}}});
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    const Condition condition = c.condition(config);
    // The condition may have interned v through ref() already. Declaring it here gives it the Set
    // kind and yields the slot to fill, before the Pass fixes the number of slots.
    const VarRef v = config.user("v");
    Pass pass(config, "/a");
    // Set through the Pass and not on its context, because replayed() restarts the variables even
    // before the first run.
    pass.set(v, std::string(c.value));
    FakeFs fs({});
    EXPECT_EQ(eval_to_end(condition, pass, fs), c.want);
    // Without a file system the same tests give the same answers.
    EXPECT_EQ(eval(condition, pass.vars()), c.want);
    EXPECT_TRUE(fs.asked.empty());
  }
}

TEST(Eval, FileTestsAskTheFileSystem) {
  // Forbidden is an answer, as the path is known to be there. Unavailable means there was no
  // answer, and it carries the status to respond with.
  const std::map<std::string, Stat> files = {
      {"/srv/www/file", Stat::file()},
      {"/srv/www/dir", Stat::directory()},
      {"/srv/www/dir/", Stat::directory()},
      {"/srv/www/secret", Stat::forbidden()},
      {"/srv/www/busy", Stat::unavailable_with(503)},
      {"/srv/www/broken", Stat::unavailable_with(500)},
  };
  // This path is not in the table above, so -x can succeed only by asking is_executable().
  const std::set<std::string> executable = {"/srv/www/run.sh"};
  // Kept in the order of NAMES below, which is indexed by these values.
  enum Test { F, D, E, X };
  struct Case {
    Test test;
    bool negated;
    std::string_view path;  // appended to $document_root
    Expected<bool, FileTestError> want;
  };
  const auto busy = std::unexpected(FileTestError(503));
  const Case cases[] = {
      {F, false, "/file", true},
      {F, false, "/dir", false},
      {F, false, "/missing", false},
      {F, false, "/secret", false},
      {F, true, "/file", false},
      {F, true, "/missing", true},
      {D, false, "/dir", true},
      {D, false, "/dir/", true},
      {D, false, "/file", false},
      {D, true, "/file", true},
      {E, false, "/file", true},
      {E, false, "/dir", true},
      {E, false, "/secret", true},  // there, though it may not be opened
      {E, false, "/missing", false},
      {E, true, "/missing", true},
      {E, true, "/dir", false},
      {X, false, "/run.sh", true},
      {X, false, "/file", false},
      {X, true, "/file", true},
      {F, false, "/busy", busy},
      {E, true, "/busy", busy},  // a negation does not turn an unanswered question into a yes
      {D, false, "/broken", std::unexpected(FileTestError(500))},
  };
  for (const Case& c : cases) {
    static constexpr std::string_view NAMES[] = {"-f", "-d", "-e", "-x"};
    SCOPED_TRACE(std::string(c.negated ? "!" : "") + std::string(NAMES[c.test]) + " " +
                 std::string(c.path));
    Config config;
    // Rendered during evaluation: $document_root is "/srv/www", so "/file" asks about
    // "/srv/www/file".
    const ir::Template path = config.tmpl("$document_root" + std::string(c.path));
    Condition condition;
    switch (c.test) {
      case F:
        condition = {cond::IsFile{path}};
        break;
      case D:
        condition = {cond::IsDir{path}};
        break;
      case E:
        condition = {cond::Exists{path}};
        break;
      case X:
        condition = {cond::IsExecutable{path}};
        break;
    }
    if (c.negated) condition = Config::negate(std::move(condition));
    Pass pass(config, "/a");
    FakeFs fs(files, executable);
    EXPECT_EQ(eval_to_end(condition, pass, fs), c.want);
    const std::string asked = (c.test == X ? "x:/srv/www" : "/srv/www") + std::string(c.path);
    // Exactly one question each: the second run uses the answer already fetched. -f, -d and -e all
    // go to stat(), and -x goes to is_executable().
    EXPECT_EQ(fs.asked, std::vector<std::string>{asked});
    // Where no file system is at hand, a file test does not hold.
    EXPECT_EQ(eval(condition, pass.vars()), c.negated);
  }
}

TEST(Eval, AllAndAnyStopBeforeAskingAboutFilesTheyDoNotNeed) {
  Config config;
  const Condition is_file{cond::IsFile{config.tmpl("/srv/www/file")}};
  // In this and the next condition the first member decides: an unset variable makes All false,
  // and a non-empty $uri makes Any true. In `both` the first member leaves the result open, so the
  // file has to be asked about.
  const Condition all{cond::All{{config.var("unset"), is_file}}};
  const Condition any{cond::Any{{config.var("uri"), is_file}}};
  const Condition both{cond::All{{config.var("uri"), is_file}}};
  Pass pass(config, "/a");
  FakeFs fs({{"/srv/www/file", Stat::file()}});
  EXPECT_EQ(eval_to_end(all, pass, fs), false);
  EXPECT_EQ(eval_to_end(any, pass, fs), true);
  // Checked before `both` is evaluated, as the same FakeFs goes on to log that question.
  EXPECT_TRUE(fs.asked.empty());
  EXPECT_EQ(eval_to_end(both, pass, fs), true);
  EXPECT_EQ(fs.asked, std::vector<std::string>{"/srv/www/file"});

  // Built after the Pass, which works because "uri" is in the table already and "/busy" names no
  // variable. The Any meets the unanswered test first, and its 503 becomes the result although
  // $uri alone would make the Any true.
  const Condition busy_member{
      cond::Any{{Condition{cond::IsDir{config.tmpl("/busy")}}, config.var("uri")}}};
  FakeFs busy({{"/busy", Stat::unavailable_with(503)}});
  EXPECT_EQ(eval_to_end(busy_member, pass, busy),
            (Expected<bool, FileTestError>(std::unexpected(FileTestError(503)))));
}

TEST(Eval, AFileSystemThatCannotTellSaysNothingIsExecutable) {
  Config config;
  // StatOnlyFs calls every path a file, so the false comes from the executable question alone. It
  // is a plain false and not an error, which is why its negation is true.
  const Condition x{cond::IsExecutable{config.tmpl("/bin/sh")}};
  Pass pass(config, "/a");
  StatOnlyFs fs;
  EXPECT_EQ(eval_to_end(x, pass, fs), false);
  EXPECT_EQ(eval_to_end(Config::negate(x), pass, fs), true);
}

// The common front-controller idiom: a request for a file that is not there goes to the
// script; one that is there is served as it is.
TEST(Run, MissingFilesGoToTheFrontController) {
  Config config;
  // The pattern "^" matches any URI, so the file test alone decides whether the rewrite happens.
  const std::vector<RewriteOp> ops = {
      config.when(Config::negate({cond::Exists{config.tmpl("$request_filename")}}),
                  {config.rewrite("^", "/index.php", RewriteFlag::Last)})};

  struct Case {
    std::string_view name;
    Stat stat;
    RewriteOutcome want;
  };
  // An unanswered file test ends the list with a bare Return of its status. Taking it for a
  // missing file would send requests for existing files to the script whenever the file system is
  // busy.
  const Case cases[] = {
      {"missing", Stat::not_found(), outcome::Last{"/index.php"}},
      {"a file", Stat::file(), outcome::Continue{}},
      {"a directory", Stat::directory(), outcome::Continue{}},
      {"the file-I/O gate is full", Stat::unavailable_with(503),
       outcome::Return{503, std::nullopt, std::nullopt}},
      {"the stat failed", Stat::unavailable_with(500),
       outcome::Return{500, std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One Config serves all cases, since the operations stay the same; variables and file answers
    // are new for each.
    Pass pass(config, "/page");
    FakeFs fs({{"/srv/www/missing", c.stat}});
    EXPECT_EQ(run_ops(ops, pass, fs), c.want);
    EXPECT_EQ(fs.asked, std::vector<std::string>{"/srv/www/missing"});
  }
}

// The operations of configuration text, lowered as a location's rewrite list is.
std::vector<RewriteOp> lowered(std::string_view text, ir::VarTable& table) {
  std::vector<RewriteOp> ops;
  auto tokens = facade_conf::lex(text);
  EXPECT_TRUE(tokens.has_value()) << text;
  // EXPECT_TRUE does not stop the test, so a stage that fails returns the still empty list instead
  // of dereferencing a missing value. The parse stage does the same.
  if (!tokens) return ops;
  auto directives = facade_conf::parse(std::move(*tokens));
  EXPECT_TRUE(directives.has_value()) << text;
  if (!directives) return ops;
  for (const facade_conf::Directive& d : *directives) {
    // Appends to ops and is given the table for the names it meets, so this has to finish before a
    // Pass is made from the same table.
    const auto claimed = facade_conf::lower::rewrite::lower_into(d, table, ops);
    EXPECT_TRUE(claimed.has_value()) << d.name;
  }
  return ops;
}

// What the configuration says, as the front end lowers it and the engine runs it.
TEST(Run, LoweredConfiguration) {
  struct Case {
    std::string_view config;
    std::string_view uri;
    RewriteOutcome want;
  };
  // Whether a replacement is a whole URL is judged from its text as written, and $scheme at the
  // front counts as one. A bare $1 does not count even when it renders to something like a URL, so
  // that row ends in Last. In the row with `set $dir $1` the caseless pattern captures "img" as
  // the URI spells it, not "IMG" as the pattern does.
  const Case cases[] = {
      // A replacement that is a whole URL redirects instead of becoming the URI, with or
      // without a flag other than permanent.
      {"rewrite ^/(.*)$ http://example.test/$1;", "/a",
       outcome::Return{302, {}, "http://example.test/a"}},
      {"rewrite ^ $scheme://example.test$uri last;", "/a",
       outcome::Return{302, {}, "https://example.test/a"}},
      {"rewrite ^ https://example.test permanent;", "/a",
       outcome::Return{301, {}, "https://example.test"}},
      // A capture that begins like a URL is still a URI: the client does not choose where a
      // redirect goes.
      {"rewrite ^/(.*)$ $1;", "/http://evil.test/", outcome::Last{"http://evil.test/"}},
      {"if (!-e $request_filename) { rewrite ^ /index.php last; }", "/gone",
       outcome::Last{"/index.php"}},
      {"if (-f $document_root/present) { return 200 here; }", "/x",
       outcome::Return{200, "here", {}}},
      {"if ($uri ~* ^/(IMG)/) { set $dir $1; } return 200 $dir;", "/img/a.png",
       outcome::Return{200, "img", {}}},
      {"return https://example.test$request_uri;", "/a",
       outcome::Return{302, {}, "https://example.test/a?q=1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    Config config;
    const auto ops = lowered(c.config, config.table);
    Pass pass(config, c.uri);
    // Only this path exists, so `!-e $request_filename` holds for "/gone", while the -f row finds
    // its file.
    FakeFs fs({{"/srv/www/present", Stat::file()}});
    EXPECT_EQ(run_ops(ops, pass, fs), c.want);
  }
}

TEST(FileTestError, SaysWhatFailed) {
  // The message is fixed text without the number; the code is read from status().
  EXPECT_EQ(FileTestError(503).message(), "file test of if could not be answered");
  EXPECT_EQ(FileTestError(503).status(), 503);
}

}  // namespace
}  // namespace kiv::engine::rewrite
