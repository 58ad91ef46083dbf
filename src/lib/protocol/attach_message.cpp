#include "lib/protocol/attach_message.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <vector>

#include "lib/base/json.hpp"
#include "lib/protocol/protocol.hpp"

namespace vorsa {

namespace {

using json::StructReader;
using Field = StructReader::Field;
using ordered = nlohmann::ordered_json;
constexpr auto kRequired = StructReader::Presence::required;

constexpr std::array<std::string_view, 3> kControlNames = {"resize", "signal", "detach"};
constexpr std::array<std::string_view, 3> kEventNames = {"exit", "error", "layout"};

// The tag first, then the variant's own fields, all required: one pass of
// the struct reader finds missing, repeated and ill-typed keys, and reads
// the positional form the same way.
constexpr Field kResizeFields[] = {{"op", kRequired}, {"rows", kRequired}, {"cols", kRequired}};
constexpr Field kSignalFields[] = {{"op", kRequired}, {"signal", kRequired}};
constexpr Field kDetachFields[] = {{"op", kRequired}};
constexpr Field kExitFields[] = {{"event", kRequired}, {"exit", kRequired}};
constexpr Field kErrorFields[] = {{"event", kRequired}, {"message", kRequired}};
constexpr Field kLayoutFields[] = {
    {"event", kRequired}, {"alt_screen", kRequired}, {"margins_reset", kRequired}, {"erase_reset", kRequired}};

constexpr std::string_view kControlRecord = "internally tagged enum AttachControl";
constexpr std::string_view kEventRecord = "internally tagged enum ServerEvent";

}  // namespace

std::string AttachControl::encode() const {
  ordered j = ordered::object();
  j["op"] = kControlNames[message.index()];
  if (auto* m = std::get_if<control::Resize>(&message)) {
    j["rows"] = m->rows;
    j["cols"] = m->cols;
  } else if (auto* m = std::get_if<control::Signal>(&message)) {
    j["signal"] = m->signal;
  }
  return json::to_compact(j);
}

Result<AttachControl> AttachControl::decode(std::string_view payload) {
  json::Value v = TRY(json::parse(payload));
  size_t index = TRY(decode_message_tag(v, "op", kControlNames, false));
  AttachControl out;
  switch (index) {
    case 0: {
      control::Resize r;
      TRY(StructReader(kControlRecord, kResizeFields, StructReader::Unknown::skip)
              .read(v, [&](size_t k, const json::Value& e) -> Status {
                if (k == 1) r.rows = TRY(json::as_u16(e));
                if (k == 2) r.cols = TRY(json::as_u16(e));
                return ok();
              }));
      out.message = r;
      break;
    }
    case 1: {
      control::Signal s;
      TRY(StructReader(kControlRecord, kSignalFields, StructReader::Unknown::skip)
              .read(v, [&](size_t k, const json::Value& e) -> Status {
                if (k == 1) s.signal = TRY(json::as_i32(e));
                return ok();
              }));
      out.message = s;
      break;
    }
    default:
      // Detach ignores every other key; the reader still refuses a second tag.
      TRY(StructReader(kControlRecord, kDetachFields, StructReader::Unknown::skip)
              .read(v, [](size_t, const json::Value&) -> Status { return ok(); }));
      out.message = control::Detach{};
      break;
  }
  return out;
}

std::string ServerEvent::encode() const {
  ordered j = ordered::object();
  j["event"] = kEventNames[message.index()];
  if (auto* m = std::get_if<event::Exit>(&message)) {
    j["exit"] = to_ordered_json(m->exit);
  } else if (auto* m = std::get_if<event::Error>(&message)) {
    j["message"] = m->message;
  } else if (auto* m = std::get_if<event::Layout>(&message)) {
    j["alt_screen"] = m->alt_screen;
    j["margins_reset"] = m->margins_reset;
    j["erase_reset"] = m->erase_reset;
  }
  return json::to_compact(j);
}

Result<ServerEvent> ServerEvent::decode(std::string_view payload) {
  json::Value v = TRY(json::parse(payload));
  size_t index = TRY(decode_message_tag(v, "event", kEventNames, false));
  ServerEvent out;
  switch (index) {
    case 0: {
      event::Exit e;
      TRY(StructReader(kEventRecord, kExitFields, StructReader::Unknown::skip)
              .read(v, [&](size_t k, const json::Value& m) -> Status {
                if (k == 1) e.exit = TRY(decode_exit_info(m));
                return ok();
              }));
      out.message = std::move(e);
      break;
    }
    case 1: {
      event::Error e;
      TRY(StructReader(kEventRecord, kErrorFields, StructReader::Unknown::skip)
              .read(v, [&](size_t k, const json::Value& m) -> Status {
                if (k == 1) e.message = TRY(json::as_string(m));
                return ok();
              }));
      out.message = std::move(e);
      break;
    }
    default: {
      event::Layout l;
      TRY(StructReader(kEventRecord, kLayoutFields, StructReader::Unknown::skip)
              .read(v, [&](size_t k, const json::Value& m) -> Status {
                if (k == 0) return ok();  // the tag
                bool flag = TRY(json::as_bool(m));
                if (k == 1) l.alt_screen = flag;
                if (k == 2) l.margins_reset = flag;
                if (k == 3) l.erase_reset = flag;
                return ok();
              }));
      out.message = l;
      break;
    }
  }
  return out;
}

}  // namespace vorsa
