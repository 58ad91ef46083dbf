/*
 * Pins down the JSON form of AttachControl and ServerEvent, two messages whose variant is named by
 * a tag field. For each type one table encodes to an exact text and decodes it again, a second
 * holds looser spellings that must decode to the same values, and a third holds payloads that must
 * fail along with the start of the error text. The refusal tables go through decode_error, which
 * also checks the kind of the error. A final test feeds both decoders a payload of nothing but
 * opening brackets.
 */
#include "lib/protocol/attach_message.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/protocol/frame.hpp"

namespace vorsa {
namespace {

using ::testing::StartsWith;

// Gives "<ok>" for a payload that decodes, so a case that should have been refused fails its text
// comparison with a readable value and the error of a good result is never touched.
template <typename M>
std::string decode_error(std::string_view payload) {
  auto r = M::decode(payload);
  if (r) return "<ok>";
  EXPECT_EQ(r.error().kind(), ErrorKind::decode) << payload;
  return r.error().to_string();
}

TEST(AttachControl, EncodesTagThenFieldsAndRoundTrips) {
  // The numbers sit at the ends of their ranges: 0 and 65535 for the unsigned 16-bit sizes, and
  // the lowest signed 32-bit value for the signal. That one is written as -2147483647 - 1 because
  // 2147483648 does not fit an int.
  struct Case {
    AttachControl message;
    std::string text;
  } cases[] = {
      {{control::Resize{50, 132}}, R"({"op":"resize","rows":50,"cols":132})"},
      {{control::Resize{0, 65535}}, R"({"op":"resize","rows":0,"cols":65535})"},
      {{control::Signal{-2147483647 - 1}}, R"({"op":"signal","signal":-2147483648})"},
      {{control::Detach{}}, R"({"op":"detach"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.message.encode(), c.text);
    // This goes through the frame layer with a JSON frame, while the other AttachControl tables
    // call decode on the bare payload.
    auto back = frame_json<AttachControl>(Frame{c.text, kJsonFrame});
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, c.message) << c.text;
  }
}

TEST(AttachControl, DecodesLenientForms) {
  // Keys may come in any order, and a key the variant does not use is ignored even with a value of
  // the wrong type, as "rows":"x" is for detach. An array is read by position with the tag first,
  // so ["resize",24,80] means 24 rows and 80 columns. White space after the value is allowed.
  struct Case {
    std::string payload;
    AttachControl message;
  } cases[] = {
      {R"({"op":"detach","rows":"x","op2":1,"signal":null})", {control::Detach{}}},
      {R"({"cols":2,"extra":[1],"rows":1,"op":"resize"})", {control::Resize{1, 2}}},
      {R"({"op":"signal","signal":9,"rows":1})", {control::Signal{9}}},
      {R"(["resize",24,80])", {control::Resize{24, 80}}},
      {R"(["signal",15])", {control::Signal{15}}},
      {R"(["detach"])", {control::Detach{}}},
      {"{\"op\":\"detach\"} \n", {control::Detach{}}},
  };
  for (const auto& c : cases) {
    auto r = AttachControl::decode(c.payload);
    ASSERT_TRUE(r) << c.payload << ": " << r.error().to_string();
    EXPECT_EQ(*r, c.message) << c.payload;
  }
}

TEST(AttachControl, RefusesMalformedControls) {
  // Fields of the chosen variant are required, null does not stand in for a number, and a value
  // one past its range is refused, such as 65536 for a size. An array that is too short is a
  // length error that counts the tag, so ["resize",24] has length 2 of 3, while one that is too
  // long counts as trailing characters.
  struct Case {
    std::string payload;
    std::string message;
  } cases[] = {
      // Unlike a request's "op", an index is never a variant here.
      {R"({"op":2})", "invalid type: integer `2`, expected variant identifier"},
      {R"({"op":"Detach"})", "unknown variant `Detach`, expected one of `resize`, `signal`, `detach`"},
      {R"({"op":null})", "invalid type: null, expected variant identifier"},
      {R"({"rows":1})", "missing field `op`"},
      {R"({"op":"detach","op":"detach"})", "duplicate field `op`"},
      {R"({"op":"resize","rows":50})", "missing field `cols`"},
      {R"({"op":"resize","rows":50,"cols":null})", "invalid type: null, expected u16"},
      {R"({"op":"resize","rows":50,"cols":1,"cols":2})", "duplicate field `cols`"},
      {R"({"op":"resize","rows":65536,"cols":1})", "invalid value: integer `65536`, expected u16"},
      {R"({"op":"signal","signal":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"op":"signal","signal":"INT"})", "invalid type: string \"INT\", expected i32"},
      {R"({"op":"signal"})", "missing field `signal`"},
      {R"({"op":"detach"} {"op":"detach"})", "trailing characters"},
      {R"(["resize",24])", "invalid length 2, expected internally tagged enum AttachControl with 3 elements"},
      {R"(["detach",1])", "trailing characters"},
      {R"([])", "invalid length 0"},
      {R"("detach")", "invalid type: string \"detach\", expected a message tagged by `op`"},
      {"", "EOF while parsing a value"},
  };
  // Only the start is compared, so the decoder may add detail after the message.
  for (const auto& c : cases) EXPECT_THAT(decode_error<AttachControl>(c.payload), StartsWith(c.message)) << c.payload;
}

TEST(ServerEvent, EncodesTagThenFieldsAndRoundTrips) {
  // An absent code or signal is written as null, but fell_behind is left out unless it is true:
  // the first error case has no such key, the second does.
  struct Case {
    ServerEvent message;
    std::string text;
  } cases[] = {
      {{event::Exit{{std::nullopt, 9, false, 1700000000000}}},
       R"({"event":"exit","exit":{"code":null,"signal":9,"oom_killed":false,"exited_at_ms":1700000000000}})"},
      {{event::Exit{{0, std::nullopt, true, 5}}},
       R"({"event":"exit","exit":{"code":0,"signal":null,"oom_killed":true,"exited_at_ms":5}})"},
      {{event::Error{"client fell behind \"live\" output"}},
       R"({"event":"error","message":"client fell behind \"live\" output"})"},
      {{event::Error{"behind", true}}, R"({"event":"error","message":"behind","fell_behind":true})"},
      {{event::Layout{true, false, true}},
       R"({"event":"layout","alt_screen":true,"margins_reset":false,"erase_reset":true})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.message.encode(), c.text);
    auto back = ServerEvent::decode(c.text);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, c.message) << c.text;
  }
}

TEST(ServerEvent, DecodesLenientForms) {
  // The nested exit object may be an array too: [1,null,false,2] is code, signal, oom_killed and
  // exited_at_ms in that order. An error without fell_behind decodes to the same value as one
  // built from its message alone.
  struct Case {
    std::string payload;
    ServerEvent message;
  } cases[] = {
      // A missing or null code or signal is absent.
      {R"({"event":"exit","exit":{"oom_killed":false,"exited_at_ms":7}})",
       {event::Exit{{std::nullopt, std::nullopt, false, 7}}}},
      {R"({"exit":{"signal":null,"exited_at_ms":7,"oom_killed":true,"code":3,"x":1},"event":"exit","y":2})",
       {event::Exit{{3, std::nullopt, true, 7}}}},
      {R"({"event":"error","message":"m","exit":5})", {event::Error{"m"}}},
      {R"(["layout",false,true,false])", {event::Layout{false, true, false}}},
      {R"(["exit",[1,null,false,2]])", {event::Exit{{1, std::nullopt, false, 2}}}},
      {R"(["error","gone"])", {event::Error{"gone"}}},
  };
  for (const auto& c : cases) {
    auto r = ServerEvent::decode(c.payload);
    ASSERT_TRUE(r) << c.payload << ": " << r.error().to_string();
    EXPECT_EQ(*r, c.message) << c.payload;
  }
}

TEST(ServerEvent, RefusesMalformedEvents) {
  // In the exit object only code and signal may be missing; oom_killed and exited_at_ms are
  // required. The tag is case-sensitive and must be a string, and 1 is not taken for true.
  struct Case {
    std::string payload;
    std::string message;
  } cases[] = {
      {R"({"event":"exit","exit":{"code":null,"signal":9,"oom_killed":false}})", "missing field `exited_at_ms`"},
      {R"({"event":"exit","exit":{"exited_at_ms":1}})", "missing field `oom_killed`"},
      {R"({"event":"exit"})", "missing field `exit`"},
      {R"({"event":"exit","exit":null})", "invalid type: null, expected struct ExitInfo"},
      {R"({"event":"error"})", "missing field `message`"},
      {R"({"event":"error","message":1})", "invalid type: integer `1`, expected a string"},
      {R"({"event":"layout","alt_screen":true,"margins_reset":false})", "missing field `erase_reset`"},
      {R"({"event":"layout","alt_screen":1,"margins_reset":false,"erase_reset":false})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"event":"layout","alt_screen":true,"alt_screen":true,"margins_reset":false,"erase_reset":false})",
       "duplicate field `alt_screen`"},
      {R"({"event":"Exit"})", "unknown variant `Exit`, expected one of `exit`, `error`, `layout`"},
      {R"({"event":0})", "invalid type: integer `0`, expected variant identifier"},
      {R"({"event":"error","event":"error","message":"m"})", "duplicate field `event`"},
      {R"({"message":"m"})", "missing field `event`"},
  };
  for (const auto& c : cases) EXPECT_THAT(decode_error<ServerEvent>(c.payload), StartsWith(c.message)) << c.payload;
}

TEST(AttachMessages, AFrameSizedNestIsADecodeErrorNotAStackOverflow) {
  for (char open : {'[', '{'}) {
    // In the '[' case each byte opens one more level, so a parser that recursed once per level
    // without a bound would run out of stack on a payload of this size.
    std::string deep(kMaxFrameBytes, open);
    auto control = frame_json<AttachControl>(Frame{deep, kJsonFrame});
    ASSERT_FALSE(control);
    EXPECT_EQ(control.error().kind(), ErrorKind::decode);
    auto event = frame_json<ServerEvent>(Frame{deep, kJsonFrame});
    ASSERT_FALSE(event);
    EXPECT_EQ(event.error().kind(), ErrorKind::decode);
  }
}

}  // namespace
}  // namespace vorsa
