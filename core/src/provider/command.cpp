/*
 * Turns each provider op (respond, user or judge) into one compact JSON request line, runs the
 * configured command with that line on its stdin, and parses the command's trimmed stdout into the
 * op's reply record. The request_json overloads build insertion-ordered objects with `op` first,
 * and build_command_request picks the overload through std::visit. CommandProvider::call handles
 * starting the process, writing the request, the exit status and empty output. respond_mocked,
 * user and judge hand its text to parse_reply together with a function-local static RecordSpec
 * that names the required field and lets unknown keys pass. respond and respond_streaming_mocked
 * both go through respond_mocked, so the check that a mocked request got `mock_calls` back covers
 * every respond path.
 */
#include "provider/command.hpp"

#include <utility>

#include <fmt/format.h>

#include "base/process.hpp"
#include "base/text.hpp"
#include "provider/program_failure.hpp"

namespace trovant {

namespace {

// Keeps the list's order, one converted entry per message; an empty list gives `[]`, which is what
// the tests expect for requests without messages.
OrderedJson messages_json(Messages messages) {
  OrderedJson out = OrderedJson::array();
  for (const auto& m : messages) out.push_back(message_to_ordered(m));
  return out;
}

// OrderedJson keeps insertion order, so the compact text reads op, platform, model, skill,
// messages, and then session and mocks only when they are present; the tests compare this byte for
// byte.
OrderedJson request_json(const RespondCommandRequest& r) {
  OrderedJson out = OrderedJson::object();
  out["op"] = "respond";
  out["platform"] = std::string(r.platform);
  out["model"] = std::string(r.model);
  OrderedJson skill = OrderedJson::object();
  skill["name"] = std::string(r.skill.name);
  skill["path"] = std::string(r.skill.path);
  skill["instructions"] = std::string(r.skill.instructions);
  out["skill"] = std::move(skill);
  out["messages"] = messages_json(r.messages);
  // With no session the key is left out entirely rather than written as null.
  if (r.session) out["session"] = std::string(*r.session);
  // A present channel always writes the block; with no rules it becomes `"mocks":{"rules":null}`,
  // as in the "respond with spies only" case.
  if (r.mocks) {
    OrderedJson block = OrderedJson::object();
    // The one null the protocol writes: a channel that is on without a mock rule.
    // Converted from the sorted generic value, so the rules keep sorted keys.
    block["rules"] = r.mocks->rules ? OrderedJson(*r.mocks->rules) : OrderedJson(nullptr);
    out["mocks"] = std::move(block);
  }
  return out;
}

// The user op carries no platform, skill or session, only model, persona and the conversation.
OrderedJson request_json(const UserCommandRequest& r) {
  OrderedJson out = OrderedJson::object();
  out["op"] = "user";
  out["model"] = std::string(r.model);
  out["persona"] = std::string(r.persona);
  out["messages"] = messages_json(r.messages);
  return out;
}

// `min` and `max` appear only when the request has a scale, so a boolean judge without one writes
// neither key and goes straight from criterion to messages.
OrderedJson request_json(const JudgeCommandRequest& r) {
  OrderedJson out = OrderedJson::object();
  out["op"] = "judge";
  out["model"] = std::string(r.model);
  out["kind"] = std::string(judge_kind_name(r.request.kind));
  out["criterion"] = std::string(r.request.criterion);
  if (r.request.scale) {
    // Doubles, so whole numbers keep their ".0"; the writer turns a
    // non-finite bound into null.
    out["min"] = r.request.scale->first;
    out["max"] = r.request.scale->second;
  }
  out["messages"] = messages_json(r.messages);
  return out;
}

// ---- reply records --------------------------------------------------------------

ValueReader<std::optional<Usage>> as_opt_usage() { return as_opt<Usage>(read_usage); }

// Built once on first use and shared by every call. Only `message` is required (the trailing
// `true`), so an absent `done` stays false, while `"done":null` fails because as_bool does not
// accept null. A null `mock_calls` reads as absent, which respond_mocked relies on when it checks
// for an ignored mocks block.
const RecordSpec<AssistantTurn>& respond_payload_spec() {
  static const RecordSpec<AssistantTurn> spec{
      .name = "RespondPayload",
      .fields =
          {
              field<AssistantTurn, std::string>("message", &AssistantTurn::message, as_string(), true),
              field<AssistantTurn, bool>("done", &AssistantTurn::done, as_bool()),
              field<AssistantTurn, std::optional<std::string>>("session_id", &AssistantTurn::session_id,
                                                               as_opt_string()),
              field<AssistantTurn, std::optional<Usage>>("usage", &AssistantTurn::usage, as_opt_usage()),
              // Null reads as no events.
              field<AssistantTurn, std::vector<ToolEvent>>(
                  "events", &AssistantTurn::events, null_as_default<std::vector<ToolEvent>>(read_tool_event_list)),
              field<AssistantTurn, std::optional<std::vector<MockCall>>>(
                  "mock_calls", &AssistantTurn::mock_calls, as_opt<std::vector<MockCall>>(read_mock_call_list)),
          },
      // Provider commands may say more than the protocol defines.
      .deny_unknown = false,
  };
  return spec;
}

// Same pattern as the respond spec: `message` is required, and an absent `stop` stays false, but
// `"stop":null` fails the read.
const RecordSpec<UserPayload>& user_payload_spec() {
  static const RecordSpec<UserPayload> spec{
      .name = "UserPayload",
      .fields =
          {
              field<UserPayload, std::string>("message", &UserPayload::message, as_string(), true),
              field<UserPayload, bool>("stop", &UserPayload::stop, as_bool()),
              field<UserPayload, std::optional<Usage>>("usage", &UserPayload::usage, as_opt_usage()),
          },
      .deny_unknown = false,
  };
  return spec;
}

// `value` is required; per the tests, read_judge_value takes a number or a boolean and rejects a
// string. The kind is not checked against the request here, so `7` is accepted for a boolean
// judge.
const RecordSpec<JudgePayload>& judge_payload_spec() {
  static const RecordSpec<JudgePayload> spec{
      .name = "JudgePayload",
      .fields =
          {
              field<JudgePayload, JudgeValue>("value", &JudgePayload::value, read_judge_value, true),
              field<JudgePayload, std::string>("reason", &JudgePayload::reason, as_string()),
              field<JudgePayload, std::optional<Usage>>("usage", &JudgePayload::usage, as_opt_usage()),
          },
      .deny_unknown = false,
  };
  return spec;
}

// Parses the op's reply record out of a call's trimmed stdout.
template <class T>
Result<T> parse_reply(std::string_view op, const std::string& text, const RecordSpec<T>& spec) {
  auto reply = read_json_text<T>(text, [&spec](const NodePtr& n, ReadContext c) { return read_record(n, c, spec); });
  // Both the reader's description and the reply text go through bounded_excerpt. Neither one can
  // grow the message past its cut, even when the reader's description itself quotes a very long
  // reply.
  if (!reply) {
    return std::unexpected(provider_error(op, fmt::format("provider response was not valid JSON for `{}`: {}; got: {}",
                                                          op, bounded_excerpt(reply.error()), bounded_excerpt(text))));
  }
  return std::move(*reply);
}

}  // namespace

// std::visit needs one overload per alternative, so adding a request form without a name here
// fails to compile.
std::string_view command_op(const CommandRequest& request) {
  struct Op {
    std::string_view operator()(const RespondCommandRequest&) const { return "respond"; }
    std::string_view operator()(const UserCommandRequest&) const { return "user"; }
    std::string_view operator()(const JudgeCommandRequest&) const { return "judge"; }
  };
  return std::visit(Op{}, request);
}

// Yields no trailing line feed; call appends the only one.
std::string build_command_request(const CommandRequest& request) {
  // Our writer cannot fail: text that is not UTF-8 never reaches it (child
  // output is decoded lossily, files are checked), and it would be replaced.
  return std::visit([](const auto& r) { return json_compact(request_json(r)); }, request);
}

// The constructor is private, so this check is the only way in, and it guarantees that
// `argv_.front()` in call always exists.
Result<CommandProvider> new_command_provider(std::vector<std::string> argv) {
  if (argv.empty()) return std::unexpected(invalid_definition("provider command is empty"));
  return CommandProvider(std::move(argv));
}

Result<std::string> CommandProvider::call(const CommandRequest& request) const {
  // The op names the failure's provider label and the tests assert it as "respond", "user" or
  // "judge".
  const std::string_view op = command_op(request);
  std::string line = build_command_request(request);
  // JSON escaping turns every newline inside messages into `\n`, so this line feed is the only one
  // sent and marks the end of the request.
  line += '\n';

  // A child that closes its input early fails the write; the runner then ends
  // its process group if it still runs, and reaps it.
  auto output = run_process(argv_, line, InputErrorPolicy::fail);
  // A failure to start or to write the request is worded from these pieces, for example "could not
  // run provider `x`: … Is it installed and on PATH?" or "could not write request: " followed by
  // the EPIPE text.
  if (!output) {
    return std::unexpected(program_failure(output.error(), {.label = op,
                                                            .program = argv_.front(),
                                                            .article = "provider ",
                                                            .installed = "it",
                                                            .input = "request",
                                                            .runner = "provider"}));
  }

  if (!output->status.success()) {
    // Standard output is not looked at, even when it holds a valid reply.
    return std::unexpected(provider_error(
        op, fmt::format("provider exited with {}: {}", exit_status_text(output->status), output->err.excerpt())));
  }
  // Decoded and trimmed in place: a large output is never copied whole.
  std::string out = valid_utf8(std::move(output->out));
  // The tests show no-break and ideographic spaces being trimmed as well, so output made only of
  // them counts as no output.
  const std::string_view trimmed = trim_ws(out);
  if (trimmed.empty()) {
    return std::unexpected(provider_error(op, "provider produced no output (expected one JSON response object)"));
  }
  // Only the offset and length of the view are kept. The tail is erased first so that `begin`
  // still indexes the same byte for the head erase. Example: "\n {\"m\":1}\n" gives begin 2 and
  // length 7, the erase from 9 drops the last "\n", and erase(0, 2) drops "\n ".
  const auto begin = static_cast<std::size_t>(trimmed.data() - out.data());
  out.erase(begin + trimmed.size());
  out.erase(0, begin);
  return out;
}

Result<AssistantTurn> CommandProvider::respond(std::string_view platform, std::string_view model, const SkillRef& skill,
                                               Messages messages, Session session) {
  // Passing no channel means no mocks block is written and the mock_calls check below never fires.
  return respond_mocked(platform, model, skill, messages, session, std::nullopt);
}

Result<AssistantTurn> CommandProvider::respond_mocked(std::string_view platform, std::string_view model,
                                                      const SkillRef& skill, Messages messages, Session session,
                                                      std::optional<MockChannel> mocks) {
  // The request only borrows these views and the skill, which all outlive the call.
  const CommandRequest request = RespondCommandRequest{platform, model, skill, messages, session, mocks};
  auto text = call(request);
  if (!text) return std::unexpected(std::move(text.error()));
  auto turn = parse_reply<AssistantTurn>("respond", *text, respond_payload_spec());
  if (!turn) return turn;
  // An absent or null `mock_calls` fails only when a channel was sent; an empty list passes, and a
  // list that comes back without a channel is kept as it is.
  if (mocks && !turn->mock_calls) {
    return std::unexpected(provider_error(
        "respond",
        "the provider ignored the request's `mocks` block (no `mock_calls` in its response); it does not "
        "support tool mocking/spying"));
  }
  return turn;
}

Result<AssistantTurn> CommandProvider::respond_streaming_mocked(std::string_view platform, std::string_view model,
                                                                const SkillRef& skill, Messages messages,
                                                                Session session, std::optional<MockChannel> mocks,
                                                                const ToolEventCallback& on_event) {
  // The whole process runs and its reply is parsed before any event reaches the callback. A failed
  // call therefore never invokes it, and the tests show that a callback returning true stops the
  // replay while the turn keeps every event.
  auto turn = respond_mocked(platform, model, skill, messages, session, mocks);
  if (!turn) return turn;
  replay_events(*turn, on_event);
  return turn;
}

Result<UserPayload> CommandProvider::user(std::string_view model, std::string_view persona, Messages messages) {
  const CommandRequest request = UserCommandRequest{model, persona, messages};
  auto text = call(request);
  if (!text) return std::unexpected(std::move(text.error()));
  return parse_reply<UserPayload>("user", *text, user_payload_spec());
}

Result<JudgePayload> CommandProvider::judge(std::string_view model, const JudgeRequest& request, Messages messages) {
  const CommandRequest call_request = JudgeCommandRequest{model, request, messages};
  auto text = call(call_request);
  if (!text) return std::unexpected(std::move(text.error()));
  return parse_reply<JudgePayload>("judge", *text, judge_payload_spec());
}

// The platform is ignored, so the answer is false for all of them.
bool CommandProvider::supports_resume(std::string_view) const { return false; }

}  // namespace trovant
