#pragma once

#include <QString>
#include <QTimer>
#include <functional>

#include "board/DeviceTypes.h"
#include "gui/pages/PageBase.h"

class CDeviceLink;
class CControlPage;
class QCheckBox;
class QLabel;
class QPushButton;
class QTimeEdit;

// Timer page: an endless on/off cycle per pump channel.
class CTimerPage : public CPageBase {
    Q_OBJECT
public:
    explicit CTimerPage(QWidget* parent = nullptr);

    void InitDialog() override;
    // The link is read for its state only; the schedules switch through the
    // gate as the Timer source, owning their channels while they run.
    void SetDeviceLink(const CDeviceLink* link) { m_pDeviceLink = link; }
    void SetCommandGate(CommandGate* gate) override;
    void SetControlPage(CControlPage* page) { m_pControlPage = page; }

    void OnDriverInstalled(int driver) override;
    void DisableAllChannels();
    // Ends the schedules of the given channels (bit c: CHc+1) without sending
    // anything: the board is gone, or the safety layer has switched them off.
    // Nothing starts again by itself.
    void StopSchedules(std::uint8_t channels);
    bool IsScheduleActive(int channel) const { return m_active[channel]; }

    // board: as the Control page's values, the board's own or the program's.
    void LoadTimerSettings(const QString& board = {});
    void SaveTimerSettings();

    // One step of all six schedules; the page's one-second timer calls it.
    void Tick();
    // The page's one-second timer (running once the page is prepared).
    QTimer& TickTimer() { return m_tickTimer; }

    // Durations in seconds (0 to 86,399) as the channel's pickers hold them.
    int OnDuration(int channel) const;
    int OffDuration(int channel) const;
    // "%02u:%02u:%02u"
    static QString FormatDuration(int seconds);

    const CDeviceLink* m_pDeviceLink = nullptr;
    CControlPage* m_pControlPage = nullptr;

    QTimeEdit* m_onTimePicker[kChannelCount] = {};
    QTimeEdit* m_offTimePicker[kChannelCount] = {};
    bool m_offFirst[kChannelCount] = {};
    bool m_active[kChannelCount] = {};
    qint64 m_phaseStart[kChannelCount] = {};  // milliseconds on m_clock
    QString m_timerText[kChannelCount];

    // Milliseconds on a monotonic clock: a wall clock set forward or back
    // must not end or stretch a phase, and a phase start cut to whole seconds
    // would shorten the first phase by up to a second. Tests put their own
    // clock here.
    std::function<qint64()> m_clock;

private:
    void OnActiveClicked(int channel);
    // Switches the channel through the gate unless it is so already.
    void Switch(int channel, bool on);
    void SetRowEnabled(int channel, bool enabled);
    // The Control page's button of the channel follows the owner and the link.
    void RefreshControlPage();
    // Moves the texts into the "Timer" fields.
    void UpdateData();

    QCheckBox* m_offFirstBox[kChannelCount] = {};
    QPushButton* m_activeButton[kChannelCount] = {};
    QLabel* m_timerField[kChannelCount] = {};
    QTimer m_tickTimer;
    QString m_settingsBoard;  // whose values were loaded, empty: the program's
};
