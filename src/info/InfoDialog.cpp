/*
 * Titles the dialog and keeps the device link pointer it receives.
 */
#include "InfoDialog.h"

CInfoDialog::CInfoDialog(CDeviceLink* link, QWidget* parent) : QDialog(parent), m_pDeviceLink(link) {
    setWindowTitle(QStringLiteral("Info"));
}
