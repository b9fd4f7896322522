/*
 * Reads a whole folder into memory and answers lookups from there, so a request never touches the
 * disk. load() fills the table with paths relative to the folder, and find() matches such a path
 * exactly; a change on disk shows only after another load().
 */
#include "hub/StaticFiles.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

namespace {
// Goes by what follows the last dot, in any case: "app.min.JS" is a script. An unlisted suffix is
// sent as plain bytes.
QByteArray TypeOf(const QString& name) {
    const QString suffix = QFileInfo(name).suffix().toLower();
    if (suffix == QLatin1String("html"))
        return "text/html; charset=utf-8";
    if (suffix == QLatin1String("js"))
        return "text/javascript; charset=utf-8";
    if (suffix == QLatin1String("css"))
        return "text/css; charset=utf-8";
    if (suffix == QLatin1String("svg"))
        return "image/svg+xml";
    if (suffix == QLatin1String("png"))
        return "image/png";
    if (suffix == QLatin1String("ico"))
        return "image/x-icon";
    if (suffix == QLatin1String("json") || suffix == QLatin1String("webmanifest"))
        return "application/json";
    if (suffix == QLatin1String("txt"))
        return "text/plain; charset=utf-8";
    return "application/octet-stream";
}
}  // namespace

bool StaticFiles::load(const QString& folder, QString* error) {
    files_.clear();
    const QDir root(folder);
    if (!root.exists()) {
        *error = QStringLiteral("the static folder %1 is not there").arg(folder);
        return false;
    }
    qint64 total = 0;
    // Regular files only, links not followed: what is served is what the folder holds.
    QDirIterator it(root.absolutePath(), QDir::Files | QDir::NoSymLinks | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = root.relativeFilePath(path);
        if (relative.startsWith(QLatin1String("..")) || QFileInfo(path).isSymLink()) {
            continue;
        }
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly)) {
            continue;
        }
        // Added up before the content is read, so the file that breaks the limit is not loaded
        // into memory. Exactly 32 MiB still passes.
        total += f.size();
        if (total > kMaxTotalBytes) {
            *error = QStringLiteral("the static folder %1 holds more than 32 MiB").arg(folder);
            return false;
        }
        File file;
        file.content = f.readAll();
        file.type = TypeOf(relative);
        // Made from the content alone, so it stays the same across restarts and changes with the
        // file. Twelve bytes of the hash give 24 hex digits, and the quotes are part of the value,
        // as HTTP wants them.
        file.etag =
            '"' +
            QCryptographicHash::hash(file.content, QCryptographicHash::Sha256).left(12).toHex() +
            '"';
        files_.insert(relative, file);
    }
    // An index.html that could not be opened was skipped above and counts as missing here.
    if (!files_.contains(QStringLiteral("index.html"))) {
        *error = QStringLiteral("the static folder %1 has no index.html").arg(folder);
        return false;
    }
    return true;
}

// The pointer leads into files_ and holds only until the next load(). A path such as "../x" finds
// nothing, as no key starts with two dots.
const StaticFiles::File* StaticFiles::find(const QString& relativePath) const {
    const auto it = files_.constFind(relativePath);
    return it == files_.constEnd() ? nullptr : &*it;
}
