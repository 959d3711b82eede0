// Cost of one child-process call against a bare posix_spawn + waitpid.
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/process.hpp"

// Declared here so the bare spawn hands the child this process's own environment.
extern char** environ;

namespace {

// Baseline for BM_RunProcessTrue: spawn with no file actions or attributes, then reap, so the gap
// between the two is what run_process adds.
void BM_BareSpawnTrue(benchmark::State& state) {
  char prog[] = "/bin/true";
  char* argv[] = {prog, nullptr};
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawn(&pid, prog, nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("spawn failed");
      break;
    }
    int status;
    // Reaping each child keeps zombies from piling up across iterations; its status is not
    // checked.
    waitpid(pid, &status, 0);
  }
}
BENCHMARK(BM_BareSpawnTrue)->Unit(benchmark::kMicrosecond);

void BM_RunProcessTrue(benchmark::State& state) {
  // With SIGPIPE ignored, a write to a pipe whose reader has gone returns EPIPE instead of ending
  // the benchmark.
  trovant::ignore_sigpipe();
  const std::vector<std::string> argv{"/bin/true"};
  for (auto _ : state) {
    auto r = trovant::run_process(argv, "");
    if (!r || !r->status.success()) {
      state.SkipWithError("run failed");
      break;
    }
  }
}
BENCHMARK(BM_RunProcessTrue)->Unit(benchmark::kMicrosecond);

void BM_RunProcessCat1MB(benchmark::State& state) {
  trovant::ignore_sigpipe();
  const std::vector<std::string> argv{"cat"};
  const std::string input(1 << 20, 'x');
  for (auto _ : state) {
    auto r = trovant::run_process(argv, input);
    // Only the size is checked: all 1 << 20 = 1048576 bytes must come back.
    if (!r || r->out.size() != input.size()) {
      state.SkipWithError("run failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_RunProcessCat1MB)->Unit(benchmark::kMillisecond);

void BM_StreamProcessCat1MBLines(benchmark::State& state) {
  trovant::ignore_sigpipe();
  const std::vector<std::string> argv{"cat"};
  // Each line is 99 x plus a line feed, so 10486 lines make 1048600 bytes, just past 1 MiB.
  std::string input;
  while (input.size() < (1 << 20)) input += std::string(99, 'x') + "\n";
  for (auto _ : state) {
    std::size_t lines = 0;
    auto r = trovant::stream_process(argv, input, [&](std::string_view) {
      ++lines;
      // False means go on reading; true would ask for a stop.
      return false;
    });
    if (!r || lines == 0) {
      state.SkipWithError("stream failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(input.size()));
}
BENCHMARK(BM_StreamProcessCat1MBLines)->Unit(benchmark::kMillisecond);

}  // namespace
