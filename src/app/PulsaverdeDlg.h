#pragma once

#include <QDialog>

#include "DeviceLink.h"

class CPulsaverdePage1;
class CPulsaverdePage2;
class CPulsaverdePage3;
class CPulsaverdePage4;
class CPulsaverdePage6;

// The main window: port panel, sensor panel, the five tabs and the status bar.
class CPulsaverdeDlg : public QDialog {
    Q_OBJECT
public:
    explicit CPulsaverdeDlg(QWidget* parent = nullptr);
    ~CPulsaverdeDlg() override;

    CDeviceLink& Link() { return m_link; }

private:
    CDeviceLink m_link;
};
