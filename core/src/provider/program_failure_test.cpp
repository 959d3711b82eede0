/*
 * Checks that program_failure words each process stage from a provider's ProgramWords, using one
 * set with an article, as a command provider has, and one without, as curl has. Each case checks
 * the label and message of the provider failure that comes back.
 */
#include "provider/program_failure.hpp"

#include <cerrno>

#include <gtest/gtest.h>

#include "base/text.hpp"

namespace trovant {
namespace {

// Each stage keeps its provider's own words, the article only where one is given.
TEST(ProgramFailure, WordsEachStage) {
  const ProgramWords command{.label = "judge",
                             .program = "my-bot",
                             .article = "provider ",
                             .installed = "it",
                             .input = "request",
                             .runner = "provider"};
  // With no article, the default empty view leaves nothing before the backquoted program: "could
  // not run `/opt/curl`".
  const ProgramWords curl{
      .label = "api-judge", .program = "/opt/curl", .installed = "curl", .input = "request", .runner = "curl"};
  // Causes come from os_error_text, so the cases hold on any platform; the too_large case writes
  // out 67108864, so it breaks if kMaxOutputBytes changes.
  const struct {
    const ProgramWords* words;
    ProcessError error;
    std::string label;
    std::string message;
  } cases[] = {
      {&command,
       {ProcessStage::start, ENOENT},
       "judge",
       "could not run provider `my-bot`: " + os_error_text(ENOENT) + ". Is it installed and on PATH?"},
      {&curl,
       {ProcessStage::start, EACCES},
       "api-judge",
       "could not run `/opt/curl`: " + os_error_text(EACCES) + ". Is curl installed and on PATH?"},
      {&command, {ProcessStage::write_input, EPIPE}, "judge", "could not write request: " + os_error_text(EPIPE)},
      {&curl, {ProcessStage::collect, ECHILD}, "api-judge", "curl did not complete: " + os_error_text(ECHILD)},
      {&command,
       {ProcessStage::too_large, EFBIG},
       "judge",
       "provider output is too large (the limit is 67108864 bytes)"},
  };
  for (const auto& c : cases) {
    const CoreError error = program_failure(c.error, *c.words);
    const auto* failure = error.provider_failure();
    // ASSERT ends the test here, since failure is dereferenced below.
    ASSERT_NE(failure, nullptr) << c.message;
    EXPECT_EQ(failure->provider, c.label);
    EXPECT_EQ(failure->message, c.message);
  }
}

}  // namespace
}  // namespace trovant
