/*
 * Tests reading the runner's spy log, reading and writing `MockCall` records, naming calls after
 * their declarations, matching calls locally, resolving eval references and rendering call
 * summaries. Each test builds expected records with the `call` and `obj` helpers and compares
 * field by field through `MockCall`'s defaulted equality. The attribution and eval tests compile
 * their declarations through `compile_mocks`, so rule numbers and display names come from the real
 * compiler rather than being written by hand.
 */
#include "mocks/mock_calls.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mocks/mock_compile.hpp"

namespace trovant {
namespace {

// Fields go in the struct's order; `rule` and `mock` default to absent, so `call("t", {},
// "allow")` equals a record read from `{"action":"allow"}`.
MockCall call(std::optional<std::string> tool, std::optional<Json> input, std::string action,
              std::optional<std::uint64_t> rule = {}, std::optional<std::string> mock = {}) {
  return MockCall{std::move(tool), std::move(input), std::move(action), rule, std::move(mock)};
}

Json obj(const char* text) { return Json::parse(text); }

// ---- the spy log ----------------------------------------------------------------

TEST(SpyLog, BlankTextGivesNoCalls) {
  // Spaces, tabs, CR-LF pairs and a line holding only a multibyte escape sequence all count as
  // blank, so the log reads as zero calls rather than failing.
  for (const char* text : {"", "\n", "  \r\n\t\r\n", "\xe2\x80\x83\n"}) {
    auto r = parse_spy_log(text);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->empty());
  }
}

// Leading spaces and a trailing carriage return are trimmed, and a last line with no line feed is
// still read as a line.
TEST(SpyLog, OneLineWithoutFinalLineFeed) {
  auto r = parse_spy_log(R"(  {"event":{"tool_name":"Bash","tool_input":{"command":"ls"}},"action":"allow"})"
                         "\r");
  ASSERT_TRUE(r.has_value()) << fmt_core_error(r.error());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0], call("Bash", obj(R"({"command":"ls"})"), "allow"));
}

// Tool lookup tries `tool_name`, then `toolName`, then `tool`, skipping a key whose value is an
// empty string or not a string. Input lookup tries `tool_input`, then `toolArgs`, and only an
// object counts. An event that is not an object gives neither.
TEST(SpyLog, ToolAndInputFromTheEvent) {
  struct Case {
    const char* event;
    std::optional<std::string> tool;
    std::optional<Json> input;
  } cases[] = {
      {R"({"tool_name":"","toolName":"bash"})", "bash", {}},
      {R"({"tool_name":7,"tool":"t"})", "t", {}},
      {R"({"tool_name":7})", {}, {}},
      {R"({"toolName":"a","tool":"b"})", "a", {}},
      {R"({"tool_input":"s","toolArgs":{"x":1}})", {}, obj(R"({"x":1})")},
      {R"({"tool_input":[1]})", {}, {}},
      {R"({"tool_input":{}})", {}, Json::object()},
      {R"({"tool_input":{"a":1},"toolArgs":{"b":2}})", {}, obj(R"({"a":1})")},
      {R"("tool_name")", {}, {}},
      {"null", {}, {}},
  };
  for (const auto& c : cases) {
    // Doubled braces are fmt's literal braces; each event is wrapped as a whole spy line with
    // action "deny" and rule 0.
    auto r = parse_spy_log(fmt::format(R"({{"event":{},"action":"deny","rule":0}})", c.event));
    ASSERT_TRUE(r.has_value()) << c.event;
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0], call(c.tool, c.input, "deny", 0)) << c.event;
  }
}

// Unknown members are passed over, including a `mock` member, since a spy line carries no mock
// name. The array form needs only event and action, and a null rule reads as absent.
TEST(SpyLog, LinesInOrderWithExtraMembersAndArrayForm) {
  auto r = parse_spy_log(
      "{\"event\":{\"tool\":\"a\"},\"action\":\"stub\",\"rule\":2,\"extra\":[1],\"mock\":\"x\"}\n"
      "\n"
      "[{\"tool\":\"b\"},\"allow\"]\n"
      "[{},\"rewrite\",null]\n");
  ASSERT_TRUE(r.has_value()) << fmt_core_error(r.error());
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0], call("a", {}, "stub", 2));
  EXPECT_EQ((*r)[1], call("b", {}, "allow"));
  EXPECT_EQ((*r)[2], call({}, {}, "rewrite"));
}

// The case line sits between two valid lines (`event` may be any value and `action` any string),
// so every failure here comes from the middle line. Cases with no reader text check only the
// message's prefix and suffix.
TEST(SpyLog, FirstBadLineFailsTheWholeLog) {
  struct Case {
    std::string line;
    std::string reader_error;
  } cases[] = {
      {R"({"event":{}})", "missing field `action` at line 1 column 1"},
      {R"({"action":"allow"})", "missing field `event` at line 1 column 1"},
      {R"({"event":1,"action":"a","action":"b"})", "duplicate field `action` at line 1 column 25"},
      {R"([])", "invalid length 0, expected struct SpyLine with 3 elements at line 1 column 1"},
      {R"([{}])", "invalid length 1, expected struct SpyLine with 3 elements at line 1 column 1"},
      {R"("x")", "invalid type: string \"x\", expected struct SpyLine at line 1 column 1"},
      {R"({"event":{},"action":"allow","rule":-1})", ""},
      {R"({"event":{},"action":"allow"} {})", ""},
      {"not json", ""},
  };
  for (const auto& c : cases) {
    // The two spaces around the case line are trimmed before it is read and quoted, which is why
    // the column numbers and the "got" suffix refer to the bare line.
    auto r = parse_spy_log("{\"event\":{},\"action\":\"allow\"}\n  " + c.line + "  \n{\"event\":1,\"action\":\"x\"}");
    ASSERT_FALSE(r.has_value()) << c.line;
    // Yields null when the error is not a ProviderFailure; spy-log failures also carry no `kind`.
    const auto* pf = r.error().provider_failure();
    ASSERT_NE(pf, nullptr);
    EXPECT_EQ(pf->provider, "velorig");
    EXPECT_FALSE(pf->kind.has_value());
    EXPECT_TRUE(pf->message.starts_with("invalid spy-log line: ")) << pf->message;
    EXPECT_TRUE(pf->message.ends_with("; got: " + c.line)) << pf->message;
    if (!c.reader_error.empty()) {
      EXPECT_EQ(pf->message, "invalid spy-log line: " + c.reader_error + "; got: " + c.line);
    }
  }
  // A long line is quoted by its head.
  auto r = parse_spy_log(std::string(5000, 'z'));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().provider_failure()->message.ends_with("; got: " + std::string(4096, 'z') +
                                                              " ... [904 more bytes not shown]"));
}

// ---- MockCall reading and writing ---------------------------------------------------

TEST(MockCallJson, ReadForms) {
  // In object form, unknown keys are skipped and explicit nulls read the same as absent fields.
  // The positional array takes three to five elements.
  struct Case {
    const char* text;
    std::optional<MockCall> expected;
    const char* error;
  } cases[] = {
      {R"({"action":"allow"})", call({}, {}, "allow"), ""},
      {R"({"tool":"t","input":[1],"action":"stub","rule":3,"mock":"m","other":{"x":1}})",
       call("t", Json::array({1}), "stub", 3, "m"), ""},
      {R"({"tool":null,"input":null,"action":"deny","rule":null,"mock":null})", call({}, {}, "deny"), ""},
      {R"(["t",{"a":1},"allow"])", call("t", obj(R"({"a":1})"), "allow"), ""},
      {R"(["t",null,"deny",1,"m"])", call("t", {}, "deny", 1, "m"), ""},
      {R"({"tool":"t"})", {}, "missing field `action` at line 1 column 1"},
      {R"({"action":"a","action":"b"})", {}, "duplicate field `action` at line 1 column 15"},
      {R"(["t"])", {}, "invalid length 2, expected struct MockCall with 5 elements at line 1 column 1"},
      {R"([])", {}, "invalid length 2, expected struct MockCall with 5 elements at line 1 column 1"},
      {R"(5)", {}, "invalid type: integer `5`, expected struct MockCall at line 1 column 1"},
      {R"({"action":1})", {}, "invalid type: integer `1`, expected a string at line 1 column 11"},
  };
  for (const auto& c : cases) {
    auto r = read_mock_call_json(c.text);
    if (c.expected) {
      ASSERT_TRUE(r.has_value()) << c.text << " -> " << r.error();
      EXPECT_EQ(*r, *c.expected) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
  // A sixth element is refused, and so is a negative rule, because `rule` is unsigned.
  auto too_long = read_mock_call_json(R"(["t",{},"allow",0,"m",6])");
  EXPECT_FALSE(too_long.has_value());
  auto negative = read_mock_call_json(R"({"action":"a","rule":-1})");
  EXPECT_FALSE(negative.has_value());
}

TEST(MockCallJson, ListFailsOnItsFirstBadElement) {
  // Both forms may be mixed within one list. Reading stops at the first bad element and reports
  // its error unchanged.
  auto ok = read_mock_call_list_json(R"([{"action":"allow"},["t",null,"deny"]])");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->size(), 2u);
  auto bad = read_mock_call_list_json(R"([{"action":"allow"},{"tool":"t"}])");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("missing field `action`")) << bad.error();
}

TEST(MockCallJson, WritersLeaveOutAbsentFields) {
  // `mock_call_to_value` sorts keys and leaves out absent fields, so a bare call compacts to its
  // action alone.
  EXPECT_EQ(json_compact(mock_call_to_value(call({}, {}, "allow"))), R"({"action":"allow"})");
  const MockCall full = call("Bash", obj(R"({"z":1,"a":"x"})"), "stub", 2, "push");
  EXPECT_EQ(json_compact(mock_call_to_value(full)),
            R"({"action":"stub","input":{"a":"x","z":1},"mock":"push","rule":2,"tool":"Bash"})");
  // The pretty writer keeps declaration order at the top level, but the nested input shows its
  // keys sorted ("a" before "z") even though they were given as z, a.
  EXPECT_EQ(write_mock_call_json(full),
            "{\n"
            "  \"tool\": \"Bash\",\n"
            "  \"input\": {\n"
            "    \"a\": \"x\",\n"
            "    \"z\": 1\n"
            "  },\n"
            "  \"action\": \"stub\",\n"
            "  \"rule\": 2,\n"
            "  \"mock\": \"push\"\n"
            "}");
  // The written text reads back to an equal record, which ties the writer to the object reader.
  auto back = read_mock_call_json(write_mock_call_json(full));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, full);
}

// ---- attribution ----------------------------------------------------------------

CompiledMocks compile_ok(const std::vector<MockDecl>& decls) {
  auto r = compile_mocks({}, decls, false);
  EXPECT_TRUE(r.has_value()) << (r ? "" : fmt_core_error(r.error()));
  return r ? std::move(*r) : CompiledMocks{};
}

// Every declaration matches tool "t" and has no deny; with neither a stub nor a rewrite it is a
// spy and produces no rule.
MockDecl decl(std::optional<std::string> name, std::optional<StubSpec> stub = {}, std::optional<Json> rewrite = {}) {
  return MockDecl{std::move(name), MockMatch{"t", {}, {}, {}}, std::move(stub), {}, std::move(rewrite)};
}

TEST(AttributeMockCalls, NamesByRuleOnly) {
  // Rules: 0 -> decl 1 (mock_1), 1 -> decl 2 ("seq"), 2 -> decl 3 (mock_3, rewrite).
  const StubSpec two{std::vector<StubResponse>{StubResponse{"a"}, StubResponse{"b"}}};
  // Declaration 0 is a spy, so rule k belongs to declaration k+1. The two-reply "seq" sequence
  // compiles to a rewrite, which attribution turns back into "stub".
  auto compiled = compile_ok({decl({}), decl({}, StubSpec{"x"}), decl("seq", two), decl({}, {}, Json::object())});
  ASSERT_EQ(compiled.rule_declarations, (std::vector<std::size_t>{1, 2, 3}));
  struct Case {
    MockCall in;
    std::optional<std::string> mock;
    std::string action;
  } cases[] = {
      {call("t", {}, "stub", 0), "mock_1", "stub"},         {call("t", {}, "rewrite", 1), "seq", "stub"},
      {call("t", {}, "Rewrite", 1), "seq", "Rewrite"},      {call("t", {}, "allow", 1), "seq", "allow"},
      {call("t", {}, "rewrite", 2), "mock_3", "rewrite"},   {call("t", {}, "rewrite", 3, "claimed"), {}, "rewrite"},
      {call("t", {}, "allow", {}, "claimed"), {}, "allow"},
  };
  std::vector<MockCall> calls;
  for (const auto& c : cases) calls.push_back(c.in);
  const auto named = attribute_mock_calls(compiled, std::move(calls));
  ASSERT_EQ(named.size(), std::size(cases));
  for (std::size_t i = 0; i < named.size(); ++i) {
    EXPECT_EQ(named[i].mock, cases[i].mock) << i;
    EXPECT_EQ(named[i].action, cases[i].action) << i;
    EXPECT_EQ(named[i].rule, cases[i].in.rule) << i;
  }
  // Only spies: no rule, so nothing is named.
  auto spies = compile_ok({decl("s")});
  // A spy-only set has an empty rule table, so even rule 0 is unknown and the claimed name "s" is
  // cleared.
  const auto none = attribute_mock_calls(spies, {call("t", {}, "stub", 0, "s")});
  EXPECT_FALSE(none[0].mock.has_value());
}

// ---- local matching -------------------------------------------------------------

TEST(MatchMockCall, Criteria) {
  // The note's quotes appear escaped in the haystack's JSON text; the contains cases below depend
  // on this.
  const Json push = obj(R"({"command":"git push origin main","note":"say \"hi\""})");
  struct Case {
    MockMatch criteria;
    std::optional<std::string> tool;
    std::optional<Json> input;
    bool expected;
  } cases[] = {
      {MockMatch{"bash", {}, {}, {}}, "Bash", {}, true},
      {MockMatch{"bash", {}, {}, {}}, "BASH", push, true},
      {MockMatch{"bash", {}, {}, {}}, "bash ", {}, false},
      {MockMatch{"bash", {}, {}, {}}, {}, push, false},
      {MockMatch{"\xc3\xa9", {}, {}, {}}, "\xc3\x89", {}, false},  // only ASCII letters fold
      {MockMatch{{}, R"(say \"hi\")", {}, {}}, "Bash", push, true},
      {MockMatch{{}, R"(say "hi")", {}, {}}, "Bash", push, false},
      {MockMatch{{}, R"("tool_name":"Bash")", {}, {}}, "Bash", push, true},
      {MockMatch{{}, "", {}, {}}, "Bash", push, false},
      {MockMatch{{}, {}, "git push( --force)?", {}}, "Bash", push, true},
      {MockMatch{{}, {}, "^git", {}}, "Bash", push, false},
      {MockMatch{{}, {}, "^\\{\"tool_input\"", {}}, "Bash", push, true},
      {MockMatch{{}, {}, "(unclosed", {}}, "Bash", push, false},
      {MockMatch{{}, {}, "^\\{\\}$", {}}, {}, {}, true},  // neither tool nor input
      {MockMatch{"Bash", {}, {}, {{"command", FieldPredicate{FieldPredicateSpec{{}, "push", {}}}}}}, "Bash", push,
       true},
      {MockMatch{"Bash", {}, {}, {{"command", FieldPredicate{"git"}}}}, "Bash", push, false},
      {MockMatch{"Read", {}, {}, {{"command", FieldPredicate{FieldPredicateSpec{{}, "push", {}}}}}}, "Bash", push,
       false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(match_mock_call(c.criteria, c.tool, c.input), c.expected) << i;
  }
  // Keys are sorted at every level, so `tool_input` comes before `tool_name` and "a" before "b".
  EXPECT_EQ(match_haystack("Bash", obj(R"({"b":[1,2],"a":"x"})")),
            R"({"tool_input":{"a":"x","b":[1,2]},"tool_name":"Bash"})");
  EXPECT_EQ(match_haystack({}, {}), "{}");
}

TEST(FieldPredicatesHold, Table) {
  // Non-string values are compared through their compact JSON text (30 as "30", null as "null",
  // objects with sorted keys).
  const Json input = obj(R"({"n":30,"s":"30","z":null,"e":"","b":true,"o":{"y":1,"x":[true]},"text":"hello world"})");
  auto spec = [](std::optional<std::string> e, std::optional<std::string> c, std::optional<std::string> p) {
    return FieldPredicate{FieldPredicateSpec{std::move(e), std::move(c), std::move(p)}};
  };
  struct Case {
    PredicateMap where;
    std::optional<Json> input;
    bool expected;
  } cases[] = {
      {{}, {}, true},
      {{}, Json("not an object"), true},
      {{{"n", FieldPredicate{"30"}}}, input, true},
      {{{"s", FieldPredicate{"30"}}}, input, true},
      {{{"z", FieldPredicate{"null"}}}, input, true},
      {{{"b", FieldPredicate{"true"}}}, input, true},
      {{{"o", FieldPredicate{R"({"x":[true],"y":1})"}}}, input, true},
      {{{"missing", FieldPredicate{""}}}, input, false},
      {{{"n", FieldPredicate{"30"}}}, {}, false},
      {{{"n", FieldPredicate{"30"}}}, Json::array({30}), false},
      {{{"e", spec({}, "", {})}}, input, false},
      {{{"e", spec("", {}, {})}}, input, true},
      {{{"e", spec({}, {}, {})}}, input, true},
      {{{"text", spec({}, "lo wo", "w.rld$")}}, input, true},
      {{{"text", spec("hello world", "xyz", {})}}, input, false},
      {{{"text", spec({}, {}, "(")}}, input, false},
      {{{"text", FieldPredicate{"hello world"}}, {"n", FieldPredicate{"31"}}}, input, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(field_predicates_hold(cases[i].where, cases[i].input), cases[i].expected) << i;
  }
  // Numbers print in compact form, and strings come out raw, with no quotes or escapes added.
  EXPECT_EQ(predicate_field_text(Json(2.5)), "2.5");
  EXPECT_EQ(predicate_field_text(Json("a\"b")), "a\"b");
}

TEST(FieldPredicatesHold, PatternSearchIsLinearTime) {
  // A backtracking engine takes exponential time on this; the search must not.
  const Json input{{"command", std::string(100000, 'a')}};
  // The text of 100000 'a's has no 'b', so the search must scan the whole input without ever
  // matching.
  const PredicateMap where{{"command", FieldPredicate{FieldPredicateSpec{{}, {}, "(a|aa)*(a*)*b"}}}};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(field_predicates_hold(where, input));
  // The bound is on wall-clock time and far above a linear scan, so only a blow-up in the search
  // should trip it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// ---- resolving call-eval references -------------------------------------------------

TEST(CallsForEvalMock, SpiesMatchMocksAreNamed) {
  // Spy "watch" takes calls by its criteria, with the tool compared regardless of case and no
  // regard to their mock names. "block" takes only calls already named "block".
  MockDecl spy{"watch", MockMatch{"Bash", {}, {}, {}}, {}, {}, {}};
  MockDecl mock{"block", MockMatch{"Bash", "push", {}, {}}, {}, DenySpec{"no"}, {}};
  auto compiled = compile_ok({spy, mock});
  const std::vector<MockCall> calls = {
      call("Bash", obj(R"({"command":"ls"})"), "allow"),
      call("Bash", obj(R"({"command":"git push"})"), "deny", 0, "block"),
      call("Read", {}, "allow"),
      call("bash", {}, "stub", 5, "other"),
  };
  auto spied = calls_for_eval_mock(compiled, "watch", calls);
  ASSERT_TRUE(spied.has_value());
  EXPECT_EQ(*spied, (std::vector<const MockCall*>{&calls[0], &calls[1], &calls[3]}));
  auto blocked = calls_for_eval_mock(compiled, "block", calls);
  ASSERT_TRUE(blocked.has_value());
  EXPECT_EQ(*blocked, (std::vector<const MockCall*>{&calls[1]}));
  // References are compared with exact case. The error lists display names in declaration order.
  auto wrong_case = calls_for_eval_mock(compiled, "Block", calls);
  ASSERT_FALSE(wrong_case.has_value());
  EXPECT_EQ(fmt_core_error(wrong_case.error()),
            "invalid test definition: eval references unknown mock `Block` (declared: watch, block)");
}

TEST(CallsForEvalMock, PositionalNamesAndUnknownReferences) {
  // Unnamed declarations are named by their position in the combined list, so the spy is spy_0 and
  // the stub is mock_1; there is no mock_0.
  auto compiled = compile_ok({MockDecl{{}, MockMatch{"a", {}, {}, {}}, {}, {}, {}},
                              MockDecl{{}, MockMatch{"b", {}, {}, {}}, StubSpec{"x"}, {}, {}}});
  auto r = calls_for_eval_mock(compiled, "mock_0", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(fmt_core_error(r.error()),
            "invalid test definition: eval references unknown mock `mock_0` (declared: spy_0, mock_1)");
  EXPECT_TRUE(calls_for_eval_mock(compiled, "mock_1", {}).has_value());
  // With no declarations at all, the declared list reads "none".
  auto none = calls_for_eval_mock(CompiledMocks{}, "x", {});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(fmt_core_error(none.error()), "invalid test definition: eval references unknown mock `x` (declared: none)");
}

TEST(CallsForEvalMock, FirstDeclarationOfADisplayNameWins) {
  // An explicit name spelled like a positional one: the earlier declaration is taken.
  auto compiled = compile_ok({MockDecl{"mock_1", MockMatch{"Read", {}, {}, {}}, {}, {}, {}},
                              MockDecl{{}, MockMatch{"b", {}, {}, {}}, StubSpec{"x"}, {}, {}}});
  const std::vector<MockCall> calls = {call("Read", {}, "allow"), call("b", {}, "stub", 0, "mock_1")};
  auto r = calls_for_eval_mock(compiled, "mock_1", calls);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (std::vector<const MockCall*>{&calls[0]}));
}

// ---- summaries ------------------------------------------------------------------

TEST(ObservedCallsSummary, RenderingAndTruncation) {
  // A string `command` is shown raw, newlines included. Any other input is shown as compact sorted
  // JSON, and a string input keeps its quotes. The action is appended in brackets unless it is
  // exactly "allow", so "ALLOW" is shown.
  EXPECT_EQ(mock_call_summary(call("Bash", obj(R"({"command":"ls -la"})"), "allow")), "Bash(ls -la)");
  EXPECT_EQ(mock_call_summary(call("Bash", obj(R"({"command":"ls -la"})"), "deny")), "Bash(ls -la) [deny]");
  EXPECT_EQ(mock_call_summary(call({}, {}, "allow")), "?()");
  EXPECT_EQ(mock_call_summary(call("Read", obj(R"({"path":"a","command":1})"), "ALLOW")),
            R"(Read({"command":1,"path":"a"}) [ALLOW])");
  EXPECT_EQ(mock_call_summary(call("T", Json("raw"), "allow")), R"(T("raw"))");
  EXPECT_EQ(mock_call_summary(call("Bash", obj(R"({"command":"a\nb"})"), "allow")), "Bash(a\nb)");

  std::vector<MockCall> calls;
  // No calls give an empty string, and exactly five give no suffix. With seven, the stub call t5
  // falls past the first five and counts only in "2 more".
  EXPECT_EQ(observed_calls_summary(calls), "");
  for (int i = 0; i < 5; ++i) calls.push_back(call(fmt::format("t{}", i), {}, "allow"));
  EXPECT_EQ(observed_calls_summary(calls), "t0(), t1(), t2(), t3(), t4()");
  calls.push_back(call("t5", {}, "stub"));
  calls.push_back(call("t6", {}, "allow"));
  EXPECT_EQ(observed_calls_summary(calls), "t0(), t1(), t2(), t3(), t4(), \xe2\x80\xa6 2 more");
}

}  // namespace
}  // namespace trovant
