// Native records of each engine and the unified events they give, written
// out as the JSON lines a reader sees (before the transcript reader numbers,
// times and stamps them), plus the agent's own session id.
#include "agent_events/translate.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lib/base/json.hpp"
#include "lib/session/log_engines.hpp"

namespace vorsa {
namespace {

// One row of the tables below: a native record, the engine that reads it, and everything the
// translation must give.
struct Case {
  const char* name;
  const EngineReader* engine;
  const char* record;
  // Compared whole and in order, so a missing, extra or misplaced event fails the row. An empty
  // list means the record must give no events.
  std::vector<std::string> events;  // JSON lines
  // Left out of a row, it means that no id may be found. That is not the same as an empty id,
  // which counts as present.
  std::optional<std::string> session_id = std::nullopt;
};

// Comparing the full text of an event also checks which fields are absent: an unset role or tool
// name must not appear at all, while an empty one must.
std::vector<std::string> lines(const Translation& t) {
  std::vector<std::string> out;
  for (const auto& e : t.events) out.push_back(to_json_text(e));
  return out;
}

// The same engine label, "claude-x", is passed for every row. Claude events carry it as given,
// whereas Codex and Grok events carry their reader's own name, so the expected lines of those
// tables say "codex" and "grok".
void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    auto record = json::parse_generic(c.record);
    // A record that does not parse ends the table here, because there is nothing to translate;
    // rows after it are not run. The fatal assertion also requires this helper to return void.
    ASSERT_TRUE(record) << c.name << ": " << record.error().to_string();
    const Translation t = translate(*c.engine, "claude-x", *record);
    // These two checks are not fatal, so one wrong row does not hide the ones after it. The row's
    // name tells which failed.
    EXPECT_EQ(lines(t), c.events) << c.name;
    EXPECT_EQ(t.engine_session_id, c.session_id) << c.name;
  }
}

// Shared by the tables below, which dereference these pointers. A name without a reader would give
// null, so the names must match exactly.
const EngineReader* const claude = engine_reader("claude");
const EngineReader* const codex = engine_reader("codex");
const EngineReader* const grok = engine_reader("grok");

// User content may be a plain string or a list of blocks, where each non-empty text and each tool
// result gives its own event. Structured output becomes compact JSON with sorted keys: z before a
// in the record comes out as a before z. A tool_use_id reaches the metadata as a string, while the
// number 7 is left out. A tool_use block in an assistant message gives nothing; the tool calls in
// this table come from content_block_start. There, an object input is kept as JSON text, but null
// and the string "ls" leave tool_input unset.
TEST(Translate, Claude) {
  // Usage keeps whole counts that fit a signed 64-bit integer: -3 stays, while 1.5 and
  // 9223372036854775808, one above the maximum, are dropped singly without losing the event. An
  // empty usage object still gives an event, but the number 5 does not. For errors, data.message
  // is chosen by being present, so an empty one gives no event even when message has text. An
  // object under "event" is translated in place of its wrapper, yet the session id is read from
  // the outer record alone, so an init inside the wrapper gives none.
  check({
      {"user text",
       claude,
       R"({"type":"user","message":{"content":"hello"}})",
       {R"({"kind":"message","engine":"claude-x","sequence":0,"timestamp":"","role":"user","content":"hello","raw":{},"metadata":{}})"}},
      {"user empty text", claude, R"({"type":"user","message":{"content":""}})", {}},
      {"user blocks: text, empty text, tool result, other",
       claude,
       R"({"type":"user","message":{"content":[{"type":"text","text":"a"},{"type":"text","text":""},
           {"type":"tool_result","tool_use_id":"tu1","content":[{"z":1,"a":"x"}]},{"type":"image"}]}})",
       {R"({"kind":"message","engine":"claude-x","sequence":0,"timestamp":"","role":"user","content":"a","raw":{},"metadata":{}})",
        R"({"kind":"tool_result","engine":"claude-x","sequence":0,"timestamp":"","role":"user","tool_output":"[{\"a\":\"x\",\"z\":1}]","raw":{},"metadata":{"tool_use_id":"tu1"}})"}},
      {"tool result without content gives an empty output",
       claude,
       R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":7,"content":null}]}})",
       {R"({"kind":"tool_result","engine":"claude-x","sequence":0,"timestamp":"","role":"user","tool_output":"","raw":{},"metadata":{}})"}},
      {"assistant text blocks only",
       claude,
       R"({"type":"assistant","message":{"content":[{"type":"text","text":"one"},{"type":"tool_use","name":"Bash"},{"type":"text","text":"two"}]}})",
       {R"({"kind":"message","engine":"claude-x","sequence":0,"timestamp":"","role":"assistant","content":"one","raw":{},"metadata":{}})",
        R"({"kind":"message","engine":"claude-x","sequence":0,"timestamp":"","role":"assistant","content":"two","raw":{},"metadata":{}})"}},
      {"result with usage: fractional count left out",
       claude,
       R"({"type":"result","result":"","usage":{"input_tokens":12,"output_tokens":1.5}})",
       {R"({"kind":"usage","engine":"claude-x","sequence":0,"timestamp":"","usage_delta":{"input_tokens":12},"raw":{},"metadata":{}})"}},
      {"result text, then empty usage",
       claude,
       R"({"type":"result","result":"done","usage":{}})",
       {R"({"kind":"message","engine":"claude-x","sequence":0,"timestamp":"","role":"assistant","content":"done","raw":{},"metadata":{}})",
        R"({"kind":"usage","engine":"claude-x","sequence":0,"timestamp":"","raw":{},"metadata":{}})"}},
      {"usage counts: negative kept, above i64 dropped",
       claude,
       R"({"type":"result","usage":{"input_tokens":-3,"output_tokens":9223372036854775808}})",
       {R"({"kind":"usage","engine":"claude-x","sequence":0,"timestamp":"","usage_delta":{"input_tokens":-3},"raw":{},"metadata":{}})"}},
      {"result without usage object", claude, R"({"type":"result","result":"","usage":5})", {}},
      {"error from data.message",
       claude,
       R"({"type":"error","data":{"message":"boom"},"message":"other"})",
       {R"({"kind":"error","engine":"claude-x","sequence":0,"timestamp":"","error":"boom","raw":{},"metadata":{}})"}},
      {"empty data.message wins over message", claude, R"({"type":"error","data":{"message":""},"message":"x"})", {}},
      {"error from message",
       claude,
       R"({"type":"error","message":"late"})",
       {R"({"kind":"error","engine":"claude-x","sequence":0,"timestamp":"","error":"late","raw":{},"metadata":{}})"}},
      {"error message object", claude, R"({"type":"error","message":{"text":"x"}})", {}},
      {"top-level tool result",
       claude,
       R"({"type":"tool_result","content":{"ok":true}})",
       {R"({"kind":"tool_result","engine":"claude-x","sequence":0,"timestamp":"","role":"user","tool_output":"{\"ok\":true}","raw":{},"metadata":{}})"}},
      {"wrapped text delta",
       claude,
       R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"tok"}}})",
       {R"({"kind":"message","engine":"claude-x","sequence":0,"timestamp":"","role":"assistant","content":"tok","raw":{},"metadata":{}})"}},
      {"non-object event: the wrapper's type decides",
       claude,
       R"({"type":"user","event":"x","message":{"content":"hi"}})",
       {R"({"kind":"message","engine":"claude-x","sequence":0,"timestamp":"","role":"user","content":"hi","raw":{},"metadata":{}})"}},
      {"init inside event gives no id",
       claude,
       R"({"type":"x","event":{"type":"system","subtype":"init","session_id":"in"}})",
       {}},
      {"init on the record gives the id",
       claude,
       R"({"type":"system","subtype":"init","session_id":"s-1"})",
       {},
       "s-1"},
      {"empty id is present", claude, R"({"type":"system","subtype":"init","session_id":""})", {}, ""},
      {"tool use with null input",
       claude,
       R"({"type":"content_block_start","content_block":{"type":"tool_use","name":"Bash","input":null}})",
       {R"({"kind":"tool_call","engine":"claude-x","sequence":0,"timestamp":"","role":"assistant","tool_name":"Bash","raw":{},"metadata":{}})"}},
      {"tool use with string input",
       claude,
       R"({"type":"content_block_start","content_block":{"type":"tool_use","name":"","input":"ls"}})",
       {R"({"kind":"tool_call","engine":"claude-x","sequence":0,"timestamp":"","role":"assistant","tool_name":"","raw":{},"metadata":{}})"}},
      {"tool use with object input",
       claude,
       R"({"type":"content_block_start","content_block":{"type":"tool_use","name":"Bash","input":{"command":"ls","b":[1]}}})",
       {R"({"kind":"tool_call","engine":"claude-x","sequence":0,"timestamp":"","role":"assistant","tool_name":"Bash","tool_input":"{\"b\":[1],\"command\":\"ls\"}","raw":{},"metadata":{}})"}},
      {"not an object", claude, R"([{"type":"user"}])", {}},
  });
}

// Events come from the payload of a response_item; the same message under event_msg gives nothing,
// and so does a developer role. Message parts are trimmed, blank and image parts are dropped, and
// nested lists are searched: "  first  " and the nested text come out with a blank line between
// them. A part whose text is blank falls back to its own content, which is how "deep" is found.
TEST(Translate, Codex) {
  // A missing tool input leaves the field unset, but a null one becomes the text "null", unlike in
  // the Claude reader. A string input is passed on without JSON quotes, and a name that is not a
  // string is left out. Tool output is trimmed, so " done " with its newline gives "done", and
  // output that is blank or missing gives no event. These results carry no role, where Claude's
  // have "user".
  check({
      {"message of another role",
       codex,
       R"({"type":"response_item","payload":{"type":"message","role":"developer","content":"x"}})",
       {}},
      {"user message parts trimmed, filtered and nested",
       codex,
       R"({"type":"response_item","payload":{"type":"message","role":"user","content":[
           {"type":"input_text","text":"  first  "},{"type":"image","text":"no"},"   ",[{"text":"nested"}]]}})",
       {R"({"kind":"message","engine":"codex","sequence":0,"timestamp":"","role":"user","content":"first\n\nnested","raw":{},"metadata":{}})"}},
      {"empty text falls back to content",
       codex,
       R"({"type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":" ","content":["deep"]}]}})",
       {R"({"kind":"message","engine":"codex","sequence":0,"timestamp":"","role":"assistant","content":"deep","raw":{},"metadata":{}})"}},
      {"custom tool call without name or input",
       codex,
       R"({"type":"response_item","payload":{"type":"custom_tool_call"}})",
       {R"({"kind":"tool_call","engine":"codex","sequence":0,"timestamp":"","role":"assistant","raw":{},"metadata":{}})"}},
      {"custom tool call with null input",
       codex,
       R"({"type":"response_item","payload":{"type":"custom_tool_call","name":"apply_patch","input":null}})",
       {R"({"kind":"tool_call","engine":"codex","sequence":0,"timestamp":"","role":"assistant","tool_name":"apply_patch","tool_input":"null","raw":{},"metadata":{}})"}},
      {"custom tool call with string input",
       codex,
       R"({"type":"response_item","payload":{"type":"custom_tool_call","name":7,"input":"*** Begin"}})",
       {R"({"kind":"tool_call","engine":"codex","sequence":0,"timestamp":"","role":"assistant","tool_input":"*** Begin","raw":{},"metadata":{}})"}},
      {"tool output",
       codex,
       R"({"type":"response_item","payload":{"type":"custom_tool_call_output","output":" done \n"}})",
       {R"({"kind":"tool_result","engine":"codex","sequence":0,"timestamp":"","tool_output":"done","raw":{},"metadata":{}})"}},
      {"white-space tool output",
       codex,
       R"({"type":"response_item","payload":{"type":"custom_tool_call_output","output":" \t"}})",
       {}},
      {"missing tool output", codex, R"({"type":"response_item","payload":{"type":"custom_tool_call_output"}})", {}},
      {"other record type",
       codex,
       R"({"type":"event_msg","payload":{"type":"message","role":"user","content":"x"}})",
       {}},
      {"session meta gives the id only",
       codex,
       R"({"type":"session_meta","payload":{"id":"cx-9","cwd":"/ws"}})",
       {},
       "cx-9"},
  });
}

// The kind of update decides the event. A call without a title is named "tool", but an empty title
// is kept as it is. For a tool_call_update the status matters first: one in progress gives
// nothing, and a completed one, in whatever case it is written here, gives a result even when
// there is no output. Without a status, the output itself decides: an object gives a result and
// null does not.
TEST(Translate, Grok) {
  // Non-empty content texts are joined by a single newline and win over rawOutput, so "no" never
  // shows. Message chunks are not trimmed: " hi " keeps its spaces, since a chunk may be a piece
  // of a longer text and trimming would run words together. Chunk content can be an object with a
  // text or a plain string. The session id sits beside the update, not in it, so it is found even
  // for a "plan" update that gives no events.
  check({
      {"tool call without title, null input",
       grok,
       R"({"params":{"update":{"sessionUpdate":"tool_call","rawInput":null,"toolCallId":"t1"}}})",
       {R"({"kind":"tool_call","engine":"grok","sequence":0,"timestamp":"","role":"assistant","tool_name":"tool","tool_input":"null","raw":{},"metadata":{"tool_call_id":"t1"}})"}},
      {"tool call with object input",
       grok,
       R"({"params":{"update":{"sessionUpdate":"tool_call","title":"","rawInput":{"b":2,"a":1}}}})",
       {R"({"kind":"tool_call","engine":"grok","sequence":0,"timestamp":"","role":"assistant","tool_name":"","tool_input":"{\"a\":1,\"b\":2}","raw":{},"metadata":{}})"}},
      {"update still running",
       grok,
       R"({"params":{"update":{"sessionUpdate":"tool_call_update","status":"in_progress","rawOutput":"x"}}})",
       {}},
      {"completed in capitals, nothing to show",
       grok,
       R"({"params":{"update":{"sessionUpdate":"tool_call_update","status":"COMPLETED","toolCallId":"t2"}}})",
       {R"({"kind":"tool_result","engine":"grok","sequence":0,"timestamp":"","tool_output":"","raw":{},"metadata":{"tool_call_id":"t2"}})"}},
      {"no status, object output",
       grok,
       R"({"params":{"update":{"sessionUpdate":"tool_call_update","rawOutput":{"y":1,"x":[]}}}})",
       {R"({"kind":"tool_result","engine":"grok","sequence":0,"timestamp":"","tool_output":"{\"x\":[],\"y\":1}","raw":{},"metadata":{}})"}},
      {"no status, null output",
       grok,
       R"({"params":{"update":{"sessionUpdate":"tool_call_update","rawOutput":null}}})",
       {}},
      {"content texts joined, raw output not consulted",
       grok,
       R"({"params":{"update":{"sessionUpdate":"tool_call_update","status":"completed","rawOutput":"no",
           "content":[{"text":"one"},{"content":{"text":"two"}},{"text":""}]}}})",
       {R"({"kind":"tool_result","engine":"grok","sequence":0,"timestamp":"","tool_output":"one\ntwo","raw":{},"metadata":{}})"}},
      {"agent chunk",
       grok,
       R"({"params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"text":" hi "}}}})",
       {R"({"kind":"message","engine":"grok","sequence":0,"timestamp":"","role":"assistant","content":" hi ","raw":{},"metadata":{}})"}},
      {"empty chunk", grok, R"({"params":{"update":{"sessionUpdate":"agent_message_chunk","content":""}}})", {}},
      {"empty chunk text",
       grok,
       R"({"params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"text":""}}}})",
       {}},
      {"unknown update with session id",
       grok,
       R"({"params":{"sessionId":"g-1","update":{"sessionUpdate":"plan"}}})",
       {},
       "g-1"},
      {"user chunk with session id",
       grok,
       R"({"params":{"sessionId":"g-2","update":{"sessionUpdate":"user_message_chunk","content":"q"}}})",
       {R"({"kind":"message","engine":"grok","sequence":0,"timestamp":"","role":"user","content":"q","raw":{},"metadata":{}})"},
       "g-2"},
  });
}

TEST(Translate, StampSessionAddsIdentity) {
  SessionRecord s;
  s.id = *Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
  // The byte 0xff cannot occur in UTF-8, so the path cannot go into JSON unchanged.
  s.workspace = "/w\xff";
  s.tag = "default";
  UnifiedEvent e;
  // Already present, to show that the session's value replaces the one an event brings.
  e.metadata["tag"] = "old";
  stamp_session(e, s);
  // The bad byte comes out as U+FFFD, the replacement character. Its three bytes stand in an
  // ordinary literal because raw strings do not process escapes. No profile is set yet, so the key
  // must be absent rather than empty.
  EXPECT_EQ(json::to_compact(e.metadata),
            R"({"session_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","tag":"default","workspace":"/w)"
            "\xef\xbf\xbd"
            R"("})");
  // Stamping the same event again is allowed, and adds the profile now that the session has one.
  s.profile = "work";
  stamp_session(e, s);
  EXPECT_EQ(e.metadata["profile"], "work");
}

TEST(Translate, EngineReaderIsAnExactName) {
  // The reader's own name must equal the name asked for, so a lookup that returned some other
  // engine's reader would fail here.
  for (const char* name : {"claude", "codex", "grok"}) {
    const EngineReader* reader = engine_reader(name);
    ASSERT_NE(reader, nullptr) << name;
    EXPECT_EQ(reader->name, name);
  }
  // An unknown name gives null instead of a default reader, and the comparison is case-sensitive,
  // so callers must test the result before using it.
  EXPECT_EQ(engine_reader("Claude"), nullptr);
  EXPECT_EQ(engine_reader("shell"), nullptr);
}

// Every engine whose logs have a place has a reader, and no reader lacks
// the place of its logs.
TEST(Translate, EachLogEngineHasOneReader) {
  // The two loops check opposite directions: the first finds an engine without a reader, the
  // second a reader without a log place.
  for (const LogEngine& engine : log_engines()) EXPECT_NE(engine_reader(engine.name), nullptr) << engine.name;
  for (const EngineReader& reader : engine_readers()) EXPECT_NE(log_engine(reader.name), nullptr) << reader.name;
  // Neither loop would notice a duplicate. With "claude" listed twice among the readers both would
  // still pass, and only the differing sizes would show it.
  EXPECT_EQ(engine_readers().size(), log_engines().size());
}

}  // namespace
}  // namespace vorsa
