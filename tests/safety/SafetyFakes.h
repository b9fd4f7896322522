/*
 * Stands in for the board's link in tests: commands are turned into lines of text in the order
 * they come, and those that change a channel, amplitude, frequency or stream also update the state
 * the getters return. A test sets the public fields to the situation it wants, runs the code under
 * test, and compares the lines from Take. Commands are written down even when connected or room is
 * false, so respecting those is up to the caller.
 */
#pragma once

// A link that writes down what would go on the wire, and a clock the test moves.

#include <QStringList>
#include <utility>

#include "LinkCommands.h"
#include "VirtualClock.h"

class FakeLink : public ILinkCommands {
public:
    // Driver numbers start at 1, so entry 0 of the array stays unused.
    FakeLink() {
        for (int d = kDriverAltis4; d <= kDriverTovan; ++d)
            drivers[d] = d != kDriverAltis;  // CH1-CH4, a kv-Salva on CH5, CH6
    }

    // Flips the state first, so the line tells the new one. Switching on also notes the amplitude
    // at that moment, as in "on 2 @100".
    void ToggleChannel(int c) override {
        channelOn[c] = !channelOn[c];
        wire << (channelOn[c] ? QStringLiteral("on %1 @%2").arg(c).arg(amplitude[c])
                              : QStringLiteral("off %1").arg(c));
    }
    void ChannelOff(int c) override {
        channelOn[c] = false;
        wire << QStringLiteral("off %1").arg(c);
    }
    void SetAmplitude(int c, int v) override {
        amplitude[c] = v;
        wire << QStringLiteral("amplitude %1 %2").arg(c).arg(v);
    }
    void SetFrequency(int g, int v) override {
        frequency[g] = v;
        wire << QStringLiteral("frequency %1 %2").arg(g).arg(v);
    }
    void SetShape(int g, int v) override { wire << QStringLiteral("shape %1 %2").arg(g).arg(v); }
    void OpenValve(int v) override { wire << QStringLiteral("valve %1 open").arg(v); }
    void CloseValve(int v) override { wire << QStringLiteral("valve %1 closed").arg(v); }
    void SetFluid(int v) override { wire << QStringLiteral("fluid %1").arg(v); }
    // The future is already finished, so callers need no event loop. The stream is marked on
    // whatever the reply says.
    QFuture<ReplyStatus> StreamOn(SensorKind k) override {
        streams[int(k)] = true;
        wire << QStringLiteral("stream on %1").arg(int(k));
        return QtFuture::makeReadyFuture(reply);
    }
    void StreamOff(SensorKind k) override {
        streams[int(k)] = false;
        wire << QStringLiteral("stream off %1").arg(int(k));
    }
    // Leaves regulationType as it is; a test that needs another type sets the field itself.
    QFuture<ReplyStatus> SelectRegulation(int t) override {
        wire << QStringLiteral("select %1").arg(t);
        return QtFuture::makeReadyFuture(reply);
    }
    void SetRegulationTarget(int t) override { wire << QStringLiteral("target %1").arg(t); }
    void StartRegulation() override { wire << QStringLiteral("start"); }
    void StopRegulation() override { wire << QStringLiteral("stop"); }
    void ToggleLed() override { wire << QStringLiteral("led"); }
    // Built from the single commands, so it leaves their lines: one off per channel, then stop,
    // then valve 1 and valve 2.
    void AllOff(bool valve1Open, bool valve2Open) override {
        for (int c = 0; c < kChannelCount; ++c)
            ChannelOff(c);
        StopRegulation();
        valve1Open ? OpenValve(1) : CloseValve(1);
        valve2Open ? OpenValve(2) : CloseValve(2);
    }
    bool HasRoom() const override { return room; }
    // Reports the count once: with dropped at 3 the first call returns 3, the next 0.
    int TakeDropped() override { return std::exchange(dropped, 0); }

    bool IsBoardConnected() const override { return connected; }
    // The range is checked before the array is read, so an odd driver number gives false.
    bool IsDriverInstalled(int d) const override { return d >= 1 && d <= 4 && drivers[d]; }
    bool IsChannelOn(int c) const override { return channelOn[c]; }
    bool IsStreamOn(SensorKind k) const override { return streams[int(k)]; }
    int Amplitude(int c) const override { return amplitude[c]; }
    int Frequency(int g) const override { return frequency[g]; }
    int RegulationType() const override { return regulationType; }

    // Empties the list, so each call returns only what was sent since the last one.
    QStringList Take() {
        QStringList out = wire;
        wire.clear();
        return out;
    }

    QStringList wire;
    ReplyStatus reply = ReplyStatus::Ok;  // what the board answers a stream or a regulation
    bool connected = true;
    bool room = true;
    int dropped = 0;  // what the next command finds dropped by a full queue
    bool drivers[5] = {};
    bool channelOn[kChannelCount] = {};
    bool streams[kSensorKindCount] = {};
    int amplitude[kChannelCount] = {100, 100, 100, 100, 100, 100};
    int frequency[kFrequencyGroupCount] = {100, 100, 100};
    int regulationType = kFlowControlNone;
};
