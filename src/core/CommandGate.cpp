#include "core/CommandGate.h"

#include <algorithm>

#include "board/DriverRanges.h"
#include "board/Quantities.h"
#include "limits/ValueCheck.h"
#include "link/LinkCommands.h"
#include "settings/SteadyClock.h"

Q_LOGGING_CATEGORY(lcSafety, "pulsaverde.safety", QtInfoMsg)

namespace {

using Op = BoardCommand::Op;

Verdict Refuse(Verdict::Reason reason, QString text) {
    return Verdict{false, reason, std::move(text)};
}

bool IsChannel(int c) {
    return c >= 0 && c < kChannelCount;
}

bool IsSwitching(Op op) {
    return op == Op::ChannelOn || op == Op::ChannelOff;
}

}  // namespace

CommandGate::CommandGate(ILinkCommands& link, BoardState& state, const IClock* clock,
                         QObject* parent)
    : QObject(parent), m_link(link), m_state(state), m_clock(clock) {
    if (m_clock == nullptr) {
        m_ownClock = std::make_unique<SteadyClock>();
        m_clock = m_ownClock.get();
    }
}

CommandGate::~CommandGate() = default;

bool CommandGate::TakeOutput(Output output, CommandSource owner) {
    return m_owners.Take(output, owner);
}

void CommandGate::ReleaseOutput(Output output, CommandSource owner) {
    m_owners.Release(output, owner);
}

CommandSource CommandGate::OwnerOf(Output output) const {
    return m_owners.OwnerOf(output);
}

bool CommandGate::HasRoom() const {
    return m_link.HasRoom();
}

void CommandGate::InstalledDrivers(bool installed[5]) const {
    installed[0] = false;
    for (int d = kDriverAltis4; d <= kDriverTovan; ++d)
        installed[d] = m_link.IsDriverInstalled(d);
}

int CommandGate::SwitchOnFrequency(int group) const {
    return m_state.Frequency(group).value_or(kFirstFrequency);
}

int CommandGate::SwitchOnAmplitude(int channel) const {
    if (!IsChannel(channel))
        return 0;
    bool installed[5] = {};
    InstalledDrivers(installed);
    const ValueRange range = AmplitudeRangeFor(installed, channel);
    const int amplitude = m_state.Amplitude(channel).value_or(kFirstAmplitude);
    if (range.IsEmpty())
        return amplitude;
    return std::clamp(
        amplitude, range.minimum,
        std::max(range.minimum, std::min(range.maximum, m_limits.maxAmplitude[channel])));
}

Verdict CommandGate::Check(const BoardCommand& command, CommandSource source) const {
    // Arguments first: a malformed command is refused whatever the state.
    if (Verdict arguments = ValueCheck::CheckArguments(command); !arguments.allowed)
        return arguments;
    if (!m_link.IsBoardConnected()) {
        return Refuse(Verdict::Reason::NoBoard,
                      QStringLiteral("No board is connected; pick its port first."));
    }
    if (command.op == Op::AllOff)
        return {};  // nobody's ownership stands in the way of switching off
    if (Verdict owners = CheckOwners(command, source); !owners.allowed)
        return owners;
    bool installed[5] = {};
    InstalledDrivers(installed);
    // A switch-on brings its group's frequency: the one the board has, or the
    // first one, which goes out with it.
    std::optional<int> groupFrequency;
    if (command.op == Op::ChannelOn)
        groupFrequency = SwitchOnFrequency(FrequencyGroupOfChannel(command.index));
    return ValueCheck::CheckRanges(command, installed, m_limits, groupFrequency);
}

unsigned CommandGate::RegulatedChannels() const {
    if (!m_state.IsRegulationRunning())
        return 0;
    return RegulationChannels({Op::StartRegulation, 0, 0, SensorKind::None});
}

unsigned CommandGate::RegulationChannels(const BoardCommand& command) const {
    const auto driven = [](int type) {
        const int channel = RegulationDrivenChannel(type);
        return channel >= 0 ? 1u << unsigned(channel) : 0u;
    };
    // A type the board has not been told since the connect may be any the
    // board kept: every channel a regulation can drive counts.
    const auto current = [&] {
        if (const std::optional<int> type = m_state.RegulationType())
            return driven(*type);
        unsigned all = 0;
        for (int type = kFlowControlLowDirect; type <= kFlowControlVolume; ++type)
            all |= driven(type);
        return all;
    };
    switch (command.op) {
        case Op::SelectRegulation:
            // Selecting none stops what the type before drove.
            return command.value != kFlowControlNone ? driven(command.value) : current();
        case Op::SetRegulationTarget:
        case Op::StartRegulation:
            return current();
        default:
            return 0;
    }
}

Verdict CommandGate::CheckOwners(const BoardCommand& command, CommandSource source) const {
    if (source == CommandSource::Safety)
        return {};
    const unsigned touched = TouchedOutputs(command);
    for (int o = 0; o < kOutputCount; ++o) {
        if ((touched & (1u << unsigned(o))) == 0)
            continue;
        const CommandSource owner = m_owners.OwnerOf(static_cast<Output>(o));
        if (owner == source)
            continue;
        // A schedule switches its channel; the user may still set its values.
        if (owner == CommandSource::Timer && !IsSwitching(command.op))
            continue;
        if (owner == CommandSource::Manual) {
            return Refuse(Verdict::Reason::Owner,
                          QStringLiteral("%1 is not taken by %2; take it before driving it.")
                              .arg(OutputName(static_cast<Output>(o)), SourceName(source)));
        }
        return Refuse(Verdict::Reason::Owner,
                      QStringLiteral("%1 is driven by the %2 now; stop that first.")
                          .arg(OutputName(static_cast<Output>(o)), SourceName(owner)));
    }
    // The board's regulation drives a pump channel of its own: a sender that
    // holds that channel keeps it. Nobody's channel (Manual) stays free to it.
    const unsigned driven = RegulationChannels(command);
    for (int c = 0; c < kChannelCount; ++c) {
        if ((driven & (1u << unsigned(c))) == 0)
            continue;
        const Output channel = OutputOwners::ChannelOutput(c);
        const CommandSource owner = m_owners.OwnerOf(channel);
        if (owner != source && owner != CommandSource::Manual) {
            return Refuse(Verdict::Reason::Owner,
                          QStringLiteral("The regulation drives %1, which the %2 drives now; stop "
                                         "that first.")
                              .arg(OutputName(channel), SourceName(owner)));
        }
    }
    return {};
}

Verdict CommandGate::Submit(const BoardCommand& command, CommandSource source,
                            const QString& sourceName) {
    if (command.op == Op::AllOff) {
        AllOff(source, sourceName);
        return m_link.IsBoardConnected()
                   ? Verdict{}
                   : Refuse(Verdict::Reason::NoBoard,
                            QStringLiteral("No board is connected; pick its port first."));
    }
    const Verdict verdict = Check(command, source);
    if (verdict.allowed && command.op == Op::ChannelOn && !m_state.IsChannelOn(command.index)) {
        // A channel is switched on by sending its amplitude: never one above
        // the limit or outside the driver's range.
        const int held = SwitchOnAmplitude(command.index);
        if (held != m_state.Amplitude(command.index).value_or(kFirstAmplitude)) {
            const BoardCommand lower{Op::SetAmplitude, command.index, held, SensorKind::None};
            Record(lower, CommandSource::Safety, QStringLiteral("limit"), Verdict{});
            Forward(lower);
            if (const QString why = EndOnDrop(lower); !why.isEmpty())
                return Refuse(Verdict::Reason::None, why);
        }
    }
    Record(command, source, sourceName, verdict);
    if (verdict.allowed) {
        Forward(command);
        if (const QString why = EndOnDrop(command); !why.isEmpty())
            return Refuse(Verdict::Reason::None, why);
    }
    return verdict;
}

QFuture<ReplyStatus> CommandGate::SubmitForReply(const BoardCommand& command, CommandSource source,
                                                 const QString& sourceName, Verdict& verdict) {
    m_reply = QtFuture::makeReadyFuture(ReplyStatus::None);
    verdict = Submit(command, source, sourceName);
    QFuture<ReplyStatus> reply = m_reply;
    m_reply = {};
    return reply;
}

void CommandGate::Forward(const BoardCommand& command) {
    const int i = command.index;
    const int v = command.value;
    // What the link queued is what the board will have; a command it could
    // not queue leaves the state as it was (EndOnDrop then switches off).
    const auto apply = [this, &command](bool queued) {
        if (queued)
            m_state.Apply(command);
    };
    switch (command.op) {
        case Op::ChannelOn: {
            if (m_state.IsChannelOn(i))
                break;
            // The group's frequency goes first unless the board has it.
            const int group = FrequencyGroupOfChannel(i);
            const std::optional<int> told = m_state.Frequency(group);
            const int frequency = told.value_or(kFirstFrequency);
            const int amplitude = SwitchOnAmplitude(i);
            if (m_link.SwitchOn(i, amplitude,
                                told ? std::nullopt : std::optional<int>(frequency))) {
                m_state.Apply({Op::SetFrequency, group, frequency, SensorKind::None});
                m_state.Apply({Op::SetAmplitude, i, amplitude, SensorKind::None});
                m_state.Apply(command);
            }
            break;
        }
        case Op::ChannelOff:
            apply(m_link.ChannelOff(i));
            break;
        case Op::SetAmplitude:
            // Only a running channel hears of a new amplitude; a stopped one
            // is switched on with it. A channel the regulation drives runs at
            // the regulation's amplitude: ours always goes out there.
            if (!m_state.IsChannelOn(i))
                m_state.Apply(command);
            else if (m_state.Amplitude(i) != v || (RegulatedChannels() & (1u << unsigned(i))) != 0)
                apply(m_link.SetAmplitude(i, v));
            break;
        case Op::SetFrequency:
            // A value the board has not been told since the connect always goes out.
            if (m_state.Frequency(i) != v)
                apply(m_link.SetFrequency(i, v));
            break;
        case Op::SetShape:
            apply(m_link.SetShape(i, v));
            break;
        case Op::OpenValve:
            apply(m_link.OpenValve(i));
            break;
        case Op::CloseValve:
            apply(m_link.CloseValve(i));
            break;
        case Op::SetFluid:
            apply(m_link.SetFluid(v));
            break;
        case Op::StreamOn:
            m_reply = m_link.StreamOn(command.kind);
            break;
        case Op::StreamOff:
            m_link.StreamOff(command.kind);
            break;
        case Op::SelectRegulation: {
            const int before = m_link.TakeDropped();
            m_reply = m_link.SelectRegulation(v);
            const int dropped = m_link.TakeDropped();
            m_droppedAside += before + dropped;
            if (dropped > 0)
                break;
            // The board switches its regulation over at once: it stops, and
            // the channel of the type before and of the new one stop with it.
            m_state.Apply({Op::StopRegulation, 0, 0, SensorKind::None});
            const int driven = RegulationDrivenChannel(v);
            if (driven >= 0)
                m_state.Apply({Op::ChannelOff, driven, 0, SensorKind::None});
            // The type counts once the board has not refused it; a start sent
            // meanwhile is not undone by the answer. The state, not the gate,
            // waits for it: it outlives the link, which may serve the
            // selection as the core goes.
            const auto take = [&state = m_state, command,
                               epoch = m_state.Epoch()](ReplyStatus status) {
                if (epoch == state.Epoch() && !RegulationRefused(command.value, status))
                    state.TakeSelection(command.value);
                return status;
            };
            if (m_reply.isFinished())
                take(m_reply.result());
            else
                m_reply = m_reply.then(&m_state, take);
            break;
        }
        case Op::SetRegulationTarget:
            apply(m_link.SetRegulationTarget(v));
            break;
        case Op::StartRegulation:
            apply(m_link.StartRegulation());
            break;
        case Op::StopRegulation:
            apply(m_link.StopRegulation());
            break;
        case Op::ToggleLed:
            m_link.ToggleLed();
            break;
        case Op::AllOff:
            break;  // AllOff sends its parts one by one
    }
}

QString CommandGate::EndOnDrop(const BoardCommand& command) {
    if (m_link.TakeDropped() + std::exchange(m_droppedAside, 0) == 0)
        return {};
    // Whatever was running relied on it: nothing may go on from a state the
    // board does not have.
    const QString why = QStringLiteral(
                            "The link could not take \"%1\": more commands were waiting than the "
                            "board reads. Everything was switched off; give the board time between "
                            "commands (a wait step in a protocol, a lower request rate).")
                            .arg(CommandText(command));
    qCWarning(lcSafety).noquote() << why;
    AllOff(CommandSource::Safety, why);
    return why;
}

void CommandGate::Record(const BoardCommand& command, CommandSource source,
                         const QString& sourceName, const Verdict& verdict) {
    CommandRecord record{m_clock->Utc().toLocalTime(), source,  sourceName,
                         CommandText(command),         verdict, command};
    if (verdict.allowed) {
        qCDebug(lcSafety).noquote() << SourceName(source) << sourceName << record.text << "sent";
    } else {
        qCInfo(lcSafety).noquote()
            << SourceName(source) << sourceName << record.text << "refused:" << verdict.text;
    }
    if (m_history.size() >= kHistorySize)
        m_history.pop_front();
    m_history.push_back(std::move(record));
    emit commandRecorded(m_history.back());
}

void CommandGate::AllOff(CommandSource source, const QString& why) {
    // Runs stop first, so none of them switches something on again meanwhile.
    emit protocolAbortRequested(why);
    emit channelsForcedOff(0x3f, why);
    const BoardCommand all{Op::AllOff, 0, 0, SensorKind::None};
    if (!m_link.IsBoardConnected()) {
        Record(all, source, why,
               Refuse(Verdict::Reason::NoBoard, QStringLiteral("No board is connected.")));
        return;
    }
    Record(all, source, why, Verdict{});
    for (int c = 0; c < kChannelCount; ++c) {
        const BoardCommand off{Op::ChannelOff, c, 0, SensorKind::None};
        Record(off, CommandSource::Safety, QStringLiteral("all off"), Verdict{});
    }
    const BoardCommand stop{Op::StopRegulation, 0, 0, SensorKind::None};
    Record(stop, CommandSource::Safety, QStringLiteral("all off"), Verdict{});
    for (int valve = 1; valve <= 2; ++valve) {
        const BoardCommand move{m_limits.valveSafeOpen[valve - 1] ? Op::OpenValve : Op::CloseValve,
                                valve, 0, SensorKind::None};
        Record(move, CommandSource::Safety, QStringLiteral("all off"), Verdict{});
    }
    // One switch-off on the link, which no backlog refuses.
    if (m_link.AllOff(m_limits.valveSafeOpen[0], m_limits.valveSafeOpen[1]))
        m_state.ApplySwitchOff(m_limits.valveSafeOpen[0], m_limits.valveSafeOpen[1]);
    if (const int lost = m_link.TakeDropped(); lost > 0)
        qCCritical(lcSafety) << "the link refused the all-off:" << lost << "commands dropped";
}

void CommandGate::ChannelsOff(std::uint8_t channels, CommandSource source, const QString& why) {
    emit channelsForcedOff(channels, why);
    for (int c = 0; c < kChannelCount; ++c) {
        if ((channels & (1u << unsigned(c))) == 0)
            continue;
        const BoardCommand off{Op::ChannelOff, c, 0, SensorKind::None};
        const Verdict verdict = Check(off, CommandSource::Safety);
        Record(off, source, why, verdict);
        if (verdict.allowed)
            Forward(off);
    }
}

void CommandGate::SetLimits(const SafetyLimits& limits) {
    m_limits = limits;
    for (const QString& line : SanitizeLimits(m_limits))
        qCInfo(lcSafety).noquote() << line;
    emit limitsChanged(m_limits);
    if (!m_link.IsBoardConnected())
        return;
    // Lowered below what runs now: bring it down at once.
    bool installed[5] = {};
    InstalledDrivers(installed);
    for (int c = 0; c < kChannelCount; ++c) {
        const ValueRange range = AmplitudeRangeFor(installed, c);
        if (range.IsEmpty())
            continue;
        if (m_limits.maxAmplitude[c] < range.minimum) {
            // No amplitude the driver takes is allowed now: the channel stops.
            if (m_state.IsChannelOn(c)) {
                Submit({Op::ChannelOff, c, 0, SensorKind::None}, CommandSource::Safety,
                       QStringLiteral("limit lowered"));
            }
            continue;
        }
        // An amplitude nobody has set is held to the limit at the switch-on.
        if (m_state.Amplitude(c).value_or(0) > m_limits.maxAmplitude[c]) {
            Submit({Op::SetAmplitude, c, m_limits.maxAmplitude[c], SensorKind::None},
                   CommandSource::Safety, QStringLiteral("limit lowered"));
        }
    }
    for (int g = 0; g < kFrequencyGroupCount; ++g) {
        const ValueRange range = FrequencyRangeFor(installed, g);
        if (range.IsEmpty())
            continue;
        if (m_limits.FrequencyLimit(g) < range.minimum) {
            static constexpr int kFirst[kFrequencyGroupCount] = {0, 4, 5};
            static constexpr int kLast[kFrequencyGroupCount] = {3, 4, 5};
            for (int c = kFirst[g]; c <= kLast[g]; ++c) {
                if (m_state.IsChannelOn(c)) {
                    Submit({Op::ChannelOff, c, 0, SensorKind::None}, CommandSource::Safety,
                           QStringLiteral("limit lowered"));
                }
            }
            continue;
        }
        if (m_state.Frequency(g).value_or(0) > m_limits.FrequencyLimit(g)) {
            Submit({Op::SetFrequency, g, m_limits.FrequencyLimit(g), SensorKind::None},
                   CommandSource::Safety, QStringLiteral("limit lowered"));
        }
    }
    if (m_state.RegulationTarget().value_or(0) > m_limits.targetCeiling) {
        Submit({Op::SetRegulationTarget, 0, m_limits.targetCeiling, SensorKind::None},
               CommandSource::Safety, QStringLiteral("limit lowered"));
    }
}
