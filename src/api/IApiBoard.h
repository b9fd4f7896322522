#pragma once

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>

#include "board/BoardCommand.h"
#include "board/DeviceTypes.h"
#include "flow/CalibrationPlan.h"

// What the automation interface sees of the program besides the command gate:
// the state to report, the connection, protocols and logging, and the
// notifications. The window and the headless program implement it over the
// link, the protocol runner and the session record; tests fake it.

struct LatestReading {
    SensorKind kind = SensorKind::None;
    double value = 0;       // in the unit QuantityUnit gives
    double ageSeconds = 0;  // since the board sent it
};

struct ApiBoardState {
    bool connected = false;
    bool connecting = false;  // a connect is under way
    bool lost = false;        // the port was lost; its return is watched for
    QString port;
    int firmwareDate = 0;          // yyyymmdd, 0 = not identified
    bool driverInstalled[5] = {};  // indexed by PumpDriver 1..4
    bool channelOn[kChannelCount] = {};
    int amplitude[kChannelCount] = {};
    int frequency[kFrequencyGroupCount] = {};
    int shape[2] = {};
    bool valveOpen[2] = {};
    int fluid = 0;  // 0 water, 1 IPA
    int regulationType = kFlowControlNone;
    int regulationTarget = 0;
    bool regulationRunning = false;
    QList<SensorKind> streamsOn;
    QList<LatestReading> latest;  // the latest value of every streamed quantity
    QStringList activeAlarms;
    QString protocolState = QStringLiteral("idle");  // idle, running, held
    QString protocolName;
    QString protocolStep;  // "step 2 (wait)" while a run is active
    bool logging = false;
    QString logFile;
};

struct QuantitySample {
    SensorKind kind = SensorKind::None;
    double value = 0;
};

class IApiBoard : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;
    ~IApiBoard() override = default;

    // The name the user knows the board by, and what tells it from other
    // boards once it has been identified (empty before).
    virtual QString Name() const = 0;
    virtual QString Identity() const = 0;
    virtual ApiBoardState State() const = 0;
    // Connecting takes a while (identification, driver report): done is called
    // once, later or at once, with the outcome.
    using Done = std::function<void(const Verdict&)>;
    virtual void Connect(const QString& port, Done done) = 0;
    virtual Verdict Disconnect() = 0;
    // A flow in µl/min on channel 0..5: through the channel's curve, or closed
    // loop on its paired sensor (the flow loop then drives the channel).
    virtual Verdict SetFlow(int channel, double flow, bool closedLoop,
                            const QString& sourceName) = 0;
    // fileName is a plain name in the protocols folder; protocol an inline one.
    // Reading a long one takes a while: done is called once, later or at once.
    virtual void RunProtocol(const QString& fileName, const QJsonObject& protocol, Done done) = 0;
    virtual Verdict HoldProtocol() = 0;
    virtual Verdict ResumeProtocol() = 0;
    virtual Verdict AbortProtocol() = 0;
    // fileName is a plain name in the data logging folder; seconds 0: until stopped.
    virtual Verdict StartLogging(const QString& fileName, int seconds) = 0;
    virtual Verdict StopLogging() = 0;
    // Acknowledges the waiting alarm of that name (as State().activeAlarms
    // names it), or every waiting alarm when alarm is empty.
    virtual Verdict AcknowledgeAlarm(const QString& alarm) {
        Q_UNUSED(alarm);
        return Verdict{false, Verdict::Reason::NoBoard,
                       QStringLiteral("Alarms cannot be acknowledged here; use the program.")};
    }
    // How many times everything was switched off (All off), by any sender.
    // What drives the outputs and was sent before one is not carried out after it.
    virtual quint64 AllOffCount() const = 0;
    // Measures a channel's flow curve and, with save, keeps it for the board,
    // the channel and the fluid. done is called once, when the run has ended,
    // with the curve's JSON (points, residuals, band, range).
    using CalibrateDone = std::function<void(const Verdict&, const QJsonObject& result)>;
    virtual void Calibrate(const CalibrationPlan& plan, bool save, CalibrateDone done) {
        Q_UNUSED(plan);
        Q_UNUSED(save);
        done(Verdict{false, Verdict::Reason::NoBoard,
                     QStringLiteral("Calibration is not available here; use the program.")},
             {});
    }

signals:
    // Each time the board sent new values (every 10 ms when it streams).
    void ValuesSampled(const QList<QuantitySample>& values);
    // Something happened: a command from any sender, a connection, logging.
    void EventOccurred(const QString& name, const QJsonObject& details);
    void AlarmChanged(const QString& name, bool active, const QString& text);
    void ProtocolChanged(const QString& state, const QJsonObject& details);
};
