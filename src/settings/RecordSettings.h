#pragma once

#include <QString>
#include <QtGlobal>

// Where the session record goes and how much of the disk it may take.
struct RecordSettings {
    static constexpr quint32 kDefaultFolderCapMB = 2048;
    static constexpr quint32 kMinFolderCapMB = 16;  // below that a session would hardly fit

    QString dataFolder;  // empty: DefaultDataFolder()
    quint32 folderCapMB = kDefaultFolderCapMB;

    QString EffectiveFolder() const;
    qint64 FolderCapBytes() const { return qint64(folderCapMB) * 1024 * 1024; }
};

// <user data location>/sessions
QString DefaultDataFolder();

// Loading starts from the defaults; a cap out of range falls back to the default.
void LoadRecordSettings(RecordSettings& settings);
void SaveRecordSettings(const RecordSettings& settings);
