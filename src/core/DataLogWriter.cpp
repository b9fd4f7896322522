#include "core/DataLogWriter.h"

#include <QDateTime>
#include <QFileInfo>

#include <charconv>
#include <cstdio>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

#include "board/Quantities.h"

namespace {

const char kNotRegular[] =
    "the name belongs to a folder, a device or a pipe, not to a file. Choose another file name";

#ifdef Q_OS_UNIX
QString ErrnoText(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}
#endif

}  // namespace

bool CDataLogWriter::Open(const QString& fileName) {
    Close();
    m_error.clear();
    m_file.setFileName(fileName);
    m_fileName = fileName;
    // A pipe would hold the open (and the window) until a reader comes, and a
    // device is no log: only a regular file, new or old, is written.
    const QFileInfo info(fileName);
    if (info.exists() && !info.isFile()) {
        m_error = QString::fromLatin1(kNotRegular);
        return false;
    }
    // Unbuffered: every line goes to the system in one write, so nothing is
    // held back to fail (or succeed) later at close.
    const QIODevice::OpenMode mode = QIODevice::WriteOnly | QIODevice::Unbuffered;
#ifdef Q_OS_UNIX
    // Opened without waiting and checked once open, in case something other
    // than a file took the name after the look above; truncated only then.
    const QByteArray path = QFile::encodeName(fileName);
    const int fd =
        ::open(path.constData(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) {
        m_error = errno == ENXIO ? QString::fromLatin1(kNotRegular) : ErrnoText(errno);
        return false;
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        m_error = QString::fromLatin1(kNotRegular);
        return false;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || ::ftruncate(fd, 0) != 0) {
        m_error = ErrnoText(errno);
        ::close(fd);
        return false;
    }
    if (!m_file.open(fd, mode, QFileDevice::AutoCloseHandle)) {
        m_error = m_file.errorString();
        ::close(fd);
        return false;
    }
#else
    if (!m_file.open(mode | QIODevice::Truncate)) {
        m_error = m_file.errorString();
        return false;
    }
#endif
    return true;
}

void CDataLogWriter::Close() {
    if (m_file.isOpen())
        m_file.close();
}

bool CDataLogWriter::WriteStartLines(std::time_t startTime, int samplingSeconds) {
    // The ctime text carries its own line end, hence the empty second line.
    return WriteLine("Start time:\t " + CtimeText(startTime)) && WriteLine(QByteArray()) &&
           WriteLine("Sampling rate: " + QByteArray::number(samplingSeconds) + 's');
}

bool CDataLogWriter::WriteColumnHeader(const SensorKind (&kinds)[kSlotCount]) {
    QByteArray line("Time [#]\t");
    for (SensorKind kind : kinds)
        line += ColumnLabel(kind);
    return WriteLine(line);
}

bool CDataLogWriter::WriteRow(int row, const double (&values)[kSlotCount]) {
    QByteArray line = QByteArray::number(row);
    for (double value : values) {
        line += '\t';
        line += FormatNumber(value);
    }
    return WriteLine(line);
}

bool CDataLogWriter::WriteLine(const QByteArray& text) {
    if (!m_file.isOpen())
        return false;
    // Binary mode with an explicit CR LF: the files look the same whichever
    // system wrote them.
    const QByteArray line = text + "\r\n";
    if (m_file.write(line) != line.size() || !m_file.flush()) {
        m_error = m_file.errorString();
        return false;
    }
    return true;
}

QByteArray CDataLogWriter::FormatNumber(double value) {
    // to_chars in general format with a precision behaves as printf "%g" does,
    // but never looks at the locale.
    char buffer[64];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 6);
    return QByteArray(buffer, static_cast<int>(result.ptr - buffer));
}

QByteArray CDataLogWriter::CtimeText(std::time_t time) {
    static const char* const kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const QDateTime local = QDateTime::fromSecsSinceEpoch(static_cast<qint64>(time));
    if (!local.isValid())
        return QByteArray(24, '?');
    const QDate date = local.date();
    const QTime clock = local.time();
    // Integer conversions of printf do not depend on the locale.
    char buffer[64];
    const int length =
        std::snprintf(buffer, sizeof buffer, "%.3s %.3s%3d %.2d:%.2d:%.2d %d",
                      kDays[date.dayOfWeek() - 1], kMonths[date.month() - 1], date.day(),
                      clock.hour(), clock.minute(), clock.second(), date.year());
    return QByteArray(buffer, length);
}

const char* CDataLogWriter::ColumnLabel(SensorKind kind) {
    return QuantityOf(kind).logLabel;
}
