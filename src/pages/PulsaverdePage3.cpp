/*
 * Creates the chart with the page, so m_chart is set from construction on.
 */
#include "PulsaverdePage3.h"

#include "TimeChart.h"

CPulsaverdePage3::CPulsaverdePage3(QWidget* parent)
    : CPageBase(CDialogTemplate::DialogFont(), parent) {
    m_chart = new CTimeChart(this);
}

void CPulsaverdePage3::InitDialog() {}
