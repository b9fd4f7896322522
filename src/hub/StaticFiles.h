#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

// The pages, scripts and styles the hub serves, read from its static folder
// once at start. A request names one of these by its path in the folder and
// gets nothing else: there is no way from a URL to any other file.
class StaticFiles {
public:
    struct File {
        QByteArray content;
        QByteArray type;
        QByteArray etag;
    };
    static constexpr qint64 kMaxTotalBytes = 32 * 1024 * 1024;

    bool load(const QString& folder, QString* error);
    const File* find(const QString& relativePath) const;
    int size() const { return int(files_.size()); }

private:
    QHash<QString, File> files_;
};
