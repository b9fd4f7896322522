/*
 * Passes calls made through the command interface on to one device link, so the caller depends on
 * the interface and not on the link's class. Switching calls and state queries alike go straight
 * to the link, and the adapter keeps no copy of any state, so an answer reflects the link at the
 * moment of the call.
 */
#pragma once

#include "LinkCommands.h"

class CDeviceLink;

// The command gate's view of the device link: each call goes to the link's
// queue as it is; the flags are the link's own.
class DeviceLinkCommands : public ILinkCommands {
public:
    explicit DeviceLinkCommands(CDeviceLink& link) : m_link(link) {}

    void ToggleChannel(int channel) override;
    void ChannelOff(int channel) override;
    void SetAmplitude(int channel, int amplitude) override;
    void SetFrequency(int group, int frequency) override;
    void SetShape(int group, int shape) override;
    void OpenValve(int valve) override;
    void CloseValve(int valve) override;
    void SetFluid(int fluid) override;
    QFuture<ReplyStatus> StreamOn(SensorKind kind) override;
    void StreamOff(SensorKind kind) override;
    QFuture<ReplyStatus> SelectRegulation(int type) override;
    void SetRegulationTarget(int target) override;
    void StartRegulation() override;
    void StopRegulation() override;
    void ToggleLed() override;
    void AllOff(bool valve1Open, bool valve2Open) override;
    bool HasRoom() const override;
    int TakeDropped() override;

    bool IsBoardConnected() const override;
    bool IsDriverInstalled(int driver) const override;
    bool IsChannelOn(int channel) const override;
    bool IsStreamOn(SensorKind kind) const override;
    // A channel outside 0 to kChannelCount - 1 gives 0 instead of reading past the link's array;
    // Frequency treats its group likewise.
    int Amplitude(int channel) const override;
    int Frequency(int group) const override;
    int RegulationType() const override;

private:
    // Held by reference, not owned: the link must outlive this adapter.
    CDeviceLink& m_link;
};
