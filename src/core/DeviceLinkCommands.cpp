#include "core/DeviceLinkCommands.h"

#include "link/DeviceLink.h"

bool DeviceLinkCommands::SwitchOn(int channel, int amplitude, std::optional<int> groupFrequency) {
    return m_link.SwitchOn(channel, amplitude, groupFrequency);
}
bool DeviceLinkCommands::ChannelOff(int channel) {
    return m_link.ChannelOff(channel);
}
bool DeviceLinkCommands::SetAmplitude(int channel, int amplitude) {
    return m_link.SetAmplitude(channel, amplitude);
}
bool DeviceLinkCommands::SetFrequency(int group, int frequency) {
    return m_link.SetFrequency(group, frequency);
}
bool DeviceLinkCommands::SetShape(int group, int shape) {
    return m_link.SetShape(group, shape);
}
bool DeviceLinkCommands::OpenValve(int valve) {
    return m_link.OpenValve(valve);
}
bool DeviceLinkCommands::CloseValve(int valve) {
    return m_link.CloseValve(valve);
}
bool DeviceLinkCommands::SetFluid(int fluid) {
    return m_link.SetFluid(fluid);
}
QFuture<ReplyStatus> DeviceLinkCommands::StreamOn(SensorKind kind) {
    return m_link.StreamOn(kind);
}
void DeviceLinkCommands::StreamOff(SensorKind kind) {
    m_link.StreamOff(kind);
}
QFuture<ReplyStatus> DeviceLinkCommands::SelectRegulation(int type) {
    return m_link.SelectRegulation(type);
}
bool DeviceLinkCommands::SetRegulationTarget(int target) {
    return m_link.SetRegulationTarget(target);
}
bool DeviceLinkCommands::StartRegulation() {
    return m_link.StartRegulation();
}
bool DeviceLinkCommands::StopRegulation() {
    return m_link.StopRegulation();
}
bool DeviceLinkCommands::ToggleLed() {
    return m_link.ToggleLed();
}
bool DeviceLinkCommands::AllOff(bool valve1Open, bool valve2Open) {
    return m_link.AllOff(valve1Open, valve2Open);
}
bool DeviceLinkCommands::HasRoom() const {
    return m_link.HasRoom();
}
int DeviceLinkCommands::TakeDropped() {
    return m_link.TakeDroppedCommands();
}

bool DeviceLinkCommands::IsBoardConnected() const {
    // A named port counts, identified or not (yet): its commands go out in
    // the link's order, behind any identification, as the program always
    // sent them, and are dropped if the port fails. Pump commands still wait
    // for the drivers' report, which the limits need. A lost or failed port
    // has no name.
    return m_link.IsConnected() || !m_link.portName.isEmpty();
}

bool DeviceLinkCommands::IsDriverInstalled(int driver) const {
    return m_link.IsDriverInstalled(driver);
}
bool DeviceLinkCommands::IsStreamOn(SensorKind kind) const {
    return m_link.IsStreamOn(kind);
}
