/*
 * Turns the gate's calls into calls on one CDeviceLink and hands the link's results back
 * unchanged; only IsBoardConnected adds a rule of its own. It holds no state but a reference, so
 * the link must outlive it.
 */
#pragma once

#include "link/LinkCommands.h"

class CDeviceLink;

// The command gate's view of the device link: each call goes to the link's
// queue as it is.
class DeviceLinkCommands : public ILinkCommands {
public:
    explicit DeviceLinkCommands(CDeviceLink& link) : m_link(link) {}

    bool SwitchOn(int channel, int amplitude, std::optional<int> groupFrequency) override;
    bool ChannelOff(int channel) override;
    bool SetAmplitude(int channel, int amplitude) override;
    bool SetFrequency(int group, int frequency) override;
    bool SetShape(int group, int shape) override;
    bool OpenValve(int valve) override;
    bool CloseValve(int valve) override;
    bool SetFluid(int fluid) override;
    QFuture<ReplyStatus> StreamOn(SensorKind kind) override;
    void StreamOff(SensorKind kind) override;
    QFuture<ReplyStatus> SelectRegulation(int type) override;
    bool SetRegulationTarget(int target) override;
    bool StartRegulation() override;
    bool StopRegulation() override;
    bool ToggleLed() override;
    bool AllOff(bool valve1Open, bool valve2Open) override;
    bool HasRoom() const override;
    int TakeDropped() override;

    // True already when the link has a port name, even before it reports itself connected, so it
    // does not prove that a board has answered.
    bool IsBoardConnected() const override;
    bool IsDriverInstalled(int driver) const override;
    bool IsStreamOn(SensorKind kind) const override;

private:
    CDeviceLink& m_link;
};
