/*
 * Stacks two arrow buttons and turns each click into a step of one on the attached entry, which
 * keeps the value and its range. With no entry set, the range reads 0 to 0 and clicks do nothing.
 */
#include "gui/pages/UpDownButtons.h"

#include <QToolButton>

#include "gui/widgets/ValueEntry.h"

CUpDownButtons::CUpDownButtons(QWidget* parent) : QWidget(parent) {
    m_up = new QToolButton(this);
    m_down = new QToolButton(this);
    m_up->setArrowType(Qt::UpArrow);
    m_down->setArrowType(Qt::DownArrow);
    for (QToolButton* button : {m_up, m_down}) {
        // Held down, the arrows keep stepping like the platform's spin buttons.
        button->setAutoRepeat(true);
        // A click must not take the keyboard focus away from the box being edited.
        button->setFocusPolicy(Qt::NoFocus);
        button->setIconSize(QSize(6, 6));
    }
    connect(m_up, &QToolButton::clicked, this, [this] { StepBy(1); });
    connect(m_down, &QToolButton::clicked, this, [this] { StepBy(-1); });
}

int CUpDownButtons::Minimum() const {
    return m_entry != nullptr ? m_entry->Minimum() : 0;
}

int CUpDownButtons::Maximum() const {
    return m_entry != nullptr ? m_entry->Maximum() : 0;
}

void CUpDownButtons::StepBy(int steps) {
    if (isEnabled() && m_entry != nullptr)
        m_entry->StepBy(steps);
}

void CUpDownButtons::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    const int half = height() / 2;
    m_up->setGeometry(0, 0, width(), half);
    // The lower button takes the odd pixel: a height of 21 gives 10 and 11.
    m_down->setGeometry(0, half, width(), height() - half);
}
