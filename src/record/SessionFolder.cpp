#include "record/SessionFolder.h"

#include <QDir>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStandardPaths>
#include <algorithm>
#include <atomic>

#include "settings/RecordSettings.h"

namespace {

// Names tried for the sessions that start in one second; beyond, the folder is
// not one to record into.
constexpr int kMaxNamesPerSecond = 1000;

std::atomic<int> g_checkpointCounter{0};

QString WalPath(const QString& path) {
    return path + QStringLiteral("-wal");
}

#ifdef Q_OS_UNIX
constexpr QFileDevice::Permissions kPrivateFile = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
constexpr QFileDevice::Permissions kPrivateFolder = kPrivateFile | QFileDevice::ExeOwner;
#endif

// Exactly the owner's read and write, whatever the umask took away at
// creation; through the open handle when the file is open.
bool MakePrivate(QFile& file) {
#ifdef Q_OS_UNIX
    return file.setPermissions(kPrivateFile);
#else
    Q_UNUSED(file);
    return true;
#endif
}

bool MakePrivate(const QString& path) {
    QFile file(path);
    return MakePrivate(file);
}

bool IsUnfinished(const QString& path) {
    return QFileInfo::exists(WalPath(path)) ||
           QFileInfo::exists(path + QLatin1String(SessionFolder::kLockSuffix));
}

// Copies the write-ahead log into the main file and leaves no log behind.
bool Checkpoint(const QString& path) {
    // Unique across the modules that carry this code (see SessionWriter).
    const QString name = QStringLiteral("pv_checkpoint_%1_%2")
                             .arg(quintptr(&g_checkpointCounter), 0, 16)
                             .arg(g_checkpointCounter.fetch_add(1));
    bool ok = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        if (db.open()) {
            QSqlQuery q(db);
            // The result row: busy, log frames, frames checkpointed.
            ok = q.exec(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)")) && q.next() &&
                 q.value(0).toInt() == 0;
            q.finish();
            db.close();
        }
    }
    QSqlDatabase::removeDatabase(name);
    return ok;
}

}  // namespace

QString SessionFolder::DefaultPath() {
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) +
           QStringLiteral("/sessions");
}

QString SessionFolder::ChosenPath() {
    RecordSettings settings;
    LoadRecordSettings(settings);
    return settings.EffectiveFolder();
}

bool SessionFolder::MakeFolder(const QString& folder) {
#ifdef Q_OS_UNIX
    const QString target = QDir::cleanPath(QDir(folder).absolutePath());
    QStringList missing;
    for (QString at = target; !QFileInfo::exists(at);) {
        missing.prepend(at);
        const QString up = QFileInfo(at).absolutePath();
        if (up == at)
            break;
        at = up;
    }
    for (const QString& dir : missing) {
        // Made with no access for others from the start, then given exactly
        // the owner's bits whatever the umask took away.
        if (QDir().mkdir(dir, kPrivateFolder)) {
            if (!QFile::setPermissions(dir, kPrivateFolder))
                return false;
        } else if (!QFileInfo(dir).isDir()) {
            return false;
        }  // else made meanwhile by someone else: theirs, left as it is
    }
    return QFileInfo(target).isDir();
#else
    return QDir().mkpath(folder);
#endif
}

std::unique_ptr<QLockFile> SessionFolder::CreateSession(const QString& folder, const QDateTime& utc,
                                                        QString* path, QString* error) {
    const QString stem =
        QStringLiteral("session-") + utc.toUTC().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
    for (int n = 1; n <= kMaxNamesPerSecond; ++n) {
        const QString candidate = folder + QLatin1Char('/') + stem +
                                  (n == 1 ? QString() : QLatin1Char('-') + QString::number(n)) +
                                  QLatin1String(kSuffix);
        if (QFileInfo::exists(candidate))
            continue;
        // The lock first: whoever holds it owns the name, so a cap enforced by
        // another program never meets a session file without its writer's lock.
        auto lock = std::make_unique<QLockFile>(candidate + QLatin1String(kLockSuffix));
        lock->setStaleLockTime(0);
        if (!lock->tryLock(0)) {
            if (lock->error() == QLockFile::LockFailedError)
                continue;  // another program starts a session of the same second
            *error = QStringLiteral("no file can be created in %1").arg(folder);
            return nullptr;
        }
        // It holds only the writer's process id, host and program name.
        if (!MakePrivate(lock->fileName())) {
            *error = QStringLiteral("the permissions of %1 cannot be set").arg(lock->fileName());
            return nullptr;
        }
        QFile file(candidate);
#ifdef Q_OS_UNIX
        const bool created = file.open(QIODevice::WriteOnly | QIODevice::NewOnly, kPrivateFile);
#else
        const bool created = file.open(QIODevice::WriteOnly | QIODevice::NewOnly);
#endif
        if (!created) {
            if (QFileInfo::exists(candidate))
                continue;  // made by a program that takes no lock
            *error = QStringLiteral("%1 cannot be created (%2)").arg(candidate, file.errorString());
            return nullptr;
        }
        // SQLite gives its -wal and -shm files the main file's permissions.
        if (!MakePrivate(file)) {
            file.remove();
            *error = QStringLiteral("the permissions of %1 cannot be set").arg(candidate);
            return nullptr;
        }
        file.close();
        *path = candidate;
        return lock;
    }
    *error = QStringLiteral("%1 sessions in %2 already started in that second")
                 .arg(kMaxNamesPerSecond)
                 .arg(folder);
    return nullptr;
}

std::unique_ptr<QLockFile> SessionFolder::LockSession(const QString& path) {
    auto lock = std::make_unique<QLockFile>(path + QLatin1String(kLockSuffix));
    // Only a writer that died leaves a lock to take over; age alone does not.
    lock->setStaleLockTime(0);
    if (!lock->tryLock(0))
        return nullptr;
    MakePrivate(lock->fileName());
    return lock;
}

QDateTime SessionFolder::LastWritten(const QString& path) {
    QDateTime newest = QFileInfo(path).lastModified();
    const QFileInfo wal(WalPath(path));
    if (wal.exists())
        newest = std::max(newest, wal.lastModified());
    return newest;
}

QList<QFileInfo> SessionFolder::Sessions(const QString& folder) {
    QDir dir(folder);
    QList<QFileInfo> files = dir.entryInfoList(
        {QStringLiteral("session-*") + QLatin1String(kSuffix)}, QDir::Files, QDir::Name);
    // A session being written may change only its log for a long while, so its
    // age is that of its newest file; the name (the start time) breaks ties.
    QList<QPair<QDateTime, QFileInfo>> dated;
    dated.reserve(files.size());
    for (const QFileInfo& f : files)
        dated.append({LastWritten(f.absoluteFilePath()), f});
    std::stable_sort(dated.begin(), dated.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    files.clear();
    for (const auto& [when, f] : dated)
        files.append(f);
    return files;
}

qint64 SessionFolder::SessionSize(const QString& path) {
    qint64 size = QFileInfo(path).size();
    for (const char* extra : {"-wal", "-shm"}) {
        const QFileInfo info(path + QLatin1String(extra));
        if (info.exists())
            size += info.size();
    }
    return size;
}

QStringList SessionFolder::EnforceCap(const QString& folder, qint64 maxBytes,
                                      const QString& keepPath) {
    QStringList removed;
    if (maxBytes <= 0)
        return removed;
    const QList<QFileInfo> files = Sessions(folder);
    qint64 total = 0;
    for (const QFileInfo& f : files)
        total += SessionSize(f.absoluteFilePath());
    const QString keep = keepPath.isEmpty() ? QString() : QFileInfo(keepPath).absoluteFilePath();
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (const QFileInfo& f : files) {
        if (total <= maxBytes)
            break;
        const QString path = f.absoluteFilePath();
        if (path == keep)
            continue;
        // A writer that takes no lock shows only by its unfinished files.
        if (IsUnfinished(path) && LastWritten(path).msecsTo(now) < kStaleAfterMs)
            continue;
        const std::unique_ptr<QLockFile> lock = LockSession(path);
        if (!lock)
            continue;  // another program writes it
        const qint64 size = SessionSize(path);
        if (QFile::remove(path)) {
            QFile::remove(WalPath(path));
            QFile::remove(path + QStringLiteral("-shm"));
            total -= size;
            removed << path;
        }
    }
    return removed;
}

QStringList SessionFolder::CheckpointLeftovers(const QString& folder) {
    QStringList done;
    for (const QFileInfo& f : Sessions(folder)) {
        const QString path = f.absoluteFilePath();
        // A link named like a session is nobody's session: never write through it.
        if (f.isSymLink() || !QFileInfo::exists(WalPath(path)))
            continue;
        const std::unique_ptr<QLockFile> lock = LockSession(path);
        if (lock && Checkpoint(path))
            done << path;
    }
    return done;
}

QString SessionFolder::Resolve(const QString& nameOrPath) {
    if (nameOrPath.isEmpty())
        return {};
    if (QFileInfo(nameOrPath).isFile())
        return QFileInfo(nameOrPath).absoluteFilePath();
    // A bare name only: a name with a folder in it was meant as a path.
    if (nameOrPath.contains(QLatin1Char('/')) || nameOrPath.contains(QLatin1Char('\\')))
        return {};
    const QString base = ChosenPath() + QLatin1Char('/') + nameOrPath;
    for (const QString& candidate : {base, base + QLatin1String(kSuffix)}) {
        if (QFileInfo(candidate).isFile())
            return QFileInfo(candidate).absoluteFilePath();
    }
    return {};
}
