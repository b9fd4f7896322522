/*
 * Builds the timer page on the common base; its link and control page stay null until the setters
 * run.
 */
#include "PulsaverdePage2.h"

CPulsaverdePage2::CPulsaverdePage2(QWidget* parent)
    : CPageBase(CDialogTemplate::DialogFont(), parent) {}

void CPulsaverdePage2::InitDialog() {}
void CPulsaverdePage2::OnDriverInstalled(int driver) { Q_UNUSED(driver); }
void CPulsaverdePage2::DisableAllChannels() {}
void CPulsaverdePage2::LoadTimerSettings() {}
void CPulsaverdePage2::SaveTimerSettings() {}
