/*
 * Keeps one on/off flag in the settings store, opening the store for each call and closing it
 * after use.
 */
#include "settings/ApiSettings.h"

#include "settings/SettingKeys.h"
#include "settings/SettingsStore.h"

bool LoadApiEnabled() {
    ISettingsBackend& store = SettingsBackend();
    bool existed = false;
    if (store.Open(existed) != 0)
        return false;
    quint32 value = 0;
    const bool read = store.ReadDword(QString::fromLatin1(SettingKeys::kApiEnabled), value);
    store.Close();
    // Only a stored 1 means on: a 2 gives false, as does a value that can't be read.
    return read && value == 1;
}

void SaveApiEnabled(bool enabled) {
    ISettingsBackend& store = SettingsBackend();
    bool existed = false;
    if (store.Open(existed) != 0)
        return;
    store.WriteDword(QString::fromLatin1(SettingKeys::kApiEnabled), enabled ? 1 : 0);
    store.Close();
}
