#include "DeviceLinkCommands.h"

#include "DeviceLink.h"

void DeviceLinkCommands::ToggleChannel(int channel) {
    m_link.ToggleChannel(channel);
}
void DeviceLinkCommands::ChannelOff(int channel) {
    m_link.ChannelOff(channel);
}
void DeviceLinkCommands::SetAmplitude(int channel, int amplitude) {
    m_link.SetAmplitude(channel, amplitude);
}
void DeviceLinkCommands::SetFrequency(int group, int frequency) {
    m_link.SetFrequency(group, frequency);
}
void DeviceLinkCommands::SetShape(int group, int shape) {
    m_link.SetShape(group, shape);
}
void DeviceLinkCommands::OpenValve(int valve) {
    m_link.OpenValve(valve);
}
void DeviceLinkCommands::CloseValve(int valve) {
    m_link.CloseValve(valve);
}
void DeviceLinkCommands::SetFluid(int fluid) {
    m_link.SetFluid(fluid);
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
void DeviceLinkCommands::SetRegulationTarget(int target) {
    m_link.SetRegulationTarget(target);
}
void DeviceLinkCommands::StartRegulation() {
    m_link.StartRegulation();
}
void DeviceLinkCommands::StopRegulation() {
    m_link.StopRegulation();
}
void DeviceLinkCommands::ToggleLed() {
    m_link.ToggleLed();
}
void DeviceLinkCommands::AllOff(bool valve1Open, bool valve2Open) {
    m_link.AllOff(valve1Open, valve2Open);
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
bool DeviceLinkCommands::IsChannelOn(int channel) const {
    return m_link.IsChannelOn(channel);
}
bool DeviceLinkCommands::IsStreamOn(SensorKind kind) const {
    return m_link.IsStreamOn(kind);
}
int DeviceLinkCommands::Amplitude(int channel) const {
    return channel >= 0 && channel < kChannelCount ? m_link.amplitude[channel] : 0;
}
int DeviceLinkCommands::RegulationType() const {
    return m_link.regulationMode;
}
int DeviceLinkCommands::Frequency(int group) const {
    return group >= 0 && group < kFrequencyGroupCount ? m_link.frequency[group] : 0;
}
