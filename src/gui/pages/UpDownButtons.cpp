#include "gui/pages/UpDownButtons.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <QToolButton>
#include <algorithm>

CUpDownButtons::CUpDownButtons(QWidget* parent) : QWidget(parent) {
    m_up = new QToolButton(this);
    m_down = new QToolButton(this);
    m_up->setArrowType(Qt::UpArrow);
    m_down->setArrowType(Qt::DownArrow);
    for (QToolButton* button : {m_up, m_down}) {
        // Held down, the arrows keep stepping like the platform's spin buttons.
        button->setAutoRepeat(true);
        button->setFocusPolicy(Qt::NoFocus);
        button->setIconSize(QSize(6, 6));
    }
    connect(m_up, &QToolButton::clicked, this, [this] { StepBy(1); });
    connect(m_down, &QToolButton::clicked, this, [this] { StepBy(-1); });
}

void CUpDownButtons::SetBuddy(QLineEdit* buddy) {
    if (m_buddy != nullptr)
        m_buddy->removeEventFilter(this);
    m_buddy = buddy;
    if (m_buddy != nullptr)
        m_buddy->installEventFilter(this);
}

void CUpDownButtons::SetRange(int minimum, int maximum) {
    m_min = std::min(minimum, maximum);
    m_max = std::max(minimum, maximum);
    m_pos = std::clamp(m_pos, m_min, m_max);
}

void CUpDownButtons::SetPosition(int position) {
    m_pos = std::clamp(position, m_min, m_max);
    WriteBuddy();
}

void CUpDownButtons::StepBy(int steps) {
    if (!isEnabled())
        return;
    // The box may have been written by someone else since the last step.
    if (m_buddy != nullptr) {
        bool ok = false;
        const int shown = m_buddy->text().toInt(&ok);
        if (ok)
            m_pos = std::clamp(shown, m_min, m_max);
    }
    const int next = std::clamp(m_pos + steps, m_min, m_max);
    if (next == m_pos)
        return;
    m_pos = next;
    WriteBuddy();
    emit positionChanged(m_pos);
}

void CUpDownButtons::WriteBuddy() {
    if (m_buddy != nullptr)
        m_buddy->setText(QString::number(m_pos));
}

bool CUpDownButtons::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_buddy && event->type() == QEvent::KeyPress && isEnabled()) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Up || key == Qt::Key_Down) {
            StepBy(key == Qt::Key_Up ? 1 : -1);
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void CUpDownButtons::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    const int half = height() / 2;
    m_up->setGeometry(0, 0, width(), half);
    m_down->setGeometry(0, half, width(), height() - half);
}
