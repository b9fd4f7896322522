#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include <ctime>

#include "board/DeviceTypes.h"

// One data log file: tab-separated lines that end in CR LF on every platform,
// each flushed to the system as soon as it is complete, so a crash loses at
// most the line being written. Numbers are written as in the C locale whatever
// the user's locale is. Every write reports failure, so the caller can tell
// the user instead of logging into the void.
class CDataLogWriter {
public:
    static constexpr int kSlotCount = 4;

    // Opens the file for writing, truncating it. Closes any file open before.
    bool Open(const QString& fileName);
    void Close();
    bool IsOpen() const { return m_file.isOpen(); }
    // As given to Open: a file opened by its handle forgets its own name.
    QString FileName() const { return m_fileName; }
    // Why the last open or write failed.
    QString ErrorString() const { return m_error; }

    // "Start time:\t <ctime text>", an empty line, "Sampling rate: <n>s".
    bool WriteStartLines(std::time_t startTime, int samplingSeconds);
    // "Time [#]\t" and one label per slot, each ending in a tab.
    bool WriteColumnHeader(const SensorKind (&kinds)[kSlotCount]);
    // "<row>\t<v1>\t<v2>\t<v3>\t<v4>".
    bool WriteRow(int row, const double (&values)[kSlotCount]);

    // As printf "%g" (6 significant digits) in the C locale: 0, 12.5, 1234.57,
    // 1.23457e+06, 1.2e-05.
    static QByteArray FormatNumber(double value);
    // The C library's ctime layout in local time, with English names
    // whatever the locale: "Www Mmm dd hh:mm:ss yyyy" (no line end).
    static QByteArray CtimeText(std::time_t time);
    // Column label of a slot kind, including its trailing tab.
    static const char* ColumnLabel(SensorKind kind);

private:
    bool WriteLine(const QByteArray& text);

    QFile m_file;
    QString m_fileName;
    QString m_error;
};
