#pragma once

#include <optional>

#include "board/BoardCommand.h"
#include "limits/SafetySettings.h"

// The part of the gate's check that does not depend on the board being there
// or on the outputs' owners: the arguments, the installed drivers' ranges and
// the user's limits. The gate asks it of every command; the protocol checker
// asks it of every command a run would send, so a run the gate would stop
// halfway is refused before it starts.
class ValueCheck {
public:
    // groupFrequency: for a switch-on, the frequency of the channel's group
    // that the board runs it at (sent with it when the board has not been
    // told it); none when not known to the caller.
    static Verdict CheckValues(const BoardCommand& command, const bool driverInstalled[5],
                               const SafetyLimits& limits,
                               std::optional<int> groupFrequency = std::nullopt);
    static Verdict CheckArguments(const BoardCommand& command);
    static Verdict CheckRanges(const BoardCommand& command, const bool driverInstalled[5],
                               const SafetyLimits& limits, std::optional<int> groupFrequency);
};
