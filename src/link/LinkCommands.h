#pragma once

#include <QFuture>
#include <optional>

#include "board/DeviceTypes.h"

// What the command gate needs of the device link: one call per board
// operation, each put on the wire as it is, and the board's presence. The
// link keeps no copy of the outputs: what the board was told is the core's
// BoardState, and the core decides what goes out. The link's own adapter
// implements it; tests use a fake. Calls only queue the command, so a caller
// never waits for the board here; each says whether the link queued it.
class ILinkCommands {
public:
    virtual ~ILinkCommands() = default;

    // The group's frequency first, when given, then the amplitude that
    // switches the channel on.
    virtual bool SwitchOn(int channel, int amplitude, std::optional<int> groupFrequency) = 0;
    virtual bool ChannelOff(int channel) = 0;
    // The board runs the channel at it; sent to a stopped channel it starts it.
    virtual bool SetAmplitude(int channel, int amplitude) = 0;
    virtual bool SetFrequency(int group, int frequency) = 0;
    virtual bool SetShape(int group, int shape) = 0;
    virtual bool OpenValve(int valve) = 0;
    virtual bool CloseValve(int valve) = 0;
    virtual bool SetFluid(int fluid) = 0;
    // The board's answer comes later; the future tells it.
    virtual QFuture<ReplyStatus> StreamOn(SensorKind kind) = 0;
    virtual void StreamOff(SensorKind kind) = 0;
    virtual QFuture<ReplyStatus> SelectRegulation(int type) = 0;
    virtual bool SetRegulationTarget(int target) = 0;
    virtual bool StartRegulation() = 0;
    virtual bool StopRegulation() = 0;
    virtual bool ToggleLed() = 0;
    // Every pump channel off, the regulation stopped, the valves to these
    // positions; like every switch-off, never refused by a full queue.
    virtual bool AllOff(bool valve1Open, bool valve2Open) = 0;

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
    virtual bool IsStreamOn(SensorKind kind) const = 0;
};
