#pragma once

#include <QDialog>

class CDeviceLink;

// The Info dialog: maker's details, firmware date, LED blink, firmware update.
class CInfoDialog : public QDialog {
    Q_OBJECT
public:
    explicit CInfoDialog(CDeviceLink* link, QWidget* parent = nullptr);

    CDeviceLink* m_pDeviceLink = nullptr;
};
