/*
 * Turns recorded tool calls into `MockCall` records and matches them against mock criteria. Each
 * spy-log line is parsed into a `SpyLine`, which becomes a `MockCall` with the tool name and input
 * taken from whichever of several event keys holds them. `attribute_mock_calls` then names each
 * call's declaration through the compiled rule index. Local matching checks the tool name, then a
 * JSON haystack for `contains` and `pattern`, then the field predicates. Each pass shares one
 * `RegexCache`, so a pattern is compiled at most once per pass. `calls_for_eval_mock` resolves an
 * eval's mock reference, and the summaries render calls for messages.
 */
#include "mocks/mock_calls.hpp"

#include <map>
#include <memory>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/text.hpp"
#include "mocks/mock_compile.hpp"

namespace trovant {

namespace {

const RecordSpec<SpyLine>& spy_line_record() {
  // The record is open, so extra keys on a spy-log line are skipped. `event` accepts any JSON, and
  // `rule` is an optional unsigned index.
  static const RecordSpec<SpyLine> spec{"SpyLine",
                                        {
                                            field("event", &SpyLine::event, as_any(), true),
                                            field("action", &SpyLine::action, as_string(), true),
                                            field("rule", &SpyLine::rule, as_opt(as_u64())),
                                        },
                                        /*deny_unknown=*/false};
  return spec;
}

// The first of the event's name members that is a non-empty string.
std::optional<std::string> event_tool(const Json& event) {
  // Keys are tried in this order, and empty or non-string values are skipped; `{"tool_name": "",
  // "tool": "Bash"}` gives `Bash`.
  for (const char* key : {"tool_name", "toolName", "tool"}) {
    auto it = event.find(key);
    if (it != event.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return it->get<std::string>();
    }
  }
  return std::nullopt;
}

std::optional<Json> event_input(const Json& event) {
  // The first key whose value is an object wins; a non-object value under either key is ignored.
  for (const char* key : {"tool_input", "toolArgs"}) {
    auto it = event.find(key);
    if (it != event.end() && it->is_object()) return *it;
  }
  return std::nullopt;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only ASCII A–Z are folded, so `Bash` equals `bash`, while other bytes must match exactly.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Patterns compiled during one matching pass (one call checked, or one list of
// calls), each at its first use, as validation compiles it; a pattern that does
// not compile is kept as null and simply finds nothing.
class RegexCache {
 public:
  bool finds(const std::string& pattern, std::string_view text) {
    // `try_emplace` stores a null pointer on first sight, and `fresh` is true only then, so a
    // pattern that fails to compile stays null and is never retried in this pass.
    auto [it, fresh] = compiled_.try_emplace(pattern);
    if (fresh) {
      re2::RE2::Options options;
      options.set_log_errors(false);
      auto re = std::make_unique<re2::RE2>(pattern, options);
      if (re->ok()) it->second = std::move(re);
    }
    if (!it->second) return false;
    // `PartialMatch` finds the pattern anywhere in the text; it is not anchored to the whole
    // string.
    return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *it->second);
  }

 private:
  std::map<std::string, std::unique_ptr<re2::RE2>> compiled_;
};

bool contains_text(const std::string& needle, std::string_view haystack) {
  // An empty needle never matches.
  return !needle.empty() && haystack.find(needle) != std::string_view::npos;
}

bool predicate_holds(const FieldPredicate& predicate, const std::string& text, RegexCache& regexes) {
  if (const auto* equals = predicate.equals_text()) return text == *equals;
  // `FieldPredicate` has two alternatives, so a non-text predicate always holds a spec.
  const auto& spec = *predicate.spec();
  // Every key that is present must hold, and absent keys impose nothing; a spec with no keys at
  // all holds for any text.
  if (spec.equals && text != *spec.equals) return false;
  if (spec.contains && !contains_text(*spec.contains, text)) return false;
  if (spec.pattern && !regexes.finds(*spec.pattern, text)) return false;
  return true;
}

bool predicates_hold(const PredicateMap& predicates, const std::optional<Json>& input, RegexCache& regexes) {
  for (const auto& [name, predicate] : predicates) {
    // The input check sits inside the loop, so an empty map holds even with no input, while any
    // predicate fails when the input is missing or not an object.
    if (!input || !input->is_object()) return false;
    auto it = input->find(name);
    if (it == input->end()) return false;
    // Non-string values are compared as compact JSON text; for example, the number 3 becomes
    // `"3"`.
    if (!predicate_holds(predicate, predicate_field_text(*it), regexes)) return false;
  }
  return true;
}

bool call_matches(const MockMatch& criteria, const std::optional<std::string>& tool, const std::optional<Json>& input,
                  RegexCache& regexes) {
  // A `tool` criterion fails when the call has no tool name, and otherwise compares
  // case-insensitively.
  if (criteria.tool && (!tool || !ascii_iequal(*criteria.tool, *tool))) return false;
  if (criteria.contains || criteria.pattern) {
    // The haystack is built only when text criteria exist, and one string serves both `contains`
    // and `pattern`.
    const std::string haystack = match_haystack(tool, input);
    if (criteria.contains && !contains_text(*criteria.contains, haystack)) return false;
    if (criteria.pattern && !regexes.finds(*criteria.pattern, haystack)) return false;
  }
  return predicates_hold(criteria.input, input, regexes);
}

}  // namespace

// ---- description, reading and writing ---------------------------------------------

const RecordSpec<MockCall>& mock_call_record() {
  // Field descriptions feed the generated schema; `action` is the only required field.
  static const RecordSpec<MockCall> spec{
      .name = "MockCall",
      .fields =
          {
              field("tool", &MockCall::tool)
                  .describe("Tool name as the harness reported it; `null` when the event named none."),
              field("input", &MockCall::input)
                  .describe("The tool's original input arguments; `null` when the event carried none."),
              field("action", &MockCall::action)
                  .required()
                  .describe("The verdict applied: `allow` (fell through every rule), `deny`,\n"
                            "`rewrite`, or `stub`."),
              field("rule", &MockCall::rule)
                  .schema_as(uint_schema)
                  .describe("Index of the compiled rule that intercepted; `null` for `allow`."),
              field("mock", &MockCall::mock)
                  .describe("Name of the mock declaration the intercepting rule came from; `null`\n"
                            "for `allow`. Filled by the runner, so SDKs bind records to mock objects\n"
                            "by name instead of re-deriving rule indices."),
          },
      // Open: records come from a child's output, whose extra keys are passed over.
      .deny_unknown = false,
      .description =
          "One observed tool call, as recorded by the mock/spy channel: the harness\n"
          "hook's spy log for real runs, or the provider's `mock_calls` response for\n"
          "the command protocol. Carries the **original, pre-rewrite** input \u2014 the\n"
          "transcript's `events` show post-rewrite reality (the stub that actually\n"
          "ran); this shows what the skill *attempted*.",
  };
  return spec;
}

Json mock_call_schema(SchemaGenerator& gen) { return record_schema(mock_call_record(), gen); }

Read<std::vector<MockCall>> read_mock_call_list(const NodePtr& node, ReadContext ctx) {
  // Uses the generic list reader for `MockCall`, which reads each item through the record above.
  return Wire<std::vector<MockCall>>::read(node, ctx);
}

Read<MockCall> read_mock_call_json(std::string_view text) {
  // The text is parsed as JSON and then read through the record's wire reader.
  return read_json_text<MockCall>(text, Wire<MockCall>::read);
}

Read<std::vector<MockCall>> read_mock_call_list_json(std::string_view text) {
  return read_json_text<std::vector<MockCall>>(text, read_mock_call_list);
}

Read<SpyLine> read_spy_line_json(std::string_view text) {
  return read_json_text<SpyLine>(text,
                                 [](const NodePtr& n, ReadContext c) { return read_record(n, c, spy_line_record()); });
}

Json mock_call_to_value(const MockCall& call) { return Json(write_record(call, mock_call_record())); }

// Same record writer as `mock_call_to_value`, pretty-printed as text.
std::string write_mock_call_json(const MockCall& call) { return json_pretty(write_record(call, mock_call_record())); }

// ---- spy log and attribution ------------------------------------------------------

Result<std::vector<MockCall>> parse_spy_log(std::string_view text) {
  std::vector<MockCall> calls;
  std::size_t start = 0;
  while (start < text.size()) {
    // The last line may lack a trailing newline; it then runs to the end of the text.
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = trim_ws(text.substr(start, end - start));
    // Moving past the newline means that when `end` is the text's size, `start` passes it and the
    // loop ends.
    start = end + 1;
    if (line.empty()) continue;
    auto spy = read_spy_line_json(line);
    // The first bad line fails the whole log; both the error and the line are shortened by
    // `bounded_excerpt`.
    if (!spy) {
      return std::unexpected(provider_error(
          "velorig",
          fmt::format("invalid spy-log line: {}; got: {}", bounded_excerpt(spy.error()), bounded_excerpt(line))));
    }
    MockCall call;
    // A non-object event leaves the tool and input unset.
    if (spy->event.is_object()) {
      call.tool = event_tool(spy->event);
      call.input = event_input(spy->event);
    }
    call.action = std::move(spy->action);
    call.rule = spy->rule;
    calls.push_back(std::move(call));
  }
  return calls;
}

std::vector<MockCall> attribute_mock_calls(const CompiledMocks& compiled, std::vector<MockCall> calls) {
  const auto& index = compiled.rule_declarations;
  for (auto& call : calls) {
    call.mock.reset();  // only the rule names a call, never what a provider claimed
    // A call without a rule, or with one past the index, keeps no mock name.
    if (!call.rule || *call.rule >= index.size()) continue;
    const std::size_t d = index[static_cast<std::size_t>(*call.rule)];
    // The declaration index from the rule table is checked against the declarations as well.
    if (d >= compiled.declarations.size()) continue;
    const MockDecl& decl = compiled.declarations[d];
    call.mock = mock_display_name(decl, d);
    // A stub sequence reaches the runner as a rewrite running its counter script.
    if (decl.stub && call.action == "rewrite") {
      const auto* seq = decl.stub->sequence();
      // Only sequences of two or more items are relabelled. For example, a `rewrite` call under a
      // three-item stub sequence is reported as `stub`.
      if (seq != nullptr && seq->size() >= 2) call.action = "stub";
    }
  }
  return calls;
}

// ---- local matching ---------------------------------------------------------------

std::string match_haystack(const std::optional<std::string>& tool, const std::optional<Json>& input) {
  Json object = Json::object();
  // Missing parts are left out, so a call with neither tool nor input gives `{}`.
  if (input) object["tool_input"] = *input;
  if (tool) object["tool_name"] = *tool;
  return json_compact(object);
}

bool match_mock_call(const MockMatch& criteria, const std::optional<std::string>& tool,
                     const std::optional<Json>& input) {
  // A fresh cache per call, so nothing compiled here outlives this one check.
  RegexCache regexes;
  return call_matches(criteria, tool, input, regexes);
}

std::string predicate_field_text(const Json& value) {
  // Strings are used raw, without JSON quotes; other values become compact JSON.
  if (value.is_string()) return value.get<std::string>();
  return json_compact(value);
}

bool field_predicates_hold(const PredicateMap& predicates, const std::optional<Json>& input) {
  RegexCache regexes;
  return predicates_hold(predicates, input, regexes);
}

std::uint64_t count_calls_where(const std::vector<const MockCall*>& calls, const PredicateMap& predicates) {
  RegexCache regexes;  // each pattern compiled once for the whole list
  std::uint64_t count = 0;
  for (const MockCall* call : calls) {
    if (predicates_hold(predicates, call->input, regexes)) ++count;
  }
  return count;
}

std::vector<const MockCall*> calls_named(const std::vector<MockCall>& calls, std::string_view name) {
  std::vector<const MockCall*> out;
  for (const auto& call : calls) {
    // Calls without an attributed mock name are never selected.
    if (call.mock && *call.mock == name) out.push_back(&call);
  }
  return out;
}

std::vector<const MockCall*> calls_matching(const std::vector<MockCall>& calls, const MockMatch& criteria) {
  std::vector<const MockCall*> out;
  RegexCache regexes;  // each pattern compiled once for the whole list
  for (const auto& call : calls) {
    if (call_matches(criteria, call.tool, call.input, regexes)) out.push_back(&call);
  }
  return out;
}

Result<std::vector<const MockCall*>> calls_for_eval_mock(const CompiledMocks& compiled, std::string_view reference,
                                                         const std::vector<MockCall>& calls) {
  const auto& decls = compiled.declarations;
  // The first declaration whose display name equals `reference` decides the result. Spies are
  // re-matched by their criteria, and other declarations use the names set by
  // `attribute_mock_calls`.
  for (std::size_t i = 0; i < decls.size(); ++i) {
    const std::string display = mock_display_name(decls[i], i);
    if (display != reference) continue;
    if (decls[i].is_spy()) return calls_matching(calls, decls[i].match);
    return calls_named(calls, display);
  }
  std::string declared;
  // Builds the comma-separated list of declared names for the error, or `none` when there are
  // none.
  for (std::size_t i = 0; i < decls.size(); ++i) {
    if (i) declared += ", ";
    declared += mock_display_name(decls[i], i);
  }
  if (decls.empty()) declared = "none";
  return std::unexpected(
      invalid_definition(fmt::format("eval references unknown mock `{}` (declared: {})", reference, declared)));
}

std::string mock_call_summary(const MockCall& call) {
  const std::string name = call.tool ? *call.tool : "?";
  std::string argument;
  if (call.input) {
    // A string `command` argument is preferred; otherwise the whole input is shown as compact
    // JSON, so `{"command": "ls"}` under tool `Bash` gives `Bash(ls)`.
    auto it = call.input->is_object() ? call.input->find("command") : call.input->end();
    if (call.input->is_object() && it != call.input->end() && it->is_string()) {
      argument = it->get<std::string>();
    } else {
      argument = json_compact(*call.input);
    }
  }
  // `allow` calls carry no marker; any other action is appended, as in `Bash(ls) [deny]`.
  if (call.action == "allow") return fmt::format("{}({})", name, argument);
  return fmt::format("{}({}) [{}]", name, argument, call.action);
}

std::string observed_calls_summary(const std::vector<MockCall>& calls) {
  std::string out;
  // At most five calls are listed; eight calls give five summaries followed by `, … 3 more`.
  const std::size_t shown = std::min<std::size_t>(calls.size(), 5);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i) out += ", ";
    out += mock_call_summary(calls[i]);
  }
  if (calls.size() > 5) out += fmt::format(", \u2026 {} more", calls.size() - 5);
  return out;
}

}  // namespace trovant
