#pragma once

#include "DeviceTypes.h"
#include "PageBase.h"

class CDeviceLink;

// Control page: frequency, amplitude, shape and on/off of the six pump channels.
class CPulsaverdePage1 : public CPageBase {
    Q_OBJECT
public:
    explicit CPulsaverdePage1(QWidget* parent = nullptr);
    ~CPulsaverdePage1() override;

    void InitDialog() override;
    void SetDeviceLink(CDeviceLink* link) { m_pDeviceLink = link; }

    void OnDriverInstalled(int driver) override;
    void DisableAllChannels();
    void EnableChannel5Controls();
    void DisableChannel5Controls();
    void EnableChannel6Controls();
    void DisableChannel6Controls();

    void LoadPumpSettings();
    void SavePumpSettings();

    // Read every second by the main window.
    int m_frequency[kFrequencyGroupCount] = {100, 100, 100};
    int m_amplitude[kChannelCount] = {250, 250, 250, 250, 250, 250};

    CDeviceLink* m_pDeviceLink = nullptr;
};

// The one Control page; the Regulation page locks its CH5/CH6 rows through it.
extern CPulsaverdePage1* g_pControlPage;
