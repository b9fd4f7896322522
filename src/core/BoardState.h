#pragma once

#include <QObject>
#include <optional>

#include "board/BoardCommand.h"
#include "board/DeviceTypes.h"

// What the board is known to do, one per board, kept by its core. A value is
// empty when the board has not been told it since this connect: nobody knows
// it then, and it is always sent. The core writes it from what the gate let
// through and the link queued; everybody else only reads it.
class BoardState : public QObject {
    Q_OBJECT
public:
    explicit BoardState(QObject* parent = nullptr);

    // channel 0..5
    std::optional<bool> ChannelOn(int channel) const;
    // group 0..2 (CH1-CH4, CH5, CH6)
    std::optional<int> Frequency(int group) const;
    // The amplitude the channel runs at, or is switched on with; while the
    // regulation drives the channel, the board runs it at its own. channel 0..5
    std::optional<int> Amplitude(int channel) const;
    // group 0..1; CH6 has no shape
    std::optional<int> Shape(int group) const;
    // valve 1..2
    std::optional<bool> ValveOpen(int valve) const;
    std::optional<int> Fluid() const;
    // FlowControlType
    std::optional<int> RegulationType() const;
    std::optional<int> RegulationTarget() const;
    std::optional<bool> RegulationRunning() const;

    // Known to be on; unknown counts as not on.
    bool IsChannelOn(int channel) const { return ChannelOn(channel).value_or(false); }
    bool IsRegulationRunning() const { return RegulationRunning().value_or(false); }

    // A command the gate let through and the link queued, with the values
    // that went on the wire. Inputs (streams) and the LED change nothing.
    void Apply(const BoardCommand& command);
    // The connect's or All off's switch-off: every channel off, the
    // regulation stopped, the valves to these positions.
    void ApplySwitchOff(bool valve1Open, bool valve2Open);
    // The board took a selection queued earlier (its answer came). A
    // regulation started since then runs this type's channel.
    void TakeSelection(int type);
    // A new board, a lost one or none: nothing is known.
    void Forget();
    // Counts the Forgets: an answer to a command of an earlier connect must
    // not change what is known of a later one.
    quint64 Epoch() const { return m_epoch; }

signals:
    void changed();

private:
    template <typename T>
    void Set(std::optional<T>& slot, T value);

    std::optional<bool> m_channelOn[kChannelCount];
    std::optional<int> m_frequency[kFrequencyGroupCount];
    std::optional<int> m_amplitude[kChannelCount];
    std::optional<int> m_shape[2];
    std::optional<bool> m_valveOpen[2];
    std::optional<int> m_fluid;
    std::optional<int> m_regulationType;
    std::optional<int> m_regulationTarget;
    std::optional<bool> m_regulationRunning;
    quint64 m_epoch = 0;
    bool m_changed = false;  // within one Apply, so that it signals once
};
