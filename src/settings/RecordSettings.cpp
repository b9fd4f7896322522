/*
 * Moves the recording folder and the folder size cap between a RecordSettings object and the
 * settings store. Loading starts from defaults and replaces only what reads back properly, so a
 * failed open or a bad value still leaves usable settings.
 */
#include "settings/RecordSettings.h"

#include <QStandardPaths>

#include "settings/ErrorLog.h"
#include "settings/SettingKeys.h"
#include "settings/SettingsStore.h"

QString RecordSettings::EffectiveFolder() const {
    // The default is worked out at each call and not stored in dataFolder, so saving keeps an
    // empty choice empty.
    return dataFolder.isEmpty() ? DefaultDataFolder() : dataFolder;
}

QString DefaultDataFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) +
           QStringLiteral("/sessions");
}

void LoadRecordSettings(RecordSettings& settings) {
    // Reset before the open, so the caller's earlier values don't survive a failed load.
    settings = RecordSettings{};
    ISettingsBackend& store = SettingsBackend();
    bool existed = false;
    if (store.Open(existed) != 0)
        return;
    QString folder;
    // A path may be long; beyond this it is not a folder anybody typed.
    if (store.ReadString(QString::fromLatin1(SettingKeys::kRecordDataFolder), folder, 4096))
        settings.dataFolder = folder.trimmed();
    quint32 cap = 0;
    if (store.ReadDword(QString::fromLatin1(SettingKeys::kRecordFolderCapMB), cap)) {
        // Both ends are included: 1u << 24 is 16777216, so that cap is accepted, while 16777217 is
        // traced and the value from the reset stays.
        if (cap >= RecordSettings::kMinFolderCapMB && cap <= (1u << 24)) {
            settings.folderCapMB = cap;
        } else {
            TraceDebug("Record setting %s: %u MB is out of range, using %u MB\n",
                       SettingKeys::kRecordFolderCapMB, cap, RecordSettings::kDefaultFolderCapMB);
        }
    }
    store.Close();
}

void SaveRecordSettings(const RecordSettings& settings) {
    ISettingsBackend& store = SettingsBackend();
    bool existed = false;
    if (store.Open(existed) != 0)
        return;
    store.WriteString(QString::fromLatin1(SettingKeys::kRecordDataFolder), settings.dataFolder);
    store.WriteDword(QString::fromLatin1(SettingKeys::kRecordFolderCapMB), settings.folderCapMB);
    store.Close();
}
