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
