/*
 * Turns a recorded session into CSV text by merging its samples and events in time order. The
 * command line entry checks the options, finds the session and calls the path-based export, which
 * opens the reader and a save file and hands both to the stream-based export that does the work.
 * That one translates the range bounds into a reader filter, writes the header, loads the events,
 * then streams the samples and slips the events between the rows. Failures travel back as false
 * plus a text, and the command line turns them into exit codes.
 */
#include "record/CsvExport.h"

#include <QCommandLineParser>
#include <QDateTime>
#include <QMap>
#include <QSaveFile>
#include <QTextStream>
#include <cmath>

#include "record/ExportCommandLine.h"
#include "record/SessionFolder.h"
#include "record/SessionReader.h"
#include "record/SessionTypes.h"

namespace {

// Leaves plain text alone and wraps the rest in quotes, doubling the quotes inside first so that
// the outer pair stays single: say "hi" becomes "say ""hi""".
QString Quote(const QString& text, QChar separator) {
    if (!text.contains(separator) && !text.contains(QLatin1Char('"')) &&
        !text.contains(QLatin1Char('\n')) && !text.contains(QLatin1Char('\r')))
        return text;
    QString quoted = text;
    quoted.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

// Applies one bound to the filter; false if the text is neither form.
bool ApplyBound(const QString& text, bool isFrom, qint64 startMonoNs, SessionReader::Filter& f) {
    // An empty bound leaves its filter field untouched, so that side stays open.
    if (text.isEmpty())
        return true;
    bool isNumber = false;
    const double seconds = text.toDouble(&isNumber);  // C locale whatever the user's
    if (isNumber && std::isfinite(seconds)) {
        // Seconds count from the session's start on the monotonic clock: "12.5" gives startMonoNs
        // + 12500000000.
        const qint64 mono = startMonoNs + qint64(std::llround(seconds * 1e9));
        (isFrom ? f.fromMonoNs : f.toMonoNs) = mono;
        return true;
    }
    const QDateTime t = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!t.isValid())
        return false;
    // Going through epoch milliseconds brings a time given in any zone to UTC before it is
    // formatted for the filter.
    qint64 ms = t.toMSecsSinceEpoch();
    (isFrom ? f.fromUtc : f.toUtc) = FormatUtcIso(ms);
    return true;
}

}  // namespace

QString CsvExport::FormatNumber(double value, QChar decimalMark, int significant) {
    QString text = QString::number(value, 'g', significant);
    if (decimalMark != QLatin1Char('.'))
        text.replace(QLatin1Char('.'), decimalMark);
    return text;
}

bool CsvExport::Export(const SessionReader& reader, QTextStream& out, const Options& o,
                       QString* error) {
    // Always returns false, so a failing branch can set the text and leave in one statement; a
    // null error is allowed.
    auto setError = [error](const QString& text) {
        if (error)
            *error = text;
        return false;
    };
    if (!reader.IsOpen())
        return setError(reader.ErrorText());
    // Numbers are written unquoted, so with ',' in both roles 1,5 would read as two cells.
    if (o.separator == o.decimalMark) {
        return setError(QStringLiteral("The separator and the decimal mark are both '%1'. Choose "
                                       "another separator, for example ';'.")
                            .arg(o.separator));
    }
    const qint64 start = reader.StartMonoNs();
    SessionReader::Filter filter;
    // The first bound that fails stops the evaluation; the message below applies "from" again to
    // tell which of the two to quote.
    if (!ApplyBound(o.from, true, start, filter) || !ApplyBound(o.to, false, start, filter)) {
        return setError(QStringLiteral("A time bound is neither seconds since the start (\"90\") "
                                       "nor an ISO 8601 time (\"2026-12-16T03:20:00Z\"): %1")
                            .arg(ApplyBound(o.from, true, start, filter) ? o.to : o.from));
    }

    // Every quantity of the session gets its column, whatever the range holds,
    // so exports of different ranges line up and a setpoint set before the
    // range still has its column.
    const auto quantities = reader.Quantities(SessionReader::Filter{});
    // Maps a quantity to its index in cells. The index is the map's size before the insert, so it
    // follows the order in which the header is written.
    QMap<QString, int> column;
    const QChar sep = o.separator;
    out << (o.time == TimeBase::Absolute ? QStringLiteral("time (UTC)")
                                         : QStringLiteral("time (s)"));
    for (const auto& [key, unit] : quantities) {
        column.insert(key, int(column.size()));
        out << sep
            << Quote(unit.isEmpty() ? key : key + QStringLiteral(" [") + unit + QLatin1Char(']'),
                     sep);
    }
    out << sep << "event\n";

    QStringList cells(quantities.size());
    QString rowUtc;
    qint64 rowMono = 0;
    bool rowOpen = false;
    auto timeText = [&](qint64 mono, const QString& utc) {
        if (o.time == TimeBase::Absolute)
            return utc;
        // Nanoseconds become seconds with 15 significant digits rather than the default 12, so
        // long sessions keep their fine time steps.
        return FormatNumber(double(mono - start) / 1e9, o.decimalMark, 15);
    };
    // Writes the pending row, if there is one, and empties the cells. A quantity without a sample
    // at the next instant therefore stays blank instead of repeating its last value.
    auto flushRow = [&] {
        if (!rowOpen)
            return;
        out << timeText(rowMono, rowUtc);
        for (QString& cell : cells) {
            out << sep << cell;
            cell.clear();
        }
        // This last separator opens the event column, which stays empty on a sample row.
        out << sep << '\n';
        rowOpen = false;
    };

    // Samples and events are merged by time; samples of one instant share a row.
    QList<SessionReader::Event> events;
    // Events are gathered up front because the sample callback below needs them at hand to
    // interleave. The merge relies on both loops delivering in ascending monoNs.
    if (!reader.ForEachEvent(filter, [&](const SessionReader::Event& e) {
            events.append(e);
            return true;
        }))
        return setError(
            QStringLiteral("Reading %1 failed: %2").arg(reader.Path(), reader.ErrorText()));
    qsizetype nextEvent = 0;
    // Writes the events not yet written up to and including mono, each on its own row; nextEvent
    // only moves forward, so none comes out twice.
    auto writeEventsUpTo = [&](qint64 mono) {
        while (nextEvent < events.size() && events[nextEvent].monoNs <= mono) {
            flushRow();
            const auto& e = events[nextEvent++];
            QString text =
                e.kind + QStringLiteral(" (") + e.source + QStringLiteral("): ") + e.text;
            if (!e.verdict.isEmpty())
                text += QStringLiteral(" - ") + e.verdict;
            out << timeText(e.monoNs, e.utc);
            // One separator per quantity plus the one before the text: with two quantities the row
            // is time,,,text.
            for (qsizetype i = 0; i < cells.size(); ++i)
                out << sep;
            out << sep << Quote(text, sep) << '\n';
        }
    };
    const bool ok = reader.ForEachSample(filter, [&](const SessionReader::Sample& s) {
        const int c = column.value(s.quantity, -1);
        if (c < 0)
            return true;
        // A new instant closes the row, and so does a second value of the same quantity at the
        // same instant, which would otherwise overwrite the first.
        if (rowOpen && (s.monoNs != rowMono || !cells[c].isEmpty()))
            flushRow();
        // The -1 lets through only events strictly earlier than this sample; one at the same
        // instant follows the sample's row. With a row still open nothing may be written in
        // between.
        if (!rowOpen)
            writeEventsUpTo(s.monoNs - 1);
        rowOpen = true;
        rowMono = s.monoNs;
        rowUtc = s.utc;
        cells[c] = FormatNumber(s.value, o.decimalMark);
        return true;
    });
    // The last row is still pending when the samples end; after it come the events later than any
    // sample.
    flushRow();
    writeEventsUpTo(std::numeric_limits<qint64>::max());
    if (!ok)
        return setError(
            QStringLiteral("Reading %1 failed: %2").arg(reader.Path(), reader.ErrorText()));
    return true;
}

bool CsvExport::Export(const QString& sessionPath, const QString& outPath, const Options& options,
                       QString* error) {
    SessionReader reader(sessionPath);
    if (!reader.IsOpen()) {
        if (error)
            *error = reader.ErrorText();
        return false;
    }
    QSaveFile file(outPath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) {
        if (error) {
            *error = QStringLiteral("%1 cannot be written: %2. Choose another file.")
                         .arg(outPath, file.errorString());
        }
        return false;
    }
    QTextStream out(&file);
    // Returning without commit makes QSaveFile drop what was written, so a file already at outPath
    // keeps its content.
    if (!Export(reader, out, options, error))
        return false;
    // The stream buffers text, so it must reach the file before commit closes it and puts it in
    // place.
    out.flush();
    if (out.status() != QTextStream::Ok || !file.commit()) {
        if (error) {
            *error = QStringLiteral("%1 could not be written completely: %2. Check the free space.")
                         .arg(outPath, file.errorString());
        }
        return false;
    }
    return true;
}

// Returns 2 for arguments that cannot be used, 1 when the session is not found or the export
// fails, and 0 on success.
int CsvExport::RunCommandLine(const QStringList& arguments, QTextStream& out, QTextStream& err) {
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Exports a session record to CSV."));
    const QCommandLineOption exportOption = ExportCommandLine::Export();
    const QCommandLineOption csvOption = ExportCommandLine::Csv();
    const QCommandLineOption fromOption = ExportCommandLine::From();
    const QCommandLineOption toOption = ExportCommandLine::To();
    const QCommandLineOption sepOption = ExportCommandLine::Separator();
    const QCommandLineOption decOption = ExportCommandLine::Decimal();
    const QCommandLineOption timeOption = ExportCommandLine::Time();
    parser.addOptions(ExportCommandLine::All());
    // parse, unlike process, reports a bad argument to the caller instead of ending the program.
    if (!parser.parse(arguments)) {
        err << parser.errorText() << "\n" << parser.helpText();
        return 2;
    }
    if (!parser.isSet(exportOption) || !parser.isSet(csvOption)) {
        err << "Both --export SESSION and --csv OUT are needed.\n" << parser.helpText();
        return 2;
    }
    Options o;
    QString sep = parser.value(sepOption);
    if (sep == QLatin1String("tab"))
        sep = QStringLiteral("\t");
    const QString dec = parser.value(decOption);
    // The size test also refuses an empty separator, which makes the at(0) calls below valid.
    if (sep.size() != 1 || (dec != QLatin1String(".") && dec != QLatin1String(","))) {
        err << "The separator must be one character or 'tab', the decimal mark '.' or ','.\n";
        return 2;
    }
    o.separator = sep.at(0);
    o.decimalMark = dec.at(0);
    const QString base = parser.value(timeOption);
    if (base != QLatin1String("absolute") && base != QLatin1String("relative")) {
        err << "--time takes 'absolute' or 'relative'.\n";
        return 2;
    }
    o.time = base == QLatin1String("absolute") ? TimeBase::Absolute : TimeBase::Relative;
    o.from = parser.value(fromOption);
    o.to = parser.value(toOption);

    // Accepts a file path or a bare name in the chosen folder, with or without the session suffix;
    // an empty result means neither matched.
    const QString session = SessionFolder::Resolve(parser.value(exportOption));
    if (session.isEmpty()) {
        err << "No session named " << parser.value(exportOption)
            << " (neither a file nor a name in " << SessionFolder::ChosenPath()
            << "). Give the session file's path.\n";
        return 1;
    }
    QString error;
    if (!Export(session, parser.value(csvOption), o, &error)) {
        err << error << "\n";
        return 1;
    }
    // Which board it was: sessions of several boards share the folder.
    const QString board = SessionReader(session).ReadSummary().Board();
    out << "Exported " << session;
    if (!board.isEmpty())
        out << " (board " << board << ")";
    out << " to " << parser.value(csvOption) << "\n";
    return 0;
}
