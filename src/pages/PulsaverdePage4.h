#pragma once

#include "DeviceTypes.h"
#include "PageBase.h"

class CDeviceLink;

// Data Logging page: samples the four slot values into tab-separated files.
class CPulsaverdePage4 : public CPageBase {
    Q_OBJECT
public:
    explicit CPulsaverdePage4(QWidget* parent = nullptr);

    void InitDialog() override;
    void SetDeviceLink(CDeviceLink* link) { m_pDeviceLink = link; }

    // Written by the sensor panel: every 100 ms and on each slot kind change.
    double slotValue[4] = {};
    SensorKind slotKind[4] = {SensorKind::None, SensorKind::None, SensorKind::None,
                              SensorKind::None};

    CDeviceLink* m_pDeviceLink = nullptr;

signals:
    // The status bar text: what is being recorded to which file, or "Not recording".
    void recordingChanged(const QString& statusText);
};
