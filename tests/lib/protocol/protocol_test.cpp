/*
 * Pins the JSON text of requests and responses and the wording of the errors for payloads that do
 * not decode. A Request is an envelope of version, request id and optional session id, with one
 * operation's fields beside it at the same level. Decoding checks only the form; check_envelope
 * then compares version and session with what the worker expects. A Response carries a result or
 * an error text, and into_result turns it into a value or an error. Most tests are tables of
 * payloads run through encode or decode, and one goes through frame_json.
 */
#include "lib/protocol/protocol.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/protocol/frame.hpp"

namespace vorsa {
namespace {

using ::testing::StartsWith;

// Must be the same UUID as kSessionText: encoded requests are compared with the text, decoded ones
// with this value.
const Uuid kSession = *Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
const char* const kSessionText = "67e55044-10b1-426f-9247-bb680e5fe0c8";
const char* const kRid = "0d1b2a3c-4d5e-4f60-8172-839405a6b7c8";

// Uses a fixed request id, where Request::create makes a new one each time, so the encoded text
// can be compared whole. The version keeps its default, which encodes as 1.
Request request(Operation op) {
  Request r;
  r.request_id = kRid;
  r.session_id = kSession;
  r.op = std::move(op);
  return r;
}

// The start of the text that request() encodes to, up to and including the comma after the session
// id. A test appends the operation's part and the closing brace.
std::string prefix() { return cat(R"({"version":1,"request_id":")", kRid, R"(","session_id":")", kSessionText, "\","); }

// Gives the error's text, or "<ok>" for a payload that decodes, which matches none of the expected
// messages. It also checks that the failure is a decode error.
std::string decode_error(std::string_view payload) {
  auto r = Request::decode(payload);
  if (r) return "<ok>";
  EXPECT_EQ(r.error().kind(), ErrorKind::decode) << payload;
  return r.error().to_string();
}

TEST(Request, PingAndItsResponseAreGoldenCompactJson) {
  Request created = Request::create(kSession, op::Ping{});
  EXPECT_EQ(created.version, 1);
  EXPECT_EQ(created.session_id, kSession);
  // The id is a version 4 UUID in its 36-character text form, and the second request made below
  // gets a different one.
  ASSERT_EQ(created.request_id.size(), 36u);
  EXPECT_EQ(Uuid::parse(created.request_id)->version(), 4);
  EXPECT_NE(Request::create(kSession, op::Ping{}).request_id, created.request_id);

  EXPECT_EQ(request(op::Ping{}).encode(), prefix() + R"("op":"ping"})");

  // The worker builds its result in any order; a generic value sorts it.
  nlohmann::json result;
  result["pong"] = true;
  result["id"] = kSessionText;
  EXPECT_EQ(Response::success(kRid, result).encode(),
            cat(R"({"version":1,"request_id":")", kRid, R"(","ok":true,"result":{"id":")", kSessionText,
                R"(","pong":true}})"));
  // A failure has no result key, just as the success above has no error key.
  EXPECT_EQ(Response::error(kRid, "unsupported protocol version").encode(),
            cat(R"({"version":1,"request_id":")", kRid, R"(","ok":false,"error":"unsupported protocol version"})"));
}

TEST(Request, EveryOperationEncodesInDeclaredOrderAndRoundTrips) {
  // The tails fix the order of the keys as well as their values. Optional fields of an operation
  // that are not set are written as null and not left out. The kill case uses a negative signal
  // and the largest 64-bit unsigned number, which would not survive a detour through a signed
  // integer or a double.
  struct Case {
    Operation op;
    std::string tail;
  } cases[] = {
      {op::Status{}, R"("op":"status"})"},
      {op::Send{5}, R"("op":"send","bytes":5})"},
      {op::Capture{}, R"("op":"capture","max_bytes":null})"},
      {op::Capture{1024}, R"("op":"capture","max_bytes":1024})"},
      {op::Attach{}, R"("op":"attach","history_bytes":null,"want_screen":false,"rows":null,"cols":null})"},
      {op::Attach{7, true, 24, 80}, R"("op":"attach","history_bytes":7,"want_screen":true,"rows":24,"cols":80})"},
      {op::Resize{40, 120}, R"("op":"resize","rows":40,"cols":120})"},
      {op::Kill{-15, 18446744073709551615u}, R"("op":"kill","signal":-15,"grace_ms":18446744073709551615})"},
      {op::Rename{"/w/\"q\"", "t-1"}, R"("op":"rename","workspace":"/w/\"q\"","tag":"t-1"})"},
      {op::CaptureScreen{true}, R"("op":"capture_screen","plain":true})"},
      {op::ReportState{"idle"}, R"("op":"report_state","state":"idle"})"},
      {op::EnteredLines{}, R"("op":"entered_lines"})"},
  };
  for (const auto& c : cases) {
    Request r = request(c.op);
    std::string text = r.encode();
    EXPECT_EQ(text, prefix() + c.tail);
    // Decoding the text just encoded must give back an equal request, so no field may be lost or
    // changed on the way.
    auto back = Request::decode(text);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, r) << text;
  }
  Request anonymous = request(op::Ping{});
  // Unlike an operation's unset fields, an unset session id leaves no key at all.
  anonymous.session_id.reset();
  EXPECT_EQ(anonymous.encode(), cat(R"({"version":1,"request_id":")", kRid, R"(","op":"ping"})"));
}

TEST(Request, DecodesLenientForms) {
  // An operation can also be given by its index in the list of names, counted from 0: 0 is ping, 4
  // is attach, 9 is report_state and 10 is entered_lines. Inserting an operation before others
  // would change what their numbers mean. The fields may come in any order, before or after "op".
  struct Case {
    std::string payload;
    Operation op;
  } cases[] = {
      {R"({"op":4,"request_id":"r","version":1})", op::Attach{}},
      {R"({"op":9,"request_id":"r","version":1,"state":"working"})", op::ReportState{"working"}},
      {R"({"op":0,"request_id":"r","version":1})", op::Ping{}},
      {R"({"op":10,"request_id":"r","version":1})", op::EnteredLines{}},
      // Absent and null optionals are absent; a missing want_screen is false.
      {R"({"version":1,"request_id":"r","op":"attach","rows":null})", op::Attach{}},
      {R"({"version":1,"request_id":"r","op":"attach","cols":3,"want_screen":true})",
       op::Attach{std::nullopt, true, std::nullopt, 3}},
      // Unknown keys at either level, and keys of other operations, are ignored.
      {R"({"version":1,"x":[1,{}],"request_id":"r","op":"resize","rows":1,"cols":2,"plain":"no","extra":null})",
       op::Resize{1, 2}},
      {R"({"version":1,"request_id":"r","op":"status","bytes":"x","want_screen":null})", op::Status{}},
      {" {\"version\":1,\"request_id\":\"r\",\"op\":\"ping\"} \n\t\r ", op::Ping{}},
  };
  for (const auto& c : cases) {
    auto r = Request::decode(c.payload);
    ASSERT_TRUE(r) << c.payload << ": " << r.error().to_string();
    EXPECT_EQ(r->op, c.op) << c.payload;
    EXPECT_EQ(r->request_id, "r");
    EXPECT_FALSE(r->session_id);
  }
  // A null session id decodes like an absent one. It is check_envelope that refuses both.
  auto null_session = Request::decode(R"({"version":1,"request_id":"r","session_id":null,"op":"ping"})");
  ASSERT_TRUE(null_session);
  EXPECT_FALSE(null_session->session_id);
  // Hex digits in upper case give the same UUID value, so the session still matches.
  auto upper =
      Request::decode(R"({"version":1,"request_id":"r","session_id":"67E55044-10B1-426F-9247-BB680E5FE0C8","op":1})");
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->session_id, kSession);
}

TEST(Request, RefusesMalformedRequests) {
  // The two required envelope fields with a comma after them. Each case adds its own opening brace
  // and what follows.
  const std::string env = R"("version":1,"request_id":"r",)";
  // A number of the right kind but out of range is an invalid value: 65536 is one too many for
  // u16, 2147483648 for i32, and 11 is one past the last operation. Something of another kind is
  // an invalid type, and that includes 1.0 and 1e3, although both are whole numbers. A null
  // want_screen is refused for attach, where the key belongs, but ignored for an operation that
  // does not have it. Known keys may not appear twice, even with equal or null values.
  struct Case {
    std::string payload;
    std::string message;
  } cases[] = {
      {"", "EOF while parsing a value"},
      {"[1,\"r\",null,\"ping\"]", "invalid type: sequence, expected struct Request"},
      {"\"ping\"", "invalid type: string \"ping\", expected struct Request"},
      {"{" + env + R"("op":"ping"} {})", "trailing characters"},
      {"{" + env + "\"x\":1}", "missing field `op`"},
      {"{" + env + R"("op":"ping","op":"ping"})", "duplicate field `op`"},
      {"{" + env + R"("op":11})", "invalid value: integer `11`, expected variant index 0 <= i < 11"},
      {"{" + env + R"("op":-1})", "invalid type: integer `-1`, expected variant identifier"},
      {"{" + env + R"("op":1.0})", "invalid type: floating point `1.0`, expected variant identifier"},
      {"{" + env + R"("op":null})", "invalid type: null, expected variant identifier"},
      {"{" + env + R"("op":"Ping"})",
       "unknown variant `Ping`, expected one of `ping`, `status`, `send`, `capture`, `attach`, `resize`, `kill`, "
       "`rename`, `capture_screen`, `report_state`, `entered_lines`"},
      {"{" + env + R"("op":"send"})", "missing field `bytes`"},
      {"{" + env + R"("op":"resize","rows":1})", "missing field `cols`"},
      {"{" + env + R"("op":"kill","signal":9})", "missing field `grace_ms`"},
      {"{" + env + R"("op":"capture_screen"})", "missing field `plain`"},
      {"{" + env + R"("op":"report_state"})", "missing field `state`"},
      {"{" + env + R"("op":"rename","workspace":"/w"})", "missing field `tag`"},
      {R"({"request_id":"r","op":"ping"})", "missing field `version`"},
      {R"({"version":1,"op":"ping"})", "missing field `request_id`"},
      {"{" + env + R"("op":"attach","want_screen":null})", "invalid type: null, expected a boolean"},
      {"{" + env + R"("op":"resize","rows":1,"cols":2,"rows":3})", "duplicate field `rows`"},
      {"{" + env + R"("op":"ping","version":1})", "duplicate field `version`"},
      {"{" + env + R"("op":"ping","session_id":null,"session_id":null})", "duplicate field `session_id`"},
      {"{" + env + R"("op":"resize","rows":65536,"cols":2})", "invalid value: integer `65536`, expected u16"},
      {"{" + env + R"("op":"kill","signal":2147483648,"grace_ms":0})",
       "invalid value: integer `2147483648`, expected i32"},
      {"{" + env + R"("op":"send","bytes":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {"{" + env + R"("op":"send","bytes":1e3})", "invalid type: floating point `1000.0`, expected u64"},
      {"{" + env + R"("op":"send","bytes":-1})", "invalid value: integer `-1`, expected u64"},
      {"{" + env + R"("op":"capture","max_bytes":"10"})", "invalid type: string \"10\", expected u64"},
      {R"({"version":65536,"request_id":"r","op":"ping"})", "invalid value: integer `65536`, expected u16"},
      {R"({"version":1,"request_id":7,"op":"ping"})", "invalid type: integer `7`, expected a string"},
      {"{" + env + R"("session_id":"nope","op":"ping"})", "invalid UUID `nope`"},
  };
  // Only the start is compared, because the place in the payload follows the message.
  for (const auto& c : cases) EXPECT_THAT(decode_error(c.payload), StartsWith(c.message)) << c.payload;
  // Errors name their place in the payload.
  EXPECT_EQ(decode_error("{" + env + "\n\"op\":\"ping\",\n\"op\":1}"), "duplicate field `op` at line 3 column 4");
}

TEST(Request, EnvelopeChecksRunInOrder) {
  const Uuid other = *Uuid::parse("00000000-0000-4000-8000-000000000001");
  // The payload has to decode even with a foreign version or session, so that the refusal can come
  // from check_envelope with a message of its own.
  auto refusal = [&](std::string_view payload) {
    auto r = Request::decode(payload);
    EXPECT_TRUE(r) << payload;
    // There is no request to check after a failed decode, so this returns before using it.
    if (!r) return std::string("<undecodable>");
    auto s = r->check_envelope(kSession);
    return s ? std::string("<ok>") : s.error().to_string();
  };
  // The version is checked first, then whether a session is named, then whether it is this
  // worker's. The second case has both a wrong version and a foreign session and reports only the
  // version.
  struct Case {
    std::string payload;
    std::string message;
  } cases[] = {
      {R"({"version":2,"request_id":"r","op":"ping"})", "unsupported protocol version"},
      {R"({"version":0,"request_id":"r","session_id":"00000000-0000-4000-8000-000000000001","op":"ping"})",
       "unsupported protocol version"},
      {R"({"version":1,"request_id":"r","op":"ping"})", "request omitted session_id; upgrade the vorsa client"},
      {R"({"version":1,"request_id":"r","session_id":null,"op":"ping"})",
       "request omitted session_id; upgrade the vorsa client"},
      {cat(R"({"version":1,"request_id":"r","session_id":")", other.to_string(), R"(","op":"ping"})"),
       cat("request targets session ", other.to_string(), ", but this worker owns ", kSessionText)},
      {prefix() + R"("op":"ping"})", "<ok>"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.payload), c.message) << c.payload;
}

TEST(Request, FrameJsonDecodesOnlyOneDocument) {
  auto frame = [](std::string payload) { return Frame{std::move(payload), kJsonFrame}; };
  const std::string ping = prefix() + R"("op":"ping"})";
  // White space after the document is accepted; a second document, or none, is not.
  EXPECT_TRUE(frame_json<Request>(frame(ping + " \n")));
  EXPECT_FALSE(frame_json<Request>(frame(ping + ping)));
  EXPECT_FALSE(frame_json<Request>(frame("")));
  EXPECT_EQ(frame_json<Request>(Frame{ping, kDataFrame}).error().to_string(), "expected JSON frame");
  // A frame-sized nest of brackets is refused by depth, not by the stack.
  for (char open : {'[', '{'}) {
    // As many brackets as the largest frame can carry. Response is tried as well as Request
    // because it also accepts an array at the top level.
    auto deep = frame_json<Request>(frame(std::string(kMaxFrameBytes, open)));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().kind(), ErrorKind::decode);
    auto deep_response = frame_json<Response>(frame(std::string(kMaxFrameBytes, open)));
    ASSERT_FALSE(deep_response);
    EXPECT_EQ(deep_response.error().kind(), ErrorKind::decode);
  }
}

TEST(Response, DecodesAnyKeyOrderExtraKeysAndThePositionalForm) {
  // A response may also be an array of version, request id, ok, result and error, in that order.
  // Items after ok can be left off, so three are enough. A null result or error counts as absent,
  // while an empty object is a result.
  struct Case {
    std::string payload;
    bool ok;
    std::optional<nlohmann::json> result;
    std::optional<std::string> error;
  } cases[] = {
      {R"({"result":{"b":1,"a":[true]},"extra":{"x":1},"ok":true,"request_id":"r","version":1})", true,
       nlohmann::json::parse(R"({"a":[true],"b":1})"), std::nullopt},
      {R"({"version":1,"request_id":"r","ok":true})", true, std::nullopt, std::nullopt},
      {R"({"version":1,"request_id":"r","ok":true,"result":null})", true, std::nullopt, std::nullopt},
      {R"({"version":1,"request_id":"r","ok":false,"error":"boom"})", false, std::nullopt, "boom"},
      {R"({"version":1,"request_id":"r","ok":false,"error":null})", false, std::nullopt, std::nullopt},
      {R"([1,"r",true,{}])", true, nlohmann::json::object(), std::nullopt},
      {R"([1,"r",false,null,"boom"])", false, std::nullopt, "boom"},
      {R"([1,"r",false])", false, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = Response::decode(c.payload);
    ASSERT_TRUE(r) << c.payload << ": " << r.error().to_string();
    EXPECT_EQ(r->version, 1);
    EXPECT_EQ(r->request_id, "r");
    EXPECT_EQ(r->ok, c.ok) << c.payload;
    // The parsed values are compared, not their text, so the order of keys inside the result makes
    // no difference.
    EXPECT_EQ(r->result, c.result) << c.payload;
    EXPECT_EQ(r->error_text, c.error) << c.payload;
  }
}

TEST(Response, RefusesMalformedResponses) {
  // Extra keys are ignored in a response, but a repeated one is refused, also inside the result,
  // where `a` appears twice. The array form needs at least ok, so two items are too few.
  struct Case {
    std::string payload;
    std::string message;
  } cases[] = {
      {R"({"version":1,"request_id":"r"})", "missing field `ok`"},
      {R"({"version":1,"request_id":"r","ok":true,"ok":true})", "duplicate field `ok`"},
      {R"({"version":1,"request_id":"r","ok":true,"result":{"a":1,"a":2}})", "duplicate key `a`"},
      {R"({"version":1,"request_id":"r","ok":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"version":1,"request_id":"r","ok":false,"error":5})", "invalid type: integer `5`, expected a string"},
      {R"([1,"r"])", "invalid length 2, expected struct Response with 5 elements"},
      {"true", "invalid type: boolean `true`, expected struct Response"},
  };
  for (const auto& c : cases) {
    auto r = Response::decode(c.payload);
    ASSERT_FALSE(r) << c.payload;
    EXPECT_EQ(r.error().kind(), ErrorKind::decode);
    // The rest of the message, such as the place in the payload, is left open.
    EXPECT_THAT(r.error().to_string(), StartsWith(c.message)) << c.payload;
  }
}

TEST(Response, IntoResultGivesTheResultOrTheWorkersError) {
  // nlohmann reads a list of pairs that start with a string as an object, so this result is
  // {"bytes":3}.
  auto value = Response::success("r", {{"bytes", 3}}).into_result();
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, nlohmann::json({{"bytes", 3}}));

  // A success without a result is not an error: it gives a JSON null, so a caller that expects
  // fields has to allow for it.
  Response bare;
  bare.ok = true;
  auto null = std::move(bare).into_result();
  ASSERT_TRUE(null);
  EXPECT_TRUE(null->is_null());

  // The worker's text becomes the error as it stands, with nothing put before it.
  auto failed = Response::error("r", "rename /a to /b: exists").into_result();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "rename /a to /b: exists");

  // A failure without a text still has to become an error, so it gets a fixed message.
  auto silent = Response::decode(R"({"version":1,"request_id":"r","ok":false})").value().into_result();
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().to_string(), "request failed");
}

}  // namespace
}  // namespace vorsa
