// What a session's agent last said it was doing, pushed by a hook through
// `vo state-report`. The worker takes only these names and keeps the name in
// the session record (`reported_state`); `vo watch` reads it back.
#pragma once

#include <span>

#include "lib/base/enum_names.hpp"

namespace vorsa {

enum class ReportedState { idle, waiting, working };
inline constexpr EnumName<ReportedState> kReportedStateNames[] = {
    {ReportedState::idle, "idle"}, {ReportedState::waiting, "waiting"}, {ReportedState::working, "working"}};
static_assert(names_every_value_in_order(kReportedStateNames));
constexpr std::span<const EnumName<ReportedState>> enum_names(ReportedState) { return kReportedStateNames; }

}  // namespace vorsa
