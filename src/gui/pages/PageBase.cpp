#include "gui/pages/PageBase.h"

#include <QKeyEvent>

#include "core/CommandGate.h"

CPageBase::CPageBase(const QFont& templateFont, QWidget* parent)
    : QWidget(parent), m_template(templateFont) {
    resize(m_template.Map(0, 0, 280, 300).size());
}

void CPageBase::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Escape:
            event->accept();
            return;
        default:
            QWidget::keyPressEvent(event);
    }
}

void CPageBase::SetLayoutBase(QSize size) {
    m_layoutBase = size;
    m_template.Relayout(this->size() - m_layoutBase);
}

void CPageBase::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (m_layoutBase.isValid())
        m_template.Relayout(size() - m_layoutBase);
}

Verdict CPageBase::Submit(const BoardCommand& command, CommandSource source) {
    if (m_gate == nullptr) {
        return Verdict{false, Verdict::Reason::NoBoard,
                       QStringLiteral("No board is connected; pick its port first.")};
    }
    Verdict verdict = m_gate->Submit(command, source);
    if (!verdict.allowed)
        emit commandRefused(verdict.text);
    return verdict;
}
