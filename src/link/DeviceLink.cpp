#include "link/DeviceLink.h"

#include <QPromise>
#include <QSemaphore>
#include <QStringList>
#include <algorithm>
#include <utility>

#include "board/DriverRanges.h"
#include "board/Quantities.h"

Q_LOGGING_CATEGORY(lcSerial, "pulsaverde.serial", QtInfoMsg)

namespace {

const QString kLineEnd = QStringLiteral("\r\n");

// A drained command's immediate answer is read and dropped within this time.
constexpr int kDrainAnswerMs = 10;

// The stream commands of a kind; none for NONE.
const Quantity* CommandsFor(SensorKind kind) {
    return IsQuantity(kind) ? &QuantityOf(kind) : nullptr;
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

// Sends and reads the board's immediate answer, which nobody waits for. A
// stray "OK" in it only sets the reply status, which every acknowledged
// command clears before it sends.
void SendAndDrain(CLinkWorker& w, const QString& command) {
    if (w.Send(command)) {
        w.Drain(kDrainAnswerMs);
    }
}

ReplyStatus SendAndWait(CLinkWorker& w, const QString& command, int timeoutMs) {
    w.State().replyStatus = ReplyStatus::None;
    if (!w.Send(command)) {
        return ReplyStatus::None;
    }
    w.WaitUntil([&w] { return w.State().replyStatus != ReplyStatus::None; }, timeoutMs);
    const ReplyStatus s = w.State().replyStatus;
    w.State().replyStatus = ReplyStatus::None;
    return s;
}

// A value for the board within what its drivers allow; unknown drivers (no
// board identified yet) leave it as it is, as nothing can be sent then anyway.
int Clamp(int value, ValueRange range) {
    return range.IsEmpty() ? value : std::clamp(value, range.minimum, range.maximum);
}

}  // namespace

CDeviceLink::CDeviceLink(std::unique_ptr<ISerialPort> port, QObject* parent)
    : QObject(parent), m_worker(std::make_unique<CLinkWorker>(std::move(port))) {
    m_worker->onPortLost = [this](const QString& name) {
        QMetaObject::invokeMethod(
            this, [this, name] { OnWorkerPortLost(name); }, Qt::QueuedConnection);
    };
    m_worker->start();
}

CDeviceLink::~CDeviceLink() {
    m_worker->onPortLost = nullptr;
    m_worker->Stop();
    m_worker->wait();
}

void CDeviceLink::Post(LinkJob job) {
    if (!m_worker->Post(std::move(job))) {
        qCWarning(lcSerial) << "link queue full: command dropped";
    }
}

bool CDeviceLink::PostTargeted(std::function<void(CLinkWorker&)> body, LinkLane lane,
                               const QString& key) {
    // Two switch-offs are alike only for the same port and epoch.
    const QString jobKey =
        key.isEmpty() ? QString() : key + u'|' + portName + u'|' + QString::number(m_epoch);
    return m_worker->Post(
        [name = portName, epoch = m_epoch, body = std::move(body)](CLinkWorker& w) {
            if (w.Target(name, epoch)) {
                body(w);
            }
        },
        lane, jobKey);
}

bool CDeviceLink::PostCommand(std::function<void(CLinkWorker&)> body, LinkLane lane,
                              const QString& key) {
    if (!PostTargeted(std::move(body), lane, key)) {
        ++m_droppedCommands;
        qCWarning(lcSerial) << "link queue full: command dropped";
        return false;
    }
    return true;
}

bool CDeviceLink::HasRoom() const {
    return m_worker->QueuedJobs() < kSenderWindow;
}

int CDeviceLink::TakeDroppedCommands() {
    return std::exchange(m_droppedCommands, 0);
}

bool CDeviceLink::SendSwitchOff(const QString& command) {
    return PostCommand([command](CLinkWorker& w) { w.Send(command); }, LinkLane::SwitchOff,
                       command);
}

bool CDeviceLink::WaitIdle(int timeoutMs) {
    auto done = std::make_shared<QSemaphore>(0);
    if (!m_worker->Post([done](CLinkWorker& w) {
            w.Publish();
            done->release();
        })) {
        return false;
    }
    const bool ok = done->tryAcquire(1, timeoutMs);
    PollReplies();
    return ok;
}

// --- Serial channel ---

void CDeviceLink::ClosePort() {
    if (!portName.isEmpty()) {
        lastPortName = portName;
    }
    portName.clear();
    Post([](CLinkWorker& w) { w.ClosePort(); });
}

bool CDeviceLink::Send(const QString& command) {
    return PostCommand([command](CLinkWorker& w) { w.Send(command); });
}

void CDeviceLink::OnWorkerPortLost(const QString& name) {
    // A loss reported for a port the GUI has already left changes nothing.
    if (name.isEmpty() || name != portName) {
        return;
    }
    lastPortName = portName;
    portName.clear();
    m_connected = false;
    ++m_epoch;
    // The streams stay marked, so that the return can ask for them again.
    PollReplies();
    emit portLost(name);
}

// --- Reply parser ---

void CDeviceLink::PollReplies() {
    m_snapshot = m_worker->Snapshot();
    static_cast<DeviceState&>(*this) = m_snapshot.state;
    if (!m_connected) {
        // Drivers belong to a connected board; a snapshot taken before the
        // link's thread has served a Disconnect must not bring them back.
        std::fill(std::begin(driverInstalled), std::end(driverInstalled), false);
    }
    // The port named opens on demand, as a poll of the GUI's opened it: after
    // the port list's drop-down, say. A failed Connect or a loss has emptied
    // portName before anybody could be told, so no box stands before an open port.
    if (!portName.isEmpty() && !m_snapshot.portOpen) {
        // A refused open is asked again at the next poll.
        PostTargeted([](CLinkWorker& w) { w.OpenPort(); });
    }
}

std::vector<LinkSample> CDeviceLink::TakeSamples() {
    return m_worker->TakeSamples();
}

bool CDeviceLink::IsDriverInstalled(int driver) const {
    return driver >= 1 && driver <= 4 && driverInstalled[driver];
}

// --- Board command set ---

QFuture<ReplyStatus> CDeviceLink::SendAcknowledged(const QString& command, int timeoutMs,
                                                   std::function<void(ReplyStatus)> onAnswer) {
    auto promise = std::make_shared<QPromise<ReplyStatus>>();
    QFuture<ReplyStatus> future = promise->future();
    promise->start();
    const bool queued = m_worker->Post(
        [promise, command, timeoutMs, onAnswer, name = portName, epoch = m_epoch](CLinkWorker& w) {
            const ReplyStatus status =
                w.Target(name, epoch) ? SendAndWait(w, command, timeoutMs) : ReplyStatus::None;
            if (onAnswer) {
                onAnswer(status);
            }
            promise->addResult(status);
            promise->finish();
        });
    if (!queued) {
        ++m_droppedCommands;
        qCWarning(lcSerial) << "link queue full: command dropped";
        promise->addResult(ReplyStatus::None);
        promise->finish();
    }
    return future;
}

QFuture<ReplyStatus> CDeviceLink::StreamOn(SensorKind kind) {
    const Quantity* commands = CommandsFor(kind);
    if (commands == nullptr) {
        return QtFuture::makeReadyFuture(ReplyStatus::None);
    }
    const int k = static_cast<int>(kind);
    if (!commands->acknowledged) {
        const QString text = Command(commands->streamOn);
        PostCommand([text](CLinkWorker& w) { SendAndDrain(w, text); });
        streamOn[k] = true;
        return QtFuture::makeReadyFuture(ReplyStatus::None);
    }
    // Counted as on until the board refuses, so that a StreamOff or a second
    // slot of the kind that comes before the answer is not lost or doubled.
    const quint64 epoch = m_epoch;
    const quint64 pick = ++m_streamPick[k];
    streamOn[k] = true;
    m_onPending[k] = true;
    auto refused = m_streamRefused;
    return SendAcknowledged(
               Command(commands->streamOn), kAckTimeoutMs,
               [refused, k](ReplyStatus status) { (*refused)[k] = status != ReplyStatus::Ok; })
        .then(this, [this, k, epoch, pick](ReplyStatus status) {
            if (epoch == m_epoch && pick == m_streamPick[k]) {
                streamOn[k] = status == ReplyStatus::Ok;
                m_onPending[k] = false;
            }
            return status;
        });
}

void CDeviceLink::StreamOff(SensorKind kind) {
    const Quantity* commands = CommandsFor(kind);
    if (commands == nullptr) {
        return;
    }
    const QString text = Command(commands->streamOff);
    const int k = static_cast<int>(kind);
    if (commands->acknowledged) {
        // After a switch-on still waiting for its answer, the off goes out
        // only if the board took the switch-on.
        const bool afterPendingOn = m_onPending[k];
        PostCommand([text, k, afterPendingOn, refused = m_streamRefused](CLinkWorker& w) {
            if (!afterPendingOn || !(*refused)[k]) {
                SendAndWait(w, text, kAckTimeoutMs);
            }
        });
    } else {
        PostCommand([text](CLinkWorker& w) { SendAndDrain(w, text); });
    }
    ++m_streamPick[k];
    m_onPending[k] = false;
    streamOn[k] = false;
}

bool CDeviceLink::IsStreamOn(SensorKind kind) const {
    return CommandsFor(kind) != nullptr && streamOn[static_cast<int>(kind)];
}

bool CDeviceLink::OpenValve(int valve) {
    return (valve == 1 || valve == 2) &&
           Send(Command(u'V' + QString::number(valve) + QStringLiteral("ON")));
}

bool CDeviceLink::CloseValve(int valve) {
    return (valve == 1 || valve == 2) &&
           Send(Command(u'V' + QString::number(valve) + QStringLiteral("OFF")));
}

bool CDeviceLink::SetAmplitude(int channel, int value) {
    return IsChannel(channel) &&
           Send(AmplitudeCommand(channel,
                                 Clamp(value, AmplitudeRangeFor(driverInstalled, channel))));
}

bool CDeviceLink::SetFrequency(int group, int value) {
    if (group < 0 || group >= kFrequencyGroupCount) {
        return false;
    }
    value = Clamp(value, FrequencyRangeFor(driverInstalled, group));
    return Send(Command(u'F' + QString::number(group) + u'=' + QString::number(value)));
}

bool CDeviceLink::SwitchOn(int channel, int amplitude, std::optional<int> groupFrequency) {
    if (!IsChannel(channel)) {
        return false;
    }
    // A channel never starts at a frequency the board was not told: one that
    // did not go out leaves the channel off.
    if (groupFrequency && !SetFrequency(FrequencyGroupOfChannel(channel), *groupFrequency)) {
        return false;
    }
    // Switched on by sending its amplitude, never one beyond what its driver takes.
    return SetAmplitude(channel, amplitude);
}

bool CDeviceLink::ChannelOff(int channel) {
    return IsChannel(channel) && SendSwitchOff(ChannelOffCommand(channel));
}

bool CDeviceLink::AllOff(bool valve1Open, bool valve2Open) {
    QStringList commands;
    for (int c = 0; c < kChannelCount; ++c) {
        commands << ChannelOffCommand(c);
    }
    commands << Command("RP");
    const bool open[2] = {valve1Open, valve2Open};
    for (int valve = 1; valve <= 2; ++valve) {
        commands << Command(u'V' + QString::number(valve) +
                            (open[valve - 1] ? QStringLiteral("ON") : QStringLiteral("OFF")));
    }
    return PostCommand(
        [commands](CLinkWorker& w) {
            for (const QString& command : commands) {
                if (!w.Send(command)) {
                    break;  // the port is gone; Send has said so
                }
            }
        },
        LinkLane::SwitchOff, commands.join(QString()));
}

bool CDeviceLink::SetShape(int group, int shape) {
    if (group != 0 && group != 1) {
        return false;  // CH6 has no shape
    }
    return Send(
        Command(QStringLiteral("CS") + QString::number(group) + u'=' + QString::number(shape)));
}

bool CDeviceLink::SetFluid(int fluid) {
    return Send(Command(u'L' + QString::number(static_cast<unsigned>(fluid))));
}

QFuture<ReplyStatus> CDeviceLink::SelectRegulation(int type) {
    static const char* const kSelect[] = {"RSNONE", "RSLF", "RSHF", "RSID", "RSVD"};
    if (type < kFlowControlNone || type > kFlowControlVolume) {
        return QtFuture::makeReadyFuture(ReplyStatus::None);
    }
    if (type == kFlowControlNone) {
        return QtFuture::makeReadyFuture(Send(Command(kSelect[type])) ? ReplyStatus::Ok
                                                                      : ReplyStatus::None);
    }
    // The board answers once it has switched the regulation over; an answer
    // that does not come within kSelectRegulationTimeoutMs reports None.
    return SendAcknowledged(Command(kSelect[type]), kSelectRegulationTimeoutMs);
}

bool CDeviceLink::StartRegulation() {
    return Send(Command("RR"));
}

bool CDeviceLink::StopRegulation() {
    return SendSwitchOff(Command("RP"));
}

bool CDeviceLink::SetRegulationTarget(int target) {
    return Send(Command(QStringLiteral("RT") + QString::number(target)));
}

bool CDeviceLink::ToggleLed() {
    return Send(Command("LEDTOGGLE"));
}

// --- Connection ---

QFuture<bool> CDeviceLink::Connect() {
    if (portName.isEmpty()) {
        return QtFuture::makeReadyFuture(false);
    }
    const QString name = portName;
    const quint64 epoch = ++m_epoch;
    m_connected = false;
    if (m_connecting++ == 0) {
        emit connectingChanged(true);
    }
    auto promise = std::make_shared<QPromise<ConnectResult>>();
    QFuture<ConnectResult> future = promise->future();
    promise->start();
    const bool queued = m_worker->Post([promise, name, epoch](CLinkWorker& w) {
        ConnectResult result;
        w.ClosePort();
        w.SetPortName(name);
        w.SetPortEpoch(epoch);
        DeviceState& state = w.State();
        // A board found here tells its own drivers; nothing of the last one stays.
        std::fill(std::begin(state.driverInstalled), std::end(state.driverInstalled), false);
        state.driverReportPending = false;
        state.firmwareDate = 0;
        if (!w.OpenPort()) {
            result.openError = w.LastOpenError();
            result.error = QStringLiteral("Unable to open connection to\n") + name +
                           QStringLiteral("\nUnable to open serial port");
#ifdef Q_OS_LINUX
            if (result.openError == ISerialPort::OpenError::Permission) {
                result.error += QStringLiteral(
                    "\nYou have no rights to use this port: add your user to the dialout group "
                    "(sudo usermod -aG dialout $USER) and log in again.");
            }
#endif
            w.ClosePort();
            w.MarkEpochDead(epoch);
        } else {
            w.Send(Command("V"));
            if (!w.WaitUntil([&state] { return state.firmwareDate != 0; }, kConnectStepTimeoutMs)) {
                result.error = QStringLiteral("Pulsaverde on ") + name +
                               QStringLiteral(" not responding\nWrong Port?");
                // Closed before anybody is told, so no box stands in front of an open port.
                w.ClosePort();
                w.MarkEpochDead(epoch);
                state.firmwareDate = 0;
            } else {
                // The driver report is a courtesy: a board that does not answer
                // the empty command still counts as connected.
                state.driverReportPending = true;
                w.Send(kLineEnd);
                w.WaitUntil([&state] { return !state.driverReportPending; }, kConnectStepTimeoutMs);
                result.ok = w.IsOpen();
            }
        }
        w.Publish();
        promise->addResult(result);
        promise->finish();
    });
    if (!queued) {
        promise->addResult(ConnectResult{});
        promise->finish();
    }
    return future.then(this, [this, name, epoch](const ConnectResult& result) {
        if (--m_connecting == 0) {
            emit connectingChanged(false);
        }
        PollReplies();
        if (epoch != m_epoch) {
            return false;  // another connect or a disconnect came after this one
        }
        m_lastOpenError = result.openError;
        if (!result.ok) {
            if (portName == name) {
                // A port that was open is remembered as the last one, as any close does.
                if (result.openError == ISerialPort::OpenError::None) {
                    lastPortName = name;
                }
                portName.clear();
            }
            if (!result.error.isEmpty()) {
                if (m_notifier != nullptr) {
                    m_notifier->ShowConnectError(result.error);
                } else {
                    qCWarning(lcSerial).noquote() << result.error;
                }
            }
            return false;
        }
        m_connected = true;
        PollReplies();
        emit connected(name);
        return true;
    });
}

QFuture<void> CDeviceLink::Disconnect() {
    // Everything the program switched on goes off again, in this order.
    constexpr SensorKind kOrder[] = {
        SensorKind::Pressure, SensorKind::LiquidFlow, SensorKind::GasFlow, SensorKind::ThermConduct,
        SensorKind::Analog1,  SensorKind::Analog2,    SensorKind::Analog3};
    struct Off {
        QString text;
        bool acknowledged;
        int kind;
        bool afterPendingOn;  // sent only if the board takes the switch-on queued before
    };
    std::vector<Off> offs;
    if (!portName.isEmpty()) {
        for (SensorKind kind : kOrder) {
            if (streamOn[static_cast<int>(kind)]) {
                const Quantity* c = CommandsFor(kind);
                const int k = static_cast<int>(kind);
                offs.push_back({Command(c->streamOff), c->acknowledged, k, m_onPending[k]});
            }
        }
    }
    // Without a port nothing can be sent: the flags go all the same.
    std::fill(std::begin(streamOn), std::end(streamOn), false);
    for (quint64& pick : m_streamPick) {
        ++pick;
    }
    std::fill(std::begin(m_onPending), std::end(m_onPending), false);
    std::fill(std::begin(driverInstalled), std::end(driverInstalled), false);
    driverReportPending = false;
    const quint64 epoch = m_epoch++;
    const bool wasConnected = IsConnected();
    m_connected = false;
    if (!portName.isEmpty()) {
        lastPortName = portName;
    }
    const QString name = portName;
    portName.clear();

    auto promise = std::make_shared<QPromise<void>>();
    QFuture<void> future = promise->future();
    promise->start();
    const bool queued = m_worker->Post(
        [promise, offs, name, epoch, refused = m_streamRefused](CLinkWorker& w) {
            // The name given here opens the port if it is not open yet, as any
            // command does; a port lost on the way ends the sending.
            if (w.Target(name, epoch)) {
                for (const Off& off : offs) {
                    if (w.PortName().isEmpty()) {
                        break;
                    }
                    if (off.acknowledged) {
                        // A switch-on that the board refused leaves nothing to switch off.
                        if (!off.afterPendingOn || !(*refused)[off.kind]) {
                            SendAndWait(w, off.text, kAckTimeoutMs);
                        }
                    } else {
                        SendAndDrain(w, off.text);
                    }
                }
                w.Send(Command("POFF"));
            }
            w.State().driverReportPending = false;
            std::fill(std::begin(w.State().driverInstalled), std::end(w.State().driverInstalled),
                      false);
            w.ClosePort();
            w.Publish();
            promise->finish();
        },
        LinkLane::SwitchOff);
    if (!queued) {
        qCWarning(lcSerial) << "link queue full: the disconnect was dropped";
        promise->finish();
    }
    if (wasConnected) {
        emit disconnected(name);
    }
    return future;
}
