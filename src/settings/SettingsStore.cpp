#include "SettingsStore.h"

namespace {
ISettingsBackend* g_backend = nullptr;
}

ISettingsBackend& SettingsBackend() { return *g_backend; }
void SetSettingsBackend(ISettingsBackend* backend) { g_backend = backend; }

void LoadPumpSettings(PumpSettings& settings) { settings = PumpSettings{}; }
void SavePumpSettings(const PumpSettings&) {}
void LoadTimerSettings(TimerSettings& settings) { settings = TimerSettings{}; }
void SaveTimerSettings(const TimerSettings&) {}
void LoadMainSettings(MainSettings&) {}
void SaveMainSettings(const QString&, bool) {}
