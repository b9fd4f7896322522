#pragma once

// What a user's hand does to a control, sent as real input events so that the
// program's own filters see them as they would in use.

#include <QtTest/qtestspontaneevent.h>
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QPoint>
#include <QTest>
#include <QWheelEvent>
#include <QWidget>

// Opens the drop-down with a click and commits the entry with Enter, as a user
// picks it from the list.
inline void PickEntry(QComboBox* box, int index) {
    QTest::mouseClick(box, Qt::LeftButton, {}, box->rect().center());
    QAbstractItemView* view = box->view();
    view->setCurrentIndex(box->model()->index(index, box->modelColumn(), box->rootModelIndex()));
    QTest::keyClick(view, Qt::Key_Return);
}

// One wheel step (one notch) over the middle of the widget; negative steps
// turn towards the user. Marked as coming from the window system, so the
// application gives the focus by the widget's focus policy first, as in use.
inline void WheelStep(QWidget* widget, int notches = 1) {
    const QPointF local = QRectF(widget->rect()).center();
    QWheelEvent event(local, widget->mapToGlobal(local), QPoint(), QPoint(0, 120 * notches),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QSpontaneKeyEvent::setSpontaneous(&event);
    QApplication::sendEvent(widget, &event);
}
