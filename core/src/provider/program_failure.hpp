// The failure of starting or running a provider's program, worded once: each
// provider names its program, its input and itself in its own words.
#pragma once

#include <string_view>

#include "base/error.hpp"
#include "base/process.hpp"

namespace trovant {

// What one provider says where the messages differ.
struct ProgramWords {
  std::string_view label;         // the provider label of the error
  std::string_view program;       // the program as started (argv[0])
  std::string_view article = {};  // before the quoted program, e.g. "provider "
  std::string_view installed;     // what "Is ... installed and on PATH?" asks about
  std::string_view input;         // what was being written: "request", "prompt"
  std::string_view runner;        // who did not complete: "provider", "curl"
};

// start:       "could not run <article>`<program>`: <cause>. Is <installed> installed and on PATH?"
// write_input: "could not write <input>: <cause>"
// collect:     "<runner> did not complete: <cause>"
// too_large:   "<runner> output is too large (the limit is <kMaxOutputBytes> bytes)"
CoreError program_failure(const ProcessError& error, const ProgramWords& words);

}  // namespace trovant
