/*
 * Reads the command line into an Invocation and produces the texts shown for errors and help.
 * parse walks the arguments once from left to right, looks up options that take a value in
 * VALUE_OPTIONS, and stores what it finds at once, so a later option replaces an earlier one of
 * the same kind. Test and signal requests are only noted during the walk and become the action
 * after it, because their precedence does not depend on their order. Signal words are spelled in
 * as_word alone, and parsing searches that same spelling.
 */
#include "kiv/facade_conf/cli.hpp"

#include <fmt/format.h>

#include <array>
#include <cstddef>

#include "kiv/common/overloaded.hpp"

namespace kiv::facade_conf::cli {
namespace {

struct ValueOption {
  char letter;
  std::string_view what;  // what a missing value needed, for the error text
};

// Each letter needs a case in the switch inside parse; without one, the option's value would be
// read and then dropped.
constexpr std::array<ValueOption, 5> VALUE_OPTIONS{{
    {'c', "file name"},
    {'p', "directory name"},
    {'e', "file name"},
    {'g', "parameter"},
    {'s', "parameter"},
}};

// Compares against as_word, so the words match exactly, in lower case. A new signal must also join
// this list, or its word is refused.
std::optional<Signal> signal_from_word(std::string_view word) {
  for (Signal s : {Signal::Stop, Signal::Quit, Signal::Reopen, Signal::Reload}) {
    if (as_word(s) == word) return s;
  }
  return std::nullopt;
}

// Width of the program name as shown on a terminal, so that the continuation lines of the
// usage text line up under the first option even for a non-ASCII name: UTF-8 continuation
// bytes take no column of their own.
std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  for (char c : text) {
    // For "é", the bytes 0xC3 0xA9, only the first is counted, which gives a width of 1.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++width;
  }
  return width;
}

}  // namespace

std::string_view as_word(Signal signal) noexcept {
  switch (signal) {
    case Signal::Stop:
      return "stop";
    case Signal::Quit:
      return "quit";
    case Signal::Reopen:
      return "reopen";
    case Signal::Reload:
      return "reload";
  }
  // Reached only when the value matches no case above, which a cast from an integer can cause.
  return "stop";
}

std::string CliError::message() const {
  return std::visit(
      kiv::overloaded{
          [](const InvalidOption& e) { return fmt::format("invalid option: \"{}\"", e.option); },
          [](const MissingValue& e) {
            // `option` is the argument with its dash, as in "-c", while InvalidOption holds the
            // text after the dash, so "-x" is reported as "x".
            return fmt::format("option \"{}\" requires {}", e.option, e.what);
          },
          [](const InvalidSignal& e) { return fmt::format("invalid option: \"-s {}\"", e.value); },
      },
      cause);
}

// Faults and the help and version options take effect where they stand: "-h -x" gives help, while
// "-x -h" reports the invalid option.
kiv::Expected<Invocation, CliError> parse(std::span<const std::string> args) {
  Invocation inv;
  bool test = false;
  bool dump = false;
  std::optional<Signal> signal;

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "-?" || arg == "--help") {
      inv.action = action::Help{};
      // Returns without looking at the remaining arguments; values stored before this point stay
      // in the result.
      return inv;
    }
    if (arg == "-v" || arg == "-V") {
      inv.action = action::Version{.verbose = arg == "-V"};
      return inv;
    }
    // Flags are compared as whole arguments, so they cannot be combined: "-tq" matches none of
    // them and ends as an invalid option.
    if (arg == "-t" || arg == "--test") {
      test = true;
      continue;
    }
    if (arg == "-T") {
      test = true;
      dump = true;
      continue;
    }
    if (arg == "-q") {
      inv.quiet = true;
      continue;
    }

    const ValueOption* option = nullptr;
    if (arg.size() >= 2 && arg[0] == '-') {
      for (const ValueOption& o : VALUE_OPTIONS) {
        // Only the byte after the dash decides, so "-conf" is the option "-c" with the value
        // "onf".
        if (arg[1] == o.letter) option = &o;
      }
    }
    if (option != nullptr) {
      std::string value;
      if (arg.size() > 2) {
        value = arg.substr(2);
      } else if (i + 1 < args.size()) {
        // The next argument is the value whatever it looks like, even "-t" or "".
        value = args[++i];
      } else {
        return std::unexpected(CliError{MissingValue{arg, option->what}});
      }
      switch (option->letter) {
        case 'c':
          inv.conf_path = std::move(value);
          break;
        case 'p':
          inv.prefix = std::move(value);
          break;
        case 'e':
          inv.error_log = std::move(value);
          break;
        case 'g':
          inv.directives = std::move(value);
          break;
        case 's': {
          std::optional<Signal> s = signal_from_word(value);
          // An unknown word fails here even when a later argument would have replaced it or asked
          // for help.
          if (!s) return std::unexpected(CliError{InvalidSignal{std::move(value)}});
          signal = *s;
          break;
        }
      }
      continue;
    }

    if (arg.size() >= 2 && arg[0] == '-') {
      return std::unexpected(CliError{InvalidOption{arg.substr(1)}});
    }
    // A bare argument, "-" alone and the empty argument all name the configuration file.
    inv.conf_path = arg;
  }

  // Testing wins over signalling in either order: "-s stop -t" yields Test and the signal is
  // dropped. With neither, the action keeps the value it was constructed with.
  if (test) {
    inv.action = action::Test{.dump = dump};
  } else if (signal) {
    inv.action = action::Signal{.signal = *signal};
  }
  return inv;
}

std::string usage(std::string_view program) {
  // The 7 is the length of "Usage: ". For a program named "kiv" the pad is 3 + 7 = 10 spaces,
  // which puts the continuation lines under the first bracket.
  const std::string pad(display_width(program) + 7, ' ');
  return fmt::format(
      "Usage: {0} [-?hvVtTq] [-s signal] [-p prefix]\n"
      "{1} [-e filename] [-c filename] [-g directives]\n"
      "{1} [filename]\n"
      "\n"
      "Options:\n"
      "  -?,-h         : this help\n"
      "  -v            : show version and exit\n"
      "  -V            : show version and build information then exit\n"
      "  -t            : test configuration and exit\n"
      "  -T            : test configuration, dump it and exit\n"
      "  -q            : suppress non-error messages during configuration testing\n"
      "  -s signal     : send signal to a master process: stop, quit, reopen, reload\n"
      "  -p prefix     : set prefix path (default: {2})\n"
      "  -e filename   : set error log file (default: stderr)\n"
      "  -c filename   : set configuration file (default: {3})\n"
      "  -g directives : set global directives out of configuration file\n"
      "  filename      : configuration file, as a bare argument (kiv extension)\n",
      program, pad, DEFAULT_PREFIX, DEFAULT_CONF_PATH);
}

}  // namespace kiv::facade_conf::cli
