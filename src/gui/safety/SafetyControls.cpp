/*
 * Puts the alarm banner, the all-off button with its application-wide key and the Safety button on
 * one window, and builds the Safety dialog when it is first asked for. Callbacks handed over
 * before that are kept in members and passed on when the dialog is made; once it exists, the
 * setters forward them at once, so they may be called before or after the first opening.
 */
#include "gui/safety/SafetyControls.h"

#include <QPushButton>
#include <QShortcut>

#include "core/AlarmMonitor.h"
#include "core/CommandGate.h"
#include "gui/safety/AlarmBanner.h"
#include "gui/safety/SafetyView.h"
#include "gui/widgets/InputGuards.h"

SafetyControls::SafetyControls(CommandGate& gate, AlarmMonitor& monitor, QWidget* window)
    : QObject(window), m_gate(gate), m_monitor(monitor), m_window(window) {
    m_banner = new AlarmBanner(monitor, window);
    m_allOff = new QPushButton(QStringLiteral("All off"), window);
    m_allOff->setObjectName(QStringLiteral("allOffButton"));
    m_allOff->setAutoDefault(false);
    m_allOff->setToolTip(QStringLiteral("Every pump off, regulation stopped, valves to their safe "
                                        "position, protocol runs aborted (%1)")
                             .arg(AllOffShortcut().toString(QKeySequence::NativeText)));
    QPalette colours = m_allOff->palette();
    colours.setColor(QPalette::Button, QColor(200, 40, 40));
    colours.setColor(QPalette::ButtonText, Qt::white);
    m_allOff->setPalette(colours);
    connect(m_allOff, &QPushButton::clicked, this, &SafetyControls::AllOff);

    m_safety = new QPushButton(QStringLiteral("Safety..."), window);
    m_safety->setAutoDefault(false);
    connect(m_safety, &QPushButton::clicked, this, &SafetyControls::ShowSafetyView);

    // Application-wide, so it works while the Safety view or another
    // non-modal window has the focus.
    m_shortcut = new QShortcut(AllOffShortcut(), window);
    m_shortcut->setContext(Qt::ApplicationShortcut);
    connect(m_shortcut, &QShortcut::activated, this, &SafetyControls::AllOff);
}

SafetyControls::~SafetyControls() = default;

SafetyView* SafetyControls::View() const {
    return m_view;
}

void SafetyControls::AllOff() {
    // A given action replaces the gate's all-off rather than adding to it, so it has to switch
    // this board off too.
    if (m_allOffAction)
        m_allOffAction();
    else
        m_gate.AllOff(CommandSource::Manual, AllOffReason());
}

void SafetyControls::SetSettingsBoard(std::function<QString()> board) {
    m_settingsBoard = std::move(board);
    if (m_view)
        m_view->SetSettingsBoard(m_settingsBoard);
}

void SafetyControls::ReloadView() {
    // Before the first opening there is nothing to refresh: the view's constructor loads limits
    // and rules itself.
    if (m_view)
        m_view->Reload();
}

void SafetyControls::SetApiSwitch(std::function<bool()> isOn, std::function<QString(bool)> turn) {
    m_apiIsOn = std::move(isOn);
    m_apiTurn = std::move(turn);
    if (m_view)
        m_view->SetApiSwitch(m_apiIsOn, m_apiTurn);
}

void SafetyControls::SetLabOpener(std::function<void()> open) {
    m_labOpen = std::move(open);
    if (m_view)
        m_view->SetLabOpener(m_labOpen);
}

void SafetyControls::ShowSafetyView() {
    if (m_view == nullptr) {
        m_view = new SafetyView(m_gate, m_monitor, m_window);
        // Closing only hides the view, so the next opening finds the same widgets and callbacks.
        m_view->setAttribute(Qt::WA_DeleteOnClose, false);
        // As in the main window: the wheel changes only the control with the focus.
        WheelGuard::Protect(m_view);
        // The view calls isOn as soon as it gets the switch, so an unset one is not passed on and
        // the check box stays hidden.
        if (m_apiTurn)
            m_view->SetApiSwitch(m_apiIsOn, m_apiTurn);
        if (m_labOpen)
            m_view->SetLabOpener(m_labOpen);
        m_view->SetSettingsBoard(m_settingsBoard);
    }
    // show() alone would leave an already open view behind the other windows.
    m_view->show();
    m_view->raise();
    m_view->activateWindow();
}
