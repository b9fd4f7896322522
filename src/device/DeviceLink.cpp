#include "DeviceLink.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QThread>
#include <algorithm>

#include "PortNames.h"
#include "QtSerialPortChannel.h"

Q_LOGGING_CATEGORY(lcSerial, "pulsaverde.serial", QtInfoMsg)

namespace {

constexpr int kChunkBytes = 128;       // one read takes at most this many bytes
constexpr int kMaxCommandChars = 128;  // longer command texts are cut
constexpr int kPollPasses = 10;        // acknowledged commands and the handshake
constexpr int kPollSleepMs = 10;

const QString kLineEnd = QStringLiteral("\r\n");

struct StreamCommands {
    const char* on;
    const char* off;
    bool acknowledged;  // else drained
};

// Indexed by SensorKind; kind 0 ("NONE") has no output.
constexpr StreamCommands kStreamCommands[kSensorKindCount] = {
    {nullptr, nullptr, false},   // None
    {"DFON", "DFOFF", true},     // Liquid Flow
    {"DPON", "DPOFF", true},     // Pressure
    {"DCON", "DCOFF", true},     // Therm. Conduct.
    {"DA1ON", "DA1OFF", false},  // Analog 1
    {"DA2ON", "DA2OFF", false},  // Analog 2
    {"DA3ON", "DA3OFF", false},  // Analog 3
    {"DGON", "DGOFF", false},    // Gas Flow
};

const StreamCommands* CommandsFor(SensorKind kind) {
    const int k = static_cast<int>(kind);
    if (k <= 0 || k >= kSensorKindCount) {
        return nullptr;
    }
    return &kStreamCommands[k];
}

QString Command(const QString& text) {
    return text + kLineEnd;
}
QString Command(const char* text) {
    return QLatin1String(text) + kLineEnd;
}

bool IsChannel(int channel) {
    return channel >= 0 && channel < kChannelCount;
}

// "P%uV%i": channel number (index + 1), then the amplitude.
QString AmplitudeCommand(int channel, int amplitude) {
    return Command(QStringLiteral("P") + QString::number(channel + 1) + u'V' +
                   QString::number(amplitude));
}

QString ChannelOffCommand(int channel) {
    return Command(QStringLiteral("P") + QString::number(channel + 1) + QStringLiteral("OFF"));
}

void Sleep() {
    QThread::msleep(kPollSleepMs);
}

}  // namespace

CDeviceLink::CDeviceLink(std::unique_ptr<ISerialPort> port, QObject* parent)
    : QObject(parent), m_port(std::move(port)) {
    if (!m_port) {
        m_port = std::make_unique<CQtSerialPortChannel>();
    }
}

CDeviceLink::~CDeviceLink() = default;

// --- Serial channel ---

bool CDeviceLink::IsPortOpen() const {
    return m_port->IsOpen();
}

bool CDeviceLink::OpenPort() {
    if (IsPortOpen()) {
        return true;
    }
    m_lastOpenError = ISerialPort::OpenError::None;
    // Refuses names that are too long or point outside the port folders.
    const QString path = DevicePathFor(portName);
    if (path.isEmpty()) {
        m_lastOpenError = ISerialPort::OpenError::Other;
        return false;
    }
    // Lock files are named after the path string: open the link's target, so
    // that two names for one device share one lock.
    const QString canonical = QFileInfo(path).canonicalFilePath();
    if (!m_port->Open(canonical.isEmpty() ? path : canonical)) {
        m_lastOpenError = m_port->LastOpenError();
        return false;
    }
    return true;
}

void CDeviceLink::ClosePort() {
    if (!IsPortOpen()) {
        return;
    }
    lastPortName = portName;
    m_port->Close();
    portName.clear();
}

// A failed read or write: close the port and tell the GUI once.
void CDeviceLink::LosePort() {
    const QString name = portName;
    const bool wasOpen = IsPortOpen();
    ClosePort();
    if (wasOpen) {
        emit portLost(name);
    }
}

void CDeviceLink::WriteText(const QString& text) {
    if (!IsPortOpen()) {
        return;
    }
    QByteArray bytes = text.left(kMaxCommandChars).toLatin1();
    bytes.append('\0');  // the board expects the terminating zero byte as well
    if (!m_port->Write(bytes)) {
        LosePort();
        return;
    }
    qCDebug(lcSerial).noquote() << QStringLiteral("TX: ") + text;
}

void CDeviceLink::ReadText(QString& out) {
    out.clear();
    if (!IsPortOpen()) {
        return;
    }
    // Reads until the line has been quiet for kQuietReadMs. The overall bound
    // (kReadTextMaxMs or kReadTextMaxBytes, whichever comes first) only bites
    // when the board never pauses: at 115200 baud 250 ms are about 2900 bytes,
    // far more than the board sends between two polls. The rest stays in the
    // driver for the next read.
    QElapsedTimer timer;
    timer.start();
    char buffer[kChunkBytes + 2];
    qint64 total = 0;
    for (;;) {
        const qint64 n = m_port->Read(buffer, kChunkBytes, kQuietReadMs);
        if (n < 0) {
            LosePort();
            return;
        }
        if (n == 0) {
            break;
        }
        // A zero byte ends the chunk's text.
        const char* end = std::find(buffer, buffer + n, '\0');
        out += QLatin1StringView(buffer, end - buffer);
        total += n;
        if (total >= kReadTextMaxBytes || timer.elapsed() >= kReadTextMaxMs) {
            break;
        }
    }
    if (!out.isEmpty()) {
        qCDebug(lcSerial).noquote() << QStringLiteral("RX: ") + out;
    }
}

bool CDeviceLink::Send(const QString& command) {
    if (portName.isEmpty()) {
        return false;
    }
    if (!OpenPort()) {
        return false;
    }
    WriteText(command);
    return true;
}

void CDeviceLink::SendAndDrain(const QString& command) {
    if (!Send(command)) {
        return;
    }
    // The board's immediate answer is dropped, not parsed.
    QString scratch;
    ReadText(scratch);
}

void CDeviceLink::Receive(QString& out) {
    if (portName.isEmpty() || !OpenPort()) {
        return;
    }
    ReadText(out);
}

// --- Reply parser ---

void CDeviceLink::PollReplies() {
    QString text;
    Receive(text);
    const QByteArray bytes = text.toLatin1();
    ParseReceived(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())),
                  *this);
}

ReplyStatus CDeviceLink::TakeReplyStatus() {
    const ReplyStatus s = replyStatus;
    replyStatus = ReplyStatus::None;
    return s;
}

bool CDeviceLink::IsDriverInstalled(int driver) const {
    return driver >= 1 && driver <= 4 && driverInstalled[driver];
}

// --- Board command set ---

void CDeviceLink::SendAcknowledged(const QString& command) {
    ClearReplyStatus();
    Send(command);
    for (int pass = 0; pass < kPollPasses; ++pass) {
        PollReplies();
        if (replyStatus != ReplyStatus::None) {
            break;
        }
        Sleep();
    }
}

ReplyStatus CDeviceLink::StreamOn(SensorKind kind) {
    const StreamCommands* commands = CommandsFor(kind);
    if (commands == nullptr) {
        return ReplyStatus::None;
    }
    bool& flag = streamOn[static_cast<int>(kind)];
    if (commands->acknowledged) {
        SendAcknowledged(Command(commands->on));
        if (replyStatus == ReplyStatus::Ok) {
            flag = true;
        }
        return TakeReplyStatus();
    }
    SendAndDrain(Command(commands->on));
    flag = true;
    return ReplyStatus::None;
}

void CDeviceLink::StreamOff(SensorKind kind) {
    const StreamCommands* commands = CommandsFor(kind);
    if (commands == nullptr) {
        return;
    }
    bool& flag = streamOn[static_cast<int>(kind)];
    if (commands->acknowledged) {
        SendAcknowledged(Command(commands->off));
        flag = false;
        TakeReplyStatus();
        return;
    }
    SendAndDrain(Command(commands->off));
    flag = false;
}

bool CDeviceLink::IsStreamOn(SensorKind kind) const {
    return CommandsFor(kind) != nullptr && streamOn[static_cast<int>(kind)];
}

void CDeviceLink::OpenValve(int valve) {
    if (valve == 1 || valve == 2) {
        Send(Command(u'V' + QString::number(valve) + QStringLiteral("ON")));
    }
}

void CDeviceLink::CloseValve(int valve) {
    if (valve == 1 || valve == 2) {
        Send(Command(u'V' + QString::number(valve) + QStringLiteral("OFF")));
    }
}

void CDeviceLink::SetAmplitude(int channel, int value) {
    if (!IsChannel(channel)) {
        return;
    }
    // Only a running channel hears of a new amplitude; a stopped one gets it
    // when it is switched on.
    if (value != amplitude[channel] && channelOn[channel]) {
        Send(AmplitudeCommand(channel, value));
    }
    amplitude[channel] = value;
}

void CDeviceLink::SetFrequency(int group, int value) {
    if (group < 0 || group >= kFrequencyGroupCount) {
        return;
    }
    if (value == frequency[group]) {
        return;
    }
    Send(Command(u'F' + QString::number(group) + u'=' + QString::number(value)));
    frequency[group] = value;
}

void CDeviceLink::ChannelOff(int channel) {
    if (!IsChannel(channel)) {
        return;
    }
    channelOn[channel] = false;
    Send(ChannelOffCommand(channel));
}

bool CDeviceLink::ToggleChannel(int channel) {
    if (!IsChannel(channel)) {
        return false;
    }
    channelOn[channel] = !channelOn[channel];
    if (channelOn[channel]) {
        // A channel is switched on by sending its amplitude.
        Send(AmplitudeCommand(channel, amplitude[channel]));
        return true;
    }
    Send(ChannelOffCommand(channel));
    return false;
}

bool CDeviceLink::IsChannelOn(int channel) const {
    return IsChannel(channel) && channelOn[channel];
}

void CDeviceLink::SetShape(int group, int shape) {
    if (group != 0 && group != 1) {
        return;  // CH6 has no shape
    }
    Send(Command(QStringLiteral("CS") + QString::number(group) + u'=' + QString::number(shape)));
}

void CDeviceLink::SetFluid(int fluid) {
    Send(Command(u'L' + QString::number(static_cast<unsigned>(fluid))));
}

// The pump channel that a regulation type drives on the board, -1 for none.
int CDeviceLink::DrivenChannel(int regulationType) {
    switch (regulationType) {
        case kFlowControlLowDirect:
        case kFlowControlIndirect:
        case kFlowControlVolume:
            return 4;  // CH5
        case kFlowControlHighDirect:
            return 5;  // CH6
        default:
            return -1;
    }
}

ReplyStatus CDeviceLink::SelectRegulation(int type) {
    static const char* const kSelect[] = {"RSNONE", "RSLF", "RSHF", "RSID", "RSVD"};
    if (type < kFlowControlNone || type > kFlowControlVolume) {
        return ReplyStatus::None;
    }
    if (type == kFlowControlNone) {
        Send(Command(kSelect[type]));
        const int driven = DrivenChannel(regulationMode);
        if (driven >= 0) {
            channelOn[driven] = false;
        }
        return ReplyStatus::Ok;
    }
    ClearReplyStatus();
    Send(Command(kSelect[type]));
    channelOn[DrivenChannel(type)] = false;
    // The board answers once it has switched the regulation over. Without an
    // answer within kSelectRegulationTimeoutMs the type counts as refused (None);
    // without a port no answer can come, so there is nothing to wait for.
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        PollReplies();
        if (replyStatus != ReplyStatus::None || portName.isEmpty() ||
            timer.elapsed() >= kSelectRegulationTimeoutMs) {
            break;
        }
        Sleep();
    }
    if (replyStatus == ReplyStatus::Ok) {
        regulationMode = type;
    }
    return TakeReplyStatus();
}

void CDeviceLink::StartRegulation() {
    Send(Command("RR"));
    const int driven = DrivenChannel(regulationMode);
    if (driven >= 0) {
        channelOn[driven] = true;
    }
}

void CDeviceLink::StopRegulation() {
    Send(Command("RP"));
    const int driven = DrivenChannel(regulationMode);
    if (driven >= 0) {
        channelOn[driven] = false;
    }
}

void CDeviceLink::SetRegulationTarget(int target) {
    Send(Command(QStringLiteral("RT") + QString::number(target)));
}

void CDeviceLink::ToggleLed() {
    Send(Command("LEDTOGGLE"));
}

// --- Connection ---

void CDeviceLink::ShowConnectError(const QString& text) {
    if (m_notifier != nullptr) {
        m_notifier->ShowConnectError(text);
    } else {
        qCWarning(lcSerial).noquote() << text;
    }
}

bool CDeviceLink::Connect() {
    if (portName.isEmpty()) {
        return false;
    }
    const QString name = portName;
    if (!OpenPort()) {
        QString text = QStringLiteral("Unable to open connection to\n") + name +
                       QStringLiteral("\nUnable to open serial port");
#ifdef Q_OS_LINUX
        if (m_lastOpenError == ISerialPort::OpenError::Permission) {
            text += QStringLiteral(
                "\nYou have no rights to use this port: add your user to the dialout group "
                "(sudo usermod -aG dialout $USER) and log in again.");
        }
#endif
        ShowConnectError(text);
        portName.clear();
        return false;
    }

    firmwareDate = 0;
    Send(Command("V"));
    for (int pass = 0; pass < kPollPasses; ++pass) {
        PollReplies();
        if (firmwareDate != 0) {
            break;
        }
        Sleep();
    }
    if (firmwareDate == 0) {
        ShowConnectError(QStringLiteral("Pulsaverde on ") + name +
                         QStringLiteral(" not responding\nWrong Port?"));
        ClosePort();
        portName.clear();
        return false;
    }

    // The driver report is a courtesy: a board that does not answer the empty
    // command still counts as connected.
    driverReportPending = true;
    Send(kLineEnd);
    for (int pass = 0; pass < kPollPasses; ++pass) {
        PollReplies();
        if (!driverReportPending) {
            break;
        }
        Sleep();
    }
    return true;
}

void CDeviceLink::Disconnect() {
    if (!portName.isEmpty()) {
        // Everything the program switched on goes off again, in this order.
        constexpr SensorKind kOrder[] = {SensorKind::Pressure, SensorKind::LiquidFlow,
                                         SensorKind::GasFlow,  SensorKind::ThermConduct,
                                         SensorKind::Analog1,  SensorKind::Analog2,
                                         SensorKind::Analog3};
        for (SensorKind kind : kOrder) {
            // A port lost on the way ends the sending; the flags go below.
            if (streamOn[static_cast<int>(kind)] && !portName.isEmpty()) {
                StreamOff(kind);
            }
        }
    }
    // Without a port nothing can be sent: the flags go all the same.
    std::fill(std::begin(streamOn), std::end(streamOn), false);
    driverReportPending = false;
    std::fill(std::begin(channelOn), std::end(channelOn), false);
    Send(Command("POFF"));
    ClosePort();
}
