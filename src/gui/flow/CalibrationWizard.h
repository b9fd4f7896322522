#pragma once

#include <QDialog>

class CalibrationPlot;
class Instrument;
class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QPushButton;
class QSpinBox;
class QTableWidget;

// Measures a channel's flow curve with the flow sensor in its line: the user
// picks the channel, the frequency and the drive settings, starts, watches
// the points, the curve and the residuals come in, and keeps the curve for
// this board, channel and fluid with Save. The measuring is the core's
// Calibrator; closing the dialog during a run aborts it.
class CalibrationWizard : public QDialog {
    Q_OBJECT
public:
    explicit CalibrationWizard(Instrument& core, QWidget* parent = nullptr);
    ~CalibrationWizard() override;

    // The controls, for the window's tests.
    QComboBox* ChannelBox() const { return m_channel; }
    QSpinBox* FrequencyBox() const { return m_frequency; }
    QSpinBox* PointsBox() const { return m_points; }
    QSpinBox* MinAmplitudeBox() const { return m_minAmplitude; }
    QSpinBox* MaxAmplitudeBox() const { return m_maxAmplitude; }
    QSpinBox* SettleWindowBox() const { return m_settleWindow; }
    QDoubleSpinBox* ToleranceBox() const { return m_tolerance; }
    QSpinBox* TimeoutBox() const { return m_timeout; }
    QPushButton* StartButton() const { return m_start; }
    QPushButton* AbortButton() const { return m_abort; }
    QPushButton* SaveButton() const { return m_save; }
    QTableWidget* Table() const { return m_table; }
    CalibrationPlot* Plot() const { return m_plot; }
    QString StatusText() const;

    // Close: a run of this window's is aborted first.
    void reject() override;

private:
    void OnStart();
    void OnStep(int index, int count);
    void OnFinished(bool ok);
    void OnSave();
    void ShowRunning(bool running);

    Instrument& m_core;
    QComboBox* m_channel = nullptr;
    QSpinBox* m_frequency = nullptr;
    QSpinBox* m_points = nullptr;
    QSpinBox* m_minAmplitude = nullptr;
    QSpinBox* m_maxAmplitude = nullptr;
    QSpinBox* m_settleWindow = nullptr;
    QDoubleSpinBox* m_tolerance = nullptr;
    QSpinBox* m_timeout = nullptr;
    QPushButton* m_start = nullptr;
    QPushButton* m_abort = nullptr;
    QPushButton* m_save = nullptr;
    QLabel* m_status = nullptr;
    QTableWidget* m_table = nullptr;
    CalibrationPlot* m_plot = nullptr;
    bool m_mine = false;  // the calibrator's run is this dialog's
};
