#pragma once

#include <QDateTime>
#include <QFileInfo>
#include <QList>
#include <QString>

// The data folder: where session files go, how they are named, and the size cap
// that removes the oldest sessions first. Only files named like a session are
// ever touched, so a folder the user shares with other files stays safe.
class SessionFolder {
public:
    static constexpr char kSuffix[] = ".pvsession";

    // <user data location>/sessions
    static QString DefaultPath();
    // The folder the user chose in the settings, else DefaultPath().
    static QString ChosenPath();

    // A new file name for a session that starts at utc; unique in folder.
    static QString NewSessionPath(const QString& folder, const QDateTime& utc);

    // Session files in folder, oldest first.
    static QList<QFileInfo> Sessions(const QString& folder);

    // Size of a session on disk, with its write-ahead log.
    static qint64 SessionSize(const QString& path);

    // Removes the oldest sessions until the folder's sessions fit into maxBytes.
    // keepPath (the session being written) is never removed. Returns the removed paths.
    static QStringList EnforceCap(const QString& folder, qint64 maxBytes, const QString& keepPath);

    // Resolves what the user named on the command line: a path, or a session's
    // file name (with or without suffix) in the chosen folder. Empty if none.
    static QString Resolve(const QString& nameOrPath);
};
