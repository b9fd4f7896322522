/*
 * Decides whether a board command may be sent, from the command, the installed drivers and the
 * user's limits alone; it keeps no state and sends nothing. CheckValues runs the stages in order:
 * arguments first, then driver ranges and limits, and the first failure becomes the verdict. The
 * order matters because CheckRanges uses the command's index on the limit arrays without testing
 * it, so a direct caller must have passed CheckArguments before. A default Verdict means allowed;
 * a refusal carries a reason and a text for the user.
 */
#include "limits/ValueCheck.h"

#include <algorithm>

#include "board/CommandText.h"
#include "board/DriverRanges.h"
#include "board/Quantities.h"

namespace {

using Op = BoardCommand::Op;

Verdict Refuse(Verdict::Reason reason, QString text) {
    return Verdict{false, reason, std::move(text)};
}

bool IsChannel(int c) {
    return c >= 0 && c < kChannelCount;
}

}  // namespace

Verdict ValueCheck::CheckArguments(const BoardCommand& command) {
    const int i = command.index;
    const int v = command.value;
    // Commands not listed in the switch have no argument to test and pass.
    bool argumentOk = true;
    switch (command.op) {
        case Op::ChannelOn:
        case Op::ChannelOff:
        case Op::SetAmplitude:
            argumentOk = IsChannel(i);
            break;
        case Op::SetFrequency:
            // Only the group is tested here; the frequency itself needs the installed drivers and
            // is left to CheckRanges, as is an amplitude.
            argumentOk = i >= 0 && i < kFrequencyGroupCount;
            break;
        case Op::SetShape:
            argumentOk = (i == 0 || i == 1) && v >= 0 && v <= 3;
            break;
        case Op::OpenValve:
        case Op::CloseValve:
            // Valves are numbered from 1, unlike channels and groups, which count from 0.
            argumentOk = i == 1 || i == 2;
            break;
        case Op::SetFluid:
            argumentOk = v == 0 || v == 1;
            break;
        case Op::StreamOn:
        case Op::StreamOff:
            // Kind 0 is NONE and has no stream to switch.
            argumentOk = static_cast<int>(command.kind) > 0 &&
                         static_cast<int>(command.kind) < kSensorKindCount;
            break;
        case Op::SelectRegulation:
            argumentOk = v >= kFlowControlNone && v <= kFlowControlVolume;
            break;
        case Op::SetRegulationTarget:
            argumentOk = v >= 0;
            break;
        default:
            break;
    }
    if (!argumentOk) {
        return Refuse(Verdict::Reason::BadArgument,
                      QStringLiteral("\"%1\" is not a valid command; check the channel, valve or "
                                     "value given.")
                          .arg(CommandText(command)));
    }
    return {};
}

Verdict ValueCheck::CheckValues(const BoardCommand& command, const bool driverInstalled[5],
                                const SafetyLimits& limits, std::optional<int> groupFrequency) {
    // Bringing every output to its safe state must not depend on arguments, drivers or limits.
    if (command.op == Op::AllOff)
        return {};
    if (Verdict arguments = CheckArguments(command); !arguments.allowed)
        return arguments;
    return CheckRanges(command, driverInstalled, limits, groupFrequency);
}

Verdict ValueCheck::CheckRanges(const BoardCommand& command, const bool installed[5],
                                const SafetyLimits& limits, std::optional<int> groupFrequency) {
    const int i = command.index;
    const int v = command.value;
    switch (command.op) {
        case Op::ChannelOn:
        case Op::SetAmplitude: {
            const ValueRange range = AmplitudeRangeFor(installed, i);
            // An empty range means no installed driver serves the channel. It has to be caught
            // first, since its minimum and maximum mean nothing below.
            if (range.IsEmpty()) {
                return Refuse(Verdict::Reason::Limit,
                              QStringLiteral("CH%1 has no pump driver installed.").arg(i + 1));
            }
            if (command.op == Op::ChannelOn) {
                // With a driver minimum of 50 and a limit of 40, no amplitude could satisfy both,
                // so the channel may not start at all. The command's own value is not looked at
                // for a switch-on.
                if (limits.maxAmplitude[i] < range.minimum) {
                    return Refuse(Verdict::Reason::Limit,
                                  QStringLiteral("CH%1 limit %2 is below the driver's lowest "
                                                 "amplitude %3; raise it in the Safety view.")
                                      .arg(i + 1)
                                      .arg(limits.maxAmplitude[i])
                                      .arg(range.minimum));
                }
                // The channel runs at its group's frequency, as the link sends it.
                const int group = FrequencyGroupOfChannel(i);
                const ValueRange frequencies = FrequencyRangeFor(installed, group);
                // Skipped when the caller doesn't know the frequency or no range is available;
                // clamp needs a proper minimum and maximum.
                if (groupFrequency && !frequencies.IsEmpty()) {
                    // CDeviceLink::SetFrequency clamps the same way, so the limit is compared with
                    // what is really sent. With a range of 50 to 800, a request for 20 goes out as
                    // 50, and a limit of 40 refuses it.
                    const int f =
                        std::clamp(*groupFrequency, frequencies.minimum, frequencies.maximum);
                    if (f > limits.FrequencyLimit(group)) {
                        return Refuse(Verdict::Reason::Limit,
                                      QStringLiteral("CH%1 would run at %2 Hz, above the %3 "
                                                     "limit %4 Hz; lower the frequency first.")
                                          .arg(i + 1)
                                          .arg(f)
                                          .arg(FrequencyGroupName(group))
                                          .arg(limits.FrequencyLimit(group)));
                    }
                }
                return {};
            }
            // The driver's range comes before the user's limit, so that nobody is told to raise a
            // limit when the driver could not take the value anyway.
            if (!range.Contains(v)) {
                return Refuse(Verdict::Reason::Limit,
                              QStringLiteral("CH%1 amplitude %2 is outside the driver's %3-%4.")
                                  .arg(i + 1)
                                  .arg(v)
                                  .arg(range.minimum)
                                  .arg(range.maximum));
            }
            // A value equal to the limit is allowed.
            if (v > limits.maxAmplitude[i]) {
                return Refuse(Verdict::Reason::Limit,
                              QStringLiteral("CH%1 amplitude %2 is above its limit %3; raise the "
                                             "limit in the Safety view if this is intended.")
                                  .arg(i + 1)
                                  .arg(v)
                                  .arg(limits.maxAmplitude[i]));
            }
            return {};
        }
        case Op::SetFrequency: {
            // For this command the index is a frequency group, not a channel.
            const ValueRange range = FrequencyRangeFor(installed, i);
            if (range.IsEmpty()) {
                return Refuse(
                    Verdict::Reason::Limit,
                    QStringLiteral("%1 has no pump driver installed.").arg(FrequencyGroupName(i)));
            }
            if (!range.Contains(v)) {
                return Refuse(Verdict::Reason::Limit,
                              QStringLiteral("%1 frequency %2 Hz is outside the driver's %3-%4 Hz.")
                                  .arg(FrequencyGroupName(i))
                                  .arg(v)
                                  .arg(range.minimum)
                                  .arg(range.maximum));
            }
            // For group 0 this is the lowest of four channel limits, so one channel limited to 200
            // Hz refuses 250 Hz for all of them.
            if (v > limits.FrequencyLimit(i)) {
                return Refuse(Verdict::Reason::Limit,
                              QStringLiteral("%1 frequency %2 Hz is above its limit %3 Hz; raise "
                                             "the limit in the Safety view if this is intended.")
                                  .arg(FrequencyGroupName(i))
                                  .arg(v)
                                  .arg(limits.FrequencyLimit(i)));
            }
            return {};
        }
        case Op::SetRegulationTarget:
            // Negative targets were refused with the arguments, so only the upper end is left:
            // with the default ceiling 100000 passes and 100001 does not.
            if (v > limits.targetCeiling) {
                return Refuse(Verdict::Reason::Limit,
                              QStringLiteral("Regulation target %1 is above the ceiling %2; raise "
                                             "the ceiling in the Safety view if this is intended.")
                                  .arg(v)
                                  .arg(limits.targetCeiling));
            }
            return {};
        default:
            // Switch-offs, valves, streams and the other commands carry no amplitude, frequency or
            // target to hold against a limit.
            return {};
    }
}
