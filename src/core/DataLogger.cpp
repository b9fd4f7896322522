/*
 * Keeps one numbered log going over a series of files written through CDataLogWriter. Start resets
 * the counters and writes the first file's heading, WriteRow adds rows and moves on to the next
 * file, and Fail closes the writer, so later rows are refused until the next Start.
 */
#include "core/DataLogger.h"

#include <QFileInfo>

DataLogger::Result DataLogger::Start(const QString& firstPath, std::time_t startTime,
                                     int samplingSeconds, const Kinds& kinds) {
    Stop();
    m_rows = 0;
    m_fileIndex = 0;
    m_firstPath = firstPath;
    m_fileName = firstPath;
    if (!m_writer.Open(firstPath))
        return Fail(Result::OpenFailed);
    if (!m_writer.WriteStartLines(startTime, samplingSeconds) || !m_writer.WriteColumnHeader(kinds))
        return Fail(Result::WriteFailed);
    return Result::Ok;
}

DataLogger::Result DataLogger::WriteRow(const Kinds& kinds, const Values& values) {
    if (!m_writer.IsOpen())
        return Result::WriteFailed;
    ++m_rows;
    if (!m_writer.WriteRow(m_rows, values))
        return Fail(Result::WriteFailed);
    // The change of file comes right after the row that fills it: with 32000 rows per file, row
    // 32000 closes the file and row 32001 goes into the next.
    if (m_rowsPerFile <= 0 || m_rows % m_rowsPerFile != 0)
        return Result::Ok;
    m_writer.Close();
    m_fileName = FollowOnName(m_firstPath, ++m_fileIndex);
    if (!m_writer.Open(m_fileName))
        return Fail(Result::NextFileFailed);
    if (!m_writer.WriteColumnHeader(kinds))
        return Fail(Result::WriteFailed);
    return Result::Ok;
}

void DataLogger::Stop() {
    m_writer.Close();
}

QString DataLogger::FollowOnName(const QString& firstPath, int index) {
    const QFileInfo first(firstPath);
    const QString suffix = first.suffix();
    // completeBaseName keeps inner dots: "run.a.txt" with index 1 becomes "run.a1.txt".
    const QString name = first.completeBaseName() + QString::number(index) +
                         (suffix.isEmpty() ? QString() : QLatin1Char('.') + suffix);
    // Cut from the path as given, so a relative path stays relative.
    const QString folder = firstPath.left(firstPath.size() - first.fileName().size());
    return folder + name;
}

DataLogger::Result DataLogger::Fail(Result result) {
    m_writer.Close();
    return result;
}
