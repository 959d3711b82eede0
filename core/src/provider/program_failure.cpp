/*
 * Turns a ProcessError into a provider error whose message is chosen by the stage at which the
 * program failed and filled with one provider's own words.
 */
#include "provider/program_failure.hpp"

#include <string>

#include <fmt/format.h>

#include "base/text.hpp"

namespace trovant {

CoreError program_failure(const ProcessError& error, const ProgramWords& words) {
  const std::string cause = os_error_text(error.os_error);
  switch (error.stage) {
    case ProcessStage::start:
      return provider_error(words.label, fmt::format("could not run {}`{}`: {}. Is {} installed and on PATH?",
                                                     words.article, words.program, cause, words.installed));
    case ProcessStage::write_input:
      return provider_error(words.label, fmt::format("could not write {}: {}", words.input, cause));
    // This stage reports no OS cause, only the kMaxOutputBytes limit.
    case ProcessStage::too_large:
      return provider_error(
          words.label, fmt::format("{} output is too large (the limit is {} bytes)", words.runner, kMaxOutputBytes));
    // Collect breaks to the final return, which also takes any stage value outside the listed
    // cases.
    case ProcessStage::collect: break;
  }
  return provider_error(words.label, fmt::format("{} did not complete: {}", words.runner, cause));
}

}  // namespace trovant
