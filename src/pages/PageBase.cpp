/*
 * Gives every page built on this base the same template size, scaled by its font, and stops the
 * dialog keys at the page.
 */
#include "PageBase.h"

#include <QKeyEvent>

CPageBase::CPageBase(const QFont& templateFont, QWidget* parent)
    : QWidget(parent), m_template(templateFont) {
    resize(m_template.Map(0, 0, 280, 300).size());
}

// Accepting the event ends it here; other keys take the default QWidget path.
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
