/*
 * Declares the regulation page, which reaches the board through a link set from outside.
 */
#pragma once

#include "PageBase.h"

class CDeviceLink;

// Regulation page: the board's closed-loop flow control.
class CPulsaverdePage6 : public CPageBase {
    Q_OBJECT
public:
    explicit CPulsaverdePage6(QWidget* parent = nullptr);

    void InitDialog() override;
    void SetDeviceLink(CDeviceLink* link) { m_pDeviceLink = link; }

    void ActivatePage();
    void DeactivatePage();

    // Borrowed, and null until SetDeviceLink is called.
    CDeviceLink* m_pDeviceLink = nullptr;
};
