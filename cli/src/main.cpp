// trovant: tests AI-agent skills across harness platforms and models.
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "base/signals.hpp"
#include "dispatch.hpp"

int main(int argc, char** argv) {
  // A reader that goes away must show up as a failed write, not kill us; an
  // interrupt must still end our child and remove our temporary files.
  trovant::ignore_sigpipe();
  trovant::install_cleanup_signal_handlers();
  int code = trovant::kExitUsage;
  try {
    const std::vector<std::string> args(argv, argv + argc);
    code = trovant::run_cli(args, trovant::color_environment_from_process(), trovant::CliStreams{});
  } catch (const std::bad_alloc&) {
    // Not even the command line could be held; run_cli tells the rest itself.
    std::fputs("error: out of memory\n", stderr);
  }
  std::fflush(stdout);
  return code;
}
