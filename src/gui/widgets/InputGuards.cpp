#include "gui/widgets/InputGuards.h"

#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QEvent>
#include <QWidget>
#include <optional>
#include <utility>

namespace {

bool TakesWheel(const QWidget* widget) {
    return qobject_cast<const QComboBox*>(widget) != nullptr ||
           qobject_cast<const QAbstractSlider*>(widget) != nullptr ||
           qobject_cast<const QAbstractSpinBox*>(widget) != nullptr;
}

void Guard(QWidget* widget, WheelGuard* guard) {
    if (!TakesWheel(widget))
        return;
    if (widget->focusPolicy() == Qt::WheelFocus)
        widget->setFocusPolicy(Qt::StrongFocus);
    widget->installEventFilter(guard);
}

// Watches one drop-down: remembers what it showed when the user began to
// choose and passes on only a committed choice of another entry.
class CommittedChoice : public QObject {
public:
    CommittedChoice(QComboBox* box, std::function<void(int)> onChange)
        : QObject(box), m_box(box), m_onChange(std::move(onChange)) {
        box->installEventFilter(this);
        connect(box, &QComboBox::activated, this, &CommittedChoice::OnActivated);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
            case QEvent::MouseButtonPress:
            case QEvent::MouseButtonDblClick:
            case QEvent::KeyPress:
            case QEvent::Wheel:
                // Before the box handles it: a press opens the list (the port
                // list fills itself again then), a key or a step moves the choice.
                m_shownBefore = m_box->currentText();
                break;
            default:
                break;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    void OnActivated(int index) {
        const std::optional<QString> before = std::exchange(m_shownBefore, std::nullopt);
        // Entries are told apart by their text: a list filled again may hold
        // the same entry at another index.
        if (before.has_value() && *before == m_box->itemText(index))
            return;
        m_onChange(index);
    }

    QComboBox* m_box;
    std::function<void(int)> m_onChange;
    std::optional<QString> m_shownBefore;
};

}  // namespace

void WheelGuard::Protect(QWidget* root) {
    if (root == nullptr)
        return;
    // One guard per tree, owned by its root.
    auto* guard = new WheelGuard(root);
    Guard(root, guard);
    for (QWidget* child : root->findChildren<QWidget*>())
        Guard(child, guard);
}

bool WheelGuard::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Wheel) {
        auto* widget = qobject_cast<QWidget*>(watched);
        if (widget != nullptr && !widget->hasFocus()) {
            // Ignored, so the step still scrolls whatever holds the control.
            event->ignore();
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

void ConnectCommittedChoice(QComboBox* box, std::function<void(int)> onChange) {
    if (box != nullptr)
        new CommittedChoice(box, std::move(onChange));
}

ActivationFocus::ActivationFocus(QWidget* window) : QObject(window), m_window(window) {}

void ActivationFocus::Install(QWidget* window) {
    if (window == nullptr)
        return;
    auto* keeper = new ActivationFocus(window);
    window->installEventFilter(keeper);
    for (QWidget* child : window->findChildren<QWidget*>())
        child->installEventFilter(keeper);
}

bool ActivationFocus::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
            if (!m_window->isActiveWindow())
                m_window->activateWindow();
            break;
        case QEvent::WindowActivate:
            if (watched == m_window) {
                QWidget* focus = m_window->focusWidget();
                if (focus == nullptr || !focus->isVisible() || !focus->isEnabled()) {
                    // The first control that takes the focus, else the window.
                    QWidget* next = m_window->nextInFocusChain();
                    while (next != m_window &&
                           !(m_window->isAncestorOf(next) && next->isVisible() &&
                             next->isEnabled() && (next->focusPolicy() & Qt::TabFocus) != 0)) {
                        next = next->nextInFocusChain();
                    }
                    next->setFocus(Qt::ActiveWindowFocusReason);
                } else if (!focus->hasFocus()) {
                    focus->setFocus(Qt::ActiveWindowFocusReason);
                }
            }
            break;
        default:
            break;
    }
    return QObject::eventFilter(watched, event);
}
