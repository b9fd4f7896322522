/*
 * Builds the command-line options of the CSV export, fresh on each call, so nothing is shared
 * between callers. Separator, Decimal and Time carry a default value that matches the ones in
 * CsvExport::Options, so the two must change together. From and To have none: left out, they read
 * as empty text, which means an open bound.
 */
#pragma once

#include <QCommandLineOption>
#include <QList>

// The options of `pulsaverde --export`, described once: the export reads them
// and the program's --help lists them without loading the record module.
struct ExportCommandLine {
    static QCommandLineOption Export() {
        return {QStringLiteral("export"),
                QStringLiteral("Export a session record to CSV: its file, or its name in the data "
                               "folder."),
                QStringLiteral("SESSION")};
    }
    static QCommandLineOption Csv() {
        return {QStringLiteral("csv"), QStringLiteral("With --export: the CSV file to write."),
                QStringLiteral("OUT")};
    }
    static QCommandLineOption From() {
        return {QStringLiteral("from"),
                QStringLiteral("With --export: start, seconds since the session's start or an "
                               "ISO 8601 time."),
                QStringLiteral("T")};
    }
    static QCommandLineOption To() {
        return {QStringLiteral("to"), QStringLiteral("With --export: end, like --from."),
                QStringLiteral("T")};
    }
    // The parser takes any text here; turning 'tab' into a character and checking the length is
    // left to whoever reads the value.
    static QCommandLineOption Separator() {
        return {QStringLiteral("separator"),
                QStringLiteral("With --export: field separator, one character or 'tab'."),
                QStringLiteral("S"), QStringLiteral(",")};
    }
    static QCommandLineOption Decimal() {
        return {QStringLiteral("decimal"),
                QStringLiteral("With --export: decimal mark, '.' or ','."), QStringLiteral("D"),
                QStringLiteral(".")};
    }
    static QCommandLineOption Time() {
        return {QStringLiteral("time"),
                QStringLiteral("With --export: time column, absolute (UTC) or relative (s)."),
                QStringLiteral("BASE"), QStringLiteral("absolute")};
    }
    // An option added above reaches callers of this list only when it is added here too.
    static QList<QCommandLineOption> All() {
        return {Export(), Csv(), From(), To(), Separator(), Decimal(), Time()};
    }
};
