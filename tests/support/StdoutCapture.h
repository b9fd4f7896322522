/*
 * Sends descriptor 1 to a temporary file until Take() or the destructor restores it, so writes
 * that bypass stdio are caught too.
 */
#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <cstdio>

#ifdef Q_OS_UNIX
#include <unistd.h>

// Collects what the code under test writes to standard output.
class StdoutCapture {
public:
    StdoutCapture() {
        std::fflush(stdout);
        m_saved = dup(STDOUT_FILENO);
        m_file = std::tmpfile();
        dup2(fileno(m_file), STDOUT_FILENO);
    }
    ~StdoutCapture() { Take(); }
    QByteArray Take() {
        if (m_saved < 0)
            return m_text;
        // Must precede the switch back, or buffered text would miss the file.
        std::fflush(stdout);
        dup2(m_saved, STDOUT_FILENO);
        close(m_saved);
        // Later calls, the destructor's included, now just return the kept text.
        m_saved = -1;
        std::rewind(m_file);
        char buffer[4096];
        size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, m_file)) > 0)
            m_text.append(buffer, static_cast<int>(n));
        std::fclose(m_file);
        return m_text;
    }

private:
    int m_saved = -1;
    std::FILE* m_file = nullptr;
    QByteArray m_text;
};
#endif
