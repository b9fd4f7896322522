/*
 * Builds the data logging page on the common base with the dialog font.
 */
#include "PulsaverdePage4.h"

CPulsaverdePage4::CPulsaverdePage4(QWidget* parent)
    : CPageBase(CDialogTemplate::DialogFont(), parent) {}

void CPulsaverdePage4::InitDialog() {}
