#pragma once

#include <QDialog>
#include <functional>

#include "board/DeviceTypes.h"

class AlarmMonitor;
class CommandGate;
class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class CValueEntry;
class QTableWidget;
class QTabWidget;

// The Safety view: the limits, the alarm rules with their actions, the
// alarms (active and acknowledged) and the command history with sources and
// verdicts. Non-modal; its lists are filled while it is shown.
class SafetyView : public QDialog {
    Q_OBJECT
public:
    SafetyView(CommandGate& gate, AlarmMonitor& monitor, QWidget* parent = nullptr);

    // Reads the limits tab, hands the limits to the gate and stores them.
    // Returns an error text for the user, empty when all is well.
    QString ApplyLimits();
    QString ApplyAlarms();

    QTabWidget* Tabs() const { return m_tabs; }
    QTableWidget* LimitTable() const { return m_limitTable; }
    QTableWidget* RuleTable() const { return m_ruleTable; }
    QTableWidget* AlarmTable() const { return m_alarmTable; }
    QTableWidget* HistoryTable() const { return m_historyTable; }
    CValueEntry* TargetCeiling() const { return m_targetCeiling; }
    // The highest amplitude (V) or frequency (Hz) the user allows on a channel.
    CValueEntry* ChannelLimit(int channel, bool frequency) const {
        return frequency ? m_maxFrequency[channel] : m_maxAmplitude[channel];
    }

    // The check box that lets scripts drive the board (the automation
    // interface); hidden until the window hands over its switch.
    void SetApiSwitch(std::function<bool()> isOn, std::function<QString(bool on)> turn);
    QCheckBox* ApiBox() const { return m_apiBox; }
    // The button that opens the Lab view; hidden until the window hands it over.
    void SetLabOpener(std::function<void()> open);
    QPushButton* LabButton() const { return m_labButton; }

    // Whose limits and alarm rules these are: they are stored for that
    // board's identity (none given or empty: the program's plain values).
    void SetSettingsBoard(std::function<QString()> board) { m_settingsBoard = std::move(board); }
    // The limits and rules in force shown again, edits not applied dropped.
    void Reload();

protected:
    void showEvent(QShowEvent* event) override;

private:
    QWidget* BuildLimitsTab();
    QWidget* BuildRulesTab();
    QWidget* BuildAlarmsTab();
    QWidget* BuildHistoryTab();
    void LoadLimits();
    void LoadRules();
    void FillAlarms();
    void FillHistory();
    void ShowError(const QString& text);

    CommandGate& m_gate;
    AlarmMonitor& m_monitor;
    QTabWidget* m_tabs = nullptr;
    QTableWidget* m_limitTable = nullptr;
    CValueEntry* m_maxAmplitude[kChannelCount] = {};
    CValueEntry* m_maxFrequency[kChannelCount] = {};
    CValueEntry* m_targetCeiling = nullptr;
    QComboBox* m_valveSafe[2] = {};
    QTableWidget* m_ruleTable = nullptr;
    CValueEntry* m_noDataMs = nullptr;
    QComboBox* m_noDataAction = nullptr;
    QComboBox* m_portLostAction = nullptr;
    QTableWidget* m_alarmTable = nullptr;
    QTableWidget* m_historyTable = nullptr;
    QCheckBox* m_apiBox = nullptr;
    QPushButton* m_labButton = nullptr;
    std::function<void()> m_labOpen;
    std::function<bool()> m_apiIsOn;
    std::function<QString(bool)> m_apiTurn;
    std::function<QString()> m_settingsBoard;
};
