/*
 * Turns a BoardCommand into a bit mask of the outputs it acts on and into a short English line for
 * people to read. Both functions switch on the op, which decides how index is read: channels and
 * groups count from 0, valves from 1. They keep no state and refuse nothing, so an index out of
 * range still gives a result.
 */
#include "board/CommandText.h"

#include "board/DeviceTypes.h"
#include "board/Quantities.h"

// Kept apart from the gate: the session record's module needs the text
// without pulling in the gate and its meta-objects.

namespace {

using Op = BoardCommand::Op;

bool IsChannel(int c) {
    return c >= 0 && c < kChannelCount;
}

}  // namespace

// Shape groups 0 and 1 borrow the first two names. A group outside the table is spelled out, so 3
// gives "group 3" instead of reading past the array.
QString FrequencyGroupName(int group) {
    static const char* const kNames[kFrequencyGroupCount] = {"CH1-CH4", "CH5", "CH6"};
    return group >= 0 && group < kFrequencyGroupCount ? QString::fromLatin1(kNames[group])
                                                      : QStringLiteral("group %1").arg(group);
}

unsigned TouchedOutputs(const BoardCommand& command) {
    auto bit = [](Output o) { return 1u << static_cast<unsigned>(o); };
    switch (command.op) {
        case Op::ChannelOn:
        case Op::ChannelOff:
        case Op::SetAmplitude:
            // Output starts with Ch1 to Ch6, so the channel index is also the bit number: index 4
            // gives 0x10, Ch5. The check keeps a negative or huge index out of the shift, which
            // would be undefined.
            return IsChannel(command.index) ? 1u << unsigned(command.index) : 0u;
        case Op::SetFrequency:
            // In the same bit order, 0xf is Ch1 to Ch4, 0x10 is Ch5 and 0x20 is Ch6.
            return command.index == 0 ? 0xfu : command.index == 1 ? 0x10u : 0x20u;
        case Op::SetShape:
            return command.index == 0 ? 0xfu : 0x10u;
        case Op::OpenValve:
        case Op::CloseValve:
            return command.index == 1 ? bit(Output::Valve1) : bit(Output::Valve2);
        case Op::SelectRegulation:
        case Op::SetRegulationTarget:
        case Op::StartRegulation:
        case Op::StopRegulation:
            return bit(Output::Regulation);
        default:
            return 0;
    }
}

QString CommandText(const BoardCommand& command) {
    const int i = command.index;
    const int v = command.value;
    switch (command.op) {
        case Op::ChannelOn:
            return QStringLiteral("CH%1 on").arg(i + 1);
        case Op::ChannelOff:
            return QStringLiteral("CH%1 off").arg(i + 1);
        case Op::SetAmplitude:
            return QStringLiteral("CH%1 amplitude %2").arg(i + 1).arg(v);
        case Op::SetFrequency:
            return QStringLiteral("%1 frequency %2 Hz").arg(FrequencyGroupName(i)).arg(v);
        case Op::SetShape:
            return QStringLiteral("%1 shape %2").arg(FrequencyGroupName(i)).arg(v);
        case Op::OpenValve:
            // No +1 here, unlike the channels: valve indexes already start at 1.
            return QStringLiteral("valve %1 open").arg(i);
        case Op::CloseValve:
            return QStringLiteral("valve %1 closed").arg(i);
        case Op::SetFluid:
            return QStringLiteral("fluid %1").arg(v);
        case Op::StreamOn:
            return QStringLiteral("%1 stream on").arg(QuantityKey(command.kind));
        case Op::StreamOff:
            return QStringLiteral("%1 stream off").arg(QuantityKey(command.kind));
        case Op::SelectRegulation:
            return QStringLiteral("regulation type %1").arg(v);
        case Op::SetRegulationTarget:
            return QStringLiteral("regulation target %1").arg(v);
        case Op::StartRegulation:
            return QStringLiteral("regulation start");
        case Op::StopRegulation:
            return QStringLiteral("regulation stop");
        case Op::AllOff:
            return QStringLiteral("all off");
        case Op::ToggleLed:
            return QStringLiteral("LED toggle");
    }
    // Reached only by an op value outside the enumeration, as each enumerator returns above.
    return QStringLiteral("unknown command");
}
