// The assistant turn's pure parts: request records and bounds, canonical JSON, the tool grammar's
// description, the stream reporter's throttle, the reasoning filter, the tool-call reader and the
// assistant template's renderings.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "language/chat/chat_records.hpp"
#include "language/chat/chat_stream.hpp"
#include "language/chat/chat_tool_grammar.hpp"
#include "protocol/assistant_chat_template.hpp"

namespace speech::language::chat {
namespace {

using nlohmann::json;
using Code = frames::LanguageModelFailure;
using Stage = talvorin::protocol::ChatProgressStage;

Code code_of(const frames::Failure& f) { return static_cast<Code>(f.code); }

json good_payload() {
  return {{"messages", json::array({{{"role", "user"}, {"content", "Hello"}}})},
          {"tools", json::array()},
          {"requireToolCall", false},
          {"finalAnswerOnly", false},
          {"sourcePermissions", {{"quoteIds", json::array()}, {"proseIds", json::array()}}},
          {"staticSystem", nullptr}};
}
json good_header() {
  return {{"cacheKey", "conv-1"},
          {"maxTokens", 1536},
          {"thinkingBudget", 64},
          {"useCache", true},
          {"precision", "checkpoint"}};
}
json lookup_tool(const std::string& name) {
  return {{"type", "function"},
          {"function",
           {{"name", name},
            {"parameters",
             {{"type", "object"},
              {"properties", {{"query", {{"type", "string"}, {"maxLength", 80}, {"minLength", 1}}}}},
              {"required", json::array({"query"})},
              {"additionalProperties", false}}}}}};
}
json answer_tool() {
  const json quote = {{"type", "object"},
                      {"properties",
                       {{"kind", {{"type", "string"}, {"enum", json::array({"quote"})}}},
                        {"source_id", {{"type", "string"}, {"pattern", "^S[0-9]+$"}}}}},
                      {"required", json::array({"kind", "source_id"})},
                      {"additionalProperties", false}};
  const json acknowledged = {{"type", "object"},
                             {"properties", {{"kind", {{"type", "string"}, {"enum", json::array({"acknowledged"})}}}}},
                             {"required", json::array({"kind"})},
                             {"additionalProperties", false}};
  return {{"type", "function"},
          {"function",
           {{"name", "submit_grounded_answer"}, {"parameters", {{"oneOf", json::array({quote, acknowledged})}}}}}};
}

TEST(ChatRecords, BoundsAreCheckedInOrder) {
  struct Case {
    const char* name;
    json header_change;
    json payload_change;
    bool accepted;
  };
  json many = json::array();
  for (int i = 0; i < 257; ++i) many.push_back({{"role", "user"}, {"content", "x"}});
  json exactly = many;
  exactly.erase(exactly.begin());
  json five = json::array(), four = json::array();
  for (int i = 0; i < 5; ++i) five.push_back(lookup_tool("t" + std::to_string(i)));
  for (int i = 0; i < 4; ++i) four.push_back(lookup_tool("t" + std::to_string(i)));
  const Case cases[] = {
      {"a key of 128 letters", {{"cacheKey", std::string(128, 'a')}}, {}, true},
      {"a key of 129 letters", {{"cacheKey", std::string(129, 'a')}}, {}, false},
      {"an empty key", {{"cacheKey", ""}}, {}, false},
      {"a key with a blank", {{"cacheKey", "a b"}}, {}, false},
      {"a key with a dot", {{"cacheKey", "a.b"}}, {}, false},
      {"a key with a non-ASCII letter", {{"cacheKey", "caf\xC3\xA9"}}, {}, false},
      {"no tokens", {{"maxTokens", 0}}, {}, false},
      {"1,537 tokens", {{"maxTokens", 1537}}, {}, false},
      {"thinking budget 0", {{"thinkingBudget", 0}}, {}, true},
      {"thinking budget -1", {{"thinkingBudget", -1}}, {}, false},
      {"thinking budget 65", {{"thinkingBudget", 65}}, {}, false},
      {"kv bits 8", {{"kvBits", 8}}, {}, true},
      {"kv bits null", {{"kvBits", nullptr}}, {}, true},
      {"kv bits 4", {{"kvBits", 4}}, {}, false},
      {"no messages", {}, {{"messages", json::array()}}, false},
      {"256 messages", {}, {{"messages", exactly}}, true},
      {"257 messages", {}, {{"messages", many}}, false},
      {"4 tools", {}, {{"tools", four}}, true},
      {"5 tools", {}, {{"tools", five}}, false},
      {"a call required without tools", {}, {{"requireToolCall", true}}, false},
      {"a message of 100,000 characters",
       {},
       {{"messages", json::array({{{"role", "user"}, {"content", std::string(100000, 'x')}}})}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json header = good_header();
    if (c.header_change.is_object()) header.update(c.header_change);
    json payload = good_payload();
    if (c.payload_change.is_object()) payload.update(c.payload_change);
    auto p = read_parameters(header);
    auto body = read_payload(payload.dump());
    ASSERT_TRUE(body);
    // A negative count is refused as the header is read, a count beyond its bound by the bounds.
    auto checked = p ? check_bounds(*p, *body) : frames::Status(p.error());
    EXPECT_EQ(static_cast<bool>(checked), c.accepted);
    if (!checked) {
      EXPECT_EQ(code_of(checked.error()), Code::InvalidRequest);
    }
  }
}

TEST(ChatRecords, DecodingNeedsEveryRequiredKeyAndKeepsEmptyCallLists) {
  for (const char* key : {"sourcePermissions", "requireToolCall", "finalAnswerOnly", "messages", "tools"}) {
    SCOPED_TRACE(key);
    json payload = good_payload();
    payload.erase(key);
    EXPECT_FALSE(read_payload(payload.dump()));
  }
  json payload = good_payload();
  payload["messages"] =
      json::array({{{"role", "assistant"}, {"content", ""}, {"name", "extra"}, {"tool_calls", json::array()}},
                   {{"role", "assistant"}, {"content", ""}}});
  auto decoded = read_payload(payload.dump());
  ASSERT_TRUE(decoded);
  ASSERT_TRUE(decoded->messages[0].tool_calls.has_value());
  EXPECT_TRUE(decoded->messages[0].tool_calls->empty());
  EXPECT_NE(decoded->messages[0], decoded->messages[1]);
}

TEST(ChatRecords, CanonicalJsonSortsAndBoundsItsText) {
  auto text = canonical_json(json::parse(R"({"b": 1, "a": "x/y", "c": {"z": [1, {"y": 2, "x": 1}], "e": {}}})"), 100);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"a":"x/y","b":1,"c":{"e":{},"z":[1,{"x":1,"y":2}]}})");
  EXPECT_EQ(*canonical_json(json::parse(R"({"b": 1, "a": "x/y"})"), 17), R"({"a":"x/y","b":1})");
  auto over = canonical_json(json::parse(R"({"b": 1, "a": "x/y"})"), 16);
  ASSERT_FALSE(over);
  EXPECT_EQ(code_of(over.error()), Code::OutputLimit);

  // Arguments of exactly the limit pass into the history; one byte more does not.
  const std::string filler(kArgumentsLimitBytes - std::string(R"({"a":""})").size(), 'x');
  for (const auto& [extra, accepted] : {std::pair{"", true}, std::pair{"x", false}}) {
    MessageWire m{
        "assistant", "", std::vector<ToolCallWire>{{"c1", "tool", "f", json{{"a", filler + extra}}.dump()}}, {}};
    auto history = history_messages({m});
    EXPECT_EQ(static_cast<bool>(history), accepted);
    if (history) {
      EXPECT_EQ((*history)[0]["tool_calls"][0]["type"], "function");
      EXPECT_EQ((*history)[0]["tool_calls"][0]["function"]["arguments_json"].get<std::string>().size(),
                kArgumentsLimitBytes);
    }
  }
  for (const char* arguments : {"[]", "3", "{nope"}) {
    MessageWire m{"assistant", "", std::vector<ToolCallWire>{{"c1", "function", "f", arguments}}, {}};
    EXPECT_FALSE(history_messages({m})) << arguments;
  }
}

TEST(ChatToolGrammar, SourcePermissionsFollowTheirRules) {
  struct Case {
    const char* name;
    std::vector<std::string> quotes, prose;
    bool valid;
  };
  std::vector<std::string> too_many;
  for (int i = 1; i <= 2049; ++i) too_many.push_back("S" + std::to_string(i));
  const Case cases[] = {
      {"S1 and S9999999", {"S1", "S9999999"}, {"S1"}, true},
      {"a leading zero", {"S1", "S01"}, {}, false},
      {"a duplicate", {"S1", "S1"}, {}, false},
      {"prose not quoted", {"S1"}, {"S2"}, false},
      {"2,049 ids", too_many, {}, false},
      {"nine characters", {"S12345678"}, {}, false},
      {"no S", {"T1"}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(static_cast<bool>(validate_permissions({c.quotes, c.prose})), c.valid);
  }
}

TEST(ChatToolGrammar, TheDescriptionFollowsTheSwitchesAndTheAllowedSources) {
  const std::vector<json> tools{lookup_tool("search_notes"), lookup_tool("read_note"), answer_tool()};
  // Free text with triggered tags; maxLength gone at every depth, minLength kept.
  auto free = tool_structure(tools, {{"S2", "S1"}, {"S1"}}, false, false);
  ASSERT_TRUE(free);
  EXPECT_EQ(free->find("maxLength"), std::string::npos);
  EXPECT_NE(free->find("minLength"), std::string::npos);
  const json d = json::parse(*free);
  EXPECT_EQ(d["format"]["type"], "triggered_tags");
  // With quote ids the acknowledged answer goes; the quote answer's source is limited to them.
  ASSERT_EQ(d["format"]["tags"].size(), 3u);
  EXPECT_EQ(d["format"]["tags"][2]["content"]["json_schema"]["properties"]["source_id"]["enum"],
            json::array({"S1", "S2"}));
  EXPECT_EQ(d["format"]["tags"][0]["begin"], "<tool_call>\n{\"name\": \"search_notes\", \"arguments\": ");

  // Without quote ids the quote answer goes and the acknowledged one stays.
  const json none = json::parse(*tool_structure(tools, {}, false, false));
  ASSERT_EQ(none["format"]["tags"].size(), 3u);
  EXPECT_EQ(none["format"]["tags"][2]["content"]["json_schema"]["properties"]["kind"]["enum"],
            json::array({"acknowledged"}));

  // A required call: the answers and one to four lookups.
  const json required = json::parse(*tool_structure(tools, {{"S1"}, {}}, false, true));
  EXPECT_EQ(required["format"]["type"], "or");
  ASSERT_EQ(required["format"]["elements"].size(), 1u + 4u);
  EXPECT_EQ(required["format"]["elements"][4]["elements"].size(), 7u);

  // Final answer only: the lookups are left out.
  const json final_only = json::parse(*tool_structure(tools, {{"S1"}, {}}, true, true));
  EXPECT_EQ(final_only["format"]["elements"].size(), 1u);

  struct Refused {
    const char* name;
    std::vector<json> tools;
    SourcePermissions permissions;
    bool final_only, require;
  };
  json unnamed = lookup_tool("x");
  unnamed["function"].erase("name");
  json answers_only = answer_tool();
  answers_only["function"]["parameters"]["oneOf"].erase(1);  // only the quote answer
  const Refused refused[] = {
      {"final answer only without a required call", tools, {{"S1"}, {}}, true, false},
      {"a tool without a name", {unnamed}, {}, false, false},
      {"a name twice", {lookup_tool("a"), lookup_tool("a")}, {}, false, false},
      {"an empty tool", {json::object()}, {}, false, false},
      {"every answer dropped and no lookups", {answers_only}, {}, false, false},
      {"bad permissions", tools, {{"S01"}, {}}, false, false},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name);
    auto s = tool_structure(r.tools, r.permissions, r.final_only, r.require);
    ASSERT_FALSE(s);
    EXPECT_EQ(code_of(s.error()), Code::InvalidRequest);
  }
}

TEST(ChatToolGrammar, EveryDescriptionBecomesOneGrammar) {
  const std::vector<json> tools{lookup_tool("search/notes"), answer_tool()};
  for (const bool require : {false, true}) {
    auto structure = tool_structure(tools, {{"S1"}, {"S1"}}, false, require);
    ASSERT_TRUE(structure);
    auto grammar = grammar_of(*structure);
    ASSERT_TRUE(grammar);
    EXPECT_EQ(grammar->lazy, !require);
    EXPECT_TRUE(grammar->gbnf.starts_with("root ::= "));
    // The opening of a call is a literal of the grammar, the "/" of the name escaped as written.
    EXPECT_NE(grammar->gbnf.find(R"("<tool_call>\n{\"name\": \"search\\/notes\", \"arguments\": ")"), std::string::npos)
        << grammar->gbnf;
  }
}

struct FakeClock {
  std::chrono::steady_clock::time_point t{};
  void advance(int ms) { t += std::chrono::milliseconds(ms); }
};

struct Recorder {
  FakeClock clock;
  std::vector<StreamFrame> sent;
  bool fail = false;
  StreamReporter reporter{[this] { return clock.t; },
                          [this](const StreamFrame& f) -> frames::Status {
                            if (fail) return frames::Failure::worker("closed");
                            sent.push_back(f);
                            return frames::ok();
                          }};
};

TEST(ChatStream, TheReporterThrottlesAllFramesTogether) {
  Recorder r;
  ASSERT_TRUE(r.reporter.text("Hel", false));
  r.clock.advance(100);
  ASSERT_TRUE(r.reporter.text("Hello", false));
  EXPECT_EQ(r.sent.size(), 1u);
  r.clock.advance(1);
  ASSERT_TRUE(r.reporter.text("Hello", true));
  EXPECT_EQ(r.sent.size(), 2u);
  ASSERT_TRUE(r.reporter.text("Hello", true));  // the same text again
  ASSERT_TRUE(r.reporter.text("", true));
  EXPECT_EQ(r.sent.size(), 2u);

  Recorder p;
  p.reporter.progress(Stage::Prefill, 100, 1000);
  p.clock.advance(300);
  p.reporter.progress(Stage::Prefill, 100, 1000);
  p.clock.advance(-200);
  EXPECT_EQ(p.sent.size(), 1u);
  p.reporter.progress(Stage::Prefill, 200, 1000);  // 100 ms after the first
  EXPECT_EQ(p.sent.size(), 1u);
  p.clock.advance(200);
  p.reporter.progress(Stage::Prefill, 200, 1000);  // 300 ms after the first
  EXPECT_EQ(p.sent.size(), 2u);
  p.clock.advance(1);
  ASSERT_TRUE(p.reporter.text("A", false));  // the first answer text is never held back
  EXPECT_EQ(p.sent.size(), 3u);
  p.reporter.progress(Stage::Generating, 0, 0);
  p.reporter.progress(Stage::Generating, 0, 0);
  EXPECT_EQ(p.sent.size(), 4u);

  Recorder t;
  ASSERT_TRUE(t.reporter.prefix(std::string(kToolTextLimitBytes, 'x')));
  auto over = t.reporter.prefix(std::string(kToolTextLimitBytes + 1, 'x'));
  ASSERT_FALSE(over);
  EXPECT_EQ(code_of(over.error()), Code::OutputLimit);
}

TEST(ChatStream, AFailedProgressFrameFailsEveryLaterText) {
  Recorder r;
  r.fail = true;
  r.reporter.progress(Stage::Loading, 0, 0);
  r.fail = false;
  r.reporter.progress(Stage::Prefill, 1, 2);
  EXPECT_FALSE(r.reporter.text("x", true));
  EXPECT_FALSE(r.reporter.prefix("x"));
  EXPECT_TRUE(r.sent.empty());
  EXPECT_TRUE(r.reporter.failure().has_value());
}

TEST(ChatStream, ReasoningStaysOutOfTheAnswer) {
  ResponseFilter filter("<|im_start|>assistant\n<think>\n\n</think>\n\n");
  EXPECT_FALSE(filter.splitter.inside());
  for (const char* piece : {"Hi <th", "ink>secret", " plan</th", "ink> there"})
    ASSERT_TRUE(filter.accept(filter.splitter.feed(piece)));
  ASSERT_TRUE(filter.accept(filter.splitter.finish()));
  EXPECT_EQ(filter.text(), "Hi  there");

  ResponseFilter open("<|im_start|>assistant\n<think>\n");
  EXPECT_TRUE(open.splitter.inside());

  ResponseFilter closing("</think>\n\n");
  auto rejected = closing.accept(closing.splitter.feed("answer </think> more"));
  ASSERT_FALSE(rejected);
  EXPECT_EQ(code_of(rejected.error()), Code::GenerationFailed);
  EXPECT_EQ(closing.text(), "");

  ResponseFilter limit("");
  ASSERT_TRUE(limit.accept({{std::string(kAnswerLimitBytes, 'a'), false}}));
  auto over = limit.accept({{"b", false}});
  ASSERT_FALSE(over);
  EXPECT_EQ(code_of(over.error()), Code::OutputLimit);
  EXPECT_EQ(limit.text().size(), kAnswerLimitBytes);
}

TEST(ChatStream, ToolCallsAreTakenOutOfTheText) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string text;
    std::vector<std::string> calls;  // names, or "!" + the reason of a rejection
  };
  const Case cases[] = {
      {"a call in pieces",
       {"Let me look.<tool", "_call>\n{\"name\": \"search\", \"argu", "ments\": {\"q\":\"x\"}}\n</tool_", "call>"},
       "Let me look.",
       {"search"}},
      {"two calls a line apart",
       {"<tool_call>\n{\"name\": \"search\", \"arguments\": {}}\n</tool_call>\n<tool_call>\n{\"name\": \"read\", "
        "\"arguments\": {\"id\":1}}\n</tool_call>"},
       "",
       {"search", "read"}},
      {"an undeclared tool",
       {"<tool_call>{\"name\": \"other\", \"arguments\": {}}</tool_call>"},
       "",
       {"!undeclared_tool"}},
      {"broken JSON", {"<tool_call>{\"name\": </tool_call>"}, "", {"!malformed_syntax"}},
      {"no name", {"<tool_call>{\"arguments\": {}}</tool_call>"}, "", {"!missing_tool_name"}},
      {"arguments not an object",
       {"<tool_call>{\"name\": \"search\", \"arguments\": 3}</tool_call>"},
       "",
       {"!invalid_arguments"}},
      {"an unfinished call", {"ok <tool_call>{\"name\": \"search\""}, "ok ", {"!incomplete_output"}},
      {"a lone angle bracket", {"a <", "b"}, "a <b", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolCallReader reader({"search", "read"});
    std::string text;
    std::vector<std::string> calls;
    auto take = [&](const std::vector<ToolCallEvent>& events) {
      for (const auto& e : events) {
        if (e.kind == ToolCallEvent::Kind::Text) text += e.text;
        if (e.kind == ToolCallEvent::Kind::Call) calls.push_back(e.name);
        if (e.kind == ToolCallEvent::Kind::Rejected) calls.push_back("!" + e.text);
        if (e.kind == ToolCallEvent::Kind::Progress) {
          EXPECT_TRUE(e.text.starts_with("<tool_call>"));
        }
      }
    };
    for (const auto& piece : c.pieces) take(reader.feed(piece));
    take(reader.finish());
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(calls, c.calls);
  }
  const std::string id = random_call_id();
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id, [&] {
    std::string upper = id;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return upper;
  }());
  EXPECT_NE(id, random_call_id());
}

// The assistant template's output, byte for byte.
class AssistantTemplate : public ::testing::Test {
 protected:
  std::string render(const std::string& messages, std::vector<std::string> schemas = {}, bool thinking = false) {
    return talvorin::protocol::render_assistant_chat(template_, common_json::parse(messages), schemas, thinking);
  }
  talvorin::protocol::AssistantChatTemplate template_ = talvorin::protocol::AssistantChatTemplate::parse();
};

const char* const kToolsIntro = "<|im_start|>system\n# Tools\n\nYou have access to the following functions:\n\n<tools>";
const char* const kToolsRules =
    "\n</tools>\n\nFor each necessary lookup emit a declared function in this format:\n<tool_call>\n{\"name\": "
    "\"declared_tool_name\", \"arguments\": {\"argument_name\":\"value\"}}\n</tool_call>\nUse only declared names and "
    "schema arguments. When the supplied evidence answers the question, answer directly without further lookups.";

TEST_F(AssistantTemplate, RendersTheGoldenConversations) {
  struct Case {
    const char* name;
    std::string messages;
    std::vector<std::string> schemas;
    std::string expected;
  };
  const std::string tail = "<|im_start|>assistant\n<think>\n\n</think>\n\n";
  const Case cases[] = {
      {"system and user, no tools",
       R"([{"role":"system","content":"  Be brief.\n"},{"role":"user","content":" Hi "}])",
       {},
       "<|im_start|>system\nBe brief.<|im_end|>\n<|im_start|>user\nHi<|im_end|>\n" + tail},
      {"tools with a system text",
       R"([{"role":"system","content":"Be brief."},{"role":"user","content":"Q"}])",
       {R"({"a":1})", R"({"b":2})"},
       std::string(kToolsIntro) + "\n{\"a\":1}\n{\"b\":2}" + kToolsRules +
           "\n\nBe brief.<|im_end|>\n<|im_start|>user\nQ<|im_end|>\n" + tail},
      {"tools with a blank system text",
       R"([{"role":"system","content":"  "},{"role":"user","content":"Q"}])",
       {R"({"a":1})"},
       std::string(kToolsIntro) + "\n{\"a\":1}" + kToolsRules + "<|im_end|>\n<|im_start|>user\nQ<|im_end|>\n" + tail},
      {"a call, two results sharing one turn, and the next question",
       R"([{"role":"user","content":"Q"},
           {"role":"assistant","content":"Looking.","tool_calls":[
              {"id":"1","type":"function","function":{"name":"find","arguments_json":"{\"q\":\"a\"}"}},
              {"id":"2","type":"function","function":{"name":"read","arguments_json":"{}"}}]},
           {"role":"tool","content":" r1 ","tool_call_id":"1"},
           {"role":"tool","content":"r2","tool_call_id":"2"},
           {"role":"user","content":"More?"}])",
       {},
       "<|im_start|>user\nQ<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\nLooking.<tool_call>\n{\"name\": "
       "\"find\", \"arguments\": {\"q\":\"a\"}}\n</tool_call>\n<tool_call>\n{\"name\": \"read\", \"arguments\": "
       "{}}\n</tool_call><|im_end|>\n<|im_start|>user\n<tool_response>\nr1\n</tool_response>\n<tool_response>\nr2\n</"
       "tool_response><|im_end|>\n<|im_start|>user\nMore?<|im_end|>\n" +
           tail},
      {"reasoning of an earlier answer is dropped",
       R"([{"role":"user","content":"Q"},{"role":"assistant","content":"<think>x</think>\n\nA"},{"role":"user","content":"R"}])",
       {},
       "<|im_start|>user\nQ<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\nA<|im_end|>\n<|im_start|>user\nR<|"
       "im_end|>\n" +
           tail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render(c.messages, c.schemas), c.expected);
  }
  EXPECT_TRUE(render(R"([{"role":"user","content":"Q"}])", {}, true).ends_with("<|im_start|>assistant\n<think>\n"));
}

TEST_F(AssistantTemplate, AConversationRendersAsAPrefixOfItsContinuation) {
  const std::string first = render(R"([{"role":"system","content":"S"},{"role":"user","content":"Q"}])");
  const std::string second = render(
      R"([{"role":"system","content":"S"},{"role":"user","content":"Q"},{"role":"assistant","content":"A"},{"role":"user","content":"R"}])");
  EXPECT_TRUE(second.starts_with(first));
}

TEST_F(AssistantTemplate, RaisesItsErrors) {
  struct Case {
    const char* name;
    std::string messages;
    std::vector<std::string> schemas;
    std::string error;
  };
  const Case cases[] = {
      {"no messages", "[]", {}, "No messages provided."},
      {"only tool results",
       R"([{"role":"user","content":"<tool_response>x</tool_response>"}])",
       {},
       "No user query found in messages."},
      {"a late system message",
       R"([{"role":"user","content":"Q"},{"role":"system","content":"S"}])",
       {},
       "System message must be at the beginning."},
      {"an unknown role",
       R"([{"role":"user","content":"Q"},{"role":"developer","content":"S"}])",
       {},
       "Unexpected message role."},
      {"a call without canonical arguments",
       R"([{"role":"user","content":"Q"},{"role":"assistant","content":"","tool_calls":[{"function":{"name":"f","arguments":{}}}]}])",
       {},
       "Canonical tool arguments required."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      render(c.messages, c.schemas);
      ADD_FAILURE() << "rendered";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
  // Two tools with one schema text.
  auto input = common_json::object();
  try {
    jinja::context ctx(template_.source);
    auto tools = common_json::array();
    tools.push_back(common_json::object());
    tools.push_back(common_json::object());
    auto schemas = common_json::array();
    schemas.push_back("{}");
    input["messages"] = common_json::parse(R"([{"role":"user","content":"Q"}])");
    input["tools"] = tools;
    input["talvorin_tool_schemas_json"] = schemas;
    jinja::global_from_json(ctx, input, false);
    jinja::runtime runtime(ctx);
    (void)runtime.execute(template_.program);
    ADD_FAILURE() << "rendered";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("Canonical tool schemas required."), std::string::npos) << e.what();
  }
}

TEST(ChatRejection, TheReplysWordIsTheLogsName) {
  const std::pair<Rejection, std::string_view> cases[] = {
      {Rejection::UnexpectedReasoningEnd, "unexpected_reasoning_end"},
      {Rejection::UnfinishedReasoning, "unfinished_reasoning"},
      {Rejection::MissingToolBoundary, "missing_tool_boundary"},
  };
  for (const auto& [rejection, word] : cases) {
    EXPECT_EQ(rejection_word(rejection), word);
    EXPECT_EQ(log_name(rejection).view(), word);
  }
}

}  // namespace
}  // namespace speech::language::chat
