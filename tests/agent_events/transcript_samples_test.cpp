// A short conversation of each engine, as the agent writes it, and the
// transcript it gives: byte for byte in JSON, line for line in human form.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>

#include "agent_events/transcript.hpp"
#include "support/sandbox.hpp"

namespace vorsa {
namespace {

// The tail shared by expected events. It closes both the metadata and the event itself, so the
// text put before it must end in a comma. Its values repeat what transcript_lines sets on the
// session; the two have to change together.
const std::string kMeta =
    R"("metadata":{"session_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","tag":"default","workspace":"/ws"}})";

// Like kMeta with one more key, placed between tag and workspace because the metadata's keys come
// out sorted. That holds for tool_use_id and tool_call_id, the two keys passed here; another key
// might belong elsewhere.
std::string meta_with(std::string_view key, std::string_view value) {
  return cat(R"("metadata":{"session_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","tag":"default",")", key, R"(":")",
             value, R"(","workspace":"/ws"}})");
}

struct Sample {
  std::string engine;
  std::string log;
  std::vector<std::string> json;
  // One entry for each printed line, not for each event: text with line breaks takes several.
  std::vector<std::string> human;
};

// Seven records give seven events, but not one for one: the init record gives none and the result
// record gives two, a message and a usage. sequence counts events, so it starts at 0 with the
// user's prompt, the second record.
const Sample& claude_sample() {
  // The raw record repeated by events 4 and 5, which both come from the result record. raw holds
  // the record with its keys sorted, whatever their order in the log.
  static const std::string r6 =
      R"("raw":{"result":"Two files.","timestamp":"2025-01-01T00:00:05Z","type":"result","usage":{"input_tokens":12,"output_tokens":8}},)";
  // The tool's input is an object in the log but a string of JSON in the event. In human form the
  // two-line output of the tool spreads over two entries, the second without a label, so seven
  // events make eight lines.
  static const Sample s{
      "claude",
      R"({"type":"system","subtype":"init","session_id":"c-1","timestamp":"2025-01-01T00:00:00Z"}
{"type":"user","message":{"role":"user","content":"list files"},"timestamp":"2025-01-01T00:00:01Z"}
{"type":"content_block_start","content_block":{"type":"tool_use","name":"Bash","input":{"command":"ls"}},"timestamp":"2025-01-01T00:00:02Z"}
{"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"tu1","content":"a.txt\nb.txt"}]},"timestamp":"2025-01-01T00:00:03Z"}
{"type":"assistant","message":{"content":[{"type":"text","text":"Two files."}]},"timestamp":"2025-01-01T00:00:04Z"}
{"type":"result","result":"Two files.","usage":{"input_tokens":12,"output_tokens":8},"timestamp":"2025-01-01T00:00:05Z"}
{"type":"error","message":"overloaded","timestamp":"2025-01-01T00:00:06Z"}
)",
      {
          R"({"kind":"message","engine":"claude","sequence":0,"timestamp":"2025-01-01T00:00:01Z","role":"user","content":"list files","raw":{"message":{"content":"list files","role":"user"},"timestamp":"2025-01-01T00:00:01Z","type":"user"},)" +
              kMeta,
          R"({"kind":"tool_call","engine":"claude","sequence":1,"timestamp":"2025-01-01T00:00:02Z","role":"assistant","tool_name":"Bash","tool_input":"{\"command\":\"ls\"}","raw":{"content_block":{"input":{"command":"ls"},"name":"Bash","type":"tool_use"},"timestamp":"2025-01-01T00:00:02Z","type":"content_block_start"},)" +
              kMeta,
          R"({"kind":"tool_result","engine":"claude","sequence":2,"timestamp":"2025-01-01T00:00:03Z","role":"user","tool_output":"a.txt\nb.txt","raw":{"message":{"content":[{"content":"a.txt\nb.txt","tool_use_id":"tu1","type":"tool_result"}]},"timestamp":"2025-01-01T00:00:03Z","type":"user"},)" +
              meta_with("tool_use_id", "tu1"),
          R"({"kind":"message","engine":"claude","sequence":3,"timestamp":"2025-01-01T00:00:04Z","role":"assistant","content":"Two files.","raw":{"message":{"content":[{"text":"Two files.","type":"text"}]},"timestamp":"2025-01-01T00:00:04Z","type":"assistant"},)" +
              kMeta,
          R"({"kind":"message","engine":"claude","sequence":4,"timestamp":"2025-01-01T00:00:05Z","role":"assistant","content":"Two files.",)" +
              r6 + kMeta,
          R"({"kind":"usage","engine":"claude","sequence":5,"timestamp":"2025-01-01T00:00:05Z","usage_delta":{"input_tokens":12,"output_tokens":8},)" +
              r6 + kMeta,
          R"({"kind":"error","engine":"claude","sequence":6,"timestamp":"2025-01-01T00:00:06Z","error":"overloaded","raw":{"message":"overloaded","timestamp":"2025-01-01T00:00:06Z","type":"error"},)" +
              kMeta,
      },
      {
          "[user] list files",
          R"([tool_call] Bash {"command":"ls"})",
          "[tool_result]  a.txt",
          "b.txt",
          "[assistant] Two files.",
          "[assistant] Two files.",
          R"([usage] {"input_tokens": Number(12), "output_tokens": Number(8)})",
          "[error] overloaded",
      }};
  return s;
}

// Six records, four events: session_meta and token_count give none and leave no gap in sequence.
// The tool's input is already a string and passes through without a second layer of quoting;
// timestamps are copied as written.
const Sample& codex_sample() {
  static const Sample s{
      "codex",
      R"({"timestamp":"2025-02-01T00:00:00.000Z","type":"session_meta","payload":{"id":"cx-1","cwd":"/ws"}}
{"timestamp":"2025-02-01T00:00:01.000Z","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"fix it"}]}}
{"timestamp":"2025-02-01T00:00:02.000Z","type":"response_item","payload":{"type":"custom_tool_call","name":"apply_patch","input":"*** Begin Patch"}}
{"timestamp":"2025-02-01T00:00:03.000Z","type":"response_item","payload":{"type":"custom_tool_call_output","output":"Done!"}}
{"timestamp":"2025-02-01T00:00:04.000Z","type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"Fixed."}]}}
{"timestamp":"2025-02-01T00:00:05.000Z","type":"event_msg","payload":{"type":"token_count"}}
)",
      {
          R"({"kind":"message","engine":"codex","sequence":0,"timestamp":"2025-02-01T00:00:01.000Z","role":"user","content":"fix it","raw":{"payload":{"content":[{"text":"fix it","type":"input_text"}],"role":"user","type":"message"},"timestamp":"2025-02-01T00:00:01.000Z","type":"response_item"},)" +
              kMeta,
          R"({"kind":"tool_call","engine":"codex","sequence":1,"timestamp":"2025-02-01T00:00:02.000Z","role":"assistant","tool_name":"apply_patch","tool_input":"*** Begin Patch","raw":{"payload":{"input":"*** Begin Patch","name":"apply_patch","type":"custom_tool_call"},"timestamp":"2025-02-01T00:00:02.000Z","type":"response_item"},)" +
              kMeta,
          R"({"kind":"tool_result","engine":"codex","sequence":2,"timestamp":"2025-02-01T00:00:03.000Z","tool_output":"Done!","raw":{"payload":{"output":"Done!","type":"custom_tool_call_output"},"timestamp":"2025-02-01T00:00:03.000Z","type":"response_item"},)" +
              kMeta,
          R"({"kind":"message","engine":"codex","sequence":3,"timestamp":"2025-02-01T00:00:04.000Z","role":"assistant","content":"Fixed.","raw":{"payload":{"content":[{"text":"Fixed.","type":"output_text"}],"role":"assistant","type":"message"},"timestamp":"2025-02-01T00:00:04.000Z","type":"response_item"},)" +
              kMeta,
      },
      {"[user] fix it", "[tool_call] apply_patch *** Begin Patch", "[tool_result]  Done!", "[assistant] Fixed."}};
  return s;
}

// Times come as numbers in two units and are written as dates: 1735689601 is read as seconds and
// 1735689602000 as milliseconds, giving 00:00:01 and 00:00:02. The first record has no timestamp
// of its own, so agentTimestampMs from _meta serves.
const Sample& grok_sample() {
  // The title of a tool call becomes the tool's name, and toolCallId goes into the metadata, where
  // it ties the call to its result. The completed update gives the result, whose text is dug out
  // of the nested content.
  static const Sample s{
      "grok",
      R"({"method":"session/update","params":{"sessionId":"g-1","update":{"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"hello"}},"_meta":{"agentTimestampMs":1735689600000}}}
{"timestamp":1735689601,"params":{"sessionId":"g-1","update":{"sessionUpdate":"tool_call","toolCallId":"t1","title":"read_file","rawInput":{"path":"a.txt"}}}}
{"timestamp":1735689602000,"params":{"update":{"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"completed","content":[{"type":"content","content":{"type":"text","text":"contents"}}]}}}
{"timestamp":1735689603,"params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"It says contents."}}}}
)",
      {
          R"({"kind":"message","engine":"grok","sequence":0,"timestamp":"2025-01-01T00:00:00+00:00","role":"user","content":"hello","raw":{"method":"session/update","params":{"_meta":{"agentTimestampMs":1735689600000},"sessionId":"g-1","update":{"content":{"text":"hello","type":"text"},"sessionUpdate":"user_message_chunk"}}},)" +
              kMeta,
          R"({"kind":"tool_call","engine":"grok","sequence":1,"timestamp":"2025-01-01T00:00:01+00:00","role":"assistant","tool_name":"read_file","tool_input":"{\"path\":\"a.txt\"}","raw":{"params":{"sessionId":"g-1","update":{"rawInput":{"path":"a.txt"},"sessionUpdate":"tool_call","title":"read_file","toolCallId":"t1"}},"timestamp":1735689601},)" +
              meta_with("tool_call_id", "t1"),
          R"({"kind":"tool_result","engine":"grok","sequence":2,"timestamp":"2025-01-01T00:00:02+00:00","tool_output":"contents","raw":{"params":{"update":{"content":[{"content":{"text":"contents","type":"text"},"type":"content"}],"sessionUpdate":"tool_call_update","status":"completed","toolCallId":"t1"}},"timestamp":1735689602000},)" +
              meta_with("tool_call_id", "t1"),
          R"({"kind":"message","engine":"grok","sequence":3,"timestamp":"2025-01-01T00:00:03+00:00","role":"assistant","content":"It says contents.","raw":{"params":{"update":{"content":{"text":"It says contents.","type":"text"},"sessionUpdate":"agent_message_chunk"}},"timestamp":1735689603},)" +
              kMeta,
      },
      {R"([user] hello)", R"([tool_call] read_file {"path":"a.txt"})", "[tool_result]  contents",
       "[assistant] It says contents."}};
  return s;
}

// What run_transcript writes for the sample (not to a terminal), as lines.
std::vector<std::string> transcript_lines(const Sample& s, bool json) {
  test::Sandbox sandbox;
  const std::string path = sandbox.path("log.jsonl");
  test::write_file(path, s.log);
  SessionRecord session;
  session.id = *Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
  session.workspace = "/ws";
  session.tag = "default";
  session.engine = s.engine;
  std::FILE* out = std::tmpfile();
  // EXPECT rather than ASSERT, which cannot be used in a function that returns a value; a failure
  // is noted and the lines written so far are still compared.
  EXPECT_TRUE(run_transcript(session, path, TranscriptFilter{}, json, out));
  // A stream open for both writing and reading has to be repositioned between the two; this also
  // takes it back to the start.
  std::rewind(out);
  std::vector<std::string> lines;
  char* line = nullptr;
  size_t cap = 0;
  ssize_t n;
  // getline makes the buffer and grows it as needed, so the same one serves each round and is
  // freed once after the loop. At the end of the file it returns -1.
  while ((n = ::getline(&line, &cap, out)) > 0) {
    // Holds for the last line too: output that stops without a newline fails here, and the cut of
    // one character below relies on it.
    EXPECT_EQ(line[n - 1], '\n');
    lines.emplace_back(line, static_cast<size_t>(n - 1));
  }
  std::free(line);
  std::fclose(out);
  return lines;
}

TEST(TranscriptSamples, EachEngineInJsonAndHumanForm) {
  for (const Sample* s : {&claude_sample(), &codex_sample(), &grok_sample()}) {
    const auto json = transcript_lines(*s, true);
    // Stops the test on a different count, since the loop below could otherwise read past the end
    // of the expected lines.
    ASSERT_EQ(json.size(), s->json.size()) << s->engine;
    for (size_t i = 0; i < json.size(); ++i) EXPECT_EQ(json[i], s->json[i]) << s->engine << " event " << i;
    EXPECT_EQ(transcript_lines(*s, false), s->human) << s->engine;
  }
}

// A write that fails ends the transcript with its error: nothing written
// is lost without a word (a reader that went away is the `vo` entry's to
// take as the quiet end it is).
TEST(TranscriptSamples, AFailedWriteIsTheTranscriptsError) {
  test::Sandbox sandbox;
  const std::string path = sandbox.path("log.jsonl");
  test::write_file(path, claude_sample().log);
  SessionRecord session;
  session.engine = "claude";
  // Linux's /dev/full accepts the open and fails writes with ENOSPC. The stream buffers, so the
  // failure may not appear until a flush; run_transcript has to bring it out before it returns, as
  // the result of fclose is not looked at.
  std::FILE* full = std::fopen("/dev/full", "we");
  ASSERT_NE(full, nullptr);
  const Status written = run_transcript(session, path, TranscriptFilter{}, true, full);
  // Closed before the assertions, so that a failed one does not leave the stream open.
  std::fclose(full);
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().is_os(ENOSPC)) << written.error().to_string();
}

}  // namespace
}  // namespace vorsa
