#pragma once

#include <QByteArray>
#include <QFile>
#include <QList>

#include <unistd.h>

// Figures of this process from /proc, as an outside observer would read them.
namespace ProcStats {

// utime + stime of all threads, in seconds.
inline double CpuSeconds() {
    QFile file(QStringLiteral("/proc/self/stat"));
    if (!file.open(QIODevice::ReadOnly))
        return -1.0;
    const QByteArray text = file.readAll();
    // The command name may hold spaces: fields are counted after its closing parenthesis.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1.0;
    // Fields 14 and 15 of the line are the 12th and 13th after the name.
    const double ticks = fields[11].toDouble() + fields[12].toDouble();
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A "VmHWM:" or "VmRSS:" value of /proc/self/status, in kB.
inline long StatusKb(const char* key) {
    QFile file(QStringLiteral("/proc/self/status"));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray prefix(key);
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

}  // namespace ProcStats
