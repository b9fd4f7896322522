/*
 * Keeps the last known settings of one board as optionals that stay empty until something sets
 * them. Apply folds each queued command into them, ApplySwitchOff and TakeSelection bring them in
 * line with what the board did, and Forget empties them. Each of these lowers m_changed, writes
 * through Set or a clearing helper, and emits changed at most once at the end, so slots see the
 * finished state.
 */
#include "core/BoardState.h"

#include "board/DriverRanges.h"

namespace {

bool IsChannel(int channel) {
    return channel >= 0 && channel < kChannelCount;
}
bool IsGroup(int group) {
    return group >= 0 && group < kFrequencyGroupCount;
}
bool IsShapeGroup(int group) {
    return group == 0 || group == 1;
}
// Valves count from 1, unlike channels and groups; m_valveOpen is indexed with valve - 1.
bool IsValve(int valve) {
    return valve == 1 || valve == 2;
}

}  // namespace

BoardState::BoardState(QObject* parent) : QObject(parent) {}

// An index out of range gives the same empty answer as a value not known.
std::optional<bool> BoardState::ChannelOn(int channel) const {
    return IsChannel(channel) ? m_channelOn[channel] : std::nullopt;
}
std::optional<int> BoardState::Frequency(int group) const {
    return IsGroup(group) ? m_frequency[group] : std::nullopt;
}
std::optional<int> BoardState::Amplitude(int channel) const {
    return IsChannel(channel) ? m_amplitude[channel] : std::nullopt;
}
std::optional<int> BoardState::Shape(int group) const {
    return IsShapeGroup(group) ? m_shape[group] : std::nullopt;
}
std::optional<bool> BoardState::ValveOpen(int valve) const {
    return IsValve(valve) ? m_valveOpen[valve - 1] : std::nullopt;
}
std::optional<int> BoardState::Fluid() const {
    return m_fluid;
}
std::optional<int> BoardState::RegulationType() const {
    return m_regulationType;
}
std::optional<int> BoardState::RegulationTarget() const {
    return m_regulationTarget;
}
std::optional<bool> BoardState::RegulationRunning() const {
    return m_regulationRunning;
}

// An empty slot differs from every value, so learning that a channel is off counts as a change
// too. m_changed is only raised here; the caller must lower it first.
template <typename T>
void BoardState::Set(std::optional<T>& slot, T value) {
    if (slot != value) {
        slot = value;
        m_changed = true;
    }
}

// Commands with an index out of range are dropped without a signal.
void BoardState::Apply(const BoardCommand& command) {
    using Op = BoardCommand::Op;
    m_changed = false;
    const int i = command.index;
    const int v = command.value;
    switch (command.op) {
        case Op::ChannelOn:
            if (IsChannel(i))
                Set(m_channelOn[i], true);
            break;
        case Op::ChannelOff:
            if (IsChannel(i))
                Set(m_channelOn[i], false);
            break;
        case Op::SetAmplitude:
            if (IsChannel(i))
                Set(m_amplitude[i], v);
            break;
        case Op::SetFrequency:
            if (IsGroup(i))
                Set(m_frequency[i], v);
            break;
        case Op::SetShape:
            if (IsShapeGroup(i))
                Set(m_shape[i], v);
            break;
        case Op::OpenValve:
        case Op::CloseValve:
            if (IsValve(i))
                Set(m_valveOpen[i - 1], command.op == Op::OpenValve);
            break;
        case Op::SetFluid:
            Set(m_fluid, v);
            break;
        case Op::SelectRegulation: {
            // A selection switches the board's regulation over: it stops, and
            // neither the old nor the new type's channel runs.
            for (const int type : {m_regulationType.value_or(kFlowControlNone), v}) {
                // A negative result means the type drives no channel. The old type must be read
                // before m_regulationType is overwritten below.
                const int driven = RegulationDrivenChannel(type);
                if (driven >= 0)
                    Set(m_channelOn[driven], false);
            }
            Set(m_regulationType, v);
            Set(m_regulationRunning, false);
            break;
        }
        case Op::SetRegulationTarget:
            Set(m_regulationTarget, v);
            break;
        case Op::StartRegulation:
        case Op::StopRegulation: {
            const bool start = command.op == Op::StartRegulation;
            Set(m_regulationRunning, start);
            // The regulation switches its channel itself. The amplitude it
            // sets there is the board's own; ours is kept for the next switch-on.
            const int driven = RegulationDrivenChannel(m_regulationType.value_or(kFlowControlNone));
            if (driven >= 0)
                Set(m_channelOn[driven], start);
            break;
        }
        // Frequencies, amplitudes, shapes, fluid, regulation type and target stay known, as
        // nothing here touches them.
        case Op::AllOff:
            // The valves' positions come with ApplySwitchOff.
            for (auto& on : m_channelOn)
                Set(on, false);
            Set(m_regulationRunning, false);
            break;
        case Op::StreamOn:
        case Op::StreamOff:
        case Op::ToggleLed:
            break;
    }
    if (m_changed)
        emit changed();
}

void BoardState::ApplySwitchOff(bool valve1Open, bool valve2Open) {
    m_changed = false;
    for (auto& on : m_channelOn)
        Set(on, false);
    Set(m_regulationRunning, false);
    Set(m_valveOpen[0], valve1Open);
    Set(m_valveOpen[1], valve2Open);
    if (m_changed)
        emit changed();
}

// Replaces the known type by the one the board took and moves a running regulation to that type's
// channel. If the known type drives channel 0 and the taken one channel 1, channel 0 becomes off
// and channel 1 on; if both drive the same channel, it is just set on.
void BoardState::TakeSelection(int type) {
    m_changed = false;
    // Read before the next line overwrites it.
    const int before = m_regulationType.value_or(kFlowControlNone);
    Set(m_regulationType, type);
    // The selection stopped the regulation when it was queued: running now
    // means a start went out after it, which the board ran with this type.
    if (IsRegulationRunning()) {
        const int wrong = RegulationDrivenChannel(before);
        const int right = RegulationDrivenChannel(type);
        if (wrong >= 0 && wrong != right)
            Set(m_channelOn[wrong], false);
        if (right >= 0)
            Set(m_channelOn[right], true);
        else
            Set(m_regulationRunning, false);  // a start without a type runs nothing
    }
    if (m_changed)
        emit changed();
}

// The epoch rises even when nothing was known, so a caller that saved Epoch() with a command can
// tell that its answer came too late.
void BoardState::Forget() {
    ++m_epoch;
    m_changed = false;
    // Generic because the slots hold different types; an already empty slot is no change, so a
    // second Forget in a row sends no signal.
    const auto clear = [this](auto& slot) {
        if (slot.has_value()) {
            slot.reset();
            m_changed = true;
        }
    };
    for (auto& x : m_channelOn)
        clear(x);
    for (auto& x : m_frequency)
        clear(x);
    for (auto& x : m_amplitude)
        clear(x);
    for (auto& x : m_shape)
        clear(x);
    for (auto& x : m_valveOpen)
        clear(x);
    clear(m_fluid);
    clear(m_regulationType);
    clear(m_regulationTarget);
    clear(m_regulationRunning);
    if (m_changed)
        emit changed();
}
