#pragma once

#include <QDateTime>
#include <QLoggingCategory>
#include <QString>

class IClock;

Q_DECLARE_LOGGING_CATEGORY(lcTrace)

// Appends "hh:mm dd.mm.yyyy<TAB>text" with CR LF to ErrorLogPath(); opens and
// closes the file for every line; failures are ignored.
void LogError(const QString& text);
void LogError(const wchar_t* text);

// ErrorLog.txt in the user's data folder (~/.local/share/pulsaverde on Linux),
// never the current directory: a folder others can write to must not decide
// where our lines go. The file is the user's alone (0600) and a link put in
// its place is not followed. Empty when the user has no data folder.
QString ErrorLogPath();

// The time source of the log lines, which must outlive its use; nullptr:
// the system's clock. The lines show local time.
void SetErrorLogClock(const IClock* clock);

// printf-style diagnostic line on the trace category, cut to 255 characters.
// Formats numbers in the "C" locale whatever the user's locale.
void TraceDebug(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
