// The kivd executable: hands the process's arguments to the start-up sequence.

#include <csignal>
#include <string>
#include <vector>

#include "console.hpp"
#include "main.hpp"
#include "signals.hpp"

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits it: the signals that control the
  // daemon wait for its main thread, however early they come.
  kivd::block_signals();
  // A peer that goes away must show up as a write error, not end the process; processes that
  // this one starts inherit the setting.
  std::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);

  kivd::ProcessConsole console;
  return kivd::main(args, console);
}
