#include "DeviceLink.h"

Q_LOGGING_CATEGORY(lcSerial, "pulsaverde.serial")

CDeviceLink::CDeviceLink(std::unique_ptr<ISerialPort> port, QObject* parent)
    : QObject(parent), m_port(std::move(port)) {}
CDeviceLink::~CDeviceLink() = default;

bool CDeviceLink::OpenPort() { return false; }
void CDeviceLink::ClosePort() {}
bool CDeviceLink::IsPortOpen() const { return false; }
void CDeviceLink::WriteText(const QString&) {}
void CDeviceLink::ReadText(QString& out) { out.clear(); }
bool CDeviceLink::Send(const QString&) { return false; }
void CDeviceLink::SendAndDrain(const QString&) {}
void CDeviceLink::Receive(QString&) {}
ReplyStatus CDeviceLink::StreamOn(SensorKind) { return ReplyStatus::None; }
void CDeviceLink::StreamOff(SensorKind) {}
bool CDeviceLink::IsStreamOn(SensorKind kind) const { return streamOn[static_cast<int>(kind)]; }
void CDeviceLink::OpenValve(int) {}
void CDeviceLink::CloseValve(int) {}
void CDeviceLink::SetAmplitude(int, int) {}
void CDeviceLink::SetFrequency(int, int) {}
void CDeviceLink::ChannelOff(int) {}
bool CDeviceLink::ToggleChannel(int) { return false; }
bool CDeviceLink::IsChannelOn(int channel) const { return channelOn[channel]; }
void CDeviceLink::SetShape(int, int) {}
void CDeviceLink::SetFluid(int) {}
ReplyStatus CDeviceLink::SelectRegulation(int) { return ReplyStatus::None; }
void CDeviceLink::StartRegulation() {}
void CDeviceLink::StopRegulation() {}
void CDeviceLink::SetRegulationTarget(int) {}
void CDeviceLink::ToggleLed() {}
void CDeviceLink::PollReplies() {}
ReplyStatus CDeviceLink::TakeReplyStatus() {
    const ReplyStatus s = replyStatus;
    replyStatus = ReplyStatus::None;
    return s;
}
bool CDeviceLink::IsDriverInstalled(int driver) const {
    return driver >= 1 && driver <= 4 && driverInstalled[driver];
}
bool CDeviceLink::Connect() { return false; }
void CDeviceLink::Disconnect() {}
