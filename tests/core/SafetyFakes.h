#pragma once

// A link that writes down what would go on the wire, and a clock the test moves.

#include <QPromise>
#include <QStringList>
#include <memory>
#include <optional>
#include <utility>

#include "link/LinkCommands.h"
#include "settings/VirtualClock.h"

class FakeLink : public ILinkCommands {
public:
    FakeLink() {
        for (int d = kDriverAltis4; d <= kDriverTovan; ++d)
            drivers[d] = d != kDriverAltis;  // CH1-CH4, a kv-Salva on CH5, CH6
    }

    bool SwitchOn(int c, int amplitude, std::optional<int> frequency) override {
        if (frequency)
            SetFrequency(FrequencyGroup(c), *frequency);
        return Queued(QStringLiteral("on %1 @%2").arg(c).arg(amplitude));
    }
    bool ChannelOff(int c) override { return Queued(QStringLiteral("off %1").arg(c)); }
    bool SetAmplitude(int c, int v) override {
        return Queued(QStringLiteral("amplitude %1 %2").arg(c).arg(v));
    }
    bool SetFrequency(int g, int v) override {
        return Queued(QStringLiteral("frequency %1 %2").arg(g).arg(v));
    }
    bool SetShape(int g, int v) override {
        return Queued(QStringLiteral("shape %1 %2").arg(g).arg(v));
    }
    bool OpenValve(int v) override { return Queued(QStringLiteral("valve %1 open").arg(v)); }
    bool CloseValve(int v) override { return Queued(QStringLiteral("valve %1 closed").arg(v)); }
    bool SetFluid(int v) override { return Queued(QStringLiteral("fluid %1").arg(v)); }
    QFuture<ReplyStatus> StreamOn(SensorKind k) override {
        streams[int(k)] = true;
        Queued(QStringLiteral("stream on %1").arg(int(k)));
        return QtFuture::makeReadyFuture(reply);
    }
    void StreamOff(SensorKind k) override {
        streams[int(k)] = false;
        Queued(QStringLiteral("stream off %1").arg(int(k)));
    }
    QFuture<ReplyStatus> SelectRegulation(int t) override {
        const bool queued = Queued(QStringLiteral("select %1").arg(t));
        if (queued && holdAnswer) {
            // The board takes its time: the test answers with Answer().
            held = std::make_shared<QPromise<ReplyStatus>>();
            held->start();
            return held->future();
        }
        return QtFuture::makeReadyFuture(queued ? reply : ReplyStatus::None);
    }
    // The answer to the selection held back.
    void Answer(ReplyStatus status) {
        held->addResult(status);
        held->finish();
        held.reset();
    }
    bool SetRegulationTarget(int t) override { return Queued(QStringLiteral("target %1").arg(t)); }
    bool StartRegulation() override { return Queued(QStringLiteral("start")); }
    bool StopRegulation() override { return Queued(QStringLiteral("stop")); }
    bool ToggleLed() override { return Queued(QStringLiteral("led")); }
    bool AllOff(bool valve1Open, bool valve2Open) override {
        // A switch-off: never refused by a full queue.
        for (int c = 0; c < kChannelCount; ++c)
            wire << QStringLiteral("off %1").arg(c);
        wire << QStringLiteral("stop");
        wire << (valve1Open ? QStringLiteral("valve 1 open") : QStringLiteral("valve 1 closed"));
        wire << (valve2Open ? QStringLiteral("valve 2 open") : QStringLiteral("valve 2 closed"));
        return true;
    }
    bool HasRoom() const override { return room; }
    int TakeDropped() override { return std::exchange(dropped, 0); }

    bool IsBoardConnected() const override { return connected; }
    bool IsDriverInstalled(int d) const override { return d >= 1 && d <= 4 && drivers[d]; }
    bool IsStreamOn(SensorKind k) const override { return streams[int(k)]; }

    QStringList Take() {
        QStringList out = wire;
        wire.clear();
        return out;
    }

    QStringList wire;
    ReplyStatus reply = ReplyStatus::Ok;  // what the board answers a stream or a regulation
    bool holdAnswer = false;              // a selection's answer waits for Answer()
    std::shared_ptr<QPromise<ReplyStatus>> held;
    bool connected = true;
    bool room = true;
    int dropped = 0;  // what the next command finds dropped by a full queue
    // The next this many commands are dropped as by a full queue, and counted.
    int refuseNext = 0;
    bool drivers[5] = {};
    bool streams[kSensorKindCount] = {};

private:
    static int FrequencyGroup(int c) { return c < 4 ? 0 : c == 4 ? 1 : 2; }
    bool Queued(const QString& text) {
        if (refuseNext > 0) {
            --refuseNext;
            ++dropped;
            return false;
        }
        wire << text;
        return true;
    }
};
