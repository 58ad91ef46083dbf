// The operations' results: the bytes each puts on the wire, and their
// decoding, which names the key of every member it refuses.
#include "lib/protocol/results.hpp"

#include <gtest/gtest.h>

#include "lib/base/json.hpp"
#include "lib/session/cgroup_stats.hpp"

namespace vorsa {
namespace {

// Both ids are fixed so that whole frames can be compared byte for byte. The session id must stay
// a well-formed UUID, since small_record dereferences the result of parsing it.
const char* const kResultRequestId = "0d1b2a3c-4d5e-4f60-8172-839405a6b7c8";
const char* const kResultSession = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// The whole response frame's payload around a result.
std::string wire(const nlohmann::json& result) { return Response::success(kResultRequestId, result).encode(); }
// Splices the expected result into the envelope as raw text, without parsing it. A case's text
// must therefore already be compact and key-sorted, as any stray space would show up as a
// difference.
std::string wire_of(std::string_view result) {
  return cat(R"({"version":1,"request_id":")", kResultRequestId, R"(","ok":true,"result":)", result, "}");
}

// The members not set here, env, env_unset and limits, are written as {}, [] and {}. Any value
// changed here has to change in kStatusText and in the bare status text too, since both spell this
// record out.
SessionRecord small_record() {
  SessionRecord r;
  r.id = *Uuid::parse(kResultSession);
  r.workspace = "/w";
  r.tag = "t";
  r.engine = "shell";
  r.command = {"sh"};
  r.cwd = "/w";
  r.history_bytes = 1024;
  r.created_at_ms = 1;
  r.updated_at_ms = 2;
  r.phase = Phase::running;
  r.worker_pid = 7;
  r.socket_path = "/r/control.sock";
  r.history_path = "/s/history.bin";
  return r;
}

// Fills every member the status adds to the record. Two cgroup readings stay nullopt on purpose:
// inside the cgroup object an absent reading is written as null, whereas an absent member of the
// status itself loses its key altogether.
StatusResult full_status() {
  StatusResult s;
  s.record = small_record();
  s.cgroup = to_json_value(CgroupStats{.memory_current = 4096,
                                       .memory_peak = std::nullopt,
                                       .memory_swap_current = 0,
                                       .oom_kill_count = 3,
                                       .oom_kill_count_since_start = 2,
                                       .populated = std::nullopt});
  s.foreground_command = "vim";
  s.history_persistence_error = "disk full";
  s.record_persistence_error = "read-only";
  return s;
}

// The record's members as the status result and the rename result carry
// them, keys sorted with those the status adds.
const std::string kStatusText =
    cat(R"({"cgroup":{"memory_current":4096,"memory_peak":null,"memory_swap_current":0,"oom_kill_count":3,)",
        R"("oom_kill_count_since_start":2,"populated":null},"command":["sh"],"created_at_ms":1,"cwd":"/w",)",
        R"("engine":"shell","env":{},"env_unset":[],"foreground_command":"vim","history_bytes":1024,)",
        R"("history_path":"/s/history.bin","history_persistence_error":"disk full","id":")", kResultSession,
        R"(","limits":{},"phase":"running","record_persistence_error":"read-only","schema_version":1,)",
        R"("socket_path":"/r/control.sock","tag":"t","updated_at_ms":2,"worker_pid":7,"workspace":"/w"})");

TEST(OperationResult, EachIsGoldenCompactJsonWithSortedKeys) {
  struct Case {
    const char* what;
    nlohmann::json value;
    std::string text;
  };
  StatusResult bare;
  bare.record = small_record();
  // The status conversion can fail, so its result is dereferenced, while the small results convert
  // straight to a JSON value. The status text holds the record's members and the added ones in one
  // flat object: foreground_command sorts between env_unset and history_bytes.
  const std::vector<Case> cases{
      {"ping", to_json_value(PingResult{.id = kResultSession, .pong = true}),
       cat(R"({"id":")", kResultSession, R"(","pong":true})")},
      {"status", *to_json_value(full_status()), kStatusText},
      // Without a cgroup or what only a live terminal knows: none of the keys.
      {"bare status", *to_json_value(bare),
       cat(R"({"command":["sh"],"created_at_ms":1,"cwd":"/w","engine":"shell","env":{},"env_unset":[],)",
           R"("history_bytes":1024,"history_path":"/s/history.bin","id":")", kResultSession,
           R"(","limits":{},"phase":"running","schema_version":1,"socket_path":"/r/control.sock","tag":"t",)",
           R"("updated_at_ms":2,"worker_pid":7,"workspace":"/w"})")},
      {"send, capture", to_json_value(ByteCountResult{5}), R"({"bytes":5})"},
      {"attach", to_json_value(AttachReply{.history_bytes = 8, .screen = false}),
       R"({"attached":true,"history_bytes":8,"screen":false})"},
      {"resize", to_json_value(ResizeResult{}), "{}"},
      {"kill", to_json_value(KillResult{}), R"({"signalled":true})"},
  };
  for (const Case& c : cases) EXPECT_EQ(wire(c.value), wire_of(c.text)) << c.what;
}

// The operation is named at each call because the value's type does not settle it: rename and
// report_state both answer with a session record. The name also picks the prefix that decode
// errors carry.
template <class Op>
void expect_round_trip(const ResultOf<Op>& value, const nlohmann::json& written) {
  // A failed ASSERT leaves only this helper, so the calling test goes on to its remaining
  // operations.
  auto back = decode_result<Op>(written);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, value) << written.dump();
}

TEST(OperationResult, TheClientReadsBackWhatTheWorkerWrote) {
  const PingResult pong{.id = kResultSession, .pong = true};
  expect_round_trip<op::Ping>(pong, to_json_value(pong));
  expect_round_trip<op::Status>(full_status(), *to_json_value(full_status()));
  StatusResult bare;
  bare.record = small_record();
  expect_round_trip<op::Status>(bare, *to_json_value(bare));
  expect_round_trip<op::Capture>(ByteCountResult{5}, to_json_value(ByteCountResult{5}));
  const AttachReply reply{.history_bytes = 8, .screen = true};
  expect_round_trip<op::Attach>(reply, to_json_value(reply));
  // A reply without "screen" says nothing about which replay came.
  expect_round_trip<op::Attach>(AttachReply{.history_bytes = 8},
                                nlohmann::json::parse(R"({"attached":true,"history_bytes":8})"));
  expect_round_trip<op::Resize>(ResizeResult{}, to_json_value(ResizeResult{}));
  expect_round_trip<op::Kill>(KillResult{}, to_json_value(KillResult{}));
  // Rename answers with the record itself, with no object wrapped around it, so the record's own
  // JSON serves as the written form.
  expect_round_trip<op::Rename>(small_record(), *to_json_value(small_record()));
}

// Whatever one side stops writing, or writes with another type, the other
// refuses with the key's name: never a default in its place.
TEST(OperationResult, AMissingOrMistypedMemberIsADecodeErrorNamingTheKey) {
  // Each variant spoils one member of a record that otherwise decodes, so the error can only be
  // about that member. The phase is still a string, but one that names no phase, which gives the
  // unknown variant message instead of a type error.
  const nlohmann::json record = *to_json_value(small_record());
  nlohmann::json renamed = record;
  renamed.erase("id");
  nlohmann::json mistagged = record;
  mistagged["tag"] = 5;
  nlohmann::json reported = record;
  reported["phase"] = "paused";

  struct Case {
    Result<void> (*decode)(const nlohmann::json&);
    nlohmann::json result;
    std::string error;
  };
  // The table needs one function type, but decode_result returns a different type for each
  // operation. The adapter drops the decoded value and keeps only success or the error. Its
  // argument serves just to deduce Op, and the unary plus turns the captureless lambda into a
  // plain function pointer.
  auto as = []<class Op>(Op) {
    return +[](const nlohmann::json& j) -> Result<void> {
      TRY(decode_result<Op>(j));
      return ok();
    };
  };
  // The wording depends on what is wrong: -1 is an integer but lies outside u64, so it is an
  // invalid value, while 1 for a boolean is an invalid type. Null is refused even for resize,
  // whose result has no members, because an object is still required.
  const std::vector<Case> cases{
      {as(op::Send{}), nlohmann::json::object(), "decode send result: missing field `bytes`"},
      {as(op::CaptureScreen{}),
       {{"bytes", -1}},
       "decode capture_screen result: field `bytes`: invalid value: integer `-1`, expected u64"},
      {as(op::Kill{}),
       {{"signalled", 1}},
       "decode kill result: field `signalled`: invalid type: integer `1`, expected a boolean"},
      {as(op::Resize{}), nullptr, "decode resize result: invalid type: null, expected struct ResizeResult"},
      {as(op::Rename{}), renamed, "decode rename result: missing field `id`"},
      {as(op::Rename{}), mistagged, "decode rename result: field `tag`: invalid type: integer `5`, expected a string"},
      {as(op::ReportState{}), reported,
       "decode report_state result: field `phase`: unknown variant `paused`, expected one of `starting`, "
       "`running`, `exiting`, `exited`, `failed`"},
  };
  for (const Case& c : cases) {
    Result<void> got = c.decode(c.result);
    ASSERT_FALSE(got) << c.result.dump();
    EXPECT_EQ(got.error().to_string(), c.error);
    EXPECT_EQ(got.error().kind(), ErrorKind::decode) << c.error;
  }
}

// What the client reads leniently: each member when it is there with its
// type (a generic value takes null too), none for anything else, and no
// other member looked at or refused.
template <class Op, auto Member>
std::optional<nlohmann::json> taken(const nlohmann::json& result) {
  // The reading as a whole must succeed even when the member is refused. The result is tested
  // again below so that a failed reading gives none instead of being dereferenced.
  auto got = read_result<Op>(result);
  EXPECT_TRUE(got) << got.error().to_string();
  // Member points to an optional, so this asks whether a value is there, not whether it is true.
  // For {"screen": false} the optional is filled, and the function returns JSON false, not none.
  if (!got || !((*got).*Member)) return std::nullopt;
  return nlohmann::json(*((*got).*Member));
}
// Has the same signature as the instances of taken, so both fit the table below. The cgroup
// reading returns its stats directly, leaving no failure to check.
std::optional<nlohmann::json> memory_taken(const nlohmann::json& stats) {
  auto got = read_cgroup_stats_leniently(stats).memory_current;
  if (!got) return std::nullopt;
  return nlohmann::json(*got);
}

TEST(OperationResult, TheLenientReadingTakesAMemberOnlyWithItsType) {
  struct Case {
    std::optional<nlohmann::json> (*read)(const nlohmann::json&);
    nlohmann::json result;
    std::optional<nlohmann::json> expected;
  };
  const auto screen = &taken<op::Attach, &AttachReply::screen>;
  const auto pong = &taken<op::Ping, &PingResult::pong>;
  const auto id = &taken<op::Ping, &PingResult::id>;
  const auto cgroup = &taken<op::Status, &StatusResult::cgroup>;
  const auto foreground = &taken<op::Status, &StatusResult::foreground_command>;
  const nlohmann::json array = nlohmann::json::array({true});
  // An expected nullopt means the member was not taken, while nlohmann::json(nullptr) means a null
  // was taken, which happens only for the generic cgroup value. Nothing is converted: 1 and "true"
  // are not booleans, and 1.5 is not a u64. Some rows carry a second member of the wrong type,
  // such as history_bytes "x", to show that it does not disturb the one being read.
  const std::vector<Case> cases{
      {screen, {{"screen", false}}, false},
      {screen, {{"screen", 1}, {"history_bytes", "x"}}, std::nullopt},
      {screen, {{"screen", nullptr}}, std::nullopt},
      {screen, nlohmann::json::object(), std::nullopt},
      {screen, array, std::nullopt},
      {screen, nullptr, std::nullopt},
      {pong, {{"pong", true}, {"id", 5}}, true},
      {pong, {{"pong", "true"}}, std::nullopt},
      {id, {{"id", ""}}, ""},
      {id, {{"id", 5}, {"pong", true}}, std::nullopt},
      {cgroup, {{"cgroup", nullptr}}, nlohmann::json(nullptr)},
      {cgroup, {{"cgroup", "none"}, {"phase", 3}}, "none"},
      {cgroup, {{"foreground_command", "vim"}}, std::nullopt},
      {foreground, {{"foreground_command", "vim"}, {"phase", nullptr}}, "vim"},
      {foreground, {{"foreground_command", 3}}, std::nullopt},
      {memory_taken, {{"memory_current", 4096}}, 4096},
      {memory_taken, {{"memory_current", -1}}, std::nullopt},
      {memory_taken, {{"memory_current", 1.5}}, std::nullopt},
      {memory_taken, {{"memory_current", nullptr}}, std::nullopt},
      {memory_taken, 4096, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(c.read(c.result), c.expected) << c.result.dump();
}

// The client fails over no answer but rename's: whatever the worker sent,
// the answers it reads leniently read, and the status result's record is
// there only whole.
TEST(OperationResult, OnlyRenamesAnswerFailsToRead) {
  const nlohmann::json record = *to_json_value(small_record());
  // Lacks one required member of the record but has a good foreground command, so a single answer
  // shows the record being dropped while the member beside it is still taken.
  nlohmann::json torn = record;
  torn.erase("phase");
  torn["foreground_command"] = "vim";
  const std::vector<nlohmann::json> answers{
      nullptr, "pong", nlohmann::json::array({1}), {{"bytes", -1}}, {{"signalled", 1}, {"screen", "yes"}}, torn};
  // None of these answers is a whole record, which is why rename must refuse each of them. Adding
  // a complete record to the list would break that check.
  for (const nlohmann::json& answer : answers) {
    SCOPED_TRACE(answer.dump());
    EXPECT_TRUE(read_result<op::Ping>(answer));
    EXPECT_TRUE(read_result<op::Status>(answer));
    EXPECT_TRUE(read_result<op::Send>(answer));
    EXPECT_TRUE(read_result<op::Capture>(answer));
    EXPECT_TRUE(read_result<op::CaptureScreen>(answer));
    EXPECT_TRUE(read_result<op::Attach>(answer));
    EXPECT_TRUE(read_result<op::Resize>(answer));
    EXPECT_TRUE(read_result<op::Kill>(answer));
    EXPECT_TRUE(read_result<op::ReportState>(answer));
    // No answer in the list holds entered lines, so the reading falls back to the empty result,
    // the same value that stands for a worker keeping none.
    EXPECT_EQ(read_result<op::EnteredLines>(answer).value(), EnteredLinesResult{});
    auto renamed = read_result<op::Rename>(answer);
    ASSERT_FALSE(renamed);
    EXPECT_EQ(renamed.error().kind(), ErrorKind::decode);
  }
  const StatusResult without_record = read_result<op::Status>(torn).value();
  EXPECT_EQ(without_record.record, std::nullopt);
  EXPECT_EQ(without_record.foreground_command, "vim");
  // With all its members present the record is read whole, even though the answer has none of the
  // members the status adds.
  EXPECT_EQ(read_result<op::Status>(record).value().record, small_record());
  EXPECT_EQ(read_result<op::ReportState>(record).value(), small_record());
  EXPECT_EQ(read_result<op::Rename>(torn).error().to_string(), "decode rename result: missing field `phase`");
}

// The record of entered lines comes whole, or the worker says it keeps none.
TEST(OperationResult, EnteredLinesComeWholeOrNotAtAll) {
  // Each record is created with a key of its own and its hashes depend on it, so the answer is
  // compared with this same object's JSON and not with a fixed text.
  EnteredLines lines = EnteredLines::create();
  lines.add("a prompt", 1000);
  const nlohmann::json answer = to_json_value(EnteredLinesResult{lines});
  EXPECT_EQ(answer, lines.to_json_value());
  EXPECT_EQ(decode_result<op::EnteredLines>(answer).value().lines, lines);
  EXPECT_EQ(read_result<op::EnteredLines>(answer).value().lines, lines);
  const nlohmann::json none = to_json_value(EnteredLinesResult{});
  EXPECT_EQ(none, nlohmann::json::object());
  EXPECT_EQ(decode_result<op::EnteredLines>(none).value(), EnteredLinesResult{});
  // Without its key the record cannot be used. The strict decoding reports this with both
  // prefixes, the operation's and the record's, while the lenient one gives the empty result.
  nlohmann::json torn = answer;
  torn.erase("key");
  EXPECT_EQ(decode_result<op::EnteredLines>(torn).error().to_string(),
            "decode entered_lines result: decode entered lines: missing field `key`");
  EXPECT_EQ(read_result<op::EnteredLines>(torn).value(), EnteredLinesResult{});
}

}  // namespace
}  // namespace vorsa
