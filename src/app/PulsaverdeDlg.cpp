/*
 * Main window's constructor and destructor; the parent goes to QDialog.
 */
#include "PulsaverdeDlg.h"

CPulsaverdeDlg::CPulsaverdeDlg(QWidget* parent) : QDialog(parent) {}
CPulsaverdeDlg::~CPulsaverdeDlg() = default;
