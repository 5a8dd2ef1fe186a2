/*
 * Runs a list of rewrite operations against a request's variables and reports how processing goes
 * on. run calls run_inner, which walks the operations in order and calls itself for if blocks; all
 * levels share one variable context and one flag for a changed URI. Conditions that contain a file
 * test go through eval, which asks the service calls, and the others go straight to the matcher's
 * evaluation. The first operation that ends the list decides the outcome.
 */
#include "kiv/engine/rewrite.hpp"

#include <string>
#include <type_traits>
#include <utility>

namespace kiv::engine::rewrite {

namespace {

namespace cond = ir::matcher::condition;
namespace op = ir::phase::rewrite_op;
using ir::matcher::Condition;

// Whether evaluating `condition` may ask the file system. Most conditions test variables
// only; they are evaluated by the model's own evaluation, without the file questions.
bool asks_file_system(const Condition& condition) noexcept {
  // Looks through negations and groups, so one file test deep inside is enough. A new kind of file
  // condition must be added both here and in file_question, or it would be evaluated without the
  // file system.
  return std::visit(
      [](const auto& c) -> bool {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, cond::IsFile> || std::is_same_v<T, cond::IsDir> ||
                      std::is_same_v<T, cond::Exists> || std::is_same_v<T, cond::IsExecutable>) {
          return true;
        } else if constexpr (std::is_same_v<T, cond::Not>) {
          return asks_file_system(*c.inner);
        } else if constexpr (std::is_same_v<T, cond::All> || std::is_same_v<T, cond::Any>) {
          for (const auto& member : c.conditions) {
            if (asks_file_system(member)) return true;
          }
          return false;
        } else {
          return false;
        }
      },
      condition.kind);
}

// What a file test asks of a path, by the stat's answer.
enum class FileTest : std::uint8_t { File, Dir, Exists };

bool stat_passes(FileTest test, phases::Stat stat) noexcept {
  switch (test) {
    case FileTest::File:
      return stat.is_file();
    case FileTest::Dir:
      return stat.is_dir();
    case FileTest::Exists:
      // A refused open still shows that something is there.
      return stat.is_file() || stat.is_dir() || stat.tag() == phases::Stat::Tag::Forbidden;
  }
  return false;
}

// The template of a file test and what it asks, or nothing for any other condition.
struct FileQuestion {
  // Points into the condition it was made from, so it must not outlive that condition.
  const ir::Template* path;
  std::optional<FileTest> test;  // nothing for -x
};

std::optional<FileQuestion> file_question(const Condition& condition) noexcept {
  if (const auto* c = std::get_if<cond::IsFile>(&condition.kind)) {
    return FileQuestion{&c->path, FileTest::File};
  }
  if (const auto* c = std::get_if<cond::IsDir>(&condition.kind)) {
    return FileQuestion{&c->path, FileTest::Dir};
  }
  if (const auto* c = std::get_if<cond::Exists>(&condition.kind)) {
    return FileQuestion{&c->path, FileTest::Exists};
  }
  if (const auto* c = std::get_if<cond::IsExecutable>(&condition.kind)) {
    return FileQuestion{&c->path, std::nullopt};
  }
  return std::nullopt;
}

}  // namespace

std::string_view FileTestError::message() const noexcept {
  return "file test of if could not be answered";
}

// Gives an error, not false, when a stat has no answer, and passes it up through groups unchanged.
// Groups stop at the first member that settles them, so later members are not asked and cannot
// fail. An empty All holds and an empty Any does not.
Expected<bool, FileTestError> eval(const Condition& condition, vars::VarContext& vars,
                                   phases::ServiceCalls& calls) {
  bool negated = false;
  const Condition* current = &condition;
  // Nested negations are peeled off in a loop, each flipping the flag, so two cancel out and three
  // count as one.
  while (const auto* inner = std::get_if<cond::Not>(&current->kind)) {
    negated = !negated;
    current = &*inner->inner;
  }

  bool result = false;
  if (const auto question = file_question(*current)) {
    const std::string path = vars.render(*question->path);
    if (question->test) {
      const phases::Stat stat = calls.stat(path);
      // This comes before the test is judged: counted as false, an unanswered stat would make a
      // negated test hold.
      if (stat.unavailable()) return std::unexpected(FileTestError(stat.status()));
      result = stat_passes(*question->test, stat);
    } else {
      result = calls.is_executable(path);
    }
  } else if (const auto* all = std::get_if<cond::All>(&current->kind)) {
    result = true;
    for (const auto& member : all->conditions) {
      const auto holds = eval(member, vars, calls);
      if (!holds) return holds;
      if (!*holds) {
        result = false;
        break;
      }
    }
  } else if (const auto* any = std::get_if<cond::Any>(&current->kind)) {
    result = false;
    for (const auto& member : any->conditions) {
      const auto holds = eval(member, vars, calls);
      if (!holds) return holds;
      if (*holds) {
        result = true;
        break;
      }
    }
  } else {
    // A test of variables only.
    result = ir::matcher::evaluate(*current, vars);
  }
  // Comparing with the flag inverts the result exactly when an odd number of negations was peeled
  // off.
  return result != negated;
}

bool eval(const Condition& condition, vars::VarContext& vars) {
  return ir::matcher::evaluate(condition, vars);
}

// Gives Continue only when no operation ended the list. uri_changed is set for plain rewrites
// alone, since the other flags return an outcome of their own, and it is never reset.
RewriteOutcome run_inner(std::span<const ir::phase::RewriteOp> ops, vars::VarContext& vars,
                         phases::ServiceCalls& calls, bool& uri_changed) {
  for (const ir::phase::RewriteOp& operation : ops) {
    if (const auto* set = std::get_if<op::Set>(&operation.kind)) {
      vars.set(set->var, vars.render(set->value));

    } else if (const auto* rewrite = std::get_if<op::Rewrite>(&operation.kind)) {
      // The match is taken against the current URI and its captures keep a copy of it, so
      // the replacement may change the URI they were cut from.
      if (!vars.capture(rewrite->pattern, vars.uri())) {
        // Without this, later templates would still see the groups of an earlier match.
        vars.clear_captures();
        continue;
      }
      // Rendered into a string of its own before set_uri, because the template may use the URI
      // that is about to be replaced.
      std::string replacement = vars.render(rewrite->replacement);
      // The replacement becomes the URI as rendered: a "?" in it stays part of the URI and the
      // arguments are left as they were.
      switch (rewrite->flag) {
        case ir::phase::RewriteFlag::Plain:
          vars.set_uri(replacement);
          uri_changed = true;
          break;
        case ir::phase::RewriteFlag::Break:
          vars.set_uri(replacement);
          return outcome::Break{};
        case ir::phase::RewriteFlag::Last:
          vars.set_uri(replacement);
          // The URI is set before the move, which leaves the local string without a reliable
          // value.
          return outcome::Last{std::move(replacement)};
        case ir::phase::RewriteFlag::Redirect:
          // The redirecting flags leave the URI as it is; the replacement becomes the location,
          // and the empty field before it is the text.
          return outcome::Return{302, std::nullopt, std::move(replacement)};
        case ir::phase::RewriteFlag::Permanent:
          return outcome::Return{301, std::nullopt, std::move(replacement)};
      }

    } else if (const auto* ret = std::get_if<op::Return>(&operation.kind)) {
      outcome::Return out{ret->code, std::nullopt, std::nullopt};
      if (ret->body) out.text = vars.render(*ret->body);
      if (ret->location) out.location = vars.render(*ret->location);
      return out;

    } else if (std::holds_alternative<op::Break>(operation.kind)) {
      return outcome::Break{};

    } else if (const auto* block = std::get_if<op::If>(&operation.kind)) {
      bool holds = false;
      if (asks_file_system(block->condition)) {
        const auto answer = eval(block->condition, vars, calls);
        // An unanswered file test ends the whole run with the status of the error, and the
        // operations of the block do not run.
        if (!answer) return outcome::Return{answer.error().status(), std::nullopt, std::nullopt};
        holds = *answer;
      } else {
        holds = ir::matcher::evaluate(block->condition, vars);
      }
      if (!holds) continue;
      RewriteOutcome inner = run_inner(block->ops, vars, calls, uri_changed);
      // Any outcome but Continue ends the outer list too, so a break inside an if block also skips
      // what follows the block.
      if (!std::holds_alternative<outcome::Continue>(inner)) return inner;
    }
  }
  return outcome::Continue{};
}

RewriteOutcome run(std::span<const ir::phase::RewriteOp> ops, vars::VarContext& vars,
                   phases::ServiceCalls& calls) {
  bool uri_changed = false;
  RewriteOutcome out = run_inner(ops, vars, calls, uri_changed);
  // A list that ran to its end after a plain rewrite is reported as Last with the final URI: "/a"
  // rewritten to "/b" and then to "/c" gives Last with "/c". A Break or Return after a plain
  // rewrite stays as it is.
  if (uri_changed && std::holds_alternative<outcome::Continue>(out)) {
    out = outcome::Last{std::string(vars.uri())};
  }
  return out;
}

}  // namespace kiv::engine::rewrite
