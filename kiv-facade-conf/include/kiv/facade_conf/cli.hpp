#pragma once

// The daemon's command line: what to do and with which option values. Parsing decides only;
// the daemon's entry acts on the result and prints the messages.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "kiv/common/expected.hpp"

namespace kiv::facade_conf::cli {

inline constexpr std::string_view DEFAULT_CONF_PATH = "/etc/kiv/kiv.conf";
inline constexpr std::string_view DEFAULT_PREFIX = "/usr/share/kiv/";

// The signal that `-s` asks to send to a running daemon.
enum class Signal { Stop, Quit, Reopen, Reload };

// The word of a signal as written after `-s` ("stop", "quit", "reopen", "reload").
std::string_view as_word(Signal signal) noexcept;

namespace action {
struct Run {
  friend bool operator==(const Run&, const Run&) = default;
};
struct Test {
  bool dump = false;  // -T: print the main configuration file as well
  friend bool operator==(const Test&, const Test&) = default;
};
struct Signal {
  cli::Signal signal = cli::Signal::Stop;
  friend bool operator==(const Signal&, const Signal&) = default;
};
struct Version {
  bool verbose = false;  // -V: add the build information
  friend bool operator==(const Version&, const Version&) = default;
};
struct Help {
  friend bool operator==(const Help&, const Help&) = default;
};
}  // namespace action

using Action =
    std::variant<action::Run, action::Test, action::Signal, action::Version, action::Help>;

struct Invocation {
  Action action = action::Run{};
  std::string conf_path = std::string(DEFAULT_CONF_PATH);
  std::string prefix = std::string(DEFAULT_PREFIX);
  std::optional<std::string> error_log;   // -e
  std::optional<std::string> directives;  // -g
  bool quiet = false;                     // -q
};

// An argument that begins with "-" but names no option; `option` is the argument without its
// leading "-".
struct InvalidOption {
  std::string option;
};

// An option that takes a value came last; `what` names what it needs ("file name", ...).
struct MissingValue {
  std::string option;
  std::string_view what;
};

// `-s` with a word that names no signal.
struct InvalidSignal {
  std::string value;
};

struct CliError {
  std::variant<InvalidOption, MissingValue, InvalidSignal> cause;

  std::string message() const;
};

// Reads the arguments after the program name, left to right. The first error ends parsing.
kiv::Expected<Invocation, CliError> parse(std::span<const std::string> args);

// The usage text for `program`, each line ending in a line feed.
std::string usage(std::string_view program);

}  // namespace kiv::facade_conf::cli
