#include "core/Instrument.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QPromise>
#include <QThreadPool>
#include <utility>

#include "board/DriverRanges.h"
#include "core/Calibrator.h"
#include "core/FlowLoops.h"
#include "core/ProtocolBinding.h"
#include "core/SessionBinding.h"
#include "flow/CalibrationStore.h"
#include "link/PortNames.h"
#include "settings/BoardSettingsBackend.h"
#include "settings/SettingKeys.h"
#include "settings/SteadyClock.h"

Q_LOGGING_CATEGORY(lcReconnect, "pulsaverde.reconnect", QtInfoMsg)

namespace {

// Asking the system for its ports takes tens of milliseconds: done on a pool
// thread, so neither a connect nor the watch's poll holds up the window.
QFuture<QString> LookUpSerialNumber(const QString& devicePath) {
    auto promise = std::make_shared<QPromise<QString>>();
    QFuture<QString> future = promise->future();
    promise->start();
    QThreadPool::globalInstance()->start([promise, devicePath] {
        promise->addResult(UsbSerialNumberFor(devicePath));
        promise->finish();
    });
    return future;
}

// The same for the board's identity, which asks for the serial number too.
QFuture<QString> LookUpIdentity(const QString& portName) {
    auto promise = std::make_shared<QPromise<QString>>();
    QFuture<QString> future = promise->future();
    promise->start();
    QThreadPool::globalInstance()->start([promise, portName] {
        promise->addResult(BoardIdentity(portName));
        promise->finish();
    });
    return future;
}

}  // namespace

Instrument::Instrument(std::unique_ptr<ISerialPort> port, QObject* parent)
    : QObject(parent),
      m_link(std::move(port)),
      m_commands(m_link),
      m_gate(m_commands, m_state),
      m_alarms(m_gate),
      m_calibrationWatch([this](SafetyAlarm::Kind kind, AlarmAction action, const QString& text) {
          m_alarms.RaiseFinding(kind, SensorKind::LiquidFlow, action, text);
      }),
      m_returnWatch([this] {
          // Only the lost device is looked for: no port enumeration on the
          // GUI thread while the board is away.
          QList<PortIdentity> present;
          const PortIdentity& lost = m_returnWatch.Lost();
          const QFileInfo device(lost.devicePath);
          if (!device.exists())
              return present;
          // An adapter that had a serial number must come back with the same
          // one: another adapter plugged in on the same path is not this board.
          PortIdentity now = lost;
          if (!lost.serialNumber.isEmpty()) {
              // The answer of the look-up started at an earlier poll, if any.
              if (!m_returnSerial.isValid()) {
                  m_returnSerial = LookUpSerialNumber(lost.devicePath);
                  return present;
              }
              if (!m_returnSerial.isFinished())
                  return present;
              now.serialNumber = m_returnSerial.result();
              m_returnSerial = {};
          }
          present << now;
          return present;
      }) {
    SafetyLimits limits;
    LoadSafetyLimits(limits);
    m_gate.SetLimits(limits);
    AlarmSettings alarms;
    LoadAlarmSettings(alarms);
    m_alarms.SetSettings(alarms);

    // The instrument's own handlers first: the loss's alarm comes before the
    // bindings hear of it.
    connect(&m_link, &CDeviceLink::portLost, this, &Instrument::OnPortLost);
    connect(&m_link, &CDeviceLink::connectingChanged, this, &Instrument::OnConnectingChanged);
    connect(&m_link, &CDeviceLink::connected, this, &Instrument::OnConnected);
    // A lost board or none: nothing it was told is known any more.
    connect(&m_link, &CDeviceLink::disconnected, &m_state, &BoardState::Forget);
    connect(&m_returnWatch, &PortReturnWatch::portReturned, this,
            [this](const PortIdentity& returned) {
                emit portReturned(returned.name);
                Reconnect(returned.name);
            });

    m_protocols = std::make_unique<ProtocolBinding>(*this);
    m_session = std::make_unique<SessionBinding>(*this);
    m_session->AttachRunner(&m_protocols->MakeRunner(nullptr));

    connect(&m_identityWatch, &QFutureWatcher<QString>::finished, this,
            [this] { OnIdentityKnown(m_identityWatch.result()); });
    connect(&m_tick, &QTimer::timeout, this, &Instrument::Tick);
    m_tick.start(kTickMs);
}

Instrument::~Instrument() {
    m_tick.stop();
    // The identity's look-up runs in the thread pool and answers to this core:
    // a core that goes right after a connect (a refused run) waits for it.
    if (m_identity.isValid())
        m_identity.waitForFinished();
}

// The curve's check sees a channel that runs alone with the flow streaming,
// neither the board's regulation nor a calibration driving it.
void Instrument::CheckCalibration(const std::vector<LinkSample>& samples) {
    std::optional<double> flow;
    for (const LinkSample& s : samples)
        if (s.kind == SensorKind::LiquidFlow)
            flow = s.value;
    std::optional<CalibrationWatch::Drive> drive;
    const bool identified = m_identity.isValid() && m_identity.isFinished();
    if (m_link.IsConnected() && identified && m_link.IsStreamOn(SensorKind::LiquidFlow) &&
        !m_state.IsRegulationRunning()) {
        int on = -1;
        int count = 0;
        for (int c = 0; c < kChannelCount; ++c) {
            if (m_state.IsChannelOn(c)) {
                on = c;
                ++count;
            }
        }
        if (count == 1 &&
            m_gate.OwnerOf(OutputOwners::ChannelOutput(on)) != CommandSource::Calibration) {
            const int group = FrequencyGroupOfChannel(on);
            drive = CalibrationWatch::Drive{
                on, m_state.Amplitude(on).value_or(m_gate.SwitchOnAmplitude(on)),
                m_state.Frequency(group).value_or(m_gate.SwitchOnFrequency(group)),
                m_state.Fluid().value_or(0)};
        }
    }
    m_calibrationWatch.Check(identified ? m_identity.result() : QString(), drive, flow,
                             SteadyClock::NowNs() / IClock::kNsPerMs,
                             QDateTime::currentDateTimeUtc());
}

Calibrator& Instrument::Calibration() {
    if (!m_calibrator)
        m_calibrator = std::make_unique<Calibrator>(*this);
    return *m_calibrator;
}

FlowLoops& Instrument::Flow() {
    if (!m_flow) {
        m_flow = std::make_unique<FlowLoops>(m_gate, m_alarms);
        // The board's calibrations, by the identity looked up at its connect.
        m_flow->SetCurveSource([this](int channel, int fluid) -> std::optional<FlowCurve> {
            const QString identity =
                m_identity.isValid() && m_identity.isFinished() ? m_identity.result() : QString();
            if (identity.isEmpty())
                return std::nullopt;
            const std::optional<::Calibration> stored =
                CalibrationStore::Load(identity, channel, fluid);
            return stored ? std::optional<FlowCurve>(stored->curve) : std::nullopt;
        });
    }
    return *m_flow;
}

ProtocolRunner& Instrument::Runner() {
    return m_protocols->MakeRunner(nullptr);
}

QFuture<bool> Instrument::Connect(const QString& portName) {
    m_link.portName = portName;
    return m_link.Connect();
}

QFuture<bool> Instrument::ConnectAgain() {
    return Connect(m_link.lastPortName);
}

QFuture<void> Instrument::Disconnect(CommandSource source, const QString& why) {
    m_gate.AllOff(source, why);
    return m_link.Disconnect();
}

void Instrument::Tick() {
    m_link.PollReplies();
    // Whatever ended the session (a disconnect of a board still being
    // identified, say), a board nobody can send to is not known.
    if (!m_link.IsConnected() && !m_link.IsConnecting() && m_link.portName.isEmpty())
        m_state.Forget();
    const bool connected = m_link.IsConnected();
    if (connected && !m_connected)
        m_alarms.OnBoardConnected();  // silence counts from the new connection
    m_connected = connected;
    const std::vector<LinkSample> samples = m_link.TakeSamples();
    for (const LinkSample& sample : samples)
        m_alarms.OnValue(sample.kind, sample.value);
    m_alarms.Poll();
    CheckCalibration(samples);
    // The loops after the alarms: a value that trips an alarm stops its channel first.
    if (m_flow) {
        m_flow->OnSamples(samples);
        m_flow->Poll();
    }
    if (!samples.empty())
        emit samplesTaken(samples);
    emit refreshed();
}

void Instrument::SetStreamsToRestore(std::function<QList<SensorKind>()> streams) {
    m_streamsToRestore = std::move(streams);
}

void Instrument::OnPortLost(const QString& portName) {
    m_state.Forget();
    m_streamsAtLoss.clear();
    for (int k = 1; k < kSensorKindCount; ++k) {
        if (m_link.IsStreamOn(static_cast<SensorKind>(k)))
            m_streamsAtLoss << static_cast<SensorKind>(k);
    }
    m_alarms.OnPortLost(portName);
    // A virtual port's link is gone by now: the path noted at connect counts.
    const QString path = m_portPath.isEmpty() ? DevicePathFor(portName) : m_portPath;
    // A loss within the look-up's time leaves the serial number unknown: then
    // the path alone counts, as for ports without one.
    const QString serial =
        m_portSerial.isValid() && m_portSerial.isFinished() ? m_portSerial.result() : QString();
    m_returnSerial = {};
    m_returnWatch.Watch({portName, path, serial});
}

void Instrument::OnConnectingChanged(bool connecting) {
    if (!connecting)
        return;
    // A new board, or the same after anything: known again from the
    // connect's switch-off on.
    m_state.Forget();
    m_reconnecting = false;
    // A connect, by the user or after a return, ends the watch; the device is
    // noted now, while a virtual port's link is still there.
    m_returnWatch.Stop();
    m_portPath = DevicePathFor(m_link.portName);
    m_portSerial = LookUpSerialNumber(m_portPath);
    m_identity = LookUpIdentity(m_link.portName);
    // A watcher, not a continuation: it goes with the core, and a later
    // connect's look-up replaces the earlier one's.
    m_identityWatch.setFuture(m_identity);
    m_calibrationWatch.Reset();
}

void Instrument::OnIdentityKnown(const QString& identity) {
    if (identity.isEmpty())
        return;
    // Another board's own limits and rules, where it has saved some; a board
    // that has none keeps those in force, which are the ones saved last.
    if (identity != m_settingsIdentity) {
        m_settingsIdentity = identity;
        BoardSettingsBackend store(identity);
        if (store.HasOwn(QString::fromLatin1(SettingKeys::kSafetyTargetCeiling))) {
            SafetyLimits limits;
            LoadSafetyLimits(limits, identity);
            m_gate.SetLimits(limits);
        }
        if (store.HasOwn(QString::fromLatin1(SettingKeys::kSafetyStaleMs))) {
            AlarmSettings alarms;
            LoadAlarmSettings(alarms, identity);
            m_alarms.SetSettings(alarms);
        }
    }
    emit identified(identity);
}

void Instrument::SetName(const QString& name) {
    if (name == m_name)
        return;
    m_name = name;
    emit nameChanged(name);
}

QString Instrument::BoardIdentity() const {
    if (m_link.portName.isEmpty())
        return {};
    if (m_identity.isValid() && m_identity.isFinished())
        return m_identity.result();
    return ::BoardIdentity(m_link.portName);  // asked before the lookup ended: rare
}

void Instrument::OnConnected(const QString& portName) {
    // Whatever an earlier session, a crashed program or a lost link left
    // running stops here, so the program's belief starts from a known state.
    const bool again = std::exchange(m_reconnecting, false);
    // Nothing told before counts for this board: a pick of another port while
    // the first was still being identified starts no new forgetting of its own.
    m_state.Forget();
    m_gate.AllOff(CommandSource::Safety,
                  again ? QStringLiteral("board reconnected") : QStringLiteral("board connected"));
    qCDebug(lcReconnect).noquote() << portName << "connected; outputs off";
}

void Instrument::Reconnect(const QString& portName) {
    if (m_link.IsConnected() || m_link.IsConnecting())
        return;  // the user has picked a port meanwhile
    const QList<SensorKind> streams = m_streamsToRestore ? m_streamsToRestore() : m_streamsAtLoss;
    // The lost board's switched-on flags are stale: forgotten here. With no
    // port named, nothing is sent.
    m_link.Disconnect();
    m_link.portName = portName;
    qCInfo(lcReconnect).noquote() << portName << "is back: connecting again";
    QFuture<bool> attempt = m_link.Connect();
    m_reconnecting = true;  // after Connect, whose start clears it for any other connect
    attempt.then(this, [this, portName, streams](bool ok) {
        if (!ok || !m_link.IsConnected()) {
            if (m_link.IsConnecting() || m_link.IsConnected())
                return;  // the user's own pick took over
            qCWarning(lcReconnect).noquote() << "no board answered on" << portName;
            emit reconnected(portName, false);
            return;
        }
        // The connect has switched everything off (OnConnected); nothing
        // goes on again without the user.
        for (SensorKind kind : streams) {
            if (m_link.IsStreamOn(kind))
                continue;
            Verdict verdict;
            m_gate.SubmitForReply({BoardCommand::Op::StreamOn, 0, 0, kind}, CommandSource::Safety,
                                  QStringLiteral("reconnect"), verdict);
        }
        m_alarms.OnBoardConnected();
        qCInfo(lcReconnect).noquote() << "connected again to" << portName << "; outputs off";
        emit reconnected(portName, true);
    });
}
