#include "gui/pages/GraphPage.h"

#include "gui/pages/GraphPageIds.h"
#include "gui/widgets/TimeChart.h"

CGraphPage::CGraphPage(QWidget* parent) : CPageBase(CDialogTemplate::DialogFont(), parent) {
    m_chart = new CTimeChart(this);
    connect(&m_stepTimer, &QTimer::timeout, this, [this] { OnTimer(kStepTimer); });
}

void CGraphPage::InitDialog() {
    m_template.Place(m_chart, GraphPageIds::kChart, 2, 2, 276, 296);
    m_template.SetAnchors(
        m_chart, CDialogTemplate::Anchor::StretchRight | CDialogTemplate::Anchor::StretchBottom);
    // The chart draws its picture at its final size, so only after placing it.
    m_chart->InitChart();
    // Never stopped: the chart keeps its history while the page is hidden.
    m_stepTimer.start(kStepMs);
}

void CGraphPage::OnTimer(int timerId) {
    if (timerId == kStepTimer)
        m_chart->Advance();
}

void CGraphPage::SetStepping(bool stepping) {
    if (!stepping)
        m_stepTimer.stop();
    else if (!m_stepTimer.isActive())
        m_stepTimer.start(kStepMs);
}
