// Cost of one command-provider call against spawning the same provider program
// directly (posix_spawn with the request file as stdin, output discarded, wait).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/process.hpp"
#include "base/tempfiles.hpp"
#include "provider/command.hpp"

// posix_spawn takes the environment explicitly, and the child gets this process's own.
extern char** environ;

namespace trovant {
namespace {

// The demo provider is built beside this benchmark.
std::string demo_program() {
  // Reading /proc/self/exe ties this lookup to Linux and resolves to this binary's own directory,
  // whatever the working directory.
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "trovant-fake-provider").string();
}

const std::vector<Message>& conversation() {
  static const std::vector<Message> messages{{Role::user, "Greet Dr. Marlow.", {}},
                                             {Role::assistant, "Hello, Dr. Marlow!", {}}};
  return messages;
}

// Baseline with no pipes and no parsing. The request is written once to a temp file, and each
// iteration only spawns with stdin opened on that file and stdout on /dev/null, then waits.
void BM_DemoSpawnedDirectly(benchmark::State& state) {
  const std::string program = demo_program();
  auto request = TempFile::create("bench", ".json");
  if (!request) {
    state.SkipWithError("no temp file");
    return;
  }
  const CommandRequest user = UserCommandRequest{"", "a patient", conversation()};
  (void)request->write_all(build_command_request(user) + "\n");
  (void)request->close();
  const std::string request_path = request->path().string();
  // A null-terminated argv holding just the program, as posix_spawn expects.
  std::vector<char*> argv{const_cast<char*>(program.c_str()), nullptr};
  for (auto _ : state) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, request_path.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int e = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (e != 0) {
      state.SkipWithError("spawn failed");
      break;
    }
    int status;
    waitpid(pid, &status, 0);
  }
}
BENCHMARK(BM_DemoSpawnedDirectly)->Unit(benchmark::kMicrosecond);

void BM_CommandProviderUserCall(benchmark::State& state) {
  // With SIGPIPE ignored, a child that closes its input early makes the write fail with EPIPE
  // instead of ending the benchmark process.
  ignore_sigpipe();
  auto provider = new_command_provider({demo_program()});
  for (auto _ : state) {
    auto r = provider->user("", "a patient", conversation());
    if (!r) {
      state.SkipWithError(fmt_core_error(r.error()).c_str());
      break;
    }
    benchmark::DoNotOptimize(r->message);
  }
}
BENCHMARK(BM_CommandProviderUserCall)->Unit(benchmark::kMicrosecond);

// A 1 MB instruction text makes a 1 MB request and, through "fake-reply:",
// a 1 MB reply.
void BM_CommandProviderRespond1MB(benchmark::State& state) {
  ignore_sigpipe();
  auto provider = new_command_provider({demo_program()});
  // A 12-byte prefix plus 1<<20 filler bytes; the loop requires the reply message to be exactly
  // the 1<<20 bytes after the prefix.
  const std::string instructions = "fake-reply: " + std::string(1 << 20, 'x');
  const SkillRef skill{"bench", "/bench", instructions};
  for (auto _ : state) {
    auto r = provider->respond("claude-code", "", skill, conversation(), std::nullopt);
    if (!r || r->message.size() != (1u << 20)) {
      state.SkipWithError("respond failed");
      break;
    }
  }
  // Counts the 1 MiB request plus the 1 MiB reply, that is 2 MiB per iteration.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * (1 << 20));
}
BENCHMARK(BM_CommandProviderRespond1MB)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace trovant
