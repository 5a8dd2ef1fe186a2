#pragma once

// Lowering of one expanded directive tree into a configuration model. `lower_config` owns
// the walk: it starts from the model's defaults, interprets the main context itself, checks
// the variable table, and either assembles the model or returns every error it met. A bad
// directive never stops the walk.

#include <span>
#include <string>
#include <vector>

#include "kiv/common/expected.hpp"
#include "kiv/facade_conf/ast.hpp"
#include "kiv/facade_conf/lower/error.hpp"
#include "kiv/ir/model.hpp"
#include "kiv/ir/var.hpp"

namespace kiv::facade_conf::lower::tree {

// The state of one lowering run. Created by `lower_config` (or a test) and handed by mutable
// reference to every lowering function, which fill the collections and record errors; it
// lives for that one run and its parts move into the model at the end.
struct Walk {
  ir::Globals globals;  // starts at the defaults of a configuration that sets nothing
  std::vector<ir::Listener> listeners;
  ir::VarTable vars;
  std::vector<std::string> warnings;  // carried to start-up in the model
  std::vector<LowerError> errors;     // in the order they were met

  // Records an error about `d` (its name, span and file).
  void err(const Directive& d, LowerErrorKind kind);
  // Records several errors at once, keeping their order.
  void errs(std::vector<LowerError> more);

  // Interprets one directive of the main context.
  void main_directive(const Directive& d);

  // Ends the walk: records one error per variable that templates referenced but nothing
  // defined (in slot order, after every other error), then returns every error, or the
  // model assembled from the walk.
  Expected<ir::IrConfig, std::vector<LowerError>> finish() &&;
};

// Lowers the expanded top-level directives of one configuration. An empty list gives a model
// with all defaults and nothing to serve; whether that is acceptable is for validation.
Expected<ir::IrConfig, std::vector<LowerError>> lower_config(std::span<const Directive> directives);

}  // namespace kiv::facade_conf::lower::tree
