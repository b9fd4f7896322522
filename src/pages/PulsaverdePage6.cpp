/*
 * Builds the regulation page on the common base, again with the dialog font.
 */
#include "PulsaverdePage6.h"

CPulsaverdePage6::CPulsaverdePage6(QWidget* parent)
    : CPageBase(CDialogTemplate::DialogFont(), parent) {}

void CPulsaverdePage6::InitDialog() {}
void CPulsaverdePage6::ActivatePage() {}
void CPulsaverdePage6::DeactivatePage() {}
