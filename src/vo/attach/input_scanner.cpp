/*
 * Runs each read through a byte-wise state machine whose only memory between calls is prefix_.
 * Ordinary bytes gather in a run, which is flushed before a switch or detach so that the actions
 * keep the typing order.
 */
#include "vo/attach/input_scanner.hpp"

#include <optional>
#include <utility>

namespace vorsa {

namespace {
std::optional<InputSwitch> hotkey_switch(char c) {
  switch (c) {
    case 'n':
      return InputSwitch{SwitchKind::next, 0};
    case 'p':
      return InputSwitch{SwitchKind::previous, 0};
    case 'N':
      return InputSwitch{SwitchKind::next_all, 0};
    case 'P':
      return InputSwitch{SwitchKind::previous_all, 0};
    case 'l':
      return InputSwitch{SwitchKind::last, 0};
    default:
      // '3' gives number 3; '0' is no hotkey and goes to the session after the Ctrl-b.
      if (c >= '1' && c <= '9') return InputSwitch{SwitchKind::number, static_cast<uint64_t>(c - '0')};
      return std::nullopt;
  }
}
}  // namespace

std::vector<InputAction> InputScanner::scan(std::string_view bytes) {
  std::vector<InputAction> actions;
  std::string run;
  auto flush = [&] {
    if (!run.empty()) actions.emplace_back(InputData{std::exchange(run, {})});
  };
  for (size_t i = 0; i < bytes.size();) {
    const char c = bytes[i];
    if (!prefix_) {
      if (c == kPrefixKey) {
        prefix_ = true;
      } else {
        run.push_back(c);
      }
      ++i;
      continue;
    }
    // Cleared before the lookup: a byte that is no hotkey is not stepped over, and with the prefix
    // still set the loop would never end.
    prefix_ = false;
    if (c == 'd') {
      flush();
      actions.emplace_back(InputDetach{});
      return actions;
    }
    if (auto sw = hotkey_switch(c)) {
      flush();
      actions.emplace_back(*sw);
      ++i;
      continue;
    }
    // Not a hotkey: the Ctrl-b goes through, and this byte is looked at
    // again as ordinary input (a second Ctrl-b arms the prefix anew).
    run.push_back(kPrefixKey);
  }
  // A Ctrl-b that ends the read is not in this run: prefix_ carries it to the next call.
  flush();
  return actions;
}

}  // namespace vorsa
