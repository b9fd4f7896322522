#include "SessionFolder.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <algorithm>

#include "RecordSettings.h"

QString SessionFolder::DefaultPath() {
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) +
           QStringLiteral("/sessions");
}

QString SessionFolder::ChosenPath() {
    RecordSettings settings;
    LoadRecordSettings(settings);
    return settings.EffectiveFolder();
}

QString SessionFolder::NewSessionPath(const QString& folder, const QDateTime& utc) {
    const QString stem =
        QStringLiteral("session-") + utc.toUTC().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
    QString path = folder + QLatin1Char('/') + stem + QLatin1String(kSuffix);
    for (int n = 2; QFile::exists(path); ++n) {
        path = folder + QLatin1Char('/') + stem + QLatin1Char('-') + QString::number(n) +
               QLatin1String(kSuffix);
    }
    return path;
}

QList<QFileInfo> SessionFolder::Sessions(const QString& folder) {
    QDir dir(folder);
    QList<QFileInfo> files = dir.entryInfoList(
        {QStringLiteral("session-*") + QLatin1String(kSuffix)}, QDir::Files, QDir::Name);
    // The name carries the start time, so the name order is the age order; the
    // modification time breaks ties and covers renamed files.
    std::stable_sort(files.begin(), files.end(), [](const QFileInfo& a, const QFileInfo& b) {
        return a.lastModified() < b.lastModified();
    });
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
    for (const QFileInfo& f : files) {
        if (total <= maxBytes)
            break;
        const QString path = f.absoluteFilePath();
        if (path == keep)
            continue;
        const qint64 size = SessionSize(path);
        if (QFile::remove(path)) {
            QFile::remove(path + QStringLiteral("-wal"));
            QFile::remove(path + QStringLiteral("-shm"));
            total -= size;
            removed << path;
        }
    }
    return removed;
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
