#include "ErrorLog.h"

#include <QFile>

#include <cstdarg>

Q_LOGGING_CATEGORY(lcTrace, "pulsaverde.trace", QtInfoMsg)

namespace {
ErrorLogClock g_clock = nullptr;
constexpr int kTraceChars = 255;
}  // namespace

void SetErrorLogClock(ErrorLogClock clock) {
    g_clock = clock;
}

void LogError(const QString& text) {
    const QDateTime now = g_clock ? g_clock() : QDateTime::currentDateTime();
    const QDate d = now.date();
    const QTime t = now.time();
    // Opened for every line so each line is on disk when we return; a file that cannot be
    // opened loses the line.
    QFile file(QStringLiteral("ErrorLog.txt"));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        return;
    QByteArray line = QString::asprintf("%02i:%02i %02i.%02i.%i\t", t.hour(), t.minute(), d.day(),
                                        d.month(), d.year())
                          .toLatin1();
    line += text.toUtf8();
    line += "\r\n";
    file.write(line);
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
