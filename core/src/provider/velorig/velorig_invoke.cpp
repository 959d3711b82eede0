// Starting the runner: the command lines of the buffered call and of the
// streamed skill turn, and the two ways of running it.
#include <algorithm>
#include <cerrno>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "base/process.hpp"
#include "base/text.hpp"
#include "base/text_file.hpp"
#include "provider/program_failure.hpp"
#include "provider/velorig/velorig.hpp"

namespace trovant {

namespace {

std::string_view flag_name(std::string_view arg) { return arg.substr(0, arg.find('=')); }

bool overridden(std::string_view flag, const RoleOverrides* overrides) {
  if (overrides == nullptr) return false;
  if (flag == "--harness") return overrides->harness.has_value();
  if (flag == "--model") return overrides->model.has_value();
  if (flag == "--timeout") return overrides->timeout_secs.has_value();
  return false;
}

void add_option(std::vector<std::string>& args, std::string_view flag, std::string_view value) {
  args.emplace_back(flag);
  args.emplace_back(value);
}

// An empty model leaves the runner its default.
void add_model(std::vector<std::string>& args, std::string_view model) {
  if (!model.empty()) add_option(args, "--model", model);
}

// What both command lines end with, each when present.
struct CallFlags {
  std::optional<std::string_view> system;
  std::optional<std::string_view> resume;
  const std::filesystem::path* history_dir = nullptr;  // with history_name: keep a history
  std::string_view history_name;
  const MockFiles* mock_files = nullptr;
};

void add_call_flags(std::vector<std::string>& args, const CallFlags& flags) {
  if (flags.system) add_option(args, "--system", *flags.system);
  if (flags.resume) add_option(args, "--resume", *flags.resume);
  if (flags.history_dir != nullptr) {
    args.emplace_back("--history");
    add_option(args, "--history-dir", flags.history_dir->native());
    add_option(args, "--history-name", flags.history_name);
  }
  if (const MockFiles* files = flags.mock_files) {
    if (files->rules_path) add_option(args, "--mock-rules", files->rules_path->native());
    add_option(args, "--spy-file", files->spy_path.native());
  }
}

// The failure of starting or running the runner, for both call forms.
CoreError process_error(const VelorigProvider& provider, const ProcessError& e, bool streamed) {
  // waitpid is the one step of collecting that fails with ECHILD; every other
  // failure of a streamed call is one of reading the stream.
  if (streamed && e.stage == ProcessStage::collect && e.os_error != ECHILD) {
    return stream_read_error(os_error_text(e.os_error));
  }
  if (streamed && e.stage == ProcessStage::too_large) {
    return stream_read_error(fmt::format("a line is too large (the limit is {} bytes)", kMaxOutputBytes));
  }
  return program_failure(
      e, {.label = "velorig", .program = provider.bin, .installed = "velorig", .input = "prompt", .runner = "velorig"});
}

// The mock files of a call with a mock channel (none without one), owned by the
// caller so that they go away on every path out of the call.
Result<std::optional<MockFiles>> mock_files_for(const std::optional<MockChannel>& mocks) {
  if (!mocks) return std::optional<MockFiles>{};
  auto written = write_mock_files(mocks->rules);
  if (!written) return std::unexpected(std::move(written.error()));
  return std::optional<MockFiles>(std::move(*written));
}

std::vector<std::string> with_program(const VelorigProvider& provider, std::vector<std::string> args) {
  args.insert(args.begin(), provider.bin);
  return args;
}

}  // namespace

std::vector<std::string> velorig_arguments(const VelorigProvider& provider, const VelorigRunRequest& request,
                                           const MockFiles* mock_files) {
  std::vector<std::string> args{"run", "--compact", "--events", "--prompt-file", "-"};

  // The role's own arguments up to its first "--"; the rest is the harness's tail.
  std::span<const std::string> head, tail;
  if (request.role != nullptr) {
    const auto& all = request.role->args;
    auto dashes = std::ranges::find(all, "--");
    head = std::span(all.begin(), dashes);
    tail = std::span(dashes, all.end());
  }

  if (request.role == nullptr || std::ranges::find(head, "--no-stream") == head.end()) {
    args.emplace_back("--no-stream");
  }

  if (request.role != nullptr) {
    if (request.role->config) {
      args.emplace_back("--config");
      args.push_back(*request.role->config);
    }
    for (std::size_t i = 0; i < head.size(); ++i) {
      const std::string& arg = head[i];
      if (overridden(flag_name(arg), request.overrides)) {
        // A bare flag takes its value with it, but never the "--".
        if (arg.find('=') == std::string::npos) ++i;
        continue;
      }
      args.push_back(arg);
    }
    if (const RoleOverrides* o = request.overrides) {
      if (o->harness) {
        args.emplace_back("--harness");
        args.push_back(*o->harness);
      }
      if (o->model && !o->model->empty()) {
        args.emplace_back("--model");
        args.push_back(*o->model);
      }
      if (o->timeout_secs) {
        args.emplace_back("--timeout");
        args.push_back(std::to_string(*o->timeout_secs));
      }
    }
  } else {
    add_option(args, "--harness", request.harness);
    add_option(args, "--timeout", std::to_string(provider.timeout_secs));
    add_model(args, request.model);
  }

  if (request.schema) add_option(args, "--schema", request.schema->native());
  add_call_flags(args, {.system = request.system,
                        .resume = request.resume,
                        .history_dir = request.history ? &request.history->first : nullptr,
                        .history_name = request.history ? std::string_view(request.history->second) : "",
                        .mock_files = mock_files});
  args.insert(args.end(), tail.begin(), tail.end());
  return args;
}

std::vector<std::string> velorig_stream_arguments(const VelorigProvider& provider, std::string_view platform,
                                                  std::string_view model, std::string_view instructions,
                                                  Session session, const std::optional<std::string>& history_name,
                                                  const MockFiles* mock_files) {
  std::vector<std::string> args{"run",           "--harness", std::string(platform),
                                "--stream",      "--format",  "json",
                                "--events",      "--timeout", std::to_string(provider.timeout_secs),
                                "--prompt-file", "-"};
  add_model(args, model);
  add_call_flags(args, {.system = instructions,
                        .resume = session,
                        .history_dir = history_name ? &provider.history_dir : nullptr,
                        .history_name = history_name ? std::string_view(*history_name) : "",
                        .mock_files = mock_files});
  return args;
}

Status check_velorig_arguments(const std::vector<std::string>& argv, const SkillRef* skill) {
  const std::size_t limit = max_argument_size();
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::size_t size = argv[i].size();
    const bool nul = holds_nul(argv[i]);
    if (!nul && size < limit) continue;  // with its NUL it still fits
    const std::string_view flag = argv[i - 1];
    if (skill != nullptr && flag == "--system" && argv[i] == skill->instructions) {
      const std::string which = skill->name.empty() ? fmt::format("at `{}`", skill->path)
                                                    : fmt::format("`{}`", skill->name);
      if (nul) {
        return std::unexpected(invalid_definition(
            fmt::format("skill {} cannot be handed to velorig: its instructions in `{}` hold {}", which,
                        path_display(std::filesystem::path(skill->path) / "SKILL.md"), kNulInArgument)));
      }
      return std::unexpected(invalid_definition(fmt::format(
          "skill {} is too large for velorig: its instructions are {} bytes, passed as one command-line argument, "
          "and the system takes at most {} bytes in one (its terminating NUL included)",
          which, size, limit)));
    }
    const std::string which = flag.starts_with("--") ? fmt::format("given to `{}`", flag)
                                                     : fmt::format("at position {}", i);
    if (nul) {
      return std::unexpected(
          invalid_definition(fmt::format("the velorig argument {} holds {}", which, kNulInArgument)));
    }
    return std::unexpected(invalid_definition(
        fmt::format("the velorig argument {} is {} bytes, and the system takes at most {} bytes in one "
                    "command-line argument (its terminating NUL included)",
                    which, size, limit)));
  }
  return {};
}

Result<VelorigRunOutput> run_velorig(const VelorigProvider& provider, const VelorigRunRequest& request) {
  auto mock_files = mock_files_for(request.mocks);
  if (!mock_files) return std::unexpected(std::move(mock_files.error()));
  const std::optional<MockFiles>& files = *mock_files;
  const auto argv = with_program(provider, velorig_arguments(provider, request, files ? &*files : nullptr));
  // Refused by the system, the start would fail with a bare "Argument list too
  // long" or "Invalid argument".
  if (auto sized = check_velorig_arguments(argv, request.skill); !sized) return std::unexpected(sized.error());

  // On every failure the process runner reaps the child itself, first ending
  // its process group while it still runs.
  auto output = run_process(argv, request.prompt, InputErrorPolicy::fail);
  if (!output) return std::unexpected(process_error(provider, output.error(), false));
  return buffered_outcome(request.harness, request.schema.has_value(), files ? &files->spy_path : nullptr,
                          output->status, output->out, output->err);
}

Result<AssistantTurn> VelorigProvider::respond_streaming_mocked(std::string_view platform, std::string_view model,
                                                                const SkillRef& skill, Messages messages,
                                                                Session session, std::optional<MockChannel> mocks,
                                                                const ToolEventCallback& on_event) {
  const std::string prompt = skill_turn_prompt(messages, session);
  const auto name = history_name(history, platform, model, messages);
  auto mock_files = mock_files_for(mocks);
  if (!mock_files) return std::unexpected(std::move(mock_files.error()));
  const std::optional<MockFiles>& files = *mock_files;
  const auto argv = with_program(*this, velorig_stream_arguments(*this, platform, model, skill.instructions, session,
                                                                 name, files ? &*files : nullptr));
  if (auto sized = check_velorig_arguments(argv, &skill); !sized) return std::unexpected(sized.error());

  std::vector<ToolEvent> events;
  std::optional<VrEnvelope> report;
  bool stop_asked = false;
  std::optional<std::string> line_error;
  auto member = [](const Json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? Json(nullptr) : *it;
  };
  // Lines that cannot be used are passed over without a word; answering true
  // makes the process runner end the runner's process group (the harness it
  // started with it) and reap it at once.
  auto on_line = [&](std::string_view raw) -> bool {
    if (!is_valid_utf8(raw)) {
      line_error = std::string(kNotUtf8);
      return true;
    }
    const std::string_view line = trim_ws(raw);
    if (line.empty()) return false;
    auto value = parse_json_value(line);
    if (!value || !value->is_object()) return false;
    auto type = value->find("type");
    if (type == value->end() || !type->is_string()) return false;
    if (*type == "event") {
      auto event = tool_event_from_value(member(*value, "event"));
      if (!event || !is_tool_event_kind(event->kind)) return false;
      const bool stop = on_event(*event);
      events.push_back(std::move(*event));
      stop_asked = stop;
      return stop;
    }
    if (*type == "result") {
      auto envelope = vr_envelope_from_value(member(*value, "report"));
      if (envelope) report = std::move(*envelope);  // the last valid report wins
    }
    return false;
  };

  auto streamed = stream_process(argv, prompt, on_line, InputErrorPolicy::fail);
  if (!streamed) return std::unexpected(process_error(*this, streamed.error(), true));
  if (line_error) return std::unexpected(stream_read_error(*line_error));
  if (stop_asked) {
    // A stopped turn keeps only the events so far: no report, no recorded calls.
    AssistantTurn turn;
    turn.events = std::move(events);
    return turn;
  }

  auto out = stream_outcome(platform, std::move(report), std::move(events), streamed->err);
  if (!out) return std::unexpected(std::move(out.error()));
  if (files) {
    auto calls = read_spy_log(files->spy_path);
    if (!calls) return std::unexpected(std::move(calls.error()));
    out->mock_calls = std::move(*calls);
  }
  return skill_turn_of(*this, std::move(*out), name);
}

}  // namespace trovant
