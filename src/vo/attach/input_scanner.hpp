// Splits what the user types during an attach into bytes for the session
// and the Ctrl-b hotkeys.
//
// Ctrl-b (0x02) arms the prefix; the byte after it picks the action:
//   d        detach (the rest of that read is dropped)
//   n p      next / previous session of this workspace
//   N P      next / previous session of all workspaces
//   l        the session attached before the last switch
//   1 .. 9   that session of this workspace
//   other    0x02 is forwarded, then the byte counts as fresh input, so
//            Ctrl-b Ctrl-b sends one Ctrl-b and arms the prefix again.
// The prefix survives from one read to the next.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vorsa {

enum class SwitchKind : uint8_t { next, previous, next_all, previous_all, last, number };

struct InputData {
  std::string bytes;  // never empty
  bool operator==(const InputData&) const = default;
};
struct InputDetach {
  bool operator==(const InputDetach&) const = default;
};
struct InputSwitch {
  SwitchKind kind = SwitchKind::next;
  uint64_t number = 0;  // 1 to 9 for SwitchKind::number
  bool operator==(const InputSwitch&) const = default;
};
using InputAction = std::variant<InputData, InputDetach, InputSwitch>;

inline constexpr char kPrefixKey = 0x02;

class InputScanner {
 public:
  // The actions of one read, in input order.
  std::vector<InputAction> scan(std::string_view bytes);
  bool prefix_pending() const { return prefix_; }

 private:
  bool prefix_ = false;
};

}  // namespace vorsa
