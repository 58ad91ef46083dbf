// Messages of an attach stream.
//
// After the worker answered an attach request and sent the replay data
// frame, the connection carries frames both ways until one side ends it:
//
//   client -> worker   data frame: keyboard input for the workload
//                      JSON frame: one AttachControl
//                      type-3 frame: ends the stream
//   worker -> client   data frame: workload output, in order
//                      JSON frame: one ServerEvent (exit and error are last)
//
// Wire forms, compact JSON, the tag first, then the fields in this order:
//   {"op":"resize","rows":50,"cols":132}   {"op":"signal","signal":2}
//   {"op":"detach"}
//   {"event":"exit","exit":{"code":null,"signal":9,"oom_killed":false,
//                           "exited_at_ms":1700000000000}}
//   {"event":"error","message":"..."}   {"event":"error","message":"...","fell_behind":true}
//   {"event":"layout","alt_screen":true,"margins_reset":false,"erase_reset":false}
//
// Decoding: the tag appears exactly once and is one of the names, exactly (an
// index is not accepted here, unlike a request's "op"); every field of the
// variant is required except the exit's "code" and "signal" (missing or null
// mean absent); keys that are not the variant's are ignored; a repeated key
// is refused. The positional form, an array of the tag then the fields in
// order, is accepted too; nothing writes it.
//
// Both ends write a stream from several threads, each whole frame under one
// lock per connection (frame.hpp), so frames never interleave.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "lib/base/error.hpp"
#include "lib/session/session_record.hpp"

namespace vorsa {

namespace control {
// The size of the client's terminal area for this session changed.
struct Resize {
  uint16_t rows = 0;
  uint16_t cols = 0;
  bool operator==(const Resize&) const = default;
};
// Deliver this signal number to the workload.
struct Signal {
  int32_t signal = 0;
  bool operator==(const Signal&) const = default;
};
// The client leaves the session; the stream ends.
struct Detach {
  bool operator==(const Detach&) const = default;
};
}  // namespace control

// Client to worker.
struct AttachControl {
  std::variant<control::Resize, control::Signal, control::Detach> message;

  std::string encode() const;
  // Errors are ErrorKind::decode, positioned in `payload`.
  static Result<AttachControl> decode(std::string_view payload);

  bool operator==(const AttachControl&) const = default;
};

namespace event {
// The workload has ended; the last message of the stream.
struct Exit {
  ExitInfo exit;
  bool operator==(const Exit&) const = default;
};
// The worker ends this client's stream for the reason given; the last
// message of the stream. `fell_behind` (written only when true): the client
// was dropped for falling behind the live output, and a new attach gets a
// fresh screen.
struct Error {
  std::string message;
  std::optional<bool> fell_behind{};
  bool operator==(const Error&) const = default;
};
// The rendered screen's layout changed (only to clients that asked for the
// screen).
struct Layout {
  bool alt_screen = false;
  bool margins_reset = false;
  bool erase_reset = false;
  bool operator==(const Layout&) const = default;
};
}  // namespace event

// Worker to client.
struct ServerEvent {
  std::variant<event::Exit, event::Error, event::Layout> message;

  std::string encode() const;
  static Result<ServerEvent> decode(std::string_view payload);

  bool operator==(const ServerEvent&) const = default;
};

}  // namespace vorsa
