#pragma once

#include <QString>
#include <ctime>

#include "core/DataLogWriter.h"

// One data log, for the Data Logging page and the automation interface alike:
// the first file with the start lines and the column header, then one row per
// sample, numbered on from 1. With a row limit per file, the log goes on in
// follow-on files (name1.txt, name2.txt, ... beside name.txt), each starting
// with the column header of the kinds as they are when it opens.
class DataLogger {
public:
    static constexpr int kSlotCount = CDataLogWriter::kSlotCount;
    using Kinds = SensorKind[kSlotCount];
    using Values = double[kSlotCount];
    // The user's log (the Data Logging page's) goes on in a new file after this many rows.
    static constexpr int kUserLogRowsPerFile = 32000;

    enum class Result {
        Ok,
        OpenFailed,      // the first file could not be opened; nothing was logged
        WriteFailed,     // a line could not be written; the log has stopped
        NextFileFailed,  // the follow-on file could not be opened; the log has stopped
    };

    // rowsPerFile: rows in each file before the next one opens; 0: one file
    // however long the log runs.
    explicit DataLogger(int rowsPerFile = 0) : m_rowsPerFile(rowsPerFile) {}

    // Opens firstPath, truncating it (any log open before is closed).
    Result Start(const QString& firstPath, std::time_t startTime, int samplingSeconds,
                 const Kinds& kinds);
    // The next row, then the next file when this one is full. Any failure
    // closes the log.
    Result WriteRow(const Kinds& kinds, const Values& values);
    void Stop();

    bool IsOpen() const { return m_writer.IsOpen(); }
    int RowsPerFile() const { return m_rowsPerFile; }
    int Rows() const { return m_rows; }
    // The file being written, or the one that failed.
    QString FileName() const { return m_fileName; }
    QString ErrorString() const { return m_writer.ErrorString(); }

    // The index-th follow-on file of firstPath: "a/log.txt", 2 -> "a/log2.txt".
    static QString FollowOnName(const QString& firstPath, int index);

private:
    Result Fail(Result result);

    int m_rowsPerFile;
    int m_rows = 0;
    int m_fileIndex = 0;
    QString m_firstPath;
    QString m_fileName;
    CDataLogWriter m_writer;
};
