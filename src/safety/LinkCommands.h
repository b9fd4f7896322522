#pragma once

#include <QFuture>

#include "DeviceTypes.h"

// What the command gate needs of the device link: one call per board
// operation and read access to the flags it checks against. The link's own
// adapter implements it; tests use a fake. Calls only queue the command, so
// a caller never waits for the board here.
class ILinkCommands {
public:
    virtual ~ILinkCommands() = default;

    virtual void ToggleChannel(int channel) = 0;
    virtual void ChannelOff(int channel) = 0;
    virtual void SetAmplitude(int channel, int amplitude) = 0;
    virtual void SetFrequency(int group, int frequency) = 0;
    virtual void SetShape(int group, int shape) = 0;
    virtual void OpenValve(int valve) = 0;
    virtual void CloseValve(int valve) = 0;
    virtual void SetFluid(int fluid) = 0;
    // The board's answer comes later; the future tells it.
    virtual QFuture<ReplyStatus> StreamOn(SensorKind kind) = 0;
    virtual void StreamOff(SensorKind kind) = 0;
    virtual QFuture<ReplyStatus> SelectRegulation(int type) = 0;
    virtual void SetRegulationTarget(int target) = 0;
    virtual void StartRegulation() = 0;
    virtual void StopRegulation() = 0;
    virtual void ToggleLed() = 0;
    // Every pump channel off, the regulation stopped, the valves to these
    // positions; like every switch-off, never refused by a full queue.
    virtual void AllOff(bool valve1Open, bool valve2Open) = 0;

    // The link takes more without a long backlog; senders that can wait
    // (a protocol run) send only then.
    virtual bool HasRoom() const = 0;
    // Commands passed on since the last call that the link could not queue.
    virtual int TakeDropped() = 0;

    // A board is there to take commands: identified, or on a port named and
    // being opened or identified (commands queue behind that).
    virtual bool IsBoardConnected() const = 0;
    // driver: PumpDriver 1..4.
    virtual bool IsDriverInstalled(int driver) const = 0;
    virtual bool IsChannelOn(int channel) const = 0;
    virtual bool IsStreamOn(SensorKind kind) const = 0;
    // The amplitude the link sends when it switches the channel on.
    virtual int Amplitude(int channel) const = 0;
    virtual int Frequency(int group) const = 0;
    // The regulation type the board took last (FlowControlType).
    virtual int RegulationType() const = 0;
};
