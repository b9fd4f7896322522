#include "settings/ErrorLog.h"

#include "settings/IClock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <cstdarg>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

Q_LOGGING_CATEGORY(lcTrace, "pulsaverde.trace", QtInfoMsg)

namespace {
const IClock* g_clock = nullptr;
constexpr int kTraceChars = 255;
}  // namespace

namespace {

#ifdef Q_OS_UNIX
// Appends line to path, which must be a regular file of ours: a symlink fails
// (O_NOFOLLOW), a FIFO or device is left alone without waiting for a reader.
void AppendLine(const QString& path, const QByteArray& line) {
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                          S_IRUSR | S_IWUSR);
    if (fd < 0)
        return;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        // A log made by an older version may be readable by others.
        if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0)
            ::fchmod(fd, S_IRUSR | S_IWUSR);
        const char* data = line.constData();
        qint64 left = line.size();
        while (left > 0) {
            const ssize_t written = ::write(fd, data, static_cast<size_t>(left));
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                break;
            data += written;
            left -= written;
        }
    }
    ::close(fd);
}
#else
void AppendLine(const QString& path, const QByteArray& line) {
    const QFileInfo info(path);
    if (info.isSymLink() || (info.exists() && !info.isFile()))
        return;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        return;
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.write(line);
}
#endif

}  // namespace

QString ErrorLogPath() {
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    // No home to put it in: no log, rather than one in "/" or wherever we stand.
    if (folder.isEmpty())
        return {};
    return folder + QStringLiteral("/ErrorLog.txt");
}

void SetErrorLogClock(const IClock* clock) {
    g_clock = clock;
}

void LogError(const QString& text) {
    const QDateTime now = g_clock ? g_clock->Utc().toLocalTime() : QDateTime::currentDateTime();
    const QDate d = now.date();
    const QTime t = now.time();
    const QString path = ErrorLogPath();
    if (path.isEmpty())
        return;
    // The user's data folder may not exist yet on a first start.
    QDir().mkpath(QFileInfo(path).path());
    QByteArray line = QString::asprintf("%02i:%02i %02i.%02i.%i\t", t.hour(), t.minute(), d.day(),
                                        d.month(), d.year())
                          .toLatin1();
    line += text.toUtf8();
    line += "\r\n";
    // Opened for every line so each line is on disk when we return; a file that cannot be
    // opened loses the line.
    AppendLine(path, line);
}

void LogError(const wchar_t* text) {
    LogError(QString::fromWCharArray(text));
}

void TraceDebug(const char* format, ...) {
    va_list args;
    va_start(args, format);
    // QString::vasprintf formats numbers the same whatever the C locale is.
    QString text = QString::vasprintf(format, args);
    va_end(args);
    text.truncate(kTraceChars);
    // The logging system ends every message with its own line end.
    if (text.endsWith(QLatin1Char('\n')))
        text.chop(1);
    qCDebug(lcTrace).noquote() << text;
}
