/*
 * Leaves painting to QWidget's own handler; construction only passes on the parent.
 */
#include "TimeChart.h"

#include <QPainter>

CTimeChart::CTimeChart(QWidget* parent) : QWidget(parent) {}

void CTimeChart::InitChart() {}
void CTimeChart::Advance() {}

void CTimeChart::paintEvent(QPaintEvent* event) { QWidget::paintEvent(event); }
