#pragma once

#include <QKeySequence>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>

class AlarmBanner;
class AlarmMonitor;
class CommandGate;
class QPushButton;
class QShortcut;
class SafetyView;
class QWidget;

// What the main window shows of the safety layer: the alarm banner, the
// "All off" button with its shortcut, and the Safety view, opened on first
// use. The window places the banner and the button where it wants them.
class SafetyControls : public QObject {
    Q_OBJECT
public:
    // Works from every page and from every non-modal window of the program;
    // no dialog of the program takes this key for itself.
    static QKeySequence AllOffShortcut() { return QKeySequence(Qt::Key_F12); }
    // Why the button's and the key's all-off was sent, in the history.
    static QString AllOffReason() { return QStringLiteral("All off button"); }

    SafetyControls(CommandGate& gate, AlarmMonitor& monitor, QWidget* window);
    ~SafetyControls() override;

    AlarmBanner* Banner() const { return m_banner; }
    QPushButton* AllOffButton() const { return m_allOff; }
    QPushButton* SafetyButton() const { return m_safety; }
    // Opens (and on first use builds) the Safety view.
    void ShowSafetyView();
    SafetyView* View() const;

    // The button and F12: every output of this board off, unless the window
    // gives another all-off (the lab window's: every board).
    void AllOff();
    void SetAllOff(std::function<void()> allOff) { m_allOffAction = std::move(allOff); }

    // The identity the Safety view keeps limits and alarm rules for (empty:
    // the program's plain values).
    void SetSettingsBoard(std::function<QString()> board);
    // The view, if made, shows the limits and rules in force again (those of
    // a board just identified).
    void ReloadView();

    // The automation interface's switch, shown in the Safety view: isOn tells
    // whether it runs, turn turns it on or off and returns an error text.
    void SetApiSwitch(std::function<bool()> isOn, std::function<QString(bool on)> turn);
    // The Safety view's button to the Lab view (the lab network's node).
    void SetLabOpener(std::function<void()> open);

private:
    CommandGate& m_gate;
    AlarmMonitor& m_monitor;
    QWidget* m_window;
    AlarmBanner* m_banner = nullptr;
    QPushButton* m_allOff = nullptr;
    QPushButton* m_safety = nullptr;
    QShortcut* m_shortcut = nullptr;
    QPointer<SafetyView> m_view;
    std::function<bool()> m_apiIsOn;
    std::function<QString(bool)> m_apiTurn;
    std::function<void()> m_allOffAction;
    std::function<void()> m_labOpen;
    std::function<QString()> m_settingsBoard;
};
