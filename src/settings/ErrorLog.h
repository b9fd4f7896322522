#pragma once

#include <QDateTime>
#include <QLoggingCategory>
#include <QString>

Q_DECLARE_LOGGING_CATEGORY(lcTrace)

// Appends "hh:mm dd.mm.yyyy<TAB>text" with CR LF to ErrorLog.txt in the current
// directory; opens and closes the file for every line; failures are ignored.
void LogError(const QString& text);
void LogError(const wchar_t* text);

// The time source of the log lines; nullptr: the local clock.
using ErrorLogClock = QDateTime (*)();
void SetErrorLogClock(ErrorLogClock clock);

// printf-style diagnostic line on the trace category, cut to 255 characters.
// Formats numbers in the "C" locale whatever the user's locale.
void TraceDebug(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
