// The verdict scan on judge replies of about 1 MB with thousands of braces.
#include <string>

#include <benchmark/benchmark.h>

#include "evals/judge.hpp"

namespace trovant {
namespace {

constexpr std::size_t kReplySize = 1 << 20;

std::string repeat_to_size(const std::string& unit, const std::string& tail) {
  std::string out;
  out.reserve(kReplySize + tail.size());
  while (out.size() + unit.size() < kReplySize) out += unit;
  return out + tail;
}

const std::string kVerdict = R"({"value": true, "reason": "fine"})";

// Prose with code snippets (objects that are not JSON, JSON objects without
// a verdict, stray quotes), the verdict last.
std::string prose_with_snippets() {
  return repeat_to_size(
      "The handler builds { retries: 3, backoff: {base: 2} } and logs {\"event\": \"retry\", \"n\": 1}; "
      "the user said \"try {again later. ",
      kVerdict);
}

// Braces that never close, then the verdict.
std::string unclosed_braces() { return std::string(100000, '{') + repeat_to_size("no closing brace here. ", kVerdict); }

// One object nested far past the reader's limit around a verdict.
std::string deep_objects() {
  std::string open, close;
  const std::string unit = "{\"a\":";
  while (open.size() + unit.size() + 1 < kReplySize / 2) {
    open += unit;
    close += '}';
  }
  return open + kVerdict + close;
}

// Thousands of candidate verdicts: each is read, the last wins.
std::string many_verdicts() { return repeat_to_size(R"(try {"value": false, "reason": "not yet"} )", kVerdict); }

// A large valid verdict whose members hold thousands of small objects.
std::string large_verdict() {
  std::string items = repeat_to_size(R"({"k": [1, {"n": "x{"}]}, )", R"({"k": []})");
  return R"(Result: {"details": [)" + items + R"(], "value": true, "reason": "ok"})";
}

// Nested objects that are valid JSON for a long way and fail at the
// innermost point, each level holding a long array.
std::string long_invalid_prefixes() {
  std::string array;
  for (int i = 0; i < 4000; ++i) array += "1,";
  std::string out;
  for (int level = 0; level < 120; ++level) out += "{\"a\":[" + array;
  out += "x";
  for (int level = 0; level < 120; ++level) out += "]}";
  return out + " " + kVerdict;
}

// Escaped quotes that send every scan into an endless string.
std::string escaped_quotes() { return repeat_to_size("{\\\"", kVerdict); }

void run(benchmark::State& state, const std::string& reply, bool expect_verdict) {
  for (auto _ : state) {
    auto verdict = parse_judge_verdict(JudgeKind::boolean, reply);
    if (verdict.has_value() != expect_verdict) state.SkipWithError("unexpected result");
    benchmark::DoNotOptimize(verdict);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(reply.size()));
}

void BM_VerdictProseWithSnippets(benchmark::State& state) { run(state, prose_with_snippets(), true); }
void BM_VerdictUnclosedBraces(benchmark::State& state) { run(state, unclosed_braces(), true); }
void BM_VerdictDeepObjects(benchmark::State& state) { run(state, deep_objects(), false); }
void BM_VerdictManyCandidates(benchmark::State& state) { run(state, many_verdicts(), true); }
void BM_VerdictLargeObject(benchmark::State& state) { run(state, large_verdict(), true); }
void BM_VerdictEscapedQuotes(benchmark::State& state) { run(state, escaped_quotes(), true); }
void BM_VerdictLongInvalidPrefixes(benchmark::State& state) { run(state, long_invalid_prefixes(), true); }

BENCHMARK(BM_VerdictProseWithSnippets)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerdictUnclosedBraces)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerdictDeepObjects)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerdictManyCandidates)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerdictLargeObject)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerdictEscapedQuotes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerdictLongInvalidPrefixes)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace trovant
