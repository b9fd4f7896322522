/*
 * Declares the timer page, which works with a device link and a control page handed in from
 * outside through setters.
 */
#pragma once

#include "PageBase.h"

class CDeviceLink;
class CPulsaverdePage1;

// Timer page: an endless on/off cycle per pump channel.
class CPulsaverdePage2 : public CPageBase {
    Q_OBJECT
public:
    explicit CPulsaverdePage2(QWidget* parent = nullptr);

    void InitDialog() override;
    void SetDeviceLink(CDeviceLink* link) { m_pDeviceLink = link; }
    void SetControlPage(CPulsaverdePage1* page) { m_pControlPage = page; }

    void OnDriverInstalled(int driver) override;
    void DisableAllChannels();

    void LoadTimerSettings();
    void SaveTimerSettings();

    // Null until set; the page only borrows both pointers, so their objects must outlive its use
    // of them.
    CDeviceLink* m_pDeviceLink = nullptr;
    CPulsaverdePage1* m_pControlPage = nullptr;
};
