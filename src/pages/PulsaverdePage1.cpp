/*
 * Keeps the pump frequencies and amplitudes for as long as the page lives: the constructor loads
 * them, the destructor saves them, and a global pointer gives access to the page meanwhile.
 */
#include "PulsaverdePage1.h"

#include "SettingsStore.h"

CPulsaverdePage1* g_pControlPage = nullptr;

CPulsaverdePage1::CPulsaverdePage1(QWidget* parent)
    : CPageBase(CDialogTemplate::DialogFont(), parent) {
    g_pControlPage = this;
    LoadPumpSettings();
}

CPulsaverdePage1::~CPulsaverdePage1() {
    SavePumpSettings();
    // If a later page has taken over the pointer, it must stay set.
    if (g_pControlPage == this) g_pControlPage = nullptr;
}

void CPulsaverdePage1::InitDialog() {}
void CPulsaverdePage1::OnDriverInstalled(int driver) { Q_UNUSED(driver); }
void CPulsaverdePage1::DisableAllChannels() {}
void CPulsaverdePage1::EnableChannel5Controls() {}
void CPulsaverdePage1::DisableChannel5Controls() {}
void CPulsaverdePage1::EnableChannel6Controls() {}
void CPulsaverdePage1::DisableChannel6Controls() {}

void CPulsaverdePage1::LoadPumpSettings() {
    // The :: on the next call picks the free function; the bare name would find this member, which
    // takes no argument.
    PumpSettings s;
    ::LoadPumpSettings(s);
    // std::copy checks no bounds: the settings arrays must not be longer than the page's.
    std::copy(std::begin(s.frequency), std::end(s.frequency), m_frequency);
    std::copy(std::begin(s.amplitude), std::end(s.amplitude), m_amplitude);
}

void CPulsaverdePage1::SavePumpSettings() {
    PumpSettings s;
    std::copy(std::begin(m_frequency), std::end(m_frequency), s.frequency);
    std::copy(std::begin(m_amplitude), std::end(m_amplitude), s.amplitude);
    ::SavePumpSettings(s);
}
