#pragma once

#include <QChar>
#include <QString>
#include <QStringList>

class QTextStream;
class SessionReader;

// A session, or a time range of it, as CSV: one row per instant, one column
// per quantity of the session with its unit in the header, events in the last column.
class CsvExport {
public:
    enum class TimeBase { Absolute, Relative };  // ISO 8601 UTC, or seconds since the start
    struct Options {
        QChar separator = QLatin1Char(',');
        QChar decimalMark = QLatin1Char('.');
        TimeBase time = TimeBase::Absolute;
        // Range bounds as the user gives them: seconds since the session's start
        // ("90", "12.5"), or an ISO 8601 date and time ("2026-12-16T03:20:00Z"; a
        // time without zone is local time). Empty: open.
        QString from, to;
    };

    // Writes the file whole or not at all. On failure, error says why and what to do.
    static bool Export(const QString& sessionPath, const QString& outPath, const Options& options,
                       QString* error);
    static bool Export(const SessionReader& reader, QTextStream& out, const Options& options,
                       QString* error);

    // Number in the chosen decimal mark, with enough digits to read back the stored value.
    static QString FormatNumber(double value, QChar decimalMark, int significant = 12);

    // pulsaverde --export SESSION --csv OUT [--from T] [--to T] [--separator S]
    //            [--decimal D] [--time absolute|relative]
    // Returns the process exit code.
    static int RunCommandLine(const QStringList& arguments, QTextStream& out, QTextStream& err);
};
