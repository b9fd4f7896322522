#pragma once

#include "PageBase.h"

class CTimeChart;

// Graph page: the strip chart of liquid flow and pressure, one step per 100 ms.
class CPulsaverdePage3 : public CPageBase {
    Q_OBJECT
public:
    explicit CPulsaverdePage3(QWidget* parent = nullptr);

    void InitDialog() override;

    // The sensor panel writes flowValue and pressureValue into it every 100 ms.
    CTimeChart* m_chart = nullptr;
};
