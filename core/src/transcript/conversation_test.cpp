/*
 * Checks the conversation records end to end: both written forms (declaration order versus sorted
 * generic value), ToolEvent reading through the value and text flavours, driven by a table of
 * accepted and refused inputs, list reading that stops at the first bad element, and prompt
 * rendering. Every case of the table is run through both readers, so the two flavours can be
 * compared on the same input.
 */
#include "transcript/conversation.hpp"

#include <gtest/gtest.h>

namespace trovant {
namespace {

// Builds a tool_call event with output left absent; index is set explicitly so ordering shows in
// the written text.
ToolEvent call(std::string name, Json input, std::uint64_t index) {
  ToolEvent e;
  e.kind = "tool_call";
  e.name = std::move(name);
  e.input = std::move(input);
  e.index = index;
  return e;
}

// The compact text forms, written from each record's description.
std::string write_tool_event_json(const ToolEvent& e) { return json_compact(write_record(e, tool_event_record())); }
// Compact text of the ordered form, the same form a provider request carries.
std::string write_message_json(const Message& m) { return json_compact(message_to_ordered(m)); }

// The ordered form follows field declaration order (kind before index), while the generic value
// sorts keys (index before kind); absent name, input and output appear in neither.
TEST(ConversationWrite, ToolEventLeavesOutAbsentFields) {
  ToolEvent e;
  e.kind = "tool_result";
  EXPECT_EQ(write_tool_event_json(e), R"({"kind":"tool_result","index":0})");
  EXPECT_EQ(json_compact(tool_event_to_value(e)), R"({"index":0,"kind":"tool_result"})");
}

// Even in the declaration-order form, the input's own keys come out sorted ("a" before "z", "b"
// before "y"), because input is held as a generic Json value.
TEST(ConversationWrite, ToolEventDeclarationOrderAndSortedInput) {
  ToolEvent e = call("bash", Json::parse(R"({"z":1,"a":{"y":true,"b":null}})"), 3);
  e.output = "ok";
  EXPECT_EQ(write_tool_event_json(e),
            R"({"kind":"tool_call","name":"bash","input":{"a":{"b":null,"y":true},"z":1},"output":"ok","index":3})");
  EXPECT_EQ(json_compact(tool_event_to_value(e)),
            R"({"index":3,"input":{"a":{"b":null,"y":true},"z":1},"kind":"tool_call","name":"bash","output":"ok"})");
  EXPECT_EQ(json_pretty(write_record(e, tool_event_record())),
            "{\n"
            "  \"kind\": \"tool_call\",\n"
            "  \"name\": \"bash\",\n"
            "  \"input\": {\n"
            "    \"a\": {\n"
            "      \"b\": null,\n"
            "      \"y\": true\n"
            "    },\n"
            "    \"z\": 1\n"
            "  },\n"
            "  \"output\": \"ok\",\n"
            "  \"index\": 3\n"
            "}");
}

// The string "ls" converts to a Json string, so input can be any JSON kind, not only an object.
TEST(ConversationWrite, MessageEventsOnlyWhenPresent) {
  Message m{Role::assistant, "hello", {}};
  EXPECT_EQ(write_message_json(m), R"({"role":"assistant","content":"hello"})");
  m.events.push_back(call("bash", "ls", 0));
  EXPECT_EQ(
      write_message_json(m),
      R"({"role":"assistant","content":"hello","events":[{"kind":"tool_call","name":"bash","input":"ls","index":0}]})");
  EXPECT_EQ(
      json_compact(message_to_value(m)),
      R"({"content":"hello","events":[{"index":0,"input":"ls","kind":"tool_call","name":"bash"}],"role":"assistant"})");
}

// An empty transcript still writes its messages array, and a role's generic value is its lowercase
// label.
TEST(ConversationWrite, TranscriptForms) {
  Transcript t{{Message{Role::user, "hi", {}}, Message{Role::system, "s", {}}}};
  EXPECT_EQ(json_compact(write_record(t, transcript_record())),
            R"({"messages":[{"role":"user","content":"hi"},{"role":"system","content":"s"}]})");
  EXPECT_EQ(write_transcript_json_pretty(Transcript{{Message{Role::user, "hi", {}}}}),
            "{\n"
            "  \"messages\": [\n"
            "    {\n"
            "      \"role\": \"user\",\n"
            "      \"content\": \"hi\"\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(json_compact(transcript_to_value(Transcript{})), R"({"messages":[]})");
  EXPECT_EQ(role_to_value(Role::system), Json("system"));
}

// An index of 18446744073709551615 is the largest u64, so both readers must take the full range;
// the newline in output checks string escaping both ways.
TEST(ConversationRead, RoundTripThroughValueAndText) {
  ToolEvent e = call("edit_file", Json::parse(R"({"path":"a.txt","n":[1,-2,2.5]})"), 18446744073709551615ULL);
  e.output = "line\nbreak";
  auto from_value = tool_event_from_value(tool_event_to_value(e));
  ASSERT_TRUE(from_value) << from_value.error();
  EXPECT_EQ(*from_value, e);
  auto node = parse_json_node(write_tool_event_json(e));
  ASSERT_TRUE(node) << node.error();
  auto from_text = read_tool_event_json(*node);
  ASSERT_TRUE(from_text) << from_text.error();
  EXPECT_EQ(*from_text, e);
}

// One input run through both readers. When event is set, both must succeed and give that text;
// otherwise value_error is checked only if non-null, and the text reader must fail, with
// text_error checked only if non-null.
struct ReadCase {
  const char* what;
  const char* json;
  // Expected event as compact text, or empty when an error is expected.
  const char* event;
  const char* value_error;  // reading the parsed generic value
  const char* text_error;   // reading the JSON text node (positions)
};

// Columns count from 1: in {"kind":5} the 5 is at column 9, and in {"kind":"a","kind":"b"} the
// second key starts at column 13. For "positional six" the text reader points at column 23, which
// is where the sixth element, 1, sits, while the value reader reports the length.
const ReadCase kReadCases[] = {
    {"nulls and unknown key", R"({"kind":"tool_call","name":null,"input":null,"extra":[1,{"x":2}]})",
     R"({"kind":"tool_call","index":0})", nullptr, nullptr},
    {"input of every kind kept", R"({"input":false,"kind":"k"})", R"({"kind":"k","input":false,"index":0})", nullptr,
     nullptr},
    {"missing kind", R"({"name":"bash"})", nullptr, "missing field `kind`", "missing field `kind` at line 1 column 1"},
    {"duplicate kind", R"({"kind":"a","kind":"b"})", nullptr, nullptr, "duplicate field `kind` at line 1 column 13"},
    {"kind not a string", R"({"kind":5})", nullptr, "invalid type: integer `5`, expected a string",
     "invalid type: integer `5`, expected a string at line 1 column 9"},
    {"name not a string", R"({"kind":"k","name":[]})", nullptr, "invalid type: sequence, expected a string", nullptr},
    {"negative index", R"({"kind":"k","index":-1})", nullptr, "invalid value: integer `-1`, expected usize", nullptr},
    {"fractional index", R"({"kind":"k","index":1.5})", nullptr, "invalid type: floating point `1.5`, expected usize",
     nullptr},
    {"null index", R"({"kind":"k","index":null})", nullptr, "invalid type: null, expected usize", nullptr},
    {"positional kind only", R"(["tool_call"])", R"({"kind":"tool_call","index":0})", nullptr, nullptr},
    {"positional full", R"(["tool_result",null,{"b":1,"a":2},"out",4])",
     R"({"kind":"tool_result","input":{"a":2,"b":1},"output":"out","index":4})", nullptr, nullptr},
    {"positional empty", "[]", nullptr, "invalid length 0, expected struct ToolEvent with 5 elements",
     "invalid length 0, expected struct ToolEvent with 5 elements at line 1 column 1"},
    {"positional six", R"(["k",null,null,null,0,1])", nullptr, "invalid length 6, expected fewer elements in array",
     "trailing characters at line 1 column 23"},
    {"string", R"("tool_call")", nullptr, R"(invalid type: string "tool_call", expected struct ToolEvent)", nullptr},
    {"number", "7", nullptr, "invalid type: integer `7`, expected struct ToolEvent", nullptr},
};

// Lets gtest show a failing case by its description instead of by raw bytes.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.what; }

class ToolEventRead : public testing::TestWithParam<ReadCase> {};

// Both readings are done before the branch, so a parse failure of the case text stops the test
// before any reader result is judged.
TEST_P(ToolEventRead, FromValueAndFromText) {
  const ReadCase& c = GetParam();
  auto value = parse_json_value(c.json);
  ASSERT_TRUE(value) << value.error();
  auto v = tool_event_from_value(*value);
  auto node = parse_json_node(c.json);
  ASSERT_TRUE(node) << node.error();
  auto t = read_tool_event_json(*node);
  if (c.event) {
    ASSERT_TRUE(v) << v.error();
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(write_tool_event_json(*v), c.event);
    EXPECT_EQ(write_tool_event_json(*t), c.event);
    return;
  }
  if (c.value_error) {
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error(), c.value_error);
  }
  // Every case that expects no event must fail in the text flavour, even when its message is not
  // given.
  ASSERT_FALSE(t);
  if (c.text_error) {
    EXPECT_EQ(t.error(), c.text_error);
  }
}

// gtest test names allow only letters, digits and underscores, so e.g. "nulls and unknown key"
// becomes "nulls_and_unknown_key"; the descriptions are distinct, so the names stay unique.
INSTANTIATE_TEST_SUITE_P(Cases, ToolEventRead, testing::ValuesIn(kReadCases),
                         [](const testing::TestParamInfo<ReadCase>& p) {
                           std::string n = p.param.what;
                           for (char& ch : n) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return n;
                         });

TEST(ConversationRead, ListsStopAtFirstBadElement) {
  // A list may mix the positional and object forms of its elements.
  auto ok = tool_event_list_from_value(Json::parse(R"([["a"],{"kind":"b","index":2}])"));
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[1].kind, "b");
  EXPECT_EQ((*ok)[1].index, 2u);

  // The second element {} fails with a missing kind, so the third element's type error is never
  // reported.
  auto bad = tool_event_list_from_value(Json::parse(R"([{"kind":"a"},{},{"kind":1}])"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "missing field `kind`");

  auto node = parse_json_node("[\n{\"kind\":\"a\"},\n {\"kind\":1}]");
  ASSERT_TRUE(node);
  auto text = read_tool_event_list_json(*node);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "invalid type: integer `1`, expected a string at line 3 column 10");

  // Handing an object where a list is expected is refused as a type error before any element is
  // read.
  auto not_list = tool_event_list_from_value(Json::object());
  ASSERT_FALSE(not_list);
  EXPECT_EQ(not_list.error(), "invalid type: map, expected a sequence");
}

// Tool events of the assistant turn are not shown, a newline in content stays inside one entry,
// and no messages give no lines.
TEST(ConversationRender, OneLinePerMessageWithoutEvents) {
  Message user{Role::user, "hi", {}};
  Message assistant{Role::assistant, "hello", {call("bash", "ls", 0)}};
  Message system{Role::system, "two\nlines", {}};
  EXPECT_EQ(render_conversation_lines({user, assistant, system}),
            (std::vector<std::string>{"User: hi", "Assistant: hello", "System: two\nlines"}));
  EXPECT_TRUE(render_conversation_lines({}).empty());
}

}  // namespace
}  // namespace trovant
