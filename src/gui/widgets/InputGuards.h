#pragma once

#include <QObject>
#include <QString>
#include <functional>

class QComboBox;
class QWidget;

// The wheel never changes a control that does not have the keyboard focus: a
// scroll over the window must not switch a port, a sensor or a pump value.
class WheelGuard : public QObject {
    Q_OBJECT
public:
    // Guards every drop-down, slider and spin box under root (root included).
    // Controls that would take the focus from the wheel take it from a click
    // or the Tab key only, so the wheel cannot give itself the focus first.
    static void Protect(QWidget* root);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    explicit WheelGuard(QObject* parent) : QObject(parent) {}
};

// Runs onChange(index) when the user commits an entry of the drop-down that
// differs from the one it showed when the user began to choose (a press, a key
// or the wheel on the closed box). Choosing the entry already shown changes
// nothing; changes made from code never run it.
void ConnectCommittedChoice(QComboBox* box, std::function<void(int)> onChange);

// Keeps the keyboard focus in a window whenever it is the active one: a click
// anywhere in it activates it (also where no window manager does), and on
// activation the focus goes to its default control, or to the window itself
// when no control takes it, as when it was first shown.
class ActivationFocus : public QObject {
    Q_OBJECT
public:
    // Watches window and every control in it; call once the controls exist.
    static void Install(QWidget* window);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    explicit ActivationFocus(QWidget* window);
    QWidget* m_window;
};
