#pragma once

#include <QDialog>

#include "board/DeviceTypes.h"

class CTimeChart;
class FlowLoops;
class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QPushButton;
class QTimer;

// The host loop of one channel at work: its setpoint, the paired sensor's
// value and the drive live, the gains in force, and the buttons that set a
// flow (open loop through the curve, or closed loop), tune the loop by a step
// test and step the setpoint. Made when the user first opens it.
class FlowTuningDialog : public QDialog {
    Q_OBJECT
public:
    // The setpoint steps by this part of itself on "Step test".
    static constexpr double kStepShare = 0.2;

    FlowTuningDialog(FlowLoops& loops, int channel, QWidget* parent = nullptr);

    void ShowChannel(int channel);
    int Channel() const { return m_channel; }

    // Controls, for tests.
    QComboBox* ChannelBox() const { return m_channelBox; }
    QComboBox* PairingBox() const { return m_pairing; }
    QDoubleSpinBox* SetpointBox() const { return m_setpoint; }
    QPushButton* OpenLoopButton() const { return m_openLoop; }
    QPushButton* ClosedLoopButton() const { return m_closedLoop; }
    QPushButton* StopButton() const { return m_stop; }
    QPushButton* AutoTuneButton() const { return m_autoTune; }
    QPushButton* StepTestButton() const { return m_stepTest; }
    QString StatusText() const;
    QString GainsText() const;
    QString LiveText() const;

private:
    void Refresh();
    void Tell(const QString& text);
    void OnSample(int channel, double t, double setpoint, double measured, double output);
    void Advance();
    // The top of the upper chart: room above the setpoint and the curve's top.
    double FullScale() const;
    // The upper chart's axes for the channel's unit and scale, set again on a change.
    void ShowAxes();

    FlowLoops& m_loops;
    int m_channel = 0;
    QComboBox* m_channelBox = nullptr;
    QComboBox* m_pairing = nullptr;
    QDoubleSpinBox* m_setpoint = nullptr;
    QPushButton* m_openLoop = nullptr;
    QPushButton* m_closedLoop = nullptr;
    QPushButton* m_stop = nullptr;
    QPushButton* m_autoTune = nullptr;
    QPushButton* m_stepTest = nullptr;
    QLabel* m_status = nullptr;
    QLabel* m_gains = nullptr;
    QLabel* m_live = nullptr;
    QLabel* m_scale = nullptr;
    double m_fullScale = 0;  // of the upper chart, as its axes show it
    QString m_unit;
    CTimeChart* m_valueChart = nullptr;  // measured (flow trace) and setpoint (pressure trace)
    CTimeChart* m_driveChart = nullptr;  // the drive
    QTimer* m_timer = nullptr;
    double m_lastSetpoint = 0;
    double m_lastMeasured = 0;
    double m_lastDrive = 0;
    bool m_stepUp = true;  // the next step test goes up
};
