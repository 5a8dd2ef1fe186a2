// The kivd executable: hands the process's arguments to the start-up sequence.

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#if KIV_WITH_MIMALLOC
#include <mimalloc.h>
#endif

#include "console.hpp"
#include "main.hpp"
#include "signals.hpp"

namespace {

// What one connection frees, the next one asks for again. mimalloc gives freed pages back to
// the system 25 ms after they empty by default, so a serving thread that pauses that long
// between bursts of connections takes them back one page fault at a time (a fault every few
// TLS handshakes under a steady load). After a second they still go back once the server is
// quiet. The variable of the environment, when set, decides instead.
void keep_freed_pages_a_while() {
#if KIV_WITH_MIMALLOC
  if (std::getenv("MIMALLOC_DECOMMIT_DELAY") == nullptr) {
    mi_option_set(mi_option_decommit_delay, 1000);
  }
#endif
}

}  // namespace

int main(int argc, char** argv) {
  keep_freed_pages_a_while();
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
