#pragma once

#include <QDateTime>
#include <QFileInfo>
#include <QList>
#include <QLockFile>
#include <QString>
#include <memory>

// The data folder: where session files go, how they are named, and the size cap
// that removes the oldest sessions first. Only files named like a session are
// ever touched, so a folder the user shares with other files stays safe.
//
// On Unix a session's files (the file, its -wal, -shm and lock) are the user's
// alone (0600), as is every folder the program creates for them (0700); a
// folder the user chose that already exists keeps its permissions.
//
// A session that is being written has a lock beside it (<file>.lock), held by
// its writer for the session's life; whoever takes a session's lock may change
// or remove it, so other programs recording into the same folder are safe.
class SessionFolder {
public:
    static constexpr char kSuffix[] = ".pvsession";
    static constexpr char kLockSuffix[] = ".lock";
    // An unfinished session (a write-ahead log or a lock beside it) whose files
    // have not changed for this long has no writer left.
    static constexpr qint64 kStaleAfterMs = 15 * 60 * 1000;

    // <user data location>/sessions
    static QString DefaultPath();
    // The folder the user chose in the settings, else DefaultPath().
    static QString ChosenPath();

    // Creates folder and whichever folders above it are missing, each private
    // to the user. False when it is not a folder afterwards.
    static bool MakeFolder(const QString& folder);

    // Claims a new session file for a session that starts at utc: takes its lock
    // and creates the file exclusively, so programs starting in the same second
    // get a file each. Returns the lock, held until it is destroyed; null with
    // error set when no file could be created.
    static std::unique_ptr<QLockFile> CreateSession(const QString& folder, const QDateTime& utc,
                                                    QString* path, QString* error);
    // The lock of the session at path, or null when a writer holds it.
    static std::unique_ptr<QLockFile> LockSession(const QString& path);

    // Session files in folder, oldest first by the newest of each one's files.
    static QList<QFileInfo> Sessions(const QString& folder);
    // When the session at path was last written: the newest of its files.
    static QDateTime LastWritten(const QString& path);

    // Size of a session on disk, with its write-ahead log.
    static qint64 SessionSize(const QString& path);

    // Removes the oldest sessions until the folder's sessions fit into maxBytes.
    // Never removed: keepPath (the session being written), a session whose lock
    // another writer holds, and an unfinished session that is not stale.
    // Returns the removed paths.
    static QStringList EnforceCap(const QString& folder, qint64 maxBytes, const QString& keepPath);

    // Writes into the main file what a writer that died left only in the
    // write-ahead log of each session in folder nobody writes now, so that a
    // session file copied alone holds all of its session. Returns those paths.
    static QStringList CheckpointLeftovers(const QString& folder);

    // Resolves what the user named on the command line: a path, or a session's
    // file name (with or without suffix) in the chosen folder. Empty if none.
    static QString Resolve(const QString& nameOrPath);
};
