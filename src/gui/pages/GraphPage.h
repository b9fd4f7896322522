#pragma once

#include <QTimer>

#include "gui/pages/PageBase.h"

class CTimeChart;

// Graph page: the strip chart of liquid flow and pressure, one step per 100 ms.
class CGraphPage : public CPageBase {
    Q_OBJECT
public:
    static constexpr int kStepTimer = 1;
    static constexpr int kStepMs = 100;

    explicit CGraphPage(QWidget* parent = nullptr);

    void InitDialog() override;
    void OnDriverInstalled(int driver) override { Q_UNUSED(driver); }
    // Timer message; timer 1 advances the chart.
    void OnTimer(int timerId);
    const QTimer& StepTimer() const { return m_stepTimer; }
    // The chart steps (the default once prepared) or waits, drawing nothing
    // and holding no picture until it steps: a board's window in the lab
    // window starts its chart the first time it is shown.
    void SetStepping(bool stepping);

    // The sensor panel writes flowValue and pressureValue into it every 100 ms.
    CTimeChart* m_chart = nullptr;

private:
    QTimer m_stepTimer;
};
